#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "common/clock.hpp"
#include "common/co_spawn.hpp"
#include "common/file.hpp"
#include "common/os_error.hpp"
#include "kestrom/api/get_routes.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/logging/log_files.hpp"
#include "platform/blocking.hpp"

namespace kestrom::api::test {
namespace {

namespace mu = miner_utils;

std::string gunzip(const std::string &packed) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  std::string out(1 << 16, '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

using RequestTest = ApiFixture;

TEST_F(RequestTest, MethodsPathsAndTheEnvelope) {
  EXPECT_EQ(send({.method = "PUT", .path = "/summary"}).body, failed("PUT"));
  EXPECT_EQ(send({.method = "OPTIONS", .path = "/coin"}).body, failed("OPTIONS"));
  EXPECT_EQ(get("/Summary/"), failed("/Summary/"));
  EXPECT_EQ(get("/DEBUG"), "{\"DisableMasks\":[]}\n");
  EXPECT_EQ(post("/Nowhere", R"({"password":""})"), failed("/Nowhere"));
  EXPECT_EQ(post("/authenticate", R"({"password":""})"), OK);
}

// An unknown path comes back in its error only as far as its first bytes, and never half a
// character of it.
TEST_F(RequestTest, AnUnknownPathIsRepeatedOnlyInPart) {
  const std::string path = "/" + std::string(5000, 'x');
  const std::string split = "/" + std::string(INVALID_URL_ECHO - 2, 'x') + "\xc3\xa9z"; // é across the cut
  EXPECT_EQ(get(path), failed(path.substr(0, INVALID_URL_ECHO)));
  EXPECT_EQ(get(split), failed(split.substr(0, INVALID_URL_ECHO - 1)));
  EXPECT_EQ(post(path, R"({"password":""})"), failed(path.substr(0, INVALID_URL_ECHO)));
}

TEST_F(RequestTest, GzipOnlyWhenAPieceIsExactlyGzip) {
  struct Case {
    std::optional<std::string> accept;
    bool gzip;
  };
  for (const auto &c :
       {Case{"gzip, deflate", true}, Case{"deflate, gzip", false}, Case{"GZIP", true}, Case{"gzip;q=1", false},
        Case{"br,gzip", true}, Case{std::nullopt, false}, Case{"gzip\x01", false}}) {
    const auto reply = send({.method = "GET", .path = "/debug", .accept_encoding = c.accept});
    EXPECT_EQ(reply.gzip, c.gzip) << c.accept.value_or("(none)");
    if (reply.gzip) {
      ASSERT_GE(reply.body.size(), 10U);
      EXPECT_EQ(reply.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
      EXPECT_EQ(gunzip(reply.body), "{\"DisableMasks\":[]}\n");
    }
  }
}

TEST_F(RequestTest, GetRoutesWithNoBoard) {
  EXPECT_EQ(get("/clocks"), "[]\n");
  EXPECT_EQ(get("/temps"), "[]\n");
  EXPECT_EQ(get("/voltages"), "[]\n");
  EXPECT_EQ(get("/hashrate"), "[]\n");
  EXPECT_EQ(get("/hashrate/history"), "[]\n");
  EXPECT_EQ(get("/teststatus"), "null\n");
  EXPECT_EQ(get("/autotune"), "false\n");
  EXPECT_EQ(get("/network"), "\"dhcp\"\n");
  EXPECT_EQ(
      get("/capabilities"),
      R"({"Model":"undefined","Max HBs":3,"Coins":["BTC"],"Display":["ClksAndVoltage","ShutdownTemp"],)"
      R"("Tune Presets":[{"voltage":13500,"clk":506,"hashrate":98.0,"power":3000},)"
      R"({"voltage":14100,"clk":625,"hashrate":121.0,"power":null},{"voltage":15000,"clk":700,"hashrate":135.0,"power":5000},)"
      R"({"voltage":13200,"clk":500,"hashrate":97.0,"power":null},{"voltage":13400,"clk":525,"hashrate":102.0,"power":null}],)"
      R"("Temp Sensor Info":{"Type":"NotDetected","Count":0},"Psu Info":null})"
      "\n");
}

// The address does not change while the daemon runs: ifconfig runs until it has given one. A
// first answer without one (the interface not yet up at boot) is asked again next time.
TEST_F(RequestTest, TheMacAddressIsKeptOnceRead) {
  int runs = 0;
  std::optional<std::error_code> fails = std::make_error_code(std::errc::resource_unavailable_try_again);
  commands->handle("ifconfig",
                   [&](const platform::Command &) -> std::expected<platform::CommandResult, std::error_code> {
                     ++runs;
                     if (fails) {
                       return std::unexpected(*fails);
                     }
                     return platform::CommandResult{ifconfig_out, "", 0, {}};
                   });
  EXPECT_EQ(get("/network/mac"), failed(common::os_error_text(*fails)));
  fails.reset();
  const auto up = ifconfig_out;
  ifconfig_out = "eth0: flags=4163<UP>  mtu\n";
  EXPECT_EQ(get("/network/mac"), "null\n");
  ifconfig_out = up;
  EXPECT_EQ(get("/network/mac"), "\"02:00:00:00:00:01\"\n");
  ifconfig_out = "eth0: flags=4163<UP>  mtu\n";
  EXPECT_EQ(get("/network/mac"), "\"02:00:00:00:00:01\"\n");
  EXPECT_EQ(runs, 3);
  // Once known, the reply is only read: a reader holding it holds no request back.
  const auto reading = ctx.mac_reply->try_read();
  ASSERT_TRUE(reading);
  EXPECT_EQ(get("/network/mac"), "\"02:00:00:00:00:01\"\n");
}

TEST_F(RequestTest, NoMacWhenIfconfigsFirstLineHasFourTokens) {
  ifconfig_out = "eth0: flags=4163<UP>  mtu\n";
  EXPECT_EQ(get("/network/mac"), "null\n");
}

TEST_F(RequestTest, BoardsInTheListRoutes) {
  runner.run([this]() -> boost::asio::awaitable<void> {
    auto boards = co_await store->boards.write();
    auto board = store->init_board_stats(1, 2, 2, 0.1F);
    board.temps = {60.0F, 71.5F, 80.0F};
    // The third sensor has not been read for more than a minute: its 80.0 is no current reading.
    const auto now = common::Clock::now();
    board.temp_read_at = {now, now, now - std::chrono::seconds(61)};
    (*boards)[1] = board;
    // A board whose slot has no row in the clock table must not be read out of range.
    auto stray = store->init_board_stats(7, 1, 0, 0.1F);
    (*boards)[2] = stray;
  }());
  EXPECT_EQ(get("/temps"),
            "[{\"Index\":1,\"Data\":[60.0,71.5,80.0],\"Total\":0.0},{\"Index\":7,\"Data\":[],\"Total\":0.0}]\n");
  EXPECT_EQ(get("/hashrate"), "[{\"Index\":1,\"Data\":[[0.0,0.0,0.0]],\"Total\":[0.0,0.0,0.0]},"
                              "{\"Index\":7,\"Data\":[],\"Total\":[0.0,0.0,0.0]}]\n");
  EXPECT_NE(get("/clocks").find("\"Data\": [\n      400.0,\n      400.0\n    ]"), std::string::npos);
  const auto summary = mu::lib::read_summary_response(get("/summary"));
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->hbs.size(), 2U);
  EXPECT_EQ(summary->hbs[0].temperature, 71.5F);
  EXPECT_EQ(summary->hbs[1].temperature, -100.0F);
  EXPECT_EQ(summary->hbs[0].core_clock_avg, 400.0F);
  EXPECT_EQ(summary->session.active_hbs, 2U);
}

// Per chip: no nonce, a few, a full window whose ring has wrapped, and one whose oldest nonce is
// now (no time to divide by); the board's total beside them.
TEST_F(RequestTest, HashrateOfFewFullAndWrappedNonceLists) {
  const common::ManualClock clock;
  mu::config::resize_chip_clks(*store->hw_config.try_write().value(), 0, 4);
  {
    auto boards = store->boards.try_write().value();
    auto board = store->init_board_stats(0, 4, 2, 0.1F);
    auto &lists = board.chip_nonce_times;
    for (int ago : {30, 20, 10}) {
      lists[1].push_back(clock.now() - std::chrono::seconds(ago));
    }
    // 1500 nonces 10 ms apart, the list keeping its newest 1000 as the store does.
    for (int i = 0; i < 1500; ++i) {
      lists[2].push_back(clock.now() - std::chrono::milliseconds(10 * (1500 - i)));
      lists[2].pop_front(lists[2].size() - std::min<std::size_t>(lists[2].size(), mu::data::CHIP_NONCE_KEEP));
    }
    lists[3].push_back(clock.now());
    (*boards)[0] = std::move(board);
  }
  EXPECT_EQ(get("/hashrate"), "[{\"Index\":0,\"Data\":[[0.0,0.0,0.0],[54975.582,113351.7,0.3],"
                              "[54975580.0,113351704.0,100.0],[null,null,0.1]],\"Total\":[0.0,0.0,25.1]}]\n");
}

TEST_F(RequestTest, HistoryParam) {
  struct Case {
    std::string body;
    std::string reply;
  };
  for (const auto &c : {Case{"", "{\"History\":[]}\n"}, Case{R"({"param":60})", "{\"History\":[]}\n"},
                        Case{R"({"param":60,"password":""})", "{\"History\":[]}\n"},
                        Case{R"({"password":""})", failed("Missing param")},
                        Case{R"({"param":0,"password":""})", failed("Missing param")},
                        Case{R"({"param":18446744073709551615,"password":""})", failed("Missing param")},
                        Case{R"({"param":-1,"password":""})", failed("invalid value: integer `-1`, expected u64")}}) {
    HttpRequest request{.method = "GET", .path = "/history"};
    request.body = std::make_shared<StringBody>(c.body);
    EXPECT_EQ(send(std::move(request)).body, c.reply) << c.body;
  }
}

TEST_F(RequestTest, SummaryStatusAndHostname) {
  auto summary = mu::lib::read_summary_response(get("/summary"));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->hostname, "miner-1");
  EXPECT_EQ(summary->software, "Torvane-BM v0.23.4");
  EXPECT_EQ(summary->status.operating_state, mu::api::MinerState::Idling);
  EXPECT_EQ(summary->status.last_command, std::nullopt);
  EXPECT_EQ(summary->hbs.size(), 0U);

  // A command still running is named with no result; once ended, its result shows.
  auto [go_tx, go_rx] = common::channel<bool>(1);
  runner.run([this, rx = std::move(go_rx)]() mutable -> boost::asio::awaitable<void> {
    auto slot = co_await ctx.cmd_slot->write();
    start_in_slot(*slot, ctx.executor, "tune", [rx = std::move(rx)](common::Sender<bool> done) mutable {
      return [](common::Receiver<bool> go, common::Sender<bool> done) -> boost::asio::awaitable<Outcome> {
        (void)co_await go.recv();
        (void)done.try_send(true);
        co_return std::unexpected(other_error("board 2 did not answer"));
      }(std::move(rx), std::move(done));
    });
  }());
  auto text = get("/summary");
  EXPECT_NE(text.find(R"("Last Command":"tune","Last Command Result":null)"), std::string::npos) << text;
  (void)go_tx.try_send(true);
  const std::string ended = R"("Last Command Result":{"Err":{"UnknownError":"board 2 did not answer"}})";
  EXPECT_TRUE(runner.run_until([&] { return get("/summary").find(ended) != std::string::npos; })) << get("/summary");

  std::filesystem::remove(platform::path("/etc/hostname"));
  EXPECT_EQ(get("/summary"), failed("No such file or directory (os error 2)"));
}

// The host name shows every change of its file, a new file renamed over it or the same size
// written in place: at once, and an hour later, when only the file's stamp tells the change.
TEST_F(RequestTest, SummaryShowsEveryChangeOfTheHostName) {
  const auto path = platform::path("/etc/hostname");
  const auto hostname = [this] {
    auto summary = mu::lib::read_summary_response(get("/summary"));
    return summary ? summary->hostname : summary.error().message;
  };
  for (const bool settled : {false, true}) {
    std::optional<common::ManualClock> clock;
    if (settled) {
      clock.emplace();
      clock->set_utc(common::Clock::utc_now() + std::chrono::hours(1));
    }
    // Each file written a minute before, so that the next write has other times.
    const auto written = [&] {
      if (settled) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
      }
    };
    write_file("/etc/hostname", "miner-1\n");
    written();
    EXPECT_EQ(hostname(), "miner-1") << settled;
    ASSERT_TRUE(common::write_file_atomic(path, "miner-2\n"));
    written();
    EXPECT_EQ(hostname(), "miner-2") << settled;
    write_file("/etc/hostname", "miner-3\n");
    EXPECT_EQ(hostname(), "miner-3") << settled;
  }
}

// The supply's statistics task holds psu_stats and then waits for hw_config, behind a configuration
// change that waits for it too: a summary asked for meanwhile must not close the circle.
TEST_F(RequestTest, SummaryAnswersWhileTheSupplyStatisticsWaitBehindAConfigurationChange) {
  auto [go_tx, go_rx] = common::channel<bool>(1);
  bool stats_done = false;
  bool change_done = false;
  std::optional<HttpResponse> reply;
  runner.spawn("supply statistics",
               [this, &stats_done, rx = std::move(go_rx)]() mutable -> boost::asio::awaitable<void> {
                 auto stats = co_await store->psu_stats.write();
                 (void)co_await rx.recv();
                 auto hw = co_await store->hw_config.read();
                 stats_done = true;
               });
  runner.poll();
  runner.spawn("summary", [this, &reply]() -> boost::asio::awaitable<void> {
    const HttpRequest request{.method = "GET", .path = "/summary"};
    reply = co_await handle_request(request, ctx, boost::asio::ip::make_address("127.0.0.1"));
  });
  runner.poll();
  runner.spawn("configuration change", [this, &change_done]() -> boost::asio::awaitable<void> {
    auto hw = co_await store->hw_config.write();
    change_done = true;
  });
  runner.poll();
  (void)go_tx.try_send(true);
  EXPECT_TRUE(runner.run_until([&] { return reply && stats_done && change_done; }, std::chrono::seconds(10)));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(mu::lib::read_summary_response(reply->body).has_value()) << reply->body;
}

TEST_F(RequestTest, PasswordCheckedForOtherPeersOnly) {
  const std::string wrong = R"({"param":null,"password":"wrong"})";
  EXPECT_EQ(post("/authenticate", wrong, "127.0.0.2"), failed("Authentication failed"));
  EXPECT_EQ(post("/authenticate", wrong, "::1"), failed("Authentication failed"));
  EXPECT_EQ(post("/authenticate", R"({"password":"secret"})", "10.0.0.9"), OK);
  EXPECT_EQ(post("/authenticate", R"({"password":"secret "})", "10.0.0.9"), failed("Authentication failed"));
  EXPECT_EQ(post("/authenticate", wrong, "127.0.0.1"), OK);
  EXPECT_EQ(post("/nowhere", wrong, "10.0.0.9"), failed("Authentication failed"));
  EXPECT_EQ(post("/identify", R"({"param":false,"password":""})", "10.0.0.9"), OK);
  EXPECT_EQ(post("/authenticate", R"({"param":1})"), failed("missing field `password` at line 1 column 11"));
  EXPECT_EQ(post("/authenticate", std::string("{\"password\":\"\xff\"}")),
            failed("invalid utf-8 sequence of 1 bytes from index 13"));
}

// A peer's checks run one at a time, and after a failed one its next check waits a second, right
// password or not; neither another peer nor the local host waits for it.
TEST_F(RequestTest, AFailedCheckHoldsThePeersNextCheck) {
  const common::ManualClock clock;
  const std::string wrong = R"({"password":"wrong"})";
  const std::string right = R"({"password":"secret"})";
  EXPECT_EQ(post("/authenticate", wrong, "10.0.0.9"), failed("Authentication failed"));
  std::map<std::string, std::string> replies;
  auto ask = [this, &replies](std::string name, std::string body) -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/authenticate"};
    request.body = std::make_shared<StringBody>(std::move(body));
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address("10.0.0.9"));
    replies[name] = reply.body;
  };
  runner.spawn("right", ask("right", right));
  runner.spawn("wrong", ask("wrong", wrong));
  runner.spawn("last", ask("last", right));
  EXPECT_FALSE(runner.run_until([&] { return !replies.empty(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(post("/authenticate", wrong), OK);
  EXPECT_EQ(post("/authenticate", right, "10.0.0.8"), OK);

  // The penalty over, the right password passes and the wrong one is checked at once after it;
  // its failure holds the last a second more.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == 2; }));
  EXPECT_EQ(replies["right"], OK);
  EXPECT_EQ(replies["wrong"], failed("Authentication failed"));
  EXPECT_FALSE(runner.run_until([&] { return replies.size() == 3; }, std::chrono::milliseconds(100)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies["last"], OK);
}

// Strangers together fail at most a few checks a second, however many addresses they use: the
// budget's burst at once, then one each interval, in turn. A host that passed a check before is
// answered at once meanwhile, and so is the machine itself.
TEST_F(RequestTest, StrangersShareOneBudgetOfFailedChecks) {
  const common::ManualClock clock;
  const std::string wrong = R"({"password":"wrong"})";
  const std::string right = R"({"password":"secret"})";
  EXPECT_EQ(post("/authenticate", right, "10.0.0.8"), OK);
  std::vector<std::string> replies;
  auto ask = [this, &replies](std::string peer, std::string body) -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/authenticate"};
    request.body = std::make_shared<StringBody>(std::move(body));
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address(peer));
    replies.push_back(reply.body);
  };
  constexpr std::size_t GUESSERS = 12;
  for (std::size_t k = 1; k <= GUESSERS; ++k) {
    runner.spawn("guess", ask(fmt::format("10.0.1.{}", k), wrong));
  }
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == STRANGERS_CHECK_BURST; }));
  EXPECT_FALSE(
      runner.run_until([&] { return replies.size() > STRANGERS_CHECK_BURST; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(post("/authenticate", right, "10.0.0.8"), OK);
  EXPECT_EQ(post("/authenticate", wrong, "127.0.0.1"), OK);
  for (std::size_t answered = STRANGERS_CHECK_BURST + 1; answered <= GUESSERS; ++answered) {
    clock.advance(STRANGERS_CHECK_INTERVAL);
    ASSERT_TRUE(runner.run_until([&] { return replies.size() == answered; })) << answered;
  }
  EXPECT_EQ(replies, std::vector<std::string>(GUESSERS, failed("Authentication failed")));
}

// A stranger whose request goes leaves the line for a share of the budget: the one behind it
// takes its place, and so does one that comes later.
TEST_F(RequestTest, AStrangerWhoseRequestGoesLeavesTheLine) {
  const common::ManualClock clock;
  std::vector<std::string> replies;
  auto ask = [this, &replies](std::string peer) -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/authenticate"};
    request.body = std::make_shared<StringBody>(R"({"password":"wrong"})");
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address(peer));
    replies.push_back(reply.body);
  };
  for (std::size_t k = 1; k <= STRANGERS_CHECK_BURST; ++k) {
    runner.spawn("guess", ask(fmt::format("10.0.1.{}", k)));
  }
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == STRANGERS_CHECK_BURST; }));
  boost::asio::cancellation_signal leave;
  bool left = false;
  common::co_spawn(runner.io(), ask("10.0.2.1"),
                   boost::asio::bind_cancellation_slot(leave.slot(), [&left](std::exception_ptr) { left = true; }));
  runner.poll();
  runner.spawn("behind", ask("10.0.2.2"));
  runner.poll();
  leave.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(runner.run_until([&] { return left; }));
  clock.advance(2 * STRANGERS_CHECK_INTERVAL);
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == STRANGERS_CHECK_BURST + 1; }));
  EXPECT_EQ(post("/authenticate", R"({"password":"wrong"})", "10.0.2.3"), failed("Authentication failed"));
}

// A stranger that has not failed lately is answered at the budget's next share, however many
// addresses guess beside it: whether they have all failed before and try again, or showed up at
// once just before it and still wait. The guessers still fail no more checks than the budget.
TEST_F(RequestTest, AnAddressThatHasNotFailedGoesBeforeTheGuessers) {
  constexpr std::size_t GUESSERS = 40;
  const common::ManualClock clock;
  auto ask = [this](std::string peer, std::string body) -> boost::asio::awaitable<std::string> {
    HttpRequest request{.method = "POST", .path = "/authenticate"};
    request.body = std::make_shared<StringBody>(std::move(body));
    co_return (co_await handle_request(request, ctx, boost::asio::ip::make_address(peer))).body;
  };
  for (const auto &[failed_before, net] : {std::pair(true, 1), std::pair(false, 3)}) {
    SCOPED_TRACE(failed_before ? "guessers that failed before" : "guessers new at once");
    std::size_t failures = 0;
    auto guess = [&](std::string peer, int times) -> boost::asio::awaitable<void> {
      for (int i = 0; i < times; ++i) {
        const auto reply = co_await ask(peer, R"({"password":"wrong"})");
        failures += reply == failed("Authentication failed") ? 1 : 0;
      }
    };
    const std::size_t guesses = failed_before ? 2 * GUESSERS : GUESSERS;
    for (std::size_t k = 1; k <= GUESSERS; ++k) {
      runner.spawn("guess", guess(fmt::format("10.0.{}.{}", net, k), failed_before ? 2 : 1));
    }
    ASSERT_TRUE(runner.run_until([&] { return failures == STRANGERS_CHECK_BURST; }));
    std::size_t steps = 0;
    auto step = [&] {
      clock.advance(STRANGERS_CHECK_INTERVAL);
      ++steps;
    };
    // Every guesser fails once, and its next guess waits in the line.
    while (failed_before && failures < GUESSERS) {
      step();
      ASSERT_TRUE(runner.run_until([&] { return failures == STRANGERS_CHECK_BURST + steps; }));
    }
    std::optional<std::string> newcomer;
    auto sign_in = [&]() -> boost::asio::awaitable<void> {
      newcomer = co_await ask(fmt::format("10.0.{}.250", net + 1), R"({"password":"secret"})");
    };
    runner.spawn("newcomer", sign_in());
    runner.poll();
    step();
    ASSERT_TRUE(runner.run_until([&] { return newcomer.has_value(); }));
    EXPECT_EQ(*newcomer, OK);
    EXPECT_EQ(failures, STRANGERS_CHECK_BURST + steps - 1);
    // The rest of the guesses, no more than the budget's shares, and the budget full again for
    // the next case.
    while (failures < guesses && steps < 2 * guesses) {
      const auto before = failures;
      step();
      (void)runner.run_until([&] { return failures > before; }, std::chrono::milliseconds(200));
      EXPECT_LE(failures, STRANGERS_CHECK_BURST + steps);
    }
    ASSERT_TRUE(runner.run_until([&] { return failures == guesses; }));
    clock.advance(STRANGERS_CHECK_BURST * STRANGERS_CHECK_INTERVAL);
  }
}

// A stranger that asks again while its check waits in the line (a client that gave up) has the
// waiting check answered at once, unchecked, and the new one takes its place: it goes after a
// newer address that came meanwhile, not before it.
TEST_F(RequestTest, ARetryTakesThePlaceOfItsWaitingCheck) {
  const common::ManualClock clock;
  std::map<std::string, std::string> replies;
  auto ask = [this, &replies](std::string name, std::string peer, std::string body) -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/authenticate"};
    request.body = std::make_shared<StringBody>(std::move(body));
    replies[name] = (co_await handle_request(request, ctx, boost::asio::ip::make_address(peer))).body;
  };
  const std::string wrong = R"({"password":"wrong"})";
  const std::string right = R"({"password":"secret"})";
  for (std::size_t k = 1; k <= STRANGERS_CHECK_BURST; ++k) {
    EXPECT_EQ(post("/authenticate", wrong, fmt::format("10.0.1.{}", k)), failed("Authentication failed"));
  }
  const auto retrier = boost::asio::ip::make_address("10.0.2.1");
  runner.spawn("given up", ask("given up", "10.0.2.1", right));
  ASSERT_TRUE(runner.run_until([&] { return ctx.password_gate->in_line(retrier); }));
  runner.spawn("newer", ask("newer", "10.0.2.2", wrong));
  runner.poll();
  runner.spawn("retry", ask("retry", "10.0.2.1", right));
  ASSERT_TRUE(runner.run_until([&] { return replies.contains("given up"); }));
  EXPECT_EQ(replies["given up"],
            failed(common::os_error_text(std::make_error_code(std::errc::resource_unavailable_try_again))));
  clock.advance(STRANGERS_CHECK_INTERVAL);
  ASSERT_TRUE(runner.run_until([&] { return replies.contains("newer"); }));
  EXPECT_EQ(replies["newer"], failed("Authentication failed"));
  EXPECT_FALSE(runner.run_until([&] { return replies.contains("retry"); }, std::chrono::milliseconds(100)));
  clock.advance(STRANGERS_CHECK_INTERVAL);
  ASSERT_TRUE(runner.run_until([&] { return replies.contains("retry"); }));
  EXPECT_EQ(replies["retry"], OK);
  EXPECT_FALSE(ctx.password_gate->in_line(retrier));
}

// Work that anyone may start without a password fills the request pool's threads and queue: it
// is refused past its bound, while a password check, the owner's password change and log
// listing, and the daemon's settings store run at once beside it.
TEST_F(RequestTest, StrangersWorkFillingThePoolHoldsNoCheckBack) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::shared_ptr<void> let_go(nullptr, [&release](void *) { release.set_value(); });
  std::atomic<int> holding{0};
  std::atomic<int> ran{0};
  auto hold = [&] {
    ++holding;
    released.wait();
    ++ran;
  };
  // The thread takes its job before the queue fills: a loaded machine wakes it late.
  ASSERT_TRUE(requests->post(hold));
  ASSERT_TRUE(runner.run_until([&] { return holding > 0; }));
  int posted = 1;
  while (posted < 100 && requests->post(hold)) {
    ++posted;
  }
  EXPECT_EQ(send({.method = "GET", .path = "/log"}, "10.0.0.9").body,
            failed(common::os_error_text(std::make_error_code(std::errc::resource_unavailable_try_again))));
  EXPECT_EQ(get("/log"), "[]\n");
  EXPECT_EQ(post("/authenticate", R"({"password":"secret"})", "10.0.0.9"), OK);
  EXPECT_EQ(post("/password", R"({"param":"new","password":""})"), OK);
  std::filesystem::create_directories(platform::path("/etc/miner"));
  EXPECT_EQ(post("/fanspeed", R"({"param":70,"password":""})"), OK);
  let_go.reset();
  EXPECT_TRUE(runner.run_until([&] { return ran == posted; }));
}

// An address lists the logs one request at a time: its listings wait for each other instead of
// filling the pool's queue, so another address's listing still finds room.
TEST_F(RequestTest, AnAddressListsTheLogsOneRequestAtATime) {
  write_file("/root/.logs/2024-03-05_07-09-02.curr.log", "a line\n");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::shared_ptr<void> let_go(nullptr, [&release](void *) { release.set_value(); });
  std::atomic<int> reading{0};
  const auto before = common::set_before_flash([&](common::FlashStep) {
    ++reading;
    released.wait();
  });
  std::shared_ptr<void> restore(nullptr, [&before](void *) { common::set_before_flash(before); });
  std::vector<std::string> replies;
  auto list = [this, &replies](std::string peer) -> boost::asio::awaitable<void> {
    const HttpRequest request{.method = "GET", .path = "/log"};
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address(peer));
    replies.push_back(reply.body);
  };
  constexpr std::size_t MANY = 20;
  for (std::size_t k = 0; k < MANY; ++k) {
    runner.spawn("list", list("10.0.0.9"));
  }
  ASSERT_TRUE(runner.run_until([&] { return reading > 0; }));
  runner.spawn("list", list("10.0.0.10"));
  EXPECT_FALSE(runner.run_until([&] { return !replies.empty(); }, std::chrono::milliseconds(200)));
  let_go.reset();
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == MANY + 1; }));
  const std::string listed = R"("a line\n"]])";
  for (const auto &reply : replies) {
    EXPECT_NE(reply.find(listed), std::string::npos) << reply;
  }
}

// A stranger's listing holds the newest 2 MiB of the current log files, cut at a whole line; the
// machine itself gets every current file whole.
TEST_F(RequestTest, TheMachineListsEveryLogFileWhole) {
  const std::string line(1000, 'x');
  std::string file;
  while (file.size() < 3 * mu::logging::LOG_LIST_LIMIT / 4) {
    file += line + "\n";
  }
  write_file("/root/.logs/2024-03-05_07-09-02.curr.log", file);
  write_file("/root/.logs/2024-03-06_07-09-02.curr.log", file);
  write_file("/root/.logs/2024-03-06_07-09-02.0.log", file);
  const auto listed = [](const std::string &reply) {
    std::vector<std::size_t> sizes;
    for (const auto &entry : nlohmann::json::parse(reply)) {
      sizes.push_back(entry[1].get<std::string>().size());
    }
    return sizes;
  };
  EXPECT_EQ(listed(get("/log")), std::vector<std::size_t>(2, file.size()));
  const auto cut = mu::logging::LOG_LIST_LIMIT - file.size();
  EXPECT_EQ(listed(send({.method = "GET", .path = "/log"}, "10.0.0.9").body),
            (std::vector<std::size_t>{cut - cut % (line.size() + 1), file.size()}));
}

// The blocking work of requests has a pool of its own, apart from the devices': when its queue
// is full a request is refused at once with the system's "try again", and device work still runs.
// A setting changed meanwhile waits its turn: refused, its file would fall behind its value.
TEST_F(RequestTest, AFullRequestPoolRefusesRequestsAndHoldsNoDevice) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> changing{0};
  commands->handle("passwd", [&](const platform::Command &) {
    ++changing;
    released.wait();
    return std::expected<platform::CommandResult, std::error_code>(platform::CommandResult{"", "", 0, {}});
  });
  // Let go however the test ends, or the pool's threads would wait for ever.
  std::shared_ptr<void> let_go(nullptr, [&release](void *) { release.set_value(); });
  constexpr int THREADS = 2; // the fixture's pool: two threads and a queue of 16
  constexpr int HELD = THREADS + 16;
  std::vector<std::string> replies;
  auto change = [this, &replies]() -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/password"};
    request.body = std::make_shared<StringBody>(R"({"param":"new","password":""})");
    const auto reply = co_await handle_request(request, ctx, boost::asio::ip::make_address("127.0.0.1"));
    replies.push_back(reply.body);
  };
  // The threads take their jobs before the queue fills: a loaded machine wakes them late.
  for (int i = 0; i < THREADS; ++i) {
    runner.spawn("change", change());
  }
  ASSERT_TRUE(runner.run_until([&] { return changing == THREADS; }));
  for (int i = THREADS; i < HELD; ++i) {
    runner.spawn("change", change());
  }
  runner.poll();
  EXPECT_EQ(post("/password", R"({"param":"new","password":""})"),
            failed(common::os_error_text(std::make_error_code(std::errc::resource_unavailable_try_again))));
  EXPECT_EQ(runner.run(platform::run_blocking(runner.blocking(), [] { return 5; })), 5);
  std::filesystem::create_directories(platform::path("/etc/miner"));
  std::optional<std::string> stored;
  auto store = [this, &stored]() -> boost::asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/fanspeed"};
    request.body = std::make_shared<StringBody>(R"({"param":70,"password":""})");
    stored = (co_await handle_request(request, ctx, boost::asio::ip::make_address("127.0.0.1"))).body;
  };
  runner.spawn("store", store());
  runner.poll();
  let_go.reset();
  ASSERT_TRUE(runner.run_until([&] { return replies.size() == HELD && stored; }));
  EXPECT_EQ(replies, std::vector<std::string>(HELD, OK));
  EXPECT_EQ(*stored, OK);
}

// passwd gets the text unchanged, backslash sequences as typed, so the password checked later is
// the one set; a text that passwd would read otherwise, that the check would never accept (512
// bytes or more), or an empty one, which would leave root without a password, is refused before
// passwd runs.
TEST_F(RequestTest, PasswordChangeFeedsPasswdTheTextUnchanged) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string input; // what passwd read
  };
  const auto param = [](const std::string &password) { return R"({"param":")" + password + R"(","password":""})"; };
  const std::string longest(511, 'p');
  for (const auto &c : {
           Case{R"({"password":""})", 0, failed("Missing param"), ""},
           Case{R"({"param":5,"password":""})", 0, failed("invalid type: integer `5`, expected a string"), ""},
           Case{param("n$w p'w"), 0, OK, "n$w p'w\nn$w p'w\n"},
           Case{param(R"(a\\tb\\c)"), 0, OK, "a\\tb\\c\na\\tb\\c\n"},
           Case{param(longest), 0, OK, longest + "\n" + longest + "\n"},
           Case{param(longest + "p"), 0, failed("Password change failed"), ""},
           Case{param(""), 0, failed("Password change failed"), ""},
           Case{param(R"(one\ntwo)"), 0, failed("Password change failed"), ""},
           Case{param(R"(nul\u0000)"), 0, failed("Password change failed"), ""},
           Case{param("x"), 1, failed("Password change failed"), "x\nx\n"},
       }) {
    passwd_input.clear();
    passwd_status = c.status;
    EXPECT_EQ(post("/password", c.body), c.reply) << c.body.substr(0, 60);
    EXPECT_EQ(passwd_input, c.input) << c.body.substr(0, 60);
  }
}

// A member named twice is refused wherever it stands, in the body or at any depth of its param:
// which of the two a route would take is a guess.
TEST_F(RequestTest, DuplicateMembersAreRefusedInsideTheParamToo) {
  struct Case {
    std::string route;
    std::string body;
    std::string reply;
  };
  for (const auto &c : {
           Case{"/identify", R"({"param":true,"param":false,"password":""})",
                "duplicate field `param` at line 1 column 21"},
           Case{"/coin", R"({"param":{"coin":"btc","coin":"btc","stratum_configs":[]},"password":""})",
                "duplicate field `coin` at line 1 column 29"},
           Case{"/coin",
                R"({"param":{"coin":"btc","stratum_configs":[{"pool":"a:1","login":"u","password":"","pool":"b:1"}]},)"
                R"("password":""})",
                "duplicate field `pool` at line 1 column 88"},
           Case{"/identify", R"({"param":{"a":{"b":1,"b":2}},"password":""})",
                "duplicate field `b` at line 1 column 24"},
       }) {
    EXPECT_EQ(post(c.route, c.body), failed(c.reply)) << c.body;
  }
}

TEST_F(RequestTest, ParamRules) {
  struct Case {
    std::string param;
    std::string reply;
  };
  for (const auto &c : {Case{"null", "Missing param"}, Case{"\"TRUE\"", "provided string was not `true` or `false`"},
                        Case{"3", "invalid type: integer `3`, expected a boolean"}}) {
    EXPECT_EQ(post("/identify", R"({"password":"","param":)" + c.param + "}"), failed(c.reply)) << c.param;
  }
  for (const auto &c :
       {Case{"\"\"", "cannot parse integer from empty string"}, Case{"\" 80\"", "invalid digit found in string"},
        Case{"\"-1\"", "invalid digit found in string"}, Case{"\"80.0\"", "invalid digit found in string"},
        Case{"\"4294967296\"", "number too large to fit in target type"},
        Case{"80.0", "invalid type: floating point `80.0`, expected u32"}}) {
    EXPECT_EQ(post("/shutdowntemp", R"({"password":"","param":)" + c.param + "}"), failed(c.reply)) << c.param;
  }
}

} // namespace
} // namespace kestrom::api::test
