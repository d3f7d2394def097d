/*
 * Tests four renderings of an error code: plain text with the OS number, text led by the errno
 * name, and two debug forms that show either the errno name or its number. Codes of the system and
 * the generic category are rendered as OS errors. A code of any other category shows its
 * category's message as a Custom error, with no number in the plain text.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// Not an OS error: a library's own failure with a message of its own.
class ShortReadCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "short read"; }
  // The message ignores the value and contains quotes, so the debug forms must show them escaped.
  std::string message(int) const override { return "read \"nothing\""; }
};

const ShortReadCategory SHORT_READ;

TEST(OsErrorTest, EveryFormOfEveryKindOfError) {
  struct Case {
    std::error_code code;
    std::string text;
    std::string errno_text;
    std::string by_name;
    std::string by_code;
  };
  const Case cases[] = {
      {std::error_code(ENOENT, std::system_category()), "No such file or directory (os error 2)",
       "ENOENT: No such file or directory", R"(Os { errno: ENOENT, message: "No such file or directory" })",
       R"(Os { code: 2, message: "No such file or directory" })"},
      // The standard library makes errno values of the generic category: the same error.
      {std::make_error_code(std::errc::broken_pipe), "Broken pipe (os error 32)", "EPIPE: Broken pipe",
       R"(Os { errno: EPIPE, message: "Broken pipe" })", R"(Os { code: 32, message: "Broken pipe" })"},
      {std::error_code(EREMOTEIO, std::system_category()), "Remote I/O error (os error 121)",
       "EREMOTEIO: Remote I/O error", R"(Os { errno: EREMOTEIO, message: "Remote I/O error" })",
       R"(Os { code: 121, message: "Remote I/O error" })"},
      // A number the C library has no name for keeps its number.
      {std::error_code(4000, std::system_category()), "Unknown error 4000 (os error 4000)", "4000: Unknown error 4000",
       R"(Os { errno: 4000, message: "Unknown error 4000" })", R"(Os { code: 4000, message: "Unknown error 4000" })"},
      {std::error_code(1, SHORT_READ), "read \"nothing\"", "1: read \"nothing\"",
       R"(Custom { message: "read \"nothing\"" })", R"(Custom { message: "read \"nothing\"" })"},
  };
  for (const auto &c : cases) {
    // Any failure is tagged with the case's plain text, which tells the five cases apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::os_error_text(c.code), c.text);
    EXPECT_EQ(common::errno_text(c.code), c.errno_text);
    EXPECT_EQ(common::os_error_debug(c.code), c.by_name);
    // OsDebug::Code puts the number where the errno name was; a custom error has neither, so both
    // debug forms match.
    EXPECT_EQ(common::os_error_debug(c.code, common::OsDebug::Code), c.by_code);
  }
}

} // namespace
