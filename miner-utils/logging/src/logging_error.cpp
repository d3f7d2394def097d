/*
 * Renders a LoggingError in two ways. The fmt formatter gives a readable message built on what(),
 * with the path and system error text for kinds that carry an error code. debug() gives a compact
 * form built on kind_name, with a quoted path and a code only when they are set. AlreadyInstalled,
 * InvalidUtf8 and BeforeEpoch, whose code the shown callers never set, print their fixed message
 * alone.
 */
#include "miner_utils/logging/logging_error.hpp"

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace miner_utils::logging {
namespace {

using Kind = LoggingError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
  case Kind::CreateDir: return "CreateDir";
  case Kind::ListDir: return "ListDir";
  case Kind::Metadata: return "Metadata";
  case Kind::Remove: return "Remove";
  case Kind::OpenFile: return "OpenFile";
  case Kind::AlreadyInstalled: return "AlreadyInstalled";
  case Kind::ReadFile: return "ReadFile";
  case Kind::InvalidUtf8: return "InvalidUtf8";
  case Kind::BeforeEpoch: return "BeforeEpoch";
  }
  // Reached only for a value outside the enumerators, which then shows the last kind's name.
  return "BeforeEpoch";
}

std::string_view what(Kind kind) {
  switch (kind) {
  case Kind::CreateDir: return "cannot create log directory";
  case Kind::ListDir: return "cannot list log directory";
  case Kind::Metadata: return "cannot read metadata of";
  case Kind::Remove: return "cannot delete";
  case Kind::OpenFile: return "cannot open log file";
  case Kind::AlreadyInstalled: return "a logger is already installed";
  case Kind::ReadFile: return "cannot read";
  case Kind::InvalidUtf8: return "stream did not contain valid UTF-8";
  case Kind::BeforeEpoch: return "SystemTime must be later than UNIX_EPOCH";
  }
  // A value outside the enumerators gets no message text.
  return "";
}

std::string display(const LoggingError &e) {
  switch (e.kind) {
  case Kind::AlreadyInstalled:
  case Kind::InvalidUtf8:
  case Kind::BeforeEpoch: return std::string(what(e.kind));
  // A Remove error on old.curr.log with EACCES prints "cannot delete old.curr.log: " followed by
  // the system's message for that code.
  default: return fmt::format("{} {}: {}", what(e.kind), e.path, e.code.message());
  }
}

} // namespace

std::string debug(const LoggingError &e) {
  // With no path, only the kind name is shown, as for AlreadyInstalled.
  if (e.path.empty()) {
    return std::string(kind_name(e.kind));
  }
  // With a path but no code, as for InvalidUtf8, the kind is followed by the quoted path in
  // parentheses.
  if (!e.code) {
    return fmt::format("{}({})", kind_name(e.kind), common::debug_quote(e.path));
  }
  return fmt::format("{}({}, {})", kind_name(e.kind), common::debug_quote(e.path),
                     common::os_error_debug(e.code, common::OsDebug::Code));
}

} // namespace miner_utils::logging

fmt::format_context::iterator
fmt::formatter<miner_utils::logging::LoggingError>::format(const miner_utils::logging::LoggingError &e,
                                                           format_context &ctx) const {
  // The string_view formatter's parse is inherited, so a width or alignment in the format string
  // applies to the whole message.
  return fmt::formatter<std::string_view>::format(miner_utils::logging::display(e), ctx);
}
