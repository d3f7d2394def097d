#pragma once
// A pool job ("mining.notify") turned into the bytes a block header is made of.
//
// The params are nine values, as an array in this order or as an object with these keys
// (other keys ignored): job_id, prev_hash, coinbase1, coinbase2, merkle_branches, bbversion,
// nbits, ntime, clean_job. Byte orders of the template:
//
//   prev_hash  decoded, then the bytes of each 4-byte group reversed (a tail of 1-3 bytes is
//              dropped):  00 11 22 33 44 55 66 77 ... -> 33 22 11 00 77 66 55 44 ...
//   version    bbversion as a big-endian number when it is 4 bytes, else 0: "20000000" -> 0x20000000
//   nbits      decoded and reversed (little-endian, header order)
//   ntime      decoded and reversed:  "5f5e1000" -> 00 10 5E 5F
//
// Errors, checked in this order, the first one wins: the record ("invalid length 8, expected
// struct NotifyParamsBtc with 9 elements", "invalid type: string \"true\", expected a boolean",
// "missing field `job_id`"), then prev_hash, coinbase1, coinbase2, extranonce1, the branches,
// bbversion, nbits, ntime as hex ("Odd number of digits", "Invalid character 'g' at position 1",
// "Invalid input length").

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// The notify params as the pool sent them.
struct NotifyParamsBtc {
  std::string job_id;
  std::string prev_hash;
  std::string coinbase1;
  std::string coinbase2;
  std::vector<std::string> merkle_branches;
  std::string bbversion;
  std::string nbits;
  std::string ntime;
  bool clean_job = false;

  friend bool operator==(const NotifyParamsBtc &, const NotifyParamsBtc &) = default;
};

// One pool job, decoded into header order; work is only concatenated and hashed from it.
struct JobTemplate {
  std::string job_id;
  std::vector<std::uint8_t> prev_hash; // 32 bytes when well-formed
  std::vector<std::uint8_t> coinbase1;
  std::vector<std::uint8_t> coinbase2;
  std::vector<std::uint8_t> extranonce1;
  std::vector<std::array<std::uint8_t, 32>> merkle_branches;
  std::uint32_t version = 0;
  std::vector<std::uint8_t> nbits; // 4 bytes when well-formed
  std::vector<std::uint8_t> ntime; // 4 bytes when well-formed
  std::uint32_t extranonce2_size = 0;
  bool clean_job = false;

  friend bool operator==(const JobTemplate &, const JobTemplate &) = default;
};

struct NotifyError {
  enum class Kind : std::uint8_t {
    Record,       // payload: the reader's message
    Hex,          // payload: the decoding error
    HeaderLayout, // payload: the field, its length and the length an 80-byte header needs
    Extranonces,  // payload: extranonce1's bytes plus the extranonce2 size, and the limit
    JobId,        // payload: the job id's bytes and the limit
  };
  Kind kind = Kind::Record;
  std::string record;
  HexError hex{};
  std::string_view field;
  std::size_t length = 0;
  std::size_t expected = 0;

  friend bool operator==(const NotifyError &, const NotifyError &) = default;
};

// The display text: the reader's or the decoder's message, for a layout error
// "invalid prev_hash length 31, expected 32" (lengths in bytes), for extranonces too long
// "extranonces of 105 bytes do not fit a coinbase script, expected at most 100", for a job id too
// long "job_id of 129 bytes is too long, expected at most 128".
[[nodiscard]] std::string message(const NotifyError &e);
// Record("missing field `job_id`"), Hex(OddLength), HeaderLayout { field: "ntime", length: 3, expected: 4 },
// Extranonces { length: 105, expected: 100 }, JobId { length: 129, expected: 128 }
[[nodiscard]] std::string debug(const NotifyError &e);

// Reads the nine values; the record errors carry no position.
[[nodiscard]] std::expected<NotifyParamsBtc, NotifyError> read_notify_params(const nlohmann::json &params);

// The whole conversion. Lengths are not checked against the header layout: a prev_hash of 31
// bytes keeps 28 and makes a 76-byte header.
[[nodiscard]] std::expected<JobTemplate, NotifyError>
parse_notify_params(const nlohmann::json &params, std::string_view extranonce1, std::uint32_t extranonce2_size);

// parse_notify_params, and then refuses a job whose header would not be 80 bytes (prev_hash not
// 32 bytes, bbversion, nbits or ntime not 4): such work would go to the chips malformed and
// never yield a share. It also refuses extranonces that cannot fit the coinbase script (at most
// 100 bytes in a valid block): a pool's extranonce2 size of up to 4 GiB would otherwise be
// allocated for every board on every pass. What the mining loop stores.
[[nodiscard]] std::expected<JobTemplate, NotifyError>
parse_notify_work(const nlohmann::json &params, std::string_view extranonce1, std::uint32_t extranonce2_size);

} // namespace kestrom::controller::miner::bitcoin_bm19

template <>
struct fmt::formatter<kestrom::controller::miner::bitcoin_bm19::NotifyError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const kestrom::controller::miner::bitcoin_bm19::NotifyError &e,
                                  format_context &ctx) const;
};
