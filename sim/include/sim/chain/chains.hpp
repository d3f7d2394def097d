#pragma once
// The chip chains of the simulated board, one per slot, behind the firmware's board UARTs (slot k
// on the UART of board id k), driven by one thread that plays the lines. It rests until the
// firmware starts a transmission or a timer, or until the next return is due:
//
// - it takes each frame the firmware starts sending, lets the slot's chain hear it at the UART's
//   settings, ends the transmission and lets the board's gap timer run out;
// - it delivers the chips' returns to the UART when they are due, if the UART still listens at
//   the rate and word width they were sent at. A pass that comes late (a loaded host) delivers
//   what fell due before it hears the frames sent meanwhile, as the line would have.
//
// A slot's chain hears and answers only while it is powered and out of reset; losing either
// resets its chips. A slot looks at its power and reset line before it hears a frame and before it
// delivers a return, so a cut between two looks still resets the chips before anything else
// reaches them. By default a slot is always powered and out of reset; `sense` or `wire`
// connect it to the simulated board's power rail and reset line.
//
// Setting up: Chains chains({SlotSetup{ChipFamily::Bm1366, 110}, std::nullopt, SlotSetup{...}});
// faults through chains.chain(k)->set_faults(...). Use beside a running sim::Coprocessor, and
// destroy the chains first: their thread plays the firmware's UARTs.

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/chain/chip_chain.hpp"
#include "sim/peripherals.hpp"

namespace sim::chain {

inline constexpr unsigned SLOTS = 3;

struct SlotSetup {
  ChipFamily family = ChipFamily::Bm1366;
  unsigned chips = 110;
  Faults faults{};
};

// What a slot tells its chain about power and reset.
struct SlotState {
  bool on = true;           // powered and out of reset now
  bool interrupted = false; // power or reset went away at some time since the last look
};

class Chains {
public:
  explicit Chains(std::array<std::optional<SlotSetup>, SLOTS> slots,
                  std::shared_ptr<const BlockSolutions> blocks = BlockSolutions::bundled());
  ~Chains();
  Chains(const Chains &) = delete;
  Chains &operator=(const Chains &) = delete;

  // The chain of `slot`; null for an empty slot.
  [[nodiscard]] std::shared_ptr<ChipChain> chain(unsigned slot) const;

  // How `slot` learns of its power and reset line.
  void sense(unsigned slot, std::function<SlotState()> state);

  // Every slot on the simulated board's power rail and its own reset line (held in reset while
  // the line is not at 1; a pulse to 0 between two looks still resets the chips).
  void wire(const Peripherals &peripherals);

private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Return ret;
  };
  struct Slot {
    std::shared_ptr<ChipChain> chain;
    std::function<SlotState()> sense;
    std::deque<Pending> pending; // by due time
    bool on = true;
  };

  void run();
  bool service(unsigned index, Slot &slot);
  void look(Slot &slot);
  // Hands the UART the returns due by `now`, in due order.
  void deliver_due(unsigned index, Slot &slot, std::chrono::steady_clock::time_point now);
  // The earliest due time of a pending return, if any.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_due() const;

  std::mutex mutex_; // guards the slots' sense functions
  std::array<Slot, SLOTS> slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace sim::chain
