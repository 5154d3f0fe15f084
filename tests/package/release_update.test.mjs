// Releases made by scripts/release.sh from program files this build folder
// already has (this version and the next one, so nothing is built twice),
// and the portable program of the first release updating itself from the
// second, served on loopback: it restarts from its own folder as the new
// version with its data folder and sign-in kept.
//
//   VELMOR_BUILD=build/default VELMOR_NEXT_VERSION=99.0.0 \
//     node --test tests/package/release_update.test.mjs
//
// VELMOR_BUILD is a build folder with velmor, tests/velmor-next and
// tests/velmor-fake-account in it (CTest sets both variables).
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { freePort, runningFrom, stopRunning } from "../testutil/programs.mjs";

const LIMIT = { timeout: 180_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const release = path.resolve(here, "../../scripts/release.sh");
const build = path.resolve(process.env.VELMOR_BUILD ?? path.join(here, "../../build/default"));
const nextVersion = process.env.VELMOR_NEXT_VERSION ?? "99.0.0";
const version = /^VELMOR_VERSION:STRING=(.*)$/m.exec(readFileSync(path.join(build, "CMakeCache.txt"), "utf8"))[1];
const platformName = (v) => `velmor-${v}-linux-amd64`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = (data) => createHash("sha256").update(data).digest("hex");

// A static file server of `folder` on loopback, the way a release folder is
// published.
async function serveFolder(folder) {
  const server = createServer((req, res) => {
    const file = path.join(folder, path.basename(decodeURIComponent(req.url)));
    if (!existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Length": statSync(file).size });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// Runs a program and resolves with the first match of `pattern` on the
// stream named; everything it writes there stays readable via `text()`.
function startAndWait(file, args, env, stream, pattern) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  child[stream].on("data", (chunk) => (text += chunk.toString()));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${file} did not start:\n${text}`)), 30_000);
    const poll = setInterval(() => {
      const m = pattern.exec(text);
      if (m) {
        clearTimeout(timer);
        clearInterval(poll);
        resolve({ child, match: m, text: () => text });
      }
    }, 20);
    child.once("exit", (code, signal) => {
      if (pattern.exec(text)) return;
      clearTimeout(timer);
      clearInterval(poll);
      reject(new Error(`${file} ended (${code ?? signal}) before starting:\n${text}`));
    });
  });
}

function runRelease(args) {
  return spawnSync("bash", [release, ...args], { encoding: "utf8" });
}

describe("releases made by the script", LIMIT, () => {
  let work;
  let pub;
  let key;
  let files;
  const children = [];

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "velmor-release-"));
    key = path.join(work, "release.key");
    pub = path.join(work, "release.pub");
    execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", key], { stdio: ["ignore", "ignore", "pipe"] });
    mkdirSync(path.join(work, "next"));
    files = await serveFolder(path.join(work, "next"));
    writeFileSync(path.join(work, "notes.txt"), "Что нового:\nобновление из релиза\n");

    // This version, the one a person has unpacked ...
    const old = runRelease(["-v", version, "-k", key, "-p", pub, "-u", "http://127.0.0.1:1",
                            "-o", path.join(work, "this"), "-b", path.join(build, "velmor")]);
    assert.equal(old.status, 0, old.stdout + old.stderr);
    // ... and the next one, published where the server above serves.
    const next = runRelease(["-v", nextVersion, "-k", key, "-p", pub, "-u", files.base, "-n",
                             path.join(work, "notes.txt"), "-o", path.join(work, "next"),
                             "-b", path.join(build, "tests/velmor-next")]);
    assert.equal(next.status, 0, next.stdout + next.stderr);
  });
  after(async () => {
    if (work) {
      await stopRunning(path.join(work, "app", platformName(version), "velmor"));
      for (const child of children) child.kill("SIGKILL");
      files?.server.close();
      rmSync(work, { recursive: true, force: true });
    }
  });

  test("the release folder: a stripped, signed program file, its manifest and the portable archive", LIMIT, () => {
    const dir = path.join(work, "next");
    const name = platformName(nextVersion);
    const program = readFileSync(path.join(dir, name));
    assert.deepEqual(readdirSync(dir).sort(), ["update.json", name, `${name}.minisig`, `${name}.tar.gz`]);
    assert.match(execFileSync("file", [path.join(dir, name)], { encoding: "utf8" }), /, stripped/);
    assert.equal(statSync(path.join(dir, name)).mode & 0o777, 0o755);

    const manifest = JSON.parse(readFileSync(path.join(dir, "update.json"), "utf8"));
    assert.deepEqual(manifest, {
      version: nextVersion,
      notes: "Что нового:\nобновление из релиза",
      artifacts: {
        "linux/amd64": {
          url: `${files.base}/${name}`,
          sha256: sha256(program),
          signature: readFileSync(path.join(dir, `${name}.minisig`), "utf8"),
        },
      },
    });
    assert.match(manifest.artifacts["linux/amd64"].signature, new RegExp(`trusted comment: velmor ${nextVersion} linux/amd64`));
    execFileSync("minisign", ["-V", "-q", "-p", pub, "-m", path.join(dir, name)]);

    const unpacked = path.join(work, "unpacked");
    mkdirSync(unpacked);
    execFileSync("tar", ["-xzf", path.join(dir, `${name}.tar.gz`), "-C", unpacked]);
    assert.deepEqual(readdirSync(path.join(unpacked, name)).sort(), ["velmor", "velmor.desktop", "velmor.svg"]);
    assert.ok(readFileSync(path.join(unpacked, name, "velmor")).equals(program));
    execFileSync("desktop-file-validate", [path.join(unpacked, name, "velmor.desktop")]);
  });

  // Each refused before anything is built or written. `args` gets the key
  // files; every case adds its own output folder.
  const https = "https://example.test/r";
  const refusals = [
    {
      name: "without a version",
      args: (k, p) => ["-k", k, "-p", p, "-u", https],
      text: /scripts\/release\.sh -v/,
    },
    {
      name: "a version that is no version",
      args: (k, p) => ["-v", "1.4.0 beta", "-k", k, "-p", p, "-u", https, "-b", path.join(build, "velmor")],
      text: /is not a version such as 1\.4\.0/,
    },
    {
      name: "an address off this machine over http",
      args: (k, p) => ["-v", "1.0.0", "-k", k, "-p", p, "-u", "http://example.test/r"],
      text: /must be https/,
    },
    {
      name: "a program file that is not there",
      args: (k, p) => ["-v", "1.0.0", "-k", k, "-p", p, "-u", https, "-b", "/nonexistent/velmor"],
      text: /is not a program file/,
    },
    {
      name: "a public key file that holds something else",
      args: (k) => ["-v", "1.0.0", "-k", k, "-p", path.join(work, "notes.txt"), "-u", https, "-b", path.join(build, "velmor")],
      text: /is not a minisign public key file/,
    },
  ];
  for (const r of refusals) {
    test(`the script refuses ${r.name}`, () => {
      const out = path.join(work, "refused");
      const res = runRelease([...r.args(key, pub), "-o", out]);
      assert.equal(res.status, 2, res.stdout + res.stderr);
      assert.match(res.stderr, r.text);
      assert.equal(existsSync(out), false, "nothing written");
    });
  }

  test("the portable program updates itself from the next release and keeps its data", LIMIT, async () => {
    // A person unpacks this release's archive and starts its program.
    const app = path.join(work, "app");
    mkdirSync(app);
    execFileSync("tar", ["-xzf", path.join(work, "this", `${platformName(version)}.tar.gz`), "-C", app]);
    const program = path.join(app, platformName(version), "velmor");
    const home = path.join(work, "home");
    const account = await startAndWait(path.join(build, "tests/velmor-fake-account"), ["-port", "0"], {}, "stdout", /(http:\/\/\S+?)\/?\n/);
    children.push(account.child);
    const port = await freePort();
    const velmor = await startAndWait(
      program,
      ["-headless", "-port", String(port)],
      {
        VELMOR_HOME: home,
        HOME: home,
        BROWSER: "true",
        VELMOR_API_BASE: account.match[1],
        VELMOR_UPDATE_DISABLED: "",
        VELMOR_UPDATE_MANIFEST: `${files.base}/update.json`,
        // -b packs a program without a built-in key; the variable names it.
        VELMOR_UPDATE_PUBLIC_KEY: readFileSync(pub, "utf8").split("\n")[1].trim(),
      },
      "stdout",
      /Откройте Velmor в браузере: http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})\n/,
    );
    children.push(velmor.child);
    const oldExit = new Promise((resolve) => velmor.child.once("exit", (code, signal) => resolve(code ?? signal)));
    assert.equal(Number(velmor.match[1]), port);

    const base = `http://127.0.0.1:${port}`;
    const secret = velmor.match[2];
    const call = async (method, route, body) => {
      const headers = { Authorization: `Bearer ${secret}` };
      if (body !== undefined) headers["Content-Type"] = "application/json";
      const res = await fetch(base + route, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, json: await res.json().catch(() => null) };
    };
    const waitForStatus = async (pred) => {
      let last;
      for (let i = 0; i < 200; i++) {
        try {
          last = await call("GET", "/api/update");
          if (last.status === 200 && pred(last.json)) return last.json;
        } catch {
          // Between the two programs nobody listens.
        }
        await sleep(100);
      }
      assert.fail(`no such update status; last: ${JSON.stringify(last)}`);
    };

    const login = await call("POST", "/api/auth/login", { email: "demo@velmor.test", password: "demo" });
    assert.equal(login.status, 200, JSON.stringify(login.json));
    const found = await waitForStatus((s) => s.available === true);
    assert.equal(found.enabled, true);
    assert.equal(found.current_version, version);
    assert.equal(found.version, nextVersion);
    assert.equal(found.notes, "Что нового:\nобновление из релиза");

    const applied = await call("POST", "/api/update/apply");
    assert.equal(applied.status, 200, JSON.stringify(applied.json));
    assert.deepEqual(applied.json, { status: "ok", version: nextVersion });
    assert.ok(readFileSync(program).equals(readFileSync(path.join(work, "next", platformName(nextVersion)))));
    assert.equal(statSync(program).mode & 0o777, 0o755);
    assert.equal(await oldExit, 0, velmor.text());

    const now = await waitForStatus((s) => s.current_version === nextVersion && s.checking === false);
    assert.equal(now.available, false);
    assert.equal(now.applied, false);
    const auth = await call("GET", "/api/auth/status");
    assert.equal(auth.json?.authenticated, true, JSON.stringify(auth.json));
    assert.equal(auth.json?.email, "demo@velmor.test");
    assert.deepEqual(runningFrom(program).length, 1, "one program runs from the unpacked file");
    // Both programs wrote to the same standard output; the second one got
    // the port the first had let go of, and the page's secret with it (the
    // calls above used the first one's).
    const page = `Откройте Velmor в браузере: ${base}/?token=${secret}`;
    const lines = velmor.text().match(/Откройте Velmor в браузере: \S+/g);
    assert.deepEqual(lines, [page, page]);
  });
});
