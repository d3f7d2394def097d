#pragma once
// The OpenAPI 3.0.3 description of the HTTP API, written to "/usr/html/APIDoc.json" once per
// start, before any configuration is read:
//
//   auto doc = build_openapi_doc(*platform.commands);   // runs `ifconfig`: blocks, use the blocking pool
//   write_openapi_doc(doc, platform::path(API_DOC_PATH));
//
// The document is data: every operation and schema is a constant; its only outside input is the
// address that `ifconfig` reports for the server entry. Nothing in the daemon reads it back.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system_commands.hpp"

namespace miner_utils::api {

inline constexpr std::string_view API_DOC_PATH = "/usr/html/APIDoc.json";

// The server address used when `ifconfig` gives none.
inline constexpr std::string_view FALLBACK_HOST_IP = "192.168.0.0";

// Member order matters in the written text, so objects keep the order they were built in; the
// sorted maps of the document (paths, schemas, properties) are std::maps, written in byte order.
using OpenApiJson = nlohmann::ordered_json;

// Written in this order within a path: "get" before "post".
enum class HttpMethod { Get, Post };

struct OpenApiComponents {
  std::map<std::string, OpenApiJson> schemas;
};

struct OpenApiDoc {
  OpenApiJson info = OpenApiJson::object(); // "title", "contact", "version"
  std::vector<OpenApiJson> servers;
  std::map<std::string, std::map<HttpMethod, OpenApiJson>> paths;
  std::optional<OpenApiComponents> components;
};

// The whole document, with the server address from `ifconfig` (or the fallback).
[[nodiscard]] OpenApiDoc build_openapi_doc(platform::SystemCommands &commands);

// The document as JSON: members in the document's orders, nothing written for what is unset.
[[nodiscard]] OpenApiJson to_json(const OpenApiDoc &doc);

// The text form: two-space indentation, UTF-8 unescaped, no line break after the final "}".
[[nodiscard]] std::string openapi_doc_text(const OpenApiDoc &doc);

// Writes the text form whole and atomically; the file ends with mode 0644 whatever the umask.
// The folder is not created: a missing one is an error.
[[nodiscard]] std::expected<void, std::error_code> write_openapi_doc(const OpenApiDoc &doc,
                                                                     const std::filesystem::path &path);

// A request body example: {"param": param or null, "password": password}, keys sorted at every
// level.
[[nodiscard]] nlohmann::json example_request_json(std::optional<nlohmann::json> param, std::string_view password);

// The address of the first interface that `ifconfig` lists; nothing when the command cannot be
// started or its output has no usable address line. Its exit status and standard error are
// ignored.
[[nodiscard]] std::optional<std::string> host_ip_from_ifconfig(platform::SystemCommands &commands);

// The same rule over an output: the second token of the second line ("inet addr:10.0.0.7 ...")
// without its first five bytes.
[[nodiscard]] std::optional<std::string> host_ip_from_ifconfig_output(std::string_view output);

// Replaces the first forms of "JsonResponse", "ChipTuneClksUsizeF32" and "HbDataTupleF32" with
// their final ones. Needs the components section.
void build_component_schemas(OpenApiDoc &doc);

} // namespace miner_utils::api
