/*
 * Runs the simulated chip chains on one background thread that services each fitted slot's fake
 * UART. Each pass looks at the slot's power and reset through its sense function, feeds the frames
 * the daemon sent to the slot's ChipChain, and keeps the returns sorted by due time. Each return
 * goes to the UART once it is due. Between passes the thread sleeps on the line event until
 * something is sent or the earliest return falls due. The sense function is guarded by the mutex
 * because `wire` may set it while the thread runs; pending returns and on flags are used by the
 * thread alone.
 */
#include "sim/chain/chains.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "portwright_core/board.hpp"
#include "portwright_core/gap_timer.hpp"
#include "portwright_host/events.hpp"
#include "portwright_host/timer.hpp"
#include "portwright_host/uart.hpp"

namespace sim::chain {
namespace {

namespace core = portwright::core;
namespace hal = portwright::hal;
namespace host = portwright::host;
using Clock = common::Clock;

// One tick past the gap timer's period, so a single advance carries the timer through a whole
// period.
constexpr std::uint32_t GAP_TICKS = core::GAP_TIMER.period + 1;

// A 9-bit word setting is reported as 9 and everything else as 8; the chips and deliveries act
// only on 8.
LineSettings line_of(const hal::UartConfig &config) {
  return {config.baud, config.word_length == hal::WordLength::Bits9 ? 9U : 8U};
}

// A slot's view of the board's power rail and its reset line.
class SlotWatch {
public:
  SlotWatch(std::shared_ptr<PowerRail> power, GpioPin reset)
      : power_(std::move(power)), reset_(std::move(reset)), power_lost_(std::make_shared<std::atomic<bool>>(false)) {
    // The listener keeps its own share of the flag, so the flag stays valid for as long as the
    // rail holds the listener, even after this watch is gone.
    power_->on_change([lost = power_lost_](bool on) {
      if (!on) {
        lost->store(true);
      }
    });
  }

  SlotState operator()() {
    const auto line = reset_.state();
    // A history shorter than what was already seen has been restarted, so the scan begins again
    // from its start.
    if (line.history.size() < seen_) {
      seen_ = 0;
    }
    // A low level anywhere in the new part of the history counts as a reset pulse, even if the
    // line is high again by now.
    const bool pulsed = std::any_of(line.history.begin() + static_cast<std::ptrdiff_t>(seen_), line.history.end(),
                                    [](const platform_sim::LineEvent &event) { return event.value == 0; });
    seen_ = line.history.size();
    // The slot is powered while the rail is on and reset is high. The interruption flag is read
    // and cleared together, so each power drop or pulse is reported once.
    return {power_->is_on() && line.value == 1, power_lost_->exchange(false) || pulsed};
  }

private:
  std::shared_ptr<PowerRail> power_;
  GpioPin reset_;
  std::shared_ptr<std::atomic<bool>> power_lost_;
  std::size_t seen_ = 0;
};

} // namespace

Chains::Chains(std::array<std::optional<SlotSetup>, SLOTS> slots, std::shared_ptr<const BlockSolutions> blocks) {
  for (unsigned i = 0; i < SLOTS; ++i) {
    if (slots[i]) {
      slots_[i].chain = std::make_shared<ChipChain>(slots[i]->family, slots[i]->chips, blocks);
      slots_[i].chain->set_faults(slots[i]->faults);
    }
  }
  // The thread starts only after every slot's chain exists, since `run` reads them without the
  // lock.
  thread_ = std::thread([this] { run(); });
}

Chains::~Chains() {
  // The event signal wakes the thread out of `wait_event` at once; otherwise `join` could wait up
  // to the full rest period.
  stop_.store(true);
  host::signal_event(host::Side::Lines);
  thread_.join();
}

std::shared_ptr<ChipChain> Chains::chain(unsigned slot) const { return slots_.at(slot).chain; }

void Chains::sense(unsigned slot, std::function<SlotState()> state) {
  std::lock_guard lock(mutex_);
  slots_.at(slot).sense = std::move(state);
}

void Chains::wire(const Peripherals &peripherals) {
  for (unsigned i = 0; i < SLOTS; ++i) {
    auto watch = std::make_shared<SlotWatch>(peripherals.power, peripherals.slots[i].reset);
    sense(i, [watch] { return (*watch)(); });
  }
}

void Chains::run() {
  common::name_this_thread("sim-lines");
  while (!stop_.load()) {
    // The event count is taken before the pass, so a frame sent during the pass makes `wait_event`
    // return at once instead of being missed.
    const std::uint64_t seen = host::event_count(host::Side::Lines);
    bool busy = false;
    for (unsigned i = 0; i < SLOTS; ++i) {
      if (slots_[i].chain) {
        // `service` is on the left of the `||`, so every slot is serviced even after one was busy.
        busy = service(i, slots_[i]) || busy;
      }
    }
    if (busy) {
      continue;
    }
    const auto due = next_due();
    // With no return pending, the thread rests up to an hour and relies on the next line event to
    // wake it.
    const auto rest = due ? common::ClockWaitTraits::to_wait_duration(*due) : Clock::duration(std::chrono::hours(1));
    host::wait_event(host::Side::Lines, seen, rest);
  }
}

std::optional<Clock::time_point> Chains::next_due() const {
  std::optional<Clock::time_point> first;
  for (const Slot &slot : slots_) {
    if (!slot.pending.empty() && (!first || slot.pending.front().due < *first)) {
      first = slot.pending.front().due;
    }
  }
  return first;
}

bool Chains::service(unsigned index, Slot &slot) {
  host::FakeUart uart(core::BOARDS[index].uart);
  host::FakeTimer timer(core::BOARDS[index].gap_timer);
  const auto now = Clock::now();
  const auto sent = uart.take_sent();
  // A pass does work when frames were sent or the earliest pending return is due.
  const bool worked = !sent.empty() || (!slot.pending.empty() && slot.pending.front().due <= now);
  if (worked) {
    look(slot);
    // What fell due while this thread was held up came before the frames sent meanwhile: a late
    // pass must not let a new job end the sweep that had already found its nonce.
    deliver_due(index, slot, now);
    const LineSettings line = line_of(uart.config());
    for (const auto &frame : sent) {
      // Frames sent to an unpowered slot are dropped unheard.
      if (!slot.on) {
        continue;
      }
      for (const Return &ret : slot.chain->hear(frame, line)) {
        const Pending pending{now + ret.delay, ret};
        // `upper_bound` places a return after others with the same due time, so equal times keep
        // the order they were heard in.
        const auto at = std::upper_bound(slot.pending.begin(), slot.pending.end(), pending.due,
                                         [](Clock::time_point due, const Pending &p) { return due < p.due; });
        slot.pending.insert(at, pending);
      }
    }
    if (!sent.empty()) {
      uart.complete_transmit();
    }
  }
  // The gap after a frame (and the boot-time run of the timers) passes at once.
  if (timer.running()) {
    // The timer is advanced on every pass while it runs, worked or not.
    timer.advance(GAP_TICKS);
  }
  if (worked) {
    // The returns of the frames just heard that are due at once.
    deliver_due(index, slot, now);
  }
  return worked;
}

void Chains::deliver_due(unsigned index, Slot &slot, Clock::time_point now) {
  host::FakeUart uart(core::BOARDS[index].uart);
  while (!slot.pending.empty() && slot.pending.front().due <= now) {
    const Return ret = slot.pending.front().ret;
    slot.pending.pop_front();
    const LineSettings line = line_of(uart.config());
    // A nonce of a job the chips have left behind is never found; one sent at another rate or word
    // width is noise to the UART.
    const bool abandoned = ret.job != 0 && ret.job != slot.chain->current_job();
    if (slot.on && !abandoned && line.baud == ret.baud && line.word_bits == 8) {
      uart.receive_bytes(ret.bytes);
    }
  }
}

void Chains::look(Slot &slot) {
  std::function<SlotState()> sense;
  {
    std::lock_guard lock(mutex_);
    sense = slot.sense;
  }
  const SlotState state = sense ? sense() : SlotState{};
  // A reset pulse, power loss, or power going off resets the chips and drops every pending return,
  // so nothing from before the reset reaches the UART.
  if (state.interrupted || (slot.on && !state.on)) {
    slot.chain->reset();
    slot.pending.clear();
  }
  slot.on = state.on;
}

} // namespace sim::chain
