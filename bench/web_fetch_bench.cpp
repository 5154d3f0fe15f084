// web_fetch of a 1 MB HTML page from a loopback server, conversion to
// Markdown included, against curl fetching the same page from the same
// server.
//
//   web_fetch_bench [fetches] [rounds]
//
// The server sends a response built once (status line, headers and page),
// so it costs both sides the same: a write of 1 MB. Both fetch the page
// `fetches` times over one kept-alive connection, in each of `rounds`
// rounds that take turns (web_fetch, curl, web_fetch, ...), so that a
// burst of load on this shared machine falls on both sides; every figure
// is the median of the rounds. curl is one process given the address that
// many times; its figure is the mean of the transfer times it reports
// itself (-w %{time_total}), which leaves out starting the process (that
// start, spread over the fetches, is printed beside).
// Also printed, to show where web_fetch's time goes: web_fetch of the same
// bytes served as text/plain (fetch, cut and JSON answer, no conversion);
// the conversion alone (the start of the page that the kept 50,000 bytes
// of text need, with its processor time, and the whole page for
// comparison); and MyHTML's parse alone of the page's shortest start whose
// text is longer than those 50,000 bytes: the least any conversion built
// on that parser spends.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <myhtml/api.h>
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

// Processor time of this thread, in seconds.
double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The shortest start of the page, cut before a "<", whose Markdown is
// longer than `want` bytes (found by halving).
size_t NeededStart(const std::string& page, size_t want) {
  std::vector<size_t> cuts;
  for (size_t i = page.find('<'); i != std::string::npos; i = page.find('<', i + 1)) cuts.push_back(i);
  cuts.push_back(page.size());
  size_t lo = 0;
  size_t hi = cuts.size() - 1;  // cuts[hi] is long enough
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto md = velmor::webtools::HtmlToMarkdown(std::string_view(page).substr(0, cuts[mid]));
    if (md && md->size() > want) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return cuts[hi];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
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
  std::string text_url = server.URL("/page.txt");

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
  // curl's mean transfer time in ms and its wall time per fetch, or -1.
  std::string cmd = "curl -s -w '%{time_total}\\n'";
  for (int i = 0; i < n; ++i) cmd += " -o /dev/null";
  for (int i = 0; i < n; ++i) cmd += " " + url;
  auto curl = [&](double& wall_ms) {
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
    wall_ms = (Now() - start) * 1000 / n;
    return rc == 0 && transfers == n ? transfer_s * 1000 / transfers : -1.0;
  };

  // MyHTML alone on the start the kept text needs.
  const size_t needed = NeededStart(page, 50000);
  myhtml_t* myhtml = myhtml_create();
  myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, myhtml);

  fetch(url);  // warm-up
  fetch(text_url);
  std::system(("curl -s -o /dev/null " + url).c_str());
  std::vector<double> fetch_ms, curl_ms, curl_wall_ms, plain_ms, head_ms, head_cpu_ms, whole_ms,
      parse_ms, ratio;
  for (int r = 0; r < rounds; ++r) {
    fetch_ms.push_back(PerCall(n, [&] { fetch(url); }));
    double wall = 0;
    double c = curl(wall);
    if (c < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_ms.push_back(c);
    curl_wall_ms.push_back(wall);
    ratio.push_back(fetch_ms.back() / c);
    plain_ms.push_back(PerCall(n, [&] { fetch(text_url); }));
    double cpu = ThreadCPU();
    head_ms.push_back(PerCall(n, [&] { velmor::webtools::HtmlToMarkdownPrefix(page, 50000); }));
    head_cpu_ms.push_back((ThreadCPU() - cpu) * 1000 / n);
    parse_ms.push_back(PerCall(n, [&] { myhtml_parse(tree, MyENCODING_UTF_8, page.data(), needed); }));
    whole_ms.push_back(
        PerCall(std::max(1, n / 10), [&] { (void)velmor::webtools::HtmlToMarkdown(page); }));
  }
  myhtml_tree_destroy(tree);
  myhtml_destroy(myhtml);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load       %.2f %.2f %.2f (after the run)\n", load[0], load[1], load[2]);
  std::printf("web_fetch  page=%.2f MB fetches=%d rounds=%d per_fetch=%.2f ms (conversion included)\n",
              page.size() / 1e6, n, rounds, Median(fetch_ms));
  std::printf("  fetch+JSON alone (same bytes as text/plain) %.2f ms\n", Median(plain_ms));
  std::printf("  conversion of the start %.2f ms (processor %.2f ms; whole page %.2f ms)\n",
              Median(head_ms), Median(head_cpu_ms), Median(whole_ms));
  std::printf("  MyHTML parse alone of the start the text needs (%.1f KB) %.2f ms\n", needed / 1e3,
              Median(parse_ms));
  std::printf("curl       page=%.2f MB fetches=%d per_fetch=%.2f ms (its transfer time; "
              "%.2f ms with its start-up spread over the fetches)\n",
              page.size() / 1e6, n, Median(curl_ms), Median(curl_wall_ms));
  std::printf("ratio      web_fetch/curl = %.2f (median of the rounds' ratios; each:", Median(ratio));
  for (double x : ratio) std::printf(" %.2f", x);
  std::printf(")\n");
  return 0;
}
