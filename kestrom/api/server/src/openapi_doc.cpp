/*
 * Builds the API's OpenAPI description and renders it. The paths and schemas come from the openapi
 * helpers. The single server URL uses the host address found in ifconfig's output, or a fallback
 * when none is found. to_json turns the document into JSON, which openapi_doc_text prints with
 * two-space indents and write_openapi_doc writes to a file.
 */
#include "miner_utils/api/openapi_doc.hpp"

#include <utility>

#include "common/file.hpp"
#include "common/utf8.hpp"
#include "openapi_forms.hpp"

namespace miner_utils::api {
namespace {

constexpr std::string_view TITLE = "Veltrin Dravik API";
constexpr std::string_view VERSION = "0.16.4";
constexpr std::string_view SUPPORT_EMAIL = "support@example.com";

// ifconfig's address field is "addr:" followed by the address.
constexpr std::size_t ADDR_PREFIX = 5;

// Any method other than Get is written as post.
std::string_view method_name(HttpMethod method) { return method == HttpMethod::Get ? "get" : "post"; }

// The code point of a valid UTF-8 sequence.
char32_t decode(std::string_view seq) {
  // Takes the sequence as valid, its length given by its size; e.g. the bytes C3 A9 give (0x03 <<
  // 6) | 0x29 = 0xE9.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
  case 1: return byte(0);
  case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// Unicode's White_Space characters.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tokens of valid UTF-8 text, cut at runs of white space.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // Steps one whole UTF-8 sequence at a time, which relies on the text being valid.
    const auto length = common::utf8_step(text.substr(i)).length;
    const bool space = white_space(decode(text.substr(i, length)));
    // Runs of white space, and white space at either end, yield no empty tokens; e.g. "  a  b "
    // gives a and b.
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) {
    out.push_back(text.substr(start));
  }
  return out;
}

std::optional<std::string_view> second_line(std::string_view text) {
  const auto first_end = text.find('\n');
  // No line break, or one that is the last byte, means there is no second line.
  if (first_end == std::string_view::npos || first_end + 1 == text.size()) {
    return std::nullopt;
  }
  auto line = text.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  // A CRLF line ending leaves its CR on the line, so it is removed here.
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

OpenApiJson info() {
  OpenApiJson j = OpenApiJson::object();
  j["title"] = TITLE;
  j["contact"] = OpenApiJson::object();
  j["contact"]["email"] = SUPPORT_EMAIL;
  j["version"] = VERSION;
  return j;
}

} // namespace

std::optional<std::string> host_ip_from_ifconfig_output(std::string_view output) {
  // tokens needs valid UTF-8, so any other output yields nothing.
  if (!common::valid_utf8(output)) {
    return std::nullopt;
  }
  const auto line = second_line(output);
  if (!line) {
    return std::nullopt;
  }
  const auto words = tokens(*line);
  // A short field or one cut inside a character has no address; it takes the fallback too.
  if (words.size() < 2 || words[1].size() < ADDR_PREFIX) {
    return std::nullopt;
  }
  // The second word minus its 5-byte prefix: for the line "inet addr:A.B.C.D  Bcast:..." the words
  // are inet and addr:A.B.C.D, giving A.B.C.D.
  const auto address = words[1].substr(ADDR_PREFIX);
  if (!common::valid_utf8(address)) {
    return std::nullopt;
  }
  return std::string(address);
}

std::optional<std::string> host_ip_from_ifconfig(platform::SystemCommands &commands) {
  const auto result = commands.run({.program = platform::program::IFCONFIG, .args = {}, .input = {}});
  // A command that fails yields nothing, as an output without an address does.
  if (!result) {
    return std::nullopt;
  }
  return host_ip_from_ifconfig_output(result->out);
}

nlohmann::json example_request_json(std::optional<nlohmann::json> param, std::string_view password) {
  nlohmann::json j = nlohmann::json::object();
  // A missing param is written as JSON null, so the key is always present.
  j["param"] = param ? std::move(*param) : nlohmann::json(nullptr);
  j["password"] = password;
  return j;
}

OpenApiDoc build_openapi_doc(platform::SystemCommands &commands) {
  OpenApiDoc doc;
  // Components are set from the first schemas only after the operations, and before
  // build_component_schemas runs on the document.
  openapi::add_operations(doc);
  doc.components = openapi::first_component_schemas();
  build_component_schemas(doc);
  // When no address is found, FALLBACK_HOST_IP is used, so the document always has exactly one
  // server.
  const auto ip = host_ip_from_ifconfig(commands).value_or(std::string(FALLBACK_HOST_IP));
  OpenApiJson server = OpenApiJson::object();
  server["url"] = "http://" + ip + ":4028";
  doc.servers = {std::move(server)};
  doc.info = info();
  return doc;
}

OpenApiJson to_json(const OpenApiDoc &doc) {
  OpenApiJson j = OpenApiJson::object();
  j["openapi"] = "3.0.3";
  j["info"] = doc.info;
  if (!doc.servers.empty()) {
    j["servers"] = doc.servers;
  }
  OpenApiJson paths = OpenApiJson::object();
  for (const auto &[path, operations] : doc.paths) {
    OpenApiJson item = OpenApiJson::object();
    for (const auto &[method, operation] : operations) {
      // Each path becomes one object keyed by the lower-case method name.
      item[std::string(method_name(method))] = operation;
    }
    paths[path] = std::move(item);
  }
  j["paths"] = std::move(paths);
  // A components object is emitted whenever components are present, even when they hold no
  // schemas; any schemas are emitted sorted through openapi::sorted.
  if (doc.components) {
    OpenApiJson components = OpenApiJson::object();
    if (!doc.components->schemas.empty()) {
      components["schemas"] = openapi::sorted(doc.components->schemas);
    }
    j["components"] = std::move(components);
  }
  return j;
}

std::string openapi_doc_text(const OpenApiDoc &doc) { return to_json(doc).dump(2); }

std::expected<void, std::error_code> write_openapi_doc(const OpenApiDoc &doc, const std::filesystem::path &path) {
  // The text is written with file mode 0644 and Umask::Ignored, and a failure comes back as its
  // error code.
  return common::write_file_atomic(path, openapi_doc_text(doc), 0644, common::Umask::Ignored);
}

} // namespace miner_utils::api
