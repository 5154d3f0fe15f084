import "./settings.css";
import { useEffect, useState } from "react";
import { jsonBody, request } from "../api";
import { DASHBOARD_URL, supportMailto } from "../buildSettings";
import { useSubmit } from "../hooks/useSubmit";
import { ACCESS_LEVELS, isAccessLevel, type AccessLevel } from "../levels";
import { chooseTheme, currentTheme, type Theme } from "../theme";
import { Alert, Choice, ExternalLink, type AlertKind } from "../ui";

interface SettingsResponse {
  access_level?: unknown;
  always_allow_actions?: unknown;
}

interface Loaded {
  level: AccessLevel;
  ask: boolean;
}

function toLoaded(body: unknown): Loaded {
  const record = (body ?? {}) as SettingsResponse;
  return {
    level: isAccessLevel(record.access_level) ? record.access_level : "internet_only",
    ask: record.always_allow_actions !== true,
  };
}

function AccessCard() {
  const [loaded, setLoaded] = useState(false);
  const [level, setLevel] = useState<AccessLevel | null>(null);
  const [ask, setAsk] = useState(true);
  // What the card says besides a failed save: a failed load or "Сохранено".
  const [notice, setNotice] = useState<{ text: string; kind: AlertKind }>({ text: "", kind: "error" });
  const { busy: saving, error, run } = useSubmit();
  const alert = error !== "" ? { text: error, kind: "error" as const } : notice;

  useEffect(() => {
    let live = true;
    request("/api/settings")
      .then((body) => {
        if (!live) return;
        const s = toLoaded(body);
        setLevel(s.level);
        setAsk(s.ask);
        setLoaded(true);
      })
      .catch(() => {
        if (live) setNotice({ text: "Не удалось загрузить настройки", kind: "error" });
      });
    return () => {
      live = false;
    };
  }, []);

  const save = () => {
    if (!loaded || !level) return;
    return run(
      () => {
        setNotice({ text: "", kind: "error" });
        return request("/api/settings", {
          method: "PUT",
          body: jsonBody({ access_level: level, always_allow_actions: !ask }),
        });
      },
      "Не удалось сохранить",
      (body) => {
        const s = toLoaded(body);
        setLevel(s.level);
        setAsk(s.ask);
        setNotice({ text: "Сохранено", kind: "success" });
      },
    );
  };

  return (
    <section className="card" aria-labelledby="settings-access">
      <h2 className="card-title" id="settings-access">
        Доступ к системе
      </h2>
      <p className="muted">Что помощнику разрешено делать на этом компьютере.</p>
      <div className="choices" role="radiogroup" aria-labelledby="settings-access">
        {ACCESS_LEVELS.map((item) => (
          <Choice
            key={item.value}
            type="radio"
            name="access_level"
            value={item.value}
            checked={level === item.value}
            disabled={!loaded}
            onChange={() => setLevel(item.value)}
            title={item.title}
            description={item.description}
          />
        ))}
      </div>
      <div className="choices">
        <Choice
          type="checkbox"
          checked={ask}
          disabled={!loaded}
          onChange={(e) => setAsk(e.target.checked)}
          title="Спрашивать подтверждение действий"
          description="Если выключить, помощник будет выполнять команды и файловые операции без вопросов. Включите снова, чтобы вернуть подтверждения."
        />
      </div>
      <Alert text={alert.text} kind={alert.kind} />
      <div className="actions">
        <button type="button" className="btn btn-primary" onClick={save} disabled={!loaded || saving}>
          {saving ? "Сохраняем…" : "Сохранить"}
        </button>
      </div>
    </section>
  );
}

function ConnectionCard() {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<{ ok: boolean } | null>(null);

  const check = async () => {
    if (checking) return;
    setChecking(true);
    setResult(null);
    let ok = false;
    try {
      const body = (await request("/api/settings/test", { method: "POST", body: jsonBody({}) })) as
        | { ok?: unknown }
        | undefined;
      ok = body?.ok === true;
    } catch {
      ok = false;
    }
    setResult({ ok });
    setChecking(false);
  };

  return (
    <section className="card" aria-labelledby="settings-connection">
      <h2 className="card-title" id="settings-connection">
        Подключение к нейросети
      </h2>
      <p className="muted">Ваш аккаунт подключен к Velmor.</p>
      <div className="actions">
        <button type="button" className="btn btn-secondary" onClick={check} disabled={checking}>
          {checking ? "Проверяем…" : "Проверить подключение"}
        </button>
      </div>
      {result && (
        <div className={result.ok ? "alert alert-success" : "alert alert-error"} role="status">
          {result.ok ? "✓ Всё работает" : "Нет связи с нейросетью. Обратитесь в поддержку."}
        </div>
      )}
    </section>
  );
}

function ThemeCard() {
  const [theme, setTheme] = useState<Theme>(currentTheme);
  const pick = (next: Theme) => {
    chooseTheme(next);
    setTheme(next);
  };
  return (
    <section className="card" aria-labelledby="settings-theme">
      <h2 className="card-title" id="settings-theme">
        Оформление
      </h2>
      <div className="actions actions-start">
        <button
          type="button"
          className={theme === "light" ? "btn btn-primary" : "btn btn-secondary"}
          aria-pressed={theme === "light"}
          onClick={() => pick("light")}
        >
          Светлая тема
        </button>
        <button
          type="button"
          className={theme === "dark" ? "btn btn-primary" : "btn btn-secondary"}
          aria-pressed={theme === "dark"}
          onClick={() => pick("dark")}
        >
          Тёмная тема
        </button>
      </div>
    </section>
  );
}

function AccountCard({ onLogout }: { onLogout: () => Promise<void> }) {
  const { busy, error, run } = useSubmit();
  // A successful logout leaves this screen, so nothing follows it here.
  const logout = () => run(onLogout, "Не удалось выйти из аккаунта");
  return (
    <section className="card" aria-labelledby="settings-account">
      <h2 className="card-title" id="settings-account">
        Аккаунт
      </h2>
      <ul className="link-list">
        <li>
          <ExternalLink href={DASHBOARD_URL}>Личный кабинет и запросы</ExternalLink>
        </li>
        <li>
          <ExternalLink href={supportMailto()}>Поддержка</ExternalLink>
        </li>
      </ul>
      <div className="actions actions-start">
        <button type="button" className="btn btn-danger" onClick={logout} disabled={busy}>
          Выйти из аккаунта
        </button>
      </div>
      <Alert text={error} />
    </section>
  );
}

export function SettingsScreen({ onBack, onLogout }: { onBack: () => void; onLogout: () => Promise<void> }) {
  return (
    <main className="settings-screen">
      <header className="settings-header">
        <button type="button" className="btn btn-ghost" onClick={onBack}>
          ← Назад
        </button>
        <h1 className="settings-title">Настройки</h1>
      </header>
      <div className="settings-body">
        <AccessCard />
        <ConnectionCard />
        <ThemeCard />
        <AccountCard onLogout={onLogout} />
      </div>
    </main>
  );
}
