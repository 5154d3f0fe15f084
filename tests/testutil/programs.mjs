// Helpers of the Node tests that start the program themselves: a free
// loopback port, and the processes running a given program file (a program
// restarted by an update is no child of the test that started it).
import { readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port nobody listens on right now: a program that restarts
// with the same arguments needs a fixed one to come back where it was.
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Processes running the given file.
export function runningFrom(file) {
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === file) pids.push(Number(name));
    } catch {
      // Gone, or not ours to look at.
    }
  }
  return pids;
}

// Ends every process running the given file: SIGTERM, then SIGKILL after
// ten seconds.
export async function stopRunning(file) {
  for (const pid of runningFrom(file)) {
    process.kill(pid, "SIGTERM");
    for (let i = 0; i < 100 && runningFrom(file).includes(pid); i++) await sleep(100);
    if (runningFrom(file).includes(pid)) process.kill(pid, "SIGKILL");
  }
}
