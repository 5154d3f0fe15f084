// The update dialog against the real program: a copy of the program finds
// the next release on an update server of this test's own (the file signed
// with a minisign key made here), installs it over its own file when asked,
// restarts on the same port, and the open page carries on with the new
// version, still signed in, in the same conversation.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { freePort, runningFrom, stopRunning } from "../testutil/programs.mjs";
import {
  api,
  finishFirstRun,
  paths,
  recordFrames,
  send,
  signIn,
  startGroup,
  waitForAnswer,
} from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const TITLE = "Вышла новая версия Velmor";
const NOTES = "Что нового:\nобновление из окна";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Serves `state.manifest` at /update.json and the release file at
// /files/velmor.
async function startUpdateServer(state, file) {
  const server = createServer((req, res) => {
    if (req.url === "/update.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(state.manifest));
    } else if (req.url === "/files/velmor") {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": file.length });
      res.end(file);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

describe("update applied from the dialog", LIMIT, () => {
  let work;
  let program;
  let next;
  let updates;
  let group;
  let page;

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "velmor-e2e-update-apply-"));
    // The program that updates itself replaces its own file: a copy of it.
    program = path.join(work, "velmor");
    copyFileSync(paths.velmor, program);
    chmodSync(program, 0o755);

    // The release: the next version's file, signed with a key made here.
    next = readFileSync(paths.velmorNext);
    const key = path.join(work, "release.key");
    const pub = path.join(work, "release.pub");
    const nextFile = path.join(work, "velmor-next");
    copyFileSync(paths.velmorNext, nextFile);
    const quiet = { stdio: ["ignore", "ignore", "pipe"] };
    execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", key], quiet);
    execFileSync("minisign", ["-S", "-s", key, "-m", nextFile, "-t", `velmor ${paths.nextVersion} linux/amd64`], quiet);
    const publicKey = readFileSync(pub, "utf8").split("\n")[1].trim();

    const state = {};
    updates = await startUpdateServer(state, next);
    state.manifest = {
      version: paths.nextVersion,
      notes: NOTES,
      artifacts: {
        "linux/amd64": {
          url: `${updates.base}/files/velmor`,
          sha256: createHash("sha256").update(next).digest("hex"),
          signature: readFileSync(`${nextFile}.minisig`, "utf8"),
        },
      },
    };

    group = await startGroup("update-apply", {
      velmor: {
        port: await freePort(),
        program,
        env: {
          VELMOR_UPDATE_DISABLED: "",
          VELMOR_UPDATE_MANIFEST: `${updates.base}/update.json`,
          VELMOR_UPDATE_PUBLIC_KEY: publicKey,
        },
      },
    });
    page = group.page;
  });
  after(async () => {
    if (program) await stopRunning(program);
    await group?.stop();
    updates?.server.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const dialog = () => page.getByRole("dialog", { name: TITLE });

  test("the found version is installed, the program restarts into it and the page carries on", LIMIT, async () => {
    const frames = recordFrames(page);
    await page.goto(group.url);
    await dialog().waitFor();
    assert.equal(
      await dialog().locator("p").textContent(),
      `Доступна версия ${paths.nextVersion}. Обновите программу, чтобы получить новые возможности и исправления.`,
    );
    assert.equal(await dialog().locator(".notes").innerText(), NOTES);
    await dialog().getByRole("button", { name: "Позже" }).click();
    await dialog().waitFor({ state: "detached" });

    await signIn(page);
    await finishFirstRun(page);
    const n = await send(page, "до обновления");
    await waitForAnswer(page, "fake reply: до обновления", n);
    const before = await api(page, "GET", "/api/update");
    assert.notEqual(before.json.current_version, paths.nextVersion);
    const earlier = (await api(page, "GET", "/api/sessions?limit=1")).json[0];

    // The offer comes back with the next start of the page.
    await page.reload();
    await dialog().waitFor();
    await page.getByText("на связи").waitFor();
    const socketsBefore = frames.sockets;
    await dialog().getByRole("button", { name: "Обновить и перезапустить" }).click();
    await dialog().getByText("Обновление установлено. Программа перезапускается…").waitFor({ timeout: 60_000 });
    assert.ok(readFileSync(program).equals(next), "the program file is the release's");
    await dialog().getByRole("button", { name: "Закрыть" }).click();

    // The old program lets go of the page's connection; the page opens a
    // new one to the restarted program on the same port.
    for (let i = 0; i < 300 && frames.sockets <= socketsBefore; i++) await sleep(100);
    assert.ok(frames.sockets > socketsBefore, "the page opened a new chat connection");
    await page.getByText("на связи").waitFor({ timeout: 30_000 });
    assert.equal(runningFrom(program).length, 1, "one program runs from the installed file");

    const status = await api(page, "GET", "/api/update");
    assert.equal(status.status, 200);
    assert.equal(status.json.current_version, paths.nextVersion);
    assert.equal(status.json.available, false);
    assert.equal(status.json.applied, false);

    // Still signed in, the conversation from before the update is kept,
    // and the chat works with the new program.
    const kept = (await api(page, "GET", `/api/sessions/${earlier.id}`)).json;
    assert.deepEqual(
      kept.messages.map((m) => [m.role, m.content]),
      [
        ["user", "до обновления"],
        ["assistant", "fake reply: до обновления"],
      ],
    );
    const m = await send(page, "после обновления");
    await waitForAnswer(page, "fake reply: после обновления", m);
  });
});
