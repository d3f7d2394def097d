/*
 * Runs the real system_commands() against real programs. Each test gives run a Command of program,
 * arguments and optional standard input, then checks the CommandResult or the error code. The
 * tests cover arguments that reach the program without shell interpretation, exit codes and
 * signals reported apart, standard output and error captured separately, megabyte-sized streams
 * without deadlock, and a listening socket that the child does not inherit.
 */
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform_linux/platform.hpp"

namespace {

using platform::Command;

class LinuxSystemCommandsTest : public ::testing::Test {
protected:
  std::shared_ptr<platform::SystemCommands> commands_ = platform_linux::system_commands();
};

TEST_F(LinuxSystemCommandsTest, ArgumentsReachTheProgramUninterpreted) {
  // Each argument arrives as one, with spaces, quotes and shell characters left alone.
  auto result = commands_->run({"printf", {"[%s]", "pass word", "'quoted'", "$HOME", "a;b|c", "*", ""}});
  ASSERT_TRUE(result);
  // printf reuses its format for each argument, so every argument appears bracketed, and the empty
  // one gives "[]".
  EXPECT_EQ(result->out, "[pass word]['quoted'][$HOME][a;b|c][*][]");
  EXPECT_TRUE(result->success());
}

TEST_F(LinuxSystemCommandsTest, ExitStatusesAndSignals) {
  // The C++ literal holds a backslash followed by n, which echo -e turns into a newline; echo adds
  // the final one.
  auto echo = commands_->run({"/bin/echo", {"-e", "root\\npw"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "root\npw\n");
  EXPECT_EQ(echo->exit_code, 0);

  auto failed = commands_->run({"/bin/false", {}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_FALSE(failed->success());

  // The shell sends SIGKILL to itself, so there is no exit code, only the signal.
  auto killed = commands_->run({"sh", {"-c", "kill -KILL $$"}});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->success());
}

TEST_F(LinuxSystemCommandsTest, StandardErrorIsCapturedApart) {
  auto result = commands_->run({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->exit_code, 3);
}

TEST_F(LinuxSystemCommandsTest, AProgramThatCannotBeStartedIsAnError) {
  auto missing = commands_->run({"no-such-program-here", {"x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST_F(LinuxSystemCommandsTest, LargeInputAndOutputsDoNotDeadlock) {
  // Far beyond a pipe's buffer on every stream at once.
  std::string input(1 << 20, 'x');
  // 1 << 20 is 1,048,576 bytes; run must feed standard input while it drains output, or both pipes
  // fill.
  auto echoed = commands_->run({"cat", {}, input});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), input.size());
  EXPECT_EQ(echoed->out, input);

  // seq 1 200000 prints 1,288,895 bytes on each stream, so the output check is met several times
  // over.
  auto both = commands_->run({"sh", {"-c", "seq 1 200000; seq 1 200000 >&2"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, both->err);
  EXPECT_GT(both->out.size(), 1000000u);
}

TEST_F(LinuxSystemCommandsTest, AChildThatStopsReadingEarlyEndsCleanly) {
  // head exits after 3 bytes; writing the rest of the input into a pipe with no reader must not
  // turn into an error or end the test process.
  auto result = commands_->run({"head", {"-c", "3"}, std::string(1 << 20, 'y')});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "yyy");
  EXPECT_EQ(result->exit_code, 0);
}

// A listening socket as the API opens it (Asio does not mark it close-on-exec) is not passed to
// a command: a command that stays behind must not keep the port.
TEST_F(LinuxSystemCommandsTest, ACommandGetsOnlyItsStandardStreams) {
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free port.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int fd = listener.native_handle();
  // /proc/self/fd/N exists only when the shell has descriptor N open, so "open" is printed only if
  // the socket was inherited.
  auto result = commands_->run({"sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "");
}

} // namespace
