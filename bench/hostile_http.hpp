#pragma once
// The HTTP side of bench/hostile_client: one connection from a chosen source address, spoken as
// HTTP/1.1 (keep-alive, one request at a time, or pipelined and never read) or as HTTP/2 with
// prior knowledge (libnghttp2's client session, many streams at once, or a window never opened),
// within a deadline. Each request's fate and time go to the session's `done`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace hostile {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

struct Reply {
  enum class Fate {
    Answered,  // a whole reply
    Reset,     // HTTP/2: the stream was reset (refused, cancelled) before its reply
    Closed,    // the daemon closed the connection before the reply
    Unanswered // still waiting when the session's time or the request's limit ran out
  };
  Fate fate = Fate::Answered;
  std::string head;      // the reply body's first bytes
  std::size_t bytes = 0; // reply body bytes received
  double seconds = 0.0;  // from the request's first byte sent to its fate
  int status = 200;      // HTTP/1.1: the status line's code (HTTP/2 refuses by a reset)
};

struct Session {
  bool http2 = false;
  // Requests waiting for their reply at once; HTTP/1.1 without `never_read` takes 1.
  std::size_t in_flight = 1;
  // Requests before the connection is closed by the client; 0: no limit.
  std::size_t per_connection = 0;
  // HTTP/2: the streams' window is 0 and never opened; HTTP/1.1: the requests are sent back to
  // back and the replies never read. The connection is held until `until`.
  bool never_read = false;
  // With no request to send, the connection is held open until the daemon closes it or `until`.
  bool hold_idle = false;
  // The client shuts down its sending side once its requests are sent, takes the replies, and
  // then waits `linger` at most for the daemon to close the connection. HTTP/2 opens its windows
  // wide first: once shut down, it can send no WINDOW_UPDATE.
  bool half_close = false;
  // The request body is sent a byte every `trickle` (0: at once).
  std::chrono::milliseconds trickle{0};
  // A request waiting longer for its reply ends the session (0: only `until`).
  std::chrono::milliseconds request_limit{0};
  // HTTP/2: once the connection's last request is sent, the replies are awaited this long at most
  // before the client closes it (0: until they come). A half-closing client: how long it waits
  // for the daemon's close after its reply.
  std::chrono::milliseconds linger{0};
  Clock::time_point until;
  // The next request to send, nothing when there is none (yet).
  std::function<std::optional<Request>()> next;
  std::function<void(const Reply &)> done;
};

// A TCP connection to 127.0.0.1:`port` from `address`, non-blocking, with a receive buffer of
// `receive_buffer` bytes when given (set before the connection, so that the window follows); -1
// when refused.
int connect_from(const std::string &address, int port, int receive_buffer = 0);

// Runs `session` on the connected `fd` (which it closes) until its requests are done, the daemon
// closes the connection, or the time runs out. False when the daemon closed the connection.
bool run_session(int fd, Session &session);

} // namespace hostile
