/*
 * Implements the console and rolling file sinks on top of format_line. Each record is formatted
 * with its logger's name as the target and written whole to a descriptor through
 * common::write_all, under the mutex that base_sink holds around sink_it_. The file sink opens its
 * file at once in open, reopens it on the next record after a roll, and keeps a running byte count
 * that decides when to roll.
 */
#include "miner_utils/logging/sinks.hpp"

#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "miner_utils/logging/line.hpp"

namespace miner_utils::logging {
namespace {

// The logger's name and the payload are turned into views by data and size, so neither needs to be
// null-terminated.
std::string line_of(LocalClock &clock, const spdlog::details::log_msg &msg, bool colour) {
  return format_line(clock.at(msg.time), std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                     std::string_view(msg.payload.data(), msg.payload.size()), colour);
}

} // namespace

// The local time is computed again only when the whole second changes; records within one second
// reuse the cached fields, and the -1 start makes the first call compute.
const std::tm &LocalClock::at(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  if (seconds != seconds_) {
    local_ = local_time(time);
    seconds_ = seconds;
  }
  return local_;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg &msg) {
  if (const auto written = common::write_all(fd_, line_of(clock_, msg, colour_)); !written) {
    // The error's value goes to spdlog_ex as an errno, so the exception text carries the system
    // message.
    throw spdlog::spdlog_ex("cannot write a log record to the console", written.error().value());
  }
}

std::expected<std::shared_ptr<RollingFileSink>, std::error_code>
RollingFileSink::open(std::filesystem::path current, std::filesystem::path rolled, std::uint64_t limit) {
  // new rather than make_shared, because the constructor is private.
  std::shared_ptr<RollingFileSink> sink(new RollingFileSink(std::move(current), std::move(rolled), limit));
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
  // Close-on-exec (open_file sets it): the system commands the daemon runs must not inherit the log.
  const auto opened = common::open_file(current_, O_WRONLY | O_CREAT | O_APPEND);
  if (!opened) {
    return opened.error();
  }
  fd_ = *opened;
  struct stat info {};
  // fstat gives the size already on disk, so when an existing file is appended to, its earlier
  // bytes count toward the limit.
  if (::fstat(fd_, &info) != 0) {
    const auto error = common::last_os_error_code();
    ::close(fd_);
    fd_ = -1;
    return error;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

// The descriptor is closed and the count reset before renaming, so even after a failed roll the
// next record opens a fresh current file.
std::error_code RollingFileSink::roll() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  std::error_code error;
  std::filesystem::rename(current_, rolled_, error);
  if (!error) {
    return {};
  }
  // When rename fails, the file is copied over the rolled one and the original removed; an error
  // from either step is returned.
  std::filesystem::copy_file(current_, rolled_, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) {
    std::filesystem::remove(current_, error);
  }
  return error;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg &msg) {
  if (fd_ < 0) {
    if (const auto error = open_current()) {
      throw spdlog::spdlog_ex("cannot open log file " + current_.string(), error.value());
    }
  }
  // The part of a line written before a failure counts towards the size limit too.
  std::size_t taken = 0;
  // taken is filled even when the write fails.
  const auto written = common::write_all(fd_, line_of(clock_, msg, false), &taken);
  size_ += taken;
  if (!written) {
    throw spdlog::spdlog_ex("cannot write log file " + current_.string(), written.error().value());
  }
  // The check follows the write, so a file can pass the limit by up to one record: with a 1 MiB
  // limit, a record taking the size from 1048500 to 1048620 is written whole, and then the file
  // rolls.
  if (size_ > limit_) {
    if (const auto roll_error = roll()) {
      throw spdlog::spdlog_ex("cannot roll log file " + current_.string(), roll_error.value());
    }
  }
}

} // namespace miner_utils::logging
