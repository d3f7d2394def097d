#include "platform/i2c_device.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/error.hpp"
#include "platform/path.hpp"

namespace platform {
namespace {

// "i2c-[0-9]*": the bus directories the kernel creates under a controller.
bool is_bus_name(const std::string &name) {
  constexpr std::string_view prefix = "i2c-";
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::isdigit(static_cast<unsigned char>(name[prefix.size()])) != 0;
}

// A node is one path component; anything else could reach outside the controllers' folder.
bool is_plain_component(std::string_view node) {
  return !node.empty() && node.find('/') == std::string_view::npos && node != "." && node != "..";
}

} // namespace

std::string debug(const I2cLookupError &e) {
  return fmt::format("I2cLookupError {{ node: {}, matches: {} }}", common::debug_quote(e.node), e.matches);
}

std::expected<std::string, I2cLookupError> find_i2c_device(std::string_view node) {
  if (!is_plain_component(node)) {
    return std::unexpected(I2cLookupError{std::string(node), 0});
  }
  const auto controller = path("/sys/devices/platform/soc/") / (std::string(node) + ".i2c");
  std::string found;
  std::size_t matches = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(controller, error), end; !error && it != end; it.increment(error)) {
    // Entries that cannot be inspected are skipped, as a glob skips them.
    std::error_code status_error;
    auto name = it->path().filename().string();
    if (is_bus_name(name) && it->is_directory(status_error)) {
      found = std::move(name);
      ++matches;
    }
  }
  if (matches != 1) {
    return std::unexpected(I2cLookupError{std::string(node), matches});
  }
  return "/dev/" + found;
}

} // namespace platform

fmt::format_context::iterator fmt::formatter<platform::I2cLookupError>::format(const platform::I2cLookupError &,
                                                                               fmt::format_context &ctx) const {
  return fmt::formatter<std::string_view>::format("missing uart device entry", ctx);
}
