/*
 * Unpacks an update ZIP from an open file descriptor into the OS, boot and FIP image files.
 * unpack_update reads the descriptor twice: count_entries first demands exactly three entries,
 * then old images are removed and a fresh reader routes each entry by name suffix to its image
 * path, where copy_entry streams it. Failures return as UpdateError holding the archive library's
 * message or an ApiError kind.
 */
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/path.hpp"
#include "update_steps.hpp"

namespace miner_utils::api::update {
namespace {

using Kind = ApiError::Kind;

constexpr int EXPECTED_ENTRIES = 3;

struct ArchiveCloser {
  void operator()(archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

UpdateError reader_error(archive *a) {
  const char *text = archive_error_string(a);
  // archive_error_string can be null when no message was set, hence the fixed text.
  return UpdateError{common::Error(text != nullptr ? text : "archive read error")};
}

// A reader over the whole archive from its first byte; the ZIP reader that goes by the central
// directory, so it sees every entry the directory lists.
std::expected<Reader, UpdateError> open_reader(int fd) {
  // Rewinding lets the second reader start at byte 0 after count_entries has read the same
  // descriptor; a descriptor that cannot seek fails here with errno.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(io_error({errno, std::system_category()}));
  }
  Reader reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(reader_error(reader.get()));
  }
  return reader;
}

std::expected<int, UpdateError> count_entries(int fd) {
  auto reader = open_reader(fd);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  int count = 0;
  archive_entry *entry = nullptr;
  int status = ARCHIVE_OK;
  // Only ARCHIVE_EOF ends the count cleanly; a warning or error status stops the loop and is
  // reported as a failure.
  while ((status = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
    ++count;
  }
  if (status != ARCHIVE_EOF) {
    return std::unexpected(reader_error(reader->get()));
  }
  return count;
}

// The image an entry holds, by the suffix of its whole stored name.
std::optional<std::string_view> destination(std::string_view name) {
  // The match is case-sensitive on the whole stored path, so dir/os.swu maps to the OS image but
  // OS.SWU matches nothing.
  if (name.ends_with(".swu")) {
    return OS_IMAGE;
  }
  if (name.ends_with(".stm32")) {
    return BOOT_IMAGE;
  }
  if (name.ends_with(".bin")) {
    return FIP_IMAGE;
  }
  return std::nullopt;
}

// Streams the current entry's data into `path`; the reader checks the CRC at the entry's end.
bool copy_entry(archive *reader, const std::filesystem::path &path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    return false;
  }
  std::array<char, 64 * 1024> buffer;
  bool ok = true;
  for (;;) {
    // Zero marks the end of the entry's data; a negative count, such as a failed CRC, fails the
    // copy.
    const auto n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    for (la_ssize_t done = 0; ok && done < n;) {
      const auto written = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno != EINTR) {
        ok = false;
      } else if (written > 0) {
        done += written;
      }
    }
    if (!ok) {
      break;
    }
  }
  // close always runs, and its own failure fails the copy too.
  return ::close(out) == 0 && ok;
}

} // namespace

std::expected<void, UpdateError> unpack_update(int fd) {
  const auto count = count_entries(fd);
  if (!count) {
    return std::unexpected(count.error());
  }
  // An archive with two or four entries stops here before any image is touched.
  if (*count != EXPECTED_ENTRIES) {
    log()->warn("incorrect number of files in Update.zip: {} files but expected {}", *count, EXPECTED_ENTRIES);
    return std::unexpected(UpdateError{ApiError(Kind::InvalidNumberOfFiles)});
  }
  // Images left by an earlier run must not stand in for one this archive lacks.
  for (const auto image : {OS_IMAGE, BOOT_IMAGE, FIP_IMAGE}) {
    std::error_code ignored;
    std::filesystem::remove(platform::path(image), ignored);
  }
  auto reader = open_reader(fd);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  for (int index = 0; index < EXPECTED_ENTRIES; ++index) {
    archive_entry *entry = nullptr;
    if (archive_read_next_header(reader->get(), &entry) != ARCHIVE_OK) {
      return std::unexpected(reader_error(reader->get()));
    }
    const char *name = archive_entry_pathname(entry);
    // A null name is read as empty, which matches no suffix and so gives BadUpdateFile.
    const auto image = destination(name != nullptr ? name : "");
    if (!image) {
      log()->warn("error with Update.zip format");
      return std::unexpected(UpdateError{ApiError(Kind::BadUpdateFile)});
    }
    log()->debug("File {} extracted to \"{}\" ({} bytes)", index, *image, archive_entry_size(entry));
    // A failed copy returns at once, leaving the images written so far in place.
    if (!copy_entry(reader->get(), platform::path(*image))) {
      return std::unexpected(UpdateError{ApiError(Kind::FileExtractionFailed)});
    }
  }
  // Catches three entries of a repeated kind: two .swu files both go to the OS image, so one image
  // is never written.
  for (const auto image : {OS_IMAGE, BOOT_IMAGE, FIP_IMAGE}) {
    if (!std::filesystem::exists(platform::path(image))) {
      log()->warn("missing files for update");
      return std::unexpected(UpdateError{ApiError(Kind::InvalidNumberOfFiles)});
    }
  }
  return {};
}

} // namespace miner_utils::api::update
