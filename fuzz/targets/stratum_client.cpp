// The pool client's whole line handling at speed: a client that has sent its handshake and one
// share takes each line of the input as a pool line, on a one-thread io_context, with the
// messages it hands the mining loop taken away as they come.
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>

#include "common/log.hpp"
#include "fuzz/target.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "stratum/client.hpp"

namespace {

namespace asio = boost::asio;

// Takes every write; the first read ends the stream.
class SinkStream final : public stratum::Stream {
public:
  asio::awaitable<stratum::IoResult> read_some(std::span<char>) override {
    co_return std::unexpected(boost::system::error_code(asio::error::eof));
  }
  asio::awaitable<stratum::IoResult> write(std::string_view bytes) override { co_return bytes.size(); }
  void close() override {}
};

struct Harness {
  Harness() {
    // Every record is formatted, then dropped.
    auto logger = common::logger("stratum");
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_st>());
    logger->set_level(spdlog::level::trace);
    miner_utils::data::StoreServices services;
    services.clock = miner_utils::data::system_clock();
    data = std::make_shared<miner_utils::data::MinerData>(std::move(services), miner_utils::config::HwConfig{}, nullptr,
                                                          nullptr, miner_utils::data::NetworkInfo{});
    (*data->global_config.try_write())->stratum_configs = {{"pool0:3333", "acct.rig", "x"}};
  }

  template <typename T> T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    io.restart();
    io.run();
    // Nothing the client does for a line waits on anything but itself.
    if (!result) {
      std::abort();
    }
    return std::move(*result);
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }

  asio::io_context io;
  std::shared_ptr<miner_utils::data::MinerData> data;
};

} // namespace

KESTROM_FUZZ_TARGET(stratum_client) {
  static Harness harness;
  auto [tx, rx] = miner_utils::lib::miner_channel();
  auto client = harness.run(stratum::stratum_client_new("fuzz", "1", std::move(tx), std::nullopt, harness.data));
  harness.run(client->init_info());
  harness.run(client->attach(std::make_unique<SinkStream>()));
  harness.run(client->send_handshake());
  harness.run(client->submit(stratum::SubmitParams{"", "4f", "01", "02", "03", "04"}));
  std::string_view rest = fuzz::text(data);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    (void)harness.run(client->handle_line(line));
    while (rx.try_recv()) {
    }
  }
  client.reset();
  harness.io.restart();
  harness.io.poll();
}
