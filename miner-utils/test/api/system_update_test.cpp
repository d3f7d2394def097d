/*
 * Drives run_system_update end to end against board commands from sim::StandIns that run inside a
 * scratch root, then checks the journal of commands they recorded, the boot flags they hold and
 * the files left behind. The fixture makes the folders the update touches. update() writes an
 * archive to UPDATE_ARCHIVE, opens it and wires UpdateServices to those commands, a stop counter
 * and a reboot that goes through the same commands. It then runs the coroutine and drains the
 * completion channel. A table of broken archives and board faults checks each error kind and the
 * cleanup after it, and two smaller tests cover unpack_update's size limit and how
 * get_part_boot_flag reads sgdisk output.
 */
#include "miner_utils/api/system_update.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "platform_sim/system_commands.hpp"
#include "sim/scratch_root.hpp"
#include "sim/stand_ins.hpp"
#include "sim/zip_archive.hpp"
#include "test_support/runner.hpp"
#include "update_steps.hpp"

namespace miner_utils::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sim::ZipEntry;
using sim::ZipMethod;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Call = std::vector<std::string>;
using Kind = ApiError::Kind;

// The three image contents are distinct, so each target file can be checked for the right image.
const std::string OS = "root file system image";
// Longer than 4096 bytes, so the dd copies with bs=4k move more than one block of the boot image.
const std::string BOOT = std::string(5000, 'b') + "boot image";
const std::string FIP = "fip image";

// One entry of each image kind, each compressed differently, so a passing update shows Zstd, Bzip2
// and stored data all extracted; the folder in the OS image's name does not stop it being taken as
// the OS image.
std::vector<ZipEntry> good_entries() {
  return {{"images/system.swu", OS, ZipMethod::Zstd},
          {"u-boot.stm32", BOOT, ZipMethod::Bzip2},
          {"fip.bin", FIP, ZipMethod::Stored}};
}

// What one update run leaves behind, collected after the coroutine has returned.
struct Outcome {
  std::expected<void, UpdateError> result;
  // Every bool received on the completion channel, in order; empty when nothing listened or
  // nothing was sent.
  std::vector<bool> completions;
  MinerState state;
};

// The board's update commands run for real, as stand-ins, under a scratch root.
class SystemUpdate : public ::testing::Test {
protected:
  // Creates the folders the update writes into under the scratch root, plus the files a
  // settings-keeping update carries over.
  SystemUpdate() {
    for (const auto *dir : {"/tmp", "/dev", "/root/.logs", "/etc/miner"}) {
      fs::create_directories(platform::path(dir));
    }
    for (const auto *dir : {"/sys/block/mmcblk1boot0", "/sys/block/mmcblk1boot1"}) {
      fs::create_directories(platform::path(dir));
      // force_ro starts at 1, so reading "0" later shows the update rewrote it for both eMMC boot
      // partitions.
      write(fs::path(dir) / "force_ro", "1\n");
    }
    // These two files are what EmmcBootKeepsTheSettings expects to find again under /mnt/other.
    write("/root/.logs/run.curr.log", "log line\n");
    write("/etc/miner/miner00.config", "settings");
  }

  // ASSERT_TRUE can only return from a void function, so a failed write ends this helper and is
  // recorded while the calling test goes on.
  static void write(const fs::path &file, std::string_view text) {
    ASSERT_TRUE(common::write_file_atomic(platform::path(file.string()), text));
  }
  static std::string read(std::string_view file) {
    // An absent or unreadable file reads as "<missing>", so a comparison fails with a readable
    // value.
    return common::read_file(platform::path(file)).value_or("<missing>");
  }

  // With listening false, the receiving end is dropped before the run, so the completion message
  // has nobody to take it.
  Outcome update(const std::string &archive, bool keep_settings = false, bool listening = true) {
    write(std::string(UPDATE_ARCHIVE), archive);
    // The open archive is moved into run_system_update together with the services, state and
    // sender.
    OpenFile file(std::fopen(platform::path(UPDATE_ARCHIVE).c_str(), "rb"));
    // The channel is read only after the run has returned, so anything sent waits in its buffer of
    // 4.
    auto [done, completions] = common::channel<bool>(4);
    std::optional<common::Receiver<bool>> receiver;
    if (listening) {
      receiver.emplace(std::move(completions));
    } else {
      // The receiver is destroyed at the end of this block, leaving the sender with no receiver.
      auto gone = std::move(completions);
    }
    UpdateServices services{
        .commands = commands_,
        .requests = requests_,
        .stop_miner = [this]() -> asio::awaitable<void> {
          // Counted so tests can check the miner was stopped exactly once.
          ++stops_;
          co_return;
        },
        .reboot_system = [this]() -> asio::awaitable<std::expected<void, ApiError>> {
          // Reboot goes through commands_, so it lands in the journal and set_exit can make it
          // fail; a run error and a non-zero exit both give RebootFailed.
          const auto ran = commands_->run({"reboot", {}, {}});
          if (!ran || !ran->success()) {
            co_return std::unexpected(ApiError(Kind::RebootFailed));
          }
          co_return std::expected<void, ApiError>{};
        },
        .pause = std::chrono::milliseconds(1),
        .installed = installed_,
    };
    auto result =
        runner_.run(run_system_update(std::move(services), state_, std::move(file), std::move(done), keep_settings));
    // The first * unwraps try_read's result and the second reads the guarded MinerState; this
    // expects no holder of the lock once the run has returned.
    Outcome outcome{std::move(result), {}, **state_->try_read()};
    // Drains with try_recv until the channel is empty; skipped when nothing listened.
    while (receiver) {
      auto message = receiver->try_recv();
      if (!message) {
        break;
      }
      outcome.completions.push_back(*message);
    }
    return outcome;
  }

  // No update file left behind and the state back at Idling.
  void expect_cleaned_up(const Outcome &outcome) const {
    // Used only on failures: a successful update leaves the state at UpdatingFirmware instead.
    EXPECT_EQ(outcome.state, MinerState::Idling);
    // The archive and every extracted image must be gone, whichever step failed.
    for (const auto file : {UPDATE_ARCHIVE, OS_IMAGE, BOOT_IMAGE, FIP_IMAGE}) {
      EXPECT_FALSE(fs::exists(platform::path(file))) << file;
    }
  }

  sim::ScratchRoot root_;
  // Declared after root_ because members are built in declaration order and this one needs root_'s
  // folder.
  sim::StandIns stand_ins_{root_.dir()};
  // Wraps the Linux command runner so the board commands go to stand_ins_, which logs each call to
  // its journal and acts on the scratch root.
  std::shared_ptr<platform::SystemCommands> commands_ = stand_ins_.commands(platform_linux::system_commands());
  test_support::Runner runner_;
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(1, 4);
  // Every run starts from Mining; FailuresCleanUp resets it before each case.
  SharedMinerState state_ = std::make_shared<common::AsyncRwLock<MinerState>>(MinerState::Mining);
  // Set by the update once the install is whole; FailuresCleanUp ties it to the boot mark having
  // moved.
  std::shared_ptr<std::atomic<bool>> installed_ = std::make_shared<std::atomic<bool>>(false);
  int stops_ = 0;
};

// Both eMMC boot partitions get the same boot image, then the FIP goes to partition 1, in this
// order; the u-boot.stm32 entry is written out as /tmp/stm32update.stm32.
const std::vector<Call> BOOT_IMAGE_CALLS{
    {"dd", "if=/tmp/stm32update.stm32", "of=/dev/mmcblk1boot0", "bs=4k"},
    {"dd", "if=/tmp/stm32update.stm32", "of=/dev/mmcblk1boot1", "bs=4k"},
    {"dd", "if=/tmp/fip.bin", "of=/dev/mmcblk1p1", "bs=4k"},
};

// The calls of an update: `first`, the boot images, then `toggle` and the reboot.
std::vector<Call> calls(std::vector<Call> first, const Call &toggle) {
  // Every successful update ends with the three image writes, then the mark switch, then the
  // reboot.
  first.insert(first.end(), BOOT_IMAGE_CALLS.begin(), BOOT_IMAGE_CALLS.end());
  first.push_back(toggle);
  first.push_back({"reboot"});
  return first;
}

TEST_F(SystemUpdate, SdCardBootInstallsIntoTheOtherPartition) {
  // Partition 4 of mmcblk0 is marked and 5 is not: the board runs from the SD card's partition 4,
  // so swupdate gets rootfs-2 and one sgdisk call toggles both marks.
  stand_ins_.set_boot_flag(0, 4, true);
  stand_ins_.set_boot_flag(0, 5, false);
  const auto outcome = update(sim::make_zip(good_entries()));
  ASSERT_TRUE(outcome.result) << debug(outcome.result.error());
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(outcome.state, MinerState::UpdatingFirmware);
  EXPECT_THAT(outcome.completions, ElementsAre(true));
  EXPECT_TRUE(installed_->load());
  // Only mmcblk0 is queried, since its marks already settle which system runs; without
  // keep_settings there is no mount.
  EXPECT_THAT(stand_ins_.journal(), ElementsAreArray(calls(
                                        {
                                            {"sgdisk", "-A", "4:get:2", "/dev/mmcblk0"},
                                            {"sgdisk", "-A", "5:get:2", "/dev/mmcblk0"},
                                            {"swupdate", "-i", "/tmp/swupdate.swu", "-e", "rootfs,rootfs-2"},
                                        },
                                        {"sgdisk", "-A", "4:toggle:2", "-A", "5:toggle:2", "/dev/mmcblk0"})));
  // After the toggle the mark sits on partition 5, the one just written.
  EXPECT_EQ(stand_ins_.boot_flag(0, 4), false);
  EXPECT_EQ(stand_ins_.boot_flag(0, 5), true);
  EXPECT_EQ(read("/tmp/swupdate.swu"), OS);
  EXPECT_EQ(read("/dev/mmcblk1boot0"), BOOT);
  EXPECT_EQ(read("/dev/mmcblk1boot1"), BOOT);
  EXPECT_EQ(read("/dev/mmcblk1p1"), FIP);
  EXPECT_EQ(read("/sys/block/mmcblk1boot0/force_ro"), "0");
  EXPECT_EQ(read("/sys/block/mmcblk1boot1/force_ro"), "0");
  // /mnt/other is made only for the settings copy, which this update skips.
  EXPECT_FALSE(fs::exists(platform::path("/mnt/other")));
}

TEST_F(SystemUpdate, EmmcBootKeepsTheSettings) {
  // The SD card's marks stay unset while mmcblk1 has 3 marked and 2 not, so the journal shows a
  // query of both devices, rootfs-1, a mount of /dev/mmcblk1p2 and a toggle of 3 then 2.
  stand_ins_.set_boot_flag(1, 2, false);
  stand_ins_.set_boot_flag(1, 3, true);
  auto entries = good_entries();
  // The OS image is switched to Deflate so this run covers that extraction path too.
  entries[0].method = ZipMethod::Deflate;
  const auto outcome = update(sim::make_zip(entries), true);
  ASSERT_TRUE(outcome.result) << debug(outcome.result.error());
  EXPECT_THAT(stand_ins_.journal(), ElementsAreArray(calls(
                                        {
                                            {"sgdisk", "-A", "4:get:2", "/dev/mmcblk0"},
                                            {"sgdisk", "-A", "5:get:2", "/dev/mmcblk0"},
                                            {"sgdisk", "-A", "2:get:2", "/dev/mmcblk1"},
                                            {"sgdisk", "-A", "3:get:2", "/dev/mmcblk1"},
                                            {"swupdate", "-i", "/tmp/swupdate.swu", "-e", "rootfs,rootfs-1"},
                                            {"mount", "/dev/mmcblk1p2", "/mnt/other"},
                                        },
                                        {"sgdisk", "-A", "3:toggle:2", "-A", "2:toggle:2", "/dev/mmcblk1"})));
  // The log and the miner config are copied into the other system under the same relative paths.
  EXPECT_EQ(read("/mnt/other/root/.logs/run.curr.log"), "log line\n");
  EXPECT_EQ(read("/mnt/other/etc/miner/miner00.config"), "settings");
}

TEST_F(SystemUpdate, CompletionWithoutListenerStillReboots) {
  stand_ins_.set_boot_flag(0, 4, true);
  stand_ins_.set_boot_flag(0, 5, false);
  // Success does not depend on anyone taking the completion message.
  const auto outcome = update(sim::make_zip(good_entries()), false, false);
  EXPECT_TRUE(outcome.result);
  EXPECT_THAT(stand_ins_.journal().back(), ElementsAre("reboot"));
}

TEST_F(SystemUpdate, FailuresCleanUp) {
  auto two_os = good_entries();
  // Renaming the boot image to a .swu keeps three entries but gives two of one kind.
  two_os[1].name = "second.swu";
  auto upper = good_entries();
  // The .swu suffix is matched case-sensitively, so this archive has no OS image.
  upper[0].name = "system.SWU";
  auto corrupt = sim::make_zip({{"a.swu", OS, ZipMethod::Stored}, {"b.stm32", BOOT}, {"c.bin", FIP}});
  // 30 is the fixed size of a ZIP local header and 5 the length of "a.swu", so the flip lands 3
  // bytes into the stored data; XOR with 0x55 always changes the byte.
  corrupt[30 + 5 + 3] ^= 0x55; // inside the first entry's stored data: its CRC no longer matches
  auto four = good_entries();
  // A folder entry counts towards the number of entries.
  four.push_back({"extra/", "", ZipMethod::Stored});
  auto two = good_entries();
  two.pop_back();
  auto empty = good_entries();
  empty[2].data.clear();
  auto link = good_entries();
  // 0120777 is a Unix symbolic-link mode, so this entry is a link naming a device path rather than
  // image data.
  link[1] = {"u-boot.stm32", "/dev/mmcblk1boot0", ZipMethod::Stored, 0120777};
  auto folder = good_entries();
  // 040755 is a Unix directory mode.
  folder[2] = {"fip.bin", "", ZipMethod::Stored, 040755};

  struct Case {
    std::string name;
    std::string archive;
    std::function<void(const sim::StandIns &)> board;
    std::optional<Kind> error; // absent: the underlying error of a reader, file or process
    bool flag_moved = false;   // the bootable mark moved: every image was written
  };
  // The healthy SD-boot setup that most cases start from before adding their own fault.
  const auto sd_boot = [](const sim::StandIns &s) {
    s.set_boot_flag(0, 4, true);
    s.set_boot_flag(0, 5, false);
  };
  const std::vector<Case> cases{
      {"two entries", sim::make_zip(two), sd_boot, Kind::InvalidNumberOfFiles},
      {"four entries", sim::make_zip(four), sd_boot, Kind::InvalidNumberOfFiles},
      {"two images of a kind", sim::make_zip(two_os), sd_boot, Kind::InvalidNumberOfFiles},
      {"suffix case", sim::make_zip(upper), sd_boot, Kind::BadUpdateFile},
      {"not a zip", "this is not an archive", sd_boot, std::nullopt},
      {"bad entry data", corrupt, sd_boot, Kind::FileExtractionFailed},
      {"empty image", sim::make_zip(empty), sd_boot, Kind::BadUpdateFile},
      {"image as a link", sim::make_zip(link), sd_boot, Kind::BadUpdateFile},
      {"image as a folder", sim::make_zip(folder), sd_boot, Kind::BadUpdateFile},
      {"both SD partitions marked, no eMMC", sim::make_zip(good_entries()),
       [](const sim::StandIns &s) {
         // With no eMMC marks set and both SD partitions marked, no single running system can be
         // told apart.
         s.set_boot_flag(0, 4, true);
         s.set_boot_flag(0, 5, true);
       },
       Kind::NoBootDeviceDetected},
      {"swupdate fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         s.set_exit("swupdate", 1);
       },
       Kind::OsUpdateFailed},
      {"dd fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         s.set_exit("dd", 1);
       },
       Kind::SystemUpdateFailed},
      {"mount fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         // mount is reached because every case runs with keep_settings set.
         s.set_exit("mount", 32);
       },
       Kind::OsUpdateFailed},
      {"settings copy fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         // A plain file where the copy needs the etc folder fails the settings copy with a
         // filesystem error that carries no Kind.
         fs::create_directories(platform::path("/mnt/other"));
         write("/mnt/other/etc", "a file where the new system's folder goes");
       },
       std::nullopt},
      {"boot flag switch fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         // A read-only partition table makes the toggle call fail after every image is written.
         s.set_table_read_only(0);
       },
       Kind::OsUpdateFailed},
      {"reboot fails", sim::make_zip(good_entries()),
       [&](const sim::StandIns &s) {
         sd_boot(s);
         // Reboot runs after the toggle, so this is the only case where the images are whole, the
         // mark has moved and the completion was sent.
         s.set_exit("reboot", 1);
       },
       Kind::RebootFailed, true},
  };
  // All cases share one fixture, so each one first wipes the board state the previous one left.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the StandIns exit codes, partition tables and journal, and the mount point.
    fs::remove_all(root_.dir() / ".sim/exit");
    fs::remove_all(root_.dir() / ".sim/gpt");
    fs::remove_all(root_.dir() / ".sim/journal");
    fs::remove_all(root_.dir() / "mnt");
    c.board(stand_ins_);
    *state_->try_write().value() = MinerState::Mining;
    // Cleared between cases because the reboot case leaves it set.
    installed_->store(false);
    // keep_settings is true so the mount and settings copy are on the path of every case.
    const auto outcome = update(c.archive, true);
    ASSERT_FALSE(outcome.result);
    // The cause is a variant; reader, file and process errors are not ApiError, have no Kind and
    // compare as std::nullopt.
    const auto *api = std::get_if<ApiError>(&outcome.result.error().cause);
    EXPECT_EQ(api != nullptr ? std::optional<Kind>(api->kind) : std::nullopt, c.error) << debug(outcome.result.error());
    expect_cleaned_up(outcome);
    // Only a reboot that fails comes after the completion message.
    EXPECT_EQ(outcome.completions.empty(), c.error != Kind::RebootFailed);
    // The board boots the system it runs unless the new one is whole; once it is, the update
    // counts as installed.
    EXPECT_EQ(stand_ins_.boot_flag(0, 4), std::optional(!c.flag_moved));
    EXPECT_EQ(installed_->load(), c.flag_moved);
    const auto journal = stand_ins_.journal();
    // Finds the first sgdisk toggle call, if there is one.
    const auto toggle = std::find_if(journal.begin(), journal.end(), [](const Call &call) {
      return call.size() > 2 && call[0] == "sgdisk" && call[2].ends_with(":toggle:2");
    });
    if (toggle != journal.end()) {
      // The FIP dd is the last image write, so exactly one of it before the toggle means every
      // image was written before the mark moved.
      EXPECT_EQ(std::count(journal.begin(), toggle, BOOT_IMAGE_CALLS.back()), 1) << "a switch before the images";
    }
  }
}

// Extraction stops once the images would leave less than the reserve free.
TEST_F(SystemUpdate, ImagesBeyondTheRoomAreRefused) {
  write(std::string(UPDATE_ARCHIVE), sim::make_zip(good_entries()));
  OpenFile file(std::fopen(platform::path(UPDATE_ARCHIVE).c_str(), "rb"));
  // The second argument is the room the images may take: their exact total fits and one byte less
  // is refused.
  const auto fits = update::unpack_update(::fileno(file.get()), OS.size() + BOOT.size() + FIP.size());
  EXPECT_TRUE(fits) << debug(fits.error());
  const auto beyond = update::unpack_update(::fileno(file.get()), OS.size() + BOOT.size() + FIP.size() - 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(fmt::format("{}", beyond.error()), "update images too large for the free space");
}

TEST(PartBootFlag, AnswersOfSgdisk) {
  struct Case {
    std::string out;
    std::optional<bool> flag; // absent: the query fails
  };
  // The third colon-separated field decides: 1, also written +1 with blanks around, means set; 0
  // and 2 mean not set; a fourth field is ignored; no output, no third field or a non-number
  // fails.
  const std::vector<Case> cases{
      {"4:2:1\n", true},  {"4:2:0", false},      {" 4:2:+1 \n", true},    {"4:2:2", false},       {"4:2:1:9", true},
      {"", std::nullopt}, {"4:2", std::nullopt}, {"4:2:x", std::nullopt}, {"4:2:", std::nullopt},
  };
  for (const auto &c : cases) {
    platform_sim::SimCommands commands;
    commands.handle("sgdisk",
                    [&](const platform::Command &) { return platform::CommandResult{.out = c.out, .exit_code = 0}; });
    const auto flag = get_part_boot_flag(commands, 0, 4);
    EXPECT_EQ(flag ? std::optional<bool>(*flag) : std::nullopt, c.flag) << c.out;
    // Device 0, partition 4 becomes one query, -A 4:get:2 on /dev/mmcblk0, and nothing else is
    // run.
    EXPECT_THAT(commands.commands(), ElementsAre(platform::Command{"sgdisk", {"-A", "4:get:2", "/dev/mmcblk0"}, {}}));
  }
  platform_sim::SimCommands commands;
  // Empty output with a zero exit still fails, with BadPartBootFlag as the kind.
  commands.handle("sgdisk", [](const platform::Command &) { return platform::CommandResult{.exit_code = 0}; });
  const auto empty = get_part_boot_flag(commands, 1, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(std::get<ApiError>(empty.error().cause).kind, Kind::BadPartBootFlag);
}

} // namespace
} // namespace miner_utils::api
