/*
 * Tests how the API server address is read from ifconfig output and how the document is written to
 * disk. host_ip_from_ifconfig_output is checked on its own against many kinds of output.
 * build_openapi_doc is run with simulated commands to see which ifconfig outcome becomes the
 * server URL. The write tests use a private temporary directory for each test to check the file's
 * contents, mode and parent folder.
 */
#include "miner_utils/api/openapi_doc.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform_sim/system_commands.hpp"

namespace {

using miner_utils::api::build_openapi_doc;
using miner_utils::api::host_ip_from_ifconfig_output;

// A three-line sample in busybox ifconfig format. Its second line carries the address.
constexpr std::string_view BUSYBOX = "eth0      Link encap:Ethernet  HWaddr 02:00:0A:00:00:07\n"
                                     "          inet addr:10.0.0.7  Bcast:10.0.0.255  Mask:255.255.255.0\n"
                                     "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";

TEST(HostIpFromIfconfigTest, SecondTokenOfTheSecondLine) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases{
      {"busybox", std::string(BUSYBOX), "10.0.0.7"},
      {"carriage return", "eth0 x\r\n  inet addr:10.0.0.7  Mask:255.0.0.0\r\n", "10.0.0.7"},
      {"no final line feed", "eth0\n inet addr:192.168.1.20", "192.168.1.20"},
      {"tabs and unicode spaces", "eth0\n\tinet\u00a0addr:10.1.2.3\u2003Mask", "10.1.2.3"},
      {"field of exactly five bytes", "eth0\n inet addr:\n", ""},
      {"one token", "eth0\n inet\n", std::nullopt},
      {"empty second line", "eth0\n\n inet addr:10.0.0.7\n", std::nullopt},
      {"one line", "eth0 inet addr:10.0.0.7\n", std::nullopt},
      {"no output", "", std::nullopt},
      {"field shorter than five bytes", "eth0\n inet a:1\n", std::nullopt},
      {"not UTF-8", "eth0 \xff\n inet addr:10.0.0.7\n", std::nullopt},
      {"cut inside a character", "eth0\n inet addr\u00e9x\n", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_ip_from_ifconfig_output(c.output), c.address);
  }
}

// Builds the whole document with the given commands and returns the URL of its first server.
std::string server_url(platform_sim::SimCommands &commands) {
  return miner_utils::api::to_json(build_openapi_doc(commands))["servers"][0]["url"].get<std::string>();
}

TEST(HostIpFromIfconfigTest, ServerUrlFromTheCommand) {
  platform_sim::SimCommands commands;
  // The reply fails with exit code 1 and stderr text, yet the address is still taken from stdout.
  commands.handle("ifconfig", [](const platform::Command &) {
    // Only standard output counts: a failing status or an error text changes nothing.
    return platform::CommandResult{.out = std::string(BUSYBOX), .err = "warning", .exit_code = 1, .signal = {}};
  });
  EXPECT_EQ(server_url(commands), "http://10.0.0.7:4028");
  ASSERT_EQ(commands.commands().size(), 1U);
  // Building the document runs ifconfig exactly once, with no arguments and no input.
  EXPECT_EQ(commands.commands()[0], (platform::Command{.program = "ifconfig", .args = {}, .input = {}}));
}

TEST(HostIpFromIfconfigTest, FallbackAddress) {
  platform_sim::SimCommands missing;
  missing.handle("ifconfig", [](const platform::Command &) -> std::expected<platform::CommandResult, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  });
  // When the command cannot be run at all, the URL uses a fallback address.
  EXPECT_EQ(server_url(missing), "http://192.168.0.0:4028");

  platform_sim::SimCommands bare_field;
  bare_field.handle("ifconfig", [](const platform::Command &) {
    return platform::CommandResult{.out = "eth0\n inet addr:\n", .err = {}, .exit_code = 0, .signal = {}};
  });
  // An empty parsed address is used as it is and not replaced, which leaves the URL with no host.
  EXPECT_EQ(server_url(bare_field), "http://:4028");
}

class WriteOpenApiDocTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Naming the directory by process id keeps separate test processes apart. Anything left over
    // from an earlier run is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("openapi_doc_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WriteOpenApiDocTest, ReplacesTheFileWithMode0644WhateverTheUmask) {
  platform_sim::SimCommands commands;
  const auto doc = build_openapi_doc(commands);
  const auto file = dir_ / "APIDoc.json";
  // The existing file has mode 0600 and content longer than nothing, so the test can see both the
  // mode and the content being replaced.
  ASSERT_TRUE(common::write_file_atomic(file, "old, longer than nothing", 0600));

  // With a umask of 0077, a file created with 0644 would end up as 0600. The umask is restored
  // before any assertion can return.
  const mode_t previous = ::umask(0077);
  const auto written = miner_utils::api::write_openapi_doc(doc, file);
  ::umask(previous);

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(common::read_file(file).value_or(""), miner_utils::api::openapi_doc_text(doc));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The result is 0644 whatever the umask, so the mode is set explicitly rather than left to file
  // creation.
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  // Only the target remains in the directory, so no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(WriteOpenApiDocTest, MissingFolderIsAnError) {
  platform_sim::SimCommands commands;
  const auto written = miner_utils::api::write_openapi_doc(build_openapi_doc(commands), dir_ / "html" / "APIDoc.json");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  // The write does not create missing parent folders, and the failure reports
  // no_such_file_or_directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "html"));
}

} // namespace
