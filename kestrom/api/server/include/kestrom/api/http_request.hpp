#pragma once
// A request as the API handlers see it, whatever protocol carried it: method, path, the two
// headers that matter and a body read piece by piece (so an upload never has to fit in
// memory), and the reply body with its one variable header.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "miner_utils/api/api_error.hpp"

namespace kestrom::api {

class BodyReader {
public:
  virtual ~BodyReader() = default;
  // The next piece of the body, empty at its end; or the text of a failed read (a closed
  // connection, an idle limit passed).
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next() = 0;
};

// A body that is already whole.
class StringBody final : public BodyReader {
public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override;

private:
  std::string body_;
};

// Why a body that stalled, or came too slowly, fails its request.
inline constexpr std::string_view BODY_TIMED_OUT = "request body read timed out";

// A JSON body is small: more than this is refused.
inline constexpr std::size_t JSON_BODY_LIMIT = 1 << 20;

// The whole body, at most `limit` bytes; a longer one or a failed read is an UnknownError with
// the reason.
boost::asio::awaitable<std::expected<std::string, miner_utils::api::ApiError>> read_body(BodyReader &body,
                                                                                         std::size_t limit);

struct HttpRequest {
  std::string method; // as the client sent it
  std::string path;   // without the query
  // The first of each header, as received.
  std::optional<std::string> content_type;
  std::optional<std::string> accept_encoding;
  std::shared_ptr<BodyReader> body = std::make_shared<StringBody>("");
};

// Status 200 with Content-Type application/json, Access-Control-Allow-Origin *,
// Access-Control-Allow-Headers Content-Type and, when `gzip`, Content-Encoding gzip.
struct HttpResponse {
  std::string body;
  bool gzip = false;
};

} // namespace kestrom::api
