import { useCallback, useEffect, useRef } from "react";
import { fetchAuthStatus } from "../auth";
import { useLatest } from "../hooks/useLatest";
import { newId } from "../uuid";
import type { ChatAction } from "./frames";
import { startPings } from "./pings";

export const RECONNECT_DELAY_MS = 1500;

export function chatSocketUrl(sessionId: string, loc: Location = window.location): string {
  const scheme = loc.protocol === "https:" ? "wss://" : "ws://";
  return scheme + loc.host + "/api/chat/ws?session_id=" + encodeURIComponent(sessionId);
}

export interface ChatSocket {
  // Sends a frame when the socket is open; drops it otherwise.
  send: (frame: unknown) => void;
  isOpen: () => boolean;
}

// The chat's WebSocket: one per conversation and reconnect count (`epoch`),
// reopened RECONNECT_DELAY_MS after every close for as long as the caller
// is mounted. What happens to it (open, error, each text frame, close)
// reaches `dispatch` as the chat's actions, tagged with the epoch it was
// opened for. A connection refused before it opened, while the backend
// reports no sign-in, is `onSignedOut`.
export function useChatSocket(
  sessionId: string,
  epoch: number,
  dispatch: (action: ChatAction) => void,
  onSignedOut: () => void,
): ChatSocket {
  const socket = useRef<WebSocket | null>(null);
  const signedOut = useLatest(onSignedOut);

  useEffect(() => {
    let disposed = false;
    let timer: number | undefined;
    let stopPings = () => {};
    let ws: WebSocket | null = null;
    const connect = () => {
      const s = new WebSocket(chatSocketUrl(sessionId));
      let opened = false;
      ws = s;
      socket.current = s;
      s.onopen = () => {
        opened = true;
        dispatch({ type: "socketOpen", epoch });
        stopPings();
        stopPings = startPings(s, newId);
      };
      s.onerror = () => dispatch({ type: "socketError", epoch });
      s.onmessage = (event) => {
        if (typeof event.data === "string") dispatch({ type: "frame", epoch, data: event.data });
      };
      s.onclose = () => {
        stopPings();
        dispatch({ type: "socketClose", epoch });
        if (disposed) return;
        // A page cannot read why an upgrade failed; a refused connection
        // that the status confirms as signed out (401) ends the chat.
        if (!opened) {
          fetchAuthStatus().then(
            (status) => {
              if (!disposed && !status.authenticated) signedOut.current();
            },
            () => {},
          );
        }
        timer = window.setTimeout(connect, RECONNECT_DELAY_MS);
      };
    };
    connect();
    return () => {
      disposed = true;
      window.clearTimeout(timer);
      stopPings();
      if (ws) {
        ws.onopen = null;
        ws.onerror = null;
        ws.onmessage = null;
        ws.onclose = null;
        ws.close();
        if (socket.current === ws) socket.current = null;
      }
    };
  }, [sessionId, epoch, dispatch, signedOut]);

  const send = useCallback((frame: unknown) => {
    const ws = socket.current;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(frame));
  }, []);
  const isOpen = useCallback(() => socket.current?.readyState === WebSocket.OPEN, []);
  return { send, isOpen };
}
