#pragma once
// The Unicode White_Space code points in UTF-8 text: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.

#include <string>
#include <string_view>

namespace miner_utils::config {

// The text with every white-space code point removed; all other bytes keep their order.
[[nodiscard]] std::string remove_white_space(std::string_view text);

// The text without white space at either end.
[[nodiscard]] std::string trim_white_space(std::string_view text);

} // namespace miner_utils::config
