#pragma once
// The body of an API POST request and the reply envelope of every POST.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace miner_utils::api {

// {"param": value, "password": text}; a missing or null "param" is absent.
struct JsonRequest {
  std::optional<nlohmann::json> param;
  std::string password;
  friend bool operator==(const JsonRequest &, const JsonRequest &) = default;
};

// {"result": bool, "error": text or null}.
struct JsonResponse {
  bool result = false;
  std::optional<std::string> error;
  friend bool operator==(const JsonResponse &, const JsonResponse &) = default;
};

} // namespace miner_utils::api
