/*
 * Tests pruning and listing of run files in the log folder of a per-test scratch root. A run is a
 * "<stamp>.curr.log" file, sometimes with a rolled "<stamp>.0.log" chunk beside it.
 * prune_log_files removes the older runs by modification time and writes a line to the given
 * stream for each pruned run that has a chunk. list_log_files returns a JSON array of
 * [modification time, content] pairs for ".curr.log" files, oldest first, reading at most a given
 * number of bytes.
 */
#include "miner_utils/logging/log_files.hpp"

#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "log_root.hpp"

namespace miner_utils::logging {
namespace {

class LogFilesTest : public testing::LogRoot {};

// Run i is named for day 10 + i but is older the larger i is, so time, not name, decides.
std::string stamp(int i) { return fmt::format("2024-01-{:02}_00-00-00", 10 + i); }
// Ten seconds apart, so run 0 is newest; a chunk sits 1000 s before its run, and the case with
// log_num 2 and two rolled runs shows that the .curr.log time decides, since run 1 goes although
// run 0's chunk is older.
std::time_t mtime(int i) { return 1700000000 - i * 10; }

TEST_F(LogFilesTest, PruneKeepsTheNewestRuns) {
  const struct {
    std::size_t log_num;
    int runs;
    std::set<int> rolled; // runs that also have a ".0.log" file
    std::set<int> deleted;
  } cases[] = {
      {3, 5, {0, 4}, {2, 3, 4}}, {7, 6, {1}, {}}, {0, 3, {1, 2}, {0, 1, 2}},
      {1, 3, {}, {0, 1, 2}},     {2, 0, {}, {}},  {2, 2, {0, 1}, {1}},
  };
  // In these cases log_num − 1 existing runs survive, none when it is 0 or 1: with log_num 3 and
  // five runs, runs 0 and 1 stay and 2, 3 and 4 go.
  for (const auto &c : cases) {
    std::filesystem::remove_all(log_dir());
    std::filesystem::create_directories(log_dir());
    for (int i = 0; i < c.runs; ++i) {
      log_file(stamp(i) + ".curr.log", "run", mtime(i));
      if (c.rolled.contains(i)) {
        log_file(stamp(i) + ".0.log", "chunk", mtime(i) - 1000);
      }
    }
    std::ostringstream out;
    ASSERT_TRUE(prune_log_files(c.log_num, out)) << c.log_num;
    std::string expected_out;
    for (int i = 0; i < c.runs; ++i) {
      const bool gone = c.deleted.contains(i);
      EXPECT_EQ(exists(stamp(i) + ".curr.log"), !gone) << "log_num " << c.log_num << " run " << i;
      if (c.rolled.contains(i)) {
        EXPECT_EQ(exists(stamp(i) + ".0.log"), !gone) << "log_num " << c.log_num << " run " << i;
        expected_out += gone ? "path exists\n" : "";
      }
    }
    EXPECT_EQ(out.str(), expected_out) << c.log_num;
  }
}

TEST_F(LogFilesTest, PruneBreaksTimeTiesByPath) {
  log_file("2024-01-02_00-00-00.curr.log", "b", 1700000000);
  // Equal times: log_num 2 keeps one run, and the later path name counts as the newer.
  log_file("2024-01-01_00-00-00.curr.log", "a", 1700000000);
  std::ostringstream out;
  ASSERT_TRUE(prune_log_files(2, out));
  EXPECT_FALSE(exists("2024-01-01_00-00-00.curr.log"));
  EXPECT_TRUE(exists("2024-01-02_00-00-00.curr.log"));
}

TEST_F(LogFilesTest, PruneLeavesFilesThatAreNotRuns) {
  log_file(stamp(0) + ".curr.log", "ours", mtime(0));
  log_file("a.b.curr.log", "foreign", 1);
  log_file("a.0.log", "foreign", 1);
  log_file("notes.txt", "foreign", 1);
  // A folder named like a run is not a run, and the other names lack the stamp shape, so only the
  // real run is removed and nothing is reported.
  std::filesystem::create_directories(log_dir() / "2024-01-01_00-00-00.curr.log");
  std::ostringstream out;
  ASSERT_TRUE(prune_log_files(1, out));
  EXPECT_FALSE(exists(stamp(0) + ".curr.log"));
  for (const auto *name : {"a.b.curr.log", "a.0.log", "notes.txt", "2024-01-01_00-00-00.curr.log"}) {
    EXPECT_TRUE(exists(name)) << name;
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(LogFilesTest, PruneReportsADeletionThatFails) {
  log_file(stamp(0) + ".curr.log", "run", mtime(0));
  // A non-empty folder under a rolled file's name cannot be deleted as a file.
  std::filesystem::create_directories(log_dir() / (stamp(0) + ".0.log") / "inside");
  std::ostringstream out;
  // The failure comes back as a Remove error without undoing the .curr.log removal, and the
  // chunk's line is still written.
  const auto pruned = prune_log_files(1, out);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind, LoggingError::Kind::Remove);
  EXPECT_FALSE(exists(stamp(0) + ".curr.log")) << "deletions done stay done";
  EXPECT_EQ(out.str(), "path exists\n");
}

TEST_F(LogFilesTest, ListingWithoutFiles) {
  // A missing folder lists as an empty array, not an error.
  EXPECT_EQ(list_log_files(LOG_LIST_LIMIT), "[]") << "no folder";
  std::filesystem::create_directories(log_dir());
  log_file(stamp(0) + ".0.log", "rolled chunks are not listed");
  EXPECT_EQ(list_log_files(LOG_LIST_LIMIT), "[]");
}

TEST_F(LogFilesTest, ListingIsOldestFirstWithEscapedContent) {
  // Order is by modification time, not name, and names need not be stamps; nanoseconds are kept,
  // control bytes, quotes and backslashes are JSON-escaped, and valid UTF-8 passes through as is.
  log_file("2024-03-05_07-09-02.curr.log", "\x1b[1;30m[x] \"q\" \\ caf\xC3\xA9\t\x01\n", 1700000100, 5);
  log_file("notes.curr.log", "older", 1700000000, 999999999);
  log_file("2024-03-05_07-09-02.0.log", "not listed", 1);
  EXPECT_EQ(list_log_files(LOG_LIST_LIMIT),
            "[[{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":999999999},\"older\"],"
            "[{\"secs_since_epoch\":1700000100,\"nanos_since_epoch\":5},"
            "\"\\u001b[1;30m[x] \\\"q\\\" \\\\ caf\xC3\xA9\\t\\u0001\\n\"]]");
}

TEST_F(LogFilesTest, ListingFailures) {
  // Stray bytes, an overlong form, a surrogate, a code point past U+10FFFF, and a sequence cut
  // short before more text: none is a record still being written.
  for (const std::string content : {"ok\xFF then more", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "mid\xC3("}) {
    log_file("a.curr.log", content);
    const auto listed = list_log_files(LOG_LIST_LIMIT);
    ASSERT_FALSE(listed) << ::testing::PrintToString(content);
    EXPECT_EQ(listed.error().kind, LoggingError::Kind::InvalidUtf8);
  }

  // A modification time before the epoch fails the listing even when the content is valid.
  log_file("a.curr.log", "fine", -5);
  const auto listed = list_log_files(LOG_LIST_LIMIT);
  ASSERT_FALSE(listed);
  EXPECT_EQ(fmt::format("{}", listed.error()), "SystemTime must be later than UNIX_EPOCH");
}

// A listing reads the newest bytes up to its limit: the newest file's end, then the file before
// it; a file cut short starts at its first whole line, one left nothing is not listed.
TEST_F(LogFilesTest, ListingReadsTheNewestBytesUpToItsLimit) {
  log_file("a.curr.log", "oldest\n", 1700000000);
  log_file("b.curr.log", "one\ntwo\nthree\n", 1700000100);
  log_file("c.curr.log", "newest\n", 1700000200);
  const auto entry = [](int secs, std::string_view text) {
    return fmt::format("[{{\"secs_since_epoch\":{},\"nanos_since_epoch\":0}},\"{}\"]", secs, text);
  };
  struct Case {
    std::size_t limit;
    std::string listed;
  };
  // Sizes are 7, 14 and 7 bytes. Limit 17 leaves b its last 10 bytes, "two\nthree\n"; everything
  // up to the first newline is dropped even though the cut fell on a line start, leaving
  // "three\n". Limit 10 gives b 3 bytes and an empty entry; limit 7 gives b nothing, so it is left
  // out.
  for (const auto &c : {
           Case{100, fmt::format("[{},{},{}]", entry(1700000000, "oldest\\n"),
                                 entry(1700000100, "one\\ntwo\\nthree\\n"), entry(1700000200, "newest\\n"))},
           Case{7 + 14,
                fmt::format("[{},{}]", entry(1700000100, "one\\ntwo\\nthree\\n"), entry(1700000200, "newest\\n"))},
           Case{7 + 10, fmt::format("[{},{}]", entry(1700000100, "three\\n"), entry(1700000200, "newest\\n"))},
           Case{7 + 3, fmt::format("[{},{}]", entry(1700000100, ""), entry(1700000200, "newest\\n"))},
           Case{7, fmt::format("[{}]", entry(1700000200, "newest\\n"))},
           Case{3, fmt::format("[{}]", entry(1700000200, ""))},
       }) {
    EXPECT_EQ(list_log_files(c.limit), c.listed) << c.limit;
  }
}

// Unlike a cut sequence followed by more text, which fails, an incomplete character at the very
// end is dropped and the rest listed.
TEST_F(LogFilesTest, ListingDropsACharacterCutAtTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3", "caf"}, {"x\xF0\x9F\x98", "x"}, {"\xE2\x82", ""}, {"caf\xC3\xA9", "caf\xC3\xA9"}};
  for (const auto &[content, listed] : cases) {
    log_file("a.curr.log", content, 1700000000);
    EXPECT_EQ(list_log_files(LOG_LIST_LIMIT),
              fmt::format("[[{{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":0}},\"{}\"]]", listed));
  }
}

} // namespace
} // namespace miner_utils::logging
