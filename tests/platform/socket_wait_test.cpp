// WaitSocket on a connected TCP pair over 127.0.0.1 (Asio makes the pair the
// same way on every system; the wait under test is the platform's own).
#include "platform/socket_wait.h"

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected sockets: `ours` is waited on, `peer` acts on it.
class SocketPair {
 public:
  // The acceptor binds port 0 on loopback, so the system picks a free port; the blocking connect
  // completes from the listen backlog before accept runs, which lets one thread build the pair.
  SocketPair() : ours_(io_), peer_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours_.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }
  int Ours() { return static_cast<int>(ours_.native_handle()); }
  tcp::socket& Peer() { return peer_; }

 private:
  // The io_context is declared before both sockets because members are built in declaration order
  // and each socket takes it in its constructor.
  asio::io_context io_;
  tcp::socket ours_;
  tcp::socket peer_;
};

enum class PeerDoes { kNothing, kSendsAByte, kCloses };

struct Case {
  const char* name;
  PeerDoes peer;
  bool write;
  // The cases pass 0ms, expecting an immediate timeout, and -1ms, expecting the wait to have no
  // limit.
  std::chrono::milliseconds timeout;
  SocketReady want;
};

class WaitSocketTest : public ::testing::TestWithParam<Case> {};

TEST_P(WaitSocketTest, ReadyOrTimedOut) {
  const Case& c = GetParam();
  SocketPair pair;
  switch (c.peer) {
    case PeerDoes::kNothing: break;
    // The peer acts before the wait begins, so the byte or the close is already there; a closed
    // peer makes the socket readable at end of stream.
    case PeerDoes::kSendsAByte: asio::write(pair.Peer(), asio::buffer("x", 1)); break;
    case PeerDoes::kCloses: pair.Peer().close(); break;
  }
  EXPECT_EQ(WaitSocket(pair.Ours(), c.write, c.timeout), c.want);
}

// The test names come from Case::name, so each name must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitSocketTest,
    ::testing::Values(
        Case{"NothingToReadTimesOut", PeerDoes::kNothing, false, 50ms, SocketReady::kTimeout},
        Case{"ZeroTimeoutDoesNotWait", PeerDoes::kNothing, false, 0ms, SocketReady::kTimeout},
        Case{"ByteArrivedIsReadable", PeerDoes::kSendsAByte, false, 5000ms, SocketReady::kReady},
        Case{"ByteArrivedNoLimit", PeerDoes::kSendsAByte, false, -1ms, SocketReady::kReady},
        Case{"ClosedPeerIsReadable", PeerDoes::kCloses, false, 5000ms, SocketReady::kReady},
        Case{"ConnectedIsWritable", PeerDoes::kNothing, true, 5000ms, SocketReady::kReady}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::platform
