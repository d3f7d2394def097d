// The pool client's whole line handling at speed: a client that has sent its handshake and one
// share takes each line of the input as a pool line, on a one-thread io_context, with the
// messages it hands the mining loop taken away as they come.
#include <cstdlib>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>

#include "common/co_spawn.hpp"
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
    data = std::make_shared<miner_utils::data::MinerData>(std::move(services), miner_utils::config::HwConfig{}, nullptr,
                                                          nullptr, miner_utils::data::NetworkInfo{});
    (*data->global_config.try_write())->stratum_configs = {{"pool0:3333", "acct.rig", "x"}};
  }

  asio::io_context io;
  std::shared_ptr<miner_utils::data::MinerData> data;
};

asio::awaitable<void> handle_lines(std::shared_ptr<miner_utils::data::MinerData> data, std::string_view lines) {
  auto channel = miner_utils::lib::miner_channel();
  auto &rx = channel.second;
  std::optional<miner_utils::lib::MinerSender> tx(std::move(channel.first));
  auto client = co_await stratum::stratum_client_new("fuzz", "1", std::move(tx), std::nullopt, std::move(data));
  co_await client->init_info();
  std::unique_ptr<stratum::Stream> stream = std::make_unique<SinkStream>();
  co_await client->attach(std::move(stream));
  co_await client->send_handshake();
  const stratum::SubmitParams share{"", "4f", "01", "02", "03", "04"};
  co_await client->submit(share);
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    lines.remove_prefix(line.size());
    const auto handled = co_await client->handle_line(line);
    (void)handled;
    while (rx.try_recv()) {
    }
  }
}

} // namespace

KESTROM_FUZZ_TARGET(stratum_client) {
  static Harness harness;
  bool done = false;
  common::co_spawn(
      harness.io,
      [&]() -> asio::awaitable<void> {
        co_await handle_lines(harness.data, fuzz::text(data));
        done = true;
      },
      asio::detached);
  harness.io.restart();
  harness.io.run();
  // Nothing the client does for a line waits on anything but itself.
  if (!done) {
    std::abort();
  }
}
