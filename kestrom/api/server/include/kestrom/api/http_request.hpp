#pragma once
// A request as the API handlers see it, whatever protocol carried it: method, path, the two
// headers that matter and a body read piece by piece (so an upload never has to fit in
// memory), and the reply body with its one variable header.

#include <atomic>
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
// Why a body fails when its peer's answers already hold their share of body bytes.
inline constexpr std::string_view BODY_PAST_BUDGET = "request bodies past this address's budget";

// A JSON body is small (the largest a client sends is a few kB): more than this is refused.
inline constexpr std::size_t JSON_BODY_LIMIT = 64 * 1024;

// At most `limit` bytes of `body`: the read that goes past them fails, and so does every later
// one.
class CappedBody final : public BodyReader {
public:
  CappedBody(std::shared_ptr<BodyReader> body, std::size_t limit) : body_(std::move(body)), limit_(limit) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override;
  // The body went past its limit.
  [[nodiscard]] bool exceeded() const { return taken_ > limit_; }

private:
  std::shared_ptr<BodyReader> body_;
  const std::size_t limit_;
  std::size_t taken_ = 0;
};

// The whole body; a failed read is an UnknownError with the reason.
boost::asio::awaitable<std::expected<std::string, miner_utils::api::ApiError>> read_body(BodyReader &body);

struct HttpRequest {
  std::string method; // as the client sent it
  std::string path;   // without the query
  // The first of each header, as received.
  std::optional<std::string> content_type;
  std::optional<std::string> accept_encoding;
  std::shared_ptr<BodyReader> body = std::make_shared<StringBody>("");
  // Set once the request's connection has gone: blocking work still queued for it is dropped.
  std::shared_ptr<const std::atomic<bool>> gone;
};

// Content-Type application/json, Access-Control-Allow-Origin *, Access-Control-Allow-Headers
// Content-Type and, when `gzip`, Content-Encoding gzip; status 200 but for a JSON body past its
// limit (413).
struct HttpResponse {
  std::string body;
  bool gzip = false;
  unsigned status = 200;
};

} // namespace kestrom::api
