/*
 * Connects the LedFiles interface to the platform sysfs helpers. open wraps a platform OpenFile in
 * an AttributeFile that owns it, and read returns the file's whole text. Every platform error is
 * reduced to its error_code.
 */
#include "ledctl/led_files.hpp"

#include <utility>

#include "platform/sysfs.hpp"

namespace ledctl {
namespace {

class SysfsAttribute final : public AttributeFile {
public:
  explicit SysfsAttribute(platform::sysfs::OpenFile file) : file_(std::move(file)) {}

  std::expected<void, std::error_code> write(std::string_view text) override {
    if (auto written = file_.write(text); !written) {
      // Only the code of the platform error is kept; anything else it carries is dropped.
      return std::unexpected(written.error().code);
    }
    return {};
  }

private:
  platform::sysfs::OpenFile file_;
};

class SysfsLedFiles final : public LedFiles {
public:
  std::expected<std::unique_ptr<AttributeFile>, std::error_code> open(const std::filesystem::path &file) override {
    auto opened = platform::sysfs::OpenFile::open(file);
    if (!opened) {
      return std::unexpected(opened.error().code);
    }
    return std::make_unique<SysfsAttribute>(std::move(*opened));
  }

  std::expected<std::string, std::error_code> read(const std::filesystem::path &file) override {
    auto text = platform::sysfs::read(file);
    if (!text) {
      return std::unexpected(text.error().code);
    }
    return std::move(*text);
  }
};

} // namespace

std::shared_ptr<LedFiles> sysfs_led_files() {
  // A function-local static, so one instance is shared by the whole process and built once, even
  // with concurrent first callers.
  static const auto files = std::make_shared<SysfsLedFiles>();
  return files;
}

} // namespace ledctl
