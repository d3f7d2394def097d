/*
 * Builds the MinerCtl supervisor from a new API context, sharing the context's state cells and the
 * run and test status senders, inside a cell given the lock rank miner_ctl.
 */
#include "kestrom/minerctl/supervisor.hpp"

#include "miner_utils/data/lock_ranks.hpp"

namespace kestrom::minerctl {

Cell<MinerCtl> make_miner_ctl(const api::NewApiContext &made, RunStart run_start) {
  const api::ApiContext &ctx = made.ctx;
  SharedCells cells{ctx.miner_state, ctx.autostart, ctx.last_error, ctx.model, ctx.shutting_down};
  return make_cell(
      MinerCtl(ctx.cli, ctx.data, std::move(cells), made.run_status_tx, made.test_status_tx, std::move(run_start)),
      miner_utils::data::lock_rank::miner_ctl);
}

} // namespace kestrom::minerctl
