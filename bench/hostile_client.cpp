// Slow clients for bench/hostile-clients, many from one process: COUNT connections to the API
// on 127.0.0.1:PORT, made from the ADDRESSes in turn, each sends HEAD and then one byte every
// INTERVAL_MS until SECONDS have passed or SIGTERM comes. At the end it prints how many
// connections were made, and how many of them the daemon had closed.
//
//   hostile_client PORT SECONDS INTERVAL_MS COUNT HEAD ADDRESS...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t ended = 0;

int connect_from(const char *address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in api{};
  api.sin_family = AF_INET;
  api.sin_port = htons(static_cast<std::uint16_t>(port));
  api.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::inet_pton(AF_INET, address, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// Whether the daemon has closed `fd`: a read that finds the end, or an error.
bool closed_by_peer(int fd) {
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: hostile_client PORT SECONDS INTERVAL_MS COUNT HEAD ADDRESS...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const auto interval = std::chrono::milliseconds(std::atoi(argv[3]));
  const int count = std::atoi(argv[4]);
  const std::string head = argv[5];
  const std::vector<const char *> addresses(argv + 6, argv + argc);
  std::signal(SIGTERM, [](int) { ended = 1; });
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_from(addresses[static_cast<std::size_t>(i) % addresses.size()], port);
    if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      ++refused;
      if (fd >= 0) {
        ::close(fd);
      }
      continue;
    }
    open.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + seconds;
  while (ended == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(interval);
    for (const int fd : open) {
      (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  int closed = 0;
  for (const int fd : open) {
    closed += closed_by_peer(fd) ? 1 : 0;
  }
  std::printf("%zu connections made (%d refused), %d of them closed by the daemon\n", open.size(), refused, closed);
  return 0;
}
