#include "miner_utils/api/openapi_doc.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform_linux/platform.hpp"
#include "sim/scratch_root.hpp"
#include "sim/stand_ins.hpp"

namespace {

using miner_utils::api::build_openapi_doc;
using miner_utils::api::openapi_doc_text;
using Json = nlohmann::ordered_json;

// The document as the simulated machine's daemon writes it: the real command runner, confined to
// the simulator's stand-ins.
std::string sim_doc_text() {
  const sim::ScratchRoot root;
  const sim::StandIns stand_ins(root.dir());
  return openapi_doc_text(build_openapi_doc(*stand_ins.commands(platform_linux::system_commands())));
}

class OpenApiDocTest : public ::testing::Test {
protected:
  // Runs once before the first test in the suite. The text is kept as written, and doc_ is parsed
  // from it, so both views always describe the same document.
  static void SetUpTestSuite() {
    text_ = new std::string(sim_doc_text());
    doc_ = new Json(Json::parse(*text_));
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, after the last test in the suite.
    delete doc_;
    delete text_;
  }
  static const Json &doc() { return *doc_; }
  // Looks a name up under components/schemas of the parsed document.
  static const Json &schema(const std::string &name) { return doc()["components"]["schemas"][name]; }

private:
  // Inline statics need no definition outside the class. They stay null until SetUpTestSuite runs.
  static inline std::string *text_ = nullptr;
  static inline Json *doc_ = nullptr;

protected:
  static const std::string &text() { return *text_; }
};

// Reviewed once against the document's tables, then frozen: any change to the document shows here.
TEST_F(OpenApiDocTest, WholeDocumentMatchesTheFrozenCopy) {
  // API_DOC_GOLDEN is a path supplied to the build. A read failure stops the test and prints the
  // error message.
  const auto golden = common::read_file(API_DOC_GOLDEN);
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(text(), *golden);
  // The opening shows two-space indentation. The ending "\n}" shows the text ends at the closing
  // brace with no final line feed.
  EXPECT_TRUE(text().starts_with("{\n  \"openapi\": \"3.0.3\",\n  \"info\": {"));
  EXPECT_TRUE(text().ends_with("\n}"));
}

TEST_F(OpenApiDocTest, TopLevelMembersInOrder) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : doc().items()) {
    keys.push_back(key);
  }
  // Member order is checked, so the comparison is against a vector and not a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "info", "servers", "paths", "components"}));
  EXPECT_EQ(doc()["info"].dump(), R"({"title":"Veltrin Dravik API","contact":{"email":"support@example.com"},)"
                                  R"("version":"0.16.4"})");
  EXPECT_EQ(doc()["servers"].dump(), R"([{"url":"http://10.0.0.7:4028"}])");
  // components has exactly one member, which is the schemas object that schema() reads.
  EXPECT_EQ(doc()["components"].size(), 1U);
}

// Paths sort by bytes, so a path sorts before any path it prefixes, as "/tune" does before
// "/tune/clock/all". "/hashrate/history" sorts before "/history" because its third byte, 'a', is
// lower than 'i'.
TEST_F(OpenApiDocTest, ThirtyOnePathsInByteOrder) {
  std::vector<std::string> paths;
  for (const auto &[path, item] : doc()["paths"].items()) {
    paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/authenticate",
                       "/autotune",
                       "/autotune/algo",
                       "/autotune/operatingtemp",
                       "/capabilities",
                       "/clearhashrate",
                       "/clocks",
                       "/coin",
                       "/fanspeed",
                       "/hashrate",
                       "/hashrate/history",
                       "/history",
                       "/id",
                       "/identify",
                       "/log",
                       "/miner",
                       "/network",
                       "/network/mac",
                       "/password",
                       "/reboot",
                       "/shutdowntemp",
                       "/softreboot",
                       "/summary",
                       "/systemupdate",
                       "/temps",
                       "/teststatus",
                       "/tune",
                       "/tune/clock/all",
                       "/tune/clock/chip",
                       "/tune/voltage",
                       "/voltages",
                   }));
}

// One expected operation, found under paths[path][method].
struct OperationCase {
  std::string path;
  std::string method;
  std::string operation_id;
  std::string content_type; // the request body's for POST, the reply's for GET
  std::string schema;       // of that content, compact
};

TEST_F(OpenApiDocTest, EveryOperationInItsPlace) {
  // The reference is left unclosed, so each use appends the closing quote and brace or nests it
  // inside a larger object.
  const std::string ref = R"({"$ref":"#/components/schemas/)";
  // For example, list("TestRD") gives
  // {"type":"array","items":{"$ref":"#/components/schemas/TestRD"}}.
  const auto list = [&](std::string name) { return R"({"type":"array","items":)" + ref + name + "\"}}"; };
  const std::vector<OperationCase> cases{
      {"/authenticate", "post", "authenticate", "text/plain", R"({"type":"string"})"},
      {"/autotune", "get", "get_autotune_state", "text/plain", R"({"type":"boolean"})"},
      {"/autotune", "post", "set_autotune_state", "text/plain", R"({"type":"boolean"})"},
      {"/autotune/algo", "post", "change_autotune_algo", "application/json", ref + "AutotuneAlgorithm\"}"},
      {"/autotune/operatingtemp", "post", "change_operating_temp", "text/plain", R"({"type":"integer"})"},
      {"/capabilities", "get", "generate_capabilities_response", "application/json", ref + "CapabilitiesResponse\"}"},
      {"/clearhashrate", "post", "clear_hashrate", "text/plain", R"({"type":"string"})"},
      {"/clocks", "get", "generate_clocks_response", "application/json", list("HbDataF32")},
      {"/coin", "post", "set_coin_pool_login", "text/plain", R"({"type":"string"})"},
      {"/fanspeed", "post", "set_fan_speed", "text/plain", R"({"type":"integer","format":"int32"})"},
      {"/hashrate", "get", "generate_hashrate", "application/json", list("HbDataTupleF32")},
      {"/hashrate/history", "get", "generate_total_hashrate_history", "application/json", list("TotalHashrate")},
      {"/history", "get", "generate_history_response", "application/json", ref + "HistoryResponse\"}"},
      {"/id", "post", "set_unique_id", "text/plain", R"({"type":"boolean"})"},
      {"/identify", "post", "identify", "text/plain", R"({"type":"boolean"})"},
      {"/log", "get", "generate_log_response", "text/plain", R"({"type":"string"})"},
      {"/miner", "post", "miner_cmd", "application/json", ref + "OpState\"}"},
      {"/network", "get", "generate_network_response", "application/json", ref + "NetworkInfo\"}"},
      {"/network", "post", "change_network", "application/json", ref + "NetworkInfo\"}"},
      {"/network/mac", "get", "generate_mac_address", "text/plain", R"({"type":"string"})"},
      {"/password", "post", "change_password", "text/plain", R"({"type":"string"})"},
      {"/reboot", "post", "reboot", "text/plain", R"({"type":"integer","format":"int64"})"},
      {"/shutdowntemp", "post", "change_shutdown_temp", "text/plain", R"({"type":"integer"})"},
      {"/softreboot", "post", "soft_reset", "text/plain", R"({"type":"string"})"},
      {"/summary", "get", "generate_summary_response", "application/json", ref + "SummaryResponse\"}"},
      {"/systemupdate", "post", "update_system", "text/plain", R"({"type":"boolean"})"},
      {"/temps", "get", "generate_temps_response", "application/json", list("HbDataF32")},
      {"/teststatus", "get", "generate_teststatus_response", "application/json", list("TestRD")},
      {"/tune", "post", "change_clks_and_voltages", "application/json", ref + "ClksAndVoltage\"}"},
      {"/tune/clock/all", "post", "change_all_clks", "text/plain", R"({"type":"number","format":"float"})"},
      {"/tune/clock/chip", "post", "change_chip_clks", "application/json", ref + "ChipTuneClksUsizeF32\"}"},
      {"/tune/voltage", "post", "change_voltage", "text/plain", R"({"type":"integer"})"},
      {"/voltages", "get", "generate_voltages_response", "application/json", list("HbDataF32")},
  };
  // Every member of a path item is counted as an operation. With 31 paths and 33 cases, exactly
  // two paths carry both get and post, and nothing else may sit in a path item.
  std::size_t operations = 0;
  for (const auto &[path, item] : doc()["paths"].items()) {
    operations += item.size();
  }
  EXPECT_EQ(operations, cases.size());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + " " + c.method);
    const auto &item = doc()["paths"][c.path];
    ASSERT_TRUE(item.contains(c.method));
    // When a path has both methods, get must come first. When a path has one method, that method
    // is its first and only key.
    EXPECT_EQ(item.begin().key(), item.size() == 2 ? "get" : c.method);
    const auto &op = item[c.method];
    EXPECT_EQ(op["operationId"], c.operation_id);
    // Each operation is tagged with its own method name.
    EXPECT_EQ(op["tags"], Json::array({c.method}));
    EXPECT_EQ(op["deprecated"], false);
    const auto &reply = op["responses"]["200"]["content"];
    // Each operation has a single 200 response holding one content type.
    ASSERT_EQ(op["responses"].size(), 1U);
    ASSERT_EQ(reply.size(), 1U);
    // Each POST takes a required request body of the case's type and schema, and always replies
    // with a JsonResponse in application/json.
    if (c.method == "post") {
      const auto &content = op["requestBody"]["content"];
      ASSERT_EQ(content.size(), 1U);
      EXPECT_EQ(content.begin().key(), c.content_type);
      EXPECT_EQ(content.begin().value()["schema"].dump(), c.schema);
      EXPECT_EQ(op["requestBody"]["required"], true);
      EXPECT_EQ(reply.dump(), R"({"application/json":{"schema":)" + ref + "JsonResponse\"}}}");
    } else {
      // A GET has no request body. The case's content type and schema describe its reply instead.
      EXPECT_FALSE(op.contains("requestBody"));
      EXPECT_EQ(reply.begin().key(), c.content_type);
      EXPECT_EQ(reply.begin().value()["schema"].dump(), c.schema);
    }
  }
}

// The one operation the document's own description prints in full.
TEST_F(OpenApiDocTest, CoinOperationText) {
  // The block starts at four spaces of indentation, which fixes its depth under "paths". The
  // trailing comma shows that another path follows "/coin".
  constexpr std::string_view COIN = R"(
    "/coin": {
      "post": {
        "tags": [
          "post"
        ],
        "summary": "Set the mining config of the miner",
        "description": "Set the mining config of the miner\n\nSupports up to 3 stratum_configs",
        "operationId": "set_coin_pool_login",
        "requestBody": {
          "content": {
            "text/plain": {
              "schema": {
                "type": "string"
              },
              "example": {
                "param": {
                  "coin": "Btc",
                  "stratum_configs": [
                    {
                      "login": "",
                      "password": "",
                      "pool": ""
                    }
                  ],
                  "unique_id": true
                },
                "password": "rosehip"
              }
            }
          },
          "required": true
        },
        "responses": {
          "200": {
            "description": "Response status",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/JsonResponse"
                }
              }
            }
          }
        },
        "deprecated": false
      }
    },
)";
  // Matched as a substring of the whole text, so indentation, member order and escaping must all
  // match byte for byte.
  EXPECT_NE(text().find(COIN), std::string::npos);
}

TEST_F(OpenApiDocTest, ExamplesKeepTheirNumberForms) {
  // Returns the example from a POST's single request content type, printed compactly.
  const auto example = [&](const char *path) {
    return doc()["paths"][path]["post"]["requestBody"]["content"].begin().value()["example"].dump();
  };
  // Chip indexes stay integers while clock values stay floats printed as 0.0, so an example that
  // turned 0.0 into 0 would fail here.
  EXPECT_EQ(example("/tune/clock/chip"),
            R"({"param":{"v":[[[0,0.0],[5,0.0]],[[7,0.0],[124,0.0]],[[48,0.0]]]},"password":"rosehip"})");
  EXPECT_EQ(example("/tune/clock/all"), R"({"param":550,"password":"rosehip"})");
  // A parameter that carries no value is written as null, not left out.
  EXPECT_EQ(example("/softreboot"), R"({"param":null,"password":"rosehip"})");
  EXPECT_EQ(example("/password"), R"({"param":"","password":"rosehip"})");
}

TEST_F(OpenApiDocTest, ErrorEnumerationsFromTheErrorTypes) {
  const std::vector<std::string> miner{
      R"({"UnknownError":"User clock setting is out of bounds"})",
      R"({"UnknownError":"missing mpsc receiver"})",
      R"({"UnknownError":"mpsc tx disconnected"})",
      R"({"UnknownError":"there is no hashboard connected"})",
      R"({"UartReadError":"uart read error chip_id 0"})",
      R"({"UnknownError":"parsing project from string failed"})",
      R"({"UnknownError":"parsing chip type from string failed"})",
      R"({"UnknownError":"parsing test from string failed"})",
      R"({"UnknownError":"parsing coin from string failed"})",
      R"({"UnknownError":"parsing network from string failed"})",
      R"({"UnknownError":"no config file specified"})",
      R"({"UnknownError":"synchronizing with hashboard took too long"})",
      R"({"UnknownError":"haven't received new work in the last 5min"})",
      R"({"UnknownError":"chip detect failed"})",
      R"({"UnknownError":"board type undefined"})",
      R"({"UnknownError":"Bad Solution"})",
      R"({"ShutdownTempReached":"hb0 reached shutdown temp"})",
      R"({"UnknownError":"Shutdown during initialization"})",
      R"({"LockPllFailed":"hb0 PLLs failed to lock"})",
      R"({"MissingCliParam":""})",
      R"({"ClkDivError":""})",
      R"({"UnknownError":""})",
  };
  const std::vector<std::string> api{
      R"({"ApiError":"Missing param"})",
      R"({"ApiError":"Authentication failed"})",
      R"({"ApiError":"Reboot failed"})",
      R"({"ApiError":"Password change failed"})",
      R"({"ApiError":"Invalid multipart post request"})",
      R"({"ApiError":"Invalid update file checksum"})",
      R"({"ApiError":"OS update failed"})",
      R"({"ApiError":"Last command is still pending"})",
      R"({"ApiError":"Bad boot flag for partition"})",
      R"({"ApiError":"No boot device detected"})",
      R"({"ApiError":"Incorrect number of files in system update zip"})",
      R"({"ApiError":"Incorrect file type in system update zip"})",
      R"({"ApiError":"File extraction failed"})",
      R"({"ApiError":"System update failed"})",
      R"({"InvalidMethod":""})",
      R"({"InvalidUrl":""})",
      R"({"ApiError":"PSU Info Not Detected"})",
      R"({"UnknownError":""})",
  };
  // Each enumeration value is a string whose content is itself JSON text naming an error variant
  // and its message. Order is checked too.
  EXPECT_EQ(schema("MinerError")["enum"].get<std::vector<std::string>>(), miner);
  EXPECT_EQ(schema("ApiError")["enum"].get<std::vector<std::string>>(), api);
  // 54 is the plain character count of the first entry, which shows the vector holds the decoded
  // text with no escape characters.
  EXPECT_EQ(miner.front().size(), 54U);
  // The entry {"InvalidMethod":""} is 20 characters long.
  EXPECT_EQ(api[14].size(), 20U);
  // Written as JSON strings, their inner quotes escaped.
  EXPECT_NE(text().find(R"("{\"UnknownError\":\"User clock setting is out of bounds\"}",)"), std::string::npos);
}

TEST_F(OpenApiDocTest, NetworkInfoStaticTextEscaped) {
  // The second enumeration value is an indented JSON object stored as a single string, so its line
  // breaks appear as \n and its quotes as \". The block must sit at eight spaces of indentation.
  EXPECT_NE(text().find(R"(        "enum": [
          "dhcp",
          "{\n  \"address\": \"192.168.0.0\",\n  \"netmask\": \"255.255.255.0\",\n  \"gateway\": \"192.168.0.0\",\n  \"dns\": \"192.168.0.0\",\n  \"dns2\": \"192.168.0.0\"\n}"
        ])"),
            std::string::npos);
}

// Walks the whole document and records the schema name of every $ref it finds.
void collect_refs(const Json &j, std::set<std::string> &out) {
  if (j.is_object() && j.contains("$ref")) {
    // Drops the prefix by length without checking it, so it assumes every $ref points into
    // components/schemas.
    out.insert(j["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size()));
  }
  // Iterating an object yields its values, so the walk reaches arrays, objects and the $ref string
  // itself. A string is not structured, so the walk ends there.
  if (j.is_structured()) {
    for (const auto &child : j) {
      collect_refs(child, out);
    }
  }
}

// "Value", "T", "TempSensorType" and "TestRD" are names API clients know from earlier documents;
// every other reference must resolve, and none of the first forms' names may survive.
TEST_F(OpenApiDocTest, OnlyTheKnownReferencesDangle) {
  std::set<std::string> refs;
  collect_refs(doc(), refs);
  std::set<std::string> dangling;
  for (const auto &name : refs) {
    if (!doc()["components"]["schemas"].contains(name)) {
      dangling.insert(name);
    }
  }
  // Any other reference without a schema, or a change to these four, fails the comparison.
  EXPECT_EQ(dangling, (std::set<std::string>{"T", "TempSensorType", "TestRD", "Value"}));
  // The number of schemas is fixed, so an added or removed schema shows here even when every
  // reference still resolves.
  EXPECT_EQ(doc()["components"]["schemas"].size(), 37U);
}

TEST_F(OpenApiDocTest, RequiredNamesAreProperties) {
  for (const auto &[name, s] : doc()["components"]["schemas"].items()) {
    // For a schema built with allOf, the second element is taken as the object that holds required
    // and properties.
    const auto &object = s.contains("allOf") ? s["allOf"][1] : s;
    SCOPED_TRACE(name);
    if (object.contains("required")) {
      // A present but empty required list counts as an error, and so does any required name that
      // is missing from properties.
      ASSERT_FALSE(object["required"].empty());
      for (const auto &key : object["required"]) {
        EXPECT_TRUE(object["properties"].contains(key.get<std::string>())) << key;
      }
    }
  }
  // These two schemas must have no required list at all.
  EXPECT_FALSE(schema("FansInfo").contains("required"));
  EXPECT_FALSE(schema("TestResultData").contains("required"));
}

} // namespace
