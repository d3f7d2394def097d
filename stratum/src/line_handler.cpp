/*
 * Acts on each line received from the pool. handle_line parses the line and sends server requests
 * to handle_server_request and replies to handle_reply. handle_reply matches the reply's id
 * against pending_, records half the round trip as latency, and passes on to handle_result by the
 * method that was sent. The handlers update the client's extranonce, authorization, refusal and
 * last-work state, and forward work, difficulty and version masks to the mining loop. An error
 * result goes back to the caller of handle_line.
 */
#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "log.hpp"
#include "miner_utils/lib/json_write.hpp"
#include "stratum/client.hpp"
#include "work_limits.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
namespace lib = miner_utils::lib;
using Result = std::expected<void, StratumError>;

std::string error_debug(const std::optional<nlohmann::json> &error) {
  return error ? fmt::format("Some({})", lib::json_debug(*error)) : "None";
}

std::unexpected<StratumError> fail(StratumError::Kind kind) { return std::unexpected(StratumError(kind)); }

// `params` of a notification marked as a clean job (array or object form).
nlohmann::json as_clean_job(nlohmann::json params) {
  // Index 8 of the array form is set only when the array has at least nine elements; a shorter
  // array, or a value that is neither array nor object, comes back unchanged.
  constexpr std::size_t CLEAN_JOB_AT = 8;
  if (params.is_array() && params.size() > CLEAN_JOB_AT) {
    params[CLEAN_JOB_AT] = true;
  } else if (params.is_object()) {
    params["clean_job"] = true;
  }
  return params;
}

// The boolean answer to an authorization or a share; a refusal in the error form (a null result)
// is false.
std::expected<bool, StratumError> verdict(const RpcResponse &response) {
  // In the refusal form the result is absent and read_bool_result is not consulted, so the answer
  // is false.
  return response.result ? read_bool_result(*response.result) : std::expected<bool, StratumError>(false);
}

asio::awaitable<void> add_one(common::AsyncRwLock<std::uint32_t> &counter) {
  auto value = co_await counter.write();
  ++*value; // wraps at 2^32
}

asio::awaitable<void> set_now(common::AsyncRwLock<std::optional<miner_utils::data::UtcTime>> &time) {
  auto value = co_await time.write();
  *value = common::Clock::utc_now();
}

} // namespace

asio::awaitable<Result> StratumClient::handle_line(std::string_view line) {
  log->debug("Received message: {}", line);
  auto parsed = parse_line(line);
  if (!parsed) {
    co_return std::unexpected(std::move(parsed.error()));
  }
  if (const auto *request = std::get_if<RpcRequest>(&*parsed)) {
    co_return co_await handle_server_request(*request);
  }
  co_return co_await handle_reply(std::get<RpcResponse>(*parsed));
}

asio::awaitable<Result> StratumClient::handle_reply(const RpcResponse &response) {
  log->debug("Received response: {}", debug(response));
  // A reply whose id is not a valid request id fails here, before pending_ is touched.
  const auto id = request_id(response.id);
  if (!id) {
    co_return std::unexpected(id.error());
  }
  const auto entry = std::find_if(pending_.begin(), pending_.end(), [&](const auto &p) { return p.id == *id; });
  // A reply nobody asked for gives no latency sample.
  if (entry == pending_.end()) {
    co_return fail(StratumError::Kind::ClientRequestTypeParseError);
  }
  // Copied before erase, because erasing invalidates entry; a repeat of the same reply then finds
  // no entry unless another pending request shares its id.
  const PendingRequest request = *entry;
  pending_.erase(entry);

  // Half the time from sending to the reply is recorded: a reply 0.3 s after its request records
  // 0.15.
  const float latency = miner_utils::data::seconds_f32(miner_utils::data::elapsed(now(), request.sent_at)) * 0.5F;
  co_await data_->record_pool_latency(LATENCY_WINDOW.count(), latency);

  // The stored method string is parsed again; only names in the CLIENT method table pass.
  const auto method = parse_client_request_type(request.method);
  if (!method) {
    co_return fail(StratumError::Kind::ClientRequestTypeParseError);
  }
  co_return co_await handle_result(*method, *id, response);
}

asio::awaitable<Result> StratumClient::handle_result(ClientRequestType method, std::uint32_t id,
                                                     const RpcResponse &response) {
  // After this block a result is missing only for Submit or Authorize with an error set, so the
  // other cases below may dereference response.result.
  if (!response.result) {
    if (method == ClientRequestType::ExtranonceSubscribe) {
      co_return Result();
    }
    if (method == ClientRequestType::Configure) {
      co_return co_await version_rolling_refused(fmt::format("configure answered {}", error_debug(response.error)));
    }
    // Pools commonly refuse a share or a worker with a null result and an error (the JSON-RPC
    // error form): it is still a refusal.
    const bool refusal = method == ClientRequestType::Submit || method == ClientRequestType::Authorize;
    if (!refusal || !response.error) {
      co_return std::unexpected(StratumError::response_result_missing(method, response.error));
    }
  }
  switch (method) {
  case ClientRequestType::Authorize: {
    const auto authorized = verdict(response);
    if (!authorized) {
      co_return std::unexpected(authorized.error());
    }
    if (*authorized) {
      log->info("Authentication successful");
      authorized_ = true;
    } else {
      log->error("Authentication failed with error: {}", error_debug(response.error));
      refused_ = true;
      // The pool is marked refused, and switch_pool is awaited before this reply is finished.
      co_await switch_pool(0, 0);
    }
    break;
  }
  case ClientRequestType::Configure: {
    const auto configure = read_configure_return(*response.result);
    if (!configure) {
      co_return std::unexpected(configure.error());
    }
    log->info("version rolling supported? {}", configure->version_rolling);
    log->info("version rolling mask {}", configure->version_rolling_mask);
    const auto mask = parse_version_mask(configure->version_rolling_mask);
    if (!mask) {
      co_return std::unexpected(mask.error());
    }
    // An all-zero mask leaves nothing to roll, so it is handled like a refusal.
    if (mask->mask == 0) {
      co_return co_await version_rolling_refused("mask 00000000");
    }
    lib::MinerMsg rolling = *mask;
    co_return co_await send_to_miner(std::move(rolling));
  }
  case ClientRequestType::Subscribe: {
    auto subscription = read_subscription_return(*response.result);
    if (!subscription) {
      co_return std::unexpected(subscription.error());
    }
    log->info("extranonce: {}, extranonce2_size: {}", subscription->extranonce, subscription->extranonce2_size);
    // Stored for the Notify handler, which combines both with each job before sending it to the
    // miner.
    extranonce_ = std::move(subscription->extranonce);
    extranonce2_size_ = subscription->extranonce2_size;
    break;
  }
  case ClientRequestType::ExtranonceSubscribe:
    log->info("ExtranonceSubscribe result: {}", miner_utils::lib::compact(*response.result));
    break;
  case ClientRequestType::Submit: {
    const auto accepted = verdict(response);
    if (!accepted) {
      co_return std::unexpected(accepted.error());
    }
    if (*accepted) {
      log->info("\x1b[1;32mShare Accepted!");
      // An accepted share raises the accepted counter and stamps last_accepted_share; a rejection
      // only raises the rejected counter.
      co_await add_one(data_->accepted);
      co_await set_now(data_->last_accepted_share);
    } else {
      log->info("\x1b[1;31mShare Rejected with error: {}, id: {}", error_debug(response.error), id);
      co_await add_one(data_->rejected);
    }
    break;
  }
  }
  co_return Result();
}

asio::awaitable<Result> StratumClient::version_rolling_refused(std::string why) {
  log->error("Pool {} grants no version rolling: {}", common::debug_quote(server_url_.value_or("")), why);
  // The miner is told to roll nothing before any pool switch; if that send fails, its error is
  // returned and no switch happens.
  lib::MinerMsg none = lib::NewVersionMask::of(0);
  if (auto sent = co_await send_to_miner(std::move(none)); !sent) {
    co_return sent;
  }
  bool others = false;
  {
    const auto config = co_await data_->global_config.read();
    others = config->stratum_configs.size() > 1;
  }
  // With a single configured pool, the client stays on it without version rolling.
  if (others) {
    refused_ = true;
    co_await switch_pool(0, 0);
  }
  co_return Result();
}

asio::awaitable<Result> StratumClient::handle_server_request(const RpcRequest &request) {
  log->debug("Received request type: {}", request.method);
  const auto type = parse_server_request_type(request.method);
  if (!type) {
    co_return fail(StratumError::Kind::ServerRequestTypeParseError);
  }
  // Every server request handled here needs params; a request without them fails with its type,
  // e.g. RequestParamMissing(Notify).
  if (!request.params) {
    co_return std::unexpected(StratumError::request_param_missing(*type));
  }
  const nlohmann::json &params = *request.params;
  switch (*type) {
  case ServerRequestType::Reconnect: {
    log->info("Got reconnect with params: {}", miner_utils::lib::compact(params));
    // A failure to end the connection is returned in place of the Reconnect error.
    if (auto ended = co_await end_connection(true); !ended) {
      co_return ended;
    }
    co_return fail(StratumError::Kind::Reconnect);
  }
  case ServerRequestType::Notify: {
    // Checked before the work is logged or kept: a hostile pool's megabyte fields go nowhere.
    if (const auto refused = work_over_limits(params)) {
      log->error("Work refused: {}", *refused);
      co_return Result();
    }
    log->info("Got new work: {}", miner_utils::lib::compact(params));
    // If the extranonce pair cannot be formed, the work is not counted, kept or sent.
    auto extranonces = extranonce_pair(extranonce_, extranonce2_size_);
    if (!extranonces) {
      co_return std::unexpected(std::move(extranonces.error()));
    }
    co_await add_one(data_->work_received);
    co_await set_now(data_->last_work);
    co_await set_pool_status(1);
    mark_activity();
    remember_job(params);
    // The untouched params are kept so that SetExtranonce can resend them, rebuilt on a new
    // extranonce.
    last_work_ = params;
    lib::NewWork work{params, std::move(extranonces->first), extranonces->second};
    co_return co_await send_work(std::move(work));
  }
  case ServerRequestType::SetDifficulty: {
    const auto difficulty = read_set_difficulty(params);
    if (!difficulty) {
      co_return std::unexpected(difficulty.error());
    }
    log->info("Got a new difficulty: {}", lib::debug(*difficulty));
    // The mining loop stores the difficulty it takes: it refuses some (0, negative).
    lib::MinerMsg changed = lib::NewDifficulty{*difficulty};
    co_return co_await send_to_miner(std::move(changed));
  }
  case ServerRequestType::SetExtranonce: {
    auto extranonce = read_set_extranonce(params);
    if (!extranonce) {
      co_return std::unexpected(extranonce.error());
    }
    log->info("Got new extranonce: {}", debug(*extranonce));
    extranonce_ = std::move(extranonce->extranonce);
    extranonce2_size_ = extranonce->extranonce2_size;
    // Without earlier work there is nothing to rebuild, and the new values wait for the next
    // Notify.
    if (!last_work_) {
      break;
    }
    // The work in hand was built on the old extranonce1, so the pool would reject its shares: it
    // goes to the mining loop again with the new one, as a clean job, so that the next pass is
    // built on it and no share of the old build is sent.
    lib::NewWork again{as_clean_job(*last_work_), *extranonce_, *extranonce2_size_};
    co_return co_await send_work(std::move(again));
  }
  case ServerRequestType::SetVersionMask: {
    const auto version_mask = read_set_version_mask(params);
    if (!version_mask) {
      co_return std::unexpected(version_mask.error());
    }
    log->info("Got a new version_mask: {}", debug(*version_mask));
    const auto mask = parse_version_mask(version_mask->version_mask);
    if (!mask) {
      co_return std::unexpected(mask.error());
    }
    lib::MinerMsg rolling = *mask;
    co_return co_await send_to_miner(std::move(rolling));
  }
  }
  co_return Result();
}

} // namespace stratum
