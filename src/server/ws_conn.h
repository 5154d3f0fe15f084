// A WebSocket on a taken-over HTTP connection. All socket I/O runs
// asynchronously on the connection's strand; other threads hand over
// messages and are held back only while much is still unsent.
//
//   auto ws = WsConn::Accept(w, opts);                     // answers 101
//   (*ws)->Start([](std::string msg, WsConn::Reply reply) {...},
//                [] { /* reading ended */ });
//   (*ws)->Send(text);                                     // any thread
//   (*ws)->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace velmor::server {

class Response;

struct WsOptions {
  // Largest incoming message; a longer one ends the connection.
  std::size_t max_message = 1 << 20;
  // Each read must finish within this time (re-armed before every read).
  std::chrono::nanoseconds read_timeout = std::chrono::minutes(10);
  // Each write must finish within this time, else the socket is closed.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Send holds its caller while more than this many bytes wait unsent.
  std::size_t max_queued_bytes = 1 << 20;
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // Queues an answer from inside the message handler; the next read
  // starts once it is written (the reader waits for its own answers).
  using Reply = std::function<void(std::string)>;
  using MessageFunc = std::function<void(std::string message, const Reply& reply)>;

  // Takes the connection over from w and answers its upgrade request
  // (already checked by the caller) with 101, no subprotocol and no
  // compression. Blocks until done. The server writes nothing more on w.
  static core::Result<std::shared_ptr<WsConn>> Accept(Response& w, WsOptions options);
  ~WsConn();

  // Starts the read loop. on_message runs on the strand for every text or
  // binary message and must not block; on_end runs once when reading stops
  // (closed by the peer, error, deadline, oversized message, Close).
  void Start(MessageFunc on_message, std::function<void()> on_end);

  // Queues a text message from any thread but the strand. False when the
  // connection is closed or closes before room is free in the queue.
  bool Send(std::string text);

  // Closes the socket; queued messages are dropped. Any thread; idempotent.
  void Close();

  bool Closed() const;

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::server
