import { useCallback, useEffect, useState } from "react";
import { ApiError, messageOr, request } from "./api";
import { fetchAuthStatus, type AuthStatus } from "./auth";
import { ChatScreen } from "./chat/ChatScreen";
import { LoginScreen } from "./login/LoginScreen";
import { OnboardingScreen } from "./onboarding/OnboardingScreen";
import { SettingsScreen } from "./settings/SettingsScreen";
import { ONBOARDING_KEY, readItem, removeItem, writeItem } from "./storage";
import { Brand } from "./ui";
import { UpdateDialog } from "./update/UpdateDialog";

export const TEXT_LOGOUT_FAILED = "Не удалось выйти из аккаунта. Попробуйте ещё раз.";
export const TEXT_NO_ACCESS_TITLE = "Нет доступа";
export const TEXT_NO_ACCESS =
  "Эта страница открыта не из окна Velmor. Откройте Velmor из его окна или по ссылке, которую он показал при запуске.";

export type Screen = "login" | "onboarding" | "chat" | "settings";

const SIGNED_OUT: AuthStatus = { authenticated: false };

function screenFor(status: AuthStatus): Screen {
  if (!status.authenticated) return "login";
  return readItem(ONBOARDING_KEY) === "1" ? "chat" : "onboarding";
}

export function App() {
  const [status, setStatus] = useState<AuthStatus>(SIGNED_OUT);
  const [loading, setLoading] = useState(true);
  const [screen, setScreen] = useState<Screen>("login");
  // The backend refused the page: it was opened without the launch secret.
  const [locked, setLocked] = useState(false);

  useEffect(() => {
    let live = true;
    fetchAuthStatus()
      .then(
        (s) => s,
        (err: unknown) => {
          if (err instanceof ApiError && err.status === 403) setLocked(true);
          return SIGNED_OUT;
        },
      )
      .then((s) => {
        if (!live) return;
        setStatus(s);
        setScreen(screenFor(s));
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, []);

  const signedIn = useCallback((s: AuthStatus) => {
    setStatus(s);
    setScreen(screenFor(s));
  }, []);

  // After each turn; a failed request leaves the status as it was.
  const refreshStatus = useCallback(() => {
    fetchAuthStatus().then(setStatus, () => {});
  }, []);

  const finishOnboarding = useCallback(() => {
    writeItem(ONBOARDING_KEY, "1");
    setScreen("chat");
  }, []);

  // Rejects with the text to show when the backend kept the sign-in; the
  // screen stays as it is then.
  const logout = useCallback(async () => {
    try {
      await request("/api/auth/logout", { method: "POST" });
    } catch (err) {
      throw new Error(messageOr(err, TEXT_LOGOUT_FAILED));
    }
    removeItem(ONBOARDING_KEY);
    setStatus(SIGNED_OUT);
    setScreen("login");
  }, []);

  // The sign-in was removed elsewhere.
  const signedOut = useCallback(() => {
    setStatus(SIGNED_OUT);
    setScreen("login");
  }, []);

  let body;
  if (locked) {
    return (
      <main className="centered-screen">
        <div className="narrow">
          <Brand />
          <section className="card">
            <h1 className="card-title">{TEXT_NO_ACCESS_TITLE}</h1>
            <p className="muted">{TEXT_NO_ACCESS}</p>
          </section>
        </div>
      </main>
    );
  }
  if (loading) {
    body = (
      <main className="centered-screen">
        <p className="loading">Загрузка…</p>
      </main>
    );
  } else if (!status.authenticated || screen === "login") {
    body = <LoginScreen onSignedIn={signedIn} />;
  } else if (screen === "onboarding") {
    body = <OnboardingScreen onDone={finishOnboarding} />;
  } else {
    body = (
      <>
        <ChatScreen
          email={status.email ?? ""}
          hidden={screen === "settings"}
          onOpenSettings={() => setScreen("settings")}
          onTurnFinished={refreshStatus}
          onSignedOut={signedOut}
        />
        {screen === "settings" && <SettingsScreen onBack={() => setScreen("chat")} onLogout={logout} />}
      </>
    );
  }

  return (
    <>
      {body}
      <UpdateDialog />
    </>
  );
}
