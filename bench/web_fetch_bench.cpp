// web_fetch of a 1 MB HTML page from a loopback server, conversion to
// Markdown included, against curl fetching the same page from the same
// server.
//
//   web_fetch_bench [fetches]
//
// The server sends a response built once (status line, headers and page),
// so it costs both sides the same: a write of 1 MB. Both fetch the page
// `fetches` times over one kept-alive connection. curl is one process given
// the address that many times; its figure is the mean of the transfer
// times it reports itself (-w %{time_total}), which leaves out starting
// the process (that start, spread over the fetches, is printed beside).
// Also printed, to show where web_fetch's time goes: web_fetch of the same
// bytes served as text/plain (fetch, cut and JSON answer, no conversion),
// and the conversion alone (the start of the page that the kept 50,000
// characters need, and the whole page for comparison).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/net_fake_server.h"
#include "webtools/html_markdown.h"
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

std::string Response(std::string_view type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mean milliseconds per call of f over n calls.
template <typename F>
double PerCall(int n, F&& f) {
  double start = Now();
  for (int i = 0; i < n; ++i) f();
  return (Now() - start) * 1000 / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  velmor::net::GlobalInit();
  const std::string page = Page();
  const std::string as_html = Response("text/html; charset=utf-8", page);
  // A leading line break keeps web_fetch from reading it as HTML anyway.
  const std::string as_text = Response("text/plain; charset=utf-8", "\n" + page);
  velmor::testfakes::NetFakeServer server(
      [&](const velmor::testfakes::NetFakeRequest& req, velmor::testfakes::NetFakeConn& conn) {
        conn.Write(req.target == "/page.txt" ? as_text : as_html);
      });
  std::string url = server.URL("/page.html");

  auto tool = velmor::webtools::NewWebFetchToolWithConfig(50000, "", "markdown", 10485760,
                                                          {"127.0.0.1"});
  if (!tool) {
    std::fprintf(stderr, "%s\n", tool.error().Message().c_str());
    return 1;
  }
  auto fetch = [&](const std::string& address) {
    auto r = (*tool)->Execute(velmor::core::Context(), {{"url", address}});
    if (!r || r->IsError) {
      std::fprintf(stderr, "web_fetch failed: %s\n", r ? r->ForLLM.c_str() : "no result");
      std::exit(1);
    }
  };
  fetch(url);  // warm-up
  double fetch_ms = PerCall(n, [&] { fetch(url); });
  std::string text_url = server.URL("/page.txt");
  fetch(text_url);
  double plain_ms = PerCall(n, [&] { fetch(text_url); });
  double head_ms = PerCall(n, [&] { velmor::webtools::HtmlToMarkdownPrefix(page, 50000); });
  double whole_ms = PerCall(std::max(1, n / 10), [&] { (void)velmor::webtools::HtmlToMarkdown(page); });

  std::string cmd = "curl -s -w '%{time_total}\\n'";
  for (int i = 0; i < n; ++i) cmd += " -o /dev/null";
  for (int i = 0; i < n; ++i) cmd += " " + url;
  std::system(("curl -s -o /dev/null " + url).c_str());  // warm-up
  double start = Now();
  FILE* out = popen(cmd.c_str(), "r");
  double transfer_s = 0;
  int transfers = 0;
  double t = 0;
  while (out != nullptr && std::fscanf(out, "%lf", &t) == 1) {
    transfer_s += t;
    ++transfers;
  }
  int rc = out != nullptr ? pclose(out) : -1;
  double curl_wall_ms = (Now() - start) * 1000 / n;
  if (rc != 0 || transfers != n) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  double curl_ms = transfer_s * 1000 / transfers;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load       %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("web_fetch  page=%.2f MB fetches=%d per_fetch=%.2f ms (conversion included)\n",
              page.size() / 1e6, n, fetch_ms);
  std::printf("  of which fetch+JSON (same bytes as text/plain) %.2f ms, conversion of the start "
              "%.2f ms (whole page %.2f ms)\n",
              plain_ms, head_ms, whole_ms);
  std::printf("curl       page=%.2f MB fetches=%d per_fetch=%.2f ms (its transfer time; "
              "%.2f ms with its start-up spread over the fetches)\n",
              page.size() / 1e6, n, curl_ms, curl_wall_ms);
  std::printf("ratio      web_fetch/curl = %.2f\n", fetch_ms / curl_ms);
  return 0;
}
