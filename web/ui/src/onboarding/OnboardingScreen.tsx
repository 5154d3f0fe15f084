import "./onboarding.css";
import { useState } from "react";
import { jsonBody, request } from "../api";
import { useSubmit } from "../hooks/useSubmit";
import { Alert, Brand, Choice, ExternalLink } from "../ui";
import { levelForChoice } from "./level";

function privacyUrl(): string {
  return new URL("/privacy.html", window.location.origin).href;
}

export function OnboardingScreen({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState<1 | 2>(1);
  const [files, setFiles] = useState(false);
  const [commands, setCommands] = useState(false);
  const { busy: saving, error, run } = useSubmit();

  const start = () =>
    run(
      () =>
        request("/api/settings", {
          method: "PUT",
          body: jsonBody({ access_level: levelForChoice({ files, commands }) }),
        }),
      "Не удалось сохранить настройки",
      () => onDone(),
    );

  return (
    <main className="centered-screen">
      <div className="narrow wide">
        <Brand>
          <span className="step-label">{"Шаг " + step + " из 2"}</span>
        </Brand>
        {step === 1 ? (
          <section className="card">
            <h1 className="card-title">Привет! Я ваш помощник.</h1>
            <p>Умею искать в интернете, читать и писать файлы, выполнять команды — но только с вашего разрешения.</p>
            <div className="tint-box">
              Начнём с простого: выберите, что мне можно делать. Это можно изменить в любой момент.
            </div>
            <div className="actions">
              <button type="button" className="btn btn-primary" onClick={() => setStep(2)}>
                Далее
              </button>
            </div>
          </section>
        ) : (
          <section className="card">
            <h1 className="card-title">Что мне разрешить?</h1>
            <p>Отметьте только то, что вам нужно. Всё остальное я делать не буду.</p>
            <div className="choices">
              <Choice
                type="checkbox"
                checked
                disabled
                title="Интернет"
                description="Искать информацию и открывать страницы. Например: «найди рецепт борща»."
                note="Всегда включено."
              />
              <Choice
                type="checkbox"
                checked={files}
                onChange={(e) => setFiles(e.target.checked)}
                title="Файлы"
                description="Читать и сохранять файлы в личной папке помощника. Например: «сохрани список покупок в файл»."
              />
              <Choice
                type="checkbox"
                checked={commands}
                onChange={(e) => setCommands(e.target.checked)}
                title="Команды"
                description="Выполнять команды на компьютере. Опасные команды я попрошу подтвердить. Например: «покажи, какие файлы лежат в папке»."
              />
            </div>
            <Alert text={error} />
            <div className="actions">
              <button type="button" className="btn btn-secondary" onClick={() => setStep(1)} disabled={saving}>
                Назад
              </button>
              <button type="button" className="btn btn-primary" onClick={start} disabled={saving}>
                {saving ? "Сохраняем…" : "Начать"}
              </button>
            </div>
          </section>
        )}
        <p className="below-card">
          <ExternalLink href={privacyUrl()}>Политика конфиденциальности</ExternalLink>
        </p>
      </div>
    </main>
  );
}
