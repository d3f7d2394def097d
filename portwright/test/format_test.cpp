/*
 * Checks that core::vformat, fed through a character sink, prints the log's conversions exactly as
 * vsnprintf does, and that the trace buffer stamps lines with time and level and wraps at its
 * size. format() gathers the sink's characters in the shared string `sunk` and returns them, while
 * printf_format() runs the same arguments through vsnprintf into a fixed buffer. The Trace fixture
 * resets the host port and then the trace state before each test, so every test starts from an
 * empty log at a known tick.
 */
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "portwright_core/format.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/system.hpp"

namespace portwright {
namespace {

// Shared by every format() call, which clears it first, so each call returns only its own output.
std::string sunk;

int sink(int ch) {
  sunk.push_back(static_cast<char>(ch));
  return ch;
}

// The printf attribute has the compiler check each call's arguments against its format, as it does
// for vsnprintf.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
  sunk.clear();
  std::va_list args;
  va_start(args, fmt);
  core::vformat(sink, fmt, args);
  va_end(args);
  return sunk;
}

std::string printf_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string printf_format(const char *fmt, ...) {
  // Output longer than 127 characters is cut by vsnprintf, so only short formats can be compared.
  char text[128];
  std::va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Expands the arguments twice, once for each side, so they must not have side effects.
#define EXPECT_LIKE_PRINTF(...) EXPECT_EQ(format(__VA_ARGS__), printf_format(__VA_ARGS__))

TEST(Format, AgreesWithPrintfOnWhatTheLogUses) {
  EXPECT_LIKE_PRINTF("[%05ld.%03ld]", 0L, 7L);
  EXPECT_LIKE_PRINTF("[%05ld.%03ld]", 12345L, 999L);
  // The log prints ticks as seconds and milliseconds: 4294967295 ticks give 4294967 and 295, the
  // widest stamp.
  EXPECT_LIKE_PRINTF("[%05ld.%03ld]", 4294967L, 295L);
  EXPECT_LIKE_PRINTF("v%ld.%ld.%ld", 1L, 6L, 0L);
  EXPECT_LIKE_PRINTF("e: %lx, s: %lx", 0xdeadbeefUL, 0UL);
  EXPECT_LIKE_PRINTF("%lu %u", ULONG_MAX, UINT_MAX);
  EXPECT_LIKE_PRINTF("%d %d %i", INT_MIN, -42, 0);
  EXPECT_LIKE_PRINTF("%ld", LONG_MIN);
  EXPECT_LIKE_PRINTF("[%5d][%05d][%3u]", 42, -42, 12345U);
  EXPECT_LIKE_PRINTF("%x %c%c %s %s%%", 0xabcU, 'o', 'k', "text", "");
}

// printf would emit the zero byte itself; vformat drops it, so the expected text is written out
// rather than taken from printf.
TEST(Format, ZeroCharacterIsLeftOut) { EXPECT_EQ(format("tag:%c instead", '\0'), "tag: instead"); }

class Trace : public ::testing::Test {
protected:
  void SetUp() override {
    host::reset();
    core::trace_reset();
  }
};

TEST_F(Trace, LinesCarryTimeAndLevel) {
  host::set_tick(12345);
  core::log_info("stop received \n\r");
  host::set_tick(4294967295U);
  core::log_err("bad message \n\r");
  // Tick 12345 becomes 00012.345: seconds padded to five digits, milliseconds to three, and the
  // level padded to five characters.
  EXPECT_STREQ(core::cm4_log, "[00012.345][INFO ]stop received \n\r[4294967.295][ERR  ]bad message \n\r");
}

TEST_F(Trace, WrapsAfter2047CharactersAndStaysTerminated) {
  for (int i = 0; i < 2047; ++i) {
    core::trace_putc('a');
  }
  // 2047 characters fill the buffer, and index 2047 holds the terminator.
  EXPECT_EQ(std::strlen(core::cm4_log), 2047U);
  EXPECT_EQ(core::cm4_log[2047], '\0');

  // The 2048th character wraps to index 0 and the terminator moves to index 1, so strlen now sees
  // only the new text while the older bytes stay after it.
  core::trace_putc('b');
  EXPECT_EQ(core::cm4_log[0], 'b');
  EXPECT_EQ(core::cm4_log[1], '\0');
  EXPECT_EQ(core::cm4_log[2], 'a');
}

} // namespace
} // namespace portwright
