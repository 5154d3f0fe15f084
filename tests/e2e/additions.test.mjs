// What a person expects of the chat in Chromium against the real program
// and the fake model: stopping an answer, the view that follows only a
// reader at the bottom, copying, deleting and finding conversations, the
// keyboard.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { api, finishFirstRun, lastAnswer, send, signIn, startGroup, waitForAnswer } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const TYPING = '.chat-screen [aria-label="Помощник печатает"]';

describe("additions", LIMIT, () => {
  let group;
  let page;
  const dialogs = [];

  before(async () => {
    group = await startGroup("additions");
    page = group.page;
    await group.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(group.url).origin });
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.accept();
    });
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page, { commands: true });
  });
  after(async () => {
    await group?.stop();
  });

  test("the message box has focus once the chat opens", LIMIT, async () => {
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Сообщение");
  });

  test("Stop ends the answer at once; what it said stays, also in the stored conversation", LIMIT, async () => {
    const long = "слово ".repeat(6000).trim();
    const n = await send(page, long);
    await page.waitForFunction(
      (before) => document.querySelectorAll(".chat-screen .bubble-assistant .markdown").length > before,
      n,
    );
    await page.getByRole("button", { name: "Остановить" }).click();
    await page.waitForFunction((sel) => document.querySelector(sel) === null, TYPING);
    await page.getByRole("button", { name: "Отправить" }).waitFor();
    assert.equal(await page.locator(".toast").count(), 0);
    // The conversation keeps the part that was shown. The page draws the
    // last update at its next frame, which a loaded machine may delay.
    const newest = (await api(page, "GET", "/api/sessions?limit=1")).json[0];
    const stored = (await api(page, "GET", "/api/sessions/" + newest.id)).json;
    const last = stored.messages.at(-1);
    assert.equal(last.role, "assistant");
    const kept = last.content.replace(/\s+/g, " ").trim();
    assert.ok(kept.startsWith("fake reply: слово"), kept.slice(0, 40));
    assert.ok(kept.length < ("fake reply: " + long).length, "the answer was cut short");
    await page
      .waitForFunction(
        (want) => {
          const all = document.querySelectorAll(".chat-screen .bubble-assistant .markdown");
          return all[all.length - 1]?.textContent.replace(/\s+/g, " ").trim() === want;
        },
        kept,
        { timeout: 10_000 },
      )
      .catch(() => {});
    const shown = (await lastAnswer(page).textContent()).replace(/\s+/g, " ").trim();
    assert.equal(shown, kept);
    // The next message runs as usual.
    const m = await send(page, "после остановки");
    await waitForAnswer(page, "fake reply: после остановки", m);
  });

  test("a reader who scrolled up stays there and gets a button down", LIMIT, async () => {
    const long = Array.from({ length: 300 }, (_, i) => "строка " + i + " " + "слово ".repeat(10).trim()).join("\n\n");
    const n = await send(page, long);
    await page.waitForFunction(
      (before) => document.querySelectorAll(".chat-screen .bubble-assistant .markdown").length > before,
      n,
    );
    const messages = page.locator(".chat-screen .messages");
    await messages.hover();
    await page.mouse.wheel(0, -600);
    // A wheel scroll is animated: wait until the view has settled.
    let top = await messages.evaluate((el) => el.scrollTop);
    for (let i = 0; i < 50; i++) {
      await page.waitForTimeout(150);
      const now = await messages.evaluate((el) => el.scrollTop);
      if (now === top) break;
      top = now;
    }
    // More text arrives below the reader.
    await page.getByRole("button", { name: "к новым сообщениям" }).waitFor();
    await page.waitForFunction((sel) => document.querySelector(sel) === null, TYPING, { timeout: 60_000 });
    // The view stayed where the reader put it.
    const after = await messages.evaluate((el) => ({ top: el.scrollTop, below: el.scrollHeight - el.clientHeight - el.scrollTop }));
    // The browser's scroll anchoring may shift the view by a line or two to
    // keep the text under the reader's eyes in place; it never follows down.
    assert.ok(Math.abs(after.top - top) <= 200, `${after.top} vs ${top}`);
    assert.ok(after.below > 100);
    await page.getByRole("button", { name: "к новым сообщениям" }).click();
    await page.waitForFunction(() => {
      const el = document.querySelector(".chat-screen .messages");
      return el.scrollHeight - el.clientHeight - el.scrollTop <= 1;
    });
    assert.equal(await page.getByRole("button", { name: "к новым сообщениям" }).count(), 0);
  });

  test("copy buttons put an answer and a code block on the clipboard", LIMIT, async () => {
    const n = await send(page, "Код:\n\n```sh\nls -la /tmp\n```");
    await waitForAnswer(page, "fake reply: Код: ls -la /tmp", n);
    await lastAnswer(page).getByRole("button", { name: "Копировать код" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "ls -la /tmp\n");
    await page.locator(".chat-screen .bubble-assistant").last().getByRole("button", { name: "Копировать", exact: true }).click();
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      "fake reply: Код:\n\n```sh\nls -la /tmp\n```",
    );
  });

  test("Esc refuses an approval question", LIMIT, async () => {
    const n = await send(page, "/exec echo готово");
    const dialog = page.getByRole("dialog", { name: "Агент хочет выполнить действие. Разрешить?" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Запретить");
    // Tab stays inside the dialog.
    for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitForAnswer(page, "Результат: Пользователь не разрешил выполнение действия.", n);
  });

  test("each tool call shows as a line with its outcome and detail, also after reopening", LIMIT, async () => {
    await page.getByRole("button", { name: /новый диалог/ }).click();
    const lines = () => page.locator(".chat-screen .tool-line");
    const lineTexts = () =>
      lines().evaluateAll((els) =>
        els.map((el) => {
          const head = el.querySelector("summary, .tool-head");
          // The line's parts, without its mark (an icon).
          const parts = Array.from(head.children).filter((c) => !c.classList.contains("tool-mark"));
          return parts.map((c) => c.textContent).join(" | ");
        }),
      );

    let n = await send(page, '/tool write_file {"path":"e2e-notes.txt","content":"один\\n"}');
    await waitForAnswer(page, "Результат: File written: e2e-notes.txt", n);
    n = await send(page, '/tool edit_file {"path":"e2e-notes.txt","old_text":"один","new_text":"два"}');
    await waitForAnswer(page, "Результат: File edited: e2e-notes.txt", n);
    n = await send(page, "/exec echo привет");
    const dialog = page.getByRole("dialog", { name: "Агент хочет выполнить действие. Разрешить?" });
    await dialog.getByRole("button", { name: "Запретить" }).click();
    await waitForAnswer(page, "Результат: Пользователь не разрешил выполнение действия.", n);
    n = await send(page, "/tool no_such_tool {}");
    await waitForAnswer(page, 'Результат: tool "no_such_tool" not found', n);

    const expected = [
      "Запись файла | e2e-notes.txt | готово",
      "Правка файла | e2e-notes.txt | готово",
      "Команда | echo привет | отказано",
      "Инструмент no_such_tool | ошибка",
    ];
    assert.deepEqual(await lineTexts(), expected);
    // The edit opens to its diff; a line opens with the keyboard too.
    const edit = lines().nth(1);
    await edit.locator("summary").focus();
    await page.keyboard.press("Enter");
    const diff = await edit.locator(".tool-detail").textContent();
    assert.match(diff, /^-один$/m);
    assert.match(diff, /^\+два$/m);
    // A write shows no detail; a refusal says why.
    assert.equal(await lines().nth(0).locator("details").count(), 0);
    await lines().nth(2).locator("summary").click();
    assert.equal(
      await lines().nth(2).locator(".tool-detail").textContent(),
      "Пользователь не разрешил выполнение действия.",
    );

    // Reopened from the list, the conversation shows the same lines.
    const title = '/tool write_file {"path":"e2e-notes.txt","content":"один\\n"}';
    await page.getByRole("button", { name: /новый диалог/ }).click();
    await page.waitForFunction(() => document.querySelectorAll(".chat-screen .tool-line").length === 0);
    const list = page.getByRole("list", { name: "Диалоги" });
    await list.locator(".session").filter({ hasText: title.slice(0, 40) }).first().click();
    await page.waitForFunction((count) => document.querySelectorAll(".chat-screen .tool-line").length === count, expected.length);
    assert.deepEqual(await lineTexts(), expected);
    await lines().nth(1).locator("summary").click();
    assert.match(await lines().nth(1).locator(".tool-detail").textContent(), /^\+два/m);
  });

  test("the list shows dates, finds by title and deletes after a confirmation", LIMIT, async () => {
    await page.getByRole("button", { name: /новый диалог/ }).click();
    const n = await send(page, "Путешествие на Байкал");
    await waitForAnswer(page, "fake reply: Путешествие на Байкал", n);
    const list = page.getByRole("list", { name: "Диалоги" });
    const entry = list.locator(".session").filter({ hasText: "Путешествие на Байкал" });
    await entry.waitFor();
    assert.match(await entry.locator(".session-count").textContent(), /^сегодня · \d+ сообщ\.$/);
    const total = await list.locator(".session").count();
    assert.ok(total >= 2);

    await page.getByRole("searchbox", { name: "Найти диалог" }).fill("байкал");
    await page.waitForFunction(() => document.querySelectorAll(".session-list .session").length === 1);
    await page.getByRole("searchbox", { name: "Найти диалог" }).fill("");
    await page.waitForFunction((t) => document.querySelectorAll(".session-list .session").length === t, total);

    await list.getByRole("button", { name: "Удалить диалог «Путешествие на Байкал»" }).click();
    await entry.waitFor({ state: "detached" });
    assert.equal(dialogs.at(-1), "Удалить диалог «Путешествие на Байкал»? Вернуть его будет нельзя.");
    const left = (await api(page, "GET", "/api/sessions?limit=50")).json;
    assert.equal(left.filter((s) => s.title === "Путешествие на Байкал").length, 0);
    // The deleted one was open: the screen starts a new conversation.
    await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
  });

  test("in a narrow window the list closes after a pick and after a click beside it", LIMIT, async () => {
    await page.setViewportSize({ width: 600, height: 800 });
    try {
      const toggle = page.getByRole("button", { name: "Показать диалоги" });
      const list = page.getByRole("list", { name: "Диалоги" });
      if ((await list.count()) > 0) await page.getByRole("button", { name: "Скрыть диалоги" }).click();
      await toggle.click();
      await list.locator(".session").first().click();
      await list.waitFor({ state: "detached" });
      await toggle.click();
      await list.waitFor();
      await page.locator(".chat-screen .messages").click({ position: { x: 550, y: 50 }, force: true });
      await list.waitFor({ state: "detached" });
    } finally {
      await page.setViewportSize({ width: 1200, height: 800 });
    }
  });

  test("the sign-in screen can show the password as typed", LIMIT, async () => {
    await api(page, "POST", "/api/auth/logout");
    await page.reload();
    const password = page.getByLabel("Пароль", { exact: true });
    await password.fill("секрет");
    assert.equal(await password.getAttribute("type"), "password");
    await page.getByRole("button", { name: "Показать пароль" }).click();
    assert.equal(await password.getAttribute("type"), "text");
    assert.equal(await page.getByRole("button", { name: "Скрыть пароль" }).getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "Скрыть пароль" }).click();
    assert.equal(await password.getAttribute("type"), "password");
  });
});
