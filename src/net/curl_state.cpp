// libcurl's process-wide state: the library loaded once, the share handle
// for DNS answers and TLS sessions, and the pool of multi handles.
//
// Why a pool of multi handles instead of one CURLSH sharing the connection
// cache: libcurl 7.88 does not support sharing connections between threads
// that run transfers at the same time. A multi handle owns its connection
// cache; handing whole multi handles from call to call (one call at a time
// each) lets sequential requests of short-lived clients reuse connections
// while concurrent calls never touch the same cache. DNS answers and TLS
// sessions, which libcurl does share safely under locks, live in one CURLSH.
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "net/client_internal.h"
#include "platform/curl_library.h"

namespace velmor::net {
namespace detail {

const platform::CurlLibrary* g_curl = nullptr;
std::string g_curl_failure;
CURLSH* g_share = nullptr;

namespace {

std::once_flag g_init_once;
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_share_locks[static_cast<size_t>(data)].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void*) {
  g_share_locks[static_cast<size_t>(data)].unlock();
}
}  // namespace

MultiPool::~MultiPool() {
  for (CURLM* m : idle_) g_curl->multi_cleanup(m);
}

CURLM* MultiPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  CURLM* m = g_curl->multi_init();
  if (m != nullptr) g_curl->multi_setopt(m, CURLMOPT_MAXCONNECTS, 10L);
  return m;
}

void MultiPool::Release(CURLM* m) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(m);
      return;
    }
  }
  g_curl->multi_cleanup(m);
}

// The pool of clients without an address hook; never destroyed, so no
// thread still finishing a call at exit meets a dead pool.
MultiPool& SharedPool() {
  static MultiPool* pool = new MultiPool;
  return *pool;
}
}  // namespace detail

bool GlobalInit() {
  using namespace detail;
  std::call_once(g_init_once, [] {
    const platform::CurlLibrary* curl = platform::LoadCurl(g_curl_failure);
    if (curl == nullptr) return;
    curl->global_init(CURL_GLOBAL_DEFAULT);
    g_share = curl->share_init();
    if (g_share != nullptr) {
      curl->share_setopt(g_share, CURLSHOPT_LOCKFUNC, ShareLock);
      curl->share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
      curl->share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl->share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    g_curl = curl;
  });
  return g_curl != nullptr;
}

}  // namespace velmor::net
