/*
 * Sends one job per active hashboard for a job template and records each sent job in that board's
 * list. A shared counter gives each round its extranonce2 values and tag.
 */
#include "kestrom/controller/miner/bitcoin_bm19/work_distribution.hpp"

#include <utility>
#include <vector>

#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_frame.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"
#include "log.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

namespace asio = boost::asio;

} // namespace

// Slots are copied under a read hold, so the loop works on a snapshot. Boards past either slots or
// current are skipped. The counter advances once per call, even when no board is active, so every
// board in a round shares one tag.
asio::awaitable<void> distribute_work(std::shared_ptr<Controller> ctrl, std::uint32_t &job_counter,
                                      const JobTemplate &tmpl, JobGeneration &current) {
  std::vector<HbSlot> slots;
  {
    auto held = co_await ctrl->hb_slots->read();
    slots = *held;
  }
  for (std::uint32_t board = 0; board < slots.size() && board < current.size(); ++board) {
    if (slots[board].active != 1) {
      continue;
    }
    const auto extranonce2 = board_extranonce2(job_counter, board, tmpl.extranonce2_size);
    auto job = build_mining_job(tmpl, extranonce2);
    co_await send_job(ctrl, board, std::move(job), job_tag(job_counter), current[board]);
  }
  ++job_counter;
}

asio::awaitable<void> send_job(std::shared_ptr<Controller> ctrl, std::uint32_t board, MiningJob job, std::uint8_t tag,
                               JobList &list) {
  // The tag is set before framing so the frame carries it. Debug text is built only when debug
  // logging is on, and the job is stored only after the send completes.
  job.tag = tag;
  auto frame = job_frame(job);
  if (log->should_log(spdlog::level::debug)) {
    log->debug("{}", job_frame_debug_text(board, tag, job_frame_data(job.header)));
  }
  hashboard::HashboardCmd cmd{hashboard::HashboardCmd::UartWriteCmds{{std::move(frame)}}};
  co_await send_msg_to_hashboard(std::move(ctrl), board, std::move(cmd));
  JobTables::store(list, std::move(job));
}

} // namespace kestrom::controller::miner::bitcoin_bm19
