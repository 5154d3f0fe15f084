// web_fetch of a 1 MB HTML page from a loopback server, conversion to
// Markdown included, against curl fetching the same page from the same
// server.
//
//   web_fetch_bench [fetches]
//
// Both fetch the page `fetches` times over one kept-alive connection (curl:
// one process given the address that many times). Prints the time per
// fetch of each and their ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/net_fake_server.h"
#include "webtools/web_fetch.h"

namespace {

// About 1 MB of ordinary article markup.
std::string Page() {
  std::string html = "<!DOCTYPE html><html><head><title>Bench</title><style>p{}</style></head><body>"
                     "<nav class=\"menu\"><a href=\"/\">Home</a></nav><article>";
  int i = 0;
  while (html.size() < (1 << 20)) {
    ++i;
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Lorem ipsum <b>dolor</b> sit amet, "
            "<a href=\"/link/" + std::to_string(i) + "\">consectetur</a> adipiscing elit, sed do "
            "<i>eiusmod</i> tempor incididunt ut labore et dolore magna aliqua.</p>"
            "<ul><li>one</li><li>two <code>x</code></li></ul><table><tr><td>a</td><td>" +
            std::to_string(i) + "</td></tr></table>";
  }
  return html + "</article></body></html>";
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  velmor::net::GlobalInit();
  const std::string page = Page();
  velmor::testfakes::NetFakeServer server(
      [&](const velmor::testfakes::NetFakeRequest&, velmor::testfakes::NetFakeConn& conn) {
        conn.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, page);
      });
  std::string url = server.URL("/page.html");

  auto tool = velmor::webtools::NewWebFetchToolWithConfig(50000, "", "markdown", 10485760,
                                                          {"127.0.0.1"});
  if (!tool) {
    std::fprintf(stderr, "%s\n", tool.error().Message().c_str());
    return 1;
  }
  nlohmann::json args = {{"url", url}};
  (*tool)->Execute(velmor::core::Context(), args);  // warm-up
  double start = Now();
  for (int i = 0; i < n; ++i) {
    auto r = (*tool)->Execute(velmor::core::Context(), args);
    if (!r || r->IsError) {
      std::fprintf(stderr, "web_fetch failed: %s\n", r ? r->ForLLM.c_str() : "no result");
      return 1;
    }
  }
  double fetch_ms = (Now() - start) * 1000 / n;

  std::string cmd = "curl -s";
  for (int i = 0; i < n; ++i) cmd += " -o /dev/null";
  for (int i = 0; i < n; ++i) cmd += " " + url;
  std::system(("curl -s -o /dev/null " + url).c_str());  // warm-up
  start = Now();
  int rc = std::system(cmd.c_str());
  double curl_ms = (Now() - start) * 1000 / n;
  if (rc != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  std::printf("web_fetch  page=%.2f MB fetches=%d per_fetch=%.2f ms (conversion included)\n",
              page.size() / 1e6, n, fetch_ms);
  std::printf("curl       page=%.2f MB fetches=%d per_fetch=%.2f ms\n", page.size() / 1e6, n,
              curl_ms);
  std::printf("ratio      web_fetch/curl = %.2f\n", fetch_ms / curl_ms);
  return 0;
}
