// How smoothly the chat screen draws a long streamed answer.
//
// Drives the real program and the fake model in headless Chromium: signs in,
// makes three tool calls (write, edit with its diff open, list a folder) so
// tool lines are on screen (not with --no-tools), sends one long message (the fake model echoes it back in pieces of a few
// characters, so the answer streams as many "message.update" frames), and
// from the first frame of the answer to its last draw records the page's
// long tasks (PerformanceObserver "longtask", tasks over 50 ms) and every
// gap between two animation frames. The figures to read: the longest frame
// gap while streaming, the gaps longer than two frame intervals (33 ms at
// 60 Hz), and the long tasks while streaming. Prints figures only; never
// fails.
//
// The page is driven over a bare DevTools connection that uses only the
// Page and Runtime domains, so it runs as it does for a user. `--playwright`
// drives it through playwright-core instead, whose always-on network events
// copy every WebSocket frame (here: the whole answer so far) out of the
// page; that costs the page's main thread about a millisecond per frame on
// a small machine and makes a harsher test.
//
// Run (after building velmor and the fakes, e.g. into build/default, and
// `npm ci` in tests/e2e, whose node_modules this reuses):
//   VELMOR_BIN=build/default/velmor \
//   VELMOR_FAKE_ACCOUNT=build/default/tests/velmor-fake-account \
//   VELMOR_FAKE_MODEL=build/default/tests/velmor-fake-model \
//   node bench/ui_stream_bench.mjs [--playwright] [--blocks | --code] [--no-tools] [answer characters, default 20000] [piece size, default 10]
// The three paths default to build/default as above. The defaults stream a
// 20,000-character answer in 2,000 updates, as one paragraph (the costliest
// shape to lay out again and again); --blocks makes it short paragraphs,
// lists, code and tables; --code makes it one long Python block (coloured
// by the highlighter as it grows) and a closing paragraph. Node 20 needs
// --experimental-websocket for the bare connection; the bench restarts
// itself with it when needed.
//
// VELMOR_BENCH_TRACE=<file> also writes a Chromium performance trace of the
// stream (open it in the browser's performance panel) and prints the
// renderer's busiest event kinds; VELMOR_BENCH_PROFILE=<file> writes a
// JavaScript CPU profile (.cpuprofile) of it and prints the functions with
// the most time of their own. Both slow the page down a little.
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { CHROMIUM_ARGS, DEMO, paths, startBackend, startGroup } from "../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const usePlaywright = args.includes("--playwright");
const asCode = args.includes("--code");
// Both shapes end with a paragraph of their own that tells the last draw.
const asBlocks = args.includes("--blocks") || asCode;
const withTools = !args.includes("--no-tools");
const numbers = args.filter((a) => !a.startsWith("--"));
const characters = Number(numbers[0] ?? 20_000);
const piece = Number(numbers[1] ?? 10);
const tracePath = process.env.VELMOR_BENCH_TRACE ?? "";
const profilePath = process.env.VELMOR_BENCH_PROFILE ?? "";
// One frame interval at 60 Hz. Gaps are multiples of it give or take a
// little jitter; a gap counts as too long from three intervals on.
const FRAME_MS = 1000 / 60;
const SLOW_GAP_MS = 2.5 * FRAME_MS;
const PREFIX = "fake reply: ";
const LIMIT_MS = 300_000;

const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "blink.user_timing",
  "v8.execute",
].join(",");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs in the page before its own scripts: counts the answer's updates and
// notes when its first frame arrived.
const PAGE_PROBE = `
  window.__benchUpdates = 0;
  window.__benchFirstFrame = null;
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (typeof event.data !== "string") return;
        const head = event.data.slice(0, 40);
        const update = head.includes('"message.update"');
        if (update) window.__benchUpdates += 1;
        if (window.__benchFirstFrame === null && (update || head.includes('"message.create"'))) {
          window.__benchFirstFrame = performance.now();
        }
      });
    }
  };
`;

// A DevTools session on one page over a WebSocket of its own.
async function connect(url) {
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error(`cannot connect to ${url}`));
  });
  let next = 0;
  const waiting = new Map();
  const listeners = new Map();
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.id !== undefined) {
      const call = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) call?.reject(new Error(`${call.method}: ${message.error.message}`));
      else call?.resolve(message.result);
      return;
    }
    for (const listener of listeners.get(message.method) ?? []) listener(message.params);
  };
  return {
    send(method, params = {}) {
      const id = ++next;
      socket.send(JSON.stringify({ id, method, params }));
      return new Promise((resolve, reject) => waiting.set(id, { method, resolve, reject }));
    },
    on(event, listener) {
      listeners.set(event, [...(listeners.get(event) ?? []), listener]);
    },
    close: () => socket.close(),
  };
}

// The program, the fakes and Chromium with a page on the program, driven
// by a bare DevTools connection. `evaluate(fn, arg)` runs fn(arg) in the
// page and returns its (awaited) value.
async function openBare() {
  const backend = await startBackend("bench", { chunk: piece });
  let browser = null;
  let session = null;
  const stop = async () => {
    session?.close();
    if (browser && browser.exitCode === null && browser.signalCode === null) {
      const gone = new Promise((resolve) => browser.once("exit", resolve));
      browser.kill("SIGTERM");
      await gone;
    }
    await backend.stop();
  };
  try {
    browser = spawn(
      paths.chromium,
      [
        "--headless",
        ...CHROMIUM_ARGS,
        "--window-size=1200,800",
        "--lang=ru-RU",
        "--remote-debugging-port=0",
        `--user-data-dir=${path.join(backend.root, "profile")}`,
        "about:blank",
      ],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    const endpoint = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error("chromium did not start")), 30_000);
      browser.stderr.on("data", (chunk) => {
        text += chunk;
        const m = /DevTools listening on (ws:\/\/\S+)/.exec(text);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      browser.once("exit", () => reject(new Error(`chromium ended before starting:\n${text}`)));
    });
    const list = await (await fetch(`http://${new URL(endpoint).host}/json/list`)).json();
    session = await connect(list.find((t) => t.type === "page").webSocketDebuggerUrl);
    const evaluate = async (fn, arg) => {
      const { result, exceptionDetails } = await session.send("Runtime.evaluate", {
        expression: `(${fn})(${JSON.stringify(arg)})`,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    };
    const loaded = async (url) => {
      const load = new Promise((resolve) => session.on("Page.loadEventFired", resolve));
      await session.send("Page.navigate", { url });
      await load;
    };
    await session.send("Page.enable");
    await session.send("Page.addScriptToEvaluateOnNewDocument", { source: PAGE_PROBE });
    await loaded(backend.url);
    return { evaluate, session, reload: () => loaded(backend.url), stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// The same through playwright-core.
async function openPlaywright() {
  const group = await startGroup("bench", { chunk: piece });
  try {
    const page = group.page;
    await page.addInitScript(PAGE_PROBE);
    await page.goto(group.url);
    return {
      evaluate: (fn, arg) => page.evaluate(fn, arg),
      session: await group.context.newCDPSession(page),
      reload: () => page.reload(),
      stop: () => group.stop(),
    };
  } catch (err) {
    await group.stop();
    throw err;
  }
}

async function until(evaluate, fn, arg, what) {
  const end = Date.now() + LIMIT_MS;
  while (!(await evaluate(fn, arg))) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

async function startTrace(session) {
  const events = [];
  session.on("Tracing.dataCollected", (e) => events.push(...e.value));
  await session.send("Tracing.start", { categories: TRACE_CATEGORIES, transferMode: "ReportEvents" });
  return async () => {
    const complete = new Promise((resolve) => session.on("Tracing.tracingComplete", resolve));
    await session.send("Tracing.end");
    await complete;
    return events;
  };
}

// Total and longest duration per event name on the renderer's main thread,
// counting only the outermost of nested events of the same name.
function busiest(events) {
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  if (!main) return [];
  const byName = new Map();
  const own = events
    .filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X" && typeof e.dur === "number")
    .sort((a, b) => a.ts - b.ts);
  for (const e of own) {
    const entry = byName.get(e.name) ?? { name: e.name, count: 0, total: 0, longest: 0, end: -Infinity };
    byName.set(e.name, entry);
    if (e.ts < entry.end) continue;
    entry.end = e.ts + e.dur;
    entry.count += 1;
    entry.total += e.dur / 1000;
    entry.longest = Math.max(entry.longest, e.dur / 1000);
  }
  return [...byName.values()].sort((a, b) => b.total - a.total).slice(0, 14);
}

async function main() {
  const browser = usePlaywright ? await openPlaywright() : await openBare();
  const { evaluate } = browser;
  try {
    // Signed in, first run done (nothing but the internet allowed), chat
    // screen up and connected.
    await evaluate(async (demo) => {
      const post = (method, route, body) =>
        fetch(route, {
          method,
          credentials: "same-origin",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
      const login = await post("POST", "/api/auth/login", demo);
      if (!login.ok) throw new Error(`sign-in: ${login.status}`);
      const settings = await post("PUT", "/api/settings", { access_level: "files_and_internet" });
      if (!settings.ok) throw new Error(`settings: ${settings.status}`);
      localStorage.setItem("velmor_onboarding_done", "1");
    }, DEMO);
    await browser.reload();
    await until(evaluate, () => document.body.innerText.includes("на связи"), null, "the chat screen");

    // Three answers with tool lines above the stream (a write, an edit whose
    // diff is open, a folder listing), as a conversation where the
    // assistant has been working has them.
    const type = (text) =>
      evaluate((t) => {
        const box = document.querySelector('textarea[aria-label="Сообщение"]');
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, t);
        box.dispatchEvent(new Event("input", { bubbles: true }));
      }, text);
    const enter = () =>
      evaluate(() => {
        const box = document.querySelector('textarea[aria-label="Сообщение"]');
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      });
    for (const [text, answer] of !withTools ? [] : [
      ['/tool write_file {"path":"bench.txt","content":"один\\nдва\\n"}', "Результат: File written"],
      ['/tool edit_file {"path":"bench.txt","old_text":"два","new_text":"три"}', "Результат: File edited"],
      ['/tool list_dir {"path":"."}', "Результат:"],
    ]) {
      const before = await evaluate(() => document.querySelectorAll(".bubble-assistant .markdown").length);
      await type(text);
      await sleep(100);
      await enter();
      await until(
        evaluate,
        ({ before, answer }) => {
          const all = document.querySelectorAll(".bubble-assistant .markdown");
          return (
            all.length > before &&
            all[all.length - 1].textContent.trim().startsWith(answer) &&
            document.querySelector('[aria-label="Помощник печатает"]') === null
          );
        },
        { before, answer },
        "a tool call's answer",
      );
    }
    const toolLines = await evaluate(() => {
      document.querySelectorAll(".tool-line details")[0]?.setAttribute("open", "");
      // The figures count from the measured answer on.
      window.__benchUpdates = 0;
      window.__benchFirstFrame = null;
      return document.querySelectorAll(".tool-line").length;
    });

    // Words of varied length, so the answer is a real paragraph of text;
    // with --blocks, short paragraphs, lists, code and tables instead.
    const words = ["поток", "ответ", "markdown", "строка", "и", "проверка", "символы", "длинный"];
    const blocks = [
      (i) => `Абзац ${i}: **${words[i % 8]}** и \`${words[(i + 3) % 8]}\` ${words.join(" ")}.\n\n`,
      (i) => `- ${words[i % 8]} один\n- ${words[(i + 1) % 8]} два\n- [ссылка](https://example.com/${i})\n\n`,
      (i) => `\`\`\`\nconst n${i} = ${i};\nconsole.log(n${i});\n\`\`\`\n\n`,
      (i) => `| ${words[i % 8]} | ${i} |\n|---|---|\n| a | b |\n\n`,
    ];
    // Blocks end with a paragraph of their own, so the last draw can be
    // told by its text.
    const END = "\n\nконец";
    const wanted = Math.max(1, characters - PREFIX.length - (asBlocks ? END.length : 0));
    // With --code: lines of Python of the usual kinds (definitions,
    // strings, numbers, comments, calls) in one fenced block.
    const python = [
      (i) => `def step_${i}(value, factor=${i % 7}):\n`,
      (i) => `    """Шаг ${i}: ${words[i % 8]}."""\n`,
      (i) => `    result = [x * factor for x in range(${i}) if x % 2 == 0]  # ${words[(i + 2) % 8]}\n`,
      (i) => `    return {"name": "${words[(i + 5) % 8]}", "total": sum(result) + ${i}.5}\n\n`,
    ];
    let message = asCode ? "Код:\n\n```python\n" : "";
    for (let i = 0; message.length < wanted - (asCode ? 4 : 0); i++) {
      if (asCode) message += python[i % python.length](i);
      else message += asBlocks ? blocks[i % blocks.length](i) : words[i % words.length] + " ";
    }
    if (asCode) message = message.slice(0, wanted - 4).trimEnd() + "\n```";
    message = message.slice(0, wanted).trimEnd() + (asBlocks ? END : "");
    const expected = asBlocks ? "конец" : PREFIX + message;

    // The question goes into the composer the way typing would put it.
    await evaluate((text) => {
      const box = document.querySelector('textarea[aria-label="Сообщение"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, text);
      box.dispatchEvent(new Event("input", { bubbles: true }));
    }, message);
    await evaluate((text) => {
      window.__benchExpected = text;
    }, expected);
    await sleep(300);
    await evaluate(() => {
      const probe = { longTasks: [], gaps: [], maxGap: 0, frames: 0, running: true };
      window.__bench = probe;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) probe.longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask" });
      let last = performance.now();
      const tick = (now) => {
        probe.maxGap = Math.max(probe.maxGap, now - last);
        const first = window.__benchFirstFrame;
        if (first !== null && last >= first) probe.gaps.push(now - last);
        last = now;
        probe.frames += 1;
        if (probe.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const stopTrace = tracePath ? await startTrace(browser.session) : null;
    if (profilePath) {
      await browser.session.send("Profiler.enable");
      await browser.session.send("Profiler.setSamplingInterval", { interval: 200 });
      await browser.session.send("Profiler.start");
    }
    const started = Date.now();
    await evaluate(() => {
      const box = document.querySelector('textarea[aria-label="Сообщение"]');
      box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    });
    // Polled while the answer streams, so it stays cheap: the text is
    // compared only once the typing indicator is gone. With --blocks the
    // drawn text differs from the source; its last paragraph tells.
    await until(
      evaluate,
      () => {
        if (document.querySelector('[aria-label="Помощник печатает"]') !== null) return false;
        const all = document.querySelectorAll(".bubble-assistant .markdown");
        const last = all[all.length - 1];
        if (last === undefined) return false;
        if (window.__benchExpected === "конец") return last.lastElementChild?.textContent === "конец";
        return last.textContent.trim() === window.__benchExpected;
      },
      null,
      "the whole answer",
    );
    const elapsed = Date.now() - started;
    const probe = await evaluate(() => {
      window.__bench.running = false;
      const el = document.querySelector(".messages");
      return {
        ...window.__bench,
        updates: window.__benchUpdates,
        firstFrame: window.__benchFirstFrame,
        below: el.scrollHeight - el.clientHeight - el.scrollTop,
      };
    });
    const trace = stopTrace ? await stopTrace() : null;
    const profile = profilePath ? (await browser.session.send("Profiler.stop")).profile : null;

    const figures = (tasks) => {
      const d = tasks.map((t) => t.duration);
      const longest = d.length ? Math.max(...d) : 0;
      const total = d.reduce((a, b) => a + b, 0);
      return `${d.length} (longest ${longest.toFixed(1)} ms, total ${total.toFixed(1)} ms)`;
    };
    const streamStart = probe.firstFrame ?? Infinity;
    const gaps = probe.gaps;
    const sorted = [...gaps].sort((a, b) => a - b);
    const median = sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
    const longestGap = sorted.length ? sorted[sorted.length - 1] : 0;
    const slow = gaps.filter((g) => g > SLOW_GAP_MS);
    // How many gaps were 1, 2, 3 and 4 or more frame intervals long.
    const spread = [0, 0, 0, 0];
    for (const g of gaps) spread[Math.min(3, Math.max(0, Math.round(g / FRAME_MS) - 1))] += 1;
    console.log(`driver:                   ${usePlaywright ? "playwright-core" : "bare DevTools connection"}`);
    console.log(
      `answer characters:        ${PREFIX.length + message.length} (pieces of ${piece}${asCode ? ", one Python block" : asBlocks ? ", Markdown blocks" : ", one paragraph"})`,
    );
    console.log(`tool lines on screen:     ${toolLines}`);
    console.log(`message.update frames:    ${probe.updates}`);
    console.log(`send to last draw:        ${elapsed} ms`);
    console.log(`animation frames:         ${gaps.length} while streaming (median gap ${median.toFixed(1)} ms)`);
    console.log(`longest frame gap:        ${longestGap.toFixed(1)} ms while streaming (${probe.maxGap.toFixed(1)} ms overall)`);
    console.log(`gaps of 1/2/3/4+ frames:  ${spread.join(" / ")} while streaming`);
    console.log(
      `gaps over 2 frames:       ${slow.length} while streaming (longer than ${SLOW_GAP_MS.toFixed(1)} ms)` +
        (slow.length ? `: ${slow.map((g) => g.toFixed(0)).join(", ")} ms` : ""),
    );
    console.log(`long tasks (>50 ms):      ${figures(probe.longTasks)}`);
    console.log(`  before the answer:      ${figures(probe.longTasks.filter((t) => t.start < streamStart))}`);
    console.log(`  while streaming:        ${figures(probe.longTasks.filter((t) => t.start >= streamStart))}`);
    console.log(`left below the answer:    ${probe.below.toFixed(0)} px (0: scrolled to the bottom)`);
    if (trace) {
      writeFileSync(tracePath, JSON.stringify({ traceEvents: trace }));
      console.log(`trace:                    ${tracePath} (${trace.length} events); busiest on the main thread:`);
      for (const e of busiest(trace)) {
        console.log(
          `  ${e.name.padEnd(32)} ${String(e.count).padStart(6)}×  total ${e.total.toFixed(1).padStart(8)} ms  longest ${e.longest.toFixed(1).padStart(6)} ms`,
        );
      }
    }
    if (profile) {
      writeFileSync(profilePath, JSON.stringify(profile));
      console.log(`profile:                  ${profilePath}; most time of their own:`);
      for (const [name, ms] of selfTimes(profile)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${name}`);
    }
  } finally {
    await browser.stop();
  }
}

// Sampled time per function (name, file, line, column), its own only.
function selfTimes(profile) {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const frame = nodes.get(profile.samples[i]).callFrame;
    const name = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber + 1}:${frame.columnNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 16);
}

if (!usePlaywright && typeof WebSocket === "undefined") {
  // Node 20: the WebSocket client is behind a flag.
  const again = spawnSync(process.execPath, ["--experimental-websocket", "--no-warnings", ...process.argv.slice(1)], {
    stdio: "inherit",
  });
  process.exitCode = again.status ?? 0;
} else {
  main().catch((err) => {
    console.log(`ui_stream_bench: no figures: ${err?.message ?? err}`);
  });
}
