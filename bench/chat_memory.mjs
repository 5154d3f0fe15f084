// Resident memory of the velmor program around a chat load: 50 WebSocket
// conversations at once, 20 turns each, against the fake model (its echo,
// streamed in 4-character pieces). Only the program's own process is
// measured (the fakes and this client run apart). Prints figures only.
//
// Run (after building velmor and the fakes, e.g. into build/default, and
// `npm ci` in tests/e2e, whose harness this reuses):
//   VELMOR_BIN=build/default/velmor \
//   VELMOR_FAKE_ACCOUNT=build/default/tests/velmor-fake-account \
//   VELMOR_FAKE_MODEL=build/default/tests/velmor-fake-model \
//   node --experimental-websocket bench/chat_memory.mjs [rounds, default 3]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { DEMO, startFakeAccount, startFakeModel, startVelmor, terminate } from "../tests/e2e/harness.mjs";

const CONVERSATIONS = 50;
const TURNS = 20;
const rounds = Number(process.argv[2] ?? 3);

function rssKB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]);
}

// One conversation: `turns` messages, each waited for until "typing.stop".
function conversation(app, id, turns) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${app.port}/api/chat/ws?session_id=${id}`, {
      headers: { Authorization: `Bearer ${app.secret}` },
    });
    let turn = 0;
    const next = () => {
      if (turn === turns) {
        ws.close();
        resolve();
        return;
      }
      ws.send(JSON.stringify({ type: "message.send", id: `m${turn}`, payload: { content: `Сообщение ${turn} из ${id}` } }));
      turn += 1;
    };
    ws.onopen = next;
    ws.onerror = () => reject(new Error(`${id}: connection failed`));
    ws.onmessage = (e) => {
      const f = JSON.parse(e.data);
      if (f.type === "error") reject(new Error(`${id}: ${f.payload.code}`));
      if (f.type === "typing.stop") next();
    };
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmor-mem-"));
  const account = await startFakeAccount();
  const model = await startFakeModel();
  const app = await startVelmor({ home, apiBase: account.base, llmBase: `${model.base}` });
  try {
    const login = await fetch(`${app.origin}/api/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${app.secret}` },
      body: JSON.stringify(DEMO),
    });
    if (!login.ok) throw new Error(`sign-in: ${login.status}`);
    await conversation(app, "warm-up", 1);
    await sleep(1000);
    const base = rssKB(app.child.pid);
    console.log(`velmor RSS after one turn: ${base} kB`);
    let previous = base;
    for (let r = 1; r <= rounds; r += 1) {
      const t0 = Date.now();
      const all = [];
      for (let c = 0; c < CONVERSATIONS; c += 1) all.push(conversation(app, `r${r}-c${c}`, TURNS));
      await Promise.all(all);
      const seconds = (Date.now() - t0) / 1000;
      const right = rssKB(app.child.pid);
      await sleep(3000);
      const settled = rssKB(app.child.pid);
      console.log(
        `round ${r}: ${CONVERSATIONS * TURNS} turns in ${seconds.toFixed(1)} s; RSS right after ${right} kB, ` +
          `3 s later ${settled} kB = ${(settled / base).toFixed(3)} x the one-turn base, ` +
          `${(settled / previous).toFixed(3)} x before this round`,
      );
      previous = settled;
    }
  } finally {
    await terminate(app.child);
    await terminate(model.child);
    await terminate(account.child);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
