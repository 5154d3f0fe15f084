// A small client of the chat connection for trying the backend by hand:
//   node --experimental-websocket scripts/chat.mjs <port> "<message>" [conversation-id]
// Prints the growing answer, asks y/n for approval questions and ends when
// the turn is over. Sign in first (POST /api/auth/login). The page's secret
// (the token the headless program printed) comes from VELMOR_TOKEN.
import readline from "node:readline";

const [port, text, conversation = "try-" + Date.now()] = process.argv.slice(2);
if (!port || !text) {
  console.error('usage: node --experimental-websocket scripts/chat.mjs <port> "<message>" [conversation-id]');
  process.exit(2);
}

const ws = new WebSocket(`ws://127.0.0.1:${port}/api/chat/ws?session_id=${encodeURIComponent(conversation)}`, {
  headers: { Authorization: `Bearer ${process.env.VELMOR_TOKEN ?? ""}` },
});
// Answers typed (or piped) on standard input, one per line.
const lines = [];
const waiting = [];
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (waiting.length) waiting.shift()(line);
  else lines.push(line);
});
const nextLine = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiting.push(r)));
let shown = "";

ws.onopen = () => {
  console.log(`conversation ${conversation}`);
  ws.send(JSON.stringify({ type: "message.send", id: "m1", payload: { content: text } }));
};
ws.onerror = () => console.error("connection failed (signed in? right port? VELMOR_TOKEN set?)");
ws.onclose = () => process.exit(0);
ws.onmessage = async (event) => {
  const frame = JSON.parse(event.data);
  const p = frame.payload ?? {};
  switch (frame.type) {
    case "message.update":
      // Each update holds the whole text so far; print what is new.
      if (p.content.startsWith(shown)) process.stdout.write(p.content.slice(shown.length));
      else process.stdout.write("\n" + p.content);
      shown = p.content;
      break;
    case "approval.request": {
      process.stdout.write(`\n[approval] ${p.command} — allow? (y/n) `);
      const answer = await nextLine();
      const approved = answer.trim().toLowerCase().startsWith("y");
      ws.send(JSON.stringify({ type: "approval.response", payload: { id: p.id, approved, always: false } }));
      break;
    }
    case "error":
      console.error(`\n[error ${p.code}] ${p.message}`);
      ws.close();
      break;
    case "typing.stop":
      process.stdout.write("\n");
      ws.close();
      break;
  }
};
