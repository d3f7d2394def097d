// The body of an API POST and every reading of its "param" that a route makes, and the other
// JSON records the API and its clients read.
#include "fuzz/target.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/data/network_config.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/lib/json_shared.hpp"
#include "miner_utils/lib/param_records.hpp"
#include "params.hpp"

KESTROM_FUZZ_TARGET(api_bodies) {
  namespace params = kestrom::api::params;
  namespace lib = miner_utils::lib;
  lib::read_records_from_bytes(data);
  const auto request = lib::parse_json_request(fuzz::text(data));
  if (!request) {
    return;
  }
  const auto &param = request->param;
  (void)params::flag(param);
  (void)params::text(param);
  (void)params::whole_number(param);
  if (const auto value = params::present(param)) {
    (void)lib::read_coin_info(*value);
    if (const auto network = lib::read_network_info(*value)) {
      if (const auto *fixed = std::get_if<miner_utils::data::StaticNetworkInfo>(&*network)) {
        (void)miner_utils::data::unusable_static_setting(*fixed);
      }
    }
    (void)lib::json::read_json_value<miner_utils::config::AutotuneAlgorithm>(*value);
  }
}
