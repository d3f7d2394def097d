// An API request as a client sends it over HTTP/1: read by the server's own parser (headers, then
// the body piece by piece), made into the handlers' request and answered by handle_request, on
// an API context of its own over a scratch root where no system command exists and no run can
// start. The first byte picks the peer: odd 127.0.0.1 (no password asked), even a remote one.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <unistd.h>

#include "common/log.hpp"
#include "fuzz/target.hpp"
#include "http1_request.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/minerctl/start_error.hpp"
#include "kestrom/minerctl/supervisor.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "platform/path.hpp"
#include "platform_sim/system_commands.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace mu = miner_utils;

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

std::shared_ptr<mu::data::MinerData> new_store() {
  mu::data::StoreServices services;
  services.new_leds = [] { return std::shared_ptr<ledctl::LedCtl>(); };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> asio::awaitable<void> { co_return; };
  services.read_network_config = []() -> asio::awaitable<mu::data::NetworkInfo> { co_return mu::data::NetworkInfo{}; };
  return std::make_shared<mu::data::MinerData>(std::move(services), mu::config::HwConfig{}, nullptr, nullptr,
                                               mu::data::NetworkInfo{});
}

asio::awaitable<kestrom::minerctl::StartResult> refuse_start(kestrom::minerctl::MinerCtl &, mu::config::HwConfig,
                                                             std::optional<mu::data::FanSelect>) {
  co_return std::unexpected(
      kestrom::minerctl::StartError{mu::api::MinerError{mu::api::MinerError::Kind::NoHashboardsConnected}});
}

std::filesystem::path scratch_root() {
  const auto root = std::filesystem::temp_directory_path() / ("fuzz_http_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc/miner");
  std::filesystem::create_directories(root / "etc/network");
  std::filesystem::create_directories(root / "tmp");
  std::ofstream(root / "etc/hostname") << "miner-1\n";
  return root;
}

} // namespace

KESTROM_FUZZ_TARGET(http_requests) {
  static const bool quiet = [] {
    for (const char *target : {"miner_utils::api", "kestrom::minerctl", "kestrom::api", "miner_utils::config"}) {
      common::logger(target)->set_level(spdlog::level::off);
    }
    return true;
  }();
  (void)quiet;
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

  // Another target's scratch root may have been set meanwhile (the replay program runs them all).
  static const auto root = scratch_root();
  platform::set_root(root);
  asio::io_context io;
  asio::thread_pool blocking(1);
  auto made = kestrom::api::new_api_context(
      {io.get_executor(), blocking.get_executor(), std::make_shared<platform_sim::SimCommands>(), nullptr}, {},
      new_store(), mu::config::AutotuneConfig{});
  made.ctx.miner_ctl = kestrom::minerctl::make_miner_ctl(made, refuse_start);
  const auto request = kestrom::api::to_request(parser, std::make_shared<InputBody>(parser, raw));
  const auto peer = asio::ip::make_address(local ? "127.0.0.1" : "192.0.2.7");
  bool done = false;
  std::exception_ptr failed;
  asio::co_spawn(io, kestrom::api::handle_request(request, made.ctx, peer),
                 [&](std::exception_ptr e, const kestrom::api::HttpResponse &) {
                   failed = e;
                   done = true;
                 });
  while (!done) {
    io.run_one();
  }
  blocking.join();
  if (failed) {
    std::rethrow_exception(failed);
  }
}
