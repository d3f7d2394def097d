#pragma once
// An API context of its own for one input: its own io_context and one-thread request pool, a
// scratch root with /etc/hostname, /etc/miner and /etc/network, system commands of which none
// exists, and a run start that always fails. Logs of the API side are off.

#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrom/api/api_context.hpp"

namespace fuzz {

class ApiScaffold {
public:
  ApiScaffold();
  ApiScaffold(const ApiScaffold &) = delete;
  ApiScaffold &operator=(const ApiScaffold &) = delete;
  ~ApiScaffold();

  boost::asio::io_context &io() { return io_; }
  kestrom::api::ApiContext &ctx() { return made_.ctx; }
  // Runs the io_context until `done` holds.
  void run_until(const std::function<bool()> &done);
  // Runs what is ready now, without waiting for the request pool.
  void poll() { io_.poll(); }

private:
  boost::asio::io_context io_;
  // Work of the request pool comes back later: running out of ready handlers does not stop io_.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_ = boost::asio::make_work_guard(io_);
  std::shared_ptr<platform::RequestPool> requests_ = std::make_shared<platform::RequestPool>(1, 16);
  kestrom::api::NewApiContext made_;
};

} // namespace fuzz
