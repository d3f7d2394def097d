#pragma once
// The blocking steps of the system update, shared by its source files.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "miner_utils/api/system_update.hpp"

namespace miner_utils::api::update {

// Device names as the board's commands take them: arguments only, never opened by the daemon.
inline constexpr std::string_view MMC_DISK = "/dev/mmcblk";                 // + the disk number
inline constexpr std::string_view EMMC_BOOT_PARTITION = "/dev/mmcblk1boot"; // + 0 or 1
inline constexpr std::string_view FIP_PARTITION = "/dev/mmcblk1p1";

[[nodiscard]] inline std::string disk_device(std::uint32_t disk) { return fmt::format("{}{}", MMC_DISK, disk); }

// An OS error as the task's result: "No such file or directory (os error 2)".
[[nodiscard]] UpdateError io_error(const std::error_code &code);

// Runs a child process; failing to start it is an I/O error, its exit status is the caller's.
[[nodiscard]] std::expected<platform::CommandResult, UpdateError> run(platform::SystemCommands &commands,
                                                                      platform::Command command);

// The free space of the images' folder ("/tmp") less UPDATE_SPACE_RESERVE.
[[nodiscard]] std::uintmax_t room_for_images();

// Unpacks the three images of the archive behind `fd` into "/tmp" (steps of the upload's check:
// three entries, known suffixes, each a regular file with data, all three present), writing at
// most `room` bytes in all.
[[nodiscard]] std::expected<void, UpdateError> unpack_update(int fd, std::uintmax_t room);

} // namespace miner_utils::api::update
