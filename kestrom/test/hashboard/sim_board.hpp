/*
 * SimBoardTest owns the machine, platform, co-processor buffers and store. start must run before
 * try_build or build, because both use the platform and M4Buffers that it sets up.
 */
#pragma once
// Boards built on the simulated machine: a scratch root, the machine with its co-processor, the
// bridge mapped, and a statistics store.

#include <optional>

#include <gtest/gtest.h>

#include "common/clock.hpp"

#include "board_support.hpp"
#include "kestrom/hashboard/serial/bc.hpp"
#include "kestrom/hashboard/serial/f.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::hashboard::board_test {

// Fills every slot with the same board kind, each carrying a BM1366 chain of 4 chips. The wired
// flag is passed through unchanged.
inline sim::MachineSetup machine_of(sim::BoardKind kind, bool wired = false) {
  sim::MachineSetup setup;
  for (auto &slot : setup.slots) {
    slot = sim::BoardSetup{kind, sim::chain::ChipFamily::Bm1366, 4, {}};
  }
  setup.wired = wired;
  return setup;
}

class SimBoardTest : public ::testing::Test {
protected:
  // Resets the buffers, which were created from the machine's platform, before the machine itself.
  // The scaled clock is cleared last.
  void TearDown() override {
    m4_.reset();
    machine_.reset();
    scaled_.reset();
  }

  void start(const sim::MachineSetup &setup) {
    machine_.emplace(setup);
    platform_ = machine_->platform();
    // If creating or initialising the buffers fails, the ASSERT returns only from start, and m4_
    // may be left empty or uninitialised.
    auto created = runner_.run(m4_buffers::M4Buffers::create(platform_, runner_.blocking()));
    ASSERT_TRUE(created) << m4_buffers::debug(created.error());
    m4_.emplace(std::move(*created));
    ASSERT_TRUE(runner_.run(m4_->init_buffers()));
  }

  std::expected<Hashboard, serial::BoardInitError> try_build(unsigned slot, serial::SerialType kind) {
    const auto &at = HASHBOARD_SLOTS.at(slot);
    // Any kind other than BmSerialF builds the BC variant.
    return kind == serial::SerialType::BmSerialF
               ? runner_.run(serial::f::new_hashboard_f(at, store_, *m4_, platform_, runner_.blocking()))
               : runner_.run(serial::bc::new_hashboard_bc(at, store_, *m4_, platform_, runner_.blocking()));
  }

  Hashboard build(unsigned slot, serial::SerialType kind) {
    auto built = try_build(slot, kind);
    if (!built) {
      ADD_FAILURE() << debug(built.error());
      // A Hashboard cannot be returned on failure, so the error is recorded and the test process
      // stops.
      std::abort();
    }
    return std::move(*built);
  }

  // A fresh statistics record for board `index`, as its per-board task puts there.
  void add_record(std::uint32_t index, std::uint32_t sensors) {
    (**store_->boards.try_write())[index] = store_->init_board_stats(index, 4, sensors, 514.0F);
  }
  // Dereferences the slot's optional. add_record, or a board's own task, must have filled it
  // first.
  miner_utils::data::BoardStats record(std::uint32_t index) { return *(**store_->boards.try_read())[index]; }

  // Hardware waits shortened, for the tests that choose a divisor.
  std::optional<common::ScaledClock> scaled_;
  // Declared before the machine, so it is destroyed after it, since members are destroyed in
  // reverse order.
  sim::ScratchRoot root_;
  Runner runner_;
  std::optional<sim::SimMachine> machine_;
  platform::Platform platform_;
  std::shared_ptr<miner_utils::data::MinerData> store_ = make_store();
  std::optional<m4_buffers::M4Buffers> m4_;
};

} // namespace kestrom::hashboard::board_test
