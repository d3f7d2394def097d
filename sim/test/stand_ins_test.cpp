// The board's system commands on the simulated machine: every program the daemon runs has its
// stand-in, and the confined runner runs nothing else.

#include "sim/stand_ins.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "sim/board_files.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"

namespace sim {
namespace {

using ::testing::ElementsAre;
using Call = std::vector<std::string>;

class StandInsTest : public ::testing::Test {
protected:
  // Runs after root_, stand_ins_ and commands_ are built, so each test starts from a freshly
  // installed board.
  StandInsTest() { install_board_files(root_.dir()); }

  // An unreadable shadow file reads as empty, so comparisons still run instead of throwing.
  [[nodiscard]] std::string shadow() const { return common::read_file(root_.dir() / "etc/shadow").value_or(""); }

  ScratchRoot root_;
  // Declared after root_ so that root_.dir() is valid here; reordering the members would break
  // that.
  StandIns stand_ins_{root_.dir()};
  std::shared_ptr<platform::SystemCommands> commands_ = stand_ins_.commands(platform_linux::system_commands());
};

TEST_F(StandInsTest, EveryProgramTheDaemonRunsIsItsStandIn) {
  for (const auto program : platform::SYSTEM_PROGRAMS) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(StandIns::stand_in(program));
    // Programs named with a slash are board paths and go through platform::path; bare names are
    // run as they stand.
    const bool board_path = program.find('/') != std::string_view::npos;
    const auto name = board_path ? platform::path(program).string() : std::string(program);
    // Cleared on each pass so the journal holds only this program's run, which the size check of 1
    // relies on.
    std::filesystem::remove(root_.dir() / ".sim/journal");
    // "root" as the argument of every one: the user of passwd.
    const auto ran = commands_->run({name, {"root"}, "x\nx\n"});
    ASSERT_TRUE(ran) << platform::debug(ran.error());
    const auto journal = stand_ins_.journal();
    ASSERT_EQ(journal.size(), 1U);
    // A path program is journaled by its last component only.
    EXPECT_EQ(journal[0][0], std::filesystem::path(program).filename().string());
  }
}

TEST_F(StandInsTest, AProgramWithoutStandInIsRefusedUnrun) {
  LogCapture log("sim::commands");
  const auto outside = std::string(platform::program::NETWORK_INIT_SCRIPT); // not under the board root
  // Covers an unknown bare name, a host path, a shell, a script outside the board and a relative
  // path climbing out.
  for (const std::string program : {"chpasswd", "/usr/bin/passwd", "sh", outside.c_str(), "../bin/passwd"}) {
    const auto ran = commands_->run({program, {"root"}, "x\nx\n"});
    ASSERT_FALSE(ran) << program;
    EXPECT_EQ(ran.error().code.value(), EPERM);
  }
  // Refused programs must not reach the journal: refusal happens before anything runs.
  EXPECT_TRUE(stand_ins_.journal().empty());
  // The first error logged belongs to the first program tried.
  EXPECT_EQ(log.texts(spdlog::level::err).front(),
            "system command \"chpasswd\" has no stand-in on the simulated machine: refused");
  // A program the board lacks fails to start, as there.
  stand_ins_.remove("reboot");
  const auto missing = commands_->run({platform::program::REBOOT, {}, ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ENOENT);
}

TEST_F(StandInsTest, PasswdSetsRootsHashOnTheBoard) {
  const auto before = shadow();
  const auto unequal = commands_->run({platform::program::PASSWD, {"root"}, "one\ntwo\n"});
  ASSERT_TRUE(unequal);
  // Mismatched entries still run, but exit 1 and leave the shadow file untouched.
  EXPECT_EQ(unequal->exit_code, 1);
  EXPECT_EQ(shadow(), before);

  // The password holds characters special to a shell; both lines match.
  const auto changed = commands_->run({platform::program::PASSWD, {"root"}, "n$w p'w|\nn$w p'w|\n"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->exit_code, 0) << changed->err;
  const auto after = shadow();
  // "$6$" is the SHA-512 crypt prefix.
  EXPECT_TRUE(after.starts_with("root:$6$")) << after;
  EXPECT_NE(after, before);
  // Other users' entries survive the rewrite.
  EXPECT_NE(after.find("\ndaemon:*:"), std::string::npos) << after;
  // Both runs are journaled, the failed one too.
  EXPECT_THAT(stand_ins_.journal(), ElementsAre(Call{"passwd", "root"}, Call{"passwd", "root"}));
}

TEST(BoardFiles, KeptWhenPresent) {
  const ScratchRoot root;
  std::filesystem::create_directories(root.dir() / "etc");
  ASSERT_TRUE(common::write_file_atomic(root.dir() / "etc/hostname", "miner-7\n"));
  // Existing files are kept as written, while missing ones are still created.
  install_board_files(root.dir());
  EXPECT_EQ(common::read_file(root.dir() / "etc/hostname"), "miner-7\n");
  for (const auto *file : {"etc/shadow", "etc/network/interfaces", "sys/block/mmcblk1boot0/force_ro"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root.dir() / file)) << file;
  }
}

} // namespace
} // namespace sim
