// Sign-in, the first-run level choice, logout, the settings screen and the
// theme, in Chromium against the real program.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { api, DEMO, finishFirstRun, screenshots, signIn, startGroup } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };

describe("account screens", LIMIT, () => {
  let group;
  let page;

  before(async () => {
    group = await startGroup("account");
    page = group.page;
  });
  after(async () => {
    await group?.stop();
  });

  test("a wrong password shows the backend's error text, the right one leads to the first run", LIMIT, async () => {
    await page.goto(group.url);
    await page.getByRole("heading", { name: "Вход" }).waitFor();
    await screenshots(page, "signin");

    // What the backend says about this password is what the alert must say.
    const refused = await api(page, "POST", "/api/auth/login", { email: DEMO.email, password: "не тот" });
    assert.notEqual(refused.status, 200);
    assert.ok(refused.json?.error, "the backend names the failure");

    await signIn(page, { email: DEMO.email, password: "не тот" });
    const alert = page.locator(".alert-error[role=alert]");
    await alert.waitFor();
    assert.equal((await alert.textContent()).trim(), refused.json.error);
    assert.equal(await page.getByRole("heading", { name: "Вход" }).count(), 1);

    // Spaces around the address are trimmed before it is sent.
    await signIn(page, { email: "  " + DEMO.email + "  " });
    await page.getByRole("heading", { name: "Привет! Я ваш помощник." }).waitFor();
    await screenshots(page, "first-run-step1");
    const status = await api(page, "GET", "/api/auth/status");
    assert.equal(status.json.authenticated, true);
    assert.equal(status.json.email, DEMO.email);
  });

  // Each choice, then logout: signing in again shows the first run again.
  const choices = [
    { ticks: {}, level: "internet_only" },
    { ticks: { files: true }, level: "files_and_internet" },
    { ticks: { commands: true }, level: "full" },
    { ticks: { files: true, commands: true }, level: "full" },
  ];
  for (const { ticks, level } of choices) {
    test(`first run with ${JSON.stringify(ticks)} saves "${level}"; logout returns to the sign-in`, LIMIT, async () => {
      await page.getByRole("heading", { name: "Привет! Я ваш помощник." }).waitFor();
      assert.equal(await page.getByText("Шаг 1 из 2").count(), 1);
      await page.getByRole("button", { name: "Далее" }).click();
      await page.getByRole("heading", { name: "Что мне разрешить?" }).waitFor();
      assert.equal(await page.getByText("Шаг 2 из 2").count(), 1);
      const internet = page.getByRole("checkbox", { name: "Интернет", exact: true });
      assert.equal(await internet.isChecked(), true);
      assert.equal(await internet.isDisabled(), true);
      if (level === "internet_only") await screenshots(page, "first-run-step2");

      if (ticks.files) await page.getByRole("checkbox", { name: "Файлы", exact: true }).check();
      if (ticks.commands) await page.getByRole("checkbox", { name: "Команды", exact: true }).check();
      const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/settings"));
      await page.getByRole("button", { name: "Начать" }).click();
      assert.deepEqual((await put).postDataJSON(), { access_level: level });
      await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
      await page.getByText("на связи").waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("velmor_onboarding_done")), "1");
      const saved = await api(page, "GET", "/api/settings");
      assert.equal(saved.json.access_level, level);

      await page.getByRole("button", { name: "Настройки" }).click();
      await page.getByRole("button", { name: "Выйти из аккаунта" }).click();
      await page.getByRole("heading", { name: "Вход" }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("velmor_onboarding_done")), null);
      assert.equal((await api(page, "GET", "/api/auth/status")).json.authenticated, false);
      // A reload stays signed out.
      await page.reload();
      await page.getByRole("heading", { name: "Вход" }).waitFor();

      await signIn(page);
      await page.getByRole("heading", { name: "Привет! Я ваш помощник." }).waitFor();
    });
  }

  test("settings are saved, and loaded again when the screen is opened", LIMIT, async () => {
    await finishFirstRun(page, { commands: true });
    await page.getByRole("button", { name: "Настройки" }).click();
    const save = page.getByRole("button", { name: "Сохранить" });
    await page.getByRole("radio", { name: "Полный доступ", exact: true }).waitFor();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Сохранить");
      return b !== undefined && !b.disabled;
    });
    assert.equal(await page.getByRole("radio", { name: "Полный доступ", exact: true }).isChecked(), true);
    const ask = page.getByRole("checkbox", { name: "Спрашивать подтверждение действий", exact: true });
    assert.equal(await ask.isChecked(), true);
    await screenshots(page, "settings");

    const cases = [
      { title: "Интернет и файлы", level: "files_and_internet", askAgain: false },
      { title: "Только интернет", level: "internet_only", askAgain: true },
      { title: "Полный доступ", level: "full", askAgain: true },
    ];
    for (const c of cases) {
      await page.getByRole("radio", { name: c.title, exact: true }).check();
      await ask.setChecked(c.askAgain);
      const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/settings"));
      await save.click();
      assert.deepEqual((await put).postDataJSON(), { access_level: c.level, always_allow_actions: !c.askAgain });
      await page.locator(".alert-success").filter({ hasText: "Сохранено" }).waitFor();
      const stored = await api(page, "GET", "/api/settings");
      assert.equal(stored.json.access_level, c.level);
      assert.equal(stored.json.always_allow_actions, !c.askAgain);

      // Back to the chat and in again: the screen asks the backend anew.
      await page.getByRole("button", { name: "← Назад" }).click();
      await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
      const loaded = page.waitForResponse((r) => r.request().method() === "GET" && r.url().endsWith("/api/settings"));
      await page.getByRole("button", { name: "Настройки" }).click();
      await loaded;
      await page.waitForFunction(() => !document.querySelector('input[name="access_level"]')?.disabled);
      assert.equal(await page.getByRole("radio", { name: c.title, exact: true }).isChecked(), true);
      assert.equal(await ask.isChecked(), c.askAgain);
      assert.equal(await page.locator(".alert-success").count(), 0);
    }
  });

  test("the model connection check reports that it works", LIMIT, async () => {
    const check = page.getByRole("button", { name: "Проверить подключение" });
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/settings/test"));
    await check.click();
    const body = await (await answered).json();
    assert.equal(body.ok, true);
    await page.getByRole("status").filter({ hasText: "✓ Всё работает" }).waitFor();
    assert.equal(await check.isEnabled(), true);

    // A failing check (stubbed: the real model is reachable here) says so.
    await page.route("**/api/settings/test", (route) =>
      route.fulfill({ status: 502, contentType: "application/json", body: '{"error":"bad gateway"}' }),
    );
    await check.click();
    await page.getByRole("status").filter({ hasText: "Нет связи с нейросетью. Обратитесь в поддержку." }).waitFor();
    assert.equal(await page.getByText("✓ Всё работает").count(), 0);
    await page.unroute("**/api/settings/test");
  });

  test("the theme choice is kept across reloads", LIMIT, async () => {
    // The browser prefers light, so only the stored choice can make it dark.
    for (const { button, theme } of [
      { button: "Тёмная тема", theme: "dark" },
      { button: "Светлая тема", theme: "light" },
      { button: "Тёмная тема", theme: "dark" },
    ]) {
      await page.getByRole("button", { name: button }).click();
      const shown = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
      assert.equal(await shown(), theme === "dark");
      assert.equal(await page.evaluate(() => localStorage.getItem("velmor_theme")), theme);
      await page.reload();
      await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
      assert.equal(await shown(), theme === "dark");
      await page.getByRole("button", { name: "Настройки" }).click();
      assert.equal(await page.getByRole("button", { name: button }).getAttribute("aria-pressed"), "true");
    }
    await page.getByRole("button", { name: "Светлая тема" }).click();
  });
});
