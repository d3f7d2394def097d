/*
 * Serial support for one board variant. The periodic sensor and heartbeat steps each spawn a short
 * task that takes the PIC lock, and join_tasks waits for the latest task of each kind under one
 * deadline. new_hashboard_bc builds the board through build_hashboard, using this variant's PIC
 * address, its sensor table and a factory that makes BmSerialBC.
 */
#include "kestrom/hashboard/serial/bc.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "board_builder.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "kestrom/hashboard/serial/sensor_failures.hpp"

namespace kestrom::hashboard::serial::bc {
namespace {

namespace asio = boost::asio;

const common::Log bc_log{"kestrom::hashboard::serial::bc"};

// `what` names the task in the error line when it has not ended by `until`.
asio::awaitable<void> join_until(std::optional<TaskHandle> task, std::chrono::steady_clock::time_point until,
                                 std::string_view what, std::string board) {
  if (!task) {
    co_return;
  }
  // Time left to the shared deadline, never negative: if the heartbeat join used it all, the
  // sensor join gets 0 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - common::Clock::now(), std::chrono::steady_clock::duration::zero()));
  const bool ended = co_await task->join(left);
  // A task that misses the deadline is only logged; nothing here cancels it.
  if (!ended) {
    common::logger(board)->error("{} task did not end in time", what);
  }
}

} // namespace

asio::awaitable<void> BmSerialBC::start_sensor_task(Hashboard &hb) {
  auto task = pic_sensor_task(hb.pic, hb.data, hb.index, hb.name);
  const auto executor = co_await asio::this_coro::executor;
  // Each call replaces the stored handle, so join_tasks sees only the most recent sensor task.
  sensor_task_.emplace(TaskHandle::spawn(executor, {hb.name, "pic sensor"}, std::move(task)));
}

asio::awaitable<void> BmSerialBC::start_heartbeat_task(Hashboard &hb) {
  auto task = pic_heartbeat_task(hb.pic);
  const auto executor = co_await asio::this_coro::executor;
  heartbeat_task_.emplace(TaskHandle::spawn(executor, {hb.name, "pic heartbeat"}, std::move(task)));
}

asio::awaitable<void> BmSerialBC::join_tasks(Hashboard &hb) {
  // A single deadline, JOIN_LIMIT from now, covers both joins rather than one each.
  const auto until = common::Clock::now() + JOIN_LIMIT;
  // exchange empties the member before the await, so a later join_tasks does not join the same
  // handle again.
  auto heartbeat = std::exchange(heartbeat_task_, std::nullopt);
  co_await join_until(std::move(heartbeat), until, "heartbeat", hb.name);
  auto sensor = std::exchange(sensor_task_, std::nullopt);
  co_await join_until(std::move(sensor), until, "sensor", hb.name);
}

asio::awaitable<std::expected<Hashboard, BoardInitError>> new_hashboard_bc(HashboardSlot slot, Store data,
                                                                           m4_buffers::M4Buffers &m4,
                                                                           const platform::Platform &platform,
                                                                           platform::BlockingExecutor blocking) {
  Variant variant{PIC_ADDRESS, TEMP_SENSORS, []() -> std::expected<std::unique_ptr<BoardSerial>, BoardInitError> {
                    return std::make_unique<BmSerialBC>();
                  }};
  co_return co_await build_hashboard(slot, std::move(data), m4, platform, std::move(blocking), std::move(variant));
}

asio::awaitable<void> pic_heartbeat_task(SharedPic pic) {
  std::expected<void, pic::I2cError> beat;
  {
    auto device = co_await pic->write();
    // The lock is released at the end of the block; `beat` keeps the result for the log line after
    // it.
    beat = co_await pic::heartbeat(*device);
  }
  bc_log->debug("pic.heartbeat: {}", beat ? "Ok(())" : fmt::format("Err({})", debug(beat.error())));
}

asio::awaitable<void> pic_sensor_task(SharedPic pic, Store data, std::uint32_t index, std::string board) {
  // One pass over pic::SENSORS. The position is the index passed to record_temperature, and the
  // sensor byte is labelled in hex, e.g. 5 becomes "0x05".
  for (std::size_t position = 0; position < std::size(pic::SENSORS); ++position) {
    const std::uint8_t sensor = pic::SENSORS[position];
    // The lock guard lives to the end of the iteration, so the PIC stays locked while the reading
    // is recorded.
    auto device = co_await pic->write();
    auto read = co_await pic::read_pic_sensor(*device, sensor);
    // A failed read is passed on as its formatted error text, so the failure is recorded for that
    // sensor.
    std::expected<float, std::string> reading =
        read ? std::expected<float, std::string>(*read) : std::unexpected(fmt::format("{}", read.error()));
    co_await record_temperature(*data, index, position, std::move(reading), board, fmt::format("{:#04x}", sensor));
  }
}

} // namespace kestrom::hashboard::serial::bc
