#pragma once
// Building blocks of the API document's schemas, each written with its members in the order the
// document model gives ("type", "format", "enum", "required", "properties", "example";
// "type", "items", "example" for arrays).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "miner_utils/api/openapi_doc.hpp"

namespace miner_utils::api::openapi {

using Json = OpenApiJson;
using Properties = std::map<std::string, Json>;

[[nodiscard]] Json text();
[[nodiscard]] Json flag();
[[nodiscard]] Json plain_integer();
[[nodiscard]] Json int32();
[[nodiscard]] Json int64();
[[nodiscard]] Json float32();
[[nodiscard]] Json list_of(Json items);
[[nodiscard]] Json ref(std::string_view name);
// The schema with an "example" member added last; every example of the document is a string.
[[nodiscard]] Json with_example(Json schema, std::string_view example);

// "required" keeps the given order and is left out when empty; "properties" is sorted.
[[nodiscard]] Json object(const std::vector<std::string_view> &required, const Properties &properties);
[[nodiscard]] Json string_enum(const std::vector<std::string> &values);

// A sorted map written as a JSON object in byte order of its keys.
[[nodiscard]] Json sorted(const Properties &map);

// The 33 operations, in creation order, each under its path.
void add_operations(OpenApiDoc &doc);

// The 37 schema entries in their first forms (before `build_component_schemas`).
[[nodiscard]] OpenApiComponents first_component_schemas();

} // namespace miner_utils::api::openapi
