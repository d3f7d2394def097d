#pragma once
// Whole-file writes: a reader or a crash never sees half a file, and the old file stays
// until the new one is complete on disk.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace common {

// Whether the process umask clears bits of a new file's mode.
enum class Umask { Applies, Ignored };

// Writes `content` to a temporary file beside `path`, fsyncs it, renames it over `path` and
// fsyncs the folder. The file is created with `mode`, less the umask unless told otherwise.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path &path,
                                                                     std::string_view content, mode_t mode = 0666,
                                                                     Umask umask = Umask::Applies);

// Reads a whole file; the error is the system's.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path &path);

} // namespace common
