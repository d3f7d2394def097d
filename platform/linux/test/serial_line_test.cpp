// The serial line over a pseudo-terminal: the line side opens the pty's follower as the board
// opens "/dev/ttyRPMSG0", the test reads what arrives on the leader.

#include <cstdlib>
#include <future>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/runner.hpp"

#include "platform_linux/platform.hpp"

namespace {

namespace asio = boost::asio;

class SerialLinePtyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // posix_openpt, grantpt and unlockpt must run in this order before the follower can be opened;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    leader_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(leader_, 0);
    ASSERT_EQ(::grantpt(leader_), 0);
    ASSERT_EQ(::unlockpt(leader_), 0);
    // ptsname returns a static buffer; it is copied into a string before any later call can
    // overwrite it.
    follower_ = ::ptsname(leader_);
  }
  void TearDown() override {
    if (leader_ >= 0) {
      ::close(leader_);
    }
  }

  std::expected<void, platform::Error> write(platform::SerialLine &line, std::string text) {
    return runner_.run(line.write(std::move(text)));
  }

  std::string read_leader(std::size_t wanted) {
    std::string got;
    while (got.size() < wanted) {
      pollfd p{leader_, POLLIN, 0};
      // A five-second wait per chunk: if bytes never come, the loop ends with what arrived instead
      // of hanging, and the comparison shows the short string.
      if (::poll(&p, 1, 5000) <= 0) {
        break;
      }
      char buffer[256];
      // One read may return fewer bytes than are pending, so chunks are appended until `wanted` is
      // reached.
      const ssize_t n = ::read(leader_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  test_support::Runner runner_;
  int leader_ = -1;
  std::string follower_;
};

TEST_F(SerialLinePtyTest, WritesCommandsExactlyAndSetsTheLineRaw) {
  auto line = platform_linux::open_serial_line(runner_.io().get_executor(), follower_);
  ASSERT_TRUE(line) << fmt::format("{}", line.error());

  ASSERT_TRUE(write(**line, "start"));
  // 27 bytes: 5 from "start" plus 22 from the second command with its newline.
  ASSERT_TRUE(write(**line, "baudrate00value115200\n"));
  // Raw output: no line ending added, no "\n" turned into "\r\n".
  EXPECT_EQ(read_leader(27), "startbaudrate00value115200\n");

  // Terminal settings belong to the terminal, not the descriptor, so a second descriptor sees what
  // the line applied.
  const int fd = ::open(follower_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(fd, &settings), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B38400));
  EXPECT_EQ(::cfgetispeed(&settings), static_cast<speed_t>(B38400));
  // The mask covers size, parity, stop bits, hardware flow control, receiver and modem control;
  // only CS8, CREAD and CLOCAL may be set.
  EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  // Non-canonical input, no echo, no signal characters.
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  // No software flow control and no CR-to-NL translation on input.
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL), 0u);
}

TEST_F(SerialLinePtyTest, AWriteAfterTheOtherEndIsGoneFails) {
  auto line = platform_linux::open_serial_line(runner_.io().get_executor(), follower_);
  ASSERT_TRUE(line);
  ::close(leader_);
  leader_ = -1;
  const auto written = write(**line, "stop");
  ASSERT_FALSE(written);
  // A write to a follower whose leader has closed fails with EIO.
  EXPECT_EQ(written.error().code, std::error_code(EIO, std::system_category()));
}

TEST_F(SerialLinePtyTest, OpenFailuresSayWhichStepFailed) {
  const auto missing = platform_linux::open_serial_line(runner_.io().get_executor(), "/nonexistent/ttyRPMSG0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::Error::Kind::SerialOpen);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));

  char plain[] = "/tmp/serial_line_test_XXXXXX";
  // mkstemp replaces the Xs with a unique name and creates the file; only the path is needed, so
  // the descriptor is closed at once.
  const int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto not_a_tty = platform_linux::open_serial_line(runner_.io().get_executor(), plain);
  ::unlink(plain);
  ASSERT_FALSE(not_a_tty);
  // A regular file opens, but applying terminal settings fails, so the error is tagged with the
  // configure step.
  EXPECT_EQ(not_a_tty.error().kind, platform::Error::Kind::SerialConfigure);
  EXPECT_EQ(not_a_tty.error().code, std::error_code(ENOTTY, std::system_category()));
}

} // namespace
