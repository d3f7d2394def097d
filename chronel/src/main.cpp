// chronel: run by the boot scripts to wait for a plausible wall clock. Arguments are ignored.
// Exit status 0 when the clock passes or the tool gives up, 101 when it cannot go on.

#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <unistd.h>

#include "chronel/clock_wait.hpp"
#include "chronel/system.hpp"

int main() {
  // A reader that went away must show up as a failed write, not end the tool by signal.
  std::signal(SIGPIPE, SIG_IGN);

  chronel::SystemClock clock;
  chronel::SystemSleeper sleeper;
  chronel::FdOutput output(STDOUT_FILENO);
  if (const auto result = chronel::wait_for_clock(clock, sleeper, output); !result) {
    fmt::print(stderr, "chronel: {}\n", result.error());
    return 101;
  }
  return 0;
}
