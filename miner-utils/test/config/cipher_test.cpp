/*
 * Checks the config cipher: encrypt_config_text gives AES-256-CBC with PKCS#7-style padding as one
 * line of standard base64, and decrypt_config_text refuses bad base64, bad ciphertext or padding,
 * and plain bytes that are not UTF-8, each with its own CipherError. encrypt_raw_blocks rebuilds
 * the encryption with OpenSSL and padding turned off, so the tests can feed the decryptor padding
 * that encrypt_config_text would never produce. Known vectors pin the key, IV and padding, and the
 * round-trip test pins the stored length for each text length.
 */
#include "miner_utils/config/cipher.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using miner_utils::config::CipherError;
using miner_utils::config::decrypt_config_text;
using miner_utils::config::encrypt_config_text;

// Length a multiple of 4 and only base64 alphabet characters, so no newline or blank; where '='
// sits is not checked.
bool is_one_line_base64(const std::string &s) {
  return s.size() % 4 == 0 &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
}

// Encrypts raw blocks without adding padding, so that tests can present any padding bytes.
std::string encrypt_raw_blocks(const std::string &blocks) {
  // The AES-256 key is the SHA-256 digest of the key text, 32 bytes.
  const auto key_text = miner_utils::config::config_key_text();
  std::array<unsigned char, 32> key{};
  EXPECT_EQ(EVP_Digest(key_text.data(), key_text.size(), key.data(), nullptr, EVP_sha256(), nullptr), 1);
  // An all-zero IV, matching the known vectors.
  const std::array<unsigned char, 16> iv{};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  // With padding off the input must be whole 16-byte blocks; every caller passes 16 or 32 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // Room for one extra block, as EVP_EncryptUpdate may require.
  std::vector<unsigned char> out(blocks.size() + 16);
  int n = 0;
  int m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char *>(blocks.data()),
                    static_cast<int>(blocks.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // Base64 needs 4 characters per 3 bytes rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 16 bytes give 4 * 6 + 1 = 25, trimmed to 24 below.
  std::string b64(4 * ((static_cast<std::size_t>(n + m) + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), out.data(), n + m);
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

// Pins the key text, since any change to it alters every stored file.
TEST(CipherTest, KeyText) { EXPECT_EQ(miner_utils::config::config_key_text(), "e71f94a6d2c85b3e"); }

TEST(CipherTest, KnownVectors) {
  struct Case {
    std::string plain;
    std::string stored;
  };
  // Fixed stored forms for the empty text, exactly one block, a longer ASCII line and multibyte
  // UTF-8, each also decrypted back.
  for (const auto &c : {
           Case{"", "pITUxIp71ALvdErhFJeTpw=="},
           Case{"0123456789abcdef", "NpRtq35/AgQuwutnGqqdjnggral1ugb1bjPKgL2UhWc="},
           Case{"uart_baudrate = 3000000", "YWvSFTiWq+JnE+rI/k7yNvlXj4RO4bTpq+FWV9shyac="},
           Case{"Grüße ⛏ 🚀", "KqJ08fut+E87b4GPzz76fOx4ZQUuhdCgkQrMesIOQG0="},
       }) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encrypt_config_text(c.plain), c.stored);
    EXPECT_EQ(decrypt_config_text(c.stored), c.plain);
  }
  // The empty text is one block of padding; 16 bytes gain a whole padding block.
  EXPECT_EQ(encrypt_config_text("").size(), 24U);
  // 16 bytes plus a full 16-byte padding block make 32 bytes, which is 44 base64 characters.
  EXPECT_EQ(encrypt_config_text(std::string(16, 'x')).size(), 44U);
}

TEST(CipherTest, RoundTrips) {
  // The 3 MiB text ends in a four-byte UTF-8 sequence, so a large input also passes the UTF-8
  // check on decryption.
  std::vector<std::string> texts{"ä", "[fans]\nfan_speed = 100\n", std::string(3 << 20, 'z') + "\xf0\x9f\x9a\x80"};
  // Lengths 0 to 40 cross the block boundaries at 16 and 32.
  for (std::size_t n = 0; n <= 40; ++n) {
    texts.emplace_back(n, static_cast<char>('a' + n % 26));
  }
  for (const auto &text : texts) {
    SCOPED_TRACE(text.size());
    const auto stored = encrypt_config_text(text);
    EXPECT_TRUE(is_one_line_base64(stored));
    // Ciphertext is n / 16 + 1 whole blocks and base64 rounds up to groups of 4: n = 15 gives 16
    // bytes and 24 characters, n = 16 gives 32 bytes and 44.
    EXPECT_EQ(stored.size(), ((text.size() / 16 + 1) * 16 + 2) / 3 * 4);
    EXPECT_EQ(decrypt_config_text(stored), text);
  }
}

TEST(CipherTest, RefusedStoredForms) {
  const auto stored = encrypt_config_text("coin = \"Btc\"");
  struct Case {
    std::string input;
    CipherError error;
  };
  // Base64 faults: a blank or newline anywhere, missing or extra padding, a changed final
  // character before the padding, '=' inside, the URL-safe '-', and plain TOML.
  for (const auto &c : {
           Case{stored + "\n", CipherError::InvalidBase64},
           Case{stored + " ", CipherError::InvalidBase64},
           Case{" " + stored, CipherError::InvalidBase64},
           Case{stored.substr(0, 20) + "\n" + stored.substr(20), CipherError::InvalidBase64},
           Case{"pITUxIp71ALvdErhFJeTpw", CipherError::InvalidBase64},
           Case{"pITUxIp71ALvdErhFJeTp===", CipherError::InvalidBase64},
           Case{"pITUxIp71ALvdErhFJeTpx==", CipherError::InvalidBase64},
           Case{"pITU=Ip71ALvdErhFJeTpw==", CipherError::InvalidBase64},
           Case{"pITUxIp71ALvdErhFJ-Tpw==", CipherError::InvalidBase64},
           Case{"[fans]\nfan_speed = 100\n", CipherError::InvalidBase64},
           Case{"", CipherError::InvalidCiphertext},
           Case{"QUJD", CipherError::InvalidCiphertext},
           Case{stored.substr(0, stored.size() - 4), CipherError::InvalidCiphertext},
           Case{encrypt_raw_blocks(std::string(15, 'a') + '\0'), CipherError::InvalidCiphertext},
           Case{encrypt_raw_blocks(std::string(15, 'a') + '\x11'), CipherError::InvalidCiphertext},
           Case{encrypt_raw_blocks(std::string(14, 'a') + "\x03\x02"), CipherError::InvalidCiphertext},
           Case{encrypt_raw_blocks(std::string(31, 'a') + '\x11'), CipherError::InvalidCiphertext},
       }) {
    SCOPED_TRACE(c.input);
    // Ciphertext faults: no block at all, valid base64 that is not whole blocks, and pad bytes of
    // 0, 17, or a run that does not repeat the last byte.
    EXPECT_EQ(decrypt_config_text(c.input), std::unexpected(c.error));
  }
}

TEST(CipherTest, PaddingCheck) {
  struct Case {
    std::string blocks;
    std::string plain;
  };
  // Correct padding is accepted for a whole padding block, a partial one, a single pad byte and a
  // pad of 32 over two blocks; 31 'a' with 0x11 in RefusedStoredForms fails because the bytes
  // before are not 0x11.
  for (const auto &c : {
           Case{std::string(16, '\x10'), ""},
           Case{"abc" + std::string(13, '\x0d'), "abc"},
           Case{std::string(15, 'a') + '\x01', std::string(15, 'a')},
           // The pad byte may cover more than one block.
           Case{std::string(32, '\x20'), ""},
       }) {
    EXPECT_EQ(decrypt_config_text(encrypt_raw_blocks(c.blocks)), c.plain);
  }
}

TEST(CipherTest, PlainBytesMustBeUtf8) {
  // Encryption takes any bytes; decryption refuses overlong forms, a surrogate, code points above
  // the Unicode range, a lead byte that never occurs, stray continuation bytes and cut-off
  // sequences.
  for (const std::string bad : {"\xff", "a\x80", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xe2\x82",
                                "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf0\x9f\x9a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decrypt_config_text(encrypt_config_text(bad)), std::unexpected(CipherError::InvalidUtf8));
  }
  // The accepted sequences sit at the edges of those same ranges.
  for (const std::string good : {"\x7f", "\xc2\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(decrypt_config_text(encrypt_config_text(good)), good);
  }
}

// The Display texts of two errors and the Debug name of one.
TEST(CipherTest, ErrorTexts) {
  EXPECT_EQ(fmt::format("{}", CipherError::InvalidBase64), "config text is not valid base64");
  EXPECT_EQ(debug(CipherError::InvalidCiphertext), "InvalidCiphertext");
  EXPECT_EQ(fmt::format("{}", CipherError::InvalidUtf8), "decrypted config text is not valid UTF-8");
}

} // namespace
