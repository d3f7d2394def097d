/*
 * Turns configuration text into its stored form and back. Encryption runs the text through
 * AES-256-CBC with OpenSSL and then base64-encodes it. Decryption decodes the base64 strictly,
 * checks for whole blocks, decrypts with OpenSSL's padding off, and then checks PKCS#7 padding and
 * UTF-8 itself. The key is rebuilt from config_key_text() on every cipher run and wiped
 * afterwards. A failed OpenSSL call is thrown as std::bad_alloc, while bad stored input comes back
 * as a CipherError.
 */
#include "miner_utils/config/cipher.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/utf8.hpp"
#include "miner_utils/detail/error_table.hpp"

namespace miner_utils::config {
namespace {

using detail::Payload;

// One row per CipherError: the debug name and the display text that fmt prints.
constexpr std::array<detail::Row<CipherError>, 3> TABLE{{
    {CipherError::InvalidBase64, "InvalidBase64", Payload::None, "config text is not valid base64"},
    {CipherError::InvalidCiphertext, "InvalidCiphertext", Payload::None,
     "config ciphertext is not whole blocks or its padding is invalid"},
    {CipherError::InvalidUtf8, "InvalidUtf8", Payload::None, "decrypted config text is not valid UTF-8"},
}};
static_assert(detail::in_variant_order(TABLE) && TABLE.back().kind == CipherError::InvalidUtf8);

std::string_view display(CipherError e) { return detail::find_row(TABLE, e).before; }

constexpr std::size_t BLOCK = 16;
// EVP takes int lengths; feed it in pieces so that no text is too long to encrypt.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

constexpr std::array<std::uint8_t, 8> KEY_CONSTANT{0xe7, 0x1f, 0x94, 0xa6, 0xd2, 0xc8, 0x5b, 0x3e};

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// OpenSSL fails these calls only when it cannot allocate.
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// The AES key, wiped when it goes out of scope.
struct CipherKey {
  Key bytes{};
  // Hashes the hex text into the 32-byte key and wipes that text; copying is deleted so no copy of
  // the key escapes the wipe in the destructor.
  CipherKey() {
    auto text = config_key_text();
    if (EVP_Digest(text.data(), text.size(), bytes.data(), nullptr, EVP_sha256(), nullptr) != 1) {
      out_of_memory();
    }
    OPENSSL_cleanse(text.data(), text.size());
  }
  CipherKey(const CipherKey &) = delete;
  CipherKey &operator=(const CipherKey &) = delete;
  ~CipherKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Runs AES-256-CBC over `in` with the zero IV. OpenSSL's own padding is used when encrypting;
// when decrypting it is off and the caller checks the padding.
Bytes run_cipher(const std::uint8_t *in, std::size_t len, bool encrypt) {
  const CipherKey key;
  const std::array<std::uint8_t, BLOCK> iv{};
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1) {
    out_of_memory();
  }
  // Room for all output: with padding on, encryption adds at most one block (32 bytes in give 48
  // out), and decryption never yields more than it was given.
  Bytes out(len + BLOCK);
  std::size_t written = 0;
  // Feeding at most CHUNK bytes per call keeps each length within int; an empty input skips the
  // loop, and Final alone then emits a full padding block.
  for (std::size_t done = 0; done < len;) {
    const auto piece = std::min(CHUNK, len - done);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, in + done, static_cast<int>(piece)) != 1) {
      out_of_memory();
    }
    written += static_cast<std::size_t>(n);
    done += piece;
  }
  int n = 0;
  // With padding off, Final fails on a partial block; decrypt_config_text refuses such input
  // beforehand, so a failure here is treated as lack of memory.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &n) != 1) {
    out_of_memory();
  }
  out.resize(written + static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(const Bytes &in) {
  std::string out;
  // Every 3 bytes give 4 characters and a partial group rounds up: 5 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (const auto rest = in.size() - i; rest > 0) {
    // One or two leftover bytes are filled with zero bits: the single byte 0x4d gives 'T', 'Q' and
    // "==", that is "TQ==". Two bytes give three characters and one "=".
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Maps each byte of ALPHABET to its 6-bit value and every other byte to -1, built at compile time.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// Strict: whole quartets only, "=" only as the last one or two characters, and no stray bits
// in a padded end. Anything else, whitespace included, is refused.
std::optional<Bytes> base64_decode(std::string_view in) {
  static constexpr auto TABLE = decode_table();
  if (in.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  // Only the last two characters count as padding; a '=' anywhere earlier gets -1 from the table
  // and the text is refused.
  if (!in.empty() && in.back() == '=') {
    pad = in[in.size() - 2] == '=' ? 2 : 1;
  }
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  const auto data_chars = in.size() - pad;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const auto v = TABLE[static_cast<unsigned char>(in[i])];
    if (v < 0) {
      return std::nullopt;
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // Two '=' leave 12 bits: one byte plus 4 bits that must be zero. "TQ==" leaves acc 0x4d0 and
  // yields the byte 0x4d.
  if (pad == 2) {
    if ((acc & 0x0f) != 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {
    if ((acc & 0x03) != 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// PKCS#7: the last byte n is 1 to the data length, and the last n bytes all equal n.
std::optional<std::size_t> unpadded_length(const Bytes &plain) {
  // Empty plain text, from an empty stored form, has no padding byte and is refused.
  if (plain.empty()) {
    return std::nullopt;
  }
  const std::size_t n = plain.back();
  // A last byte of 3, with the last three bytes all 3, gives the size minus 3; a last byte of 0,
  // or one larger than the data, is refused.
  if (n == 0 || n > plain.size()) {
    return std::nullopt;
  }
  if (!std::all_of(plain.end() - static_cast<std::ptrdiff_t>(n), plain.end(), [&](auto b) { return b == n; })) {
    return std::nullopt;
  }
  return plain.size() - n;
}

} // namespace

std::string debug(CipherError e) { return std::string(detail::find_row(TABLE, e).name); }

// Two lowercase digits per constant byte, high nibble first: a byte 0x5c becomes "5c".
std::string config_key_text() {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  text.reserve(KEY_CONSTANT.size() * 2);
  for (const auto byte : KEY_CONSTANT) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0f];
  }
  return text;
}

std::string encrypt_config_text(std::string_view text) {
  return base64_encode(run_cipher(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), true));
}

std::expected<std::string, CipherError> decrypt_config_text(std::string_view stored) {
  const auto cipher = base64_decode(stored);
  if (!cipher) {
    return std::unexpected(CipherError::InvalidBase64);
  }
  // Checked before decrypting, because with padding off OpenSSL fails on a partial block, and
  // run_cipher would throw that failure as bad_alloc.
  if (cipher->size() % BLOCK != 0) {
    return std::unexpected(CipherError::InvalidCiphertext);
  }
  auto plain = run_cipher(cipher->data(), cipher->size(), false);
  const auto len = unpadded_length(plain);
  if (!len) {
    return std::unexpected(CipherError::InvalidCiphertext);
  }
  std::string text(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*len));
  if (!common::valid_utf8(text)) {
    return std::unexpected(CipherError::InvalidUtf8);
  }
  return text;
}

} // namespace miner_utils::config

fmt::format_context::iterator
fmt::formatter<miner_utils::config::CipherError>::format(miner_utils::config::CipherError e,
                                                         format_context &ctx) const {
  // fmt prints the row's display text, while debug() gives its name.
  return formatter<std::string_view>::format(miner_utils::config::display(e), ctx);
}
