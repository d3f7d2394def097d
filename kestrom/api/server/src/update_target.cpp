/*
 * Finds which root partition a system update should overwrite. sgdisk reads attribute bit 2 of
 * each partition; of a pair, the marked one is taken as active and the other becomes the target.
 * The SD card (disk 0, partitions 4 and 5) is tried before the eMMC (disk 1, partitions 2 and 3).
 */
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "log.hpp"
#include "update_steps.hpp"

namespace miner_utils::api {
namespace {

using Kind = ApiError::Kind;

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// Both partitions answered and exactly one is marked.
std::optional<UpdateTarget> marked_one(platform::SystemCommands &commands, std::uint32_t disk, std::uint32_t first,
                                       std::uint32_t second) {
  const auto a = get_part_boot_flag(commands, disk, first);
  const auto b = get_part_boot_flag(commands, disk, second);
  // A failed read, or two equal flags (both marked or neither), gives no target on this disk, so
  // find_update_target moves on.
  if (!a || !b || *a == *b) {
    return std::nullopt;
  }
  const auto active = *a ? first : second;
  const auto target = *a ? second : first;
  // The higher partition of each pair holds the second root file system.
  const std::string rootfs = target == std::max(first, second) ? "rootfs-2" : "rootfs-1";
  return UpdateTarget{disk, active, target, rootfs, fmt::format("{}p{}", update::disk_device(disk), target)};
}

} // namespace

std::expected<bool, UpdateError> get_part_boot_flag(platform::SystemCommands &commands, std::uint32_t disk,
                                                    std::uint32_t partition) {
  const auto ran = update::run(
      commands, {platform::program::SGDISK, {"-A", fmt::format("{}:get:2", partition), update::disk_device(disk)}});
  if (!ran) {
    return std::unexpected(ran.error());
  }
  std::string_view out = ran->out;
  if (!common::valid_utf8(out)) {
    return std::unexpected(UpdateError{common::Error("stream did not contain valid UTF-8")});
  }
  // Example: output "4:2:1\n" is trimmed to "4:2:1" and split at colons into "4", "2" and "1"; the
  // third field decides, and 1 gives true, any other number false.
  const auto first = out.find_first_not_of(WHITE_SPACE);
  out = first == std::string_view::npos ? std::string_view{}
                                        : out.substr(first, out.find_last_not_of(WHITE_SPACE) - first + 1);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto colon = out.find(':', start);
    // With no colon left, npos - start still reaches past the end, so substr takes the rest.
    fields.push_back(out.substr(start, colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  // Fewer than three fields is BadPartBootFlag, while a third field that is not a plain number
  // (after one leading + is dropped) is a common::Error.
  if (fields.size() < 3) {
    return std::unexpected(UpdateError{ApiError(Kind::BadPartBootFlag)});
  }
  auto number = fields[2];
  if (number.starts_with('+')) {
    number.remove_prefix(1);
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || error != std::errc{} || end != number.data() + number.size()) {
    return std::unexpected(UpdateError{common::Error("invalid digit found in string")});
  }
  return value == 1;
}

std::expected<UpdateTarget, ApiError> find_update_target(platform::SystemCommands &commands) {
  if (auto sd = marked_one(commands, 0, 4, 5)) {
    return *sd;
  }
  log->warn("SDcard device not detected");
  // A failed pair is only a warning; an error comes only when both disks fail.
  if (auto emmc = marked_one(commands, 1, 2, 3)) {
    return *emmc;
  }
  log->warn("eMMC device not detected");
  return std::unexpected(ApiError(Kind::NoBootDeviceDetected));
}

} // namespace miner_utils::api
