/*
 * Builds the coroutine that serves a system update job. It opens the uploaded archive and runs the
 * update with the context's miner state and update_installed flag. It then maps the result into an
 * Outcome, keeping an ApiError as it is and wrapping any other cause with other_error.
 */
#include "kestrom/api/update_task.hpp"

#include <cstdio>

#include "common/os_error.hpp"

namespace kestrom::api {

std::function<boost::asio::awaitable<Outcome>(ApiContext ctx, SystemUpdateJob job)>
make_update_task(miner_utils::api::UpdateServices services) {
  return [services](ApiContext ctx, SystemUpdateJob job) -> boost::asio::awaitable<Outcome> {
    miner_utils::api::OpenFile archive(std::fopen(job.archive.c_str(), "rb"));
    if (!archive) {
      co_return std::unexpected(os_error(common::last_os_error_code()));
    }
    // services is copied on each call, so setting installed never changes the captured services.
    auto marked = services;
    marked.installed = ctx.update_installed;
    auto installed = co_await miner_utils::api::run_system_update(marked, ctx.miner_state, std::move(archive),
                                                                  std::move(job.done), job.keep_settings);
    if (installed) {
      co_return Outcome{};
    }
    if (const auto *api_error = std::get_if<ApiError>(&installed.error().cause)) {
      co_return std::unexpected(*api_error);
    }
    co_return std::unexpected(other_error(std::get<common::Error>(installed.error().cause)));
  };
}

} // namespace kestrom::api
