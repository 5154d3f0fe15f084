// HtmlToMarkdown over a folder of HTML pages (by default Debian's Python
// documentation): throughput and the process's peak memory.
//
//   html_markdown_bench [folder] [rounds]
//
// Pages are read from disk one at a time, as web_fetch gets them (and as the
// turndown side does); every round converts every page once. Prints one
// line: pages, megabytes, seconds, MB/s and the process's peak resident
// memory (getrusage, as turndown's side reports it).
// bench/html_markdown.sh runs it beside turndown.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webtools/html_markdown.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? argv[1] : "/usr/share/doc/python3.11/html";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<fs::path> pages;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".html") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  if (pages.empty()) {
    std::fprintf(stderr, "no .html pages under %s\n", root.c_str());
    return 1;
  }
  double seconds = 0;
  size_t bytes = 0;
  size_t out_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& p : pages) {
      // Read straight into one string of the file's size.
      std::string html(fs::file_size(p), '\0');
      std::ifstream in(p, std::ios::binary);
      in.read(html.data(), static_cast<std::streamsize>(html.size()));
      html.resize(static_cast<size_t>(in.gcount()));
      auto start = std::chrono::steady_clock::now();
      auto md = velmor::webtools::HtmlToMarkdown(html);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      bytes += html.size();
      if (md) out_bytes += md->size();
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("HtmlToMarkdown  pages=%zu rounds=%d input=%.1f MB output=%.1f MB time=%.2f s "
              "throughput=%.1f MB/s peak_rss=%.1f MB\n",
              pages.size(), rounds, bytes / 1e6, out_bytes / 1e6, seconds, bytes / 1e6 / seconds,
              ru.ru_maxrss / 1024.0);
  return 0;
}
