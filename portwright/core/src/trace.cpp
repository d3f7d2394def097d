#include "portwright_core/trace.hpp"

#include <atomic>
#include <cstdarg>

#include "portwright_core/format.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::core {

// Word-aligned: Linux maps it as the trace buffer of the resource table.
alignas(4) char cm4_log[TRACE_SIZE];

namespace {

constexpr std::int32_t LAST_CHAR = static_cast<std::int32_t>(TRACE_SIZE) - 2;

constinit std::atomic<std::int32_t> trace_pos{0};

void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

void print(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vformat(trace_putc, format, args);
  va_end(args);
}

void write_line(const char *level, const char *format, std::va_list args) {
  // One read of the tick, so that seconds and milliseconds belong together.
  const std::uint32_t tick = hal::tick_ms();
  print("[%05ld.%03ld]%s", static_cast<long>(tick / 1000), static_cast<long>(tick % 1000), level);
  vformat(trace_putc, format, args);
}

} // namespace

int trace_putc(int ch) {
  // The position is read once and checked before every store: an interrupt that logs in between can only
  // make this character land at a stale position.
  std::int32_t pos = trace_pos.load(std::memory_order_relaxed);
  if (pos < 0 || pos > LAST_CHAR) {
    pos = 0;
  }
  cm4_log[pos] = static_cast<char>(ch);
  cm4_log[pos + 1] = '\0';
  trace_pos.store(pos + 1, std::memory_order_relaxed);
  return ch;
}

void trace_reset() {
  for (char &ch : cm4_log) {
    ch = '\0';
  }
  trace_pos.store(0, std::memory_order_relaxed);
}

void log_info(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  write_line("[INFO ]", format, args);
  va_end(args);
}

void log_err(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  write_line("[ERR  ]", format, args);
  va_end(args);
}

} // namespace portwright::core
