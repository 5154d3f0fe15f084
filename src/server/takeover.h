// A connection taken over by a handler (Response::Hijack). Includes Beast:
// only the code that speaks on a taken-over socket needs this header.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/context.h"

namespace velmor::server {

struct HijackedConn {
  // The socket; its executor is the connection's strand.
  boost::beast::tcp_stream stream;
  // Bytes already read after the request header.
  boost::beast::flat_buffer buffer;
  // The request as parsed (header; the body when it had been read).
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Cancelled when the server closes: the new owner closes the socket then.
  core::Context ctx;
};

}  // namespace velmor::server
