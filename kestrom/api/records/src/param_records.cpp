/*
 * Reads the JSON parameters of several API calls into their records: coin info, network settings,
 * clocks and voltage, and per-chip tune clocks. Each public read_* function passes a nlohmann JSON
 * value to read_json_value, which works through the RecordInfo and EnumInfo specialisations given
 * here. Small reader structs cover values that need checking: IPv4 text, a coin name and a
 * chip/clock pair. On failure a reader returns false, mostly through r.fail_data with a message,
 * and the failure comes back as a JsonError.
 */
#include "miner_utils/lib/param_records.hpp"

#include <array>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "miner_utils/api/record_fields.hpp"
#include "miner_utils/config/coin.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_shared.hpp"

namespace miner_utils::lib::json {
namespace {

// Four decimal octets without leading zeros, as the standard library of the system reads them.
std::optional<data::Ipv4Addr> parse_ipv4(std::string_view text) {
  data::Ipv4Addr addr{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    const std::size_t start = pos;
    // Takes at most three digits, so "1234.0.0.0" stops after "123" and then fails because a '.'
    // is missing.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      ++pos;
    }
    unsigned value = 0;
    // A leading zero counts only when there is more than one digit: "0" is accepted, but "00" and
    // "010" are rejected.
    const bool leading_zero = pos - start > 1 && text[start] == '0';
    if (pos == start || leading_zero ||
        std::from_chars(text.data() + start, text.data() + pos, value).ec != std::errc{} || value > 255) {
      return std::nullopt;
    }
    addr[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  return addr;
}

struct CoinKind {
  // Reads a string and maps it with parse_coin. An unknown name fails with parse_coin's own error
  // text.
  static bool read(JsonReader &r, config::Coin &out) {
    std::string text;
    if (!r.read_text(text)) {
      return false;
    }
    const auto coin = config::parse_coin(text);
    if (!coin) {
      return r.fail_data(fmt::format("{}", coin.error()));
    }
    out = *coin;
    return true;
  }
};

// (chip index, clock): exactly two elements.
struct ChipClock {
  static bool read(JsonReader &r, std::pair<std::uint32_t, float> &out) {
    constexpr std::string_view EXPECTED = "a tuple of size 2";
    // A result of Failed from open returns at once. Any other result goes on to read the elements.
    if (r.open(EXPECTED, false, true) == JsonReader::Open::Failed) {
      return false;
    }
    bool first = true;
    int next = r.next_element(first);
    // next_element returns 0 at the array's end and a positive value when an element follows. A
    // negative value fails without a new message. For example, [3] fails as invalid_length(1) at
    // the second element.
    bool ok = next == 0 ? r.fail_data(invalid_length(0, EXPECTED)) : next > 0 && Usize::read(r, out.first);
    if (ok) {
      next = r.next_element(first);
      ok = next == 0 ? r.fail_data(invalid_length(1, EXPECTED)) : next > 0 && F32::read(r, out.second);
    }
    // Rejects a third element. close_array is called whether or not the earlier steps succeeded.
    ok = ok && r.no_more_elements(2, EXPECTED);
    return r.close_array(ok);
  }
};

} // namespace

bool Ipv4::read(JsonReader &r, data::Ipv4Addr &out) {
  std::string text;
  if (!r.read_text(text, "IP address")) {
    return false;
  }
  const auto addr = parse_ipv4(text);
  if (!addr) {
    return r.fail_data("invalid IPv4 address syntax");
  }
  out = *addr;
  return true;
}

template <> struct RecordInfo<api::ChipTuneClks> {
  static constexpr std::string_view name = "ChipTuneClks";
  static constexpr bool array_form = true;
  // The single field v is a list of lists of (chip index, clock) pairs, each read by ChipClock.
  static constexpr auto fields = std::make_tuple(field<List<List<ChipClock>>>("v", &api::ChipTuneClks::v));
};

template <> struct RecordInfo<api::CoinInfo> {
  static constexpr std::string_view name = "CoinInfo";
  static constexpr bool array_form = true;
  // The coin is checked by CoinKind. The other two fields use their types' default readers.
  static constexpr auto fields = std::make_tuple(field<CoinKind>("coin", &api::CoinInfo::coin),
                                                 field("stratum_configs", &api::CoinInfo::stratum_configs),
                                                 field("unique_id", &api::CoinInfo::unique_id));
};

namespace {
// Index 0 is "dhcp" and index 1 is "static". Only static carries data: a StaticNetworkInfo record.
constexpr std::array<std::string_view, 2> NETWORK_NAMES{"dhcp", "static"};
}

template <> struct EnumInfo<data::NetworkInfo> {
  static std::span<const std::string_view> names() { return NETWORK_NAMES; }
  static bool has_data(std::size_t i) { return i == 1; }
  // Only dhcp has no data, so make returns DhcpNetworkInfo whatever the index.
  static data::NetworkInfo make(std::size_t) { return data::DhcpNetworkInfo{}; }
  static bool read_data(JsonReader &r, std::size_t, std::optional<data::NetworkInfo> &out) {
    data::StaticNetworkInfo info;
    if (!Record<data::StaticNetworkInfo>::read(r, info)) {
      return false;
    }
    out = info;
    return true;
  }
};

} // namespace miner_utils::lib::json

namespace miner_utils::lib {

std::expected<api::CoinInfo, JsonError> read_coin_info(const nlohmann::json &param) {
  return json::read_json_value<api::CoinInfo>(param);
}

std::expected<data::NetworkInfo, JsonError> read_network_info(const nlohmann::json &param) {
  // NetworkInfo is named here as an enum, so it is read through the EnumInfo table above instead
  // of as a record.
  return json::read_json_value<data::NetworkInfo, json::Enum<data::NetworkInfo>>(param);
}

std::expected<api::ClksAndVoltage, JsonError> read_clks_and_voltage(const nlohmann::json &param) {
  return json::read_json_value<api::ClksAndVoltage>(param);
}

std::expected<api::ChipTuneClks, JsonError> read_chip_tune_clks(const nlohmann::json &param) {
  return json::read_json_value<api::ChipTuneClks>(param);
}

} // namespace miner_utils::lib
