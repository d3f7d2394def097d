#pragma once
// What every connection of the test pool shares: its settings as the faults leave them, the
// block rotation and the counts. One mutex guards it all, so tests can read it from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "sim/pool/test_pool.hpp"

namespace sim::pool {

class Connection;

struct TestPool::State {
  State(boost::asio::any_io_executor ex, PoolOptions opts);

  // Every socket and timer of the pool runs here.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::ip::tcp::acceptor acceptor;
  // On the strand: where the pool listens, and which listening the accept loop serves (a loop
  // of an earlier one ends).
  boost::asio::ip::tcp::endpoint endpoint;
  std::uint64_t listening = 0;

  mutable std::mutex mutex;
  // Below: under `mutex`.
  PoolOptions options;
  std::vector<const RealBlock *> rotation;
  std::size_t cursor = 0;
  // Jobs aimed at a share on each block, by height.
  std::map<std::uint32_t, std::uint64_t> aimed_on;
  bool refuse_authorization = false;
  Refusal refusal = Refusal::False;
  bool reject_shares = false;
  bool silent = false;
  bool stopped = false;
  bool refusing_connections = false;
  bool flooding = false;
  std::uint64_t next_connection = 0;
  std::uint64_t next_job = 0;
  PoolSummary summary;
  std::vector<ShareRecord> shares;
  std::map<std::uint64_t, std::weak_ptr<Connection>> open;

  // Of the blocks one of `aims` fits, the least aimed at (a block with a merkle branch first, then
  // rotation order); else simply the next block of the rotation.
  const RealBlock &next_block(const Bytes &extranonce1, std::uint32_t extranonce2_size, std::span<const Aim> aims);
};

} // namespace sim::pool
