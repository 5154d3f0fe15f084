// A fuzz target for HtmlToMarkdown (and for parsing in pieces, which must
// give the same text, and HtmlToMarkdownPrefix, whose text must be the
// start of it).
//
// Built with libFuzzer (clang -fsanitize=fuzzer) it is the usual
// LLVMFuzzerTestOneInput. Built as a plain program (the CTest case
// html_markdown_fuzz, which also runs in the sanitizer build) it drives
// itself: seeds of hostile markup, mutated at random (tags inserted, ranges
// cut and repeated, bytes flipped, seeds spliced) for a bounded time.
//
//   html_markdown_fuzz [--seconds N] [--seed S] [file...]   (files: extra seeds)
//
// A crash under the sanitizers leaves the input in html_markdown_fuzz_crash.html.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "webtools/html_markdown.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// Keeps an input whose texts disagree in html_markdown_fuzz_mismatch.html,
// then stops.
[[noreturn]] static void Mismatch(std::string_view html) {
  std::ofstream out("html_markdown_fuzz_mismatch.html", std::ios::binary);
  out << html;
  out.close();
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto md = velmor::webtools::HtmlToMarkdown(html);
  // Output stays within a fixed multiple of the input.
  if (md && md->size() > size * 128 + 4096) std::abort();
  // Parsed in small pieces, freeing what has been walked: the same text.
  auto pieces = velmor::webtools::HtmlToMarkdownInPieces(html, 64);
  if (md.has_value() != pieces.has_value() || (md && *md != *pieces)) Mismatch(html);
  // Converting only the start gives the start of the same text.
  if (md) {
    for (size_t want : {size_t{0}, md->size() / 4, md->size() / 2}) {
      auto head = velmor::webtools::HtmlToMarkdownPrefix(html, want, 32);
      if (head && (head->size() <= want || md->compare(0, head->size(), *head) != 0)) {
        Mismatch(html);
      }
    }
  }
  return 0;
}

#ifndef VELMOR_LIBFUZZER

namespace {

std::string g_current;

void SaveCurrent() {
  std::ofstream out("html_markdown_fuzz_crash.html", std::ios::binary);
  out << g_current;
}

const char* const kTokens[] = {
    "<div>", "</div>", "<p>", "</p>", "<b>", "</b>", "<i>", "<em>", "<strong>", "<s>", "<del>",
    "<a href=\"/x\">", "<a href=\"javascript:x\">", "</a>", "<img src=\"/i.png\" alt=\"[a]\">",
    "<img data-src=\"data:image/png;base64,AA\">", "<ul>", "</ul>", "<ol>", "</ol>", "<li>",
    "<blockquote>", "</blockquote>", "<pre>", "</pre>", "<code>", "</code>", "<table>", "<tr>",
    "<td>", "<th>", "</td>", "</table>", "<h1>", "<h6>", "</h1>", "<br>", "<hr>", "<script>",
    "</script>", "<style>", "<nav>", "<div class=\"cookie\">", "<div id=\"main-content\">",
    "<!--", "-->", "<!DOCTYPE html>", "<svg>", "<math>", "<template>", "<select><option>",
    "<textarea>", "<plaintext>", "<xmp>", "<iframe>", "<noembed>", "<noframes>", "<title>",
    "</title>", "<body class=\"menu\">", "<html id=nav>", "<frameset>", "<![CDATA[", "]]>",
    "<tbody>", "<caption>", "<font color=red>", "<nobr>", "<button>", "<li>x", "</p>", "&amp;", "&lt;", "&#x1F600;", "&#0;", "&notin", "&", "<", ">",
    "\"", "'", "=", "/>", "\n", "\t", "   ", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98\x80",
    "\0", "|", "[", "]", "(", ")", "*", "#", "-", "`", ">",
};

const char* const kSeeds[] = {
    "<html><head><title>t</title></head><body><h1>Title</h1><p>Some <b>bold</b> and <i>it</i>.</p>"
    "<ul><li>a<ul><li>b</li></ul></li></ul><ol><li>x</li></ol></body></html>",
    "<table><tr><th>Day</th><th>Hours</th></tr><tr><td>Mon</td><td><p>10</p></td></tr></table>",
    "<blockquote><p>one</p><blockquote><p>two</p></blockquote></blockquote><pre>  code\n</pre>",
    "<a href=\"/p\"><img src=\"/i.png\" alt=\"pic\"><br>Caption</a><a name=x>plain</a>",
    "<div class=\"menu\">m</div><div class=\"main-content sidebar\">kept</div><nav>n</nav>",
    "<p><b><i><a href='/x'>text<table><td>cell<ul><li>item<pre>code",
};

std::string Mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int ops = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < ops; ++i) {
    switch (pick(6)) {
      case 0:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 1: {  // cut a range
        size_t a = pick(s.size() + 1), len = pick(64);
        if (a < s.size()) s.erase(a, len);
        break;
      }
      case 2: {  // repeat a range (nesting)
        size_t a = pick(s.size() + 1), len = 1 + pick(32);
        if (a < s.size()) {
          std::string part = s.substr(a, len);
          size_t times = 1 + pick(pick(4) == 0 ? 3000 : 20);
          std::string rep;
          for (size_t t = 0; t < times && rep.size() < (1 << 20); ++t) rep += part;
          s.insert(a, rep);
        }
        break;
      }
      case 3:  // flip a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 4: {  // splice another seed
        const std::string& other = seeds[pick(seeds.size())];
        s.insert(pick(s.size() + 1), other.substr(pick(other.size() + 1)));
        break;
      }
      default: {  // a huge attribute
        s.insert(pick(s.size() + 1), "<a title=\"" + std::string(1 + pick(1 << 16), 'x') + "\">");
        break;
      }
    }
    if (s.size() > (4 << 20)) s.resize(4 << 20);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = 1;
  std::vector<std::string> seeds(std::begin(kSeeds), std::end(kSeeds));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::ifstream in(arg, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      seeds.push_back(ss.str());
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(SaveCurrent);
#endif
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  size_t bytes = 0;
  while (std::chrono::steady_clock::now() < end) {
    g_current = Mutate(seeds[rng() % seeds.size()], seeds, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(g_current.data()), g_current.size());
    ++runs;
    bytes += g_current.size();
    // Keep some mutants as seeds for deeper ones.
    if (rng() % 16 == 0 && g_current.size() < (64 << 10)) seeds.push_back(g_current);
  }
  std::printf("html_markdown_fuzz: %zu inputs, %.1f MB, no failure\n", runs, bytes / 1e6);
  return 0;
}

#endif
