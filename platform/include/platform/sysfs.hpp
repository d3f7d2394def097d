#pragma once
// Sysfs attribute files (PWM channels, LEDs) as plain files. Every path given here is already
// resolved through `platform::path`, so a scratch folder of plain files stands in for sysfs in the
// simulator and in tests. Errors are the system's; a write the file does not take whole is EIO.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace platform::sysfs {

enum class Create : bool { No, Yes };

// Opens `file` write-only, writes `text` in one write and closes it. The file is truncated on
// opening: sysfs ignores that, a plain file needs it so that a shorter value leaves no tail.
// With Create::Yes a missing file is created.
[[nodiscard]] std::expected<void, Error> write(const std::filesystem::path &file, std::string_view text,
                                               Create create = Create::No);

// The first line of `file`, up to and including its first newline, or to its end.
[[nodiscard]] std::expected<std::string, Error> read_line(const std::filesystem::path &file);

// The whole of `file`.
[[nodiscard]] std::expected<std::string, Error> read(const std::filesystem::path &file);

// Exactly `out.size()` bytes at `offset` of `file`, read with pread (going on after EINTR and short
// reads): a binary attribute such as an nvmem device may refuse the bytes around those, as the
// board's secure OTP words do. A file that ends first gives EIO.
[[nodiscard]] std::expected<void, Error> read_at(const std::filesystem::path &file, std::uint64_t offset,
                                                 std::span<std::uint8_t> out);

// A binary attribute the simulated machine serves itself, because a plain file cannot refuse some
// of its bytes as the board's can: while the object lives, the reads of `file` (`read`, `read_line`,
// `read_at`) call `read`, which answers as pread(2) does: the bytes at `offset`, none at the end.
class ServedFile {
public:
  using Read =
      std::function<std::expected<std::size_t, std::error_code>(std::uint64_t offset, std::span<std::uint8_t> out)>;

  ServedFile(std::filesystem::path file, Read read);
  ~ServedFile();
  ServedFile(const ServedFile &) = delete;
  ServedFile &operator=(const ServedFile &) = delete;

private:
  std::filesystem::path file_;
};

// An attribute opened once for reading and writing (never created, never truncated) and kept
// open, as an LED's trigger is.
class OpenFile {
public:
  [[nodiscard]] static std::expected<OpenFile, Error> open(const std::filesystem::path &file);

  OpenFile(OpenFile &&other) noexcept;
  OpenFile &operator=(OpenFile &&other) noexcept;
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile();

  // One write of `text` at the file's current position.
  [[nodiscard]] std::expected<void, Error> write(std::string_view text);

private:
  explicit OpenFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

} // namespace platform::sysfs
