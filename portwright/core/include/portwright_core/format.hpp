#pragma once
// printf-style formatting straight into a character sink, without a buffer or the C library: the firmware
// has no heap and a small stack. Knows what the log texts use: %c %s %d %i %u %x, the length modifier l,
// a field width and the flag 0.

#include <cstdarg>

namespace portwright::core {

// Takes one character; the result is ignored.
using CharSink = int (*)(int ch);

void vformat(CharSink sink, const char *format, std::va_list args);

} // namespace portwright::core
