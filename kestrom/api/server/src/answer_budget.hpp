#pragma once
// Requests being answered at once, counted per address across all its connections and for all
// strangers together: a peer that opens connection after connection, or streams that outlive
// their connection, cannot pile up work the daemon has to finish. A request past either limit
// is refused before any of its work starts, but for the strangers' limit a peer's first answer:
// a remote host that asks one thing at a time (a farm's management host) always gets in, however
// many others crowd the budget, and so does its next request while a password check of its waits
// in the strangers' line, which that request replaces; those answers are bounded by the table of
// connections. The JSON body bytes its answers hold are counted per address too. A reply the peer
// has not taken (an HTTP/2 stream's, its window shut; an HTTP/1 reply its peer does not read) keeps
// its answer counted until it is written, and its bytes count per address and for all strangers
// together, the first reply too: past either budget an address's new requests are refused, and a
// reply that does not fit is not kept. Only an address holding no reply may go past its own
// budget, never past the strangers' together. A host that has passed a password check has a place
// of its own: its replies count against its address's budget alone. 127.0.0.1, the machine itself,
// is not counted: its connections always find room in the table, and its answers are bounded by
// them.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "kestrom/api/server.hpp"

namespace kestrom::api {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
public:
  // One answer counted, and the body bytes it holds; both end with the ticket.
  class Ticket {
  public:
    // Counts `bytes` more held by the answer; false, and nothing counted, past its address's
    // budget of body bytes.
    [[nodiscard]] bool hold(std::size_t bytes);
    // Counts the answer's reply of `bytes`, held until it is written; false, and nothing
    // counted, when it does not fit the strangers' budget of reply bytes, or its address's
    // while the address already holds a reply.
    [[nodiscard]] bool hold_reply(std::size_t bytes);

    Ticket(Ticket &&other) noexcept;
    Ticket &operator=(Ticket &&) = delete;
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;
    ~Ticket();

  private:
    friend class AnswerBudget;
    Ticket(std::shared_ptr<AnswerBudget> budget, boost::asio::ip::address peer);
    std::shared_ptr<AnswerBudget> budget_;
    boost::asio::ip::address peer_;
    std::size_t held_ = 0;
    std::size_t reply_ = 0;
    // Of `reply_`, what counts in the strangers' budget.
    std::size_t strangers_reply_ = 0;
  };

  // What the password gate knows of an address: whether it has passed a check, and whether a
  // check of its waits in the strangers' line, to give way to the address's next request.
  struct Hosts {
    std::function<bool(const boost::asio::ip::address &)> known;
    std::function<bool(const boost::asio::ip::address &)> in_line;
  };

  // The limits `answers`, `answers_per_peer`, `body_bytes_per_peer`, `reply_bytes_per_peer` and
  // `reply_bytes`; without `hosts.known` every address other than 127.0.0.1 is a stranger.
  explicit AnswerBudget(const ServerLimits &limits, Hosts hosts = {})
      : strangers_(limits.answers), per_peer_(limits.answers_per_peer), bytes_per_peer_(limits.body_bytes_per_peer),
        replies_per_peer_(limits.reply_bytes_per_peer), replies_(limits.reply_bytes), hosts_(std::move(hosts)) {}

  // A ticket for one more answer to `peer`, or none when it is at its limit of answers or reply
  // bytes, or when the strangers together are at one of theirs (a known host: their answers) and
  // it already has an answer running (or a reply held) that does not give way to this one.
  [[nodiscard]] std::optional<Ticket> take(const boost::asio::ip::address &peer);

private:
  struct Held {
    std::size_t answers = 0;
    std::size_t bytes = 0;
    std::size_t reply_bytes = 0;
  };
  bool hold(const boost::asio::ip::address &peer, std::size_t bytes);
  // Whether the reply was counted, and whether in the strangers' budget too.
  struct Counted {
    bool held;
    bool stranger;
  };
  Counted hold_reply(const boost::asio::ip::address &peer, std::size_t bytes);
  void give_back(const boost::asio::ip::address &peer, std::size_t bytes, std::size_t reply_bytes,
                 std::size_t strangers_reply_bytes);

  const std::size_t strangers_;
  const std::size_t per_peer_;
  const std::size_t bytes_per_peer_;
  const std::size_t replies_per_peer_;
  const std::size_t replies_;
  const Hosts hosts_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  // Reply bytes held by all strangers together, known hosts' aside.
  std::size_t replies_held_ = 0;
  std::map<boost::asio::ip::address, Held> per_address_;
};

} // namespace kestrom::api
