// Raw bytes from a client that opened with the HTTP/2 preface, fed to the server's own HTTP/2
// session in pieces, each piece's replies taken before the next (so window updates, resets and
// further requests meet answers in progress); at the end the peer goes away. Every request is
// answered by handle_request on an API context of its own. The first byte picks the peer (odd
// 127.0.0.1, even a remote one) and the size of the pieces (64 bytes times 1 to 128).
#include <limits>
#include <memory>
#include <string>

#include "fuzz/api_scaffold.hpp"
#include "fuzz/target.hpp"
#include "http2_session.hpp"

KESTROM_FUZZ_TARGET(http2_frames) {
  if (data.empty()) {
    return;
  }
  const bool local = (data[0] & 1) != 0;
  const std::size_t piece = 64 * (std::size_t{data[0]} / 2 + 1);
  std::string_view raw = fuzz::text(data.subspan(1));

  fuzz::ApiScaffold api;
  const auto peer = boost::asio::ip::make_address(local ? "127.0.0.1" : "192.0.2.7");
  auto session = std::make_shared<kestrom::api::Http2Session>(
      api.io().get_executor(), std::make_shared<kestrom::api::ApiContext>(api.ctx()), peer,
      kestrom::api::Http2Session::Events{}, std::make_shared<kestrom::api::AnswerBudget>(kestrom::api::ServerLimits{}));
  // The connection's own first read holds the preface; the rest of the input follows it.
  bool open = session->feed(kestrom::api::HTTP2_PREFACE);
  std::string out;
  while (open && !raw.empty() && !session->done()) {
    const auto next = raw.substr(0, piece);
    raw.remove_prefix(next.size());
    open = session->feed(next);
    api.poll();
    open = open && session->take_output(out, std::numeric_limits<std::size_t>::max());
    out.clear();
    session->written();
  }
  session->end();
  session->cancel_answers();
  api.run_until([&] { return session->answers_running() == 0; });
}
