/*
 * Two spdlog sinks write formatted log lines to file descriptors: one to a console descriptor,
 * optionally coloured, and one appending to a current file. The file sink counts the bytes
 * written, and once the count passes its limit it moves the file to the rolled path and reopens on
 * the next record. Both format through format_line, with a LocalClock that converts the time once
 * per second, and both report failures as spdlog_ex.
 */
#include "miner_utils/logging/sinks.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "miner_utils/logging/line.hpp"

namespace miner_utils::logging {
namespace {

// Must be called right after the failing system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `text`; returns how much reached the descriptor and the error that stopped it.
std::pair<std::size_t, std::error_code> write_all(int fd, std::string_view text) {
  // Short writes continue from where they stopped, and EINTR retries. On failure, done still
  // counts the bytes that were written, which the file sink adds to its size.
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {done, last_error()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

std::string line_of(LocalClock &clock, const spdlog::details::log_msg &msg, bool colour) {
  return format_line(clock.at(msg.time), std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string_view(msg.payload.data(), msg.payload.size()), colour);
}

} // namespace

// The local time is recomputed only when the whole second changes, so records within the same
// second share the cached tm.
const std::tm &LocalClock::at(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  if (seconds != seconds_) {
    local_ = local_time(time);
    seconds_ = seconds;
  }
  return local_;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg &msg) {
  // The partial count is ignored here; only the error matters to the console.
  if (const auto [written, error] = write_all(fd_, line_of(clock_, msg, colour_)); error) {
    throw spdlog::spdlog_ex("cannot write a log record to the console", error.value());
  }
}

std::expected<std::shared_ptr<RollingFileSink>, std::error_code>
RollingFileSink::open(std::filesystem::path current, std::filesystem::path rolled, std::uint64_t limit) {
  std::shared_ptr<RollingFileSink> sink(new RollingFileSink(std::move(current), std::move(rolled), limit));
  // The file is opened before the sink is handed out, so a failed open yields the error and no
  // sink.
  if (const auto error = sink->open_current()) {
    return std::unexpected(error);
  }
  return sink;
}

RollingFileSink::~RollingFileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::error_code RollingFileSink::open_current() {
  // Close-on-exec: the system commands the daemon runs must not inherit the log.
  fd_ = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    return last_error();
  }
  // size_ starts from the length the file already has, so earlier content counts toward the limit.
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const auto error = last_error();
    ::close(fd_);
    fd_ = -1;
    return error;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

// The descriptor is reset first, so the next record reopens the current path even when the roll
// fails. If rename fails, the file is copied over the rolled path and then removed.
std::error_code RollingFileSink::roll() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  std::error_code error;
  std::filesystem::rename(current_, rolled_, error);
  if (!error) {
    return {};
  }
  std::filesystem::copy_file(current_, rolled_, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) {
    std::filesystem::remove(current_, error);
  }
  return error;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg &msg) {
  // fd_ is negative after a roll or a failed open; the file is reopened lazily here.
  if (fd_ < 0) {
    if (const auto error = open_current()) {
      throw spdlog::spdlog_ex("cannot open log file " + current_.string(), error.value());
    }
  }
  const auto [written, error] = write_all(fd_, line_of(clock_, msg, false));
  size_ += written;
  if (error) {
    throw spdlog::spdlog_ex("cannot write log file " + current_.string(), error.value());
  }
  // The check runs after the write, so the file can pass the limit by one line: with a limit of
  // 1000, a size of 990 and a 30-byte line, it reaches 1020 and is then rolled.
  if (size_ > limit_) {
    if (const auto roll_error = roll()) {
      throw spdlog::spdlog_ex("cannot roll log file " + current_.string(), roll_error.value());
    }
  }
}

} // namespace miner_utils::logging
