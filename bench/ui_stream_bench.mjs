// How smoothly the chat screen draws a long streamed answer.
//
// Drives the real program and the fake model in headless Chromium: signs in,
// sends one long message (the fake model echoes it back in 4-character
// pieces, so the answer streams as many "message.update" frames), and while
// it streams records the page's long tasks (PerformanceObserver "longtask",
// tasks over 50 ms) and the longest gap between two animation frames.
// Prints figures only; never fails.
//
// Run (after building velmor and the fakes, e.g. into build/default, and
// `npm ci` in tests/e2e, whose node_modules this reuses):
//   VELMOR_BIN=build/default/velmor \
//   VELMOR_FAKE_ACCOUNT=build/default/tests/velmor-fake-account \
//   VELMOR_FAKE_MODEL=build/default/tests/velmor-fake-model \
//   node bench/ui_stream_bench.mjs [characters, default 20000]
// The three paths default to build/default as above.
import { finishFirstRun, signIn, startGroup } from "../tests/e2e/harness.mjs";

const characters = Number(process.argv[2] ?? 20_000);

async function main() {
  const group = await startGroup("bench");
  try {
    const page = group.page;
    let updates = 0;
    page.on("websocket", (ws) =>
      ws.on("framereceived", (f) => {
        if (String(f.payload).includes('"type":"message.update"')) updates += 1;
      }),
    );
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page);

    // Words of varied length, so the answer is a real paragraph of text.
    const words = ["поток", "ответ", "markdown", "строка", "и", "проверка", "символы", "длинный"];
    let message = "";
    for (let i = 0; message.length < characters; i++) message += words[i % words.length] + " ";
    message = message.slice(0, characters).trimEnd();
    const expected = "fake reply: " + message;

    await page.evaluate(() => {
      // streamStart: when the answer's bubble first appears; figures after
      // it are the stream's own, those before it belong to sending the
      // (equally long) question.
      const probe = { longTasks: [], maxGap: 0, maxGapStream: 0, frames: 0, running: true, streamStart: null };
      window.__bench = probe;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) probe.longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask" });
      new MutationObserver((_, observer) => {
        if (document.querySelector(".bubble-assistant .markdown")) {
          probe.streamStart = performance.now();
          observer.disconnect();
        }
      }).observe(document.body, { childList: true, subtree: true });
      let last = performance.now();
      const tick = (now) => {
        probe.maxGap = Math.max(probe.maxGap, now - last);
        if (probe.streamStart !== null && last >= probe.streamStart) {
          probe.maxGapStream = Math.max(probe.maxGapStream, now - last);
        }
        last = now;
        probe.frames += 1;
        if (probe.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });

    const box = page.getByRole("textbox", { name: "Сообщение" });
    await box.fill(message);
    const started = Date.now();
    await box.press("Enter");
    await page.waitForFunction(
      (text) => {
        const all = document.querySelectorAll(".bubble-assistant .markdown");
        const last = all[all.length - 1];
        return (
          last !== undefined &&
          last.textContent.trim() === text &&
          document.querySelector('[aria-label="Помощник печатает"]') === null
        );
      },
      expected,
      { timeout: 300_000, polling: 200 },
    );
    const elapsed = Date.now() - started;
    const probe = await page.evaluate(() => {
      window.__bench.running = false;
      return window.__bench;
    });
    const figures = (tasks) => {
      const d = tasks.map((t) => t.duration);
      const longest = d.length ? Math.max(...d) : 0;
      const total = d.reduce((a, b) => a + b, 0);
      return `${d.length} (longest ${longest.toFixed(1)} ms, total ${total.toFixed(1)} ms)`;
    };
    const streamStart = probe.streamStart ?? 0;
    console.log(`answer characters:        ${expected.length}`);
    console.log(`message.update frames:    ${updates}`);
    console.log(`stream to last draw:      ${elapsed} ms`);
    console.log(`animation frames seen:    ${probe.frames}`);
    console.log(`longest frame gap:        ${probe.maxGap.toFixed(1)} ms overall, ${probe.maxGapStream.toFixed(1)} ms while streaming`);
    console.log(`long tasks (>50 ms):      ${figures(probe.longTasks)}`);
    console.log(`  before the answer:      ${figures(probe.longTasks.filter((t) => t.start < streamStart))}`);
    console.log(`  while streaming:        ${figures(probe.longTasks.filter((t) => t.start >= streamStart))}`);
  } finally {
    await group.stop();
  }
}

main().catch((err) => {
  console.log(`ui_stream_bench: no figures: ${err?.message ?? err}`);
});
