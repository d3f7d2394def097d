#pragma once
// The two register passes that ready a board's chain to hash, each through the board's command
// channel, one write per command unless said otherwise; nothing is read back. Data bytes below are
// in wire order. Log target kestrom::controller.
//
// init1: one broadcast write (0x51) per row, then a synchronisation.
//
// | BM1362            | BM1366            |
// |-------------------|-------------------|
// | A8 00 00 00 02    | A8 00 07 00 00    |
// | 18 B0 00 C1 00    | 18 B0 00 C1 00    |
// | 3C 80 00 85 40    | 3C 80 00 85 40    |
// | 3C 80 00 80 08    | 3C 80 00 80 20    |
// | 58 00 01 11 11    | 14 00 00 00 FF    |
// |                   | 54 00 00 00 03    |
// |                   | 58 02 11 11 11    |
//
// init2: a synchronisation; for every chip of the board's slot, ascending, its five writes (0x41)
// as one command; a synchronisation; two broadcast writes; a synchronisation.
//
// | per chip, BM1362  | per chip, BM1366  | broadcast, BM1362 | broadcast, BM1366 |
// |-------------------|-------------------|-------------------|-------------------|
// | A8 00 00 00 02    | A8 00 07 01 F0    | 10 00 00 12 C9    | 10 00 00 15 1C    |
// | 18 B0 00 C1 00    | 18 F0 00 C1 00    | A4 90 00 FF FF    | A4 90 00 FF FF    |
// | 3C 80 00 85 40    | 3C 80 00 85 40    |                   |                   |
// | 3C 80 00 80 08    | 3C 80 00 80 20    |                   |                   |
// | 3C 80 00 82 AA    | 3C 80 00 82 AA    |                   |                   |
//
// A synchronisation that fails is logged at warn ("hb[i] -> sync_hashboard() -> <error>") and the
// pass goes on: the completion line follows in every case.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"

namespace kestrom::controller {

struct RegisterWrite {
  std::uint8_t reg;
  std::array<std::uint8_t, 4> data;
};

[[nodiscard]] std::span<const RegisterWrite> init1_writes(ChainFamily family);
[[nodiscard]] std::span<const RegisterWrite> init2_chip_writes(ChainFamily family);
[[nodiscard]] std::span<const RegisterWrite> init2_broadcasts(ChainFamily family);

// Logs "hb[i] -> init1" and "hb[i] -> init1 completed" at info.
boost::asio::awaitable<void> init1(std::shared_ptr<Controller> ctrl, std::uint32_t hb, ChainFamily family);

// Logs "hb[i] -> init2" and "hb[i] -> init2 completed" at info. A slot that is not active, or
// that `hb_slots` lacks, gets no per-chip writes.
boost::asio::awaitable<void> init2(std::shared_ptr<Controller> ctrl, std::uint32_t hb, ChainFamily family);

} // namespace kestrom::controller
