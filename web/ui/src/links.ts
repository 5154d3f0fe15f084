// Opens outside addresses in the user's browser or mail program, never in
// the page itself.

const OPENABLE = /^(https?:\/\/|mailto:)/i;

// Whether the opener accepts `url`: http://, https:// or mailto: in any
// letter case, after trimming.
export function isOpenableUrl(url: string): boolean {
  return OPENABLE.test(url.trim());
}

// The ways a page can open an address; the browser ones are the default.
export interface OpenerEnv {
  // The desktop window's page-side function, when the page runs inside it.
  nativeOpen?: (url: string) => void;
  // POST /api/open-url; rejects when the backend could not open it.
  postOpenUrl: (url: string) => Promise<void>;
  // A new browser window with no opener and no referrer.
  openWindow: (url: string) => void;
}

interface WebkitBridge {
  webkit?: { messageHandlers?: { openURL?: { postMessage: (message: unknown) => void } } };
}

export function browserOpenerEnv(): OpenerEnv {
  const handler = (window as unknown as WebkitBridge).webkit?.messageHandlers?.openURL;
  return {
    nativeOpen: handler ? (url) => handler.postMessage(url) : undefined,
    postOpenUrl: async (url) => {
      const response = await fetch("/api/open-url", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ url }),
      });
      if (!response.ok) throw new Error(`open-url: HTTP ${response.status}`);
    },
    openWindow: (url) => {
      window.open(url, "_blank", "noopener,noreferrer");
    },
  };
}

// Opens `url` when its scheme is allowed; anything else is ignored. Never
// rejects.
export async function openExternal(url: string, env: OpenerEnv = browserOpenerEnv()): Promise<void> {
  const address = url.trim();
  if (!isOpenableUrl(address)) return;
  if (env.nativeOpen) {
    try {
      env.nativeOpen(address);
      return;
    } catch {
      // The bridge is gone (page moved out of the window): fall through.
    }
  }
  try {
    await env.postOpenUrl(address);
  } catch {
    env.openWindow(address);
  }
}
