#pragma once
// The API's gzip: whether a client takes it, and the compressed reply.

#include <optional>
#include <string>
#include <string_view>

namespace miner_utils::api {

// True when the first Accept-Encoding value, lowercased and split at ',', has a piece that is
// exactly "gzip". Pieces are not trimmed ("gzip, deflate" qualifies, "deflate, gzip" and
// "gzip;q=1" do not); a value with a byte outside tab and 0x20..0x7E never does.
[[nodiscard]] bool accepts_gzip(std::optional<std::string_view> accept_encoding);

// An RFC 1952 stream at deflate level 6 with the header 1F 8B 08 00 00 00 00 00 00 FF; absent
// when the compressor fails.
[[nodiscard]] std::optional<std::string> gzip(std::string_view body);

} // namespace miner_utils::api
