import "./login.css";
import { useState, type FormEvent } from "react";
import { jsonBody, request } from "../api";
import { toAuthStatus, type AuthStatus } from "../auth";
import { REGISTER_URL } from "../buildSettings";
import { useSubmit } from "../hooks/useSubmit";
import { Alert, Brand, ExternalLink } from "../ui";

export function LoginScreen({ onSignedIn }: { onSignedIn: (status: AuthStatus) => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const { busy, error, run } = useSubmit();

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void run(
      () => request("/api/auth/login", { method: "POST", body: jsonBody({ email: email.trim(), password }) }),
      "Не удалось войти",
      (body) => onSignedIn(toAuthStatus(body)),
    );
  };

  return (
    <main className="centered-screen">
      <div className="narrow">
        <Brand />
        <section className="card">
          <h1 className="card-title">Вход</h1>
          <p className="muted">Используйте аккаунт Velmor — тот же, что в личном кабинете на сайте.</p>
          <form className="form" onSubmit={submit}>
            <label className="field">
              <span className="field-label">Email</span>
              <input
                type="email"
                name="email"
                autoComplete="email"
                autoCapitalize="none"
                spellCheck={false}
                placeholder="name@example.com"
                required
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
            </label>
            <label className="field">
              <span className="field-label">Пароль</span>
              <input
                type={shown ? "text" : "password"}
                name="password"
                autoComplete="current-password"
                placeholder="Ваш пароль"
                required
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
            <button
              type="button"
              className="btn btn-ghost btn-reveal"
              aria-pressed={shown}
              onClick={() => setShown((value) => !value)}
            >
              {shown ? "Скрыть пароль" : "Показать пароль"}
            </button>
            <Alert text={error} />
            <button type="submit" className="btn btn-primary btn-block" disabled={busy}>
              {busy ? "Входим…" : "Войти"}
            </button>
          </form>
        </section>
        <p className="below-card">
          Нет аккаунта? <ExternalLink href={REGISTER_URL}>Зарегистрироваться</ExternalLink>
        </p>
      </div>
    </main>
  );
}
