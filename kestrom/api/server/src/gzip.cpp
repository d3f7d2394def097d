/*
 * Tells whether a client's Accept-Encoding admits gzip, and compresses a body whole into one gzip
 * stream. accepts_gzip first screens the bytes, then matches comma-separated pieces; gzip gives
 * nullopt whenever zlib does not finish.
 */
#include "miner_utils/api/gzip.hpp"

#include <zlib.h>

namespace miner_utils::api {

bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) {
    return false;
  }
  for (char c : *accept_encoding) {
    const auto b = static_cast<unsigned char>(c);
    // Only tab and printable ASCII pass: any other byte means gzip is not accepted at all.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) {
      return false;
    }
  }
  std::string_view rest = *accept_encoding;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    // Pieces are neither trimmed nor cut at parameters, so "deflate, gzip" gives " gzip" (five
    // characters) and does not match; only a bare "gzip", in any case, does.
    if (piece.size() == 4) {
      std::string lower(piece);
      for (char &c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      if (lower == "gzip") {
        return true;
      }
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string> gzip(std::string_view body) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper; the header is set below so that it names no operating system.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  gz_header header{};
  header.os = 255;
  // Room for the whole output, so that the single Z_FINISH call below can reach Z_STREAM_END.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool ok = deflateSetHeader(&stream, &header) == Z_OK && deflate(&stream, Z_FINISH) == Z_STREAM_END;
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (!ok) {
    return std::nullopt;
  }
  return out;
}

} // namespace miner_utils::api
