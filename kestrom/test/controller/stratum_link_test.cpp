/*
 * Checks how the controller hands messages to the pool client. A message sent before the client
 * starts is dropped with no log. start_stratum_thread registers the client task in hb_threads and
 * returns its open sender. After a Shutdown the task ends and the sender closes, and a later send
 * is logged once as an error. The channel holds STRATUM_CHANNEL_CAPACITY messages before a send
 * has to wait.
 */
#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "controller_support.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

// A pool that is never reached: every connect fails at once.
class NoPool final : public stratum::Connector {
public:
  // A refused connection means the client never reaches a pool, so the test needs no network.
  boost::asio::awaitable<std::expected<std::unique_ptr<stratum::Stream>, boost::system::error_code>>
  connect(std::string) override {
    co_return std::unexpected(boost::asio::error::connection_refused);
  }
};

// Only the job id changes between calls. The other submit fields are fixed strings.
stratum::StratumMsg share(std::string job) {
  return stratum::FoundSolution{stratum::SubmitParams{"", std::move(job), "00000000", "495fab29", "7c2bac1d", "0"}};
}

class StratumLinkTest : public ::testing::Test {
protected:
  Runner runner_;
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(StratumLinkTest, MessagesBeforeTheClientStartsAreDroppedSilently) {
  // With no sender in stratum_tx, the message is dropped with no record.
  runner_.run(send_msg_to_stratum(ctrl_, share("1")));
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(StratumLinkTest, TheClientTaskIsRegisteredAndLaterSendsAreLoggedOnce) {
  auto [miner_tx, miner_rx] = miner_utils::lib::miner_channel();
  stratum::ClientOptions options;
  options.connector = std::make_shared<NoPool>();
  auto sender = runner_.run(start_stratum_thread(ctrl_, miner_tx, options));
  EXPECT_FALSE(sender.is_closed());
  EXPECT_EQ((**ctrl_->hb_threads->try_read()).size(), 1U);
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"stratum thread started"});

  runner_.run(send_msg_to_stratum(ctrl_, stratum::Shutdown{}));
  // The handle is moved out of the list so it can be joined after the Shutdown.
  auto client = std::move((**ctrl_->hb_threads->try_write()).front());
  EXPECT_EQ(runner_.run(client.join(2s)), TaskEnd::Ok);
  EXPECT_TRUE(sender.is_closed());
  runner_.run(send_msg_to_stratum(ctrl_, share("2")));
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"send_msg_to_stratum: sending on a closed channel"});
}

TEST_F(StratumLinkTest, TheChannelHolds65536MessagesThenASendWaits) {
  auto [tx, rx] = stratum::stratum_channel();
  {
    auto slot = ctrl_->stratum_tx->try_write();
    (*slot)->emplace(tx);
  }
  // These messages fill the channel to its exact capacity.
  for (std::size_t i = 0; i < stratum::STRATUM_CHANNEL_CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send(stratum::Reinitialize{}));
  }
  bool sent = false;
  // The send runs as its own task, so the test can watch it wait. The reference captures stay
  // valid because runner_ runs the task within this test.
  runner_.spawn("send", [&]() -> asio::awaitable<void> {
    auto msg = share("3");
    co_await send_msg_to_stratum(ctrl_, std::move(msg));
    sent = true;
  });
  // After 20 ms the send is still waiting on the full channel.
  runner_.run_for(20ms);
  EXPECT_FALSE(sent);
  // Taking one message frees a place, so the waiting send completes and the channel is full again.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_TRUE(runner_.run_until([&] { return sent; }));
  EXPECT_EQ(rx.size(), stratum::STRATUM_CHANNEL_CAPACITY);
}

} // namespace
} // namespace kestrom::controller::test
