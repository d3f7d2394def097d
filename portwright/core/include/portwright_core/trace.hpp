#pragma once
// The firmware's log: the trace buffer "cm4_log" that Linux reads through the resource table. It always holds
// a zero-terminated text; after 2047 characters writing starts again at the beginning.

#include <cstddef>
#include <cstdint>

namespace portwright::core {

inline constexpr std::size_t TRACE_SIZE = 2048;

extern char cm4_log[TRACE_SIZE];

// Appends one character; returns it. Safe from the loop and from interrupts: a write that an interrupt cuts
// into may lose characters, never lands outside the buffer.
int trace_putc(int ch);

// Back to the boot state: empty text at position 0.
void trace_reset();

// One log line: "[sssss.mmm][INFO ]" or "[sssss.mmm][ERR  ]" (seconds and milliseconds since boot), then the
// formatted text, which carries its own line end.
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace portwright::core
