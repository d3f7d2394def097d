/*
 * Turns floats and doubles into decimal text built from the shortest round-trip digits that
 * std::to_chars gives in scientific form. digits_of splits that text into sign, digit string and
 * point position. plain writes those digits without an exponent, and with_point adds ".0" to a
 * finite result that has no point. ryu_layout switches to d.ddde<exp> outside a range of point
 * positions that the public overloads choose per type.
 */
#include "miner_utils/lib/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace miner_utils::lib {
namespace {

// The shortest round-trip digits of a finite value: digits d1 d2 ... dn standing for
// 0.d1d2...dn x 10^point.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Example: 1024.0 is written as "1.024e+03", which gives digits "1024" and exponent 3.
template <typename F> Digits digits_of(F value) {
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  Digits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      out.digits += c;
    }
  }
  int exponent = 0;
  const auto exp_text = text.substr(e + 1);
  // std::from_chars does not accept a leading '+', so it is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  // The digits are read as 0.d1d2..., one place below to_chars' d1.d2..., so 1.024e3 becomes
  // 0.1024 with point 4.
  out.point = exponent + 1;
  return out;
}

template <typename F> std::string non_finite(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  return value < 0 ? "-inf" : "inf";
}

template <typename F> std::string plain(F value) {
  if (!std::isfinite(value)) {
    return non_finite(value);
  }
  const Digits d = digits_of(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Zero comes back as digits "0" with point 1; returning early here keeps the sign, so negative
  // zero gives "-0".
  if (d.digits == "0") {
    return out + "0";
  }
  // Example: 0.001 is "1e-03", so point is -2, and the text becomes "0." then "00" then "1".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

template <typename F> std::string with_point(F value) {
  std::string out = plain(value);
  if (std::isfinite(value) && out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

// Ryu's layout: plain up to `max_point` integer digits, "0.000ddd" down to `min_point`, else
// d.ddde<exp>. Zero is "0.0".
template <typename F> std::string ryu_layout(F value, int max_point, int min_point) {
  const Digits d = digits_of(value);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") {
    return out + "0.0";
  }
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - n;
  // Example: 98 has digits "98" and point 2 with k 0, which gives "98.0".
  if (k >= 0 && kk <= max_point) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_point) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.front();
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // The point is one above the scientific exponent, so 1e20 (point 21) is written as "1e20".
    out += std::to_string(kk - 1);
  }
  return out;
}

} // namespace

std::string plain_decimal(double value) { return plain(value); }
std::string plain_decimal(float value) { return plain(value); }
std::string plain_decimal_point(double value) { return with_point(value); }
std::string plain_decimal_point(float value) { return with_point(value); }
std::string shortest(double value) { return ryu_layout(value, 16, -5); }
std::string shortest(float value) { return ryu_layout(value, 13, -6); }

} // namespace miner_utils::lib
