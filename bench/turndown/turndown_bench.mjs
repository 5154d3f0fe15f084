// turndown (npm) over the same pages as html_markdown_bench, for comparison:
//   node bench/turndown/turndown_bench.mjs [folder] [rounds]
// Needs `npm ci` in bench/turndown once (bench/html_markdown.sh does it).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import TurndownService from 'turndown';

const root = process.argv[2] ?? '/usr/share/doc/python3.11/html';
const rounds = Math.max(1, Number(process.argv[3] ?? 3));

function pages(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) out.push(...pages(p));
    else if (st.isFile() && name.endsWith('.html')) out.push(p);
  }
  return out;
}

const list = pages(root);
const service = new TurndownService({ headingStyle: 'atx', codeBlockStyle: 'fenced' });
service.remove(['script', 'style', 'head', 'noscript', 'template', 'nav', 'footer', 'aside', 'header', 'form']);
let seconds = 0;
let bytes = 0;
let outBytes = 0;
for (let r = 0; r < rounds; r++) {
  for (const p of list) {
    const html = readFileSync(p, 'utf8');
    const start = process.hrtime.bigint();
    const md = service.turndown(html);
    seconds += Number(process.hrtime.bigint() - start) / 1e9;
    bytes += Buffer.byteLength(html);
    outBytes += Buffer.byteLength(md);
  }
}
const peak = process.resourceUsage().maxRSS / 1024;
console.log(
  `turndown        pages=${list.length} rounds=${rounds} input=${(bytes / 1e6).toFixed(1)} MB ` +
    `output=${(outBytes / 1e6).toFixed(1)} MB time=${seconds.toFixed(2)} s ` +
    `throughput=${(bytes / 1e6 / seconds).toFixed(1)} MB/s peak_rss=${peak.toFixed(1)} MB`,
);
