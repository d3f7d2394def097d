/*
 * Reads a stratum mining.notify params value into NotifyParamsBtc and converts it to a JobTemplate
 * of decoded bytes. read_notify_params accepts the params either as a JSON array, read by position
 * through read_elements, or as an object read member by member. template_from then hex-decodes
 * each field and orders the words and bytes for header building. parse_notify_params stops there,
 * while parse_notify_work also checks header field lengths, the combined extranonce size and the
 * job id length. Every failure becomes a NotifyError, rendered as text by message and in
 * structured form by debug.
 */
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "miner_utils/lib/json_reader.hpp"
#include "miner_utils/lib/json_record.hpp"

namespace miner_utils::lib::json {

// Field order is the array position, from job_id at element 0 to clean_job at element 8;
// array_form lets the record be read from a JSON array as well as from an object.
template <> struct RecordInfo<kestrom::controller::miner::bitcoin_bm19::NotifyParamsBtc> {
  using R = kestrom::controller::miner::bitcoin_bm19::NotifyParamsBtc;
  static constexpr std::string_view name = "NotifyParamsBtc";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("job_id", &R::job_id), field("prev_hash", &R::prev_hash), field("coinbase1", &R::coinbase1),
                      field("coinbase2", &R::coinbase2), field("merkle_branches", &R::merkle_branches),
                      field("bbversion", &R::bbversion), field("nbits", &R::nbits), field("ntime", &R::ntime),
                      field("clean_job", &R::clean_job));
};

} // namespace miner_utils::lib::json

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

namespace json = miner_utils::lib::json;
using miner_utils::lib::JsonReader;

// The params arrive already parsed, so a longer array is a length error, not trailing text.
constexpr std::string_view FEWER_ELEMENTS = "fewer elements in array";

constexpr std::size_t PREV_HASH_LEN = 32;
// A coinbase script holds at most 100 bytes, both extranonces among them.
constexpr std::size_t MAX_EXTRANONCES_LEN = 100;
// Width of the version, nbits and ntime fields, and of each group that swap_words reverses.
constexpr std::size_t WORD_LEN = 4;
// Pools send a few bytes; every job slot keeps a copy, so a pool's megabyte id would be held
// once per slot.
constexpr std::size_t MAX_JOB_ID_LEN = 128;

// Reads the fields in declared order. for_each_field cannot stop early, so ok skips the remaining
// fields after the first failure. A next_element result of 0 means the array ended early and is
// reported as a length error naming the index reached; a negative result fails without a new error
// here. After the last field, any further element fails through no_more_elements with
// FEWER_ELEMENTS.
bool read_elements(JsonReader &r, NotifyParamsBtc &out) {
  bool first = true;
  bool ok = true;
  json::detail::for_each_field<NotifyParamsBtc>([&](const auto &f, auto i) {
    if (!ok) {
      return;
    }
    const int next = r.next_element(first);
    if (next == 0) {
      ok = r.fail_data(miner_utils::lib::invalid_length(i, json::record_array_length<NotifyParamsBtc>()));
      return;
    }
    using K = typename std::remove_cvref_t<decltype(f)>::kind;
    ok = next > 0 && K::read(r, out.*(f.member));
  });
  return ok && r.no_more_elements(json::detail::field_count<NotifyParamsBtc>(), FEWER_ELEMENTS);
}

NotifyError hex_error(const HexError &e) { return NotifyError{.kind = NotifyError::Kind::Hex, .hex = e}; }

// Takes its argument by value, so a vector moved in is reversed in place and handed back.
std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// Each complete 4-byte group reversed; a shorter tail is dropped.
std::vector<std::uint8_t> swap_words(const std::vector<std::uint8_t> &bytes) {
  std::vector<std::uint8_t> out;
  // Reserves only the whole groups: 10 bytes reserve 8.
  out.reserve(bytes.size() - bytes.size() % WORD_LEN);
  // 00 01 02 03 04 05 06 07 becomes 03 02 01 00 07 06 05 04.
  for (std::size_t i = 0; i + WORD_LEN <= bytes.size(); i += WORD_LEN) {
    out.insert(out.end(), std::make_reverse_iterator(bytes.begin() + static_cast<std::ptrdiff_t>(i + WORD_LEN)),
               std::make_reverse_iterator(bytes.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  return out;
}

// Decodes fields in order and returns the first hex error met, so later fields go unchecked once
// one fails. prev_hash is word-swapped, nbits and ntime are fully reversed, and the coinbase parts
// and extranonce1 keep their wire order.
std::expected<JobTemplate, NotifyError> template_from(const NotifyParamsBtc &p, std::string_view extranonce1,
                                                      std::uint32_t extranonce2_size) {
  JobTemplate t{.job_id = p.job_id, .extranonce2_size = extranonce2_size, .clean_job = p.clean_job};
  auto prev_hash = decode_hex(p.prev_hash);
  if (!prev_hash) {
    return std::unexpected(hex_error(prev_hash.error()));
  }
  t.prev_hash = swap_words(*prev_hash);
  for (auto [text, field] :
       {std::pair{std::string_view(p.coinbase1), &t.coinbase1}, std::pair{std::string_view(p.coinbase2), &t.coinbase2},
        std::pair{extranonce1, &t.extranonce1}}) {
    auto bytes = decode_hex(text);
    if (!bytes) {
      return std::unexpected(hex_error(bytes.error()));
    }
    *field = std::move(*bytes);
  }
  t.merkle_branches.reserve(p.merkle_branches.size());
  for (const std::string &branch : p.merkle_branches) {
    auto hash = decode_hash32(branch);
    if (!hash) {
      return std::unexpected(hex_error(hash.error()));
    }
    t.merkle_branches.push_back(*hash);
  }
  auto version = decode_hex(p.bbversion);
  if (!version) {
    return std::unexpected(hex_error(version.error()));
  }
  // A version of any other length leaves t.version as initialised and is not an error here;
  // parse_notify_work rejects it by length.
  if (version->size() == WORD_LEN) {
    // Big-endian: "20000000" gives 0x20000000.
    const auto &v = *version;
    t.version = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
  }
  // nbits and ntime are byte-reversed as a whole: "01020304" becomes 04 03 02 01.
  for (auto [text, field] :
       {std::pair{std::string_view(p.nbits), &t.nbits}, std::pair{std::string_view(p.ntime), &t.ntime}}) {
    auto bytes = decode_hex(text);
    if (!bytes) {
      return std::unexpected(hex_error(bytes.error()));
    }
    *field = reversed(std::move(*bytes));
  }
  return t;
}

} // namespace

// HeaderLayout breaks out of the switch to the generic text at the end, which is the only case
// that reads e.field.
std::string message(const NotifyError &e) {
  switch (e.kind) {
  case NotifyError::Kind::Record: return e.record;
  case NotifyError::Kind::Hex: return message(e.hex);
  case NotifyError::Kind::Extranonces:
    return fmt::format("extranonces of {} bytes do not fit a coinbase script, expected at most {}", e.length,
                       e.expected);
  case NotifyError::Kind::JobId:
    return fmt::format("job_id of {} bytes is too long, expected at most {}", e.length, e.expected);
  case NotifyError::Kind::HeaderLayout: break;
  }
  return fmt::format("invalid {} length {}, expected {}", e.field, e.length, e.expected);
}

// Same case split as message: HeaderLayout falls through to the final return.
std::string debug(const NotifyError &e) {
  switch (e.kind) {
  case NotifyError::Kind::Record: return fmt::format("Record({})", common::debug_quote(e.record));
  case NotifyError::Kind::Hex: return fmt::format("Hex({})", debug(e.hex));
  case NotifyError::Kind::Extranonces:
    return fmt::format("Extranonces {{ length: {}, expected: {} }}", e.length, e.expected);
  case NotifyError::Kind::JobId: return fmt::format("JobId {{ length: {}, expected: {} }}", e.length, e.expected);
  case NotifyError::Kind::HeaderLayout: break;
  }
  return fmt::format("HeaderLayout {{ field: {}, length: {}, expected: {} }}", common::debug_quote(e.field), e.length,
                     e.expected);
}

// The already parsed params are re-serialised compactly so that the record reader's rules apply to
// them. open accepts an object or an array, and finish must succeed as well. Any failure returns
// the reader's error message as a Record error.
std::expected<NotifyParamsBtc, NotifyError> read_notify_params(const nlohmann::json &params) {
  const std::string text = miner_utils::lib::compact(params);
  // Read as a value set aside by an enclosing record: a longer array is then a length error.
  JsonReader r(text, true);
  NotifyParamsBtc out;
  bool ok = false;
  switch (r.open(json::record_expected<NotifyParamsBtc>(), true, true)) {
  case JsonReader::Open::Object: ok = r.close_object(json::detail::read_members(r, out)); break;
  case JsonReader::Open::Array: ok = r.close_array(read_elements(r, out)); break;
  case JsonReader::Open::Failed: break;
  }
  if (ok && r.finish()) {
    return out;
  }
  return std::unexpected(NotifyError{.kind = NotifyError::Kind::Record, .record = r.error().message});
}

// Checks only the record shape and the hex; lengths are checked only by parse_notify_work.
std::expected<JobTemplate, NotifyError> parse_notify_params(const nlohmann::json &params, std::string_view extranonce1,
                                                            std::uint32_t extranonce2_size) {
  const auto p = read_notify_params(params);
  if (!p) {
    return std::unexpected(p.error());
  }
  return template_from(*p, extranonce1, extranonce2_size);
}

// Runs template_from first, so a hex error is reported before any length error.
std::expected<JobTemplate, NotifyError> parse_notify_work(const nlohmann::json &params, std::string_view extranonce1,
                                                          std::uint32_t extranonce2_size) {
  auto p = read_notify_params(params);
  if (!p) {
    return std::unexpected(p.error());
  }
  auto t = template_from(*p, extranonce1, extranonce2_size);
  if (!t) {
    return t;
  }
  // The texts decoded, so each holds twice as many digits as bytes.
  const std::tuple<std::string_view, const std::string &, std::size_t> fields[] = {
      {"prev_hash", p->prev_hash, PREV_HASH_LEN},
      {"bbversion", p->bbversion, WORD_LEN},
      {"nbits", p->nbits, WORD_LEN},
      {"ntime", p->ntime, WORD_LEN},
  };
  for (const auto &[name, text, expected] : fields) {
    // Lengths are counted as digits over two: nbits "1d00ffff" has 8 digits, or 4 bytes, and
    // passes, while a 62-digit prev_hash gives 31 and fails.
    if (text.size() / 2 != expected) {
      return std::unexpected(NotifyError{
          .kind = NotifyError::Kind::HeaderLayout, .field = name, .length = text.size() / 2, .expected = expected});
    }
  }
  // Summed as size_t, so a 4-byte extranonce1 with extranonce2_size 8 gives 12, within the limit
  // of 100.
  const std::size_t extranonces = t->extranonce1.size() + std::size_t{t->extranonce2_size};
  if (extranonces > MAX_EXTRANONCES_LEN) {
    return std::unexpected(
        NotifyError{.kind = NotifyError::Kind::Extranonces, .length = extranonces, .expected = MAX_EXTRANONCES_LEN});
  }
  // Checked last, so a header or extranonce error is reported in preference to this one.
  if (t->job_id.size() > MAX_JOB_ID_LEN) {
    return std::unexpected(
        NotifyError{.kind = NotifyError::Kind::JobId, .length = t->job_id.size(), .expected = MAX_JOB_ID_LEN});
  }
  return t;
}

} // namespace kestrom::controller::miner::bitcoin_bm19

auto fmt::formatter<kestrom::controller::miner::bitcoin_bm19::NotifyError>::format(
    const kestrom::controller::miner::bitcoin_bm19::NotifyError &e, format_context &ctx) const
    -> format_context::iterator {
  // Prints the same text as message.
  return fmt::formatter<std::string_view>::format(kestrom::controller::miner::bitcoin_bm19::message(e), ctx);
}
