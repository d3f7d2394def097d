#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/os_error.hpp"
#include "log.hpp"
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
  return UpdateError{common::Error(text != nullptr ? text : "archive read error")};
}

// A reader over the whole archive from its first byte; the ZIP reader that goes by the central
// directory, so it sees every entry the directory lists.
std::expected<Reader, UpdateError> open_reader(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(io_error(common::last_os_error_code()));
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

// Streams the current entry's data into `path`, at most `room` bytes, which it takes from
// `room`; the reader checks the CRC at the entry's end. The bytes written, or the failure.
std::expected<std::uintmax_t, UpdateError> copy_entry(archive *reader, const std::filesystem::path &path,
                                                      std::uintmax_t &room) {
  const auto failed = [] { return std::unexpected(UpdateError{ApiError(Kind::FileExtractionFailed)}); };
  const auto opened = common::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    return failed();
  }
  const int out = *opened;
  std::array<char, 64 * 1024> buffer;
  std::uintmax_t total = 0;
  for (;;) {
    const auto n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n <= 0) {
      const bool closed = ::close(out) == 0;
      if (n < 0 || !closed) {
        return failed();
      }
      return total;
    }
    if (static_cast<std::uintmax_t>(n) > room) {
      ::close(out);
      log->warn("update images too large for the free space: extraction stopped at \"{}\"", path.filename().string());
      return std::unexpected(UpdateError{common::Error("update images too large for the free space")});
    }
    room -= static_cast<std::uintmax_t>(n);
    total += static_cast<std::uintmax_t>(n);
    if (!common::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      ::close(out);
      return failed();
    }
  }
}

} // namespace

// The free space of the images' folder less the reserve an upload leaves too.
std::uintmax_t room_for_images() {
  std::error_code error;
  const auto space = std::filesystem::space(platform::path(OS_IMAGE).parent_path(), error);
  return error || space.available < UPDATE_SPACE_RESERVE ? 0 : space.available - UPDATE_SPACE_RESERVE;
}

std::expected<void, UpdateError> unpack_update(int fd, std::uintmax_t room) {
  const auto count = count_entries(fd);
  if (!count) {
    return std::unexpected(count.error());
  }
  if (*count != EXPECTED_ENTRIES) {
    log->warn("incorrect number of files in Update.zip: {} files but expected {}", *count, EXPECTED_ENTRIES);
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
    const auto image = destination(name != nullptr ? name : "");
    if (!image) {
      log->warn("error with Update.zip format");
      return std::unexpected(UpdateError{ApiError(Kind::BadUpdateFile)});
    }
    // A link, a folder or a device is no image; neither is an empty file.
    if (archive_entry_filetype(entry) != AE_IFREG) {
      log->warn("update entry {} is not a regular file", common::debug_quote(name));
      return std::unexpected(UpdateError{ApiError(Kind::BadUpdateFile)});
    }
    log->debug("File {} extracted to \"{}\" ({} bytes)", index, *image, archive_entry_size(entry));
    const auto copied = copy_entry(reader->get(), platform::path(*image), room);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    if (*copied == 0) {
      log->warn("update entry {} is empty", common::debug_quote(name));
      return std::unexpected(UpdateError{ApiError(Kind::BadUpdateFile)});
    }
  }
  for (const auto image : {OS_IMAGE, BOOT_IMAGE, FIP_IMAGE}) {
    if (!std::filesystem::exists(platform::path(image))) {
      log->warn("missing files for update");
      return std::unexpected(UpdateError{ApiError(Kind::InvalidNumberOfFiles)});
    }
  }
  return {};
}

} // namespace miner_utils::api::update
