// Hostile clients for bench/hostile-clients, many from one process, each from a chosen source
// address on 127.0.0.0/8, each ending by itself:
//
//   hostile_client slow PORT SECONDS INTERVAL_MS COUNT HEAD ADDRESS...
//     COUNT connections made from the ADDRESSes in turn; each sends HEAD and then one byte every
//     INTERVAL_MS until SECONDS have passed or SIGTERM comes. Prints how many connections were
//     made, and how many of them the daemon had closed.
//   hostile_client load KIND [OPTION VALUE]... [--http2] [--never-read]
//     From each address of --from, --connections connections at once, each made again as soon as
//     it ends, for --seconds: --in-flight requests waiting at once (HTTP/2 streams; HTTP/1.1 takes
//     one unless --never-read), --per-connection requests before the client closes it (0: none),
//     after waiting at most --linger ms for their replies (HTTP/1.1: for each reply). With --pace,
//     the connections start one after the other, --pace ms apart.
//     KIND: guess (POST /authenticate, a new wrong password each, the right one, --password, as
//     guess number --right-at), summary, mac (/network/mac), log, debug (GETs), body (POST
//     /authenticate of --body-size bytes, sent a byte every --trickle ms when given), unknown
//     (GETs of a path of --path-size bytes that no route has), idle (no request: the connection
//     waits for the daemon to close it). Prints the fates of the requests
//     and, for guesses, when the right password was let in.
//   hostile_client probe [OPTION VALUE]... [--http2]
//     The machine's owner (or a management host): one keep-alive connection from --from, made
//     again when it ends, alternating GET /summary and POST /authenticate with --password every
//     --interval ms for --seconds; a request unanswered after --limit ms counts as unanswered and
//     its connection is dropped. Prints the slowest of each, the median GET, and how many were
//     lost: closed, refused (no connection, or a 503), unanswered, or a POST not accepted.
//   hostile_client signin [OPTION VALUE]... [--http2]
//     A host signing in with --password from --from: one POST /authenticate on a new connection,
//     given up after --limit ms and sent again, until it is accepted or --seconds have passed; a
//     refusal (no connection, a 503 or a reset) is tried again after a second. Prints the tries,
//     how they ended, and the seconds from the first try to the sign-in.
//   hostile_client noread [OPTION VALUE]... [--http2]
//     Peers that never read (hostile_flood.hpp): --connections from each address of --from, a
//     receive buffer of --receive-buffer bytes, for --seconds. Prints the connections made,
//     refused and closed by the daemon, and the bytes it took.
//   hostile_client halfclose KIND COUNT [OPTION VALUE]... [--http2]
//     COUNT connections from --from, one after the other, each sending one request and then
//     shutting down its sending side, as socat, nc -N and small scripts do: KIND signin (POST
//     /authenticate with --password), shutdowntemp (POST /shutdowntemp 77 with --password) or a
//     GET kind of load. Each waits --limit ms for its reply, then --linger ms for the daemon to
//     close the connection. Prints how many were answered whole (a POST: accepted) and closed by
//     the daemon.
//   hostile_client opens FILE SECONDS
//     Counts the opens of FILE (inotify) for SECONDS: the daemon reads the shadow file once per
//     password check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hostile_flood.hpp"
#include "hostile_http.hpp"

namespace {

using hostile::Clock;
using hostile::Reply;
using hostile::Request;
using namespace std::chrono_literals;

volatile std::sig_atomic_t ended = 0;

int slow_clients(int argc, char **argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: hostile_client slow PORT SECONDS INTERVAL_MS COUNT HEAD ADDRESS...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const auto interval = std::chrono::milliseconds(std::atoi(argv[3]));
  const int count = std::atoi(argv[4]);
  const std::string head = argv[5];
  const std::vector<std::string> addresses(argv + 6, argv + argc);
  std::signal(SIGTERM, [](int) { ended = 1; });
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = hostile::connect_from(addresses[static_cast<std::size_t>(i) % addresses.size()], port);
    if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      ++refused;
      if (fd >= 0) {
        ::close(fd);
      }
      continue;
    }
    open.push_back(fd);
  }
  const auto end = Clock::now() + seconds;
  while (ended == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(interval);
    for (const int fd : open) {
      (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  int closed = 0;
  for (const int fd : open) {
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
  }
  std::printf("%zu connections made (%d refused), %d of them closed by the daemon\n", open.size(), refused, closed);
  return 0;
}

struct Options {
  std::string kind;
  bool http2 = false;
  bool never_read = false;
  int port = 4028;
  int seconds = 15;
  std::vector<std::string> from{"127.0.0.1"};
  std::size_t connections = 1;
  std::size_t in_flight = 1;
  std::size_t per_connection = 0;
  std::size_t right_at = 0;
  std::size_t body_size = 0;
  std::size_t path_size = 0;
  std::string password;
  int interval_ms = 250;
  int limit_ms = 5000;
  int trickle_ms = 0;
  int linger_ms = 0;
  int pace_ms = 0;
  int receive_buffer = 4096;
};

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(',', start);
    pieces.push_back(text.substr(start, at - start));
    if (at == std::string::npos) {
      return pieces;
    }
    start = at + 1;
  }
}

bool parse(int argc, char **argv, Options &options) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--http2") {
      options.http2 = true;
      continue;
    }
    if (word == "--never-read") {
      options.never_read = true;
      continue;
    }
    if (!word.starts_with("--") || i + 1 == argc) {
      std::fprintf(stderr, "hostile_client: %s?\n", argv[i]);
      return false;
    }
    const std::string value = argv[++i];
    const auto number = [&] { return std::strtoul(value.c_str(), nullptr, 10); };
    const std::map<std::string_view, std::function<void()>> setters{
        {"--port", [&] { options.port = static_cast<int>(number()); }},
        {"--seconds", [&] { options.seconds = static_cast<int>(number()); }},
        {"--from", [&] { options.from = split(value); }},
        {"--connections", [&] { options.connections = number(); }},
        {"--in-flight", [&] { options.in_flight = number(); }},
        {"--per-connection", [&] { options.per_connection = number(); }},
        {"--right-at", [&] { options.right_at = number(); }},
        {"--body-size", [&] { options.body_size = number(); }},
        {"--path-size", [&] { options.path_size = number(); }},
        {"--password", [&] { options.password = value; }},
        {"--interval", [&] { options.interval_ms = static_cast<int>(number()); }},
        {"--limit", [&] { options.limit_ms = static_cast<int>(number()); }},
        {"--trickle", [&] { options.trickle_ms = static_cast<int>(number()); }},
        {"--linger", [&] { options.linger_ms = static_cast<int>(number()); }},
        {"--pace", [&] { options.pace_ms = static_cast<int>(number()); }},
        {"--receive-buffer", [&] { options.receive_buffer = static_cast<int>(number()); }},
    };
    const auto setter = setters.find(word);
    if (setter == setters.end()) {
      std::fprintf(stderr, "hostile_client: unknown option %s\n", argv[i - 1]);
      return false;
    }
    setter->second();
  }
  return true;
}

// The options after a mode's first `words` arguments; false, with `usage` printed, when they are
// wrong.
bool options_after(int argc, char **argv, int words, const char *usage, Options &options) {
  if (argc >= words && parse(argc - words, argv + words, options)) {
    return true;
  }
  std::fprintf(stderr, "usage: hostile_client %s\n", usage);
  return false;
}

std::string authenticate(std::string_view password) {
  return std::string(R"({"param":null,"password":")") + std::string(password) + "\"}";
}

// A JSON body of exactly `size` bytes (at least the envelope's) whose check fails.
std::string padded_body(std::size_t size) {
  const std::string head = R"({"param":")";
  const std::string tail = R"(","password":"guess"})";
  const auto room = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return head + std::string(room, 'x') + tail;
}

bool accepted(const Reply &reply) { return reply.head.find(R"("result":true)") != std::string::npos; }

struct Counts {
  std::atomic<std::size_t> connections{0}, refused{0}, dropped{0}, answered{0}, accepted{0}, denied{0}, other{0},
      reset{0}, closed{0}, unanswered{0}, bytes{0};
  std::atomic<long> found_ms{-1};
};

int load(int argc, char **argv) {
  Options options;
  if (!options_after(argc, argv, 2, "load KIND [--OPTION VALUE]...", options)) {
    return 2;
  }
  options.kind = argv[1];
  const std::map<std::string_view, std::string> paths{
      {"summary", "/summary"}, {"mac", "/network/mac"}, {"log", "/log"}, {"debug", "/debug"}};
  const std::set<std::string_view> other_kinds{"guess", "body", "unknown", "idle"};
  if (!other_kinds.contains(options.kind) && !paths.contains(options.kind)) {
    std::fprintf(stderr, "hostile_client: unknown kind %s\n", options.kind.c_str());
    return 2;
  }
  const auto body = options.kind == "body" ? padded_body(options.body_size) : std::string();
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(options.seconds);
  std::atomic<std::size_t> guesses{0};
  Counts counts;
  auto next = [&]() -> std::optional<Request> {
    if (options.kind == "guess") {
      const auto n = ++guesses;
      return Request{"POST", "/authenticate",
                     authenticate(n == options.right_at ? options.password : "guess-" + std::to_string(n))};
    }
    if (options.kind == "body") {
      return Request{"POST", "/authenticate", body};
    }
    if (options.kind == "unknown") {
      return Request{"GET", "/" + std::string(std::max<std::size_t>(options.path_size, 1) - 1, 'x'), {}};
    }
    if (options.kind == "idle") {
      return std::nullopt;
    }
    return Request{"GET", paths.at(options.kind), {}};
  };
  auto done = [&](const Reply &reply) {
    counts.bytes += reply.bytes;
    switch (reply.fate) {
    case Reply::Fate::Answered:
      ++counts.answered;
      if (accepted(reply)) {
        ++counts.accepted;
        long none = -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        counts.found_ms.compare_exchange_strong(none, ms);
      } else if (reply.head.find("Authentication failed") != std::string::npos) {
        ++counts.denied;
      } else {
        ++counts.other;
      }
      break;
    case Reply::Fate::Reset: ++counts.reset; break;
    case Reply::Fate::Closed: ++counts.closed; break;
    case Reply::Fate::Unanswered: ++counts.unanswered; break;
    }
  };
  std::vector<std::thread> clients;
  for (const auto &address : options.from) {
    for (std::size_t c = 0; c < options.connections; ++c) {
      const auto first = start + std::chrono::milliseconds(options.pace_ms) * clients.size();
      clients.emplace_back([&, address, first] {
        std::this_thread::sleep_until(first);
        while (Clock::now() < until) {
          const int fd = hostile::connect_from(address, options.port);
          if (fd < 0) {
            ++counts.refused;
            std::this_thread::sleep_for(50ms);
            continue;
          }
          ++counts.connections;
          hostile::Session session;
          session.http2 = options.http2;
          session.in_flight = options.in_flight;
          session.per_connection = options.per_connection;
          session.never_read = options.never_read;
          session.hold_idle = options.kind == "idle";
          session.trickle = std::chrono::milliseconds(options.trickle_ms);
          // HTTP/1.1 has one request on the connection at a time: lingering is its limit.
          session.linger = std::chrono::milliseconds(options.linger_ms);
          session.request_limit = options.http2 ? std::chrono::milliseconds(0) : session.linger;
          session.until = until;
          session.next = next;
          session.done = done;
          if (!hostile::run_session(fd, session)) {
            ++counts.dropped;
          }
        }
      });
    }
  }
  for (auto &client : clients) {
    client.join();
  }
  // Requests asked for but never sent (the time ran out) are not counted.
  const auto fates = counts.answered + counts.reset + counts.closed + counts.unanswered;
  std::printf("connections=%zu refused=%zu dropped=%zu sent=%zu answered=%zu accepted=%zu denied=%zu other=%zu "
              "reset=%zu closed=%zu unanswered=%zu bytes=%zu found_after=%s\n",
              counts.connections.load(), counts.refused.load(), counts.dropped.load(), fates, counts.answered.load(),
              counts.accepted.load(), counts.denied.load(), counts.other.load(), counts.reset.load(),
              counts.closed.load(), counts.unanswered.load(), counts.bytes.load(),
              counts.found_ms < 0 ? "never" : std::to_string(counts.found_ms / 1000.0).c_str());
  return 0;
}

int half_closing(int argc, char **argv) {
  Options options;
  if (!options_after(argc, argv, 3, "halfclose KIND COUNT [--OPTION VALUE]...", options)) {
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::map<std::string_view, std::string> paths{
      {"summary", "/summary"}, {"mac", "/network/mac"}, {"log", "/log"}, {"debug", "/debug"}, {"temps", "/temps"}};
  const std::map<std::string_view, Request> posts{
      {"signin", {"POST", "/authenticate", authenticate(options.password)}},
      {"shutdowntemp", {"POST", "/shutdowntemp", R"({"param":77,"password":")" + options.password + "\"}"}}};
  if (!posts.contains(kind) && !paths.contains(kind)) {
    std::fprintf(stderr, "hostile_client: unknown kind %s\n", argv[1]);
    return 2;
  }
  const bool post = posts.contains(kind);
  const auto request = post ? posts.at(kind) : Request{"GET", paths.at(kind), {}};
  const int count = std::atoi(argv[2]);
  std::size_t refused = 0;
  std::size_t answered = 0;
  std::size_t closed = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = hostile::connect_from(options.from.front(), options.port);
    if (fd < 0) {
      ++refused;
      continue;
    }
    bool sent = false;
    hostile::Session session;
    session.http2 = options.http2;
    session.per_connection = 1;
    session.half_close = true;
    session.request_limit = std::chrono::milliseconds(options.limit_ms);
    session.linger = std::chrono::milliseconds(options.linger_ms);
    session.until = Clock::now() + session.request_limit + session.linger;
    session.next = [&]() -> std::optional<Request> {
      return std::exchange(sent, true) ? std::nullopt : std::optional(request);
    };
    session.done = [&](const Reply &reply) {
      const bool whole = reply.fate == Reply::Fate::Answered && reply.status == 200;
      answered += whole && (!post || accepted(reply)) ? 1 : 0;
    };
    closed += hostile::run_session(fd, session) ? 0 : 1;
  }
  std::printf("clients=%d refused=%zu answered=%zu closed_by_daemon=%zu\n", count, refused, answered, closed);
  return 0;
}

int probe(int argc, char **argv) {
  Options options;
  if (!options_after(argc, argv, 1, "probe [--OPTION VALUE]...", options)) {
    return 2;
  }
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);
  const auto interval = std::chrono::milliseconds(options.interval_ms);
  struct Kind {
    std::size_t count = 0;
    double worst = 0.0;
    std::vector<double> seconds;
  };
  Kind get;
  Kind post;
  std::size_t closed = 0;
  std::size_t refused = 0;
  std::size_t unanswered = 0;
  std::size_t wrong = 0;
  bool posting = false;
  auto last = Clock::now() - interval;
  // The time spent connecting counts against the request that waited for it.
  double connecting = 0.0;
  while (Clock::now() < until) {
    const auto began = Clock::now();
    const int fd = hostile::connect_from(options.from.front(), options.port);
    if (fd < 0) {
      ++refused;
      std::this_thread::sleep_for(interval);
      continue;
    }
    connecting = std::chrono::duration<double>(Clock::now() - began).count();
    hostile::Session session;
    session.http2 = options.http2;
    session.request_limit = std::chrono::milliseconds(options.limit_ms);
    // The last request started gets its whole limit: cut off at `until` it would count as lost.
    session.until = until + session.request_limit;
    session.next = [&]() -> std::optional<Request> {
      std::this_thread::sleep_until(std::min(until, last + interval));
      if (Clock::now() >= until) {
        return std::nullopt;
      }
      last = Clock::now();
      posting = !posting;
      if (posting) {
        return Request{"POST", "/authenticate", authenticate(options.password)};
      }
      return Request{"GET", "/summary", {}};
    };
    session.done = [&](const Reply &reply) {
      auto &kind = posting ? post : get;
      ++kind.count;
      kind.seconds.push_back(reply.seconds + std::exchange(connecting, 0.0));
      kind.worst = std::max(kind.worst, kind.seconds.back());
      closed += reply.fate == Reply::Fate::Closed || reply.fate == Reply::Fate::Reset ? 1 : 0;
      unanswered += reply.fate == Reply::Fate::Unanswered ? 1 : 0;
      const bool answered = reply.fate == Reply::Fate::Answered;
      // A 503 is a refusal, of a GET as of a POST.
      refused += answered && reply.status != 200 ? 1 : 0;
      wrong += answered && reply.status == 200 && posting && !accepted(reply) ? 1 : 0;
    };
    hostile::run_session(fd, session);
  }
  const auto middle = get.seconds.begin() + static_cast<std::ptrdiff_t>(get.seconds.size() / 2);
  std::ranges::nth_element(get.seconds, middle);
  std::printf("gets=%zu posts=%zu get_worst=%.3f post_worst=%.3f get_median=%.3f closed=%zu refused=%zu "
              "unanswered=%zu wrong=%zu\n",
              get.count, post.count, get.worst, post.worst, get.seconds.empty() ? 0.0 : *middle, closed, refused,
              unanswered, wrong);
  return 0;
}

int sign_in(int argc, char **argv) {
  Options options;
  if (!options_after(argc, argv, 1, "signin [--OPTION VALUE]...", options)) {
    return 2;
  }
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(options.seconds);
  std::size_t tries = 0;
  std::size_t refused = 0;
  std::size_t gave_up = 0;
  std::size_t closed = 0;
  std::size_t wrong = 0;
  std::optional<double> signed_in;
  while (!signed_in && Clock::now() < until) {
    ++tries;
    const int fd = hostile::connect_from(options.from.front(), options.port);
    // No reply at all: the connection was refused, or the session ended before it was sent.
    std::optional<Reply> last;
    if (fd >= 0) {
      bool sent = false;
      hostile::Session session;
      session.http2 = options.http2;
      session.per_connection = 1;
      session.request_limit = std::chrono::milliseconds(options.limit_ms);
      session.until = std::min(until, Clock::now() + session.request_limit);
      session.next = [&]() -> std::optional<Request> {
        return std::exchange(sent, true)
                   ? std::nullopt
                   : std::optional(Request{"POST", "/authenticate", authenticate(options.password)});
      };
      session.done = [&](const Reply &reply) { last = reply; };
      hostile::run_session(fd, session);
    }
    const auto fate = last ? last->fate : Reply::Fate::Reset;
    if (fate == Reply::Fate::Answered && last->status == 200 && accepted(*last)) {
      signed_in = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    if (fate == Reply::Fate::Unanswered) {
      ++gave_up;
      continue;
    }
    const bool refusal = fate == Reply::Fate::Reset || (fate == Reply::Fate::Answered && last->status == 503);
    refused += refusal ? 1 : 0;
    closed += fate == Reply::Fate::Closed ? 1 : 0;
    wrong += !refusal && fate == Reply::Fate::Answered ? 1 : 0;
    std::this_thread::sleep_for(1s);
  }
  std::printf("tries=%zu refused=%zu gave_up=%zu closed=%zu wrong=%zu signed_in_after=%s\n", tries, refused, gave_up,
              closed, wrong, signed_in ? std::to_string(*signed_in).c_str() : "never");
  return 0;
}

int never_reading(int argc, char **argv) {
  Options options;
  if (!options_after(argc, argv, 1, "noread [--OPTION VALUE]...", options)) {
    return 2;
  }
  const auto counts = hostile::run_flood({.http2 = options.http2,
                                          .from = options.from,
                                          .connections = options.connections,
                                          .port = options.port,
                                          .receive_buffer = options.receive_buffer,
                                          .until = Clock::now() + std::chrono::seconds(options.seconds)});
  std::printf("connections=%zu refused=%zu closed=%zu bytes=%zu\n", counts.connections, counts.refused, counts.closed,
              counts.bytes);
  return 0;
}

int opens(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hostile_client opens FILE SECONDS\n");
    return 2;
  }
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Closes are watched too, so that two opens in a row are two events, not one merged.
  if (watch < 0 || ::inotify_add_watch(watch, argv[1], IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE) < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::size_t count = 0;
  alignas(inotify_event) char buffer[65536];
  while (Clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const auto n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  std::printf("opens=%zu\n", count);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "slow") {
    return slow_clients(argc - 1, argv + 1);
  }
  if (mode == "load") {
    return load(argc - 1, argv + 1);
  }
  if (mode == "probe") {
    return probe(argc - 1, argv + 1);
  }
  if (mode == "signin") {
    return sign_in(argc - 1, argv + 1);
  }
  if (mode == "noread") {
    return never_reading(argc - 1, argv + 1);
  }
  if (mode == "halfclose") {
    return half_closing(argc - 1, argv + 1);
  }
  if (mode == "opens") {
    return opens(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage: hostile_client slow|load|halfclose|probe|signin|noread|opens ...\n");
  return 2;
}
