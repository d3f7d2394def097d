#include "kestrom/minerctl/supervisor.hpp"

namespace kestrom::minerctl {

boost::asio::awaitable<void> LockedMinerCtl::reinit_stratum() {
  auto held = co_await ctl->write();
  co_await held->reinit_stratum();
}

std::shared_ptr<LockedMinerCtl> make_miner_ctl(const api::NewApiContext &made, RunStart run_start) {
  const api::ApiContext &ctx = made.ctx;
  SharedCells cells{ctx.miner_state, ctx.autostart, ctx.last_error, ctx.model};
  return std::make_shared<LockedMinerCtl>(
      MinerCtl(ctx.cli, ctx.data, std::move(cells), made.run_status_tx, made.test_status_tx, std::move(run_start)));
}

} // namespace kestrom::minerctl
