#pragma once
// The supervisor as the API holds it: the one MinerCtl behind one read/write lock. Every caller
// takes the write lock for a whole operation; the control loop's periodic check and the reboot
// only try it.

#include "kestrom/api/api_context.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"

namespace kestrom::api {

// The supervisor of a new API context: its command line, store and shared cells, and the sending
// ends of its run-status and test-status channels.
[[nodiscard]] Shared<minerctl::MinerCtl> make_miner_ctl(const NewApiContext &made, minerctl::RunStart run_start);

} // namespace kestrom::api
