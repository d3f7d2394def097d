#pragma once
// How the LED code reaches the files of the Linux LED class: the real sysfs files, or the
// simulator's model, whose trigger file behaves as the kernel's does (a write replaces the active
// trigger, a read lists every trigger with the active one in brackets), which a plain file cannot.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ledctl {

// An attribute file held open.
class AttributeFile {
public:
  virtual ~AttributeFile() = default; // closes the file

  // One write of `text`, without a newline.
  virtual std::expected<void, std::error_code> write(std::string_view text) = 0;
};

class LedFiles {
public:
  virtual ~LedFiles() = default;

  // Opens `file` for reading and writing; never creates or truncates it.
  virtual std::expected<std::unique_ptr<AttributeFile>, std::error_code> open(const std::filesystem::path &file) = 0;

  // The whole of `file`.
  virtual std::expected<std::string, std::error_code> read(const std::filesystem::path &file) = 0;
};

// The real files (paths already resolved through `platform::path`).
[[nodiscard]] std::shared_ptr<LedFiles> sysfs_led_files();

} // namespace ledctl
