/*
 * Builds the small JSON schema pieces that the API document is assembled from: typed leaves,
 * arrays, references, string enums and objects. Each builder starts from an empty object and sets
 * its members in a fixed sequence, so callers get the same key layout for every schema of a kind.
 */
#include "openapi_forms.hpp"

namespace miner_utils::api::openapi {
namespace {

Json typed(std::string_view type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// For example, typed("integer", "int64") gives {"type": "integer", "format": "int64"}.
Json typed(std::string_view type, std::string_view format) {
  Json j = typed(type);
  j["format"] = format;
  return j;
}

} // namespace

Json text() { return typed("string"); }
Json flag() { return typed("boolean"); }
Json plain_integer() { return typed("integer"); }
Json int32() { return typed("integer", "int32"); }
Json int64() { return typed("integer", "int64"); }
Json float32() { return typed("number", "float"); }

Json list_of(Json items) {
  Json j = typed("array");
  j["items"] = std::move(items);
  return j;
}

Json ref(std::string_view name) {
  Json j = Json::object();
  // ref("ApiError") gives "#/components/schemas/ApiError"; the name is not checked against any
  // entry.
  j["$ref"] = "#/components/schemas/" + std::string(name);
  return j;
}

Json with_example(Json schema, std::string_view example) {
  schema["example"] = example;
  return schema;
}

Json sorted(const Properties &map) {
  Json j = Json::object();
  // Properties is a std::map, so this loop visits keys in ascending order, which is what sorts the
  // output.
  for (const auto &[key, value] : map) {
    j[key] = value;
  }
  return j;
}

Json object(const std::vector<std::string_view> &required, const Properties &properties) {
  Json j = typed("object");
  // An empty list leaves out "required" altogether instead of writing [].
  if (!required.empty()) {
    Json names = Json::array();
    for (const auto name : required) {
      names.push_back(name);
    }
    j["required"] = std::move(names);
  }
  if (!properties.empty()) {
    j["properties"] = sorted(properties);
  }
  return j;
}

Json string_enum(const std::vector<std::string> &values) {
  Json j = text();
  j["enum"] = values;
  return j;
}

} // namespace miner_utils::api::openapi
