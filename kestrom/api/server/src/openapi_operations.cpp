// The documented routes: one row per operation, in creation order. Every operation follows one
// template; the rows hold only what differs.

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "openapi_forms.hpp"

namespace miner_utils::api::openapi {
namespace {

// The password of every request example.
constexpr std::string_view EXAMPLE_PASSWORD = "rosehip";

// A schema in short form: "string", "integer/int64" (type/format), "#Name" (a reference),
// "[#Name]" (an array of references).
struct Content {
  // Media type of the content, used as the key of the content map, for example "application/json".
  std::string_view type;
  // Short-form schema, expanded by schema_of.
  std::string_view schema;
};

// Default reply of every row that sets none: JSON described by the JsonResponse entry that the
// component schemas define.
constexpr Content JSON_RESPONSE{"application/json", "#JsonResponse"};

// One route of the table; designated initializers leave every unset member at the default given
// here.
struct OperationRow {
  // Get rows get no requestBody; the method also picks the operation's tag.
  HttpMethod method;
  // Key under doc.paths; /network and /autotune each appear in one POST row and one GET row, so
  // those two paths end up holding two operations.
  std::string_view path;
  // Written as "operationId".
  std::string_view operation_id;
  // Written as "summary" and also used as the start of "description".
  std::string_view summary;
  // The text after the summary's blank line; empty when the description is the summary.
  std::string_view more{};
  // POST only: the request body, and its example "param" as JSON text (empty: null).
  Content body{};
  // Parsed as JSON, so "0" becomes the integer 0 and "true" the boolean true, and the example
  // keeps the JSON type.
  std::string_view param{};
  // Description of the single 200 response.
  std::string_view response{"Response status"};
  // Content of the 200 response; rows that return data override JSON_RESPONSE with their own
  // record or plain text.
  Content reply{JSON_RESPONSE};
};

// Built as a constexpr table, which works because every member is a string_view, an enum or a
// Content of string_views; a row beyond 33 is a compile error, and the row order is the order the
// operations are added to the document.
constexpr std::array<OperationRow, 33> operations() {
  using enum HttpMethod;
  return {{
      {.method = Post,
       .path = "/coin",
       .operation_id = "set_coin_pool_login",
       .summary = "Set the mining config of the miner",
       .more = "Supports up to 3 stratum_configs",
       .body = {"text/plain", "string"},
       .param =
           R"({"coin": "Btc", "stratum_configs": [{"pool": "", "login": "", "password": ""}], "unique_id": true})"},
      {.method = Post,
       .path = "/reboot",
       .operation_id = "reboot",
       .summary = "Provide unsigned integer in param to specify a delay in seconds before the reboot",
       .more = "Provide 0 to reboot instantly",
       .body = {"text/plain", "integer/int64"},
       .param = "0"},
      {.method = Post,
       .path = "/softreboot",
       .operation_id = "soft_reset",
       .summary = "Softreboot the miner",
       .body = {"text/plain", "string"}},
      {.method = Post,
       .path = "/authenticate",
       .operation_id = "authenticate",
       .summary = "Authenticate the controls towards the miner",
       .body = {"text/plain", "string"},
       .response = "Authenticate succesful"},
      {.method = Post,
       .path = "/id",
       .operation_id = "set_unique_id",
       .summary = "Set status of the unique id",
       .more = "True for unique, false for non unique",
       .body = {"text/plain", "boolean"},
       .param = "true"},
      {.method = Post,
       .path = "/password",
       .operation_id = "change_password",
       .summary = "Set a new password for the miner. param contains the new password",
       .body = {"text/plain", "string"},
       .param = R"("")"},
      {.method = Post,
       .path = "/miner",
       .operation_id = "miner_cmd",
       .summary = "Autostart or stop the mining program",
       .body = {"application/json", "#OpState"},
       .param = R"("Autostart")"},
      {.method = Post,
       .path = "/fanspeed",
       .operation_id = "set_fan_speed",
       .summary = "Manually set the fan speed of the miner",
       .more = "Provide a string from 1-100. Note: if the speed sent is too low, it will automatically be set to the "
               "minimum of the current operating mode",
       .body = {"text/plain", "integer/int32"},
       .param = "100"},
      {.method = Post,
       .path = "/tune",
       .operation_id = "change_clks_and_voltages",
       .summary = "Change the clock and voltage of the miner",
       .more = "if the clock and voltage is too high, it will automatically be set to a maximum of 1000MHz and 15v "
               "respectively",
       .body = {"application/json", "#ClksAndVoltage"},
       .param = R"({"clks": "", "voltage": ""})"},
      {.method = Post,
       .path = "/shutdowntemp",
       .operation_id = "change_shutdown_temp",
       .summary = "Change the shutdown temperature threshold of the miner",
       .more = "The default is set to 95c",
       .body = {"text/plain", "integer"},
       .param = "95"},
      {.method = Post,
       .path = "/tune/voltage",
       .operation_id = "change_voltage",
       .summary = "Change only the voltage of the miner (in Millivolts)",
       .body = {"text/plain", "integer"},
       .param = "13000"},
      {.method = Post,
       .path = "/tune/clock/all",
       .operation_id = "change_all_clks",
       .summary = "Change only the clocks of the chips in the miner",
       .body = {"text/plain", "number/float"},
       .param = "550"},
      {.method = Post,
       .path = "/tune/clock/chip",
       .operation_id = "change_chip_clks",
       .summary = "Change only the clocks for each chip for each hashboard in the miner",
       .more = "Pass the chip id and the target value",
       .body = {"application/json", "#ChipTuneClksUsizeF32"},
       .param = R"({"v": [[[0, 0.0], [5, 0.0]], [[7, 0.0], [124, 0.0]], [[48, 0.0]]]})"},
      {.method = Post,
       .path = "/clearhashrate",
       .operation_id = "clear_hashrate",
       .summary = "Clears the hashrate data collected by the miner",
       .body = {"text/plain", "string"}},
      {.method = Post,
       .path = "/network",
       .operation_id = "change_network",
       .summary = "Change the network of the miner",
       .body = {"application/json", "#NetworkInfo"},
       .param = R"({"address": "192.168.0.0", "netmask": "255.255.255.0", "gateway": "192.168.0.0",
                 "dns": "192.168.0.0", "dns2": "192.168.0.0"})"},
      {.method = Post,
       .path = "/autotune",
       .operation_id = "set_autotune_state",
       .summary = "Set the autotune config of the miner",
       .body = {"text/plain", "boolean"},
       .param = "true",
       .response = "The current auto tune status in boolean of the miner"},
      {.method = Post,
       .path = "/autotune/algo",
       .operation_id = "change_autotune_algo",
       .summary = "Set the auto tuning algorithm for the miner",
       .body = {"application/json", "#AutotuneAlgorithm"},
       .param = R"("AutoFan")"},
      {.method = Post,
       .path = "/autotune/operatingtemp",
       .operation_id = "change_operating_temp",
       .summary = "Set the temperature during operating",
       .body = {"text/plain", "integer"},
       .param = "75"},
      {.method = Get,
       .path = "/summary",
       .operation_id = "generate_summary_response",
       .summary = "Returns generic readable data for the miner.",
       .more = "Returns general data includes software, status, hostname, ect.",
       .response = "General information of the miner",
       .reply = {"application/json", "#SummaryResponse"}},
      {.method = Get,
       .path = "/capabilities",
       .operation_id = "generate_capabilities_response",
       .summary = "Provides miner model and all available coins and performance presets.",
       .response = "Capabilities of the miner",
       .reply = {"application/json", "#CapabilitiesResponse"}},
      {.method = Get,
       .path = "/history",
       .operation_id = "generate_history_response",
       .summary = "Returns pool hashrate history",
       .more = "Returns hashrate data polled every one hour for up to the past 48 hrs.",
       .response = "Pool hashrate history in the past 48 hours",
       .reply = {"application/json", "#HistoryResponse"}},
      {.method = Get,
       .path = "/log",
       .operation_id = "generate_log_response",
       .summary = "Returns the log of the miner.",
       .response = "Log of the miner",
       .reply = {"text/plain", "string"}},
      {.method = Get,
       .path = "/hashrate/history",
       .operation_id = "generate_total_hashrate_history",
       .summary = "Returns the realtime hashrate",
       .more = "Returns realtime hashrate for the rig every 5 seconds for up to 1 hour",
       .response = "Hashrate for all boards",
       .reply = {"application/json", "[#TotalHashrate]"}},
      {.method = Get,
       .path = "/clocks",
       .operation_id = "generate_clocks_response",
       .summary = "Returns the clock per chip",
       .more = "Returns the clock per chip for each hashboard",
       .response = "Individual chip clock for all boards",
       .reply = {"application/json", "[#HbDataF32]"}},
      {.method = Get,
       .path = "/hashrate",
       .operation_id = "generate_hashrate",
       .summary = "Returns the hashrate per chip",
       .more = "Returns the hashrate per chip for each hashboard and hashrate difference compared to theoretical "
               "hashrate",
       .response = "Hashrate for all boards",
       .reply = {"application/json", "[#HbDataTupleF32]"}},
      {.method = Get,
       .path = "/temps",
       .operation_id = "generate_temps_response",
       .summary = "Returns the temperature sensor data collected by the miner",
       .response = "Temperature sensor data of the miner",
       .reply = {"application/json", "[#HbDataF32]"}},
      {.method = Get,
       .path = "/teststatus",
       .operation_id = "generate_teststatus_response",
       .summary = "Returns the TestResult data collected by the tester",
       .response = "TestResult data of the tester",
       // Names no schema entry: API clients already read the document with this reference.
       .reply = {"application/json", "[#TestRD]"}},
      {.method = Get,
       .path = "/voltages",
       .operation_id = "generate_voltages_response",
       .summary = "Returns the voltage data collected by the miner",
       .response = "Voltage data of the miner",
       .reply = {"application/json", "[#HbDataF32]"}},
      {.method = Get,
       .path = "/network",
       .operation_id = "generate_network_response",
       .summary = "Returns the network type",
       .response = "Current network type of the miner",
       .reply = {"application/json", "#NetworkInfo"}},
      {.method = Get,
       .path = "/autotune",
       .operation_id = "get_autotune_state",
       .summary = "Returns the current auto tune status",
       .response = "The current auto tune status in boolean of the miner",
       .reply = {"text/plain", "boolean"}},
      {.method = Get,
       .path = "/network/mac",
       .operation_id = "generate_mac_address",
       .summary = "Returns the mac address of the miner",
       .response = "Mac address of the miner",
       .reply = {"text/plain", "string"}},
      {.method = Post,
       .path = "/identify",
       .operation_id = "identify",
       .summary = "Identify the miner",
       .more = "Turn the LED on",
       .body = {"text/plain", "boolean"},
       .param = "true"},
      {.method = Post,
       .path = "/systemupdate",
       .operation_id = "update_system",
       .summary = "Update the system",
       .body = {"text/plain", "boolean"},
       .param = "true"},
  }};
}

// Evaluated once at compile time; add_operations only reads it.
constexpr std::array<OperationRow, 33> OPERATIONS = operations();

// Expands a short form recursively; for example, "[#TotalHashrate]" drops its brackets,
// "#TotalHashrate" becomes a reference, and the result is {"type": "array", "items": {"$ref":
// "#/components/schemas/TotalHashrate"}}.
Json schema_of(std::string_view form) {
  // The last character is dropped unchecked, so a form that starts with "[" must end with "]".
  if (form.starts_with('[')) {
    return list_of(schema_of(form.substr(1, form.size() - 2)));
  }
  if (form.starts_with('#')) {
    return ref(form.substr(1));
  }
  Json j = Json::object();
  // For "string", find returns npos, substr(0, npos) keeps the whole text, and no "format" is
  // written; for "integer/int32" the type is "integer" and the format is "int32".
  const auto slash = form.find('/');
  j["type"] = form.substr(0, slash);
  if (slash != std::string_view::npos) {
    j["format"] = form.substr(slash + 1);
  }
  return j;
}

// Returns {content.type: {"schema": ..., "example": ...}}; with a null example, as for every
// response, the "example" member is left out.
Json media(const Content &content, const Json *example = nullptr) {
  Json type = Json::object();
  type["schema"] = schema_of(content.schema);
  if (example != nullptr) {
    // The example is copied from the caller's object, which stays untouched.
    type["example"] = *example;
  }
  Json map = Json::object();
  map[content.type] = std::move(type);
  return map;
}

// Members are set in this sequence: tags, summary, description, operationId, requestBody (POST
// only), responses, deprecated.
Json operation(const OperationRow &row) {
  Json op = Json::object();
  // Any method other than Get is tagged "post".
  op["tags"] = Json::array({row.method == HttpMethod::Get ? "get" : "post"});
  op["summary"] = row.summary;
  // For example, the /reboot row gives its summary, a blank line, then "Provide 0 to reboot
  // instantly"; rows without more text repeat the summary.
  op["description"] = row.more.empty() ? std::string(row.summary) : fmt::format("{}\n\n{}", row.summary, row.more);
  op["operationId"] = row.operation_id;
  // Only POST operations carry a request body; the body and param of a Get row are never read.
  if (row.method == HttpMethod::Post) {
    std::optional<nlohmann::json> param;
    // An empty text leaves the optional unset instead of being parsed, since parsing empty input
    // throws.
    if (!row.param.empty()) {
      // A constant of this table; a typo is a programming error caught by every test.
      param = nlohmann::json::parse(row.param);
    }
    // Built once per row from the parsed param and the shared example password, then copied into
    // the content map by media.
    const Json example = example_request_json(std::move(param), EXAMPLE_PASSWORD);
    Json body = Json::object();
    body["content"] = media(row.body, &example);
    // Every POST operation declares its body as required.
    body["required"] = true;
    op["requestBody"] = std::move(body);
  }
  Json response = Json::object();
  response["description"] = row.response;
  response["content"] = media(row.reply);
  Json responses = Json::object();
  // Each operation documents exactly one response, keyed "200".
  responses["200"] = std::move(response);
  op["responses"] = std::move(responses);
  // Every operation is written as not deprecated.
  op["deprecated"] = false;
  return op;
}

} // namespace

// Turns each row of OPERATIONS, in table order, into one operation object under its path and
// method.
void add_operations(OpenApiDoc &doc) {
  for (const auto &row : OPERATIONS) {
    // A second operation on a path joins the first; one of the same method replaces it.
    doc.paths[std::string(row.path)][row.method] = operation(row);
  }
}

} // namespace miner_utils::api::openapi
