#pragma once
// StratumClient, the pool client of one mining run. The run start builds it
// (stratum_client_new), reads the current pool entry into it (init_info) and hands it to its own
// task, which runs the connection loop (run.hpp) until the run ends. All of its state belongs
// to that task.
//
// Requests are compact JSON lines with consecutive ids, 1 first (handshake: configure,
// subscribe, extranonce subscription, authorize; then one id per share). A written request
// stays pending until a reply with its id arrives or its connection closes:
//
//   {"jsonrpc":"2.0","id":1,"method":"mining.configure","params":[["version-rolling"],{...}]}
//   {"jsonrpc":"2.0","id":2,"method":"mining.subscribe","params":["Torvane-BM/0.23.4"]}
//   {"jsonrpc":"2.0","id":3,"method":"mining.extranonce.subscribe","params":null}
//   {"jsonrpc":"2.0","id":4,"method":"mining.authorize","params":["acct.worker","x"]}
//   {"jsonrpc":"2.0","id":5,"method":"mining.submit","params":["acct.worker","4f","00000001",...]}
//
// Received lines go to handle_line, which feeds the mining loop (MinerMsg), the statistics store
// (share and work counters, difficulty, pool status, latency) and the client's extranonce.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/data/time.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "stratum/error.hpp"
#include "stratum/messages.hpp"
#include "stratum/methods.hpp"
#include "stratum/records.hpp"
#include "stratum/stream.hpp"
#include "stratum/work_tickets.hpp"

namespace stratum {

class Connection;

// The waits of the client and its loop.
struct Timings {
  // Between failed connects.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(5);
  // At least this between two connects, so that a pool that breaks every connection at once is
  // not hammered.
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(1);
  // Between attempts to reach the primary pool while on another one.
  std::chrono::steady_clock::duration probe = std::chrono::seconds(10);
  // Between silence checks.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  // Without work for longer than this, the pool is given up.
  std::chrono::nanoseconds silence = std::chrono::seconds(75);
  // Limit of one connect or probe, so that a pool that drops packets cannot stall the client.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  // Limit of one request write, so that a pool that stops reading cannot stall the client.
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  // After the primary pool refused the worker (or version rolling), or its connection was given
  // up (silent, or broken) before it had kept working (StratumClient::proven), no return to it
  // for this long, and for `refused_later` after each such end that follows until it has kept
  // working: a primary that accepts TCP but not the worker, or sends one job and no more, would
  // otherwise pull the client off a working backup every probe. A primary that had kept working
  // is probed again at once.
  std::chrono::steady_clock::duration refused_first = std::chrono::minutes(5);
  std::chrono::steady_clock::duration refused_later = std::chrono::minutes(15);
};

struct ClientOptions {
  // TCP when none is given.
  std::shared_ptr<Connector> connector;
  Timings timings;
};

// Samples of the pool's latency are kept this long; a request unanswered for longer is given up,
// so a pool that never answers shares cannot grow the pending list for as long as it stays connected.
inline constexpr std::chrono::seconds LATENCY_WINDOW{14400};

// A request written and not answered yet.
struct PendingRequest {
  miner_utils::data::Instant sent_at;
  std::uint32_t id = 0;
  // Its wire name.
  std::string method;
  friend bool operator==(const PendingRequest &, const PendingRequest &) = default;
};

// What the reader of a connection hands the loop: a line with its line feed, or why the
// connection cannot be read any more (ConnectionLineEmpty at its end, ConnectionBrokenPipe,
// ConnectionError). `connection` tells events of a connection already closed apart.
struct LineEvent {
  std::uint64_t connection = 0;
  std::expected<std::string, StratumError> line;
};

class StratumClient {
public:
  using MinerData = miner_utils::data::MinerData;

  StratumClient(std::string agent, std::optional<miner_utils::lib::MinerSender> tx_miner,
                std::optional<StratumReceiver> rx_stratum, std::shared_ptr<MinerData> data, ClientOptions options);
  StratumClient(const StratumClient &) = delete;
  StratumClient &operator=(const StratumClient &) = delete;
  // Closes the connection.
  ~StratumClient();

  // Reads the current pool entry: URL, worker name and password (each present, maybe empty),
  // and logs them.
  [[nodiscard]] boost::asio::awaitable<void> init_info();

  // Writes one request and records it as pending. Without a connection: NoServerConnection
  // ("send"). A failed write is ConnectionError: nothing is recorded, the id is not used, and
  // the connection is closed (the loop then moves on as after a read failure).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>>
  send_request(ClientRequestType method, std::optional<nlohmann::json> params);

  // Closes the connection, reports the pool as not connected and reads the pool entry again.
  // The requests still pending are dropped: their replies can only come on the connection that
  // is gone; so are the extranonce and the jobs given, which belong to its subscription, and the
  // mining loop ends the connection's work (ClearWork). The next id and the last activity stay.
  [[nodiscard]] boost::asio::awaitable<void> reset_connection();

  // Selects another pool entry (mode 1: entry `value`; any other mode: the next one), then
  // resets the connection.
  [[nodiscard]] boost::asio::awaitable<void> switch_pool(std::uint32_t mode, std::size_t value);

  // The store's pool flag: 0 after a reset, 1 after work arrived.
  [[nodiscard]] boost::asio::awaitable<void> set_pool_status(std::uint8_t value);

  // Configure, subscribe, extranonce subscription and, with a worker name, authorize; a
  // request that cannot be written does not stop the others.
  [[nodiscard]] boost::asio::awaitable<void> send_handshake();

  // "mining.submit" for one share, under the client's own worker name. A share that cannot be
  // written is dropped with a warning: after a reconnect it would be stale.
  [[nodiscard]] boost::asio::awaitable<void> submit(const SubmitParams &share);

  // One received line (with its line feed): a pool request or a reply to a pending request.
  // Reconnect asks the loop to reconnect, TxMinerMissing to stop; other errors are only logged.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> handle_line(std::string_view line);
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>>
  handle_server_request(const RpcRequest &request);

  // Takes `stream` as the connection, replacing (and closing) any other, and starts reading it:
  // its lines arrive on line_events(). A new connection mines at difficulty 1 until its pool says
  // otherwise: the mining loop is told so first, so that no earlier pool's difficulty holds back
  // shares this one takes.
  [[nodiscard]] boost::asio::awaitable<void> attach(std::unique_ptr<Stream> stream);
  [[nodiscard]] bool connected() const { return connection_ != nullptr; }
  // Id of the current connection; events of other ids are stale.
  [[nodiscard]] std::uint64_t connection_id() const { return connection_serial_; }
  [[nodiscard]] common::Receiver<LineEvent> &line_events() { return line_rx_; }

  // Whether `job_id` came in a "mining.notify" on the current connection. Work of an earlier
  // connection was built on that connection's extranonce1: its shares can only be rejected.
  [[nodiscard]] bool job_given(std::string_view job_id) const;

  // The message receiver, once: the loop takes it when it starts.
  [[nodiscard]] std::optional<StratumReceiver> take_stratum_receiver();

  // Work or a connect just happened.
  void mark_activity();

  // Whether the pool of the last connection refused the worker or version rolling since the last
  // call; cleared by the call.
  [[nodiscard]] bool take_refusal() { return std::exchange(refused_, false); }
  // Whether the current connection's pool has authorised the worker.
  [[nodiscard]] bool authorized() const { return authorized_; }
  // Whether the current connection's pool has shown that it works: authorised the worker and kept
  // sending work for a silence limit (Timings::silence) from its first job. One job proves nothing:
  // a pool whose work source died behind a front end that still answers sends one per connection.
  [[nodiscard]] bool proven() const;
  // Whether the current connection's pool has sent a job.
  [[nodiscard]] bool work_given() const { return first_job_at_.has_value(); }
  // The loop gives the current connection up as failed (broken, ended or silent): when its pool
  // sent no work, its stream is told (Stream::ended_before_work).
  void connection_failed();
  // Whether a share written on the current connection waits for its verdict.
  [[nodiscard]] bool share_pending() const;

  [[nodiscard]] const std::optional<miner_utils::data::Instant> &last_activity() const { return last_activity_; }
  [[nodiscard]] const std::optional<std::string> &server_url() const { return server_url_; }
  [[nodiscard]] const std::optional<std::string> &server_username() const { return server_username_; }
  [[nodiscard]] const std::optional<std::string> &server_pass() const { return server_pass_; }
  [[nodiscard]] const std::deque<PendingRequest> &pending() const { return pending_; }
  [[nodiscard]] std::uint32_t next_id() const { return next_id_; }
  [[nodiscard]] const std::optional<std::string> &extranonce() const { return extranonce_; }
  [[nodiscard]] const std::optional<std::uint32_t> &extranonce2_size() const { return extranonce2_size_; }
  [[nodiscard]] const std::string &agent() const { return agent_; }
  [[nodiscard]] const std::shared_ptr<MinerData> &data() const { return data_; }
  [[nodiscard]] const ClientOptions &options() const { return options_; }

private:
  StratumClient(std::string agent, std::optional<miner_utils::lib::MinerSender> tx_miner,
                std::optional<StratumReceiver> rx_stratum, std::shared_ptr<MinerData> data, ClientOptions options,
                std::pair<common::Sender<LineEvent>, common::Receiver<LineEvent>> lines);

  // reset_connection; the mining loop hears of it only with `work_ended`, and a failure to tell it
  // is returned.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> end_connection(bool work_ended);
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> handle_reply(const RpcResponse &response);
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>>
  handle_result(ClientRequestType method, std::uint32_t id, const RpcResponse &response);
  // The pool lets the chips roll no version bits, so none of their shares could go to it: logged,
  // the mining loop told (mask 0), and the next pool entry selected when there is another one.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> version_rolling_refused(std::string why);
  // Waits while the mining loop's channel is full.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> send_to_miner(miner_utils::lib::MinerMsg msg);
  // Waits also while UNTAKEN_WORK_LIMIT jobs of this client are queued and untaken.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StratumError>> send_work(miner_utils::lib::NewWork work);
  // Notes the job id of a notification's params (array or object form).
  void remember_job(const nlohmann::json &params);
  [[nodiscard]] miner_utils::data::Instant now() const { return common::Clock::now(); }
  void close_connection();

  std::optional<miner_utils::data::Instant> last_activity_;
  std::optional<std::string> server_url_;
  std::optional<std::string> server_username_;
  std::optional<std::string> server_pass_;
  std::shared_ptr<Connection> connection_;
  std::deque<PendingRequest> pending_;
  std::optional<miner_utils::lib::MinerSender> tx_miner_;
  std::optional<StratumReceiver> rx_stratum_;
  std::uint32_t next_id_ = 1;
  std::optional<std::string> extranonce_;
  std::optional<std::uint32_t> extranonce2_size_;
  std::shared_ptr<MinerData> data_;
  std::string agent_;
  ClientOptions options_;

  // The params of the newest notification on the current connection: a new extranonce applies to
  // the work in hand at once.
  std::optional<nlohmann::json> last_work_;
  // Hashes of the job ids notified on the current connection, newest last, at most GIVEN_JOBS.
  std::deque<std::size_t> given_jobs_;
  // When the current connection's first job came.
  std::optional<miner_utils::data::Instant> first_job_at_;
  WorkTickets work_tickets_{UNTAKEN_WORK_LIMIT};

  bool refused_ = false;
  bool authorized_ = false;

  std::uint64_t connection_serial_ = 0;
  common::Sender<LineEvent> line_tx_;
  common::Receiver<LineEvent> line_rx_;
};

// A client for `agent`/`version`, reporting the pool as not connected.
[[nodiscard]] boost::asio::awaitable<std::unique_ptr<StratumClient>>
stratum_client_new(std::string_view agent, std::string_view version,
                   std::optional<miner_utils::lib::MinerSender> tx_miner, std::optional<StratumReceiver> rx_stratum,
                   std::shared_ptr<miner_utils::data::MinerData> data, ClientOptions options = {});

} // namespace stratum
