#include "kestrom/main/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/co_spawn.hpp"
#include "common/os_error.hpp"
#include "common/thread_name.hpp"
#include "kestrom/main/daemonize.hpp"
#include "log.hpp"
#include "miner_utils/config/cli_parser.hpp"
#include "miner_utils/logging/logging.hpp"
#include "platform/process.hpp"
#include "platform/thread_priority.hpp"

namespace kestrom::main {
namespace {

namespace asio = boost::asio;

constexpr const char *WORKER_THREADS_ENV = "KESTROM_WORKER_THREADS";
// The daemon's tasks are light: a second worker only wakes to take over work the first has just
// made ready, which costs more than the work (the API served a third as many requests on two
// workers as on one). One worker leaves the board's second core to the rest of the system.
constexpr unsigned DEFAULT_WORKERS = 1;
// The devices' blocking transfers: the supply, three PICs and their sensors, the fans and the
// co-processor's bridge, each at most one at a time.
constexpr unsigned DEVICE_THREADS = 8;
// Password checks, system commands and settings files: the board has two cores, and a request
// that finds this many waiting is refused.
constexpr unsigned REQUEST_THREADS = 2;
constexpr unsigned REQUEST_QUEUE = 16;

int fail(std::string_view debug_text) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(debug_text.size()), debug_text.data());
  return 1;
}

unsigned worker_threads() {
  if (const char *configured = std::getenv(WORKER_THREADS_ENV)) {
    const auto count = std::strtoul(configured, nullptr, 10);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  return DEFAULT_WORKERS;
}

// SIGINT and SIGTERM reach the daemon through the calling thread alone, and only while it waits
// for async_main. Every thread started after the first call (the workers, the blocking pool, the
// board's own and any a task starts) inherits them blocked. When the runtime goes, its signal set
// goes with it and gives them back their default action: blocked again, a signal that comes after
// the shutdown stays pending until the process has ended with its own status.
void take_stop_signals(bool take) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(take ? SIG_UNBLOCK : SIG_BLOCK, &stop, nullptr);
}

// The API's connections: parsing, answering and writing requests, below the board's tasks.
void serve_connections(asio::io_context &connections) {
  common::name_this_thread("api");
  if (auto lowered = platform::lower_this_thread_for_requests(); !lowered) {
    log->warn("the API's thread keeps the devices' priority: {}", lowered.error());
  }
  connections.run();
}

// The runtime: worker threads for the tasks, a thread for the API's connections, a pool for the
// devices' blocking work and one for the requests'; the calling thread waits for async_main.
common::Result<void> run_runtime(miner_utils::config::MinerCLI cli, std::string version,
                                 const BoardFactory &make_board) {
  take_stop_signals(false);
  // Made before the runtime, to go after it.
  Board board = make_board();
  const unsigned count = worker_threads();
  // A single worker never has another to wake.
  asio::io_context io(static_cast<int>(count));
  // Made after the tasks' context, to go before it: an answer dropped with the connections lets
  // go of the locks it holds while the tasks waiting for them still have their context. An
  // answer left waiting in a line for a task goes with the connections' context all the same
  // (common/detail/waiters.hpp): the task's end later wakes no one there.
  asio::io_context connections(1);
  asio::thread_pool blocking(DEVICE_THREADS);
  const auto requests = std::make_shared<platform::RequestPool>(REQUEST_THREADS, REQUEST_QUEUE);
  auto work = asio::make_work_guard(io);
  auto connections_work = asio::make_work_guard(connections);
  std::vector<std::thread> workers;
  std::promise<common::Result<void>> done;
  auto ended = done.get_future();
  // Until the process ends, or until the runtime could not be made.
  auto stop_threads = [&] {
    work.reset();
    connections_work.reset();
    io.stop();
    connections.stop();
    for (auto &worker : workers) {
      worker.join();
    }
  };
  try {
    for (unsigned k = 0; k < count; ++k) {
      workers.emplace_back([&io] {
        common::name_this_thread("worker");
        io.run();
      });
    }
    workers.emplace_back([&connections] { serve_connections(connections); });
  } catch (const std::system_error &e) {
    stop_threads();
    return std::unexpected(common::Error(common::os_error_debug(e.code(), common::OsDebug::Code)));
  }
  DaemonContext context{std::move(board.platform), blocking.get_executor(), requests, connections.get_executor()};
  common::co_spawn(io, async_main(std::move(cli), std::move(version), std::move(context), std::move(board.api_life)),
                   [&done](std::exception_ptr thrown, common::Result<void> result) {
                     if (thrown) {
                       done.set_exception(thrown);
                     } else {
                       done.set_value(std::move(result));
                     }
                   });
  common::Result<void> result;
  take_stop_signals(true);
  try {
    result = ended.get();
  } catch (const std::exception &e) {
    result = std::unexpected(common::Error(e.what()));
  }
  // Until the process ends.
  take_stop_signals(false);
  // Tasks still running are dropped with the runtime.
  stop_threads();
  blocking.stop();
  blocking.join();
  requests->stop();
  return result;
}

} // namespace

std::string version_text() {
  return fmt::format("{} {}.{}.{}", PROGRAM_NAME, VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH);
}

int run_daemon(int argc, const char *const *argv, const BoardFactory &make_board) {
  platform::open_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  auto version = version_text();
  // Help, version and command-line errors end the process here, through its own return.
  auto parsed = miner_utils::config::parse_miner_cli(std::vector<std::string>(argv, argv + argc));
  if (!parsed) {
    std::fputs(parsed.error().out.c_str(), stdout);
    std::fputs(parsed.error().err.c_str(), stderr);
    return parsed.error().status;
  }
  auto cli = std::move(*parsed);
  const auto level = miner_utils::logging::level_for_verbosity(cli.verbose);
  auto logging = miner_utils::logging::setup_logging(level, cli.log_file, cli.log_size, cli.log_num);
  if (!logging) {
    return fail(miner_utils::logging::debug(logging.error()));
  }
  log->debug("cli {}", miner_utils::config::debug(cli));
  if (cli.daemon) {
    if (const auto exit_status = daemonize(cli.pid_file)) {
      return *exit_status;
    }
  }
  const auto result = run_runtime(std::move(cli), std::move(version), make_board);
  return result ? 0 : fail(result.error().debug());
}

} // namespace kestrom::main
