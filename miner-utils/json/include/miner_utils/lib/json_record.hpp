#pragma once
// Records and their JSON, on top of JsonReader. A record type describes itself once, by a
// specialisation of RecordInfo (its name and its fields in key order); from that description
// it is written (write_record: compact, every key in order, an absent optional as null) and
// read with the common rules:
//
//   - from an object with its keys, in any order; unknown keys are skipped; a key given twice
//     fails ("duplicate field `k`"); a required key missing fails ("missing field `k`"); an
//     optional field (std::optional) is absent when its key is missing or its value is null;
//   - or from an array of all its values in field order ("invalid length n, expected struct R
//     with N elements" when shorter; the closing bracket reports a longer one);
//   - a value of the wrong kind fails with "invalid type: <found>, expected struct R".
//
//   template <> struct RecordInfo<Pool> {
//     static constexpr std::string_view name = "Pool";
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::make_tuple(field("url", &Pool::url),
//                                                    field<Usize>("port", &Pool::port));
//   };
//   auto pool = read_json<Pool>(text);   // std::expected<Pool, JsonError>
//
// Enums describe themselves by a specialisation of EnumInfo (variant names in variant order,
// how to build each variant, and how to write a value) and are read by variant name. A
// write-only enum gives `write` alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miner_utils/lib/json_reader.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib::json {

template <typename R> struct RecordInfo;
template <typename E> struct EnumInfo;

// Value kinds: how one JSON value is read into one C++ value and written from it.
struct Text {
  static bool read(JsonReader &r, std::string &out) { return r.read_text(out); }
  static void write(std::string &out, std::string_view value) { write_string(out, value); }
};
struct Bool {
  static bool read(JsonReader &r, bool &out) { return r.read_bool(out); }
  static void write(std::string &out, bool value) { out += value ? "true" : "false"; }
};
// Integers are written in decimal whatever their width.
struct Integer {
  template <typename T> static void write(std::string &out, T value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
};
template <typename T, std::uint64_t Max> struct UnsignedKind {
  static bool read(JsonReader &r, T &out, std::string_view type) {
    std::uint64_t value = 0;
    if (!r.read_unsigned(value, Max, type)) {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }
};
struct U16 : Integer {
  static bool read(JsonReader &r, std::uint16_t &out) {
    return UnsignedKind<std::uint16_t, 0xFFFF>::read(r, out, "u16");
  }
};
struct U32 : Integer {
  static bool read(JsonReader &r, std::uint32_t &out) {
    return UnsignedKind<std::uint32_t, 0xFFFFFFFF>::read(r, out, "u32");
  }
};
// The records' sizes and counts: unsigned, 32 bits wide on the board.
struct Usize : Integer {
  static bool read(JsonReader &r, std::uint32_t &out) {
    return UnsignedKind<std::uint32_t, 0xFFFFFFFF>::read(r, out, "usize");
  }
};
struct I32 : Integer {
  static bool read(JsonReader &r, std::int32_t &out) {
    std::int64_t value = 0;
    if (!r.read_signed(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                       "i32")) {
      return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
  }
};
struct I64 : Integer {
  static bool read(JsonReader &r, std::int64_t &out) {
    return r.read_signed(out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                         "i64");
  }
};
struct F32 {
  static bool read(JsonReader &r, float &out) { return r.read_f32(out); }
  static void write(std::string &out, float value) { write_f32(out, value); }
};
// Any JSON value, kept as it is; an object that names a member twice is refused.
struct Any {
  static bool read(JsonReader &r, nlohmann::json &out) { return r.read_any(&out); }
};
// Any JSON value a peer sent, read as the peer's own JSON library would: of a member named twice
// the last counts. For a pool's lines, which the daemon must take as pools send them.
struct AnyAsSent {
  static bool read(JsonReader &r, nlohmann::json &out) { return r.read_any(&out, JsonReader::Repeats::LastKept); }
};
// null only.
struct Unit {
  static bool read(JsonReader &r) { return r.read_unit(); }
};

template <typename T> struct DefaultKind;

template <typename T> using default_kind_t = typename DefaultKind<T>::type;

// Absent for null; otherwise the value read by K.
template <typename K> struct Optional {
  template <typename T> static bool read(JsonReader &r, std::optional<T> &out) {
    if (r.peek_blank() == 'n') {
      if (!r.read_unit()) {
        return false;
      }
      out.reset();
      return true;
    }
    if constexpr (std::is_default_constructible_v<T>) {
      T value{};
      if (!K::read(r, value)) {
        return false;
      }
      out = std::move(value);
      return true;
    } else {
      return K::read(r, out);
    }
  }
  template <typename T> static void write(std::string &out, const std::optional<T> &value) {
    if (value) {
      K::write(out, *value);
    } else {
      out += "null";
    }
  }
};

namespace detail {

template <typename K, typename Values> void write_elements(std::string &out, const Values &values) {
  out += '[';
  bool first = true;
  for (const auto &value : values) {
    if (!first) {
      out += ',';
    }
    first = false;
    K::write(out, value);
  }
  out += ']';
}

} // namespace detail

// A JSON array of values read by K.
template <typename K> struct List {
  template <typename T> static bool read(JsonReader &r, std::vector<T> &out) {
    if (r.open("a sequence", false, true) == JsonReader::Open::Failed) {
      return false;
    }
    out.clear();
    bool first = true;
    bool ok = true;
    while (true) {
      const int next = r.next_element(first);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      T value{};
      if (!K::read(r, value)) {
        ok = false;
        break;
      }
      out.push_back(std::move(value));
    }
    return r.close_array(ok);
  }
  // Any range: a vector or a span.
  template <typename Values> static void write(std::string &out, const Values &values) {
    detail::write_elements<K>(out, values);
  }
};

// Exactly N values read by K; `Expected` names the form ("an array of length 3").
template <typename K, std::size_t N, typename Expected> struct Fixed {
  template <typename T> static bool read(JsonReader &r, std::array<T, N> &out) {
    if (r.open(Expected::text, false, true) == JsonReader::Open::Failed) {
      return false;
    }
    bool first = true;
    bool ok = true;
    for (std::size_t i = 0; i < N && ok; ++i) {
      const int next = r.next_element(first);
      if (next == 0) {
        ok = r.fail_data(invalid_length(i, Expected::text));
      } else {
        ok = next > 0 && K::read(r, out[i]);
      }
    }
    ok = ok && r.no_more_elements(N, Expected::text);
    return r.close_array(ok);
  }
  template <typename T> static void write(std::string &out, const std::array<T, N> &values) {
    detail::write_elements<K>(out, values);
  }
};
struct ArrayOf3Text {
  static constexpr std::string_view text = "an array of length 3";
};
struct TupleOf3Text {
  static constexpr std::string_view text = "a tuple of size 3";
};
// Three floats as a fixed-size array and as a tuple; they differ only in their expectation.
using ArrayF32x3 = Fixed<F32, 3, ArrayOf3Text>;
using TupleF32x3 = Fixed<F32, 3, TupleOf3Text>;

// One field of a record: its key, the member it fills and the kind that reads it.
template <typename Rec, typename T, typename K> struct Field {
  std::string_view key;
  T Rec::*member;
  using kind = K;
  static constexpr bool required = true;
};
template <typename Rec, typename T, typename K> struct Field<Rec, std::optional<T>, K> {
  std::string_view key;
  std::optional<T> Rec::*member;
  using kind = K;
  static constexpr bool required = false;
};

// A field read by its type's default kind, or by the kind given (field<Usize>(...)).
template <typename K = void, typename Rec, typename T> constexpr auto field(std::string_view key, T Rec::*member) {
  if constexpr (std::is_void_v<K>) {
    return Field<Rec, T, default_kind_t<T>>{key, member};
  } else {
    return Field<Rec, T, K>{key, member};
  }
}

template <typename R> std::string record_expected() { return fmt::format("struct {}", RecordInfo<R>::name); }

template <typename R> std::string record_array_length() {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
  return fmt::format("struct {} with {} element{}", RecordInfo<R>::name, n, n == 1 ? "" : "s");
}

namespace detail {

template <typename R, typename F, std::size_t... I> void for_each_field(F &&f, std::index_sequence<I...>) {
  (f(std::get<I>(RecordInfo<R>::fields), std::integral_constant<std::size_t, I>{}), ...);
}

template <typename R, typename F> void for_each_field(F &&f) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
  for_each_field<R>(std::forward<F>(f), std::make_index_sequence<n>{});
}

template <typename R> constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
}

// Members of an object that a record sets aside to read after its closing brace: key and text.
using AsideMembers = std::vector<std::pair<std::string, std::string_view>>;

// The members of an object, after its opening brace. Unknown members are skipped, or kept in
// `aside` when given.
template <typename R> bool read_members(JsonReader &r, R &out, AsideMembers *aside = nullptr) {
  constexpr std::size_t n = field_count<R>();
  std::array<bool, n> seen{};
  bool first = true;
  std::string key;
  while (true) {
    const int next = r.next_key(first, key);
    if (next < 0) {
      return false;
    }
    if (next == 0) {
      break;
    }
    std::size_t index = n;
    for_each_field<R>([&](const auto &f, auto i) {
      if (index == n && f.key == key) {
        index = i;
      }
    });
    if (index == n) {
      if (!r.colon()) {
        return false;
      }
      if (aside == nullptr) {
        if (!r.skip_value()) {
          return false;
        }
      } else {
        std::string_view value;
        if (!r.capture_value(value)) {
          return false;
        }
        aside->emplace_back(key, value);
      }
      continue;
    }
    if (seen[index]) {
      return r.fail_data(duplicate_field(key));
    }
    seen[index] = true;
    bool ok = r.colon();
    for_each_field<R>([&](const auto &f, auto i) {
      if (ok && i == index) {
        using K = typename std::remove_cvref_t<decltype(f)>::kind;
        ok = K::read(r, out.*(f.member));
      }
    });
    if (!ok) {
      return false;
    }
  }
  bool ok = true;
  for_each_field<R>([&](const auto &f, auto i) {
    if (ok && std::remove_cvref_t<decltype(f)>::required && !seen[i]) {
      ok = r.fail_data(missing_field(f.key));
    }
  });
  return ok;
}

// The elements of an array, in field order, after its opening bracket.
template <typename R> bool read_elements(JsonReader &r, R &out) {
  bool first = true;
  bool ok = true;
  for_each_field<R>([&](const auto &f, auto i) {
    if (!ok) {
      return;
    }
    const int next = r.next_element(first);
    if (next == 0) {
      ok = r.fail_data(invalid_length(i, record_array_length<R>()));
      return;
    }
    using K = typename std::remove_cvref_t<decltype(f)>::kind;
    ok = next > 0 && K::read(r, out.*(f.member));
  });
  return ok && r.no_more_elements(field_count<R>(), record_array_length<R>());
}

} // namespace detail

// "key":value for the fields numbered [first, last), each after a comma but the first of the
// object; for a record whose writer puts a member of its own between them.
template <typename R>
void write_members(std::string &out, const R &value, std::size_t first = 0,
                   std::size_t last = detail::field_count<R>()) {
  detail::for_each_field<R>([&](const auto &f, auto i) {
    if (i < first || i >= last) {
      return;
    }
    if (i > 0) {
      out += ',';
    }
    write_string(out, f.key);
    out += ':';
    std::remove_cvref_t<decltype(f)>::kind::write(out, value.*(f.member));
  });
}

template <typename R> void write_record(std::string &out, const R &value) {
  out += '{';
  write_members(out, value);
  out += '}';
}

template <typename R> struct Record {
  static bool read(JsonReader &r, R &out) {
    switch (r.open(record_expected<R>(), true, RecordInfo<R>::array_form)) {
    case JsonReader::Open::Object: return r.close_object(detail::read_members(r, out));
    case JsonReader::Open::Array: return r.close_array(detail::read_elements(r, out));
    case JsonReader::Open::Failed: break;
    }
    return false;
  }
  static void write(std::string &out, const R &value) { write_record(out, value); }
};

// Reads an enum value by variant name: a name alone for a variant without data, or an object
// with the name as its only key. EnumInfo<E> gives `names()` in variant order, `has_data(i)`,
// `make(i)` for a variant without data and `read_data(r, i, out)` for one with data (it sets
// `out`, a std::optional<E>, so that E needs no default value).
template <typename E> struct Enum {
  static bool read(JsonReader &r, E &out) {
    std::optional<E> value;
    if (!read(r, value)) {
      return false;
    }
    out = std::move(*value);
    return true;
  }

  static bool read(JsonReader &r, std::optional<E> &out) {
    using Info = EnumInfo<E>;
    std::string name;
    const auto form = r.open_variant(name);
    if (form == JsonReader::Variant::Failed) {
      return false;
    }
    const auto names = Info::names();
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) {
      ++index;
    }
    if (index == names.size()) {
      return r.fail_data_here(unknown_variant(name, names));
    }
    if (form == JsonReader::Variant::Name) {
      if (Info::has_data(index)) {
        return r.fail_data("invalid type: unit variant, expected newtype variant");
      }
      out = Info::make(index);
      return true;
    }
    if (!r.colon()) {
      return false;
    }
    if (Info::has_data(index)) {
      if (!Info::read_data(r, index, out)) {
        return false;
      }
    } else {
      if (!r.read_unit()) {
        return false;
      }
      out = Info::make(index);
    }
    return r.close_variant();
  }

  // EnumInfo<E>::write gives the written form.
  static void write(std::string &out, const E &value) { EnumInfo<E>::write(out, value); }
};

template <typename T> struct DefaultKind {
  using type = std::conditional_t < requires { RecordInfo<T>::name; }
  , Record<T>, Enum < T >> ;
};
template <> struct DefaultKind<std::string> { using type = Text; };
template <> struct DefaultKind<bool> { using type = Bool; };
template <> struct DefaultKind<std::uint16_t> { using type = U16; };
template <> struct DefaultKind<std::uint32_t> { using type = U32; };
template <> struct DefaultKind<std::int32_t> { using type = I32; };
template <> struct DefaultKind<std::int64_t> { using type = I64; };
template <> struct DefaultKind<float> { using type = F32; };
template <> struct DefaultKind<nlohmann::json> { using type = Any; };
template <typename T> struct DefaultKind<std::optional<T>> { using type = Optional<default_kind_t<T>>; };
template <typename T> struct DefaultKind<std::vector<T>> { using type = List<default_kind_t<T>>; };

// Reads one whole text as a value of kind K into T: only blanks may follow it. The value is
// returned only when the read succeeded as a whole.
template <typename T, typename K = default_kind_t<T>> std::expected<T, JsonError> read_json(std::string_view text) {
  JsonReader r(text);
  if constexpr (std::is_default_constructible_v<T>) {
    T value{};
    if (K::read(r, value) && r.finish()) {
      return value;
    }
  } else {
    std::optional<T> value;
    if (K::read(r, value) && r.finish()) {
      return std::move(*value);
    }
  }
  return std::unexpected(r.error());
}

// Reads a JSON value already parsed (for example a message's parameters) as a value of kind K
// into T. The errors carry no position: there is no text to point into.
template <typename T, typename K = default_kind_t<T>>
std::expected<T, JsonError> read_json_value(const nlohmann::json &value) {
  const std::string text = compact(value);
  auto result = read_json<T, K>(text);
  if (!result) {
    result.error().line = 0;
    result.error().column = 0;
  }
  return result;
}

} // namespace miner_utils::lib::json
