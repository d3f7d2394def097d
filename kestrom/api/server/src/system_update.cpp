/*
 * Carries out a system update from an uploaded archive. The miner is stopped and marked
 * UpdatingFirmware, then a blocking job on the request pool does the work. That job unpacks the
 * images and installs the OS image with swupdate into the root partition not marked bootable,
 * copying settings there if asked. It then writes the boot and FIP images to eMMC and moves the
 * boot mark, after which the listener is told and the board reboots. A failure before or at the
 * reboot removes the update files and returns the state to Idling. An UpdateError holds either an
 * ApiError kind or a common::Error text.
 */
#include "miner_utils/api/system_update.hpp"

#include <cstdio>
#include <filesystem>

#include "common/os_error.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"
#include "platform/sysfs.hpp"
#include "update_steps.hpp"

namespace miner_utils::api {
namespace update {

UpdateError io_error(const std::error_code &code) { return UpdateError{common::Error(common::os_error_text(code))}; }

std::expected<platform::CommandResult, UpdateError> run(platform::SystemCommands &commands, platform::Command command) {
  auto ran = commands.run(command);
  if (!ran) {
    return std::unexpected(io_error(ran.error().code));
  }
  return std::move(*ran);
}

} // namespace update

namespace {

namespace fs = std::filesystem;
using Kind = ApiError::Kind;

// Runs a step's command; a failing exit status is logged at `level` as `message` and becomes
// `kind`.
std::expected<void, UpdateError> run_step(platform::SystemCommands &commands, platform::Command command,
                                          spdlog::level::level_enum level, std::string_view message, Kind kind) {
  // A command that could not be started passes its error through unlogged; only a command that ran
  // and failed is logged and mapped to kind.
  const auto ran = update::run(commands, std::move(command));
  if (!ran) {
    return std::unexpected(ran.error());
  }
  if (!ran->success()) {
    log->log(level, "{}", message);
    return std::unexpected(UpdateError{ApiError(kind)});
  }
  return {};
}

// "/root" into the new system's root, "/etc/miner" into its "/etc"; existing files overwritten.
std::expected<void, UpdateError> copy_settings() {
  const auto mount = platform::path(NEW_ROOT_MOUNT);
  // copy_symlinks copies links as links instead of following them into their targets.
  const auto options =
      fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
  // Each step runs only while no error is set, so the first failure ends the chain and is the one
  // reported.
  std::error_code error;
  fs::create_directories(mount / "root", error);
  if (!error) {
    fs::copy(platform::path("/root"), mount / "root", options, error);
  }
  if (!error) {
    fs::create_directories(mount / "etc/miner", error);
  }
  if (!error) {
    fs::copy(platform::path("/etc/miner"), mount / "etc/miner", options, error);
  }
  if (error) {
    return std::unexpected(update::io_error(error));
  }
  return {};
}

// Both eMMC boot partitions get the boot image, writable for the time of the copy, then the
// first eMMC partition the FIP image.
std::expected<void, UpdateError> write_boot_images(platform::SystemCommands &commands) {
  for (int n = 0; n < 2; ++n) {
    const auto force_ro = platform::path(fmt::format("/sys/block/mmcblk1boot{}/force_ro", n));
    // Writing 0 to force_ro lifts the kernel's read-only lock on the boot partition so dd can
    // write it.
    if (auto writable = platform::sysfs::write(force_ro, "0"); !writable) {
      return std::unexpected(update::io_error(writable.error().code));
    }
    auto copied =
        run_step(commands,
                 {platform::program::DD,
                  {fmt::format("if={}", BOOT_IMAGE), fmt::format("of={}{}", update::EMMC_BOOT_PARTITION, n), "bs=4k"}},
                 spdlog::level::warn, fmt::format("mcblk1boot{}_update", n), Kind::SystemUpdateFailed);
    if (!copied) {
      return copied;
    }
  }
  // Reached only after both boot partitions were written; the FIP image goes to the first eMMC
  // partition with the same 4k block size.
  return run_step(
      commands,
      {platform::program::DD, {fmt::format("if={}", FIP_IMAGE), fmt::format("of={}", update::FIP_PARTITION), "bs=4k"}},
      spdlog::level::warn, "fip_update failed", Kind::SystemUpdateFailed);
}

// The last step: the bootable mark moves to the partition written, so the board boots into the
// new system only once everything it needs is in place.
std::expected<void, UpdateError> move_boot_flag(platform::SystemCommands &commands, const UpdateTarget &target) {
  // Bit 2 is toggled on both partitions in one sgdisk call: with active set and target clear, as
  // find_update_target found them, the mark ends on target alone. A failure is logged at error
  // level as OsUpdateFailed.
  return run_step(commands,
                  {platform::program::SGDISK,
                   {"-A", fmt::format("{}:toggle:2", target.active), "-A", fmt::format("{}:toggle:2", target.target),
                    update::disk_device(target.disk)}},
                  spdlog::level::err, "part_toggle failed", Kind::OsUpdateFailed);
}

std::expected<void, UpdateError> install_update(platform::SystemCommands &commands, int archive_fd,
                                                bool keep_settings) {
  // The order matters: images are unpacked first, with room capping the bytes written; the OS goes
  // to the target before the boot images, and the mark moves last, so any earlier failure leaves
  // the running system still marked.
  if (auto unpacked = update::unpack_update(archive_fd, update::room_for_images()); !unpacked) {
    return unpacked;
  }
  const auto target = install_os_update(commands, OS_IMAGE, keep_settings);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (auto written = write_boot_images(commands); !written) {
    return written;
  }
  return move_boot_flag(commands, *target);
}

boost::asio::awaitable<void> clean_up(const SharedMinerState &state) {
  // The state's write lock is held across the removal, so the reset to Idling in
  // remove_update_files happens under it.
  auto held = co_await state->write();
  remove_update_files(*held);
}

} // namespace

std::string debug(const UpdateError &e) {
  // An ApiError cause uses api::debug; any other cause is read as common::Error and gives its own
  // debug text.
  if (const auto *api = std::get_if<ApiError>(&e.cause)) {
    return api::debug(*api);
  }
  return std::get<common::Error>(e.cause).debug();
}

// Example: with SD partitions 4 and 5 and only 4 marked, swupdate gets "-e rootfs,rootfs-2", and
// with keep_settings /dev/mmcblk0p5 is mounted at NEW_ROOT_MOUNT for the settings copy.
std::expected<UpdateTarget, UpdateError> install_os_update(platform::SystemCommands &commands,
                                                           std::string_view image_path, bool keep_settings) {
  log->debug("Running OS Update");
  const auto target = find_update_target(commands);
  // The ApiError from find_update_target is not passed on; the result is NoBootDeviceDetected.
  if (!target) {
    return std::unexpected(UpdateError{ApiError(Kind::NoBootDeviceDetected)});
  }
  if (auto installed = run_step(
          commands, {platform::program::SWUPDATE, {"-i", std::string(image_path), "-e", "rootfs," + target->rootfs}},
          spdlog::level::err, "swupdate failed", Kind::OsUpdateFailed);
      !installed) {
    return std::unexpected(installed.error());
  }
  // Without keep_settings the new root is neither mounted nor given the current settings.
  if (!keep_settings) {
    return *target;
  }
  std::error_code error;
  fs::create_directories(platform::path(NEW_ROOT_MOUNT), error);
  if (error) {
    return std::unexpected(update::io_error(error));
  }
  if (auto mounted = run_step(commands, {platform::program::MOUNT, {target->device, std::string(NEW_ROOT_MOUNT)}},
                              spdlog::level::err, "mount_cmd failed", Kind::OsUpdateFailed);
      !mounted) {
    return std::unexpected(mounted.error());
  }
  // The new system stays mounted until the reboot.
  if (auto copied = copy_settings(); !copied) {
    return std::unexpected(copied.error());
  }
  return *target;
}

void remove_update_files(MinerState &state) {
  // Each of the four files is tried even when an earlier one fails, and a failed removal only logs
  // a warning.
  for (const auto file : {UPDATE_ARCHIVE, OS_IMAGE, BOOT_IMAGE, FIP_IMAGE}) {
    const auto path = platform::path(file);
    std::error_code error;
    // An error from exists counts as absent and is not logged; remove returning false with no
    // error set is not logged either.
    if (fs::exists(path, error) && !fs::remove(path, error) && error) {
      log->warn("Cannot remove file: {} with error {}", file, error.message());
    }
  }
  state = MinerState::Idling;
}

boost::asio::awaitable<std::expected<void, UpdateError>> run_system_update(UpdateServices services,
                                                                           SharedMinerState state, OpenFile archive,
                                                                           common::Sender<bool> done,
                                                                           bool keep_settings) {
  // The miner is stopped before the state turns UpdatingFirmware.
  co_await services.stop_miner();
  {
    auto held = co_await state->write();
    *held = MinerState::UpdatingFirmware;
  }
  // The job captures the archive's descriptor, not the FILE; archive stays owned by this coroutine
  // across the co_await, so the descriptor stays open while the job reads it.
  auto job = [commands = services.commands, fd = ::fileno(archive.get()), keep_settings] {
    return install_update(*commands, fd, keep_settings);
  };
  auto pooled = co_await services.requests->run(std::move(job), {}, platform::Whose::Daemon);
  // A pool failure, where the job gave no result, becomes an I/O error, so both kinds of failure
  // reach the same cleanup.
  auto installed = pooled ? std::move(*pooled) : std::unexpected(update::io_error(pooled.error()));
  if (!installed) {
    co_await clean_up(state);
    co_return installed;
  }
  // installed is optional; when present it is set only after the images and boot mark are in
  // place.
  if (services.installed) {
    services.installed->store(true);
  }
  co_await platform::sleep_for(services.pause);
  // The new system is installed and bootable by now: without a listener the reboot still runs.
  const auto sent = co_await done.send(true);
  if (!sent) {
    log->error("update completion not delivered: the command's listener is gone");
  }
  // A failed reboot still removes the files and returns to Idling; the new system stays installed
  // and marked bootable.
  auto rebooted = co_await services.reboot_system();
  if (!rebooted) {
    co_await clean_up(state);
    co_return std::unexpected(UpdateError{rebooted.error()});
  }
  co_return std::expected<void, UpdateError>{};
}

} // namespace miner_utils::api

// The cause the variant holds is formatted with its own formatter, then the text takes the width
// and alignment a string_view would.
fmt::format_context::iterator
fmt::formatter<miner_utils::api::UpdateError>::format(const miner_utils::api::UpdateError &e,
                                                      fmt::format_context &ctx) const {
  const auto text = std::visit([](const auto &cause) { return fmt::format("{}", cause); }, e.cause);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
