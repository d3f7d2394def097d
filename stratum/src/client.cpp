/*
 * Holds one pool connection and everything tied to it: the requests awaiting replies, the jobs the
 * pool has handed out, the authorization and extranonce state. attach opens a Connection and
 * starts a task that reads its lines into the line channel. send_request writes requests to the
 * pool and records them as pending. send_to_miner and send_work carry messages to the mining loop.
 * close_connection clears all per-connection state at once, and end_connection adds the pool
 * status, a fresh read of the pool entry and, when work had been given, a ClearWork for the mining
 * loop.
 */
#include "stratum/client.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/error.hpp"
#include "common/spawn.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "miner_utils/config/global_config.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
namespace lib = miner_utils::lib;

// Far more jobs than the mining loop keeps: a pool sends a few a minute.
constexpr std::size_t GIVEN_JOBS = 256;

// Jobs are remembered by this hash only, so job_given compares hashes, never the id texts
// themselves.
std::size_t job_hash(std::string_view job_id) { return std::hash<std::string_view>{}(job_id); }

// The line reader task of each connection sends into this channel, which holds at most
// Connection::QUEUED_LINES events.
std::pair<common::Sender<LineEvent>, common::Receiver<LineEvent>> line_channel() {
  return common::channel<LineEvent>(Connection::QUEUED_LINES);
}

} // namespace

// Delegates so that one freshly made channel can give its two ends to line_tx_ and line_rx_.
StratumClient::StratumClient(std::string agent, std::optional<miner_utils::lib::MinerSender> tx_miner,
                             std::optional<StratumReceiver> rx_stratum, std::shared_ptr<MinerData> data,
                             ClientOptions options)
    : StratumClient(std::move(agent), std::move(tx_miner), std::move(rx_stratum), std::move(data), std::move(options),
                    line_channel()) {}

StratumClient::StratumClient(std::string agent, std::optional<miner_utils::lib::MinerSender> tx_miner,
                             std::optional<StratumReceiver> rx_stratum, std::shared_ptr<MinerData> data,
                             ClientOptions options,
                             std::pair<common::Sender<LineEvent>, common::Receiver<LineEvent>> lines)
    : tx_miner_(std::move(tx_miner)), rx_stratum_(std::move(rx_stratum)), data_(std::move(data)),
      agent_(std::move(agent)), options_(std::move(options)), line_tx_(std::move(lines.first)),
      line_rx_(std::move(lines.second)) {
  // Without a connector in the options, TCP with the system's name lookup is used.
  if (!options_.connector) {
    options_.connector = tcp_connector();
  }
}

StratumClient::~StratumClient() { close_connection(); }

asio::awaitable<void> StratumClient::init_info() {
  server_url_ = co_await data_->get_current_pool_url();
  server_username_ = co_await data_->get_worker_name();
  server_pass_ = co_await data_->get_current_password();
  // A configuration file written by hand may hold anything: no control character reaches the log.
  log->info("server_url: {}, server_username: {}, server_pass: {}", common::escape_controls(*server_url_),
            common::escape_controls(*server_username_), miner_utils::config::PASSWORD_MASK);
}

asio::awaitable<std::expected<void, StratumError>> StratumClient::send_request(ClientRequestType method,
                                                                               std::optional<nlohmann::json> params) {
  // The id is next_id_, which advances only after a successful write, so a request that fails to
  // send leaves its id to the next one.
  const std::string text = request_text(next_id_, method, params);
  if (!connection_) {
    co_return std::unexpected(StratumError::no_server_connection("send"));
  }
  // Only the logged copy has the password, the second authorize parameter, replaced by the mask;
  // the text sent keeps it.
  if (method == ClientRequestType::Authorize && params && params->is_array() && params->size() > 1) {
    auto masked = *params;
    masked[1] = miner_utils::config::PASSWORD_MASK;
    log->debug("Sending request: {}", request_text(next_id_, method, masked));
  } else {
    log->debug("Sending request: {}", text);
  }
  // Keep the connection alive through the write: a reset may replace it meanwhile.
  const auto connection = connection_;
  const auto written = co_await connection->write(text + "\n", options_.timings.write);
  if (!written) {
    co_return std::unexpected(StratumError::connection_error(written.error()));
  }
  // pending_ is in send order, oldest first: leading entries older than LATENCY_WINDOW at this
  // send are dropped, stopping at the first younger one. With a 60 s window, a request sent 70 s
  // ago goes and one sent 50 s ago stays, along with all after it.
  const auto sent_at = now();
  std::size_t expired = 0;
  while (expired < pending_.size() && miner_utils::data::elapsed(sent_at, pending_[expired].sent_at) > LATENCY_WINDOW) {
    ++expired;
  }
  if (expired > 0) {
    log->debug("giving up {} requests unanswered for {} s", expired, LATENCY_WINDOW.count());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(expired));
  }
  // The id and wire name let a reply be matched to its method; share_pending looks for the Submit
  // name here.
  pending_.push_back(PendingRequest{sent_at, next_id_, std::string(wire_name(method))});
  ++next_id_;
  co_return std::expected<void, StratumError>();
}

// connected() is passed as work_ended, and a failure to reach the mining loop is ignored.
asio::awaitable<void> StratumClient::reset_connection() { (void)co_await end_connection(connected()); }

// Closing comes first so that no state of the old connection survives the re-read; the pool entry
// is re-read so the next connect uses the current one.
asio::awaitable<std::expected<void, StratumError>> StratumClient::end_connection(bool work_ended) {
  close_connection();
  co_await set_pool_status(0);
  co_await init_info();
  if (!work_ended) {
    co_return std::expected<void, StratumError>();
  }
  lib::MinerMsg clear = lib::ClearWork();
  co_return co_await send_to_miner(std::move(clear));
}

// The index is stored before the reset, so init_info within it reads the newly chosen entry.
asio::awaitable<void> StratumClient::switch_pool(std::uint32_t mode, std::size_t value) {
  co_await data_->set_stratum_config_index(mode, value);
  co_await reset_connection();
}

asio::awaitable<void> StratumClient::set_pool_status(std::uint8_t value) {
  auto status = co_await data_->pool_status.write();
  *status = value;
}

// Each send failure is ignored; authorize goes out only when a worker name is known, with an empty
// password when none is set.
asio::awaitable<void> StratumClient::send_handshake() {
  (void)co_await send_request(ClientRequestType::Configure, configure_params());
  (void)co_await send_request(ClientRequestType::Subscribe, subscribe_params(agent_));
  (void)co_await send_request(ClientRequestType::ExtranonceSubscribe, std::nullopt);
  if (server_username_) {
    (void)co_await send_request(ClientRequestType::Authorize,
                                authorize_params(*server_username_, server_pass_.value_or("")));
  }
}

// The share's own username is replaced by the worker name here; a failed send drops the share with
// a warning only.
asio::awaitable<void> StratumClient::submit(const SubmitParams &share) {
  const auto sent =
      co_await send_request(ClientRequestType::Submit, submit_params(server_username_.value_or(""), share));
  if (!sent) {
    log->warn("Share dropped: {}", sent.error());
  }
}

// Closing first resets all per-connection state; each connection gets the next serial, and the
// reader task shares ownership of it.
asio::awaitable<void> StratumClient::attach(std::unique_ptr<Stream> stream) {
  close_connection();
  connection_ = std::make_shared<Connection>(++connection_serial_, std::move(stream));
  const auto executor = co_await asio::this_coro::executor;
  common::spawn(executor, {"stratum", "line reader"}, Connection::read_lines(connection_, line_tx_));
  // A closed mining loop shows at the pool's first work.
  lib::MinerMsg base = lib::NewDifficulty{lib::SetDifficultyParams{1.0F}};
  (void)co_await send_to_miner(std::move(base));
}

// The job id is the first element of array params or the "job_id" member of object params; a
// missing or non-string id records nothing. first_job_at_ is set at the connection's first job,
// and at GIVEN_JOBS remembered jobs the oldest is forgotten.
void StratumClient::remember_job(const nlohmann::json &params) {
  const nlohmann::json *id = nullptr;
  if (params.is_array() && !params.empty()) {
    id = &params[0];
  } else if (params.is_object()) {
    const auto found = params.find("job_id");
    id = found != params.end() ? &*found : nullptr;
  }
  if (id == nullptr || !id->is_string()) {
    return;
  }
  if (!first_job_at_) {
    first_job_at_ = now();
  }
  if (given_jobs_.size() == GIVEN_JOBS) {
    given_jobs_.pop_front();
  }
  given_jobs_.push_back(job_hash(id->get_ref<const std::string &>()));
}

// A linear search over at most GIVEN_JOBS hashes.
bool StratumClient::job_given(std::string_view job_id) const {
  return std::find(given_jobs_.begin(), given_jobs_.end(), job_hash(job_id)) != given_jobs_.end();
}

// The receiver can be taken only once; every later call returns none.
std::optional<StratumReceiver> StratumClient::take_stratum_receiver() {
  return std::exchange(rx_stratum_, std::nullopt);
}

void StratumClient::mark_activity() { last_activity_ = now(); }

// Proven means authorized, given a job, and active for at least one silence limit since that first
// job.
bool StratumClient::proven() const {
  return authorized_ && first_job_at_ && last_activity_ && *last_activity_ - *first_job_at_ >= options_.timings.silence;
}

// The stream is told only while the connection exists and has not yet given work, so that a name's
// next connect moves to another address.
void StratumClient::connection_failed() {
  if (connection_ && !work_given()) {
    connection_->ended_before_work();
  }
}

bool StratumClient::share_pending() const {
  const auto submit = wire_name(ClientRequestType::Submit);
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingRequest &p) { return p.method == submit; });
}

// A missing sender is TxMinerMissing; a failed send is ChannelError carrying the channel's error
// text.
asio::awaitable<std::expected<void, StratumError>> StratumClient::send_to_miner(miner_utils::lib::MinerMsg msg) {
  if (!tx_miner_) {
    co_return std::unexpected(StratumError(StratumError::Kind::TxMinerMissing));
  }
  const auto sent = co_await tx_miner_->send(std::move(msg));
  if (!sent) {
    co_return std::unexpected(StratumError::channel_error(fmt::format("{}", sent.error())));
  }
  co_return std::expected<void, StratumError>();
}

// Waits for a ticket before sending, so once UNTAKEN_WORK_LIMIT jobs are untaken the client stops
// here.
asio::awaitable<std::expected<void, StratumError>> StratumClient::send_work(miner_utils::lib::NewWork work) {
  work.ticket = co_await work_tickets_.issue();
  co_return co_await send_to_miner(std::move(work));
}

// next_id_ and last_activity_ are kept across connections; everything else tied to the connection
// is cleared.
void StratumClient::close_connection() {
  if (!connection_) {
    return;
  }
  connection_->close();
  connection_.reset();
  authorized_ = false;
  extranonce_.reset();
  extranonce2_size_.reset();
  given_jobs_.clear();
  first_job_at_.reset();
  last_work_.reset();
  if (!pending_.empty()) {
    log->debug("dropping {} pending requests of the closed connection", pending_.size());
    pending_.clear();
  }
}

// The agent string becomes "agent/version", and the pool is reported as not connected before the
// client is returned.
asio::awaitable<std::unique_ptr<StratumClient>>
stratum_client_new(std::string_view agent, std::string_view version,
                   std::optional<miner_utils::lib::MinerSender> tx_miner, std::optional<StratumReceiver> rx_stratum,
                   std::shared_ptr<miner_utils::data::MinerData> data, ClientOptions options) {
  auto client = std::make_unique<StratumClient>(fmt::format("{}/{}", agent, version), std::move(tx_miner),
                                                std::move(rx_stratum), std::move(data), std::move(options));
  co_await client->set_pool_status(0);
  co_return client;
}

} // namespace stratum
