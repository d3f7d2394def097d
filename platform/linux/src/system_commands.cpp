#include <array>
#include <csignal>
#include <ctime>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform_linux/platform.hpp"

extern char **environ;

namespace platform_linux {
namespace {

// Both ends close on exec; the child gets its own copies through dup2.
struct Pipe {
  int read = -1;
  int write = -1;
};

void close_fd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::expected<Pipe, platform::Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    return std::unexpected(platform::last_os_error());
  }
  return Pipe{fds[0], fds[1]};
}

// Owns the three pipes of one child until they are closed.
struct ChildPipes {
  Pipe in, out, err;
  ChildPipes() = default;
  ChildPipes(const ChildPipes &) = delete;
  ChildPipes &operator=(const ChildPipes &) = delete;
  ~ChildPipes() { close_all(); }
  void close_all() {
    for (int *fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) {
      close_fd(*fd);
    }
  }
};

// A child that exits early must not kill the daemon with SIGPIPE while it is fed its input:
// SIGPIPE is held back on this thread and a SIGPIPE raised here is taken before it is let go.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

std::expected<pid_t, platform::Error> spawn(const platform::Command &command, ChildPipes &pipes) {
  std::vector<char *> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char *>(command.program.c_str()));
  for (const auto &arg : command.args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write, STDERR_FILENO);
  // Nothing else of the daemon's: a child left running (a DHCP client the network restart
  // starts) would otherwise hold the API's listening socket, and the next daemon could not bind.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and SIGPIPE at its default, whatever this thread has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_only);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(platform::os_error({rc, std::system_category()}));
  }
  return pid;
}

// Feeds the input and drains both outputs together, so a child that writes much before it reads
// everything never blocks against us.
std::expected<void, platform::Error> exchange(ChildPipes &pipes, std::string_view input,
                                              platform::CommandResult &result) {
  if (input.empty()) {
    close_fd(pipes.in.write);
  } else if (::fcntl(pipes.in.write, F_SETFL, O_NONBLOCK) < 0) {
    return std::unexpected(platform::last_os_error());
  }
  SigpipeGuard guard;
  std::array<char, 16384> chunk;
  while (pipes.in.write >= 0 || pipes.out.read >= 0 || pipes.err.read >= 0) {
    std::array<pollfd, 3> polled{
        {{pipes.in.write, POLLOUT, 0}, {pipes.out.read, POLLIN, 0}, {pipes.err.read, POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(platform::last_os_error());
    }
    if (polled[0].revents != 0) {
      const ssize_t n = ::write(pipes.in.write, input.data(), input.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(pipes.in.write); // the child stopped reading: the rest of the input is not wanted
      } else if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) {
          close_fd(pipes.in.write);
        }
      }
    }
    for (auto [index, fd, sink] :
         {std::tuple{1, &pipes.out.read, &result.out}, std::tuple{2, &pipes.err.read, &result.err}}) {
      if (polled[index].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(*fd, chunk.data(), chunk.size());
      if (n > 0) {
        sink->append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(*fd);
      }
    }
  }
  return {};
}

class LinuxSystemCommands final : public platform::SystemCommands {
public:
  std::expected<platform::CommandResult, platform::Error> run(const platform::Command &command) override {
    ChildPipes pipes;
    for (Pipe *p : {&pipes.in, &pipes.out, &pipes.err}) {
      auto made = make_pipe();
      if (!made) {
        return std::unexpected(made.error());
      }
      *p = *made;
    }
    const auto pid = spawn(command, pipes);
    if (!pid) {
      return std::unexpected(pid.error());
    }
    close_fd(pipes.in.read);
    close_fd(pipes.out.write);
    close_fd(pipes.err.write);

    platform::CommandResult result;
    const auto exchanged = exchange(pipes, command.input, result);
    // After a failed exchange the closed pipes end the child's I/O, so it can be reaped.
    pipes.close_all();
    const auto status = platform::wait_for_exit(*pid);
    if (!exchanged) {
      return std::unexpected(exchanged.error());
    }
    if (!status) {
      return std::unexpected(status.error());
    }
    if (WIFEXITED(*status)) {
      result.exit_code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      result.signal = WTERMSIG(*status);
    }
    return result;
  }
};

} // namespace

std::shared_ptr<platform::SystemCommands> system_commands() { return std::make_shared<LinuxSystemCommands>(); }

} // namespace platform_linux
