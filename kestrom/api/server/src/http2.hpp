#pragma once
// HTTP/2 with prior knowledge on an accepted connection whose first bytes were the connection
// preface: the socket's reads fed to an `Http2Session`, its frames written back.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http2_session.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/api/server.hpp"

namespace kestrom::api {

// Serves until the peer hangs up, the protocol fails or `close` is called, or the peer has
// stopped sending and its answers under way are written; `received` holds the bytes already
// read, the preface first. Every answer is counted in `answers`. Runs on the socket's executor, a strand,
// where `close` must be called too; `close` is set here and stays valid while this runs. `events` tell whether a
// request is being answered and what bodies brought (their `output` is set here). Request bodies keep to the time
// limits of `limits`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         boost::asio::ip::address peer, std::shared_ptr<ApiContext> ctx,
                                         Http2Session::Events events, std::shared_ptr<AnswerBudget> answers,
                                         std::function<void()> &close, const ServerLimits &limits);

} // namespace kestrom::api
