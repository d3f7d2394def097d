#pragma once
// A local Stratum V1 pool for tests and the demo, on a loopback port (port 0: the system picks
// one; read it back with port()).
//
// It answers "mining.configure" with version rolling (its mask "1fffe000" AND the miner's),
// "mining.subscribe" with its extranonce1 and extranonce2 size, "mining.extranonce.subscribe" and
// "mining.authorize"; once a worker is authorised it sends "mining.set_difficulty" and a job,
// then a new clean job every job interval, rebuilt from the real blocks in rotation (branches
// included; see work.hpp for how each coinbase is split). Every "mining.submit" is checked with
// the pool's own double SHA-256 against its job and the share difficulty of that job:
//
//   accepted         {"id":5,"result":true,"error":null}
//   rejected         {"id":5,"result":false,"error":[21,"stale job",null]}
//                    codes: 20 other (bad params, rejected on demand), 21 stale job,
//                    22 duplicate, 23 low difficulty, 24 unauthorized worker
//
// Which (pass, board) of the daemon a job aims at follows from the job schedule: the daemon
// distributes work every pass period, and at once on a clean job, so a connection's job i covers
// passes i*k .. i*k+k-1 with k = ceil(job interval / pass period). Keep the job interval off the
// multiples of the pass period.
//
// Faults on demand, from any thread, effective at once: refuse authorisation (result false, or the
// error form with a null result), drop every connection, refuse connections (stop listening) and come back on the same
// port, go silent (sockets stay open, nothing is answered, not even a new connection's handshake; shares sent meanwhile
// are counted as ignored), reject every share, send a new clean job, change the difficulty or the extranonce (with a
// new job, or alone for the jobs in hand), grant no version rolling, send a line that never ends, flood every miner
// with junk and oversized jobs. Never announcing a difficulty is an option. Names for the pool client's connects come
// from a stand-in name server (resolver.hpp). The pool logs every share it accepts or rejects (target "sim::pool");
// summary() counts them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sim/pool/work.hpp"
#include "sim/real_blocks.hpp"

namespace sim::pool {

// How the pool answers "mining.configure": the mask asked for within its own, an error with a
// null result, or a mask of 0.
enum class Rolling : std::uint8_t { Grant, Refuse, Zero };

// How a refused "mining.authorize" is answered: result false with an error, or the JSON-RPC error
// form, a null result with the error.
enum class Refusal : std::uint8_t { False, Error };

struct PoolOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // Hexadecimal; empty lets every aim land anywhere in a coinbase.
  std::string extranonce1;
  std::uint32_t extranonce2_size = 4;
  double difficulty = 1.0;
  std::uint32_t version_mask = 0x1FFFE000;
  Rolling rolling = Rolling::Grant;
  // Off: no "mining.set_difficulty" is ever sent; shares are checked at `difficulty` all the same
  // (leave it at 1, the difficulty a miner assumes until told).
  bool announce_difficulty = true;
  std::chrono::milliseconds job_interval{5000};
  // The daemon's distribution period, and how many boards it has.
  std::chrono::milliseconds pass_period{2000};
  std::uint32_t boards = 3;
  // A daemon that mined before it connected has passed pass 0 long ago: find where its pass
  // counter stands (each job tried a window further on, until a share shows it), then follow it
  // by every share's extranonce2. Needs an extranonce2 the daemon's passes wrap in (1 byte: 64
  // passes), so that a window fits some block.
  bool follow_passes = false;
  // The blocks to serve, in rotation; all bundled ones when none are given.
  std::shared_ptr<const RealBlocks> blocks;
  std::vector<std::uint32_t> heights;
};

enum class Verdict : std::uint8_t { Accepted, BadParams, StaleJob, Duplicate, LowDifficulty, Unauthorized, OnDemand };

// "accepted", "bad params", "stale job", "duplicate", "low difficulty", "unauthorized worker",
// "rejected on demand"
[[nodiscard]] std::string_view verdict_text(Verdict verdict);

struct ShareRecord {
  std::uint64_t connection = 0;
  std::string job_id;
  std::uint32_t height = 0; // of the job's block
  std::string extranonce2;
  Verdict verdict = Verdict::Accepted;
  double difficulty = 0;      // of the share's hash; 0 when it could not be built
  bool real_block = false;    // the header is the block's own
  bool merkle_branch = false; // the block's job carries a branch
  std::string detail;         // what was wrong with bad params
};

struct PoolSummary {
  std::uint64_t connections = 0;
  std::uint64_t authorized = 0;
  std::uint64_t jobs = 0;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  // "mining.submit" lines that came while the pool was silent: neither accepted nor rejected.
  std::uint64_t ignored = 0;
  std::map<Verdict, std::uint64_t> rejected_by;
  // Accepted shares per block height.
  std::map<std::uint32_t, std::uint64_t> accepted_on;
};

// "accepted 3, rejected 1 (stale job 1); blocks 0:1 170:2; connections 2, jobs 14"; shares the
// pool ignored while silent follow as ", ignored 2".
[[nodiscard]] std::string summary_text(const PoolSummary &summary);

class TestPool {
public:
  // Listening once it returns; the error says why it cannot listen.
  static std::expected<std::unique_ptr<TestPool>, std::string> start(boost::asio::any_io_executor ex,
                                                                     PoolOptions options = {});
  // Closes the listener and every connection.
  ~TestPool();
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "127.0.0.1:port", as a pool entry names it.
  [[nodiscard]] std::string url() const;

  void refuse_authorization(bool refuse, Refusal form = Refusal::False);
  void reject_shares(bool reject);
  void go_silent(bool silent);
  void drop_connections();
  // Sends every miner `bytes` bytes of a notification that never ends: no line feed follows.
  void send_endless_line(std::size_t bytes);
  // Stops listening and drops every connection (refuse on), or listens again on the same port.
  void refuse_connections(bool refuse);
  void send_clean_job();
  void set_difficulty(double difficulty);
  void set_extranonce(std::string extranonce1, std::uint32_t extranonce2_size);
  // "mining.set_extranonce" alone: the jobs in hand take the new extranonce1 for their shares.
  void set_extranonce_mid_job(std::string extranonce1, std::uint32_t extranonce2_size);
  // How later "mining.configure" requests are answered.
  void set_rolling(Rolling rolling);
  // A hostile pool: every 20 ms each miner gets junk, replies to nothing, foreign methods and jobs
  // far over any real size (1000 merkle branches, a 200 kB coinbase, every tenth round a 1 MB
  // job id), besides its usual jobs; no more while a miner has not read the last rounds.
  void flood(bool on);
  // Stops listening and closes every connection; a stopped pool refuses connections.
  void stop();

  [[nodiscard]] PoolSummary summary() const;
  [[nodiscard]] std::vector<ShareRecord> shares() const;
  // Connections open now.
  [[nodiscard]] std::size_t open_connections() const;

  struct State;

private:
  explicit TestPool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

} // namespace sim::pool
