#pragma once
// An API context on a scratch root with a store of do-nothing peripherals: echo is the real
// program, passwd and ifconfig recorded stand-ins; the root password is "secret" (a shadow line
// made by openssl's passwd), the host name "miner-1".

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../support/fake_runs.hpp"
#include "../support/store.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/api/supervisor.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "platform_sim/system_commands.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::api::test {

inline void write_file(std::string_view system_path, std::string_view text) {
  const auto path = platform::path(system_path);
  // Parent directories are made first so the write works on a fresh scratch root.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ApiFixture : public ::testing::Test {
protected:
  ApiFixture() {
    const auto real = platform_linux::system_commands();
    // echo runs for real; a failure is reduced to its error code.
    commands->handle("echo",
                     [real](const platform::Command &c) -> std::expected<platform::CommandResult, std::error_code> {
                       auto ran = real->run(c);
                       if (!ran) {
                         return std::unexpected(ran.error().code);
                       }
                       return std::move(*ran);
                     });
    // Records the input given to passwd and answers with passwd_status, so a test sets a non-zero
    // status to make the command fail.
    commands->handle("passwd", [this](const platform::Command &c) {
      passwd_input = c.input;
      return std::expected<platform::CommandResult, std::error_code>(
          platform::CommandResult{"", "", passwd_status, {}});
    });
    commands->handle("ifconfig", [this](const platform::Command &) {
      return std::expected<platform::CommandResult, std::error_code>(platform::CommandResult{ifconfig_out, "", 0, {}});
    });
    write_file("/etc/shadow",
               "chroot:$6$abc$notthehash:19000:0:99999:7:::\n"
               "root:$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN."
               "Pq.H91p5hVO1:19000:0:99999:7:::\n");
    write_file("/etc/hostname", "miner-1\n");
  }

  HttpResponse send(HttpRequest request, std::string_view peer = "127.0.0.1") {
    auto address = boost::asio::ip::make_address(peer);
    // runner.run blocks until the request's coroutine ends and returns its response.
    return runner.run(handle_request(request, ctx, address));
  }
  std::string get(std::string path) { return send({.method = "GET", .path = std::move(path)}).body; }
  std::string post(std::string path, std::string body, std::string_view peer = "127.0.0.1") {
    HttpRequest request{.method = "POST", .path = std::move(path)};
    request.body = std::make_shared<StringBody>(std::move(body));
    return send(std::move(request), peer).body;
  }

  // A pool client for the supervisor, as a running miner has one; its receiving end.
  stratum::StratumReceiver attach_pool_client() {
    auto [tx, rx] = stratum::stratum_channel();
    // The sending end is stored on the supervisor, so whatever it sends to its pool client arrives
    // on the returned receiver.
    ctx.miner_ctl->try_write().value()->stratum_tx = std::move(tx);
    return std::move(rx);
  }
  // How many times the pool client was told to start over.
  static int reinits(stratum::StratumReceiver &pool) {
    int count = 0;
    // Drains every queued message; other kinds are consumed uncounted, so Reinitialize, another
    // message, Reinitialize gives 2 and leaves the queue empty.
    while (auto msg = pool.try_recv()) {
      count += std::holds_alternative<stratum::Reinitialize>(*msg) ? 1 : 0;
    }
    return count;
  }

  sim::ScratchRoot root;
  kestrom::test_support::Runner runner;
  std::shared_ptr<platform::RequestPool> requests = std::make_shared<platform::RequestPool>(2, 16);
  std::shared_ptr<platform_sim::SimCommands> commands = std::make_shared<platform_sim::SimCommands>();
  std::shared_ptr<kestrom::test_support::FakeRuns> runs = std::make_shared<kestrom::test_support::FakeRuns>();
  std::shared_ptr<miner_utils::data::MinerData> store = kestrom::test_support::make_store();
  // Built after runner, requests, commands, runs and store because members initialize in
  // declaration order and the lambda reads them.
  NewApiContext made = [this] {
    auto context = new_api_context({runner.io().get_executor(), requests, commands, nullptr}, {}, store,
                                   miner_utils::config::AutotuneConfig{});
    context.ctx.miner_ctl = make_miner_ctl(context, kestrom::test_support::fake_run_start(runs));
    return context;
  }();
  ApiContext &ctx = made.ctx;
  std::string passwd_input;
  int passwd_status = 0;
  std::string ifconfig_out = "eth0 Link encap:Ethernet HWaddr 02:00:00:00:00:01\n";
};

// Exact reply body of an accepted request, trailing newline included.
inline const std::string OK = "{\"result\":true,\"error\":null}\n";
inline std::string failed(std::string_view error) {
  // The error text is inserted as is, without JSON escaping.
  return fmt::format("{{\"result\":false,\"error\":\"{}\"}}\n", error);
}

} // namespace kestrom::api::test
