#include "kestrom/minerctl/supervisor.hpp"

namespace kestrom::minerctl {

boost::asio::awaitable<void> LockedMinerCtl::reinit_stratum() {
  auto held = co_await ctl->write();
  co_await held->reinit_stratum();
}

} // namespace kestrom::minerctl
