#include "sim/coprocessor.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/rpmsg_channels.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/cpu.hpp"
#include "portwright_host/events.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"

namespace sim {
namespace {

namespace core = portwright::core;
namespace host = portwright::host;

// Thrown out of the firmware's waits when the machine is torn down.
struct PoweredOff {};

constexpr std::uint32_t BUS_BASE = 0x20000000;
constexpr std::uint32_t BUS_STRIDE = 0x01000000;
constexpr std::int32_t BUFFER_IDS = 16;

std::atomic<bool> instance{false};

// The longest a write on the serial line waits for the firmware to take it.
constexpr std::chrono::seconds DELIVERY_LIMIT{1};

// The first look at a started bridge's control block after a pass that changed nothing; each
// further one comes twice as late, up to WATCH_MAX.
constexpr std::chrono::microseconds FIRST_WATCH{10};

} // namespace

std::uint32_t Coprocessor::bus_address(std::int32_t index) {
  return BUS_BASE + static_cast<std::uint32_t>(index) * BUS_STRIDE;
}

Coprocessor::Coprocessor(std::shared_ptr<platform_sim::SimRpmsgSdb> sdb,
                         std::shared_ptr<platform_sim::SimSerialLine> tty)
    : sdb_(std::move(sdb)), tty_(std::move(tty)) {
  if (instance.exchange(true)) {
    throw std::logic_error("the host port runs one co-processor at a time");
  }
  host::reset();
  core::reset();
  core::boot();
  // A firmware wait for a line the torn-down chains no longer drive (a transmission that never
  // completes) ends with the machine, as power-off ends it on the board.
  host::set_idle_hook([this] {
    if (stop_.load()) {
      throw PoweredOff{};
    }
  });
  sdb_->on_open([] { host::post_message(core::SDB_ENDPOINT, "init"); });
  sdb_->on_map([this](std::int32_t index, std::span<std::byte> buffer) { mapped(index, buffer); });
  sdb_->on_unmap([this](std::int32_t index) { unmapped(index); });
  tty_->on_write([this](std::string_view bytes) {
    host::post_message(core::TTY_ENDPOINT, bytes);
    await_delivery();
  });
  thread_ = std::thread([this] { run(); });
}

Coprocessor::~Coprocessor() {
  sdb_->on_open({});
  sdb_->on_map({});
  sdb_->on_unmap({});
  tty_->on_write({});
  stop_.store(true);
  host::signal_event(host::Side::Loop);
  thread_.join();
  host::reset();
  instance.store(false);
}

void Coprocessor::run() {
  common::name_this_thread("sim-firmware");
  unsigned quiet = 0;
  try {
    while (!stop_.load()) {
      const std::uint64_t seen = host::event_count(host::Side::Loop);
      bool moved = false;
      bool started = false;
      {
        const host::CpuGuard cpu;
        const std::uint64_t before = control_digest();
        core::loop_once();
        moved = control_digest() != before;
        started = core::shared.started && !control_.empty();
      }
      { const std::lock_guard lock(pass_mutex_); }
      passed_.notify_all();
      if (moved || host::pending_messages() != 0) {
        quiet = 0;
        continue;
      }
      rest(seen, started, quiet++);
    }
  } catch (const host::Halted &) {
    halted_.store(true);
  } catch (const PoweredOff &) {
  }
  passed_.notify_all();
}

void Coprocessor::rest(std::uint64_t seen, bool started, unsigned quiet) const {
  if (!started) {
    // Nothing but an event can give the firmware work; the stop signals one too.
    while (!stop_.load() && !host::wait_event(host::Side::Loop, seen, std::chrono::hours(1))) {
    }
    return;
  }
  const auto watch = std::min<std::chrono::microseconds>(FIRST_WATCH * (1U << std::min(quiet, 16U)), WATCH_MAX);
  host::wait_event(host::Side::Loop, seen, watch);
}

std::uint64_t Coprocessor::control_digest() const {
  // Linux clears a buffer after mapping it; like the firmware's pumps, the digest reads the
  // control words only once "start" has come.
  if (!core::shared.started) {
    return 0;
  }
  std::uint64_t digest = 0;
  // tx_rd, tx_wr, rx_rd and rx_wr of the four boards.
  for (std::size_t i = 0; i < control_.size() && i < 16; ++i) {
    digest = digest * 1000003 + std::atomic_ref(control_[i]).load(std::memory_order_acquire);
  }
  return digest;
}

void Coprocessor::mapped(std::int32_t index, std::span<std::byte> buffer) {
  // The driver cannot show the firmware a buffer it has no address for.
  if (index < 0 || index >= BUFFER_IDS || buffer.size() > BUS_STRIDE) {
    return;
  }
  const std::uint32_t address = bus_address(index);
  const host::CpuGuard cpu;
  host::unmap_shared(address);
  if (!host::map_shared(address, {reinterpret_cast<std::uint8_t *>(buffer.data()), buffer.size()})) {
    return;
  }
  if (index == 0) {
    control_ = {reinterpret_cast<std::uint32_t *>(buffer.data()), buffer.size() / 4};
  }
  host::post_message(core::SDB_ENDPOINT, fmt::format("MB{:02x}A{:08x}L{:08x}", index, address, buffer.size()));
}

void Coprocessor::unmapped(std::int32_t index) {
  if (index < 0 || index >= BUFFER_IDS) {
    return;
  }
  // Holding the CPU: no loop pass is using the memory while it leaves the firmware's reach.
  const host::CpuGuard cpu;
  host::unmap_shared(bus_address(index));
  if (index == 0) {
    control_ = {};
  }
  host::post_message(core::SDB_ENDPOINT, fmt::format("UB{:02x}", index));
}

void Coprocessor::await_delivery() {
  const auto limit = common::Clock::now() + DELIVERY_LIMIT;
  std::unique_lock lock(pass_mutex_);
  while (host::pending_messages() != 0 && !halted_.load() && !stop_.load() && common::Clock::now() < limit) {
    passed_.wait_for(lock, common::ClockWaitTraits::to_wait_duration(limit));
  }
}

std::string Coprocessor::trace() const {
  const host::CpuGuard cpu;
  return std::string(core::cm4_log, ::strnlen(core::cm4_log, core::TRACE_SIZE));
}

} // namespace sim
