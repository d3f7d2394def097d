/*
 * Tests start_api, the step that turns command-line settings and a set of services into an
 * ApiContext. start() fills a MinerCLI with one pool and runs start_api with a fixed OpenAPI text
 * and a miner-control factory that returns the fixture's own. The first test checks that the
 * document replaces an older file at /usr/html/APIDoc.json with mode 0644, that the context
 * carries the AutoFan autotune at 60 degrees and one pool, and that the miner control is the
 * fixture's. The second test checks that a missing document folder makes the start fail.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "kestrom/api/start_api.hpp"
#include "sim/led_model.hpp"

namespace kestrom::api::test {
namespace {

namespace mu = miner_utils;

class StartApiTest : public ApiFixture {
protected:
  common::Result<ApiContext> start() {
    mu::config::MinerCLI cli;
    cli.pool = "pool.example:3333";
    cli.login = "acct.rig1";
    cli.pass = "x";
    cli.coin = mu::config::Coin::Btc;
    // The document producer always returns the same short JSON, and the factory ignores its
    // argument, so the test can compare file text and miner-control pointers exactly.
    StartApiServices services{runner.io().get_executor(),
                              runner.blocking(),
                              requests,
                              commands,
                              sim::LedModel::create(),
                              [] { return common::Result<std::string>("{\n  \"openapi\": \"3.0.3\"\n}"); },
                              [this](const NewApiContext &) { return ctx.miner_ctl; }};
    return runner.run(start_api(cli, services));
  }
};

TEST_F(StartApiTest, WritesTheDocumentAndBuildsTheContext) {
  std::filesystem::create_directories(platform::path("/usr/html"));
  write_file("/usr/html/APIDoc.json", "old");
  ::chmod(platform::path("/usr/html/APIDoc.json").c_str(), 0600);
  auto ctx = start();
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  std::ifstream doc(platform::path("/usr/html/APIDoc.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(doc), {}), "{\n  \"openapi\": \"3.0.3\"\n}");
  EXPECT_EQ(std::filesystem::status(platform::path("/usr/html/APIDoc.json")).permissions(),
            std::filesystem::perms(0644));
  const auto autotune = runner.run([&]() -> boost::asio::awaitable<mu::config::AutotuneConfig> {
    co_return *co_await ctx->autotune_config->read();
  }());
  EXPECT_EQ(autotune.algo, mu::config::AutotuneAlgorithm::AutoFan);
  EXPECT_EQ(autotune.operating_temp, 60.0F);
  const auto pools = runner.run([&]() -> boost::asio::awaitable<std::size_t> {
    co_return (co_await ctx->data->global_config.read())->stratum_configs.size();
  }());
  EXPECT_EQ(pools, 1U);
  EXPECT_EQ(ctx->miner_ctl, this->ctx.miner_ctl);
}

// No /usr/html folder is created here, so writing the document fails and start_api returns the OS
// error text.
TEST_F(StartApiTest, AMissingDocumentFolderStopsTheStart) {
  const auto ctx = start();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace kestrom::api::test
