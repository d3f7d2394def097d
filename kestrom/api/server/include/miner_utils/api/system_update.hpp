#pragma once
// Installing an uploaded system update (log target "miner_utils::api").
//
// The upload leaves the archive in "/tmp/update.zip": a ZIP of exactly three entries, chosen by
// the suffix of their stored names (".swu" root file system image, ".stm32" boot image, ".bin"
// FIP image; stored, deflate, bzip2 or zstd), each a regular, non-empty file. The update stops the
// miner, holds the operating state at UpdatingFirmware, unpacks the three images into "/tmp"
// (stopping once they would leave less than UPDATE_SPACE_RESERVE free there), installs the root
// file system into the partition that is not bootable, optionally copies the settings ("/root",
// "/etc/miner") into the new system, writes the boot images to the eMMC, moves the bootable mark
// over, and reboots 2 s after sending the command's completion message. The child processes, in
// order:
//
//   sgdisk -A 4:get:2 /dev/mmcblk0        (then 5; the eMMC's 2 and 3 when the SD card has not
//                                          exactly one marked partition)
//   swupdate -i /tmp/swupdate.swu -e rootfs,<rootfs-1|rootfs-2>
//   mount <device> /mnt/other             (only when keeping the settings)
//   dd if=/tmp/stm32update.stm32 of=/dev/mmcblk1boot0 bs=4k   (force_ro of boot0 set to "0")
//   dd if=/tmp/stm32update.stm32 of=/dev/mmcblk1boot1 bs=4k   (force_ro of boot1 set to "0")
//   dd if=/tmp/fip.bin of=/dev/mmcblk1p1 bs=4k
//   sgdisk -A <active>:toggle:2 -A <target>:toggle:2 /dev/mmcblk<disk>
//   reboot
//
// Every failure removes the four files and sets the state back to Idling, with the error kept as
// the task's result. The bootable mark moves last, once every step before it succeeded, so a
// failed update leaves the board booting the system it runs. Once the mark is moved, a completion
// message that cannot be delivered is logged and the machine still reboots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/rwlock.hpp"
#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "platform/request_pool.hpp"
#include "platform/system_commands.hpp"

namespace miner_utils::api {

inline constexpr std::string_view UPDATE_ARCHIVE = "/tmp/update.zip";
inline constexpr std::string_view OS_IMAGE = "/tmp/swupdate.swu";
inline constexpr std::string_view BOOT_IMAGE = "/tmp/stm32update.stm32";
inline constexpr std::string_view FIP_IMAGE = "/tmp/fip.bin";
inline constexpr std::string_view NEW_ROOT_MOUNT = "/mnt/other";
// Room an upload and its unpacked images must leave free on their file system.
inline constexpr std::uintmax_t UPDATE_SPACE_RESERVE = 1 << 20;

// The boot device and the partition to install into.
struct UpdateTarget {
  std::uint32_t disk;   // 0: the SD card (/dev/mmcblk0), 1: the eMMC (/dev/mmcblk1)
  std::uint32_t active; // the partition marked bootable now
  std::uint32_t target; // the other one
  std::string rootfs;   // "rootfs-2" for partitions 5 and 3, "rootfs-1" for 4 and 2
  std::string device;   // "/dev/mmcblk<disk>p<target>"

  bool operator==(const UpdateTarget &) const = default;
};

// An update's failure: one of the API's errors, or the underlying error of a file, a child
// process, the archive reader, the directory copy or the completion channel.
struct UpdateError {
  std::variant<ApiError, common::Error> cause;
};

[[nodiscard]] std::string debug(const UpdateError &e);

// The shared operating state.
using SharedMinerState = std::shared_ptr<common::AsyncRwLock<MinerState>>;

// Owns the open archive file.
struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// What the update uses of the rest of the daemon.
struct UpdateServices {
  std::shared_ptr<platform::SystemCommands> commands;
  std::shared_ptr<platform::RequestPool> requests;
  // The supervisor's stop_miner, awaited under its write lock; no run is active afterwards.
  std::function<boost::asio::awaitable<void>()> stop_miner;
  // Runs the system's reboot command: success, or RebootFailed.
  std::function<boost::asio::awaitable<std::expected<void, ApiError>>()> reboot_system;
  // Between the last boot image and the completion message.
  std::chrono::milliseconds pause{2000};
  // Set once the new system is bootable: another update until the reboot would move the
  // bootable mark back to the old one.
  std::shared_ptr<std::atomic<bool>> installed;
};

// The update task, spawned by the upload once per accepted archive. Sends true on `done` just
// before the reboot; `done` is dropped whenever the task ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, UpdateError>>
run_system_update(UpdateServices services, SharedMinerState state, OpenFile archive, common::Sender<bool> done,
                  bool keep_settings);

// The root file system step: finds the target, installs the image and, with `keep_settings`,
// copies "/root" and "/etc/miner" into the mounted new system. The bootable mark is left where it
// is: the target, for moving it once the boot images are written. Blocks.
[[nodiscard]] std::expected<UpdateTarget, UpdateError>
install_os_update(platform::SystemCommands &commands, std::string_view image_path, bool keep_settings);

// The boot device with exactly one marked partition, the SD card first; NoBootDeviceDetected
// when neither has one. Blocks.
[[nodiscard]] std::expected<UpdateTarget, ApiError> find_update_target(platform::SystemCommands &commands);

// The bootable mark (GPT attribute bit 2) of one partition, from sgdisk's "<p>:2:<0|1>".
// Fails with BadPartBootFlag on fewer than three fields, and on other unusable answers.
[[nodiscard]] std::expected<bool, UpdateError> get_part_boot_flag(platform::SystemCommands &commands,
                                                                  std::uint32_t disk, std::uint32_t partition);

// Removes the archive and the three images where they exist (a failure is logged at warn and
// the rest go on), then sets `state` to Idling. The caller holds the state's write lock.
void remove_update_files(MinerState &state);

} // namespace miner_utils::api

template <> struct fmt::formatter<miner_utils::api::UpdateError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::api::UpdateError &e, format_context &ctx) const;
};
