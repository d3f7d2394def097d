/*
 * Collects the messages of one named spdlog logger while an object lives. The constructor adds a
 * Sink to that logger and lowers the logger's level to trace, so every message reaches the sink.
 * The destructor takes the sink off again and restores the earlier level. records and texts return
 * copies of what the sink has gathered so far.
 */
#include "sim/log_capture.hpp"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace sim {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<LogRecord> records() {
    // mutex_ is base_sink's own lock, which spdlog also holds while it calls sink_it_, so reading
    // here cannot overlap an append.
    std::lock_guard lock(mutex_);
    return records_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg &msg) override {
    records_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

private:
  std::vector<LogRecord> records_; // guarded by the base sink's mutex_ while logging
};

LogCapture::LogCapture(std::string_view target)
    : logger_(common::logger(target)), sink_(std::make_shared<Sink>()), previous_level_(logger_->level()) {
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto &sinks = logger_->sinks();
  // Removes only this capture's sink and leaves the logger's other sinks as they were.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(previous_level_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
  std::vector<std::string> texts;
  for (const auto &record : records()) {
    // Matches the level exactly; messages of higher levels are left out.
    if (record.level == level) {
      texts.push_back(record.text);
    }
  }
  return texts;
}

} // namespace sim
