#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/channel.hpp"
#include "common/thread_name.hpp"
#include "stratum/stream.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Result = std::expected<Endpoints, error_code>;

// The system's lookup blocks and cannot be stopped. Asio's asynchronous one runs every lookup of an
// io_context in turn on one thread, so a name whose server does not answer would hold up every
// other: here each lookup has a thread of its own, which ends with its lookup whoever still waits.
class SystemResolver final : public Resolver {
public:
  asio::awaitable<Result> resolve(std::string host, std::uint16_t port) override {
    auto [tx, rx] = common::channel<Result>(1);
    std::thread([host = std::move(host), port, tx = std::move(tx)]() mutable {
      common::name_this_thread("name-lookup");
      (void)tx.try_send(look_up(host, port));
    }).detach();
    auto got = co_await rx.recv();
    if (!got) {
      co_return std::unexpected(asio::error::operation_aborted);
    }
    co_return std::move(*got);
  }

private:
  static Result look_up(const std::string &host, std::uint16_t port) {
    // The blocking resolve runs on the calling thread; the io_context only carries it.
    asio::io_context local;
    tcp::resolver resolver(local);
    error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      return std::unexpected(ec);
    }
    Endpoints endpoints;
    for (const auto &entry : results) {
      endpoints.push_back(entry.endpoint());
    }
    return endpoints;
  }
};

} // namespace

std::shared_ptr<Resolver> system_resolver() { return std::make_shared<SystemResolver>(); }

} // namespace stratum
