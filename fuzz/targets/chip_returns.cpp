// Bytes a hash board sends back: a register-read return with its CRC, and a nonce return proved
// against a fixed job header.
#include <array>

#include "fuzz/target.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"
#include "kestrom/types/uart_data.hpp"

KESTROM_FUZZ_TARGET(chip_returns) {
  namespace bm19 = kestrom::controller::miner::bitcoin_bm19;
  using kestrom::types::UartData;
  (void)kestrom::types::check_return_crc("BM1362", data, data.size());
  (void)kestrom::types::check_return_crc("BM1366", data, 9);
  const auto read = UartData::from_read_return(data);
  if (read) {
    (void)kestrom::types::debug(*read);
  }
  UartData nonce;
  nonce.data.assign(data.begin(), data.end());
  const auto ret = bm19::decode_nonce_return(nonce);
  static const std::array<std::uint8_t, 80> header{};
  for (const std::uint32_t shift : {0U, 13U, 32U}) {
    (void)bm19::prove_header(header, ret, shift);
  }
  (void)bm19::prove_header(std::span(header).first(75), ret, 13);
}
