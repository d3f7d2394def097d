#pragma once
// The root password, checked and changed through system commands (never a shell, never a hash
// computed here):
//
//   check:  grep root /etc/shadow  ->  the line whose first field is "root"  ->  $id$salt$hash
//           openssl passwd -<id> -salt <salt> <password>  ->  same hash?  else BadPassword
//   change: echo -e "<new>\n<new>" | passwd root  ->  exit 0?  else PasswdChangeFailed
//
// Both block until their commands end: run them on the blocking pool. Errors of other kinds (a
// command that cannot start, output that is no UTF-8, a param that is no string) come as
// UnknownError with their text.

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "miner_utils/api/api_error.hpp"
#include "platform/system_commands.hpp"

namespace miner_utils::api {

[[nodiscard]] std::expected<void, ApiError> check_root_password(platform::SystemCommands &commands,
                                                                std::string_view password);

// `param` is the request's "param": absent gives MissingParam, a value that is no string the
// reader's type error. passwd gets "<pw>\n<pw>\n" on its standard input, the text unchanged; a
// password holding a line feed or a NUL is refused with PasswdChangeFailed.
[[nodiscard]] std::expected<void, ApiError> change_root_password(platform::SystemCommands &commands,
                                                                 const std::optional<nlohmann::json> &param);

} // namespace miner_utils::api
