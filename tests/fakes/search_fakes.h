// Fakes of the search sites web_search reads, on 127.0.0.1: the Sogou
// mobile search pages and the DuckDuckGo plain-HTML results page, written
// in the markup the adapters look for. The keyed APIs are answered by
// NetFakeServer handlers in their tests (JSON in, JSON out).
//
//   SogouFake sogou;
//   sogou.SetPage(1, {{"Title", "https://example.com/", "Snippet"}});
//   options.SogouBaseURL = sogou.Origin();
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/net_fake_server.h"

namespace velmor::testfakes {

struct FakeHit {
  std::string title;    // markup allowed
  std::string url;      // the target; "" gives a link without url=
  std::string snippet;  // markup allowed; "" gives no snippet block
};

// Percent-encodes everything but unreserved characters.
inline std::string FakeEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// GET /web/searchList.jsp?keyword=..&p=N&v=5: the page N set for it, a
// status set for it, or an empty page (a short body).
class SogouFake {
 public:
  SogouFake()
      : server_([this](const NetFakeRequest& req, NetFakeConn& conn) { Serve(req, conn); }) {}

  std::string Origin() const { return server_.Origin(); }
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  void SetPage(int page, std::vector<FakeHit> hits) {
    std::lock_guard lock(mu_);
    pages_[page] = std::move(hits);
  }
  void SetStatus(int page, int status) {
    std::lock_guard lock(mu_);
    statuses_[page] = status;
  }

  static std::string Page(const std::vector<FakeHit>& hits) {
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>搜狗搜索</title></head><body>"
        "<div class=\"results\">\n";
    int i = 0;
    for (const FakeHit& h : hits) {
      std::string href = h.url.empty() ? "/web/noop.jsp?x=1"
                                       : "/link?url=" + FakeEscape(h.url) + "&amp;query=q";
      html += "<div class=\"vrResult\"><a class=\"resultLink\" href=\"" + href +
              "\" data-v=\"1\" id=\"sogou_vr_30000000_" + std::to_string(i++) + "\">\n  " +
              h.title + "\n</a>\n";
      if (!h.snippet.empty()) html += "<div class=\"clamp3 text-l\">\n" + h.snippet + "\n</div>\n";
      html += "</div>\n";
    }
    html += "</div><footer>padding padding padding padding padding padding padding</footer>"
            "</body></html>";
    return html;
  }

 private:
  void Serve(const NetFakeRequest& req, NetFakeConn& conn) {
    int page = 1;
    size_t p = req.target.find("&p=");
    if (p != std::string::npos) page = std::atoi(req.target.c_str() + p + 3);
    std::lock_guard lock(mu_);
    if (auto s = statuses_.find(page); s != statuses_.end()) {
      conn.Respond(s->second, {{"Content-Type", "text/html"}}, "<html>busy</html>");
      return;
    }
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      conn.Respond(200, {{"Content-Type", "text/html"}}, "<html></html>");
      return;
    }
    conn.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, Page(it->second));
  }

  mutable std::mutex mu_;
  std::map<int, std::vector<FakeHit>> pages_;
  std::map<int, int> statuses_;
  NetFakeServer server_;
};

// GET /html/?q=..: the results page set with SetHits (links through the
// site's redirector, uddg=<target>&rut=...), or a challenge page.
class DuckDuckGoFake {
 public:
  DuckDuckGoFake()
      : server_([this](const NetFakeRequest& req, NetFakeConn& conn) { Serve(req, conn); }) {}

  std::string Origin() const { return server_.Origin(); }
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  void SetHits(std::vector<FakeHit> hits) {
    std::lock_guard lock(mu_);
    hits_ = std::move(hits);
  }

  static std::string Page(const std::vector<FakeHit>& hits) {
    if (hits.empty()) {
      return "<html><body><div class=\"anomaly-modal\">Unfortunately, bots use DuckDuckGo too."
             "</div></body></html>";
    }
    std::string html = "<!DOCTYPE html><html><body><div id=\"links\">\n";
    for (const FakeHit& h : hits) {
      html += "<div class=\"result results_links web-result\"><h2 class=\"result__title\">"
              "<a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=" +
              FakeEscape(h.url) + "&amp;rut=abc123\">\n  " + h.title + "\n</a></h2>\n";
      if (!h.snippet.empty()) {
        html += "<a class=\"result__snippet\" href=\"//duckduckgo.com/l/?uddg=x\">" + h.snippet +
                "</a>\n";
      }
      html += "</div>\n";
    }
    return html + "</div></body></html>";
  }

 private:
  void Serve(const NetFakeRequest&, NetFakeConn& conn) {
    std::lock_guard lock(mu_);
    // The status is not looked at by the client: answer as the site does.
    conn.Respond(hits_.empty() ? 202 : 200, {{"Content-Type", "text/html; charset=UTF-8"}},
                 Page(hits_));
  }

  mutable std::mutex mu_;
  std::vector<FakeHit> hits_;
  NetFakeServer server_;
};

}  // namespace velmor::testfakes
