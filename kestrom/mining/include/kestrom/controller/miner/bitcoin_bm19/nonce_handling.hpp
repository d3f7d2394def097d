#pragma once
// The mining loop's handling of a chip's nonce and of the pool's difficulty. Log target
// kestrom::controller::miner::bitcoin_bm19.
//
// A nonce is matched by tag to a job of the board in the current generation, else the previous
// one; proven (nonce_proof.hpp); counted for its chip when the low 32 bits of its share difficulty
// reach 128; and, from the current generation only, at or above the pool difficulty and within the
// pool's version mask, sent to the pool client as a share, logged at info and counted for the
// board. What it drops:
//
// | nonce                                   | log                                                 |
// |-----------------------------------------|-----------------------------------------------------|
// | board outside the three slots           | debug "nonce from unknown board <b>: <UartData>"    |
// | chip id beyond the active slot's chips  | none                                                |
// | tag in neither generation               | warn "got outdated nonce back: <UartData, hex>"     |
// | no version mask from the pool, or 0     | withheld (below); a previous job's nonce: none      |
// | no 32 leading zero bits                 | none                                                |
// | below the pool difficulty               | none                                                |
// | rolled bits outside the pool's mask     | withheld (below)                                    |
//
// A withheld share is one the pool would reject, and while it lasts the pool gets none: it is
// counted in NonceContext::withheld, and the first one and then one every 10 minutes log an error
// naming the pool: shares withheld from pool "host:3333": it grants no version rolling (1 so far)

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_tables.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/data/time.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// What the run's nonce handling keeps between nonces.
struct NonceContext {
  HeaderHasher hasher;
  // Nonces the pool would reject for their version bits, and when that was last logged.
  std::uint64_t withheld = 0;
  std::optional<miner_utils::data::Instant> withheld_reported;
};

// Never fails: every rejection is a log line or silence.
boost::asio::awaitable<void> handle_nonce(std::shared_ptr<MinerController> ctrl, std::uint32_t board,
                                          types::UartData data, const JobTables &jobs, NonceContext &context);

// The proof of `ret` against `job`, or BadSolutionError (no version mask yet, a header that cannot
// take a nonce, or fewer than 32 leading zero bits). Logs the proof at debug and counts the nonce
// for its chip.
boost::asio::awaitable<std::expected<Proof, miner_utils::api::MinerError>>
prove_nonce(std::shared_ptr<MinerController> ctrl, const MiningJob &job, std::uint32_t board, const NonceReturn &ret,
            NonceContext &context);

// Logs "new diff is [0, 0, ff, ff, 0, 0, 0, 0]" (the target of the rounded-up difficulty), records
// the difficulty in the store and makes it the pool difficulty. A difficulty of 0 or less, or not a
// number, would make every nonce a share: it is ignored with a warning.
boost::asio::awaitable<void> set_difficulty(std::shared_ptr<MinerController> ctrl, float difficulty);

} // namespace kestrom::controller::miner::bitcoin_bm19
