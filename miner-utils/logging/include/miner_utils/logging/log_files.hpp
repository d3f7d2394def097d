#pragma once
// The per-run log files in "/root/.logs/": "<stamp>.curr.log" while the run writes it and
// "<stamp>.0.log" for its last full chunk.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "miner_utils/logging/logging_error.hpp"

namespace miner_utils::logging {

// "/root/.logs" under the platform root.
[[nodiscard]] std::filesystem::path log_dir();
[[nodiscard]] std::filesystem::path current_file(std::string_view stamp);
[[nodiscard]] std::filesystem::path rolled_file(std::string_view stamp);

// Deletes the files of the oldest earlier runs (by the current file's modification time) so
// that, with the run about to start, at most `log_num` runs remain (0 counts as 1). Only files
// named by a run stamp are touched; a run's rolled file goes with it, and "path exists" is
// written to `out` for each one. Files that vanish meanwhile count as deleted.
[[nodiscard]] std::expected<void, LoggingError> prune_log_files(std::size_t log_num, std::ostream &out);

// What one listing reads at most: all that the default settings keep (two runs of 1 MiB).
inline constexpr std::size_t LOG_LIST_LIMIT = 2 * 1024 * 1024;

// The contents of the "*.curr.log" regular files, oldest first, as compact JSON:
//   [[{"secs_since_epoch":S,"nanos_since_epoch":N},"content"],...]
// At most `limit` bytes are read, the newest: the newest file's end first, then the file before
// it, and so on. A file cut short starts at its first whole line, and one the limit leaves nothing
// of is left out. A file rolled away while listing is left out, and a UTF-8 sequence cut by a
// record still being written at the very end is dropped; any other bytes that are not UTF-8 fail.
[[nodiscard]] std::expected<std::string, LoggingError> list_log_files(std::size_t limit);

} // namespace miner_utils::logging
