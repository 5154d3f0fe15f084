// Fakes of the search sites web_search reads, on 127.0.0.1: the Sogou
// mobile search pages and the DuckDuckGo plain-HTML results page, written
// in the markup the adapters look for. The keyed APIs are answered by
// NetFakeServer handlers in their tests (JSON in, JSON out).
//
//   SogouFake sogou;
//   sogou.SetPage(1, {{"Title", "https://example.com/", "Snippet"}});
//   options.SogouBaseURL = sogou.Origin();
#pragma once

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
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

// The keyed search APIs: every request gets the next scripted reply
// (status and body; 500 once the script is used up) and is recorded. The
// Reply* helpers write each service's reply format.
class SearchAPIFake {
 public:
  SearchAPIFake()
      : server_([this](const NetFakeRequest& req, NetFakeConn& conn) { Serve(req, conn); }) {}

  std::string Origin() const { return server_.Origin(); }
  std::string URL(std::string_view path) const { return server_.URL(path); }
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

  void Enqueue(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.emplace_back(status, std::move(body));
  }

  using Json = nlohmann::json;
  static Json Item(const FakeHit& h, const char* url_key, const char* snippet_key) {
    return {{"title", h.title}, {url_key, h.url}, {snippet_key, h.snippet}};
  }
  static std::string Brave(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Item(h, "url", "description"));
    return Json{{"type", "search"}, {"web", {{"type", "search"}, {"results", list}}}}.dump();
  }
  static std::string Tavily(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Item(h, "url", "content"));
    return Json{{"query", "q"}, {"results", list}}.dump();
  }
  // Kagi: the documented {"data": {"search": [...]}} form.
  static std::string Kagi(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Item(h, "url", "snippet"));
    return Json{{"meta", {{"id", "x"}}}, {"data", {{"search", list}}}}.dump();
  }
  static std::string Gemini(const std::vector<std::string>& texts, const std::vector<FakeHit>& sources) {
    Json parts = Json::array();
    for (const auto& t : texts) parts.push_back({{"text", t}});
    Json chunks = Json::array();
    for (const auto& h : sources) chunks.push_back({{"web", {{"uri", h.url}, {"title", h.title}}}});
    return Json{{"candidates",
                 {{{"content", {{"parts", parts}, {"role", "model"}}},
                   {"groundingMetadata", {{"groundingChunks", chunks}}}}}}}
        .dump();
  }
  static std::string Perplexity(const std::string& content) {
    return Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
  }
  static std::string SearXNG(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) {
      Json item = Item(h, "url", "content");
      item["engine"] = "duckduckgo";
      item["score"] = 1.5;
      list.push_back(item);
    }
    return Json{{"query", "q"}, {"results", list}}.dump();
  }
  static std::string GLM(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Item(h, "link", "content"));
    return Json{{"id", "x"}, {"search_result", list}}.dump();
  }
  static std::string Baidu(const std::vector<FakeHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Item(h, "url", "content"));
    return Json{{"request_id", "x"}, {"references", list}}.dump();
  }

 private:
  void Serve(const NetFakeRequest&, NetFakeConn& conn) {
    std::pair<int, std::string> reply{500, R"({"error":"no reply scripted"})"};
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    conn.Respond(reply.first, {{"Content-Type", "application/json"}}, reply.second);
  }

  std::mutex mu_;
  std::deque<std::pair<int, std::string>> script_;
  NetFakeServer server_;
};

}  // namespace velmor::testfakes
