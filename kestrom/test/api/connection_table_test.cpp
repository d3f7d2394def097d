// The table of the API's connections when it is full: which connection makes room for a newcomer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "connection_table.hpp"
#include "test_support/runner.hpp"

namespace kestrom::api::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The owner's address; the cases expect its connections never to be closed for a stranger.
const asio::ip::address OWNER = asio::ip::make_address("127.0.0.1");

// Distinct stranger addresses, one per n.
asio::ip::address stranger(int n) { return asio::ip::make_address(fmt::format("10.0.0.{}", n)); }

// What a connection is doing when the newcomer knocks.
enum class Doing { Idle, Reading, Answered };

// One connection opened before the newcomer.
struct Open {
  asio::ip::address peer;
  Doing doing = Doing::Idle;
  // Body bytes received so far, while reading.
  std::size_t bytes = 0;
};

// One scenario: a full table, a newcomer, and whether and whom the table closes for it.
struct Case {
  std::string name;
  // The table's first two limits, passed straight to ConnectionTable.
  std::size_t capacity;
  std::size_t per_peer;
  // Opened in this order, a second apart.
  std::vector<Open> open;
  asio::ip::address newcomer;
  bool admitted;
  // Index into `open` of the connection closed for the newcomer.
  std::optional<std::size_t> closed;
};

class ConnectionTableTest : public ::testing::Test {
protected:
  // Opens every connection with its index as id, marks the non-idle ones busy (reading or not)
  // with their byte counts, and advances the clock a second after each, then admits the newcomer
  // with the next id. Closing runs on the executor, so poll runs it before the ids closed are
  // compared with the expected victim, or with none.
  void check(const Case &c) {
    SCOPED_TRACE(c.name);
    const common::ManualClock clock;
    std::vector<std::uint64_t> closed;
    const auto table = std::make_shared<ConnectionTable>(c.capacity, c.per_peer, SIZE_MAX, std::function<void()>{});
    const auto admit = [&](std::uint64_t id, const asio::ip::address &peer) {
      // The close callback records which id the table closed.
      return table->admit(id, peer, runner.io().get_executor(), [&closed, id] { closed.push_back(id); });
    };
    for (std::uint64_t id = 0; id < c.open.size(); ++id) {
      const auto &open = c.open[id];
      ASSERT_TRUE(admit(id, open.peer)) << "connection " << id;
      if (open.doing != Doing::Idle) {
        // Answered is busy without reading; Reading is busy and reading.
        table->set_busy(id, true);
        table->set_reading(id, open.doing == Doing::Reading);
        table->received(id, open.bytes);
      }
      clock.advance(1s);
    }
    EXPECT_EQ(admit(c.open.size(), c.newcomer), c.admitted);
    // Runs the close callbacks queued on the executor.
    runner.poll();
    EXPECT_EQ(closed, c.closed ? std::vector<std::uint64_t>{*c.closed} : std::vector<std::uint64_t>{});
  }

  test_support::Runner runner;
};

TEST_F(ConnectionTableTest, TheOwnersConnectionIsNeverTheVictim) {
  // A reading connection here has 10 body bytes.
  const auto idle = [](const asio::ip::address &peer) { return Open{peer}; };
  const auto reading = [](const asio::ip::address &peer) { return Open{peer, Doing::Reading, 10}; };
  const auto answered = [](const asio::ip::address &peer) { return Open{peer, Doing::Answered}; };
  for (const auto &c : {
           // In the first case the table is full with the owner's idle id 0 and a stranger's
           // reading id 1, and the stranger's newcomer is refused with nothing closed; in the last
           // the owner holds every slot and its own idle id 1 goes.
           Case{"a stranger's newcomer is refused rather than close the owner's connection before its header",
                2,
                64,
                {idle(OWNER), reading(stranger(1))},
                stranger(2),
                false,
                std::nullopt},
           Case{"the idle one of a heavier stranger goes, not the owner's connection idle longer",
                3,
                64,
                {idle(OWNER), idle(stranger(1)), reading(stranger(1))},
                stranger(2),
                true,
                1},
           Case{"the owner's newcomer closes a stranger's connection, not its own idle one",
                3,
                64,
                {idle(OWNER), reading(stranger(1)), answered(stranger(2))},
                OWNER,
                true,
                1},
           Case{"the owner's newcomer takes the place of a stranger being answered if no other is left",
                2,
                64,
                {idle(OWNER), answered(stranger(1))},
                OWNER,
                true,
                1},
           Case{"with none but the owner's connections, its one idle longest makes room",
                2,
                64,
                {reading(OWNER), idle(OWNER)},
                OWNER,
                true,
                1},
       }) {
    check(c);
  }
}

TEST_F(ConnectionTableTest, ALightHostGetsInWhileHeavyPeersFillTheTable) {
  // Eight peers fill a table of sixteen, two slow bodies each; the slowest (fewest bytes a
  // second) is peer 5's second.
  std::vector<Open> heavy;
  // Ids 0 to 15: peer n holds ids 2n-2 and 2n-1, so peer 5's 3-byte connection is id 9, the
  // expected victim of the first case.
  for (int peer = 1; peer <= 8; ++peer) {
    heavy.push_back(Open{stranger(peer), Doing::Reading, 100});
    heavy.push_back(Open{stranger(peer), Doing::Reading, peer == 5 ? 3U : 50U});
  }
  auto with_light = heavy;
  // Replaces id 15, peer 8's second, with a connection of stranger 9, so the newcomer's host
  // already holds one and peer 8 holds one.
  with_light.back() = Open{stranger(9), Doing::Reading, 100};
  // In the second case peer 1 holds ids 0 to 2 and id 2, with 1 byte, goes; in the fourth peer 2
  // holds three, so its 0-byte id 4 goes before peer 1's two; in the fifth peer 1's idle id 2
  // goes; in the last only answers are open and the stranger is refused.
  for (const auto &c : {
           Case{"a host holding nothing closes the slowest of a heavy peer", 16, 2, heavy, stranger(9), true, 9},
           Case{"a host holding one already gets in against a peer holding three",
                4,
                3,
                {Open{stranger(1), Doing::Reading, 10}, Open{stranger(1), Doing::Reading, 10},
                 Open{stranger(1), Doing::Reading, 1}, Open{stranger(9)}},
                stranger(9),
                true,
                2},
           Case{"a host holding one, with no peer holding two more, waits", 16, 2, with_light, stranger(9), false,
                std::nullopt},
           Case{"the heaviest peer goes first, even when a lighter one is slower",
                5,
                3,
                {Open{stranger(1), Doing::Reading, 0}, Open{stranger(1), Doing::Reading, 0},
                 Open{stranger(2), Doing::Reading, 300}, Open{stranger(2), Doing::Reading, 300},
                 Open{stranger(2), Doing::Reading, 0}},
                stranger(3),
                true,
                4},
           Case{"within a peer an idle connection goes before a slow body",
                4,
                3,
                {Open{stranger(1), Doing::Reading, 0}, Open{stranger(1), Doing::Reading, 0}, Open{stranger(1)},
                 Open{stranger(2)}},
                stranger(3),
                true,
                2},
           Case{"a stranger never takes the place of an answer under way",
                2,
                2,
                {Open{stranger(1), Doing::Answered}, Open{stranger(1), Doing::Answered}},
                stranger(2),
                false,
                std::nullopt},
       }) {
    check(c);
  }
}

} // namespace
} // namespace kestrom::api::test
