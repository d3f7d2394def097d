#include "kestrom/controller/miner/bitcoin_bm19/nonce_handling.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/difficulty.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "log.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;

// A pool that lets no share through hears of it this often, so it cannot be missed in a long run.
constexpr std::chrono::minutes WITHHELD_REPORT_PERIOD{10};

// Counts a share the pool would reject; an error line names the pool and `why` at the first one
// and once a period after.
asio::awaitable<void> withhold(const MinerController &ctrl, NonceContext &context, std::string_view why) {
  ++context.withheld;
  const auto now = common::Clock::now();
  if (context.withheld_reported && now - *context.withheld_reported < WITHHELD_REPORT_PERIOD) {
    co_return;
  }
  context.withheld_reported = now;
  const auto pool = co_await ctrl.data->get_current_pool_url();
  log->error("shares withheld from pool {}: {} ({} so far)", common::debug_quote(pool), why, context.withheld);
}

// The slot's entry; none for a board the run has no slot for.
asio::awaitable<std::optional<HbSlot>> slot_of(const MinerController &ctrl, std::uint32_t board) {
  auto slots = co_await ctrl.hb_slots->read();
  const auto *slot = at_slot(*slots, board);
  co_return slot != nullptr ? std::optional<HbSlot>(*slot) : std::nullopt;
}

// The pool's version mask; 0 while it has granted none.
asio::awaitable<std::uint32_t> pool_version_mask(const MinerController &ctrl) {
  auto held = co_await ctrl.version_mask->read();
  co_return *held ? (*held)->mask : 0;
}

} // namespace

asio::awaitable<void> handle_nonce(std::shared_ptr<MinerController> ctrl, std::uint32_t board, types::UartData data,
                                   const JobTables &jobs, NonceContext &context) {
  const auto ret = decode_nonce_return(data);
  const auto slot = co_await slot_of(*ctrl, board);
  if (!slot || board >= BOARD_SLOTS) {
    log->debug("nonce from unknown board {}: {}", board, types::debug_hex(data));
    co_return;
  }
  if (slot->active == 1 && ret.chip_id > slot->last_chip) {
    co_return;
  }
  const auto match = jobs.find(board, ret.tag_g);
  if (!match) {
    log->warn("got outdated nonce back: {}", types::debug_hex(data));
    co_return;
  }
  const bool current = match->generation == Generation::Current;
  const std::uint32_t mask = co_await pool_version_mask(*ctrl);
  // Only a nonce that could have gone to the pool is a share withheld; a previous job's never would.
  if (current && mask == 0) {
    co_await withhold(*ctrl, context, "it grants no version rolling");
    co_return;
  }
  const MiningJob job = *match->job;
  auto proof = co_await prove_nonce(ctrl, job, board, ret, context);
  if (!current || !proof) {
    co_return;
  }
  float pool_difficulty = 0.0F;
  {
    auto held = co_await ctrl->pool_difficulty->write();
    pool_difficulty = held->difficulty;
  }
  switch (decide_share(*proof, pool_difficulty, mask)) {
  case ShareDecision::BelowPoolDifficulty: co_return;
  case ShareDecision::OutsideVersionMask:
    co_await withhold(
        *ctrl, context,
        fmt::format("its version mask {:08x} does not hold the rolled bits {:08x}", mask, proof->rolled_version));
    co_return;
  case ShareDecision::Submit: break;
  }
  stratum::StratumMsg share{stratum::FoundSolution{share_params(job, ret, *proof)}};
  co_await send_msg_to_stratum(ctrl, std::move(share));
  if (log->should_log(spdlog::level::info)) {
    log->info("{}", share_log_text(board, ret, *proof));
  }
  co_await ctrl->data->record_board_nonce(board);
}

asio::awaitable<std::expected<Proof, MinerError>> prove_nonce(std::shared_ptr<MinerController> ctrl,
                                                              const MiningJob &job, std::uint32_t board,
                                                              const NonceReturn &ret, NonceContext &context) {
  std::optional<VersionMask> mask;
  {
    auto held = co_await ctrl->version_mask->read();
    mask = *held;
  }
  // The chips roll version bits on every job: without a mask to place them no nonce can be proven.
  if (!mask || mask->mask == 0) {
    co_return std::unexpected(MinerError(MinerError::Kind::BadSolutionError));
  }
  auto proof = prove_header(job.header, ret, mask->shift, context.hasher);
  if (!proof) {
    co_return proof;
  }
  // Formatted only when written: most nonces are proven with the debug level off.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("{}", proof_log_text(board, ret, *proof));
  }
  if (counts_for_chip(proof->share_difficulty)) {
    co_await ctrl->data->push_chip_nonce_time(board, ret.chip_id);
  }
  co_return proof;
}

asio::awaitable<void> set_difficulty(std::shared_ptr<MinerController> ctrl, float difficulty) {
  if (!usable_pool_difficulty(difficulty)) {
    log->warn("pool difficulty {} ignored: it must be a number above 0", difficulty);
    co_return;
  }
  if (const auto target = pool_target(difficulty)) {
    log->debug("new diff is [{:x}]", fmt::join(*target, ", "));
  }
  co_await ctrl->data->record_difficulty(difficulty);
  {
    auto held = co_await ctrl->pool_difficulty->write();
    *held = PoolDifficulty{difficulty, 0, 1};
  }
  // What the summary shows: the difficulty in use, never one refused above.
  *co_await ctrl->data->pool_difficulty.write() = difficulty;
}

} // namespace kestrom::controller::miner::bitcoin_bm19
