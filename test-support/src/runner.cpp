/*
 * Drives the io_context on the calling thread in short slices, checking a flag or predicate
 * between them against a real-time deadline; spawned tasks report exceptions as test failures.
 */
#include "test_support/runner.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace test_support {

namespace asio = boost::asio;

Runner::~Runner() {
  // Work handed to the pool may still post back here: let it end first.
  pool_.join();
}

void Runner::drive(const bool &ended, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("the task did not end in time");
    }
    // The context stops once it runs out of work, so it needs a restart before each slice or every
    // later call returns at once.
    io_.restart();
    // Slices of at most 10 ms let the deadline be checked even while no handler is ready.
    if (io_.run_one_for(10ms) == 0 && io_.stopped()) {
      // Nothing left to run here: only another thread (the pool, a device thread) can wake it.
      std::this_thread::sleep_for(1ms);
    }
  }
}

void Runner::spawn(std::string name, asio::awaitable<void> task) {
  common::co_spawn(io_, std::move(task), failure_reporter(std::move(name)));
}

std::function<void(std::exception_ptr)> Runner::failure_reporter(std::string name) {
  // A null pointer means the task ended normally; rethrowing is the only way to reach the
  // exception's message.
  return [name = std::move(name)](const std::exception_ptr &thrown) {
    if (!thrown) {
      return;
    }
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "task " << name << " threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "task " << name << " threw";
    }
  };
}

void Runner::run_for(std::chrono::steady_clock::duration time) {
  // Goes through run(), so RUN_LIMIT still applies: a `time` over 120 s throws.
  run([time]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
  }());
}

std::size_t Runner::poll() {
  io_.restart();
  return io_.poll();
}

bool Runner::run_until(const std::function<bool()> &done, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Returns false on timeout instead of throwing, so a predicate that never holds just runs
  // everything for `limit`.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    io_.restart();
    if (io_.run_for(1ms) == 0 && io_.stopped()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

} // namespace test_support
