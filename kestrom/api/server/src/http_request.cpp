/*
 * Reads a request body as a run of pieces, an empty piece ending it: a string handed over whole, a
 * reader that fails once its pieces pass a limit, and read_body joining every piece into one
 * string.
 */
#include "kestrom/api/http_request.hpp"

#include <fmt/format.h>

#include "kestrom/api/task_slot.hpp"

namespace kestrom::api {

// Hands over the whole body on the first call and an empty string on each later call, which ends
// it.
boost::asio::awaitable<std::expected<std::string, std::string>> StringBody::next() {
  co_return std::exchange(body_, std::string());
}

boost::asio::awaitable<std::expected<std::string, std::string>> CappedBody::next() {
  // Once the limit is passed the inner body is no longer read, and this call and every later one
  // fail.
  if (!exceeded()) {
    auto piece = co_await body_->next();
    if (!piece) {
      co_return piece;
    }
    taken_ += piece->size();
    if (!exceeded()) {
      co_return piece;
    }
  }
  co_return std::unexpected(fmt::format("request body larger than {} bytes", limit_));
}

boost::asio::awaitable<std::expected<std::string, ApiError>> read_body(BodyReader &body) {
  std::string whole;
  while (true) {
    auto piece = co_await body.next();
    if (!piece) {
      co_return std::unexpected(other_error(piece.error()));
    }
    if (piece->empty()) {
      co_return whole;
    }
    whole += *piece;
  }
}

} // namespace kestrom::api
