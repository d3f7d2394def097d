#include "kestrom/main/daemonize.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "log.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"

namespace kestrom::main {
namespace {

constexpr mode_t DAEMON_UMASK = 027;
constexpr std::string_view DAEMON_USER = "root";

// The status a process ends with when a step fails: the failure is logged, not reported.
constexpr int STEP_FAILED = 0;

int failed(std::string_view step, const std::error_code &error) {
  log->error("daemonize: {} -> {}", step, common::os_error_text(error));
  return STEP_FAILED;
}

int failed(std::string_view step) { return failed(step, common::last_os_error_code()); }

std::optional<int> wait_for_intermediate(pid_t child) {
  const auto status = platform::wait_for_exit(child);
  if (!status) {
    return failed("wait", status.error().code);
  }
  return exit_status_of(*status);
}

// The daemon's own steps, after the second fork.
std::optional<int> become_daemon(const std::optional<std::string> &pid_file) {
  int pid_fd = -1;
  if (pid_file) {
    // Relative names resolve against "/", the working directory by now.
    const auto path = platform::path(*pid_file);
    const auto opened = common::open_file(path, O_WRONLY | O_CREAT);
    if (!opened) {
      return failed("open pid file", opened.error());
    }
    pid_fd = *opened;
    if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
      return failed("lock pid file");
    }
  }
  if (auto redirected = platform::standard_streams_to_null(); !redirected) {
    return failed("redirect standard streams", redirected.error().code);
  }
  errno = 0; // a missing user leaves it at 0
  const passwd *user = ::getpwnam(std::string(DAEMON_USER).c_str());
  if (user == nullptr) {
    const auto error = common::last_os_error_code();
    return failed("look up user root", error ? error : std::error_code(ENOENT, std::system_category()));
  }
  if (::setuid(user->pw_uid) != 0) {
    return failed("set user");
  }
  // The descriptor opened first stays open too: a second daemon that opened the old file just
  // before it was replaced must still find it locked.
  if (pid_fd >= 0) {
    if (auto written = write_pid_file(platform::path(*pid_file)); !written) {
      return failed("write pid file", written.error());
    }
  }
  return std::nullopt;
}

} // namespace

std::expected<int, std::error_code> write_pid_file(const std::filesystem::path &path) {
  return common::write_locked_file_atomic(path, fmt::format("{}\n", ::getpid()));
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return STEP_FAILED;
}

std::optional<int> daemonize(const std::optional<std::string> &pid_file) {
  // Nothing buffered may be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    return failed("fork");
  }
  if (child > 0) {
    return wait_for_intermediate(child);
  }
  if (::chdir(platform::path("/").c_str()) != 0) {
    return failed("change directory");
  }
  if (::setsid() < 0) {
    return failed("new session");
  }
  ::umask(DAEMON_UMASK);
  const pid_t daemon = ::fork();
  if (daemon < 0) {
    return failed("second fork");
  }
  if (daemon > 0) {
    return 0;
  }
  return become_daemon(pid_file);
}

} // namespace kestrom::main
