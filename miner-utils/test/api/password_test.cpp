/*
 * Checks check_root_password against shadow files written into a fresh scratch root for each case.
 * The cases cover several hash methods, entries for other users, locked or empty fields, odd
 * passwords and a missing file. Every rejection, including a missing shadow file, must give the
 * same error text.
 */
#include "miner_utils/api/password.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"
#include "sim/scratch_root.hpp"

namespace miner_utils::api {
namespace {

// Hashes of "secret" made by openssl's passwd (methods 1, 5, 6) and by the system's crypt
// (yescrypt, SHA-512 with its rounds, bcrypt).
const std::string MD5 = "$1$saltsalt$9xy1btjgzLYfb7hivXtC//";
const std::string SHA256 = "$5$saltsalt$0IyaXrmV7.sGNS6tirgqHLqX/G.FBvgkYA.lpPdS5sA";
const std::string SHA512 =
    "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1";
const std::string YESCRYPT = "$y$j9T$Fm3SkbBZl4mZyj2eHmM8t.$HvO7zZWpLAbQ4g.T55qb0F48kOquqFfIu8RkXYEfwP0";
const std::string SHA512_ROUNDS = "$6$rounds=10000$saltsalt$WowrPBpEDVlCoruBosYlrZycTCx3//TyDHYqEhX9DUHHt0XTztUqzQDDUuv"
                                  "UGRA8aUe9p55hcAxeGcu58sm3u.";
const std::string BCRYPT = "$2b$05$abcdefghijklmnopqrstuuOQiyCxlgf/oeuTqixKmWdcYUh4Hjl0a";

// Builds a shadow line for root with the given password field and fixed remaining fields.
std::string root_line(const std::string &field) { return "root:" + field + ":19000:0:99999:7:::\n"; }

TEST(RootPassword, CheckedAgainstRootsShadowEntry) {
  struct Case {
    std::string name;
    std::optional<std::string> shadow; // absent: no shadow file
    std::string password;
    bool accepted;
  };
  // A user whose name only contains "root" must not be taken for root.
  const std::string chroot = "chroot:" + MD5 + ":19000::::::\n";
  const std::vector<Case> cases{
      {"md5", root_line(MD5), "secret", true},
      {"sha-256", root_line(SHA256), "secret", true},
      {"sha-512", root_line(SHA512), "secret", true},
      {"yescrypt", root_line(YESCRYPT), "secret", true},
      {"sha-512 with rounds", root_line(SHA512_ROUNDS), "secret", true},
      {"bcrypt", root_line(BCRYPT), "secret", true},
      {"root's own line, not the first holding root", "chroot:" + SHA256 + ":1::\n" + root_line(SHA512), "secret",
       true},
      {"wrong", root_line(SHA512), "Secret", false},
      {"untrimmed", root_line(SHA512), "secret ", false},
      {"a NUL and more", root_line(SHA512), std::string("secret\0anything", 15), false},
      {"an option's look", root_line(SHA512), "-in=/etc/shadow", false},
      {"very long", root_line(SHA512), std::string(200 * 1024, 'a'), false},
      {"empty password", root_line(SHA512), "", false},
      {"locked", root_line("!" + SHA512), "secret", false},
      {"locked, no hash", root_line("!"), "", false},
      {"no login", root_line("*"), "", false},
      {"empty field", root_line(""), "", false},
      {"unknown method", root_line("$9$saltsalt$abcdef"), "secret", false},
      {"no hash piece", root_line("$6$saltsalt"), "secret", false},
      {"another user's line only", chroot, "secret", false},
      {"no shadow file", std::nullopt, "secret", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch root, so no shadow file carries over between cases.
    const sim::ScratchRoot root;
    if (c.shadow) {
      std::filesystem::create_directories(platform::path("/etc"));
      // The file is written through platform::path into the scratch root, at SHADOW_FILE.
      ASSERT_TRUE(common::write_file_atomic(platform::path(SHADOW_FILE), *c.shadow));
    }
    const auto checked = check_root_password(c.password);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // Each rejection gives the same "Authentication failed" text, so a failed check does not
      // reveal why it failed.
      EXPECT_EQ(fmt::format("{}", checked.error()), "Authentication failed");
    }
  }
}

} // namespace
} // namespace miner_utils::api
