/*
 * Turns a CliError into the text that users and logs see. display gives a one-line message for
 * each error kind. error_message wraps that message with an "error:" prefix, any possible values,
 * the usage line and a hint to try --help. debug gives a compact kind(fields) form, and the fmt
 * formatter prints the display text.
 */
#include <vector>

#include "common/error.hpp"
#include "miner_utils/config/cli_parser.hpp"

namespace miner_utils::config {
namespace {

using Kind = CliError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
  case Kind::UnexpectedArgument: return "UnexpectedArgument";
  case Kind::ValueRequired: return "ValueRequired";
  case Kind::InvalidValue: return "InvalidValue";
  case Kind::UsedMultipleTimes: return "UsedMultipleTimes";
  case Kind::UnexpectedValue: return "UnexpectedValue";
  case Kind::InvalidUtf8: return "InvalidUtf8";
  }
  return "InvalidUtf8";
}

std::string display(const CliError &e) {
  // Each kind reads only the fields it fills: UnexpectedArgument uses value, ValueRequired and
  // UsedMultipleTimes use option, and InvalidValue adds reason only when one was given.
  switch (e.kind) {
  case Kind::UnexpectedArgument: return fmt::format("unexpected argument '{}' found", e.value);
  case Kind::ValueRequired: return fmt::format("a value is required for '{}' but none was supplied", e.option);
  case Kind::InvalidValue:
    if (e.reason.empty()) {
      return fmt::format("invalid value '{}' for '{}'", e.value, e.option);
    }
    return fmt::format("invalid value '{}' for '{}': {}", e.value, e.option, e.reason);
  case Kind::UsedMultipleTimes: return fmt::format("the argument '{}' cannot be used multiple times", e.option);
  case Kind::UnexpectedValue:
    return fmt::format("unexpected value '{}' for '{}' found; no more were expected", e.value, e.option);
  case Kind::InvalidUtf8: return "invalid UTF-8 was detected in one or more arguments";
  }
  return {};
}

} // namespace

std::string debug(const CliError &e) {
  std::vector<std::string> fields;
  // Fields follow the fixed order value, option, reason, and empty ones are skipped. For example,
  // a UsedMultipleTimes error carries only option, so it prints with one quoted field.
  for (const auto *text : {&e.value, &e.option, &e.reason}) {
    if (!text->empty()) {
      fields.push_back(common::debug_quote(*text));
    }
  }
  if (fields.empty()) {
    return std::string(kind_name(e.kind));
  }
  return fmt::format("{}({})", kind_name(e.kind), fmt::join(fields, ", "));
}

std::string error_message(const CliError &e, std::string_view program) {
  std::string out = fmt::format("error: {}\n", display(e));
  // Possible values get their own indented line after the message, and the usage line always
  // follows, so every parse error ends with the same hint.
  if (!e.possible_values.empty()) {
    out += fmt::format("  [possible values: {}]\n", fmt::join(e.possible_values, ", "));
  }
  out += fmt::format("\n{}\n\nFor more information, try '--help'.\n", usage_line(program));
  return out;
}

} // namespace miner_utils::config

fmt::format_context::iterator
fmt::formatter<miner_utils::config::CliError>::format(const miner_utils::config::CliError &e,
                                                      format_context &ctx) const {
  // Delegates to the string_view formatter, so format specs such as width apply to the display
  // text.
  return fmt::formatter<std::string_view>::format(miner_utils::config::display(e), ctx);
}
