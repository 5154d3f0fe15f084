// The update dialog against a stubbed backend: this build's update routes
// are disabled, so the page's requests to them are answered here.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { screenshots, startGroup } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const TITLE = "Вышла новая версия Velmor";

describe("update dialog", LIMIT, () => {
  let group;
  let page;

  before(async () => {
    group = await startGroup("update");
    page = group.page;
  });
  after(async () => {
    await group?.stop();
  });

  // Answers GET /api/update from `statuses` in turn (the last one repeats)
  // and POST /api/update/apply with `apply`; returns the calls seen.
  async function stub(statuses, apply = { status: 200, body: {} }) {
    const calls = { update: 0, apply: 0, applyMethods: [] };
    await page.unrouteAll({ behavior: "wait" });
    await page.route("**/api/update", async (route) => {
      const body = statuses[Math.min(calls.update, statuses.length - 1)];
      calls.update += 1;
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    });
    await page.route("**/api/update/apply", async (route) => {
      calls.apply += 1;
      calls.applyMethods.push(route.request().method());
      await route.fulfill({ status: apply.status, contentType: "application/json", body: JSON.stringify(apply.body) });
    });
    return calls;
  }

  const dialog = () => page.getByRole("dialog", { name: TITLE });

  test('an available version is offered with its notes; "Позже" closes the dialog', LIMIT, async () => {
    await stub([{ enabled: true, available: true, version: "2.1.0", notes: "Новое:\nбыстрее ответы" }]);
    await page.goto(group.url);
    await dialog().waitFor();
    const text = await dialog().locator("p").textContent();
    assert.equal(
      text,
      "Доступна версия 2.1.0. Обновите программу, чтобы получить новые возможности и исправления.",
    );
    assert.equal(await dialog().locator(".notes").innerText(), "Новое:\nбыстрее ответы");
    // Over the sign-in screen, which is still there underneath.
    assert.equal(await page.getByRole("heading", { name: "Вход" }).count(), 1);
    await screenshots(page, "update");
    await dialog().getByRole("button", { name: "Позже" }).click();
    await dialog().waitFor({ state: "detached" });
  });

  test("a status that is still being checked is asked again until it is available", LIMIT, async () => {
    const calls = await stub([{ checking: true }, { checking: true }, { available: true }]);
    await page.reload();
    await dialog().waitFor();
    assert.equal(calls.update, 3);
    // Without a version the sentence starts right after "Доступна версия".
    assert.equal(
      await dialog().locator("p").textContent(),
      "Доступна версия. Обновите программу, чтобы получить новые возможности и исправления.",
    );
    assert.equal(await dialog().locator(".notes").count(), 0);
  });

  const applies = [
    {
      name: "success",
      answer: { status: 200, body: { applied: true } },
      check: async () => {
        await dialog()
          .getByText("Обновление установлено. Программа перезапускается…")
          .waitFor();
        assert.match(
          await dialog().locator("p").innerText(),
          /^Обновление установлено\. Программа перезапускается…\nЕсли окно не закрылось, закройте программу и откройте её снова\.$/,
        );
        const buttons = await dialog().getByRole("button").allTextContents();
        assert.deepEqual(buttons, ["Закрыть"]);
        await dialog().getByRole("button", { name: "Закрыть" }).click();
        await dialog().waitFor({ state: "detached" });
      },
    },
    {
      name: "failure with the backend's text",
      answer: { status: 500, body: { error: "не удалось скачать обновление" } },
      check: async () => {
        await dialog().getByRole("alert").filter({ hasText: "не удалось скачать обновление" }).waitFor();
        assert.equal(await dialog().getByRole("button", { name: "Обновить и перезапустить" }).isEnabled(), true);
      },
    },
    {
      name: "failure without a text",
      answer: { status: 502, body: {} },
      check: async () => {
        await dialog().getByRole("alert").filter({ hasText: "Что-то пошло не так. Попробуйте ещё раз." }).waitFor();
      },
    },
  ];
  for (const a of applies) {
    test(`applying the update: ${a.name}`, LIMIT, async () => {
      const calls = await stub([{ available: true, version: "2.1.0" }], a.answer);
      await page.reload();
      await dialog().waitFor();
      await dialog().getByRole("button", { name: "Обновить и перезапустить" }).click();
      await a.check();
      assert.deepEqual(calls.applyMethods, ["POST"]);
    });
  }
});
