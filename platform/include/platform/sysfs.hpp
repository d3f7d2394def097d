#pragma once
// Sysfs attribute files (PWM channels, LEDs) as plain files. Every path given here is already
// resolved through `platform::path`, so a scratch folder of plain files stands in for sysfs in the
// simulator and in tests. Errors are the system's; a write the file does not take whole is EIO.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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
