// Keeping a chat connection alive: the backend closes a connection that
// sends nothing for 10 minutes, even while a long turn runs; a ping every
// minute keeps it open.

export const PING_INTERVAL_MS = 60_000;

// What the pings need of a WebSocket.
export interface PingTarget {
  readonly readyState: number;
  send(data: string): void;
}

const OPEN = 1; // WebSocket.OPEN

// Sends {"type":"ping","id":…} every intervalMs while the socket is open;
// returns the function that stops it.
export function startPings(
  socket: PingTarget,
  newId: () => string,
  intervalMs: number = PING_INTERVAL_MS,
): () => void {
  const timer = setInterval(() => {
    if (socket.readyState === OPEN) socket.send(JSON.stringify({ type: "ping", id: newId() }));
  }, intervalMs);
  return () => clearInterval(timer);
}
