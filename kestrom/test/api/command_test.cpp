#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "kestrom/api/command_tasks.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/data/network_config.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::api::test {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using spdlog::level::level_enum;

using CommandTest = CommandFixture;

TEST_F(CommandTest, MinerStartsAndStopsAndSetsAutostart) {
  // Captures the miner_utils::api logger's lines so the warnings each command logs can be
  // compared.
  sim::LogCapture log("miner_utils::api");
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  // An empty Outcome is a command that ended successfully.
  ASSERT_EQ(finished(), Outcome{});
  EXPECT_EQ(command_text(), "miner");
  EXPECT_TRUE(miner_running());
  EXPECT_TRUE(read(*ctx.autostart));
  // Already running: nothing more is started.
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  ASSERT_EQ(finished(), Outcome{});
  EXPECT_EQ(runs->mining_starts, 1U);

  EXPECT_EQ(command("/miner", "\"STOP\""), OK);
  ASSERT_EQ(finished(), Outcome{});
  EXPECT_FALSE(miner_running());
  EXPECT_FALSE(read(*ctx.autostart));
  // One warning per command so far: the first autostart with nothing running, then the second
  // autostart and STOP with the miner running.
  EXPECT_EQ(log.texts(level_enum::warn),
            (std::vector<std::string>{"current process running is: Err(neither miner or tester are running)",
                                      "current process running is: Err(miner is running)",
                                      "current process running is: Err(miner is running)"}));
  // Stopped already: still success, the flag stays off.
  EXPECT_EQ(command("/miner", "\"stop\""), OK);
  EXPECT_EQ(finished(), Outcome{});

  // STOP and stop are both taken, but start is no operation at all, and a null param is refused as
  // missing.
  EXPECT_EQ(command("/miner", "\"start\""), failed("parsing operation state from string failed"));
  EXPECT_EQ(command("/miner", "null"), failed("Missing param"));
}

TEST_F(CommandTest, AFailedStartIsTheCommandsResultAndKeepsAutostart) {
  runs->fail = minerctl::StartError{mu::api::MinerError(mu::api::MinerError::Kind::NoHashboardsConnected)};
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  const auto outcome = finished();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, ApiError::Kind::UnknownError);
  EXPECT_FALSE(read(*ctx.autostart));
  EXPECT_FALSE(miner_running());
}

TEST_F(CommandTest, ASecondCommandWhileOneRunsIsRefusedAndChangesNothing) {
  // Holds the start so the autostart command stays pending while the others arrive.
  auto go = hold_next_start();
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  // Lets the command run until it waits at the gate.
  runner.run_for(5ms);
  for (const auto &[route, param] : std::vector<std::pair<std::string, std::string>>{{"/tune/clock/all", "600"},
                                                                                     {"/tune/voltage", "13000"},
                                                                                     {"/softreboot", "null"},
                                                                                     {"/test", "\"\""},
                                                                                     {"/network", "\"dhcp\""},
                                                                                     {"/miner", "\"stop\""}}) {
    // Every route, stop included, gets the same refusal while the command is pending.
    EXPECT_EQ(command(route, param), failed("Last command is still pending")) << route;
  }
  // The refused clock change did not reach the settings.
  EXPECT_EQ(targets(0), std::vector<float>(3, 485.0F));
  EXPECT_EQ(command_text(), "miner");
  // Releasing the gate lets the start finish; only then is the next command taken, and a clock
  // given as a string is accepted.
  ASSERT_TRUE(go.try_send(true));
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command("/tune/clock/all", "\"600.5\""), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(targets(1), std::vector<float>(3, 600.5F));
}

TEST_F(CommandTest, TuningStoresTheSettingsAndSendsThemToTheRunningMiner) {
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  ASSERT_EQ(finished(), Outcome{});

  EXPECT_EQ(command("/tune/clock/all", "600"), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command_text(), "tune clocks");
  EXPECT_EQ(targets(0), std::vector<float>(3, 600.0F));
  // Reads the stored file, not memory: board 1, chip 2.
  EXPECT_EQ(mu::config::load_hw_config({}).core_clk.at(1).at(2).target, 600.0F); // stored

  // v lists, per board, [chip, clock] pairs: board 0 sets chip 0 to 400 and chip 2 to 450.5, chip
  // 1 keeps 600, and the empty lists for boards 1 to 3 change nothing.
  EXPECT_EQ(command("/tune/clock/chip", R"({"v":[[[0,400],[2,450.5]],[],[],[]]})"), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(targets(0), (std::vector<float>{400.0F, 600.0F, 450.5F}));

  // With a PSU range known, /tune and /tune/voltage are accepted.
  set_psu_range(12000, 15000);
  EXPECT_EQ(command("/tune", R"({"clks":"650","voltage":"13500"})"), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(read(store->hw_config).voltages.target, 13500U);
  EXPECT_EQ(targets(1), std::vector<float>(3, 650.0F));
  // A voltage text with a leading plus is accepted.
  EXPECT_EQ(command("/tune/voltage", "\"+11000\""), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command_text(), "tune voltage");
  // ChangeClksAndVoltages (5) twice, ChangeChipClks (6), ChangeVoltage (7), each in order.
  EXPECT_EQ(runs->requests, (std::vector<std::size_t>{5, 6, 5, 7}));
}

TEST_F(CommandTest, TuningParametersAndTheirLimits) {
  struct Case {
    std::string route;
    std::string param;
    std::string reply;
    std::uint32_t voltage;
  };
  const std::uint32_t before = read(store->hw_config).voltages.target;
  // Without PSU information both voltage routes are refused before anything runs.
  EXPECT_EQ(command("/tune/voltage", "13000"), failed("PSU Info Not Detected"));
  EXPECT_EQ(command("/tune", R"({"clks":"600","voltage":"13000"})"), failed("PSU Info Not Detected"));
  set_psu_range(12000, 15000);
  // The cases run in order and the expected voltage carries over: 20000 is clamped to the maximum
  // 15000, 11000 to the minimum 12000, 13000 is kept, and every refused case leaves 13000 in
  // place.
  for (const auto &c : {
           Case{"/tune", R"({"clks":"600","voltage":"20000"})", OK, 15000},
           Case{"/tune/voltage", "11000", OK, 12000},
           Case{"/tune/voltage", "13000", OK, 13000},
           Case{"/tune", R"({"clks":600,"voltage":"13000"})", failed("invalid type: integer `600`, expected a string"),
                13000},
           Case{"/tune", R"({"clks":"6x","voltage":"14000"})", failed("invalid float literal"), 13000},
           Case{"/tune", R"({"clks":"600","voltage":"-1"})", failed("invalid digit found in string"), 13000},
           Case{"/tune/clock/all", "true", failed("invalid type: boolean `true`, expected f32"), 13000},
           Case{"/tune/clock/all", "\"\"", failed("cannot parse float from empty string"), 13000},
           Case{"/tune/clock/chip", R"({"v":[[[3,400]]]})", failed("User clock setting is out of bounds"), 13000},
           Case{"/tune/clock/chip", R"({"v":[[],[],[],[[0,400]]]})", failed("User clock setting is out of bounds"),
                13000},
           Case{"/tune/clock/chip", R"({"v":[[[0,400,1]]]})", failed("trailing characters"), 13000},
       }) {
    EXPECT_EQ(command(c.route, c.param), c.reply) << c.route << " " << c.param;
    (void)finished();
    EXPECT_EQ(read(store->hw_config).voltages.target, c.voltage) << c.route << " " << c.param;
  }
  // Shows the first case's 15000 was a change, not the starting value.
  EXPECT_NE(before, 15000U);
}

// A clock the chips cannot run at never reaches the settings: a run would step towards it (a
// target of 1e9 MHz is a ramp of 200 million steps) and then fail to set it.
TEST_F(CommandTest, ClocksNoChipCanRunAreRefusedAndNotStored) {
  // A PSU range is set so that /tune is refused for its clock, not for missing PSU information.
  set_psu_range(12000, 15000);
  const auto voltage = read(store->hw_config).voltages.target;
  const auto stored_before = mu::config::load_hw_config({});
  // Around the 50 and 1600.9 accepted below, 49.9 and 1601 are refused, as are NaN, infinities,
  // zero and negatives; one bad pair refuses the whole chip list, so chip 0's 400 is not applied
  // either.
  for (const auto &[route, param] : std::vector<std::pair<std::string, std::string>>{
           {"/tune/clock/all", "1000000000"},
           {"/tune/clock/all", "1e39"},
           {"/tune/clock/all", "\"NaN\""},
           {"/tune/clock/all", "\"inf\""},
           {"/tune/clock/all", "-600"},
           {"/tune/clock/all", "0"},
           {"/tune/clock/all", "49.9"},
           {"/tune/clock/all", "1601"},
           {"/tune", R"({"clks":"4e9","voltage":"14000"})"},
           {"/tune", R"({"clks":"nan","voltage":"14000"})"},
           {"/tune/clock/chip", R"({"v":[[[0,400],[1,1e9]]]})"},
           {"/tune/clock/chip", R"({"v":[[],[[0,-1]]]})"},
       }) {
    EXPECT_EQ(command(route, param), failed("User clock setting is out of bounds")) << route << " " << param;
    EXPECT_EQ(targets(0), std::vector<float>(3, 485.0F)) << route << " " << param;
    EXPECT_EQ(targets(1), std::vector<float>(3, 485.0F)) << route << " " << param;
    EXPECT_EQ(read(store->hw_config).voltages.target, voltage) << route << " " << param;
  }
  // Nothing refused reached the stored file either.
  EXPECT_EQ(mu::config::load_hw_config({}), stored_before);
  // The chips' whole range stays open.
  EXPECT_EQ(command("/tune/clock/all", "50"), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command("/tune/clock/chip", R"({"v":[[[0,1600.9]]]})"), OK);
  EXPECT_EQ(finished(), Outcome{});
  // The chip setting follows the all-chips setting, so only chip 0 differs.
  EXPECT_EQ(targets(0), (std::vector<float>{1600.9F, 50.0F, 50.0F}));
}

TEST_F(CommandTest, ChipTestRunsUnlessAMinerRuns) {
  sim::LogCapture log("miner_utils::api");
  // The test name FT2 is accepted and logs Running tester; ft5 is refused when parsed.
  EXPECT_EQ(command("/test", "\"FT2\""), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command_text(), "tester");
  EXPECT_EQ(runs->test_starts, 1U);
  EXPECT_EQ(log.texts(level_enum::info), std::vector<std::string>{"Running tester"});
  EXPECT_EQ(command("/test", "\"ft5\""), failed("parsing test from string failed"));

  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  EXPECT_EQ(finished(), Outcome{});
  // With the miner running the test command still succeeds but starts no tester, and an empty name
  // is accepted.
  EXPECT_EQ(command("/test", "\"\""), OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(runs->test_starts, 1U);
}

TEST_F(CommandTest, SoftRebootRestartsTheMiner) {
  EXPECT_EQ(command("/softreboot", "null"), OK);
  // The command text is set as soon as the post returns, before the command ends.
  EXPECT_EQ(command_text(), "soft reboot");
  EXPECT_EQ(command("/tune/clock/all", "600"), failed("Last command is still pending"));
  EXPECT_EQ(finished(), Outcome{});
  // Soft reboot ends with the miner running and autostart on.
  EXPECT_TRUE(miner_running());
  EXPECT_TRUE(read(*ctx.autostart));
}

TEST_F(CommandTest, NetworkSettingsAreWrittenThenTheNetworkRestarts) {
  // The directory that receives the interfaces file.
  std::filesystem::create_directories(platform::path("/etc/network"));
  EXPECT_EQ(command("/network", R"({"static":{"address":"10.0.0.5","netmask":"255.255.255.0",)"
                                R"("gateway":"10.0.0.1","dns":"10.0.0.1","dns2":null}})"),
            OK);
  EXPECT_EQ(finished(), Outcome{});
  EXPECT_EQ(command_text(), "change network config");
  EXPECT_TRUE(std::holds_alternative<mu::data::StaticNetworkInfo>(read(store->network)));
  // Programs run in this order, each shown with its first argument: echo, resolvconf, then the
  // network init script's restart.
  EXPECT_EQ(programs_run(), (std::vector<std::string>{"echo -e", "resolvconf -a",
                                                      platform::path("/etc/init.d/S40network").string() + " restart"}));
  // An octet of 256 is refused when parsed.
  EXPECT_EQ(command("/network", R"({"static":{"address":"10.0.0.256"}})"), failed("invalid IPv4 address syntax"));
}

TEST_F(CommandTest, NetworkSettingsThatCutTheBoardOffChangeNothing) {
  std::filesystem::create_directories(platform::path("/etc/network"));
  EXPECT_EQ(command("/network", R"({"static":{"address":"192.168.1.20","netmask":"255.255.255.0",)"
                                R"("gateway":"10.0.0.1","dns":"10.0.0.1"}})"),
            failed("Invalid network settings: gateway 10.0.0.1 is outside the subnet 192.168.1.0/24"));
  EXPECT_EQ(command("/network", R"({"static":{"address":"0.0.0.0","netmask":"255.255.255.0",)"
                                R"("gateway":"0.0.0.1","dns":"10.0.0.1"}})"),
            failed("Invalid network settings: address 0.0.0.0 is no host address with netmask 255.255.255.0"));
  EXPECT_TRUE(programs_run().empty());
  EXPECT_EQ(read(store->network), mu::data::NetworkInfo{mu::data::DhcpNetworkInfo{}});
  EXPECT_FALSE(std::filesystem::exists(platform::path(mu::data::INTERFACES_FILE)));
  // Nothing was started: the next command is taken at once.
  EXPECT_EQ(command("/network", "\"dhcp\""), OK);
  EXPECT_EQ(finished(), Outcome{});
}

TEST_F(CommandTest, RebootStopsTheMinerThenRunsReboot) {
  sim::LogCapture log("miner_utils::api");
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  ASSERT_EQ(finished(), Outcome{});
  EXPECT_EQ(command("/reboot", "null"), OK);
  // The reboot runs after the reply, so the test polls until a program has run.
  ASSERT_TRUE(eventually([this] { return !programs_run().empty(); }));
  EXPECT_EQ(programs_run(), std::vector<std::string>{"reboot"});
  EXPECT_FALSE(miner_running());
  // The miner was stopped first and the state says Rebooting.
  EXPECT_EQ(read(*ctx.miner_state), mu::api::MinerState::Rebooting);
  EXPECT_TRUE(log.texts(level_enum::warn).size() == 1); // the /miner command's line only

  // A bad delay is 0 s, with a warning; a number is not a text.
  EXPECT_EQ(command("/reboot", "\"x\""), OK);
  ASSERT_TRUE(eventually([this] { return programs_run().size() == 2; }));
  EXPECT_EQ(log.texts(level_enum::warn).back(), "bad reboot delay Some(String(\"x\")) setting delay to 0");
  EXPECT_EQ(command("/reboot", "5"), failed("invalid type: integer `5`, expected a string"));
}

TEST_F(CommandTest, RebootGoesOnWhenTheSupervisorIsBusy) {
  sim::LogCapture log("miner_utils::api");
  // The held start keeps the supervisor locked, so the reboot cannot take it, logs a warning and
  // reboots anyway.
  auto go = hold_next_start();
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  EXPECT_EQ(command("/reboot", "\"0\""), OK);
  ASSERT_TRUE(eventually([this] { return !programs_run().empty(); }));
  EXPECT_EQ(log.texts(level_enum::warn).back(), "couldn't get handle to miner_ctl: TryLockError(())");
  EXPECT_EQ(read(*ctx.miner_state), mu::api::MinerState::Rebooting);
  ASSERT_TRUE(go.try_send(true));
  // Once released, the pending autostart still ends successfully.
  EXPECT_EQ(finished(), Outcome{});
}

TEST_F(CommandTest, ARebootThatCannotStartIsAFailure) {
  sim::LogCapture log("miner_utils::api");
  struct Case {
    std::expected<platform::CommandResult, std::error_code> ran;
    bool ok;
  };
  // Exit status 0 succeeds; exit status 1 and a failure to start the program both give
  // RebootFailed, and only the latter logs an error.
  for (const auto &c :
       {Case{platform::CommandResult{"", "", 0, {}}, true}, Case{platform::CommandResult{"", "", 1, {}}, false},
        Case{std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), false}}) {
    commands->handle("reboot", [&c](const platform::Command &) { return c.ran; });
    // Calls reboot_system directly, without a route or the command slot.
    const auto result = runner.run(reboot_system(commands, requests));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().kind, ApiError::Kind::RebootFailed);
    }
  }
  EXPECT_EQ(log.texts(level_enum::err),
            std::vector<std::string>{"reboot could not be started: No such file or directory (os error 2)"});
}

// A start holds the supervisor while it reads the global configuration: /id must not wait for
// the supervisor with the configuration still locked.
TEST_F(CommandTest, WorkerIdDuringAMinerStartDoesNotDeadlock) {
  // The start is held so /id arrives while the supervisor is busy.
  auto go = hold_next_start();
  EXPECT_EQ(command("/miner", "\"autostart\""), OK);
  runner.run_for(5ms);
  std::optional<std::string> reply;
  // Spawned rather than run so the test can release the start while /id waits.
  runner.spawn("worker id", [this, &reply]() -> asio::awaitable<void> {
    HttpRequest request{.method = "POST", .path = "/id"};
    request.body = std::make_shared<StringBody>(R"({"param":true,"password":""})");
    reply = (co_await handle_request(request, ctx, asio::ip::make_address("127.0.0.1"))).body;
  });
  runner.run_for(5ms);
  ASSERT_TRUE(go.try_send(true));
  EXPECT_EQ(finished(), Outcome{});
  // The /id reply arrives once the start is released, and the worker-id flag is set.
  ASSERT_TRUE(eventually([&reply] { return reply.has_value(); }));
  EXPECT_EQ(*reply, OK);
  EXPECT_EQ(read(store->global_config).unique_worker_id, true);
}

} // namespace
} // namespace kestrom::api::test
