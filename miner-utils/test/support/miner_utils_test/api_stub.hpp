#pragma once
// A small HTTP server on 127.0.0.1 (port chosen by the system) that plays the daemon's API for
// tests of its local client: every request is recorded, and the handler gives the body of a 200
// reply, or nothing, in which case the connection stays open and unanswered until the stub ends.
// Runs its tasks on the io_context it is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace miner_utils::test {

struct StubRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string content_type;
  std::string body;
};

class ApiStub {
public:
  using Handler = std::function<std::optional<std::string>(const StubRequest &)>;

  ApiStub(boost::asio::io_context &io, Handler handler);
  ~ApiStub();
  ApiStub(const ApiStub &) = delete;
  ApiStub &operator=(const ApiStub &) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::vector<StubRequest> requests() const;
  // Replaces the handler for the requests still to come.
  void set_handler(Handler handler);

  // Shared with the stub's tasks, which may outlive the stub until the io_context drops them.
  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace miner_utils::test
