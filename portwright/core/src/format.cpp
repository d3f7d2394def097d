/*
 * Walks the format, sends plain characters straight to the sink, and for each '%' reads one
 * optional 0 flag, a width and an optional l before the conversion. Numbers go through
 * write_number, which builds the digits in reverse in a local array and then writes padding, sign
 * and digits. No argument is read for an unknown conversion.
 */
#include "portwright_core/format.hpp"

namespace portwright::core {
namespace {

struct Spec {
  bool zero_pad = false;
  unsigned width = 0;
  bool is_long = false;
};

// 24 places hold the 20 decimal digits of a 64-bit value. The width counts the sign. Zero padding
// comes after the sign and spaces before it, so -42 in width 5 prints "-0042" with the 0 flag and
// "  -42" without it.
void write_number(CharSink sink, const Spec &spec, unsigned long magnitude, bool negative, unsigned base) {
  char digits[24];
  unsigned count = 0;
  do {
    const unsigned digit = static_cast<unsigned>(magnitude % base);
    // Hex digits are lowercase.
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    magnitude /= base;
  } while (magnitude != 0);

  const unsigned length = count + (negative ? 1U : 0U);
  unsigned padding = spec.width > length ? spec.width - length : 0;
  if (!spec.zero_pad) {
    for (; padding > 0; --padding) {
      sink(' ');
    }
  }
  if (negative) {
    sink('-');
  }
  for (; padding > 0; --padding) {
    sink('0');
  }
  while (count > 0) {
    sink(digits[--count]);
  }
}

void write_signed(CharSink sink, const Spec &spec, long value) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact.
  const unsigned long magnitude =
      negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  write_number(sink, spec, magnitude, negative, 10);
}

} // namespace

void vformat(CharSink sink, const char *format, std::va_list args) {
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      sink(*p);
      continue;
    }
    ++p;
    Spec spec;
    // Only one leading 0 is a flag; any further digits form the width.
    if (*p == '0') {
      spec.zero_pad = true;
      ++p;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
      spec.width = spec.width * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p == 'l') {
      spec.is_long = true;
      ++p;
    }
    switch (*p) {
    case 'd':
    // An int argument is widened to long, so both widths share one path.
    case 'i': write_signed(sink, spec, spec.is_long ? va_arg(args, long) : va_arg(args, int)); break;
    case 'u':
    case 'x': {
      // Read as unsigned int without the l, then widened.
      const unsigned long value = spec.is_long ? va_arg(args, unsigned long) : va_arg(args, unsigned);
      write_number(sink, spec, value, false, *p == 'x' ? 16 : 10);
      break;
    }
    case 'c': {
      // A zero byte would end the log text for whoever reads the buffer.
      const char ch = static_cast<char>(va_arg(args, int));
      if (ch != '\0') {
        sink(ch);
      }
      break;
    }
    case 's':
      // A null string prints nothing.
      for (const char *s = va_arg(args, const char *); s != nullptr && *s != '\0'; ++s) {
        sink(*s);
      }
      break;
    // A format ending in '%' stops here instead of reading past its terminator.
    case '\0': return;
    // Any other character is printed as it is, so "%%" gives '%'; no argument is consumed.
    default: sink(*p); break;
    }
  }
}

} // namespace portwright::core
