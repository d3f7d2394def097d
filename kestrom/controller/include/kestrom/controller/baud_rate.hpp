#pragma once
// A board's serial link: the co-processor's UART settings for the board, and the move of the
// board's chain from the start-up rate to the fast one. Neither reports an error; failures are
// logged, target kestrom::controller, and the bring-up goes on.
//
// The chain's fast rate is what register 0x28 = 0x00003011 sets, 3125000: the UART must follow it,
// so a configured `uart_baudrate` of any other rate is ignored with an error line (a UART at
// another rate than its chips hears nothing).

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"

namespace kestrom::controller {

inline constexpr std::uint32_t START_BAUD = 115200;
inline constexpr std::uint32_t CHAIN_FAST_BAUD = 3125000;
inline constexpr std::uint32_t WORD_BITS = 8;
// Chip returns are 11 bytes; only chip-type detection asks for 9.
inline constexpr std::uint32_t RETURN_SIZE = 11;
inline constexpr std::uint32_t DETECT_RETURN_SIZE = 9;
// Between handing the chain its new rate and moving the UART (through platform::scaled).
inline constexpr std::chrono::milliseconds BAUD_CHANGE_PAUSE{500};

// Logs "Setting m4 settings to {baud}, {bitwidth}, {returnsize}" and, holding the bridge's lock,
// sends the three settings for board `hb`, each whatever the one before it met. Without a bridge
// nothing is sent.
boost::asio::awaitable<void> set_m4_settings(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint32_t baud,
                                             std::uint32_t bitwidth, std::uint32_t returnsize);

// Broadcasts 0x18 := B0 00 C1 00, then 0x28 := 11 30 00 00 as the board task's baud-rate change
// to 3125000, waits until the board has sent it (a Synchronize), then 500 ms, and sets the board's
// UART to 3125000, 8 bits, 11-byte returns.
boost::asio::awaitable<void> change_baud_rate(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

} // namespace kestrom::controller
