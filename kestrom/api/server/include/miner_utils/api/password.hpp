#pragma once
// The root password:
//
//   check:  the shadow file's line whose first field is "root"  ->  $id$[params$]salt$hash
//           crypt_r(<password>, that field)  ->  the same text?  else BadPassword
//   change: "<new>\n<new>\n" on the standard input of `passwd root`  ->  exit 0?  else PasswdChangeFailed
//
// The check runs no process and puts the password on no command line. Every password that does
// not match, and every field that cannot match (locked, empty, a method libcrypt lacks), is
// BadPassword. Both block (hashing is slow on purpose; passwd is a process): run them on the
// blocking pool. Errors of other kinds (passwd that cannot start, a param that is no string) come
// as UnknownError with their text.

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "miner_utils/api/api_error.hpp"
#include "platform/system_commands.hpp"

namespace miner_utils::api {

inline constexpr std::string_view SHADOW_FILE = "/etc/shadow";

// A password holding a NUL is refused: crypt would read it only up to the NUL.
[[nodiscard]] std::expected<void, ApiError> check_root_password(std::string_view password);

// `param` is the request's "param": absent gives MissingParam, a value that is no string the
// reader's type error. passwd gets "<pw>\n<pw>\n" on its standard input, the text unchanged; a
// password holding a line feed or a NUL, or one too long for the check to ever pass (512 bytes or
// more), is refused with PasswdChangeFailed.
[[nodiscard]] std::expected<void, ApiError> change_root_password(platform::SystemCommands &commands,
                                                                 const std::optional<nlohmann::json> &param);

} // namespace miner_utils::api
