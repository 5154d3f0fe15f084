#!/usr/bin/env bash
# HtmlToMarkdown against turndown (npm, on Node) over the same pages, in one
# run: throughput and peak memory side by side.
#   bench/html_markdown.sh [folder] [rounds]
# Builds html_markdown_bench in build/bench (Release) when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-/usr/share/doc/python3.11/html}
rounds=${2:-3}
if [ ! -x build/bench/bench/html_markdown_bench ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON \
    -DVELMOR_BUILD_TESTS=OFF -DVELMOR_WEB_UI=OFF -DVELMOR_WINDOW=OFF >/dev/null
  cmake --build build/bench --target html_markdown_bench >/dev/null
fi
if [ ! -d bench/turndown/node_modules ]; then
  (cd bench/turndown && npm ci --silent --no-audit --no-fund)
fi
build/bench/bench/html_markdown_bench "$folder" "$rounds"
node bench/turndown/turndown_bench.mjs "$folder" "$rounds"
