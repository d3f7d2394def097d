#pragma once
// Whole-file writes: a reader or a crash never sees half a file, and the old file stays
// until the new one is complete on disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace common {

// Whether the process umask clears bits of a new file's mode.
enum class Umask { Applies, Ignored };

// Writes `content` to a temporary file beside `path`, fsyncs it, renames it over `path` and
// fsyncs the folder. The file is created with `mode`, less the umask unless told otherwise. A
// `path` that is a symbolic link keeps its link: the file it points to is replaced.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path &path,
                                                                     std::string_view content, mode_t mode = 0666,
                                                                     Umask umask = Umask::Applies);

// As write_file_atomic, for a file that doubles as a lock (a pid file): the new file is locked
// (flock, exclusive, without waiting) before it takes the name, so the name is never without a
// locked file, and its descriptor is returned open; the lock lasts while it stays open.
[[nodiscard]] std::expected<int, std::error_code>
write_locked_file_atomic(const std::filesystem::path &path, std::string_view content, mode_t mode = 0666);

// Removes the temporary files that writes of `path` left behind when the process died before
// their rename, and only those (by their name); the number removed. Call once at start, before
// anything writes `path`: a write in progress has such a file too.
std::size_t remove_stale_temp_files(const std::filesystem::path &path);

// Writes all of `content` through `write`, a write(2)-like call, going on after EINTR and partial
// writes. A call that takes no byte of a non-empty rest fails, with "failed to write whole buffer"
// (no OS error): trying again could go on for ever.
[[nodiscard]] std::expected<void, std::error_code>
write_all(std::string_view content, const std::function<ssize_t(const char *, std::size_t)> &write);

// write_all to the descriptor `fd`. `written`, when given, grows by every byte the descriptor took,
// also when the write fails part way.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view content,
                                                             std::size_t *written = nullptr);

// Opens `path` with the open(2) `flags` and close-on-exec, going on after EINTR; the descriptor,
// which the caller closes.
[[nodiscard]] std::expected<int, std::error_code> open_file(const std::filesystem::path &path, int flags,
                                                            mode_t mode = 0666);

// The steps of a whole-file read or write that wait for the flash.
enum class FlashStep { Read, Sync };

// What runs before each whole-file read and each fsync of a whole-file write: nothing on the
// board, where the flash itself may take hundreds of milliseconds; the simulated machine's flash
// in its place (sim::SlowFlash). Returns the step it replaces; an empty one runs nothing.
using BeforeFlash = std::function<void(FlashStep)>;
BeforeFlash set_before_flash(BeforeFlash step);

// Reads a whole file; the error is the system's.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path &path);

// Reads at most `length` bytes of a file from `offset` on, fewer where it ends; the error is the
// system's.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_part(const std::filesystem::path &path,
                                                                         std::uint64_t offset, std::size_t length);

} // namespace common
