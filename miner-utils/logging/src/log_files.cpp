/*
 * Finds, prunes and lists the per-run log files. current_files walks the log directory once, keeps
 * the regular files whose name ends in .curr.log and whose stem the caller's filter accepts, and
 * sorts them oldest first by modification time. prune_log_files deletes from the front of that
 * list, and list_log_files spends its byte budget from the back. A file that disappears between
 * two steps counts as already gone rather than as an error, since the running sink renames and
 * recreates its current file as it rolls.
 */
#include "miner_utils/logging/log_files.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "miner_utils/logging/line.hpp"
#include "platform/path.hpp"

namespace miner_utils::logging {
namespace {

namespace fs = std::filesystem;
using Kind = LoggingError::Kind;

constexpr std::string_view CURRENT_SUFFIX = ".curr.log";

// One listed file as lstat saw it. size is what list_log_files budgets against, even if the file
// grows before it is read.
struct LogFile {
  fs::path path;
  std::timespec modified;
  std::uint64_t size;
};

// ENOENT is the one error taken to mean the file went away; every other error is reported.
bool vanished(const std::error_code &error) { return error == std::errc::no_such_file_or_directory; }

// The regular "*.curr.log" files of the log directory that `wanted` accepts by name, oldest
// first; equal times keep path order. Files that vanish between the listing and their
// metadata are left out.
template <typename Wanted> std::expected<std::vector<LogFile>, LoggingError> current_files(Wanted wanted) {
  const auto dir = log_dir();
  std::error_code error;
  fs::directory_iterator it(dir, error);
  std::vector<LogFile> files;
  // A missing directory is an empty listing. Any other error from opening it stops the loop below
  // and is reported as ListDir.
  if (vanished(error)) {
    return files; // no folder, no files, as a glob sees it
  }
  // increment(error) ends the loop at the first listing failure instead of throwing.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!name.ends_with(CURRENT_SUFFIX) ||
        !wanted(std::string_view(name).substr(0, name.size() - CURRENT_SUFFIX.size()))) {
      continue;
    }
    struct stat info {};
    // lstat rather than stat, so a symlink with a log file's name is seen as a link and left out
    // by the S_ISREG test rather than followed.
    if (::lstat(it->path().c_str(), &info) != 0) {
      const auto failure = common::last_os_error_code();
      if (vanished(failure)) {
        continue;
      }
      return std::unexpected(LoggingError{Kind::Metadata, it->path().string(), failure});
    }
    if (S_ISREG(info.st_mode)) {
      files.push_back({it->path(), info.st_mtim, static_cast<std::uint64_t>(info.st_size)});
    }
  }
  if (error) {
    return std::unexpected(LoggingError{Kind::ListDir, dir.string(), error});
  }
  // Seconds, then nanoseconds, then path give a total order, so files with equal times still come
  // out in one fixed order.
  std::ranges::sort(files, [](const LogFile &a, const LogFile &b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.path) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.path);
  });
  return files;
}

std::expected<void, LoggingError> remove_file(const fs::path &path) {
  std::error_code error;
  // A file already gone is not an error here, so a run deleted meanwhile still counts as pruned.
  fs::remove(path, error);
  if (error && !vanished(error)) {
    return std::unexpected(LoggingError{Kind::Remove, path.string(), error});
  }
  return {};
}

// The content of a listed file. A record being appended while it is read can leave a
// multi-byte character cut at the very end; that tail is left for the next read.
std::expected<std::string, LoggingError> utf8_content(const fs::path &path, std::string content) {
  // Walks the content one UTF-8 sequence at a time. At the first invalid sequence that is flagged
  // as truncated, the content is cut where that sequence starts: if 2 bytes remain of 10, the
  // result keeps 8. Any other invalid sequence fails the whole listing.
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto step = common::utf8_step(rest);
    if (!step.valid) {
      if (step.truncated) {
        content.resize(content.size() - rest.size());
        return content;
      }
      return std::unexpected(LoggingError{Kind::InvalidUtf8, path.string(), {}});
    }
    rest.remove_prefix(step.length);
  }
  return content;
}

} // namespace

fs::path log_dir() { return platform::path("/root/.logs"); }
fs::path current_file(std::string_view stamp) { return log_dir() / fmt::format("{}{}", stamp, CURRENT_SUFFIX); }
fs::path rolled_file(std::string_view stamp) { return log_dir() / fmt::format("{}.0.log", stamp); }

std::expected<void, LoggingError> prune_log_files(std::size_t log_num, std::ostream &out) {
  // Only runs of this program: other files in the folder are not ours to delete.
  auto files = current_files(is_run_stamp);
  if (!files) {
    return std::unexpected(std::move(files.error()));
  }
  // One slot is kept for the run about to start, so log_num 2 keeps one earlier run, and both 0
  // and 1 keep none.
  const std::size_t keep = std::max<std::size_t>(log_num, 1) - 1;
  // Files are oldest first, so the first drop entries go: 5 earlier runs with log_num 2 give keep
  // 1 and drop 4.
  const std::size_t drop = files->size() > keep ? files->size() - keep : 0;
  for (std::size_t i = 0; i < drop; ++i) {
    const auto &path = (*files)[i].path;
    if (auto removed = remove_file(path); !removed) {
      return removed;
    }
    const auto name = path.filename().string();
    // The stamp is the name with .curr.log cut off; current_files only returns names that end with
    // it.
    const auto rolled = rolled_file(std::string_view(name).substr(0, name.size() - CURRENT_SUFFIX.size()));
    std::error_code error;
    // symlink_status, so a link at the rolled path counts as existing even when it points nowhere.
    if (fs::exists(fs::symlink_status(rolled, error))) {
      out << "path exists\n";
      if (auto removed = remove_file(rolled); !removed) {
        return removed;
      }
    }
  }
  return {};
}

std::expected<std::string, LoggingError> list_log_files(std::size_t limit) {
  auto files = current_files([](std::string_view) { return true; });
  if (!files) {
    return std::unexpected(std::move(files.error()));
  }
  // What each file may give, newest first, as its size stood when listed.
  std::vector<std::uint64_t> shares(files->size());
  // Shares are handed out newest first until the limit is spent. With a 2 MiB limit and files of
  // 1.5, 1 and 0.2 MiB, oldest first, the newest gets 0.2, the middle 1 and the oldest 0.8, so
  // that file's first 0.7 MiB are skipped.
  std::uint64_t left = limit;
  for (std::size_t i = files->size(); i-- > 0;) {
    shares[i] = std::min((*files)[i].size, left);
    left -= shares[i];
  }
  auto list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto &file = (*files)[i];
    // This check runs for every file before its share is looked at, so even a file given no share
    // fails the listing. It also keeps the unsigned cast below from wrapping.
    if (file.modified.tv_sec < 0) {
      return std::unexpected(LoggingError{Kind::BeforeEpoch, file.path.string(), {}});
    }
    // A file the limit left nothing of is left out, but an empty file is still listed with empty
    // content.
    if (shares[i] == 0 && file.size > 0) {
      continue;
    }
    // skipped is where the file's share starts, measured against its size at listing, so bytes
    // appended after the listing are not included.
    const auto skipped = file.size - shares[i];
    auto content = common::read_file_part(file.path, skipped, shares[i]);
    if (!content) {
      if (vanished(content.error())) {
        continue; // rolled away since the listing
      }
      return std::unexpected(LoggingError{Kind::ReadFile, file.path.string(), content.error()});
    }
    // After a skip, the bytes up to and including the first newline are a partial line and are
    // dropped. With no newline in the part, all of it goes and the content is empty.
    if (skipped > 0) {
      const auto line_end = content->find('\n');
      content->erase(0, line_end == std::string::npos ? content->size() : line_end + 1);
    }
    auto text = utf8_content(file.path, std::move(*content));
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    // With seconds checked non-negative above, tv_nsec lies from 0 to 999999999 and is written as
    // it is.
    nlohmann::ordered_json time{{"secs_since_epoch", static_cast<std::uint64_t>(file.modified.tv_sec)},
                                {"nanos_since_epoch", file.modified.tv_nsec}};
    list.push_back(nlohmann::ordered_json::array({std::move(time), std::move(*text)}));
  }
  // dump() with no indent gives the compact form that the header describes.
  return list.dump();
}

} // namespace miner_utils::logging
