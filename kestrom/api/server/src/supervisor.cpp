/*
 * Builds the miner controller for a new API context: five of the context's shared cells are
 * bundled and handed over with the status senders and run-start hook, and the controller then
 * lives behind a lock ranked miner_ctl.
 */
#include "kestrom/api/supervisor.hpp"

#include "miner_utils/data/lock_ranks.hpp"

namespace kestrom::api {

Shared<minerctl::MinerCtl> make_miner_ctl(const NewApiContext &made, minerctl::RunStart run_start) {
  const ApiContext &ctx = made.ctx;
  minerctl::SharedCells cells{ctx.miner_state, ctx.autostart, ctx.last_error, ctx.model, ctx.shutting_down};
  return make_shared_locked(minerctl::MinerCtl(ctx.cli, ctx.data, ctx.requests, std::move(cells), made.run_status_tx,
                                               made.test_status_tx, std::move(run_start)),
                            miner_utils::data::lock_rank::miner_ctl);
}

} // namespace kestrom::api
