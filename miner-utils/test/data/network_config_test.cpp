#include "miner_utils/data/network_config.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"
#include "platform_linux/platform.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"
#include "sim/stand_ins.hpp"

namespace miner_utils::data {
namespace {

using ::testing::ElementsAre;
using Call = std::vector<std::string>;

// The board's network commands run for real, as stand-ins, under a scratch root.
class NetworkConfig : public ::testing::Test {
protected:
  // The writer needs /etc/network to exist under the scratch root before it can place the file
  // there. FailedFallbackRewriteDoesNotRestart deletes this directory to make the rewrite fail.
  NetworkConfig() { std::filesystem::create_directories(platform::path("/etc/network")); }

  // An unreadable file reads as "<missing>", so a failed comparison prints a visible marker
  // instead of an empty string.
  [[nodiscard]] static std::string file() {
    return common::read_file(platform::path(INTERFACES_FILE)).value_or("<missing>");
  }
  static void store(std::string_view text) {
    // A fatal assertion inside a void helper only leaves the helper, so a failed store does not
    // stop the calling test.
    ASSERT_TRUE(common::write_file_atomic(platform::path(INTERFACES_FILE), text));
  }

  // Members are initialised in declaration order, and each one depends on the one before it:
  // stand_ins_ needs root_.dir(), and commands_ needs stand_ins_.
  sim::ScratchRoot root_;
  sim::StandIns stand_ins_{root_.dir()};
  std::shared_ptr<platform::SystemCommands> commands_ = stand_ins_.commands(platform_linux::system_commands());
};

// The journal entry that a restart of the network init script leaves.
const Call RESTART{"S40network", "restart"};

StaticNetworkInfo fixed(std::optional<Ipv4Addr> dns2) {
  return {{192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}, {10, 0, 0, 1}, dns2};
}

// Each case writes the settings, compares the exact file text and the resolver entry for eth0,
// then reads the settings back. DHCP settings leave no resolver entry and run no commands.
TEST_F(NetworkConfig, WrittenTextsReadBackAsWritten) {
  struct Case {
    NetworkInfo info;
    std::string text;
    std::optional<std::string> resolver;
  };
  const std::vector<Case> cases{
      {fixed(Ipv4Addr{10, 0, 0, 2}),
       "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n  address 192.168.1.20\n"
       "  gateway 192.168.1.1\n  netmask 255.255.255.0\n  dns-nameservers 10.0.0.1 10.0.0.2\n",
       "nameserver 10.0.0.1 10.0.0.2\n"},
      {fixed(std::nullopt),
       "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n  address 192.168.1.20\n"
       "  gateway 192.168.1.1\n  netmask 255.255.255.0\n  dns-nameservers 10.0.0.1\n",
       "nameserver 10.0.0.1\n"},
      {DhcpNetworkInfo{}, std::string(DHCP_INTERFACES_TEXT), std::nullopt},
  };
  // Pins the DHCP text at 154 bytes, so any edit to that constant is noticed here.
  EXPECT_EQ(DHCP_INTERFACES_TEXT.size(), 154U);
  for (const auto &c : cases) {
    // Clears the resolver state left by the previous case, so the DHCP case's nullopt checks that
    // nothing new was written.
    std::filesystem::remove_all(root_.dir() / ".sim/resolvconf");
    ASSERT_TRUE(write_network_config(*commands_, c.info));
    EXPECT_EQ(file(), c.text);
    EXPECT_EQ(stand_ins_.resolver("eth0"), c.resolver);
    EXPECT_EQ(read_network_config(*commands_), c.info);
  }
  // Only the two static writes produce commands: an echo of a single nameserver line listing both
  // servers, then resolvconf -a eth0. Writing does not restart the network, and the reads run
  // nothing because each file was recognised.
  EXPECT_THAT(stand_ins_.journal(),
              ElementsAre(Call{"echo", "-e", "nameserver 10.0.0.1 10.0.0.2"}, Call{"resolvconf", "-a", "eth0"},
                          Call{"echo", "-e", "nameserver 10.0.0.1"}, Call{"resolvconf", "-a", "eth0"}));
}

// The cases are a missing file, an empty file, a bare auto line, and a comment ahead of a DHCP
// line. They also cover an octet above 255, an octet with a leading zero, a static block without
// nameservers, and a non-UTF-8 byte. Each reads as DHCP, leaves the DHCP text in the file and
// restarts the network exactly once.
TEST_F(NetworkConfig, UnrecognisedFileFallsBackToDhcpAndRestarts) {
  const std::vector<std::optional<std::string>> files{
      std::nullopt,
      "",
      "auto eth0\n",
      "# static once\niface eth0 inet dhcp\n",
      "iface eth0 inet static\n  address 300.1.1.1\n  gateway 1.1.1.1\n  netmask 255.0.0.0\n"
      "  dns-nameservers 1.1.1.1\n",
      "iface eth0 inet static\n  address 192.168.01.1\n  gateway 1.1.1.1\n  netmask 255.0.0.0\n"
      "  dns-nameservers 1.1.1.1\n",
      "iface eth0 inet static\n  address 1.2.3.4\n  gateway 1.1.1.1\n  netmask 255.0.0.0\n",
      "iface eth0 inet dhcp\n\xff\n",
  };
  for (const auto &content : files) {
    // Resets the journal for each case, so ElementsAre(RESTART) counts only this read's restart.
    std::filesystem::remove(root_.dir() / ".sim/journal");
    if (content) {
      store(*content);
    } else {
      std::filesystem::remove(platform::path(INTERFACES_FILE));
    }
    // Streams the input, so a failure names the case that caused it.
    EXPECT_EQ(read_network_config(*commands_), NetworkInfo{DhcpNetworkInfo{}}) << content.value_or("<missing>");
    EXPECT_EQ(file(), DHCP_INTERFACES_TEXT);
    EXPECT_THAT(stand_ins_.journal(), ElementsAre(RESTART));
  }
}

TEST(NetworkText, RecognisedWithoutRewrite) {
  const std::string head = "iface eth0 inet static\n";
  struct Case {
    std::string text;
    NetworkInfo info;
  };
  const std::vector<Case> cases{
      {head + "  address 192.168.1.20\n  address 10.9.9.9\n  gateway 192.168.1.1\n  netmask 255.255.255.0\n"
              "  dns-nameservers 10.0.0.1\n",
       fixed(std::nullopt)},
      {head + "  address 192.168.1.20\n  gateway 192.168.1.1\n  netmask 255.255.255.0\n"
              "  dns-nameservers 10.0.0.1 10.0.0.02\n",
       fixed(std::nullopt)},
      {head + "  address 192.168.1.20\n  gateway 192.168.1.1\n  netmask 255.255.255.0\n"
              "  dns-nameservers 10.0.0.1 10.0.0.3\n",
       fixed(Ipv4Addr{10, 0, 0, 3})},
      {"iface eth0 inet dhcp\n", DhcpNetworkInfo{}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_interfaces(c.text), c.info) << c.text;
  }
}

TEST(NetworkText, SettingsThatCutTheBoardOff) {
  struct Case {
    Ipv4Addr address, netmask, gateway;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {{192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 1}, std::nullopt},
      {{10, 1, 2, 3}, {255, 0, 0, 0}, {10, 255, 255, 254}, std::nullopt},
      {{192, 168, 1, 5}, {255, 255, 255, 252}, {192, 168, 1, 6}, std::nullopt},
      {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 1}, "address 0.0.0.0 is no host address with netmask 255.255.255.0"},
      {{192, 168, 1, 0},
       {255, 255, 255, 0},
       {192, 168, 1, 1},
       "address 192.168.1.0 is no host address with netmask 255.255.255.0"},
      {{192, 168, 1, 255},
       {255, 255, 255, 0},
       {192, 168, 1, 1},
       "address 192.168.1.255 is no host address with netmask 255.255.255.0"},
      {{255, 255, 255, 255},
       {255, 0, 0, 0},
       {255, 0, 0, 1},
       "address 255.255.255.255 is no host address with netmask 255.0.0.0"},
      {{192, 168, 1, 20}, {255, 0, 255, 0}, {192, 168, 1, 1}, "netmask 255.0.255.0 is not contiguous"},
      {{192, 168, 1, 20}, {255, 255, 255, 1}, {192, 168, 1, 1}, "netmask 255.255.255.1 is not contiguous"},
      {{192, 168, 1, 20}, {0, 0, 0, 0}, {192, 168, 1, 1}, "netmask 0.0.0.0 leaves no subnet of hosts"},
      {{192, 168, 1, 20}, {255, 255, 255, 254}, {192, 168, 1, 21}, "netmask 255.255.255.254 leaves no subnet of hosts"},
      {{192, 168, 1, 20}, {255, 255, 255, 255}, {192, 168, 1, 1}, "netmask 255.255.255.255 leaves no subnet of hosts"},
      {{192, 168, 1, 20},
       {255, 255, 255, 0},
       {192, 168, 2, 1},
       "gateway 192.168.2.1 is outside the subnet 192.168.1.0/24"},
      {{192, 168, 1, 20},
       {255, 255, 255, 0},
       {255, 255, 255, 255},
       "gateway 255.255.255.255 is outside the subnet 192.168.1.0/24"},
      {{192, 168, 1, 20},
       {255, 255, 255, 0},
       {192, 168, 1, 255},
       "gateway 192.168.1.255 is no other host of the subnet"},
      {{192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 0}, "gateway 192.168.1.0 is no other host of the subnet"},
      {{192, 168, 1, 20}, {255, 255, 255, 0}, {192, 168, 1, 20}, "gateway 192.168.1.20 is no other host of the subnet"},
  };
  for (const auto &c : cases) {
    const StaticNetworkInfo info{c.address, c.netmask, c.gateway, {10, 0, 0, 1}, std::nullopt};
    // Streams the settings as file text, so a failure shows them in the form the board would
    // store.
    EXPECT_EQ(unusable_static_setting(info), c.problem) << interfaces_text(info);
  }
}

// With resolvconf gone, the write fails with kind StartResolver and the old file stays in place.
// The resolver step therefore runs before the file is replaced. The journal holds the echo but no
// resolvconf entry, because that program is absent.
TEST_F(NetworkConfig, MissingResolverLeavesTheOldFile) {
  const std::string old = interfaces_text(fixed(std::nullopt));
  store(old);
  stand_ins_.remove("resolvconf");
  const auto written = write_network_config(*commands_, fixed(Ipv4Addr{10, 0, 0, 2}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, NetworkConfigError::Kind::StartResolver);
  EXPECT_EQ(file(), old);
  EXPECT_EQ(read_network_config(*commands_), NetworkInfo{fixed(std::nullopt)});
  EXPECT_THAT(stand_ins_.journal(), ElementsAre(Call{"echo", "-e", "nameserver 10.0.0.1 10.0.0.2"}));
}

// Non-zero exits from resolvconf and the network script only produce warnings. The write still
// succeeds and stores the new text, and both warnings appear in call order.
TEST_F(NetworkConfig, FailingResolverOrScriptIsOnlyLogged) {
  sim::LogCapture log("miner_utils::data");
  stand_ins_.set_exit("resolvconf", 1);
  stand_ins_.set_exit("S40network", 1);
  ASSERT_TRUE(write_network_config(*commands_, fixed(std::nullopt)));
  EXPECT_EQ(file(), interfaces_text(fixed(std::nullopt)));
  restart_network(*commands_);
  EXPECT_THAT(log.texts(spdlog::level::warn), ElementsAre("updating resolv.conf failed", "network restart failed"));
}

// When the DHCP fallback cannot be written, the read still yields DHCP, but the network is not
// restarted, so the journal stays empty.
TEST_F(NetworkConfig, FailedFallbackRewriteDoesNotRestart) {
  std::filesystem::remove_all(platform::path("/etc/network"));
  EXPECT_EQ(read_network_config(*commands_), NetworkInfo{DhcpNetworkInfo{}});
  EXPECT_TRUE(stand_ins_.journal().empty());
}

} // namespace
} // namespace miner_utils::data
