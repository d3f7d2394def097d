#pragma once
// An HTTP/1 request as the server's parser reads it, made into the handlers' request.

#include <memory>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

// Headers first, then the body piece by piece into buffers the reader gives it.
using Http1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Method as sent, path without the query, the first Content-Type and Accept-Encoding; the body
// comes from `body`.
[[nodiscard]] HttpRequest to_request(const Http1Parser &parser, std::shared_ptr<BodyReader> body);

} // namespace kestrom::api
