// The built daemon as a process: exit statuses, the command-line record, detaching with its pid
// file. Each daemon runs in its own network namespace and on its own board root, and every
// process a test starts is gone when it ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/file.hpp"
#include "platform/thread_priority.hpp"
#include "sim/zip_archive.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ended {
  int status; // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// Daemons are reaped here once they end (the test process is their subreaper).
// What the daemon needs to start without a configuration file.
const std::vector<std::string> POOL_ARGS{"-P", "stratum+tcp://127.0.0.1:3333", "-l", "acct.rig1", "-p", "secret", "-c",
                                         "btc"};

std::vector<std::string> with_pool(std::vector<std::string> args) {
  args.insert(args.end(), POOL_ARGS.begin(), POOL_ARGS.end());
  return args;
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != pid && ::kill(pid, 0) == 0; }

class DaemonProcess : public ::testing::Test {
protected:
  DaemonProcess() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root_ = fs::temp_directory_path() / ("daemon_process_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~DaemonProcess() override {
    for (const pid_t pid : started_) {
      if (alive(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (const pid_t pid : daemons_) {
      if (alive(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (const int fd : sockets_) {
      ::close(fd);
    }
    fs::remove_all(root_);
  }

  // Starts kestrom-sim with `args` in a network namespace of its own (or in that of `beside`), on
  // a machine without boards unless `machine` says otherwise; its output goes to files.
  pid_t start(const std::vector<std::string> &args, std::optional<pid_t> beside = std::nullopt,
              const std::vector<std::string> &machine = {"KESTROM_SIM_BOARDS=0"}) {
    std::vector<std::string> words{"unshare", "-n", "--", KESTROM_SIM_BIN};
    if (beside) {
      words = {"nsenter", "-t", std::to_string(*beside), "-n", "--", KESTROM_SIM_BIN};
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env{"KESTROM_SIM_ROOT=" + root_.string(), "KESTROM_WORKER_THREADS=2",
                                 "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TZ=UTC"};
    env.insert(env.end(), machine.begin(), machine.end());
    return spawn(words, env);
  }

  // Starts `words` with `env`; its output goes to the files out_ and err_ name.
  pid_t spawn(std::vector<std::string> words, std::vector<std::string> env) {
    const auto run = std::to_string(started_.size());
    out_ = root_ / ("out." + run);
    err_ = root_ / ("err." + run);
    std::vector<char *> argv;
    for (auto &word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // A sanitizer run's settings reach the programs too.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char *value = std::getenv(name)) {
        env.push_back(fmt::format("{}={}", name, value));
      }
    }
    std::vector<char *> envp;
    for (auto &entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    started_.push_back(pid);
    return pid;
  }

  // Waits for `pid` to end, at most `limit`: generous, since a new network namespace can take
  // seconds on a host that tears many down. With `keep_sending`, sends it that signal every
  // millisecond until it has ended.
  std::optional<Ended> wait(pid_t pid, std::chrono::milliseconds limit = 60s, int keep_sending = 0) {
    const auto deadline = common::Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (common::Clock::now() > deadline) {
        return std::nullopt;
      }
      if (keep_sending != 0) {
        ::kill(pid, keep_sending);
      }
      std::this_thread::sleep_for(keep_sending != 0 ? 1ms : 20ms);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return Ended{code, output(), common::read_file(err_).value_or("")};
  }

  Ended run(const std::vector<std::string> &args, std::optional<pid_t> beside = std::nullopt) {
    const auto ended = wait(start(args, beside));
    EXPECT_TRUE(ended) << "still running after 60 s\n" << said(output());
    return ended.value_or(Ended{-1, {}, {}});
  }

  [[nodiscard]] std::string output() const { return common::read_file(out_).value_or(""); }

  // Runs a program in the network namespace of `pid`; its standard output.
  static std::string near(pid_t pid, const std::string &command) {
    const auto line = "nsenter -t " + std::to_string(pid) + " -n -- " + command;
    std::string out;
    if (FILE *pipe = ::popen(line.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
      }
      ::pclose(pipe);
    }
    return out;
  }

  // A POST from 127.0.0.1 in the network namespace of `pid`; its reply, empty after 20 s (a loaded
  // host answers late, the strangers' bodies hold on for a minute).
  static std::string local_post(pid_t pid, const std::string &route, const std::string &param) {
    return near(pid,
                "curl -s -m 20 -X POST -d '{\"password\":\"\",\"param\":" + param + "}' http://127.0.0.1:4028" + route);
  }

  // `count` connections to the API from `source`, made in the network namespace of `pid` by a
  // thread that enters it (a socket belongs to the namespace it was made in); each has sent
  // `first`. Closed when the test ends.
  std::vector<int> connect_near(pid_t pid, const std::string &source, int count, const std::string &first) {
    std::vector<int> made;
    std::thread([&] {
      const int ns = ::open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        return;
      }
      ::close(ns);
      sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      sockaddr_in api{
          .sin_family = AF_INET, .sin_port = htons(4028), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api) != 0) {
          ::close(fd);
          break;
        }
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        made.push_back(fd);
      }
    }).join();
    sockets_.insert(sockets_.end(), made.begin(), made.end());
    return made;
  }

  // The end of a daemon's log, for a failure message.
  static std::string tail(const std::string &log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

  // Whether the pool's summary in `log` rejected only shares of a job it had replaced while they
  // were on their way, and few of them: with a new job every half second, a loaded host sends some.
  static bool rejected_only_in_flight(const std::string &log) {
    static const std::regex summary(R"(summary: accepted (\d+), rejected (\d+)(?: \(stale job (\d+)\))?;)");
    std::smatch found;
    if (!std::regex_search(log, found, summary)) {
      return false;
    }
    const auto accepted = std::stoul(found[1]);
    const auto rejected = std::stoul(found[2]);
    const auto stale = found[3].matched ? std::stoul(found[3]) : 0;
    return rejected == stale && stale * 10 <= accepted;
  }

  // Waits until `done` holds, at most `limit`.
  template <typename F> static bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = common::Clock::now() + limit;
    while (!done()) {
      if (common::Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Everything in the board's log files.
  [[nodiscard]] std::string logged() const {
    std::string text;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(root_ / "root/.logs", ignored)) {
      text += common::read_file(entry.path()).value_or("");
    }
    return text;
  }

  // Waits until `text` has logged the API start, and a moment more for its ctrl-c task. A failure
  // shows what the daemon wrote, and how long it was waited for.
  template <typename F>::testing::AssertionResult api_started(F text) {
    const auto since = common::Clock::now();
    const bool started = eventually([&] { return text().find("listening interface") != std::string::npos; });
    if (!started) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::now() - since);
      return ::testing::AssertionFailure() << "no API start after " << waited.count() << " ms\n" << said(text());
    }
    std::this_thread::sleep_for(300ms);
    return ::testing::AssertionSuccess();
  }

  // The end of `log` and of the last process's standard error, and where that process stands,
  // for a failure message.
  [[nodiscard]] std::string said(const std::string &log) const {
    return "--- log:\n" + tail(log) + "\n--- stderr:\n" + tail(common::read_file(err_).value_or("")) +
           "\n--- process:\n" + where(started_.empty() ? 0 : started_.back());
  }

  // What the kernel shows of `pid` and its threads: the program, its state and what it waits in.
  static std::string where(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string text = "pid " + std::to_string(pid) + "\n";
    std::error_code ignored;
    for (const auto &task : fs::directory_iterator(proc / "task", ignored)) {
      text += common::read_file(task.path() / "stat").value_or("?\n");
      text += "  wchan " + common::read_file(task.path() / "wchan").value_or("?") + "\n";
    }
    return text;
  }

  // The daemon's pid, once its pid file holds a whole line.
  std::optional<pid_t> daemon_pid(const fs::path &pid_file) {
    std::optional<pid_t> pid;
    eventually([&] {
      const auto text = common::read_file(pid_file);
      if (!text || !text->ends_with('\n')) {
        return false;
      }
      pid = std::stoi(*text);
      return true;
    });
    if (pid) {
      daemons_.push_back(*pid);
    }
    return pid;
  }

  // Starts the test pool on port 3333 in a network namespace of its own with `flags`, and waits
  // until it listens; its pid and a reader of its output.
  std::pair<pid_t, std::function<std::string()>> start_pool(const std::vector<std::string> &flags) {
    std::vector<std::string> words{"unshare", "-n", "--", KESTROM_TEST_POOL_BIN, "--port", "3333"};
    words.insert(words.end(), flags.begin(), flags.end());
    const pid_t pool = spawn(words, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    std::function<std::string()> log = [file = out_] { return common::read_file(file).value_or(""); };
    EXPECT_TRUE(eventually([&] { return log().find("listening on") != std::string::npos; }));
    near(pool, "ip link set lo up");
    return {pool, log};
  }

  // A second test pool on port 3334 in the network namespace of `first`; a reader of its output.
  std::function<std::string()> start_backup_pool(pid_t first, const std::vector<std::string> &flags = {}) {
    std::vector<std::string> words{"nsenter", "-t",  std::to_string(first), "-n", "--", KESTROM_TEST_POOL_BIN,
                                   "--port",  "3334"};
    words.insert(words.end(), flags.begin(), flags.end());
    spawn(words, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    std::function<std::string()> log = [file = out_] { return common::read_file(file).value_or(""); };
    EXPECT_TRUE(eventually([&] { return log().find("listening on") != std::string::npos; }));
    return log;
  }

  // A configuration file naming the pools on ports 3333 and 3334, in that order.
  [[nodiscard]] std::string two_pools() const {
    const auto path = root_ / "two_pools.toml";
    std::string text = "coin = \"btc\"\n";
    for (const char *port : {"3333", "3334"}) {
      text += fmt::format("\n[[stratum_configs]]\npool = \"127.0.0.1:{}\"\nlogin = \"acct.rig1\"\npassword = \"x\"\n",
                          port);
    }
    EXPECT_TRUE(common::write_file_atomic(path, text));
    return path.string();
  }

  // The summary's operating state, read through the API in the namespace of `pid`.
  static bool in_state(pid_t pid, const std::string &state) {
    return near(pid, "curl -s -m 10 http://127.0.0.1:4028/summary").find("\"Operating State\":\"" + state + "\"") !=
           std::string::npos;
  }

  fs::path root_;
  fs::path out_, err_;
  std::vector<pid_t> started_;
  std::vector<pid_t> daemons_;
  std::vector<int> sockets_;
};

TEST_F(DaemonProcess, ExitStatuses) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrom-sim [OPTIONS] [CONFIG]")) << help.out;

  const auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Torvane-BM 0.23.4\n");

  const auto bad = run({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unexpected argument '--bogus' found"), std::string::npos) << bad.err;

  // The log folder's place is taken by a file: logging cannot be set up.
  fs::create_directories(root_ / "root");
  ASSERT_TRUE(common::write_file_atomic(root_ / "root/.logs", "in the way"));
  const auto no_log = run({});
  EXPECT_EQ(no_log.status, 1);
  EXPECT_TRUE(no_log.err.starts_with("Error: ")) << no_log.err;
  fs::remove(root_ / "root/.logs");

  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_EQ(stopped->status, 0) << stopped->err;
  EXPECT_NE(stopped->out.find("[kestrom][INFO] - Torvane-BM 0.23.4\n"), std::string::npos);
  EXPECT_EQ(stopped->out.find("cli "), std::string::npos);
}

TEST_F(DaemonProcess, VerboseWatchdogRunLogsTheCommandLineWithoutThePassword) {
  const pid_t daemon = start(with_pool({"-v", "--logfile", "--watchdog"}));
  ASSERT_TRUE(api_started([&] { return output(); }));
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_NE(stopped->out.find("[kestrom][DEBUG] - cli MinerCLI {"), std::string::npos) << stopped->out;
  EXPECT_NE(stopped->out.find("\"stratum+tcp://127.0.0.1:3333\","), std::string::npos);
  EXPECT_EQ(stopped->out.find("secret"), std::string::npos);
  // The simulated board's watchdog is taken over before the version is logged.
  EXPECT_NE(stopped->out.find("[watchdog][DEBUG] - watchdog info: WatchdogInfo {"), std::string::npos);
  EXPECT_NE(stopped->out.find("[watchdog][INFO] - Starting watchdog: "), std::string::npos);
  const auto file = logged();
  EXPECT_NE(file.find("cli MinerCLI {"), std::string::npos);
  EXPECT_EQ(file.find("secret"), std::string::npos);
}

TEST_F(DaemonProcess, DaemonHoldsItsPidFile) {
  const auto pid_file = root_ / "run/kestrom.pid";
  fs::create_directories(pid_file.parent_path());
  // A relative name lands under the board's "/"; a new file gets the daemon's mask.
  const auto first = run(with_pool({"--daemon", "--logfile", "--pid_file", "run/kestrom.pid"}));
  EXPECT_EQ(first.status, 0);
  auto pid = daemon_pid(pid_file);
  ASSERT_TRUE(pid) << said(logged());
  EXPECT_EQ(common::read_file(pid_file).value(), std::to_string(*pid) + "\n");
  EXPECT_EQ(fs::status(pid_file).permissions(), fs::perms(0640));

  const int fd = ::open(pid_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);

  EXPECT_TRUE(api_started([&] { return logged(); }));

  const auto second = run(with_pool({"--daemon", "--logfile", "--pid_file", "/run/kestrom.pid"}));
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(eventually([&] {
    return logged().find("[kestrom][ERROR] - daemonize: lock pid file -> ") != std::string::npos;
  })) << logged();
  EXPECT_TRUE(alive(*pid));
  EXPECT_EQ(common::read_file(pid_file).value(), std::to_string(*pid) + "\n");
  ::kill(*pid, SIGINT);
  EXPECT_TRUE(eventually([&] { return !alive(*pid); }));

  // A file left by an earlier run with longer contents holds only the new line.
  ASSERT_TRUE(common::write_file_atomic(pid_file, "123456789012345\n"));
  fs::remove_all(root_ / "root/.logs");
  EXPECT_EQ(run(with_pool({"--daemon", "--logfile", "--pid_file", "/run/kestrom.pid"})).status, 0);
  eventually([&] { return common::read_file(pid_file).value_or("").size() < 10; });
  pid = daemon_pid(pid_file);
  ASSERT_TRUE(pid) << said(logged());
  EXPECT_EQ(common::read_file(pid_file).value(), std::to_string(*pid) + "\n");
  EXPECT_TRUE(api_started([&] { return logged(); }));
  ::kill(*pid, SIGINT);
  EXPECT_TRUE(eventually([&] { return !alive(*pid); }));
}

TEST_F(DaemonProcess, ServesItsApiAndStopsWhenThePortIsTaken) {
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  std::string summary;
  EXPECT_TRUE(eventually([&] {
    summary = near(daemon, "curl -s http://127.0.0.1:4028/summary");
    return !summary.empty();
  }));
  EXPECT_NE(summary.find("\"Hostname\":\"kestrom-sim\""), std::string::npos) << summary;
  EXPECT_TRUE(fs::exists(root_ / "usr/html/APIDoc.json"));

  const auto second = run(POOL_ARGS, daemon);
  EXPECT_EQ(second.status, 101);
  EXPECT_TRUE(second.err.starts_with("error binding to 0.0.0.0:4028: ")) << second.err;
  EXPECT_NE(second.out.find("listening interface 0.0.0.0:4028"), std::string::npos);

  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// The nice value of each thread of `pid`, by the thread's name, as /proc shows them.
std::multimap<std::string, int> thread_niceness(pid_t pid) {
  std::multimap<std::string, int> niceness;
  std::error_code ignored;
  for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ignored)) {
    const auto stat = common::read_file(task.path() / "stat");
    const auto name = common::read_file(task.path() / "comm");
    if (!stat || !name || stat->rfind(')') == std::string::npos) {
      continue;
    }
    // After the name: the state, then fifteen fields before the nice value.
    std::istringstream fields(stat->substr(stat->rfind(')') + 1));
    std::string skipped;
    for (int k = 0; k < 16; ++k) {
      fields >> skipped;
    }
    int nice = 0;
    fields >> nice;
    niceness.emplace(name->substr(0, name->find('\n')), nice);
  }
  return niceness;
}

// On the board's two cores the devices' work comes first: the threads that serve requests (the
// API's connections, the request pool) run below the rest of the daemon, which keeps the priority
// it was started with.
TEST_F(DaemonProcess, ThreadsServingRequestsRunBelowTheRest) {
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  // The daemon starts at this process's priority.
  const int process = platform::process_niceness().value();
  const int lowered = std::min(process + platform::REQUEST_NICENESS, 19);
  std::multimap<std::string, int> niceness;
  // Each thread lowers itself as it starts.
  const bool settled = eventually([&] {
    niceness = thread_niceness(daemon);
    return niceness.count("api") == 1 && niceness.count("requests") == 2 &&
           std::ranges::all_of(niceness, [&](const auto &thread) {
             const bool serves_requests = thread.first == "api" || thread.first == "requests";
             return thread.second == (serves_requests ? lowered : process);
           });
  });
  EXPECT_TRUE(settled) << where(daemon);
  EXPECT_GE(niceness.count("worker"), 1U);
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// The routes that change the board's settings work on the simulated board as on the board: its
// files are there, and its commands run as the stand-ins.
TEST_F(DaemonProcess, BoardSettingsThroughTheApi) {
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  // From 127.0.0.2 the daemon checks the password; from 127.0.0.1 it does not.
  auto post = [&](const std::string &route, const std::string &body, const std::string &from = "127.0.0.1") {
    return near(daemon, "curl -s -m 20 --interface " + from + " -H 'Content-Type: application/json' -d '" + body +
                            "' http://127.0.0.1:4028" + route);
  };
  const std::string ok = "{\"result\":true,\"error\":null}\n";
  const std::string refused = "{\"result\":false,\"error\":\"Authentication failed\"}\n";
  EXPECT_EQ(post("/network", R"({"password":"","param":{"static":{"address":"192.168.1.20",)"
                             R"("netmask":"255.255.255.0","gateway":"192.168.1.1","dns":"10.0.0.1"}}})"),
            ok);
  std::string journal;
  EXPECT_TRUE(eventually([&] {
    journal = common::read_file(root_ / ".sim/journal").value_or("");
    return journal.find("S40network\trestart\n") != std::string::npos;
  })) << journal;
  EXPECT_NE(journal.find("resolvconf\t-a\teth0\n"), std::string::npos) << journal;
  EXPECT_NE(common::read_file(root_ / "etc/network/interfaces").value_or("").find("  address 192.168.1.20\n"),
            std::string::npos);

  EXPECT_EQ(post("/authenticate", R"({"password":"kestrom"})", "127.0.0.2"), ok);
  EXPECT_EQ(post("/password", R"({"password":"","param":"n3w pw"})"), ok);
  EXPECT_EQ(post("/authenticate", R"({"password":"kestrom"})", "127.0.0.2"), refused);
  EXPECT_EQ(post("/authenticate", R"({"password":"n3w pw"})", "127.0.0.2"), ok);
  EXPECT_NE(common::read_file(root_ / ".sim/journal").value_or("").find("passwd\troot\n"), std::string::npos);

  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

TEST_F(DaemonProcess, SystemUpdateThroughTheApi) {
  // The board booted from the SD card's partition 4; its eMMC boot partitions are read-only.
  for (const auto &[part, flag] : {std::pair{"4", "1\n"}, std::pair{"5", "0\n"}}) {
    fs::create_directories(root_ / ".sim/gpt/mmcblk0");
    ASSERT_TRUE(common::write_file_atomic(root_ / ".sim/gpt/mmcblk0" / part, flag));
  }
  for (const auto *boot : {"mmcblk1boot0", "mmcblk1boot1"}) {
    fs::create_directories(root_ / "sys/block" / boot);
    ASSERT_TRUE(common::write_file_atomic(root_ / "sys/block" / boot / "force_ro", "1\n"));
  }
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "dev");
  const auto upload = root_ / "update.zip";
  ASSERT_TRUE(common::write_file_atomic(upload, sim::make_zip({{"rootfs.swu", "root file system"},
                                                               {"boot.stm32", "boot image", sim::ZipMethod::Bzip2},
                                                               {"fip.bin", "fip image", sim::ZipMethod::Zstd}})));
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  const auto reply = near(daemon, "curl -s -F update.zip=@" + upload.string() + " http://127.0.0.1:4028/systemupdate");
  EXPECT_NE(reply.find("\"result\":true"), std::string::npos) << reply;
  std::string journal;
  EXPECT_TRUE(eventually([&] {
    journal = common::read_file(root_ / ".sim/journal").value_or("");
    return journal.ends_with("reboot\n");
  })) << journal;
  EXPECT_NE(journal.find("swupdate\t-i\t/tmp/swupdate.swu\t-e\trootfs,rootfs-2\n"), std::string::npos);
  EXPECT_EQ(common::read_file(root_ / "dev/mmcblk1p1").value_or(""), "fip image");
  EXPECT_EQ(common::read_file(root_ / "dev/mmcblk1boot1").value_or(""), "boot image");

  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// dd fails on the board: the update stops before the bootable mark moves, so the board still
// boots the system it runs, and the update's files are gone.
TEST_F(DaemonProcess, AFailedUpdateLeavesTheBootFlag) {
  for (const auto &[part, flag] : {std::pair{"4", "1\n"}, std::pair{"5", "0\n"}}) {
    fs::create_directories(root_ / ".sim/gpt/mmcblk0");
    ASSERT_TRUE(common::write_file_atomic(root_ / ".sim/gpt/mmcblk0" / part, flag));
  }
  fs::create_directories(root_ / ".sim/exit");
  ASSERT_TRUE(common::write_file_atomic(root_ / ".sim/exit/dd", "1"));
  const auto upload = root_ / "update.zip";
  ASSERT_TRUE(common::write_file_atomic(
      upload,
      sim::make_zip({{"rootfs.swu", "root file system"}, {"boot.stm32", "boot image"}, {"fip.bin", "fip image"}})));
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  const auto reply = near(daemon, "curl -s -F update.zip=@" + upload.string() + " http://127.0.0.1:4028/systemupdate");
  EXPECT_NE(reply.find("\"result\":true"), std::string::npos) << reply;
  EXPECT_TRUE(eventually([&] {
    return common::read_file(root_ / ".sim/journal").value_or("").find("dd\t") != std::string::npos &&
           !fs::exists(root_ / "tmp/update.zip") && !fs::exists(root_ / "tmp/swupdate.swu");
  }));
  const auto journal = common::read_file(root_ / ".sim/journal").value_or("");
  EXPECT_NE(journal.find("swupdate\t-i\t/tmp/swupdate.swu\t-e\trootfs,rootfs-2\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("toggle"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("reboot"), std::string::npos) << journal;
  EXPECT_EQ(common::read_file(root_ / ".sim/gpt/mmcblk0/4").value_or(""), "1\n");
  EXPECT_EQ(common::read_file(root_ / ".sim/gpt/mmcblk0/5").value_or(""), "0\n");

  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

const std::string OK_REPLY = "{\"result\":true,\"error\":null}\n";

// A stranger (127.0.0.2) whose update upload trickles its password field for ever holds nothing
// the daemon needs: a local command is answered and ctrl-c ends the daemon.
TEST_F(DaemonProcess, ATrickledRemoteUploadHoldsNothingBack) {
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  const auto upload = connect_near(daemon, "127.0.0.2", 1,
                                   "POST /systemupdate HTTP/1.1\r\nHost: m\r\nContent-Length: 100000\r\n"
                                   "Content-Type: multipart/form-data; boundary=B\r\n\r\n"
                                   "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n");
  ASSERT_EQ(upload.size(), 1U);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop && ::send(upload[0], "x", 1, MSG_NOSIGNAL) > 0) {
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(1s);
  // A command of the command slot: the stop of a miner that does not run.
  EXPECT_EQ(local_post(daemon, "/miner", "\"stop\""), OK_REPLY);
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon, 20s);
  stop = true;
  trickle.join();
  ASSERT_TRUE(stopped) << "still running 20 s after ctrl-c";
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

// 522 connections from nine strangers, each busy with a body that never comes: the local host's
// farm tools are still answered.
TEST_F(DaemonProcess, StrangersWithSlowBodiesLeaveRoomForTheLocalHost) {
  const pid_t daemon = start(POOL_ARGS);
  ASSERT_TRUE(api_started([&] { return output(); }));
  near(daemon, "ip link set lo up");
  for (int peer = 2; peer <= 10; ++peer) {
    connect_near(daemon, fmt::format("127.0.0.{}", peer), 58,
                 "POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: 100000\r\n\r\n{");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(near(daemon, "curl -s -m 20 http://127.0.0.1:4028/summary").find("\"Hostname\":\"kestrom-sim\""),
            std::string::npos);
  EXPECT_EQ(local_post(daemon, "/authenticate", "null"), OK_REPLY);
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon, 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
}

TEST_F(DaemonProcess, StartFailsWhenTheDocumentCannotBeWritten) {
  fs::create_directories(root_ / "usr");
  ASSERT_TRUE(common::write_file_atomic(root_ / "usr/html", "not a folder"));
  const auto ended = run(POOL_ARGS);
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(ended.err.starts_with("Error: ")) << ended.err;
}

// Three boards mine against the test pool in the pool's network namespace, with the pool's jobs
// paced to the daemon's passes (2 s through the divisor of 2): the pool accepts the daemon's shares
// and rejects none.
TEST_F(DaemonProcess, MinesSharesThePoolAccepts) {
  const pid_t pool = spawn({"unshare", "-n", "--", KESTROM_TEST_POOL_BIN, "--port", "3333", "--pass-period-ms", "1000",
                            "--job-interval-ms", "2500"},
                           {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  const auto pool_out = out_;
  const auto pool_log = [&] { return common::read_file(pool_out).value_or(""); };
  ASSERT_TRUE(eventually([&] { return pool_log().find("listening on") != std::string::npos; })) << said(pool_log());
  near(pool, "ip link set lo up");
  // The pool entry is host:port, taken as it stands.
  start({"--autostart", "-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"}, pool,
        {"KESTROM_SIM_BOARDS=3", "KESTROM_SIM_DIVISOR=2"});
  const bool accepted =
      eventually([&] { return pool_log().find("accepted share on block") != std::string::npos; }, 120s);
  const auto out = output();
  EXPECT_TRUE(accepted) << tail(out);
  // The daemon is killed when the test ends: its stopping is the other tests' business.
  ::kill(pool, SIGINT);
  ASSERT_TRUE(eventually([&] { return pool_log().find("summary: ") != std::string::npos; }));
  EXPECT_NE(pool_log().find(", rejected 0;"), std::string::npos) << pool_log();
}

// Left to mine, a machine keeps finding shares on the real blocks its chips know, well past the
// passes a 4-byte extranonce2 of the pool could aim at, and its fans turn with their drive. The
// pool is set as the demo sets it, at a tenth of the board's time.
TEST_F(DaemonProcess, SharesKeepComingAndTheFansTurn) {
  const pid_t pool = spawn({"unshare", "-n", "--", KESTROM_TEST_POOL_BIN, "--port", "3333", "--pass-period-ms", "200",
                            "--job-interval-ms", "500", "--extranonce2-size", "1", "--follow-passes", "--boards", "1"},
                           {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  const auto pool_out = out_;
  const auto pool_log = [&] { return common::read_file(pool_out).value_or(""); };
  ASSERT_TRUE(eventually([&] { return pool_log().find("listening on") != std::string::npos; }));
  near(pool, "ip link set lo up");
  start({"--autostart", "-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"}, pool,
        {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_DIVISOR=10"});
  const auto accepted = [&] {
    const auto log = pool_log();
    std::size_t count = 0;
    for (auto at = log.find("accepted share on block"); at != std::string::npos;
         at = log.find("accepted share on block", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return accepted() > 0; }, 120s)) << tail(output());
  // 80 passes of 200 ms on from the first share, and as many again: a share past each, however
  // late a loaded host hashes it.
  for (int half = 0; half < 2; ++half) {
    const auto before = accepted();
    std::this_thread::sleep_for(16s);
    EXPECT_TRUE(eventually([&] { return accepted() > before; }, 120s))
        << "no share after the " << (half == 0 ? "first" : "second") << " 16 s\n"
        << tail(pool_log());
  }
  const auto summary = near(pool, "curl -s -m 10 http://127.0.0.1:4028/summary");
  const auto at = summary.find("\"Fans Rpm\":");
  ASSERT_NE(at, std::string::npos) << summary;
  const auto rpm = summary.substr(at, summary.find('}', at) - at);
  EXPECT_EQ(rpm.find("null"), std::string::npos) << rpm;
  // "LastAverageMHs" waits for a whole clock hour; the 15-minute average follows the shares.
  EXPECT_EQ(summary.find("\"Average MHs\":null"), std::string::npos) << summary;
  ::kill(pool, SIGINT);
  ASSERT_TRUE(eventually([&] { return pool_log().find("summary: ") != std::string::npos; }));
  EXPECT_TRUE(rejected_only_in_flight(pool_log())) << pool_log();
}

// A ctrl-c while the start still ramps the clocks stops the run at once, supply off.
TEST_F(DaemonProcess, CtrlCDuringTheStartsRampStopsTheRun) {
  const pid_t pool =
      spawn({"unshare", "-n", "--", KESTROM_TEST_POOL_BIN, "--port", "3333", "--job-interval-ms", "2000"},
            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  const auto pool_out = out_;
  const auto pool_log = [&] { return common::read_file(pool_out).value_or(""); };
  ASSERT_TRUE(eventually([&] { return pool_log().find("listening on") != std::string::npos; })) << said(pool_log());
  near(pool, "ip link set lo up");
  const pid_t daemon = start({"--autostart", "-v", "-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"},
                             pool, {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=20"});
  ASSERT_TRUE(api_started([&] { return output(); }));
  // At this divisor the ramp holds "Tuning" for several seconds, and the start's scaled limits
  // leave room for a loaded machine.
  ASSERT_TRUE(eventually(
      [&] {
        return near(pool, "curl -s -m 10 http://127.0.0.1:4028/summary").find("\"Operating State\":\"Tuning\"") !=
               std::string::npos;
      },
      60s))
      << tail(output());
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon, 20s);
  ASSERT_TRUE(stopped) << "still running 20 s after ctrl-c";
  EXPECT_EQ(stopped->status, 0) << stopped->err;
  EXPECT_NE(stopped->out.find("psu.disable: Ok(())"), std::string::npos);
  EXPECT_NE(stopped->out.find("miner exited with status: Ok(())"), std::string::npos);
  ::kill(pool, SIGINT);
}

// A farm tool's session with a mining daemon: start, retune, fans, stop, reboot, each command's
// outcome read back from the summary.
TEST_F(DaemonProcess, CommandsOverHttpDriveAMiningDaemon) {
  const pid_t pool =
      spawn({"unshare", "-n", "--", KESTROM_TEST_POOL_BIN, "--port", "3333", "--job-interval-ms", "2000"},
            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  const auto pool_out = out_;
  const auto pool_log = [&] { return common::read_file(pool_out).value_or(""); };
  ASSERT_TRUE(eventually([&] { return pool_log().find("listening on") != std::string::npos; })) << said(pool_log());
  near(pool, "ip link set lo up");
  const pid_t daemon = start({"-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"}, pool,
                             {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=50"});
  ASSERT_TRUE(api_started([&] { return output(); }));
  auto post = [&](const std::string &route, const std::string &param) {
    return near(pool, "curl -s -m 10 -X POST -H 'Content-Type: application/json' -d '{\"password\":\"\",\"param\":" +
                          param + "}' http://127.0.0.1:4028" + route);
  };
  auto get = [&](const std::string &route) { return near(pool, "curl -s -m 10 http://127.0.0.1:4028" + route); };
  auto last_result = [&] {
    const auto summary = get("/summary");
    const auto at = summary.find("\"Last Command Result\":");
    return at == std::string::npos ? std::string() : summary.substr(at, summary.find('}', at) - at + 1);
  };
  const std::string ok = "{\"result\":true,\"error\":null}\n";

  EXPECT_EQ(post("/miner", "\"autostart\""), ok);
  // While the start runs (up to the boards' ramp to their clocks), the next command waits its turn.
  // The boards warm with their clocks as on the board, so the ramp's warm-up hold at 400 MHz ends
  // at once and the start well before the hold's limit (36 s at this divisor).
  EXPECT_EQ(post("/tune/clock/all", "600"), "{\"result\":false,\"error\":\"Last command is still pending\"}\n");
  std::string reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = post("/tune/clock/all", "600");
        return reply == ok;
      },
      30s))
      << reply << get("/summary");
  ASSERT_TRUE(
      eventually([&] { return get("/summary").find("\"Operating State\":\"Mining\"") != std::string::npos; }, 150s))
      << get("/summary");
  EXPECT_TRUE(eventually([&] { return get("/clocks").find("600") != std::string::npos; }, 30s)) << get("/clocks");
  EXPECT_EQ(post("/fanspeed", "60"), ok);
  EXPECT_EQ(common::read_file(root_ / "sys/class/pwm/pwmchip8/pwm0/duty_cycle").value_or(""), "24000");

  ASSERT_TRUE(eventually([&] { return post("/miner", "\"stop\"") == ok; }, 30s));
  EXPECT_TRUE(
      eventually([&] { return get("/summary").find("\"Operating State\":\"Idling\"") != std::string::npos; }, 30s));
  // Collected by the next command: the stop's own outcome.
  EXPECT_TRUE(eventually([&] { return post("/tune/voltage", "13000").find("pending") == std::string::npos; }, 30s));
  EXPECT_NE(last_result().find("Ok"), std::string::npos) << last_result();

  EXPECT_EQ(post("/reboot", "null"), ok);
  std::string journal;
  EXPECT_TRUE(eventually([&] {
    journal = common::read_file(root_ / ".sim/journal").value_or("");
    return journal.ends_with("reboot\n");
  })) << journal;
  ::kill(daemon, SIGINT);
  const auto stopped = wait(daemon);
  ASSERT_TRUE(stopped) << said(output());
  EXPECT_EQ(stopped->status, 0) << stopped->err;
  ::kill(pool, SIGINT);
}

// A second signal, as an impatient hand or a service manager sends, while the daemon starts its
// boards or mines: the shutdown under way finishes, supply off, status 0. SIGTERM stops as ctrl-c.
TEST_F(DaemonProcess, ASecondSignalLetsTheShutdownFinish) {
  struct Case {
    int first;
    int second;
    std::string state;
  };
  for (const auto &[first, second, state] : {Case{SIGINT, SIGINT, "Tuning"}, Case{SIGTERM, SIGINT, "Mining"}}) {
    SCOPED_TRACE(state);
    const pid_t pool = start_pool({"--job-interval-ms", "2000"}).first;
    const pid_t daemon = start({"--autostart", "-v", "-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"},
                               pool, {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=20"});
    ASSERT_TRUE(api_started([&] { return output(); }));
    ASSERT_TRUE(eventually([&] { return in_state(pool, state); }, 120s)) << tail(output());
    ::kill(daemon, first);
    std::this_thread::sleep_for(50ms);
    // The second signal again and again, through the whole shutdown to the process's end.
    const auto stopped = wait(daemon, 30s, second);
    ASSERT_TRUE(stopped) << "still running 30 s after the first signal";
    EXPECT_EQ(stopped->status, 0) << stopped->err;
    EXPECT_NE(stopped->out.find("psu.disable: Ok(())"), std::string::npos) << tail(stopped->out);
    ::kill(pool, SIGINT);
    wait(pool);
  }
}

// A pool given as a stratum+tcp URL is mined; a scheme the client does not speak stops the
// daemon at its start with the reason instead of retrying it for ever.
TEST_F(DaemonProcess, APoolGivenAsAStratumTcpUrlIsMined) {
  const auto refused =
      wait(start({"-P", "stratum+ssl://127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"}), 20s);
  ASSERT_TRUE(refused) << "the daemon ran with a pool it cannot reach";
  EXPECT_EQ(refused->status, 1);
  EXPECT_NE(refused->err.find(R"(pool "stratum+ssl://127.0.0.1:3333": scheme "stratum+ssl" is not supported)"),
            std::string::npos)
      << refused->err;

  const auto [pool, pool_log] = start_pool({"--job-interval-ms", "2000"});
  start({"--autostart", "-P", "stratum+tcp://127.0.0.1:3333/", "-l", "acct.rig1", "-p", "x", "-c", "btc"}, pool,
        {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=20"});
  EXPECT_TRUE(eventually([&] { return pool_log().find("authorized worker \"acct.rig1\"") != std::string::npos; }, 120s))
      << tail(output());
  ::kill(pool, SIGINT);
}

// A pool that grants no version rolling gets none of the chips' shares: the daemon names it,
// moves to the next pool where there is one, and with no other pool reports the shares it holds
// back.
TEST_F(DaemonProcess, APoolGrantingNoVersionRollingIsNamedAndLeft) {
  const auto [pool, pool_log] = start_pool({"--rolling", "refuse", "--job-interval-ms", "2000"});
  const auto backup_log = start_backup_pool(pool, {"--job-interval-ms", "2000"});
  start({"--autostart", two_pools()}, pool, {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=20"});
  EXPECT_TRUE(eventually([&] { return backup_log().find("authorized worker") != std::string::npos; }, 120s))
      << tail(output());
  EXPECT_NE(output().find(R"(Pool "127.0.0.1:3333" grants no version rolling: configure answered Some(Array [)"),
            std::string::npos)
      << tail(output());
  ::kill(pool, SIGINT);
}

TEST_F(DaemonProcess, SharesHeldBackFromASolePoolGrantingNoVersionRollingAreReported) {
  const auto [pool, pool_log] =
      start_pool({"--rolling", "refuse", "--pass-period-ms", "1000", "--job-interval-ms", "2500"});
  start({"--autostart", "-P", "127.0.0.1:3333", "-l", "acct.rig1", "-p", "x", "-c", "btc"}, pool,
        {"KESTROM_SIM_BOARDS=3", "KESTROM_SIM_DIVISOR=2"});
  EXPECT_TRUE(eventually(
      [&] {
        return output().find(
                   R"(shares withheld from pool "127.0.0.1:3333": it grants no version rolling (1 so far))") !=
               std::string::npos;
      },
      120s))
      << tail(output());
  ::kill(pool, SIGINT);
  ASSERT_TRUE(eventually([&] { return pool_log().find("summary: ") != std::string::npos; }));
  EXPECT_NE(pool_log().find("accepted 0, rejected 0;"), std::string::npos) << pool_log();
}

// A primary that accepts the connection but refuses the worker: the daemon mines on the backup
// and does not return to the primary at every probe.
TEST_F(DaemonProcess, APrimaryRefusingTheWorkerLeavesTheBackupInPeace) {
  const auto [pool, pool_log] = start_pool({"--refuse-auth", "--job-interval-ms", "2000"});
  const auto backup_log = start_backup_pool(pool, {"--job-interval-ms", "2000"});
  start({"--autostart", two_pools()}, pool, {"KESTROM_SIM_BOARDS=1", "KESTROM_SIM_CHIPS=4", "KESTROM_SIM_DIVISOR=20"});
  ASSERT_TRUE(eventually([&] { return backup_log().find("authorized worker") != std::string::npos; }, 120s))
      << tail(output());
  // Two and a half probe periods: each probe would have taken the client back to be refused.
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(output().find("Share dropped"), std::string::npos) << tail(output());
  ::kill(pool, SIGINT);
  ASSERT_TRUE(eventually([&] { return pool_log().find("summary: ") != std::string::npos; }));
  EXPECT_NE(pool_log().find("; connections 1, "), std::string::npos) << pool_log();
  EXPECT_EQ(backup_log().find("connection 2 "), std::string::npos) << "the backup lost its miner";
}

} // namespace
