// An API request as a client sends it over HTTP/1: read by the server's own parser (headers, then
// the body piece by piece), made into the handlers' request and answered by handle_request on an
// API context of its own. The first byte picks the peer: odd 127.0.0.1 (no password asked), even
// a remote one.
#include <exception>
#include <memory>
#include <string>

#include <boost/beast/core/buffers_prefix.hpp>

#include "common/co_spawn.hpp"
#include "fuzz/api_scaffold.hpp"
#include "fuzz/target.hpp"
#include "http1_request.hpp"
#include "kestrom/api/request.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The body still in the input, fed to the parser as the connection would feed it.
class InputBody final : public kestrom::api::BodyReader {
public:
  InputBody(kestrom::api::Http1Parser &parser, std::string_view rest) : parser_(parser), rest_(rest) {}

  asio::awaitable<std::expected<std::string, std::string>> next() override {
    std::string piece;
    while (piece.empty() && !parser_.is_done()) {
      if (rest_.empty()) {
        co_return std::unexpected(std::string("end of stream"));
      }
      piece.resize(4096);
      auto &body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      boost::system::error_code ec;
      const auto used = parser_.put(asio::buffer(rest_.data(), rest_.size()), ec);
      rest_.remove_prefix(used);
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        co_return std::unexpected(ec.message());
      }
      piece.resize(piece.size() - body.size);
      if (used == 0 && piece.empty()) {
        co_return std::unexpected(std::string("end of stream")); // the rest cannot finish the body
      }
    }
    co_return piece;
  }

private:
  kestrom::api::Http1Parser &parser_;
  std::string_view rest_;
};

} // namespace

KESTROM_FUZZ_TARGET(http_requests) {
  if (data.empty()) {
    return;
  }
  const bool local = (data[0] & 1) != 0;
  std::string_view raw = fuzz::text(data.subspan(1));

  kestrom::api::Http1Parser parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  parser.eager(false);
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    const auto used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
    raw.remove_prefix(used);
    if (ec || used == 0) {
      return; // a bad header, or one still coming: the server answers nothing yet
    }
  }

  fuzz::ApiScaffold api;
  const auto request = kestrom::api::to_request(parser, std::make_shared<InputBody>(parser, raw));
  const auto peer = asio::ip::make_address(local ? "127.0.0.1" : "192.0.2.7");
  bool done = false;
  std::exception_ptr failed;
  common::co_spawn(api.io(), kestrom::api::handle_request(request, api.ctx(), peer),
                   [&](std::exception_ptr e, const kestrom::api::HttpResponse &) {
                     failed = e;
                     done = true;
                   });
  api.run_until([&] { return done; });
  if (failed) {
    std::rethrow_exception(failed);
  }
}
