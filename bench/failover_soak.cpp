// The fail-over soak (scripts/soak-failover): the daemon on the simulated machine mines against
// three local test pools, entry 0 the primary, while the pools drop it, refuse connections, go
// silent with the socket open, refuse the worker or version rolling (refused, or mask 0) after
// accepting TCP, reject shares, change difficulty and extranonce (also for the jobs in hand) and
// flood it with junk and oversized jobs, then come back (the pools sent again with POST /coin after a refusal, where
// the daemon holds back its return to the primary). At the end every share the daemon found is accounted for
// (written to a pool, or dropped without a connection), none was taken twice, the daemon went back to the primary after
// every fault, and its private memory is compared between start and end.
//
//   failover_soak DAEMON MINUTES WORKDIR
//
// Run it in a network namespace of its own: the daemon binds the API port, the pools 3333 to
// 3335. Exit 1 when a check fails, with the reason.

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "sim/pool/test_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::pool::TestPool;
using Clock = common::Clock;

// The daemon's hardware waits are divided by this; the pools pace their jobs to match.
constexpr unsigned DIVISOR = 2;
constexpr std::uint16_t FIRST_POOL_PORT = 3333;
constexpr const char *NULL_DEVICE = "/dev/null";

// The three pools on a thread of their own.
class Pools {
public:
  Pools() {
    sim::pool::PoolOptions options;
    options.pass_period = std::chrono::milliseconds(2000 / DIVISOR);
    options.job_interval = std::chrono::milliseconds(5000 / DIVISOR);
    // The daemon's pass counter runs on across reconnects: a 1-byte extranonce2 lets a pool find
    // and follow it, so that shares keep coming on every connection.
    options.extranonce2_size = 1;
    options.follow_passes = true;
    for (std::uint16_t i = 0; i < 3; ++i) {
      // Fixed ports below the namespace's ephemeral range: a pool that stops listening must find
      // its port free when it comes back, not taken as the source port of some connection.
      options.port = static_cast<std::uint16_t>(FIRST_POOL_PORT + i);
      auto pool = TestPool::start(io_.get_executor(), options);
      if (!pool) {
        throw std::runtime_error(pool.error());
      }
      pools_.push_back(std::move(*pool));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Pools() {
    pools_.clear();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  Pools(const Pools &) = delete;
  Pools &operator=(const Pools &) = delete;

  TestPool &operator[](std::size_t i) { return *pools_.at(i); }
  [[nodiscard]] std::size_t size() const { return pools_.size(); }

  // The pool the daemon is connected to, when exactly one holds a connection.
  [[nodiscard]] std::optional<std::size_t> serving() const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < pools_.size(); ++i) {
      if (pools_[i]->open_connections() > 0) {
        if (found) {
          return std::nullopt;
        }
        found = i;
      }
    }
    return found;
  }

  [[nodiscard]] sim::pool::PoolSummary total() const {
    sim::pool::PoolSummary sum;
    for (const auto &pool : pools_) {
      const auto one = pool->summary();
      sum.accepted += one.accepted;
      sum.rejected += one.rejected;
      sum.ignored += one.ignored;
      sum.connections += one.connections;
      for (const auto &[verdict, count] : one.rejected_by) {
        sum.rejected_by[verdict] += count;
      }
    }
    return sum;
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::unique_ptr<TestPool>> pools_;
  std::thread thread_;
};

// kestrom-sim as a child that dies with this process.
class Daemon {
public:
  Daemon(const std::string &binary, const fs::path &work, const fs::path &config) : log_(work / "daemon.log") {
    const fs::path root = work / "root";
    fs::create_directories(root);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) {
        ::_exit(127);
      }
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open(NULL_DEVICE, O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // Not the pools' listening sockets: a pool that stops listening must really stop.
      ::close_range(3, ~0U, 0);
      ::setenv("KESTROM_SIM_ROOT", root.c_str(), 1);
      ::setenv("KESTROM_SIM_BOARDS", "3", 1);
      ::setenv("KESTROM_SIM_DIVISOR", std::to_string(DIVISOR).c_str(), 1);
      ::setenv("KESTROM_WORKER_THREADS", "2", 1);
      ::setenv("TZ", "UTC", 1);
      ::execl(binary.c_str(), binary.c_str(), "--autostart", config.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  [[nodiscard]] bool running() {
    if (ended_) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = status;
      return false;
    }
    return true;
  }

  // Ctrl-c, then SIGKILL when it has not ended after `limit`; its exit status (128 + signal).
  int stop(std::chrono::seconds limit) {
    ::kill(pid_, SIGINT);
    const auto until = Clock::now() + limit;
    while (running() && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = status;
    }
    return WIFEXITED(*ended_) ? WEXITSTATUS(*ended_) : 128 + WTERMSIG(*ended_);
  }

  // Private_Clean + Private_Dirty of the daemon, in KiB.
  [[nodiscard]] long private_kib() const {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid_));
    long total = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long kib = 0;
      if (fields >> key >> kib && (key == "Private_Clean:" || key == "Private_Dirty:")) {
        total += kib;
      }
    }
    return total;
  }

  [[nodiscard]] const fs::path &log() const { return log_; }

private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// What the daemon's log tells about its shares and pools.
struct DaemonCounts {
  long found = 0;    // shares proven and handed to the pool client
  long dropped = 0;  // shares without a connection to write them to
  long accepted = 0; // verdicts the daemon received
  long rejected = 0;
  long connects = 0;   // connections made, the primary probe's not counted
  long fail_overs = 0; // connections to another entry, from the primary
  long returns = 0;    // connections to the primary, from another entry
  long connect_errors = 0;
  long silences = 0;
};

DaemonCounts read_daemon_log(const fs::path &log, const std::string &primary_url) {
  DaemonCounts counts;
  std::ifstream in(log);
  std::string line;
  std::optional<bool> on_primary;
  const std::string connected = "Connection Status: Connected to server at \"";
  while (std::getline(in, line)) {
    if (line.find("sha256d proof:") != std::string::npos) {
      ++counts.found;
    } else if (line.find("Share dropped:") != std::string::npos) {
      ++counts.dropped;
    } else if (line.find("Share Accepted!") != std::string::npos) {
      ++counts.accepted;
    } else if (line.find("Share Rejected with error") != std::string::npos) {
      ++counts.rejected;
    } else if (line.find("Can't establish connection to server") != std::string::npos) {
      ++counts.connect_errors;
    } else if (line.find("forcing a reconnect") != std::string::npos) {
      ++counts.silences;
    } else if (const auto at = line.find(connected); at != std::string::npos) {
      ++counts.connects;
      const bool primary = line.compare(at + connected.size(), primary_url.size() + 1, primary_url + "\"") == 0;
      if (on_primary && *on_primary && !primary) {
        ++counts.fail_overs;
      } else if (on_primary && !*on_primary && primary) {
        ++counts.returns;
      }
      on_primary = primary;
    }
  }
  return counts;
}

class Soak {
public:
  Soak(Pools &pools, Daemon &daemon) : pools_(pools), daemon_(daemon) {}

  // Waits until `done` holds, at most `limit`; the time it took, or none.
  std::optional<double> wait(const std::function<bool()> &done, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (!daemon_.running()) {
        return std::nullopt;
      }
      if (done()) {
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // The daemon holds one connection, to pool `i`, for a second (a probe's connection is brief).
  bool settled_on(std::size_t i) {
    for (int k = 0; k < 5; ++k) {
      if (pools_.serving() != i) {
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // Waits for the daemon to settle on pool `i`; records a failure when it does not.
  std::optional<double> expect_on(std::size_t i, std::chrono::seconds limit, const std::string &what) {
    auto took = wait([&] { return settled_on(i); }, limit);
    if (!took) {
      fail(fmt::format("{}: not on pool {} within {} s", what, i, limit.count()));
    }
    return took;
  }

  // The daemon stays on pool `i` for `hold`.
  void expect_stays(std::size_t i, std::chrono::seconds hold, const std::string &what) {
    const auto until = Clock::now() + hold;
    while (Clock::now() < until) {
      const auto on = pools_.serving();
      if (on && *on != i) {
        fail(fmt::format("{}: moved to pool {}", what, *on));
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  void fail(std::string why) {
    fmt::print("  FAILED: {}\n", why);
    failures_.push_back(std::move(why));
  }

  void note(const std::string &phase, std::optional<double> away, std::optional<double> back) {
    auto show = [](std::optional<double> s) { return s ? fmt::format("{:.1f} s", *s) : std::string("-"); };
    fmt::print("  {:<34} left the primary after {:>8}, back on it after {:>8}\n", phase, show(away), show(back));
    std::fflush(stdout);
  }

  // One round of faults, each ending with the daemon mining on the primary again.
  void round() {
    TestPool &primary = pools_[0];
    TestPool &second = pools_[1];
    prove();
    {
      primary.drop_connections();
      const auto away = expect_on(1, 30s, "dropped");
      const auto back = expect_on(0, 30s, "back after a drop");
      note("primary drops the connection", away, back);
    }
    prove();
    {
      primary.refuse_connections(true);
      const auto away = expect_on(1, 30s, "refused");
      std::this_thread::sleep_for(60s);
      primary.refuse_connections(false);
      const auto back = expect_on(0, 30s, "back after refusing");
      note("primary refuses connections 60 s", away, back);
    }
    prove();
    {
      primary.go_silent(true);
      // More than 75 s without work, seen at the next 15 s check.
      const auto away = expect_on(1, 110s, "silent");
      primary.go_silent(false);
      const auto back = expect_on(0, 30s, "back after silence");
      note("primary goes silent", away, back);
    }
    steady();
    refusal("primary refuses the worker", [&](bool on) { primary.refuse_authorization(on); });
    steady();
    refusal("primary refuses version rolling",
            [&](bool on) { primary.set_rolling(on ? sim::pool::Rolling::Refuse : sim::pool::Rolling::Grant); });
    steady();
    refusal("primary grants rolling mask 0",
            [&](bool on) { primary.set_rolling(on ? sim::pool::Rolling::Zero : sim::pool::Rolling::Grant); });
    steady();
    {
      primary.reject_shares(true);
      expect_stays(0, 40s, "rejecting shares");
      primary.reject_shares(false);
      note("primary rejects shares 40 s", std::nullopt, std::nullopt);
    }
    {
      primary.set_difficulty(4);
      expect_stays(0, 30s, "difficulty 4");
      primary.set_difficulty(1);
      note("primary changes the difficulty", std::nullopt, std::nullopt);
    }
    {
      primary.set_extranonce("", 2);
      expect_stays(0, 30s, "extranonce2 of 2 bytes");
      primary.set_extranonce("", 1);
      note("primary changes the extranonce", std::nullopt, std::nullopt);
    }
    {
      const auto before = primary.summary();
      primary.set_extranonce_mid_job("", 2);
      expect_stays(0, 30s, "extranonce changed for the jobs in hand");
      primary.set_extranonce_mid_job("", 1);
      const auto accepted = expect_no_rejection(before, "extranonce changed for the jobs in hand");
      note(fmt::format("primary changes the jobs' extranonce ({} accepted)", accepted), std::nullopt, std::nullopt);
    }
    {
      const auto before = primary.summary();
      primary.flood(true);
      std::this_thread::sleep_for(60s);
      primary.flood(false);
      // A flood that broke the connection again soon after the daemon came back holds the primary
      // back.
      auto back = wait([&] { return settled_on(0); }, 60s);
      if (!back) {
        back = back_on_primary("back after flooding");
      }
      const auto after = primary.summary();
      note(fmt::format("primary floods 60 s ({} connections)", after.connections - before.connections), std::nullopt,
           back);
    }
    prove();
    {
      primary.refuse_connections(true);
      second.refuse_connections(true);
      const auto away = expect_on(2, 40s, "two pools refusing");
      std::this_thread::sleep_for(20s);
      second.refuse_connections(false);
      primary.refuse_connections(false);
      const auto back = expect_on(0, 30s, "back after two pools refused");
      note("primary and second refuse 20 s", away, back);
    }
  }

  // Mining on the primary for a while.
  void steady() { expect_stays(0, 20s, "steady mining"); }

  // Mining on the primary past the silence limit (75 s): it has proved itself, and when it drops
  // the daemon, falls silent or stops listening, the daemon goes back to it at the first probe
  // (every 10 s) that finds it answering.
  void prove() { expect_stays(0, 90s, "mining until the primary has proved itself"); }

  // The daemon holds back its return to a primary that refused it, or failed again before it
  // proved itself, for minutes: the primary mended, the user sends the pool list again, and the
  // daemon is back on it.
  std::optional<double> back_on_primary(const std::string &what) {
    if (!send_pools_again()) {
      fail(what + ": POST /coin was refused");
    }
    return expect_on(0, 30s, what);
  }

  // The primary accepts TCP but refuses the daemon (`fault(true)`). Dropped, the daemon leaves for
  // the second pool; its probe finds the primary open and returns once, is refused, and then stays
  // on the second, not pulled back to the primary by every probe (one every 10 s).
  void refusal(const std::string &what, const std::function<void(bool)> &fault) {
    TestPool &primary = pools_[0];
    fault(true);
    primary.drop_connections();
    const auto away = expect_on(1, 30s, what);
    const auto before = primary.summary().connections;
    std::this_thread::sleep_for(60s);
    // The probe's connection and the return that meets the refusal.
    if (const auto tries = primary.summary().connections - before; tries > 2) {
      fail(fmt::format("{}: {} connections to the refusing primary in 60 s", what, tries));
    }
    expect_on(1, 10s, what + ", staying on the second");
    fault(false);
    const auto back = back_on_primary(what + ", back after the pools were sent again");
    note(what, away, back);
  }

  // The primary has rejected no share since `before` (a share built on an extranonce the pool no
  // longer gives would be); returns the shares it accepted meanwhile.
  std::uint64_t expect_no_rejection(const sim::pool::PoolSummary &before, const std::string &what) {
    const auto now = pools_[0].summary();
    if (now.rejected > before.rejected) {
      fail(fmt::format("{}: {} shares rejected", what, now.rejected - before.rejected));
    }
    return now.accepted - before.accepted;
  }

  // POST /coin with the pools as configured, as a user does once the primary is mended.
  bool send_pools_again() {
    std::string list;
    for (std::size_t i = 0; i < pools_.size(); ++i) {
      list +=
          fmt::format(R"({}{{"pool":"{}","login":"soak.rig1","password":"x"}})", i == 0 ? "" : ",", pools_[i].url());
    }
    const auto body = fmt::format(R"({{"password":"","param":{{"coin":"Btc","stratum_configs":[{}]}}}})", list);
    const auto command = fmt::format("curl -s -m 10 -X POST -d '{}' http://127.0.0.1:4028/coin", body);
    std::unique_ptr<FILE, int (*)(FILE *)> out(::popen(command.c_str(), "r"), ::pclose);
    if (!out) {
      return false;
    }
    std::string reply;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), out.get()) != nullptr) {
      reply += chunk.data();
    }
    return reply.find(R"("result":true)") != std::string::npos;
  }

  [[nodiscard]] const std::vector<std::string> &failures() const { return failures_; }

private:
  Pools &pools_;
  Daemon &daemon_;
  std::vector<std::string> failures_;
};

void write_config(const fs::path &path, Pools &pools) {
  std::ofstream out(path);
  out << "coin = \"Btc\"\n";
  for (std::size_t i = 0; i < pools.size(); ++i) {
    out << fmt::format("\n[[stratum_configs]]\npool = \"{}\"\nlogin = \"soak.rig1\"\npassword = \"x\"\n",
                       pools[i].url());
  }
}

int run(const std::string &binary, double minutes, const fs::path &work) {
  Pools pools;
  const fs::path config = work / "global.toml";
  write_config(config, pools);
  Daemon daemon(binary, work, config);
  Soak soak(pools, daemon);

  fmt::print("daemon started; waiting for its first accepted share\n");
  if (!soak.wait([&] { return pools[0].summary().accepted > 0; }, 300s)) {
    fmt::print("no share accepted within 300 s; see {}\n", daemon.log().string());
    return 1;
  }
  const long memory_start = daemon.private_kib();
  std::vector<long> samples{memory_start};
  fmt::print("mining; private memory {} KiB\n", memory_start);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double, std::ratio<60>>(minutes);
  int rounds = 0;
  while (Clock::now() < until && daemon.running()) {
    fmt::print("round {}\n", ++rounds);
    soak.round();
    samples.push_back(daemon.private_kib());
    fmt::print("  private memory {} KiB\n", samples.back());
  }
  soak.steady();
  const long memory_end = daemon.private_kib();
  const bool alive = daemon.running();
  const int status = daemon.stop(120s);
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const auto counts = read_daemon_log(daemon.log(), pools[0].url());
  const auto total = pools.total();
  const long written = counts.found - counts.dropped;
  const long received = static_cast<long>(total.accepted + total.rejected + total.ignored);
  fmt::print("\n{} rounds in {:.0f} s\n", rounds, elapsed);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    fmt::print("pool {}: {}\n", i, sim::pool::summary_text(pools[i].summary()));
  }
  fmt::print("daemon: found {}, dropped without a connection {}, written {}; verdicts accepted {}, rejected {}\n",
             counts.found, counts.dropped, written, counts.accepted, counts.rejected);
  fmt::print("pools: received {} (accepted {}, rejected {}, ignored while silent {}); lost with a closed "
             "connection {}\n",
             received, total.accepted, total.rejected, total.ignored, written - received);
  fmt::print("connections {}, fail-overs {}, returns to the primary {}, connect errors {}, silences {}\n",
             counts.connects, counts.fail_overs, counts.returns, counts.connect_errors, counts.silences);
  fmt::print("private memory: start {} KiB, end {} KiB; per round:", memory_start, memory_end);
  for (const long kib : samples) {
    fmt::print(" {}", kib);
  }
  fmt::print("\ndaemon exit status {}\n", status);

  std::vector<std::string> failures = soak.failures();
  if (!alive) {
    failures.push_back("the daemon ended during the soak");
  }
  if (status != 0) {
    failures.push_back(fmt::format("the daemon ended with status {} after ctrl-c", status));
  }
  if (const auto dup = total.rejected_by.find(sim::pool::Verdict::Duplicate); dup != total.rejected_by.end()) {
    failures.push_back(fmt::format("{} shares submitted twice", dup->second));
  }
  if (received > written) {
    failures.push_back(fmt::format("the pools received {} shares, the daemon wrote {}", received, written));
  }
  if (counts.accepted > static_cast<long>(total.accepted) || counts.rejected > static_cast<long>(total.rejected)) {
    failures.push_back("the daemon counted verdicts the pools never gave");
  }
  if (counts.returns < counts.fail_overs) {
    failures.push_back("the daemon did not return to the primary after every fail-over");
  }
  for (const auto &failure : failures) {
    fmt::print("FAILED: {}\n", failure);
  }
  return failures.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: failover_soak DAEMON MINUTES WORKDIR\n");
    return 2;
  }
  try {
    return run(argv[1], std::stod(argv[2]), argv[3]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "failover_soak: %s\n", e.what());
    return 1;
  }
}
