#pragma once
// The daemon process from its start to its exit status. In order: descriptors 0-2 made valid and
// SIGPIPE ignored, the command line parsed, logging set up ("cli " and the whole command line at
// debug), with --daemon the process detached (daemonize.hpp), the runtime created (one worker
// thread unless KESTROM_WORKER_THREADS says otherwise, a thread for the API's connections below
// it, a pool for the devices' blocking work and a bounded one for the requests'), and async_main
// run until it returns. SIGINT and SIGTERM are taken while async_main
// runs and held back from its end to the process's exit.
//
// | outcome                                         | exit status | standard error          |
// |-------------------------------------------------|-------------|-------------------------|
// | async_main returned                             | 0           |                         |
// | logging, runtime or a start-up step failed      | 1           | "Error: " + debug text  |
// | the listen address could not be bound           | 101         | the bind failure        |
// | command-line error / --help / --version         | 2 / 0 / 0   | as the command line says|
// | foreground of --daemon                          | the intermediate child's status            |

#include <functional>
#include <memory>
#include <string_view>

#include "kestrom/main/async_main.hpp"
#include "platform/platform.hpp"

namespace kestrom::main {

inline constexpr std::string_view PROGRAM_NAME = "Torvane-BM";
inline constexpr unsigned VERSION_MAJOR = 0;
inline constexpr unsigned VERSION_MINOR = 23;
inline constexpr unsigned VERSION_PATCH = 4;

// "Torvane-BM 0.23.4".
[[nodiscard]] std::string version_text();

// What the daemon runs on, made once the process is the one that works (after detaching, before
// the runtime), so that no thread exists at a fork.
struct Board {
  platform::Platform platform;
  ApiLife api_life;
  std::shared_ptr<void> keep_alive; // whatever the platform's devices need, until the end
};
using BoardFactory = std::function<Board()>;

// The whole process; returns its exit status.
[[nodiscard]] int run_daemon(int argc, const char *const *argv, const BoardFactory &make_board);

} // namespace kestrom::main
