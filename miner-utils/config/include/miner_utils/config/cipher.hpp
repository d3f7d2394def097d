#pragma once
// The cipher of the hardware and autotune files. Stored form: base64 (standard alphabet, "="
// padding, one line) of AES-256-CBC with PKCS#7 padding; key = SHA-256 of `config_key_text()`,
// IV = 16 zero bytes. Stored files depend on the key and IV: never change them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace miner_utils::config {

// Callers treat all three alike; the kinds only tell logs apart.
enum class CipherError : std::uint8_t {
  InvalidBase64,     // a character outside the alphabet (line breaks included) or a malformed end
  InvalidCiphertext, // not a whole number of blocks, or bad padding (empty data included)
  InvalidUtf8,       // the plain bytes are not UTF-8
};

[[nodiscard]] std::string debug(CipherError e);

// The 16 lowercase hex characters of the key constant; built anew on every call.
[[nodiscard]] std::string config_key_text();

// The stored form of `text`; never fails.
[[nodiscard]] std::string encrypt_config_text(std::string_view text);

// The plain text of a stored form. Nothing is trimmed: a trailing line break is an error.
[[nodiscard]] std::expected<std::string, CipherError> decrypt_config_text(std::string_view stored);

} // namespace miner_utils::config

template <> struct fmt::formatter<miner_utils::config::CipherError> : fmt::formatter<std::string_view> {
  format_context::iterator format(miner_utils::config::CipherError e, format_context &ctx) const;
};
