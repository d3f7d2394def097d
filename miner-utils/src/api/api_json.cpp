/*
 * Serialises the daemon's API responses to compact JSON by appending straight into one
 * std::string. Object writes its braces on construction and destruction and puts commas between
 * keys. A nested object is written by building an inner Object on the string its parent's key()
 * returns and letting it go out of scope before the next member; write_list does the same for
 * arrays. Members come out in call order. hb_data_f32_list_pretty and network_info_text produce
 * indented multi-line text instead.
 */
#include "miner_utils/api/api_json.hpp"

#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/data/data_json.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::api {
namespace {

using lib::write_f32;
using lib::write_string;

// Writes one compact object: members are separated by ',' as they are added.
class Object {
public:
  // The opening brace is written at once and the closing one by the destructor, so an Object must
  // be destroyed before anything after it is appended; the inner scopes in the response functions
  // exist for this.
  explicit Object(std::string &out) : out_(out) { out_ += '{'; }
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  ~Object() { out_ += '}'; }

  // Writes the separating comma, the quoted name and the colon, then returns the string so that
  // the caller appends exactly one value after it.
  std::string &key(std::string_view name) {
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
    write_string(out_, name);
    out_ += ':';
    return out_;
  }
  template <typename T> void integer(std::string_view name, T value) {
    // Integers use fmt's default formatting, so they appear unquoted and in decimal.
    fmt::format_to(std::back_inserter(key(name)), "{}", value);
  }
  void f32(std::string_view name, float value) { write_f32(key(name), value); }
  void text(std::string_view name, std::string_view value) { write_string(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  // An empty optional writes null under the same key; the member is never left out.
  template <typename T> void optional_integer(std::string_view name, const std::optional<T> &value) {
    if (value) {
      integer(name, *value);
    } else {
      key(name) += "null";
    }
  }

private:
  std::string &out_;
  bool first_ = true;
};

// Each item is written by write_item with a comma before all but the first, so an empty span gives
// [].
template <typename T, typename F> void write_list(std::string &out, std::span<const T> items, F write_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    write_item(out, items[i]);
  }
  out += ']';
}

void write_f32_list(std::string &out, std::span<const float> values) {
  write_list(out, values, [](std::string &o, float v) { write_f32(o, v); });
}

// A TupleF32 is written with the same code as any float list.
void write_tuple(std::string &out, const TupleF32 &t) { write_f32_list(out, t); }

void write_null(std::string &out) { out += "null"; }

// Writes an object with a single member: its name comes from json_member_name and its value is the
// error's fmt text, as in {"Name":"text"}.
template <typename E> void write_error_member(std::string &out, const E &e) {
  out += '{';
  write_string(out, json_member_name(e));
  out += ':';
  write_string(out, fmt::format("{}", e));
  out += '}';
}

void write_status(std::string &out, const MinerStatus &status) {
  Object o(out);
  o.text("Operating State", miner_state_name(status.operating_state));
  if (status.last_command) {
    o.text("Last Command", *status.last_command);
  } else {
    // A missing command is written as null, so the set of keys stays the same whichever way the
    // status stands.
    o.key("Last Command") += "null";
  }
  // There are three cases: no result gives null, a success gives {"Ok":null}, and a failure wraps
  // the error object as {"Err":{...}}.
  auto &result = o.key("Last Command Result");
  if (!status.last_command_result) {
    write_null(result);
  } else if (status.last_command_result->has_value()) {
    result += R"({"Ok":null})";
  } else {
    result += R"({"Err":)";
    write_error_object(result, status.last_command_result->error());
    result += '}';
  }
  auto &last_error = o.key("Last Error");
  if (status.last_error) {
    write_error_object(last_error, *status.last_error);
  } else {
    write_null(last_error);
  }
}

void write_stratum(std::string &out, const StratumParams &s) {
  Object o(out);
  o.integer("Config Id", s.config_id);
  o.text("Current Pool", s.current_pool);
  o.text("Current User", s.current_user);
  o.boolean("IsPoolConnected", s.is_pool_connected);
  o.f32("Average Latency", s.average_latency);
}

void write_session(std::string &out, const SessionParams &s) {
  Object o(out);
  o.integer("Startup Timestamp", s.startup_timestamp);
  o.text("Startup String", s.startup_string);
  o.integer("Uptime", s.uptime);
  o.optional_integer("Last Work Timestamp", s.last_work_timestamp);
  o.integer("WorkReceived", s.work_received);
  o.integer("Active HBs", s.active_hbs);
  // An absent average is written as null rather than as 0.
  if (s.average_mhs) {
    o.f32("Average MHs", *s.average_mhs);
  } else {
    o.key("Average MHs") += "null";
  }
  if (s.last_average_mhs) {
    // The text returned by hashrate_his_data_json is appended as the value exactly as it comes.
    o.key("LastAverageMHs") += lib::hashrate_his_data_json(*s.last_average_mhs);
  } else {
    o.key("LastAverageMHs") += "null";
  }
  o.integer("Accepted", s.accepted);
  o.integer("Rejected", s.rejected);
  o.integer("Submitted", s.submitted);
  o.optional_integer("Last Accepted Share Timestamp", s.last_accepted_share_timestamp);
  o.f32("Difficulty", s.difficulty);
}

void write_hashboard(std::string &out, const HashboardInfo &hb) {
  Object o(out);
  o.integer("Index", hb.index);
  o.f32("Input Voltage", hb.input_voltage);
  o.f32("Output Voltage", hb.output_voltage);
  o.f32("Input Current", hb.input_current);
  o.f32("Output Current", hb.output_current);
  o.f32("Input Power", hb.input_power);
  o.f32("Output Power", hb.output_power);
  o.f32("Temperature", hb.temperature);
  write_f32_list(o.key("Core Clock"), hb.core_clock);
  write_tuple(o.key("Hashrate"), hb.hashrate);
  o.f32("Core Clock Avg", hb.core_clock_avg);
}

void write_stratum_config(std::string &out, const config::StratumConfig &c) {
  Object o(out);
  o.text("pool", c.pool);
  o.text("login", c.login);
  o.text("password", c.password);
}

void write_hb_data_f32(std::string &out, const HbDataF32 &hb) {
  Object o(out);
  o.integer("Index", hb.index);
  write_f32_list(o.key("Data"), hb.data);
  o.f32("Total", hb.total);
}

template <typename T> void write_optional_list(std::string &out, const std::optional<std::vector<T>> &values) {
  if (!values) {
    write_null(out);
    return;
  }
  // bool lists are spelled out as true and false; every other element type goes through
  // write_f32_list, so its elements must convert to float.
  if constexpr (std::is_same_v<T, bool>) {
    out += '[';
    for (std::size_t i = 0; i < values->size(); ++i) {
      out += i > 0 ? "," : "";
      out += (*values)[i] ? "true" : "false";
    }
    out += ']';
  } else {
    write_f32_list(out, *values);
  }
}

void write_test_result(std::string &out, const TestResultData &r) {
  Object o(out);
  o.optional_integer("ID", r.id);
  o.optional_integer("NumChips", r.num_chips);
  if (r.pass_rate) {
    o.f32("PassRate", *r.pass_rate);
  } else {
    o.key("PassRate") += "null";
  }
  // Each of the three lists is null when absent and an array otherwise, so the key set stays
  // fixed.
  write_optional_list(o.key("Temps"), r.temps);
  write_optional_list(o.key("Voltages"), r.voltages);
  write_optional_list(o.key("PllStatus"), r.pll_status);
}

void write_text_list(std::string &out, std::span<const std::string> texts) {
  write_list(out, texts, [](std::string &o, const std::string &t) { write_string(o, t); });
}

} // namespace

std::string json_response(bool result, std::optional<std::string_view> error) {
  std::string out;
  {
    // Scoped so the closing brace is written before out is returned.
    Object o(out);
    o.boolean("result", result);
    if (error) {
      o.text("error", *error);
    } else {
      o.key("error") += "null";
    }
  }
  return out;
}

void write_error_object(std::string &out, const ApiError &e) { write_error_member(out, e); }
void write_error_object(std::string &out, const MinerError &e) { write_error_member(out, e); }

std::string serialize_summary_response(const SummaryResponse &s) {
  std::string out;
  // Reserved to save reallocations while the many members are appended; the string still grows
  // past this when needed.
  out.reserve(2048);
  {
    Object o(out);
    write_status(o.key("Status"), s.status);
    o.text("Hostname", s.hostname);
    {
      Object preset(o.key("PresetInfo"));
      preset.integer("Target Power", s.preset_info.target_power);
    }
    o.text("Software", s.software);
    {
      Object mining(o.key("Mining"));
      mining.text("Coin", s.mining.coin);
      mining.text("Algorithm", s.mining.algorithm);
    }
    write_stratum(o.key("Stratum"), s.stratum);
    write_session(o.key("Session"), s.session);
    // The span is built explicitly because write_list cannot deduce T from a vector.
    write_list(o.key("HBs"), std::span<const HashboardInfo>(s.hbs), write_hashboard);
    {
      Object fans(o.key("Fans"));
      fans.optional_integer("Fans Speed", s.fans.fans_speed);
    }
    {
      Object rpm(o.key("Fans Rpm"));
      rpm.optional_integer("Fans Speed 1", s.fans_rpm.fans_speed_1);
      rpm.optional_integer("Fans Speed 2", s.fans_rpm.fans_speed_2);
      rpm.optional_integer("Fans Speed 3", s.fans_rpm.fans_speed_3);
      rpm.optional_integer("Fans Speed 4", s.fans_rpm.fans_speed_4);
    }
    {
      Object misc(o.key("Misc"));
      misc.boolean("Locate Miner State", s.misc.locate_miner_state);
      misc.boolean("Append Unique Id To Worker", s.misc.append_unique_id_to_worker);
      misc.f32("Shutdown Temp", s.misc.shutdown_temp);
    }
    write_list(o.key("StratumConfigs"), std::span<const config::StratumConfig>(s.stratum_configs),
               write_stratum_config);
    {
      Object autotune(o.key("Autotune Info"));
      autotune.boolean("Autotune Enable", s.autotune_info.autotune_enable);
      autotune.text("Autotune Algorithm", config::autotune_algorithm_name(s.autotune_info.autotune_algorithm));
      autotune.f32("Operating Temp", s.autotune_info.operating_temp);
    }
    data::write_json(o.key("Power Supply Stats"), s.power_supply_stats);
  }
  return out;
}

std::string hb_data_f32_list(std::span<const HbDataF32> boards) {
  std::string out;
  write_list(out, boards, write_hb_data_f32);
  return out;
}

std::string hb_data_f32_list_pretty(std::span<const HbDataF32> boards) {
  // Empty input gives [] on one line. Otherwise each board is a block indented in steps of two
  // spaces, with each Data value on its own line.
  if (boards.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (std::size_t b = 0; b < boards.size(); ++b) {
    const auto &hb = boards[b];
    // The doubled braces are literal braces in fmt, so this writes the board's opening brace and
    // its Index line.
    out += fmt::format("  {{\n    \"Index\": {},\n    \"Data\": ", hb.index);
    if (hb.data.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < hb.data.size(); ++i) {
        out += "      ";
        write_f32(out, hb.data[i]);
        // A comma follows every value but the last.
        out += i + 1 < hb.data.size() ? ",\n" : "\n";
      }
      out += "    ]";
    }
    out += ",\n    \"Total\": ";
    write_f32(out, hb.total);
    // A comma follows every board's closing brace but the last one's.
    out += b + 1 < boards.size() ? "\n  },\n" : "\n  }\n";
  }
  out += ']';
  return out;
}

std::string hb_data_tuple_list(std::span<const HbDataTupleF32> boards) {
  std::string out;
  write_list(out, boards, [](std::string &o, const HbDataTupleF32 &hb) {
    Object obj(o);
    obj.integer("Index", hb.index);
    // The Data and Total values are tuples, so Data becomes an array of arrays.
    write_list(obj.key("Data"), std::span<const TupleF32>(hb.data), write_tuple);
    write_tuple(obj.key("Total"), hb.total);
  });
  return out;
}

std::string history_response(std::span<const HashrateHisData> points) {
  // The list is wrapped as {"History":[...]}, each point's text appended as hashrate_his_data_json
  // returns it.
  std::string out = R"({"History":)";
  write_list(out, points, [](std::string &o, const HashrateHisData &p) { o += lib::hashrate_his_data_json(p); });
  out += '}';
  return out;
}

std::string total_hashrate_list(std::span<const data::HashrateSample> samples) {
  std::string out;
  // Each sample is appended by data::write_json, and commas go between samples.
  write_list(out, samples, [](std::string &o, const data::HashrateSample &s) { data::write_json(o, s); });
  return out;
}

std::string capabilities_response(const CapabilitiesResponse &caps) {
  std::string out;
  {
    Object o(out);
    o.text("Model", caps.model);
    o.integer("Max HBs", caps.max_hbs);
    // The texts are written as quoted, escaped JSON strings, so a name with a quote in it stays
    // valid.
    write_text_list(o.key("Coins"), caps.coins);
    write_text_list(o.key("Display"), caps.display);
    write_list(o.key("Tune Presets"), std::span<const TuneOption>(caps.tune_presets),
               [](std::string &out2, const TuneOption &t) {
                 Object preset(out2);
                 preset.integer("voltage", t.voltage);
                 preset.integer("clk", t.clk);
                 preset.f32("hashrate", t.hashrate);
                 preset.optional_integer("power", t.power);
               });
    data::write_json(o.key("Temp Sensor Info"), caps.temp_sensor_info);
    auto &psu = o.key("Psu Info");
    if (caps.psu_info) {
      data::write_json(psu, *caps.psu_info);
    } else {
      write_null(psu);
    }
  }
  return out;
}

std::string test_results_ok(std::span<const TestResultData> results) {
  // The results are wrapped as {"Ok":[...]}.
  std::string out = R"({"Ok":)";
  write_list(out, results, write_test_result);
  out += '}';
  return out;
}

std::string ipv4_text(const data::Ipv4Addr &addr) {
  // Elements 0 to 3 are joined with dots, as in 192.168.1.10.
  return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
}

std::string network_info_json(const data::NetworkInfo &network) {
  // Any value that is not the static variant is written as the JSON string "dhcp". A static one is
  // {"static":{...}}, with dns2 null when absent.
  const auto *s = std::get_if<data::StaticNetworkInfo>(&network);
  if (s == nullptr) {
    return R"("dhcp")";
  }
  std::string out = R"({"static":)";
  {
    Object o(out);
    o.text("address", ipv4_text(s->address));
    o.text("netmask", ipv4_text(s->netmask));
    o.text("gateway", ipv4_text(s->gateway));
    o.text("dns", ipv4_text(s->dns));
    if (s->dns2) {
      o.text("dns2", ipv4_text(*s->dns2));
    } else {
      o.key("dns2") += "null";
    }
  }
  out += '}';
  return out;
}

// Returns a JSON string value that holds indented text, not a JSON object. Every field goes
// through the optional-taking line, so plain addresses are wrapped into optionals, and only an
// absent one shows null.
nlohmann::json network_info_text(const data::NetworkInfo &network) {
  const auto *s = std::get_if<data::StaticNetworkInfo>(&network);
  if (s == nullptr) {
    return "dhcp";
  }
  const auto line = [](std::string_view key, const std::optional<data::Ipv4Addr> &addr) {
    // Each line is two spaces, the quoted key, a colon and the quoted address or null, such as
    // "dns2": null.
    return fmt::format("  \"{}\": {}", key, addr ? fmt::format("\"{}\"", ipv4_text(*addr)) : "null");
  };
  return fmt::format("{{\n{},\n{},\n{},\n{},\n{}\n}}", line("address", s->address), line("netmask", s->netmask),
                     line("gateway", s->gateway), line("dns", s->dns), line("dns2", s->dns2));
}

} // namespace miner_utils::api
