/*
 * Checks the operating-system bindings. SystemSleeper is run against a scripted nanosleep and a
 * real interrupting signal, FdOutput against pipes and /dev/full, and SystemClock with the whole
 * wait on this machine. FdOutput errors are compared in the system category.
 */
#include "chronel/system.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

namespace chronel {
namespace {

using namespace std::chrono_literals;

// A comparable copy of a timespec, so the requests made can be checked with ==.
struct Request {
  long seconds;
  long nanoseconds;
  bool operator==(const Request &) const = default;
};

// Answers each request with the next scripted result; on EINTR it reports `left` as remaining.
struct ScriptedNanosleep {
  struct Step {
    int result;
    timespec left{};
  };
  std::vector<Step> steps;
  std::vector<Request> requests;

  // The function captures `this`, so the script must outlive the sleeper holding it; a call beyond
  // the scripted steps makes steps.at throw.
  NanosleepFn fn() {
    return [this](const timespec &request, timespec &remaining) {
      requests.push_back({request.tv_sec, request.tv_nsec});
      const auto step = steps.at(requests.size() - 1);
      remaining = step.left;
      return step.result;
    };
  }
};

TEST(SystemSleeper, ResumesAfterSignalsForTheTimeLeft) {
  struct Case {
    const char *name;
    std::chrono::nanoseconds duration;
    std::vector<ScriptedNanosleep::Step> steps;
    std::vector<Request> requests;
    std::optional<std::errc> error;
  };
  // Each resume must ask for exactly what the interrupted call reported as left, e.g. 0.9 s, then
  // 10 ns, then 1 ns; 1500 ms splits into 1 s and 500000000 ns.
  const std::vector<Case> cases = {
      {"uninterrupted", 1s, {{0}}, {{1, 0}}, {}},
      {"fractions", 1500ms, {{0}}, {{1, 500'000'000}}, {}},
      {"one signal", 1s, {{EINTR, {0, 250'000'000}}, {0}}, {{1, 0}, {0, 250'000'000}}, {}},
      {"signal storm",
       1s,
       {{EINTR, {0, 900'000'000}}, {EINTR, {0, 10}}, {EINTR, {0, 1}}, {0}},
       {{1, 0}, {0, 900'000'000}, {0, 10}, {0, 1}},
       {}},
      {"failure", 1s, {{EINVAL}}, {{1, 0}}, std::errc::invalid_argument},
      {"failure after a signal", 1s, {{EINTR, {0, 5}}, {EFAULT}}, {{1, 0}, {0, 5}}, std::errc::bad_address},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNanosleep nanosleep{c.steps, {}};
    SystemSleeper sleeper(nanosleep.fn());
    const auto result = sleeper.sleep(c.duration);
    EXPECT_EQ(nanosleep.requests, c.requests);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// volatile sig_atomic_t, so the handler may write it while the test reads it.
volatile std::sig_atomic_t alarms = 0;

// A real signal in the middle of a real pause: the pause still lasts its whole time.
TEST(SystemSleeper, RealSignalDoesNotShortenThePause) {
  struct sigaction action {};
  // A captureless lambda converts to the plain function pointer sa_handler takes.
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: the sleep really returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  // A single alarm 20 ms in: it_interval stays zero, so the timer fires once, inside the 150 ms
  // pause.
  timer.it_value.tv_usec = 20'000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  timespec start{}, end{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const auto slept = SystemSleeper().sleep(150ms);
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_TRUE(slept);
  EXPECT_EQ(alarms, 1);
  // Seconds and nanoseconds are subtracted apart; a negative nanosecond part still sums right.
  const auto elapsed =
      std::chrono::seconds(end.tv_sec - start.tv_sec) + std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec);
  // Had the pause returned at the signal, elapsed would be near 20 ms.
  EXPECT_GE(elapsed, 150ms);
}

// Reads until end of file or an error, so the write end must already be closed or this blocks.
std::string drain(int fd) {
  std::string text;
  std::array<char, 256> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

TEST(FdOutput, WritesEverythingOrReportsTheSystemError) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  EXPECT_TRUE(FdOutput(pipe[1]).write("Missing network connection\n"));
  ::close(pipe[1]);
  EXPECT_EQ(drain(pipe[0]), "Missing network connection\n");

  // The read end is closed now: EPIPE, with SIGPIPE ignored as the tool does.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe(pipe.data()), 0);
  ::close(pipe[0]);
  EXPECT_EQ(FdOutput(pipe[1]).write("x"), std::unexpected(std::error_code(EPIPE, std::system_category())));
  ::close(pipe[1]);
  std::signal(SIGPIPE, previous);

  // pipe[1] was closed just above, so writing to it reports EBADF.
  EXPECT_EQ(FdOutput(pipe[1]).write("x"), std::unexpected(std::error_code(EBADF, std::system_category())));

  // /dev/full rejects every write with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(FdOutput(full).write("x"), std::unexpected(std::error_code(ENOSPC, std::system_category())));
  ::close(full);
}

// This machine's clock is past 2019, so the real tool passes at its first reading, in silence.
TEST(SystemClock, PassesAtOnceOnThisMachine) {
  const auto before = std::time(nullptr);
  const auto reading = SystemClock().now();
  // time() is read first, so the later reading should be at least that second.
  EXPECT_GE(reading.seconds, before);
  EXPECT_LT(reading.nanoseconds, 1'000'000'000);

  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  SystemClock clock;
  // Any pause fails the test, showing the wait passes at its first reading.
  SystemSleeper sleeper([](const timespec &, timespec &) {
    ADD_FAILURE() << "paused";
    return 0;
  });
  FdOutput output(pipe[1]);
  EXPECT_EQ(wait_for_clock(clock, sleeper, output), Outcome::Passed);
  ::close(pipe[1]);
  // Passing writes nothing to the output.
  EXPECT_EQ(drain(pipe[0]), "");
  ::close(pipe[0]);
}

} // namespace
} // namespace chronel
