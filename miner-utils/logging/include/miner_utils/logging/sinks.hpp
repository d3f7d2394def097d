#pragma once
// The two log outputs. Each writes a record whole with write(2) as soon as it is logged, so a
// crash loses nothing already logged; each serialises its own records. A write failure is
// thrown to spdlog, which reports it on stderr and goes on with the next record. Patterns and
// formatters set through spdlog are ignored: the line layout is fixed (line.hpp).

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <spdlog/sinks/base_sink.h>

namespace miner_utils::logging {

// Keeps the broken-down local time of the last second seen, as records come in bursts.
class LocalClock {
public:
  const std::tm &at(std::chrono::system_clock::time_point time);

private:
  std::time_t seconds_ = -1;
  std::tm local_{};
};

// Standard output (or any descriptor); the level is coloured when `colour` is set.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  ConsoleSink(int fd, bool colour) : fd_(fd), colour_(colour) {}

protected:
  void sink_it_(const spdlog::details::log_msg &msg) override;
  void flush_() override {}
  void set_pattern_(const std::string & /*pattern*/) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

private:
  int fd_;
  bool colour_;
  LocalClock clock_;
};

// The current run's file, appended to. After a record carries the file past `limit` bytes
// (its length at opening counts), it is renamed to `rolled`, replacing that file, and the
// next record starts a fresh current file.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Opens (or creates) `current` now, so the file exists once set-up returns.
  [[nodiscard]] static std::expected<std::shared_ptr<RollingFileSink>, std::error_code>
  open(std::filesystem::path current, std::filesystem::path rolled, std::uint64_t limit);

  ~RollingFileSink() override;
  RollingFileSink(const RollingFileSink &) = delete;
  RollingFileSink &operator=(const RollingFileSink &) = delete;

protected:
  void sink_it_(const spdlog::details::log_msg &msg) override;
  void flush_() override {}
  void set_pattern_(const std::string & /*pattern*/) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

private:
  RollingFileSink(std::filesystem::path current, std::filesystem::path rolled, std::uint64_t limit)
      : current_(std::move(current)), rolled_(std::move(rolled)), limit_(limit) {}

  std::error_code open_current();
  std::error_code roll();

  std::filesystem::path current_;
  std::filesystem::path rolled_;
  std::uint64_t limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  LocalClock clock_;
};

} // namespace miner_utils::logging
