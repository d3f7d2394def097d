#pragma once
// A strict JSON reader for the records that travel between the daemon's parts: API request
// bodies and the replies of the daemon's own API. Its errors carry fixed messages and the
// position where reading stopped:
//
//   missing field `password` at line 1 column 11
//   invalid length 1, expected struct JsonRequest with 2 elements at line 1 column 5
//   trailing characters at line 1 column 16
//
// The line counts from 1; the column is the number of bytes of that line read so far (0 right
// after a line feed). Record readers (json_record.hpp) are built from the operations below;
// each returns false once the read has failed, and the first error stays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace miner_utils::lib {

struct JsonError {
  std::string message;
  // 0 while the position is not known yet; every error a reader returns has one.
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const JsonError &, const JsonError &) = default;
};

// Error("missing field `password`", line: 1, column: 11)
[[nodiscard]] std::string debug(const JsonError &e);

// Texts of the data errors.
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string invalid_length(std::size_t count, std::string_view expected);
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> known);

class JsonReader {
public:
  // `set_aside`: the text is a value that an enclosing record set aside and reads after its
  // closing brace. Its errors are then placed by that record, and an array longer than a
  // fixed length is an invalid-length error (not trailing characters).
  explicit JsonReader(std::string_view text, bool set_aside = false);

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] const JsonError &error() const { return *error_; }

  // Skips blanks and returns the next byte without taking it, -1 at the end of the text.
  [[nodiscard]] int peek_blank();

  // Values. `expected` names what the caller wanted, for the invalid-type error.
  [[nodiscard]] bool read_text(std::string &out, std::string_view expected = "a string");
  [[nodiscard]] bool read_bool(bool &out);
  // An integer without fraction or exponent in 0..max; `type` is its name ("u32", "usize").
  [[nodiscard]] bool read_unsigned(std::uint64_t &out, std::uint64_t max, std::string_view type);
  [[nodiscard]] bool read_signed(std::int64_t &out, std::int64_t min, std::int64_t max, std::string_view type);
  // Any number, to the nearest f32.
  [[nodiscard]] bool read_f32(float &out);
  // null only.
  [[nodiscard]] bool read_unit();
  // What an object that names a member twice reads as.
  enum class Repeats : std::uint8_t {
    Refused,  // a duplicate-field error: which of the two the sender meant would be a guess
    LastKept, // the last one, as the JSON libraries that peers write with read it
  };
  // Any value, kept as a JSON value; `out` may be null to only check it.
  [[nodiscard]] bool read_any(nlohmann::json *out, Repeats repeats = Repeats::Refused);
  // Any value, checked for syntax only and dropped (no nesting limit: nothing is kept).
  [[nodiscard]] bool skip_value();
  // Any value, checked like read_any; `out` is its text.
  [[nodiscard]] bool capture_value(std::string_view &out);
  // After the outermost value: only blanks may follow.
  [[nodiscard]] bool finish();

  // Arrays and objects.
  enum class Open : std::uint8_t { Object, Array, Failed };
  [[nodiscard]] Open open(std::string_view expected, bool object, bool array);
  // 1 when an element follows, 0 at the closing bracket (not taken), -1 on error.
  [[nodiscard]] int next_element(bool &first);
  // 1 with `key` read, 0 at the closing brace (not taken), -1 on error.
  [[nodiscard]] int next_key(bool &first, std::string &key);
  [[nodiscard]] bool colon();
  // Take the closing bracket or brace after the contents were read (`contents_ok`) or failed;
  // an error without a position gets the position after the closing bracket.
  [[nodiscard]] bool close_array(bool contents_ok);
  [[nodiscard]] bool close_object(bool contents_ok);
  // After `count` elements of a fixed-length array: in set-aside text more elements are an
  // invalid-length error naming `expected`; elsewhere the closing bracket reports them.
  [[nodiscard]] bool no_more_elements(std::size_t count, std::string_view expected);

  // Enum values: a name as a string, or an object with one member.
  enum class Variant : std::uint8_t { Name, Object, Failed };
  [[nodiscard]] Variant open_variant(std::string &name);
  [[nodiscard]] bool close_variant();

  // Errors. A data error gets its position later (from close_array/close_object), as the
  // record rules place it; fail_data_here places it at once.
  [[nodiscard]] bool fail_data(std::string message);
  [[nodiscard]] bool fail_data_here(std::string message);

private:
  struct Number;

  [[nodiscard]] int peek() const;
  void eat() { ++index_; }
  [[nodiscard]] bool fail_at(std::size_t index, std::string_view message);
  [[nodiscard]] bool fail_syntax(std::string_view message);
  [[nodiscard]] bool fail_peek(std::string_view message);
  void fix_position();
  [[nodiscard]] bool enter();
  void leave() { ++depth_left_; }
  [[nodiscard]] bool fail_invalid_type(std::string_view expected);
  // The separator before the next member of a list or object: 0 at `close`, -1 after an error,
  // 1 with the member's first character next.
  [[nodiscard]] int next_member(bool &first, char close, std::string_view eof_text, std::string_view expected_text);
  [[nodiscard]] bool parse_ident(std::string_view rest);
  [[nodiscard]] bool parse_number(Number &out, bool skipping);
  [[nodiscard]] bool parse_string(std::string *out);
  [[nodiscard]] bool parse_escape(std::string *out);
  [[nodiscard]] bool parse_hex4(std::uint32_t &out);
  [[nodiscard]] bool end_array();
  [[nodiscard]] bool end_object();

  std::string_view text_;
  std::size_t index_ = 0;
  bool set_aside_;
  int depth_left_;
  std::optional<JsonError> error_;
};

} // namespace miner_utils::lib

// The message, " at line ", the line, " column " and the column; the message alone for an
// error without a position.
template <> struct fmt::formatter<miner_utils::lib::JsonError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::lib::JsonError &e, format_context &ctx) const;
};
