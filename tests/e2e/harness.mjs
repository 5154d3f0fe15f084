// Starts the real program with the fake account service and the fake model
// on free ports, each group of tests in a fresh data folder, and a headless
// Debian Chromium with a fresh profile. Everything started here is stopped in
// `stop()`, and on process exit if a test dies first.
//
// Paths come from the environment (CTest sets them):
//   VELMOR_BIN, VELMOR_FAKE_ACCOUNT, VELMOR_FAKE_MODEL  the three programs
//   VELMOR_NEXT_BIN, VELMOR_NEXT_VERSION                the program one release
//                                                       later, and its version
//   VELMOR_E2E_ARTIFACTS                                screenshots go here
//   VELMOR_CHROMIUM                                     default /usr/bin/chromium
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const defaultBuild = path.resolve(here, "../../build/default");

export const paths = {
  velmor: process.env.VELMOR_BIN ?? path.join(defaultBuild, "velmor"),
  fakeAccount: process.env.VELMOR_FAKE_ACCOUNT ?? path.join(defaultBuild, "tests/velmor-fake-account"),
  fakeModel: process.env.VELMOR_FAKE_MODEL ?? path.join(defaultBuild, "tests/velmor-fake-model"),
  velmorNext: process.env.VELMOR_NEXT_BIN ?? path.join(defaultBuild, "tests/velmor-next"),
  nextVersion: process.env.VELMOR_NEXT_VERSION ?? "99.0.0",
  artifacts: process.env.VELMOR_E2E_ARTIFACTS ?? path.join(defaultBuild, "e2e-artifacts"),
  chromium: process.env.VELMOR_CHROMIUM ?? "/usr/bin/chromium",
};

export const DEMO = { email: "demo@velmor.test", password: "demo" };

// How long a start-up line may take to appear before the start counts as
// failed (a guard against hanging forever, not a measurement).
const START_LIMIT_MS = 30_000;
const STOP_LIMIT_MS = 10_000;

const live = new Set();
process.on("exit", () => {
  for (const child of live) {
    try {
      child.kill("SIGKILL");
    } catch {
      // Already gone.
    }
  }
});

// Spawns `file` and resolves with the first match of `pattern` on the given
// stream; rejects when the process ends first or the limit passes.
function spawnAndWait(file, args, env, stream, pattern) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  live.add(child);
  let output = "";
  const collect = (chunk) => {
    output += chunk.toString();
    if (output.length > 200_000) output = output.slice(-100_000);
  };
  child.stdout.on("data", collect);
  child.stderr.on("data", collect);
  child.on("exit", () => live.delete(child));
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${path.basename(file)} did not start; output:\n${output}`));
    }, START_LIMIT_MS);
    const onData = (chunk) => {
      text += chunk.toString();
      const m = pattern.exec(text);
      if (m) {
        clearTimeout(timer);
        child[stream].off("data", onData);
        child.off("exit", onExit);
        resolve({ child, match: m, output: () => output });
      }
    };
    const onExit = (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} ended (${code ?? signal}) before starting; output:\n${output}`));
    };
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`${file}: ${err.message}`));
    });
    child[stream].on("data", onData);
    child.once("exit", onExit);
  });
}

// Ends a child with SIGTERM (SIGKILL if it lingers) and waits for it.
export async function terminate(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), STOP_LIMIT_MS);
  await done;
  clearTimeout(timer);
}

export async function startFakeAccount() {
  const { child, match } = await spawnAndWait(paths.fakeAccount, ["-port", "0"], {}, "stdout", /(http:\/\/\S+)\n/);
  return { child, base: match[1] };
}

// `chunk`: the echo streams in pieces of this many characters (the fake's
// own default when not given); `pace`: milliseconds before each piece.
export async function startFakeModel({ chunk, pace } = {}) {
  const args = ["-port", "0"];
  if (chunk !== undefined) args.push("-chunk", String(chunk));
  if (pace !== undefined) args.push("-pace", String(pace));
  const { child, match } = await spawnAndWait(paths.fakeModel, args, {}, "stdout", /(http:\/\/\S+)\n/);
  return { child, base: match[1] };
}

// The program headless on `port` (0 = any free one) with `home` as its data
// folder. `program` runs instead of the build's own file; `env` adds to or
// replaces the variables below.
export async function startVelmor({ home, port = 0, apiBase, llmBase, program = paths.velmor, env: extra = {} }) {
  const env = {
    VELMOR_HOME: home,
    VELMOR_API_BASE: apiBase,
    VELMOR_LLM_BASE_URL: llmBase,
    HOME: home,
    // xdg-open must never run a real program from a test.
    BROWSER: "true",
    // Nor is the built-in update server asked.
    VELMOR_UPDATE_DISABLED: "1",
    ...extra,
  };
  const { child, match, output } = await spawnAndWait(
    program,
    ["-headless", "-port", String(port)],
    env,
    "stdout",
    PAGE_ADDRESS,
  );
  // `url` is the page's first address (it carries the launch secret, which
  // the page keeps as a cookie); `origin` the backend's own.
  return { child, url: match[1], origin: match[2], port: Number(match[3]), secret: match[4], output };
}

// The line the headless program prints with the page's address.
export const PAGE_ADDRESS = /Откройте Velmor в браузере: ((http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]{64}))\n/;

// Chromium's flags for this machine: no sandbox as root, no GPU, and no
// background connections, which the closed network refuses.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: paths.chromium,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1200, height: 800 },
    locale: "ru-RU",
    colorScheme: "light",
  });
}

// The fakes and the program in a fresh data folder under `group.root`.
// `stopVelmor()` and `startVelmor()` restart the program on the same port
// with the same folder; `stop()` ends everything and removes the folder.
// `options.chunk` and `options.pace` go to the fake model; `options.velmor`
// (port, program, env) to `startVelmor`.
export async function startBackend(name, { chunk, pace, velmor = {} } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), `velmor-e2e-${name}-`));
  const home = path.join(root, "home");
  mkdirSync(home);
  const group = { root, home, children: [], context: null };
  group.stop = async () => {
    if (group.context) await group.context.close().catch(() => {});
    await terminate(group.velmor?.child);
    for (const c of group.children) await terminate(c);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const account = await startFakeAccount();
    group.children.push(account.child);
    const model = await startFakeModel({ chunk, pace });
    group.children.push(model.child);
    group.apiBase = account.base.replace(/\/$/, "");
    group.llmBase = model.base.replace(/\/$/, "");
    group.velmor = await startVelmor({ ...velmor, home, apiBase: group.apiBase, llmBase: group.llmBase });
    group.url = group.velmor.url;
    group.stopVelmor = () => terminate(group.velmor.child);
    // The same secret, as after an update's restart, so the open page
    // goes on working.
    group.startVelmor = async () => {
      group.velmor = await startVelmor({
        ...velmor,
        home,
        port: group.velmor.port,
        apiBase: group.apiBase,
        llmBase: group.llmBase,
        env: { ...velmor.env, VELMOR_LAUNCH_SECRET: group.velmor.secret },
      });
    };
    return group;
  } catch (err) {
    await group.stop();
    throw err;
  }
}

// One group of tests: the backend above and a browser with a fresh profile.
export async function startGroup(name, options = {}) {
  const group = await startBackend(name, options);
  try {
    group.context = await launchBrowser(path.join(group.root, "profile"));
    group.page = group.context.pages()[0] ?? (await group.context.newPage());
    return group;
  } catch (err) {
    await group.stop();
    throw err;
  }
}

// A JSON request made by the page itself, so the backend sees its own
// origin (changing requests from elsewhere are refused).
export async function api(page, method, route, body) {
  return page.evaluate(
    async ({ method, route, body }) => {
      const res = await fetch(route, {
        method,
        credentials: "same-origin",
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {
        // Not JSON.
      }
      return { status: res.status, json };
    },
    { method, route, body },
  );
}

// Saves the page as <name>-light.png and <name>-dark.png, then puts the
// theme back as it was.
export async function screenshots(page, name) {
  mkdirSync(paths.artifacts, { recursive: true });
  const wasDark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const theme of ["light", "dark"]) {
    await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), theme === "dark");
    await page.screenshot({ path: path.join(paths.artifacts, `${name}-${theme}.png`) });
  }
  await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), wasDark);
}

// Signs in through the sign-in screen.
export async function signIn(page, { email = DEMO.email, password = DEMO.password } = {}) {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Пароль").fill(password);
  await page.getByRole("button", { name: "Войти" }).click();
}

// From the first-run screen to the chat, ticking the given rows.
export async function finishFirstRun(page, { files = false, commands = false } = {}) {
  await page.getByRole("button", { name: "Далее" }).click();
  if (files) await page.getByRole("checkbox", { name: "Файлы", exact: true }).check();
  if (commands) await page.getByRole("checkbox", { name: "Команды", exact: true }).check();
  await page.getByRole("button", { name: "Начать" }).click();
  await page.getByText("на связи").waitFor();
}

// Sends `text` through the composer; returns how many answers were shown
// before, for `waitForAnswer`.
export async function send(page, text) {
  const before = await page.locator(".chat-screen .bubble-assistant .markdown").count();
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.fill(text);
  await box.press("Enter");
  return before;
}

// The last assistant bubble.
export function lastAnswer(page) {
  return page.locator(".bubble-assistant .markdown").last();
}

// Waits until there are more than `before` answers, the last one reads
// `text` (runs of white space count as one space) and the answer is over
// (no typing indicator).
export async function waitForAnswer(page, text, before, timeout = 60_000) {
  await page.waitForFunction(
    ({ expected, before }) => {
      const all = document.querySelectorAll(".chat-screen .bubble-assistant .markdown");
      const last = all[all.length - 1];
      return (
        all.length > before &&
        last.textContent.replace(/\s+/g, " ").trim() === expected.replace(/\s+/g, " ").trim() &&
        document.querySelector('.chat-screen [aria-label="Помощник печатает"]') === null
      );
    },
    { expected: text, before },
    { timeout, polling: 100 },
  );
}

// The WebSocket frames the page sends and receives, parsed.
export function recordFrames(page) {
  const log = { sent: [], received: [], sockets: 0 };
  const parse = (payload) => {
    try {
      return JSON.parse(String(payload));
    } catch {
      return null;
    }
  };
  page.on("websocket", (ws) => {
    log.sockets += 1;
    ws.on("framesent", (f) => log.sent.push(parse(f.payload)));
    ws.on("framereceived", (f) => log.received.push(parse(f.payload)));
  });
  return log;
}
