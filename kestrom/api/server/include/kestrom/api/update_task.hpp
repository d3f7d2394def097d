#pragma once
// The system update as the upload starts it: the archive opened and installed by
// `miner_utils::api::run_system_update`, its failure kept as the command's ApiError.

#include "kestrom/api/api_context.hpp"
#include "miner_utils/api/system_update.hpp"

namespace kestrom::api {

// For `ApiContext::run_system_update`.
[[nodiscard]] std::function<boost::asio::awaitable<Outcome>(ApiContext ctx, SystemUpdateJob job)>
make_update_task(miner_utils::api::UpdateServices services);

} // namespace kestrom::api
