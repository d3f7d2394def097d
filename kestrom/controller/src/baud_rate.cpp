#include "kestrom/controller/baud_rate.hpp"

#include <vector>

#include "kestrom/controller/board_channel.hpp"
#include "kestrom/types/uart_data.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;
using types::ChipCmd;
using types::UartData;

} // namespace

asio::awaitable<void> set_m4_settings(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint32_t baud,
                                      std::uint32_t bitwidth, std::uint32_t returnsize) {
  log->info("Setting m4 settings to {}, {}, {}", baud, bitwidth, returnsize);
  auto bridge = co_await ctrl->m4_buffs->write();
  if (!*bridge) {
    co_return;
  }
  if (auto set = co_await (*bridge)->set_baudrate(hb, baud); !set) {
    log->error("m4_buffs.set_baudrate({}) -> {}", baud, set.error());
  }
  if (auto set = co_await (*bridge)->set_bitwidth(hb, bitwidth); !set) {
    log->error("m4_buffs.set_bitwidth({}) -> {}", bitwidth, set.error());
  }
  if (auto set = co_await (*bridge)->set_returnsize(hb, returnsize); !set) {
    log->error("m4_buffs.set_returnsize({}) -> {}", returnsize, set.error());
  }
}

asio::awaitable<void> change_baud_rate(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  std::vector<UartData> frames{UartData::create(ChipCmd::GWRITE, 0, 0x18, {0xB0, 0x00, 0xC1, 0x00})};
  HashboardCmd misc{HashboardCmd::UartWriteCmds{std::move(frames)}};
  co_await send_msg_to_hashboard(ctrl, hb, std::move(misc));
  HashboardCmd baud{HashboardCmd::SetUartBaudRate{UartData::create(ChipCmd::GWRITE, 0, 0x28, {0x11, 0x30, 0x00, 0x00}),
                                                  CHAIN_FAST_BAUD}};
  co_await send_msg_to_hashboard(ctrl, hb, std::move(baud));
  // The pause alone does not prove the rate-change frame has left: the co-processor applies
  // settings before it pumps the transmit rings, so a late frame would go out at the new rate and
  // the chips would never switch. A board that does not answer has logged why; the change goes on.
  (void)co_await sync_hashboard(ctrl, hb);
  co_await platform::sleep_for(platform::scaled(BAUD_CHANGE_PAUSE));
  std::uint32_t configured = 0;
  {
    auto hw = co_await ctrl->data->hw_config.read();
    configured = hw->uart_baudrate;
  }
  if (configured != CHAIN_FAST_BAUD) {
    log->error("uart_baudrate {} ignored: the chips run at {} after the baud-rate change", configured, CHAIN_FAST_BAUD);
  }
  co_await set_m4_settings(std::move(ctrl), hb, CHAIN_FAST_BAUD, WORD_BITS, RETURN_SIZE);
}

} // namespace kestrom::controller
