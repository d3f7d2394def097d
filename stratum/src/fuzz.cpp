/*
 * Runs arbitrary bytes through the same line splitting, message parsing and field readers the
 * client uses, discarding every result, so only a crash or an escaping exception can show a
 * problem.
 */
#include "stratum/fuzz.hpp"

#include <string_view>
#include <variant>

#include "stratum/line_reader.hpp"
#include "stratum/records.hpp"

namespace stratum {
namespace {

void read_params(const nlohmann::json &params) {
  (void)read_set_difficulty(params);
  (void)read_set_extranonce(params);
  if (const auto mask = read_set_version_mask(params)) {
    (void)parse_version_mask(mask->version_mask);
  }
}

void read_result(const nlohmann::json &result) {
  if (const auto configure = read_configure_return(result)) {
    (void)parse_version_mask(configure->version_rolling_mask);
  }
  (void)read_subscription_return(result);
}

void parse_one(const std::string &line) {
  const auto parsed = parse_line(line);
  if (!parsed) {
    return;
  }
  if (const auto *request = std::get_if<RpcRequest>(&*parsed)) {
    (void)parse_server_request_type(request->method);
    if (request->params) {
      read_params(*request->params);
    }
    return;
  }
  // parse_line yields either a request or a response, so anything that is not a request is a
  // response here.
  const auto &response = std::get<RpcResponse>(*parsed);
  (void)request_id(response.id);
  (void)debug(response);
  if (response.result) {
    read_result(*response.result);
  }
}

} // namespace

void parse_lines_from_bytes(std::span<const std::uint8_t> bytes) {
  LineReader reader;
  reader.feed(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  // Stops at the first missing newline or reader error; finish then hands over whatever is left
  // after the last line taken, unterminated text included.
  while (true) {
    auto line = reader.next_line();
    if (!line || !*line) {
      break;
    }
    parse_one(**line);
  }
  if (auto last = reader.finish(); last && *last) {
    parse_one(**last);
  }
}

} // namespace stratum
