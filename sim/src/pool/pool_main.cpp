// kestrom-test-pool: the local Stratum V1 test pool as a program. It listens on a loopback port
// (0: any free one; --port-file receives the number), serves jobs rebuilt from the real blocks,
// checks every share, and prints a summary line when it ends (SIGINT, SIGTERM or "quit").
//
// Faults on demand, one command per line on standard input:
//   refuse on|off|error (error: a null result with the error)   reject on|off   silent on|off
//   listen on|off   drop   clean
//   difficulty D    extranonce HEX SIZE   extranonce-mid-job HEX SIZE (no new job)
//   rolling grant|refuse|zero (how "mining.configure" is answered)   flood on|off (a hostile pool)
//   endless BYTES (a line without line feed)   summary   quit

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/spawn.hpp"
#include "sim/pool/test_pool.hpp"

namespace {

namespace asio = boost::asio;
using sim::pool::TestPool;

// Accepts only these three words; for --rolling, CLI's IsMember check limits the value to them, so
// main's dereference finds a value.
std::optional<sim::pool::Rolling> parse_rolling(std::string_view word) {
  using sim::pool::Rolling;
  if (word == "grant") {
    return Rolling::Grant;
  }
  if (word == "refuse") {
    return Rolling::Refuse;
  }
  if (word == "zero") {
    return Rolling::Zero;
  }
  return std::nullopt;
}

// What one command line does; false for "quit".
bool obey(TestPool &pool, const std::string &line) {
  std::istringstream in(line);
  std::string word;
  std::string value;
  in >> word >> value;
  // Any value but "on" means off, so "silent yes" ends silence.
  const bool on = value == "on";
  if (word == "refuse") {
    // "on" refuses with a false result and "error" refuses with a null result; anything else stops
    // refusing.
    pool.refuse_authorization(on || value == "error",
                              value == "error" ? sim::pool::Refusal::Error : sim::pool::Refusal::False);
  } else if (word == "reject") {
    pool.reject_shares(on);
  } else if (word == "silent") {
    pool.go_silent(on);
  } else if (word == "flood") {
    pool.flood(on);
  } else if (word == "listen") {
    // "listen on" stops refusing connections, and "listen off" starts refusing them.
    pool.refuse_connections(!on);
  } else if (word == "drop") {
    pool.drop_connections();
  } else if (word == "endless") {
    // stoul throws on a missing or non-numeric value; read_commands catches it and reports a bad
    // command.
    pool.send_endless_line(std::stoul(value));
  } else if (word == "clean") {
    pool.send_clean_job();
  } else if (word == "difficulty") {
    pool.set_difficulty(std::stod(value));
  } else if (word == "extranonce" || word == "extranonce-mid-job") {
    // The size stays 4 when the line gives no third word, and "-" as the hex stands for an empty
    // extranonce1.
    std::uint32_t size = 4;
    in >> size;
    if (word == "extranonce") {
      pool.set_extranonce(value == "-" ? "" : value, size);
    } else {
      pool.set_extranonce_mid_job(value == "-" ? "" : value, size);
    }
  } else if (word == "rolling") {
    const auto rolling = parse_rolling(value);
    if (!rolling) {
      // The caller reports this as a bad command and goes on reading.
      throw std::invalid_argument(value);
    }
    pool.set_rolling(*rolling);
  } else if (word == "summary") {
    fmt::print("{}\n", sim::pool::summary_text(pool.summary()));
    // Flushed so that a program reading stdout through a pipe sees the summary at once.
    std::fflush(stdout);
  } else if (word == "quit") {
    return false;
  } else if (!word.empty()) {
    fmt::print(stderr, "unknown command: {}\n", line);
  }
  return true;
}

asio::awaitable<void> read_commands(TestPool &pool, asio::posix::stream_descriptor &input, asio::io_context &io) {
  std::string buffer;
  while (true) {
    boost::system::error_code error;
    // size counts up to and including the newline; bytes after it stay in buffer for the next
    // round.
    const std::size_t size = co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n',
                                                             asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return; // no more commands; the pool runs on until a signal
    }
    // Drops only the newline, so a carriage return from CRLF input stays in the line.
    const std::string line = buffer.substr(0, size - 1);
    buffer.erase(0, size);
    bool go_on = true;
    try {
      // A throwing command still leaves go_on true, so reading goes on.
      go_on = obey(pool, line);
    } catch (const std::exception &) {
      fmt::print(stderr, "bad command: {}\n", line);
    }
    if (!go_on) {
      // Stopping io makes main's run return and print the summary.
      io.stop();
      co_return;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Local Stratum V1 test pool serving jobs rebuilt from real Bitcoin blocks"};
  sim::pool::PoolOptions options;
  std::string port_file;
  unsigned job_interval_ms = 5000;
  unsigned pass_period_ms = 2000;
  bool refuse = false;
  bool refuse_error = false;
  bool reject = false;
  bool silent = false;
  bool no_difficulty = false;
  app.add_option("--address", options.address, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on, 0 for any free one")->capture_default_str();
  app.add_option("--port-file", port_file, "File that receives the port number once listening");
  app.add_option("--extranonce1", options.extranonce1, "extranonce1 in hexadecimal")->capture_default_str();
  app.add_option("--extranonce2-size", options.extranonce2_size, "extranonce2 size in bytes")->capture_default_str();
  app.add_option("--difficulty", options.difficulty, "Share difficulty")->capture_default_str();
  app.add_option("--job-interval-ms", job_interval_ms, "Time between new jobs")->capture_default_str();
  app.add_option("--pass-period-ms", pass_period_ms, "The miner's work distribution period")->capture_default_str();
  app.add_option("--boards", options.boards, "The miner's number of boards")->capture_default_str();
  app.add_option("--blocks", options.heights, "Heights of the blocks to serve (default: all)");
  app.add_flag("--follow-passes", options.follow_passes,
               "Find and follow the miner's pass counter from its shares (with a 1-byte extranonce2)");
  app.add_flag("--refuse-auth", refuse, "Refuse every authorisation");
  app.add_flag("--refuse-auth-error", refuse_error,
               "Refuse every authorisation in the error form: a null result with the error");
  app.add_flag("--silent", silent, "Accept connections but answer nothing and send no work");
  app.add_flag("--no-set-difficulty", no_difficulty, "Never send mining.set_difficulty");
  app.add_flag("--reject-shares", reject, "Reject every share");
  bool flood = false;
  app.add_flag("--flood", flood, "Flood every miner with junk and oversized jobs (a hostile pool)");
  std::string rolling = "grant";
  app.add_option("--rolling", rolling, "How mining.configure is answered: grant, refuse or zero (mask 0)")
      ->capture_default_str()
      ->check(CLI::IsMember({"grant", "refuse", "zero"}));
  // On a parse error or --help, CLI11_PARSE returns from main with its exit code before anything
  // starts.
  CLI11_PARSE(app, argc, argv);
  options.job_interval = std::chrono::milliseconds(job_interval_ms);
  options.pass_period = std::chrono::milliseconds(pass_period_ms);
  // --rolling defaults to "grant" and was checked against the three words, so parse_rolling
  // returns a value here.
  options.rolling = *parse_rolling(rolling);
  options.announce_difficulty = !no_difficulty;

  spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  asio::io_context io;
  // If starting fails, for example because the address cannot be bound, the error is printed and
  // the program exits with 1.
  auto pool = TestPool::start(io.get_executor(), options);
  if (!pool) {
    fmt::print(stderr, "kestrom-test-pool: {}\n", pool.error());
    return 1;
  }
  (*pool)->refuse_authorization(refuse || refuse_error,
                                refuse_error ? sim::pool::Refusal::Error : sim::pool::Refusal::False);
  (*pool)->reject_shares(reject);
  (*pool)->go_silent(silent);
  (*pool)->flood(flood);
  // Flushed so that a parent waiting on stdout sees the line as soon as the pool listens.
  fmt::print("listening on {}\n", (*pool)->url());
  std::fflush(stdout);
  if (!port_file.empty()) {
    // Written only after the pool is listening, with the actual port, which differs from --port 0.
    std::ofstream(port_file) << (*pool)->port() << "\n";
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Either signal stops the io_context whatever the pool is doing.
  signals.async_wait([&io](const boost::system::error_code &, int) { io.stop(); });

  asio::posix::stream_descriptor input(io);
  boost::system::error_code assigned;
  // The descriptor gets its own dup of stdin, so closing it does not close STDIN_FILENO; if dup or
  // assign fails, no commands are read and only a signal ends the pool.
  input.assign(::dup(STDIN_FILENO), assigned);
  if (!assigned) {
    common::spawn(io.get_executor(), {"sim::pool", "commands"}, read_commands(**pool, input, io));
  }

  io.run();
  // The final summary is printed after a signal and after "quit" alike.
  fmt::print("summary: {}\n", sim::pool::summary_text((*pool)->summary()));
  return 0;
}
