/*
 * Drives M4Buffers against simulated devices: a command runner for stty, an rpmsg sdb device that
 * records registrations and unmaps, and a serial line that records writes. The tests pin the order
 * of setup and teardown: stty before the line is opened, seven buffers mapped in index order
 * before "start" is written, "stop" before unmapping from six down to zero, and reverse unmapping
 * of whatever was mapped when a step fails. They also check the settings commands' text and
 * ranges, and where each board's rings point.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "m4_buffers/m4buffers.hpp"
#include "platform_sim/devices.hpp"
#include "test_support/runner.hpp"

namespace m4_buffers {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = M4BuffersError::Kind;
using Result = std::expected<void, M4BuffersError>;

std::error_code sys(int e) { return {e, std::system_category()}; }

class M4BuffersTest : public ::testing::Test {
protected:
  // Runs the coroutine to completion on the test runner; a failure is reported with the error's
  // debug text.
  M4Buffers create() {
    auto created = runner_.run(M4Buffers::create(devices_->platform(), runner_.blocking()));
    EXPECT_TRUE(created.has_value()) << debug(created.error());
    return std::move(*created);
  }

  // A handle with its buffers mapped and "start" written; the record of writes is cleared.
  M4Buffers started() {
    M4Buffers m4 = create();
    EXPECT_TRUE(runner_.run(m4.init_buffers()).has_value());
    return m4;
  }

  test_support::Runner runner_;
  // Both device files are registered at the paths M4Buffers opens; a bare Devices without them
  // makes create fail.
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_ = devices_->add_rpmsg_sdb(RPMSG_SDB_PATH);
  std::shared_ptr<platform_sim::SimSerialLine> tty_ = devices_->add_serial_line(TTY_PATH);
};

TEST_F(M4BuffersTest, CreatePreparesTheSerialLineWithSttyBeforeOpeningIt) {
  const M4Buffers m4 = create();
  const auto commands = devices_->commands()->commands();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].program, "stty");
  EXPECT_THAT(commands[0].args, ElementsAre("-onlcr", "-echo", "-F", "/dev/ttyRPMSG0"));
  EXPECT_EQ(tty_->open_handles(), 1U);
  EXPECT_FALSE(m4.mapped());
  EXPECT_EQ(debug(m4.rpmsg_sdb()), "RpmsgSdb { fd: Some(open), mapped_bufs: [] }");
}

TEST_F(M4BuffersTest, CreateFailsWithTheStepThatFailed) {
  // The stty runner fails to start, which surfaces as an Io error showing only the failed step's
  // message.
  devices_->commands()->handle("stty", [](const platform::Command &) {
    return std::expected<platform::CommandResult, std::error_code>(std::unexpected(sys(ENOENT)));
  });
  auto no_stty = runner_.run(M4Buffers::create(devices_->platform(), runner_.blocking()));
  ASSERT_FALSE(no_stty.has_value());
  EXPECT_EQ(fmt::format("{}", no_stty.error()), "failed to execute process stty");

  auto bare = platform_sim::Devices::create();
  auto no_device = runner_.run(M4Buffers::create(bare->platform(), runner_.blocking()));
  ASSERT_FALSE(no_device.has_value());
  EXPECT_EQ(fmt::format("{}", no_device.error()), "No such file or directory (os error 2)");
}

TEST_F(M4BuffersTest, InitBuffersMapsSevenZeroedBuffersInIndexOrderThenWritesStart) {
  // Each buffer is filled with 0xAB as it is mapped, so the all-zero check below proves
  // init_buffers clears every buffer itself.
  sdb_->on_map([](std::int32_t, std::span<std::byte> buffer) { std::ranges::fill(buffer, std::byte{0xAB}); });
  M4Buffers m4 = create();
  ASSERT_TRUE(runner_.run(m4.init_buffers()).has_value());
  EXPECT_THAT(sdb_->registrations(), ElementsAre(0, 1, 2, 3, 4, 5, 6));
  // Index 0 is the 4096-byte control block; the other buffers alternate between 4 MiB and 1 MiB.
  const std::size_t sizes[] = {4096, 4194304, 1048576, 4194304, 1048576, 4194304, 1048576};
  for (std::int32_t i = 0; i < 7; ++i) {
    const auto buffer = sdb_->buffer(i);
    ASSERT_EQ(buffer.size(), sizes[i]) << i;
    EXPECT_TRUE(std::ranges::all_of(buffer, [](std::byte b) { return b == std::byte{0}; })) << i;
  }
  EXPECT_THAT(tty_->writes(), ElementsAre("start"));
  EXPECT_TRUE(m4.mapped());
  EXPECT_EQ(m4.rpmsg_sdb().mapped_bufs().size(), 7U);
}

TEST_F(M4BuffersTest, AFailedInitUnmapsWhatItMappedLastFirstAndWritesNoStart) {
  // Registration of buffer 3 fails, so only buffers 0 to 2 were mapped; they are unmapped as 2, 1,
  // 0 and "start" is never written.
  sdb_->fail_register(3, sys(ENOTTY));
  M4Buffers m4 = create();
  const auto failed = runner_.run(m4.init_buffers());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fmt::format("{}", failed.error()), "ENOTTY: Inappropriate ioctl for device");
  EXPECT_THAT(sdb_->unmapped(), ElementsAre(2, 1, 0));
  EXPECT_THAT(tty_->writes(), IsEmpty());
  EXPECT_FALSE(m4.mapped());
  EXPECT_THAT(m4.rpmsg_sdb().mapped_bufs(), IsEmpty());
}

TEST_F(M4BuffersTest, AFailedStartUnmapsEverything) {
  // Every write fails, so all seven buffers are mapped before "start" fails, and all seven are
  // unmapped in reverse.
  tty_->fail_writes(sys(EIO));
  M4Buffers m4 = create();
  const auto failed = runner_.run(m4.init_buffers());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Io);
  EXPECT_THAT(sdb_->unmapped(), ElementsAre(6, 5, 4, 3, 2, 1, 0));
}

TEST_F(M4BuffersTest, DeinitWritesStopThenUnmapsFromSixDownToZero) {
  M4Buffers m4 = started();
  ASSERT_TRUE(runner_.run(m4.deinit_buffers()).has_value());
  EXPECT_THAT(tty_->writes(), ElementsAre("start", "stop"));
  EXPECT_THAT(sdb_->unmapped(), ElementsAre(6, 5, 4, 3, 2, 1, 0));
  EXPECT_FALSE(m4.mapped());
}

// A task that did not end in time may still touch its rings: their memory must outlive the handle.
TEST_F(M4BuffersTest, BuffersStayMappedWhileARingIsInUse) {
  // The rings outlive the handle that made them: deinit still writes "stop" and reports the handle
  // unmapped, yet no buffer is unmapped, even after the handle is dropped, and the transmit ring
  // can still write.
  std::optional<std::pair<RingBuf, RingBuf>> rings;
  {
    M4Buffers m4 = started();
    rings.emplace(m4.board_rings(1));
    EXPECT_EQ(m4.rings_in_use(), 2);
    ASSERT_TRUE(runner_.run(m4.deinit_buffers()).has_value());
    EXPECT_THAT(tty_->writes(), ElementsAre("start", "stop"));
    EXPECT_FALSE(m4.mapped());
  }
  EXPECT_THAT(sdb_->unmapped(), IsEmpty());
  EXPECT_TRUE(rings->first.write_slot(std::vector<std::uint8_t>{0x55, 0xAA}).has_value())
      << "the memory is still there";
  rings.reset();

  M4Buffers m4 = started();
  { auto released = m4.board_rings(0); }
  EXPECT_EQ(m4.rings_in_use(), 0);
  ASSERT_TRUE(runner_.run(m4.deinit_buffers()).has_value());
  EXPECT_EQ(sdb_->unmapped().size(), 7U);
}

TEST_F(M4BuffersTest, AFailedStopUnmapsNothingAndDroppingTheHandleUnmapsTheRest) {
  {
    M4Buffers m4 = started();
    // Only the "stop" write fails, since started() already wrote "start".
    tty_->fail_writes(sys(EIO));
    const auto failed = runner_.run(m4.deinit_buffers());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, Kind::Io);
    EXPECT_THAT(sdb_->unmapped(), IsEmpty());
  }
  // Dropping the handle unmaps everything in reverse and closes the serial line.
  EXPECT_THAT(sdb_->unmapped(), ElementsAre(6, 5, 4, 3, 2, 1, 0));
  EXPECT_EQ(tty_->open_handles(), 0U);
}

TEST_F(M4BuffersTest, SettingsCommandsHaveTheirExactFormsAndRefuseBadValuesBeforeWriting) {
  M4Buffers m4 = started();
  struct Case {
    std::function<asio::awaitable<Result>()> call;
    std::string written; // empty: refused
    Kind refusal = Kind::TxBufferFull;
  };
  const Case cases[] = {
      {[&] { return m4.set_baudrate(0, 115200); }, "baudrate00value115200"},
      {[&] { return m4.set_baudrate(3, 3125000); }, "baudrate03value3125000"},
      {[&] { return m4.set_baudrate(12, 13000000); }, "baudrate12value13000000"},
      {[&] { return m4.set_baudrate(0, 13000001); }, "", Kind::BadBaudRate},
      {[&] { return m4.set_baudrate(0, 0); }, "", Kind::BadBaudRate},
      {[&] { return m4.set_bitwidth(1, 8); }, "bitwidth01value8"},
      {[&] { return m4.set_bitwidth(1, 9); }, "bitwidth01value9"},
      {[&] { return m4.set_bitwidth(1, 10); }, "", Kind::BadBitWidth},
      {[&] { return m4.set_returnsize(2, 11); }, "returnsize02value11"},
      {[&] { return m4.set_returnsize(2, 4); }, "returnsize02value4"},
      {[&] { return m4.set_returnsize(2, 16); }, "returnsize02value16"},
      {[&] { return m4.set_returnsize(2, 3); }, "", Kind::BadReturnSize},
      {[&] { return m4.set_returnsize(2, 17); }, "", Kind::BadReturnSize},
  };
  for (const auto &c : cases) {
    const auto before = tty_->writes().size();
    const auto result = runner_.run(c.call());
    const auto writes = tty_->writes();
    if (c.written.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, c.refusal);
      // A refused value is rejected before anything is written to the line.
      EXPECT_EQ(writes.size(), before);
    } else {
      SCOPED_TRACE(c.written);
      ASSERT_TRUE(result.has_value());
      ASSERT_EQ(writes.size(), before + 1);
      EXPECT_EQ(writes.back(), c.written);
    }
  }
}

TEST_F(M4BuffersTest, BoardRingsPointIntoTheControlBlockAndTheBoardsBuffers) {
  M4Buffers m4 = started();
  auto *ctrl = sdb_->buffer(0).data();
  for (std::uint32_t hb = 0; hb < MAPPED_BOARDS; ++hb) {
    SCOPED_TRACE(hb);
    auto [tx, rx] = m4.board_rings(hb);
    // The control block holds four arrays of 4-byte words at 0x00, 0x10, 0x20 and 0x30: transmit
    // read, transmit write, receive read and receive write, one word per board.
    EXPECT_EQ(reinterpret_cast<std::byte *>(tx.rd_ptr()), ctrl + 4 * hb);
    EXPECT_EQ(reinterpret_cast<std::byte *>(tx.wr_ptr()), ctrl + 0x10 + 4 * hb);
    EXPECT_EQ(reinterpret_cast<std::byte *>(rx.rd_ptr()), ctrl + 0x20 + 4 * hb);
    EXPECT_EQ(reinterpret_cast<std::byte *>(rx.wr_ptr()), ctrl + 0x30 + 4 * hb);
    EXPECT_EQ(tx.data_ptr(), sdb_->buffer(tx_buffer_index(hb)).data());
    EXPECT_EQ(rx.data_ptr(), sdb_->buffer(rx_buffer_index(hb)).data());
  }
}

} // namespace
} // namespace m4_buffers
