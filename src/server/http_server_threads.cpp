// The connections' threads: starting one per connection, the count per
// peer address, joining the ended ones, and handing memory back when idle.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "platform/memory.h"
#include "server/http_server_internal.h"

namespace velmor::server {

namespace {

// How long the server must stay without connections before the memory a
// burst of them left free goes back to the system. Long enough for the
// taken-over sockets to finish their clean-up on the I/O loop.
constexpr std::chrono::seconds kIdleReleaseDelay{1};

}  // namespace

void HttpServer::Impl::start(tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Synchronous calls on the socket must never wait: the only one before
  // a take-over is the look for a closed connection (watchClose).
  sock.non_blocking(true, ec);
  std::uint16_t local_port = sock.local_endpoint(ec).port();
  std::string peer;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    peer = ep.address().to_string();
    remote = peer + ":" + std::to_string(ep.port());
  }
  if (!admit(peer)) {
    sock.close(ec);
    return;
  }
  auto c = std::make_shared<Conn>(std::move(sock));
  {
    std::lock_guard lk(mu);
    if (closed) {
      releasePeer(peer);
      return;
    }
    conns.insert(c);
  }
  joinFinished();
  std::lock_guard lk(threads->mu);
  try {
    std::thread t([self = shared_from_this(), count = threads, c, local_port, remote,
                   peer]() mutable {
      // Waits until start has recorded this thread.
      { std::lock_guard started(count->mu); }
      self->connectionMain(c, local_port, remote);
      {
        std::lock_guard lk(self->mu);
        self->releasePeer(peer);
      }
      c.reset();
      self.reset();
      countOut(*count);
    });
    ++threads->running;
    threads->live.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    log::ErrorCF("http", "connection thread failed", {{"error", e.what()}});
    forget(c);
    std::lock_guard peers_lk(mu);
    releasePeer(peer);
  }
}

// Counts a new connection from peer in, unless the peer holds as many as
// it may; a refusal is logged once until the count is under the cap again.
bool HttpServer::Impl::admit(const std::string& peer) {
  std::lock_guard lk(mu);
  PeerCount& p = peers[peer];
  if (p.open < opts.max_conns_per_client) {
    ++p.open;
    return true;
  }
  if (!p.warned) {
    p.warned = true;
    log::WarnCF("http", "too many connections from one address",
                {{"remote", peer}, {"limit", opts.max_conns_per_client}});
  }
  return false;
}

// Under mu: a connection of peer has ended.
void HttpServer::Impl::releasePeer(const std::string& peer) {
  auto it = peers.find(peer);
  if (it == peers.end()) return;
  if (it->second.open > 0) --it->second.open;
  if (it->second.open == 0) {
    peers.erase(it);
  } else if (it->second.open < opts.max_conns_per_client) {
    it->second.warned = false;
  }
}

// Joins the threads that have counted out (they are ending or ended).
void HttpServer::Impl::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threads->mu);
    done.swap(threads->finished);
  }
  for (auto& t : done) t.join();
}

void HttpServer::Impl::forget(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
}

// Each thread joins the ones that counted out before it, so at most the
// last one waits for a join.
void HttpServer::Impl::countOut(ThreadCount& count) {
  std::vector<std::thread> earlier;
  {
    std::lock_guard lk(count.mu);
    --count.running;
    earlier.swap(count.finished);
    auto it = count.live.find(std::this_thread::get_id());
    if (it != count.live.end()) {
      count.finished.push_back(std::move(it->second));
      count.live.erase(it);
    }
    if (count.running == 0 && count.on_idle) count.on_idle();
  }
  count.cv.notify_all();
  for (auto& t : earlier) t.join();
}

// On the I/O loop: once no connection has run for a while, hands the
// memory a burst of them left free back to the system.
void HttpServer::Impl::armIdleRelease() {
  idle_release.expires_after(kIdleReleaseDelay);
  idle_release.async_wait([this](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lk(threads->mu);
      if (threads->running != 0) return;
    }
    if (opts.on_idle) opts.on_idle();
    platform::ReleaseFreeMemory();
  });
}

}  // namespace velmor::server
