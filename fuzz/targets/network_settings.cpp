// The stored network settings file, and an address as the API or the file gives it.
#include "fuzz/target.hpp"
#include "miner_utils/data/network_config.hpp"

KESTROM_FUZZ_TARGET(network_settings) {
  namespace data_ = miner_utils::data;
  const auto text = fuzz::text(data);
  if (const auto info = data_::parse_interfaces(text)) {
    (void)data_::interfaces_text(*info);
  }
  (void)data_::parse_ipv4(text);
}
