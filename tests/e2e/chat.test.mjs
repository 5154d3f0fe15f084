// The chat screen in Chromium against the real program and the fake model:
// streamed Markdown answers, links inside answers, approvals, stored
// conversations and a visit to the settings while an answer streams.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api,
  finishFirstRun,
  lastAnswer,
  recordFrames,
  screenshots,
  send,
  signIn,
  startGroup,
  waitForAnswer,
} from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const REFUSED = "Результат: Пользователь не разрешил выполнение действия.";
// An approved command runs; the fake model echoes its output.
const APPROVED = "Результат: готово";

describe("chat screen", LIMIT, () => {
  let group;
  let page;
  let frames;
  const dialogs = [];

  before(async () => {
    group = await startGroup("chat");
    page = group.page;
    frames = recordFrames(page);
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page, { commands: true });
  });
  after(async () => {
    await group?.stop();
  });

  test("a streamed answer is rendered as Markdown; the question stays plain text", LIMIT, async () => {
    const question = "**жирный** и `код`\n- первый\n- второй";
    const n = await send(page, question);
    await waitForAnswer(page, "fake reply: жирный и код\n\nпервый\nвторой", n);
    const answer = lastAnswer(page);
    assert.equal(await answer.locator("strong").textContent(), "жирный");
    assert.equal(await answer.locator("code").textContent(), "код");
    assert.deepEqual(await answer.locator("li").allTextContents(), ["первый", "второй"]);
    const asked = page.locator(".bubble-user").last();
    assert.equal(await asked.textContent(), question);
    assert.equal(await asked.locator("strong").count(), 0);
    // The answer streamed: the backend sent more than one update for it.
    const updates = frames.received.filter((f) => f?.type === "message.update");
    assert.ok(updates.length > 1, `updates: ${updates.length}`);
    await screenshots(page, "chat");
  });

  test("links in an answer: https goes to the opener, javascript: does nothing", LIMIT, async () => {
    const opened = [];
    await page.route("**/api/open-url", async (route) => {
      opened.push(route.request().postDataJSON());
      await route.fulfill({ status: 204 });
    });
    const before = page.url();
    const pagesBefore = group.context.pages().length;
    const n = await send(page, "[клик](javascript:alert(document.domain)) и [сайт](https://example.com/docs?q=1)");
    await waitForAnswer(page, "fake reply: клик и сайт", n);
    const answer = lastAnswer(page);
    await answer.getByText("клик").click();
    // The https link is clicked second; once its request is seen, the
    // first click has long been handled.
    const posted = page.waitForRequest((r) => r.url().endsWith("/api/open-url"));
    await answer.getByRole("link", { name: "сайт" }).click();
    await posted;
    assert.deepEqual(opened, [{ url: "https://example.com/docs?q=1" }]);
    assert.equal(page.url(), before);
    assert.deepEqual(dialogs, []);
    assert.equal(group.context.pages().length, pagesBefore);
    await page.unroute("**/api/open-url");
  });

  const answers = [
    { button: "Запретить", always: false, reply: REFUSED, approved: false },
    { button: "Разрешить", always: false, reply: APPROVED, approved: true },
  ];
  for (const a of answers) {
    test(`an approval answered "${a.button}"`, LIMIT, async () => {
      const sentBefore = frames.sent.length;
      const n = await send(page, "/exec echo готово");
      const dialog = page.getByRole("dialog", { name: "Агент хочет выполнить действие. Разрешить?" });
      await dialog.waitFor();
      assert.equal(await dialog.locator("pre").textContent(), "echo готово");
      const always = dialog.getByRole("checkbox", { name: "Разрешать всегда", exact: true });
      assert.equal(await always.isChecked(), false);
      if (a.button === "Запретить") await screenshots(page, "approval");
      await dialog.getByRole("button", { name: a.button, exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await waitForAnswer(page, a.reply, n);
      const request = frames.received.filter((f) => f?.type === "approval.request").at(-1);
      const response = frames.sent.slice(sentBefore).find((f) => f?.type === "approval.response");
      assert.deepEqual(response.payload, { id: request.payload.id, approved: a.approved, always: false });
      assert.equal((await api(page, "GET", "/api/settings")).json.always_allow_actions, false);
    });
  }

  test('"Разрешать всегда" with "Разрешить" turns the questions off', LIMIT, async () => {
    const sentBefore = frames.sent.length;
    const n = await send(page, "/exec echo готово");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    // Ticked and then refused would not count; ticked and approved does.
    await dialog.getByRole("checkbox", { name: "Разрешать всегда", exact: true }).check();
    await dialog.getByRole("button", { name: "Разрешить", exact: true }).click();
    await waitForAnswer(page, APPROVED, n);
    const response = frames.sent.slice(sentBefore).find((f) => f?.type === "approval.response");
    assert.equal(response.payload.approved, true);
    assert.equal(response.payload.always, true);
    assert.equal((await api(page, "GET", "/api/settings")).json.always_allow_actions, true);

    const receivedBefore = frames.received.length;
    const n2 = await send(page, "/exec printf готово");
    await page.locator(".bubble-user").filter({ hasText: "/exec printf готово" }).waitFor();
    await waitForAnswer(page, APPROVED, n2);
    const later = frames.received.slice(receivedBefore);
    assert.ok(later.some((f) => f?.type === "typing.stop"));
    assert.equal(later.filter((f) => f?.type === "approval.request").length, 0);
    assert.equal(await page.getByRole("dialog").count(), 0);
  });

  test("a stored conversation is reopened from the list", LIMIT, async () => {
    const current = page.locator(".session-current");
    await current.waitFor();
    const title = (await current.locator(".session-title").textContent()).trim();
    const shownBefore = await page.locator(".chat-screen .bubble").allTextContents();

    await page.getByRole("button", { name: "новый диалог" }).click();
    await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
    const n = await send(page, "второй разговор");
    await waitForAnswer(page, "fake reply: второй разговор", n);
    const list = page.getByRole("list", { name: "Диалоги" });
    await list.locator(".session").nth(1).waitFor();

    const loaded = page.waitForResponse((r) => /\/api\/sessions\/[^?]+$/.test(r.url()));
    await list.getByRole("button").filter({ hasText: title }).click();
    const stored = await (await loaded).json();
    await page.locator(".chat-screen .bubble-user").first().waitFor();
    await page.locator(".chat-screen .bubble").nth(shownBefore.length - 1).waitFor();
    assert.deepEqual(await page.locator(".chat-screen .bubble").allTextContents(), shownBefore);
    assert.equal(stored.messages.length, shownBefore.length);
    assert.equal(await page.locator(".chat-screen .messages").getByText("второй разговор").count(), 0);
    // Markdown from history is rendered like a fresh answer.
    assert.equal(await page.locator(".chat-screen .bubble-assistant strong").first().textContent(), "жирный");
    assert.equal((await page.locator(".session-current .session-title").textContent()).trim(), title);

    // Clicking the current one asks nothing.
    let asked = 0;
    const count = (r) => {
      if (/\/api\/sessions\/[^?]+$/.test(r.url())) asked += 1;
    };
    page.on("request", count);
    await page.locator(".session-current").click();
    const n2 = await send(page, "продолжение");
    await waitForAnswer(page, "fake reply: продолжение", n2);
    page.off("request", count);
    assert.equal(asked, 0);
  });

  test("the chat stays mounted while the settings are shown", LIMIT, async () => {
    await page.evaluate(() => {
      window.__velmorMark = "same page";
      document.querySelector(".chat-screen").__velmorMark = "same screen";
    });
    const socketsBefore = frames.sockets;
    const long = "длинный ответ ".repeat(1200).trim();
    const n = await send(page, long);
    // Streaming has begun.
    await page.waitForFunction(() => {
      const all = document.querySelectorAll(".chat-screen .bubble-assistant .markdown");
      return (all[all.length - 1]?.textContent ?? "").startsWith("fake reply: длинный");
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("heading", { name: "Настройки" }).waitFor();
    assert.equal(await page.locator(".chat-screen").isHidden(), true);
    await page.getByRole("button", { name: "← Назад" }).click();
    await waitForAnswer(page, "fake reply: " + long, n);
    assert.equal(frames.sockets, socketsBefore);
    assert.deepEqual(
      await page.evaluate(() => [window.__velmorMark, document.querySelector(".chat-screen").__velmorMark]),
      ["same page", "same screen"],
    );
    assert.equal(await page.getByText("на связи").count(), 1);
  });

  test("a long Markdown answer follows the view down while it streams and ends as drawn at once", LIMIT, async () => {
    const part = [
      "## Раздел",
      "Абзац с **жирным**, `кодом` и [ссылкой][docs].",
      "- пункт один",
      "- пункт два",
      "",
      "- пункт три",
      "```",
      "строка кода",
      "",
      "ещё строка",
      "```",
      "| a | b |",
      "|---|---|",
      "| 1 | 2 |",
      "> цитата",
      "",
      "Длинный абзац " + "слово ".repeat(60).trim(),
      "",
    ].join("\n");
    const copies = 10;
    const question = Array(copies).fill(part).join("\n") + "\n[docs]: https://example.com/docs";
    const n = await send(page, question);
    const answer = lastAnswer(page);
    // While it streams (the answer partly drawn, the typing indicator up),
    // the newest text is in view: nothing is left below it.
    const below = () => {
      const el = document.querySelector(".chat-screen .messages");
      return el.scrollHeight - el.clientHeight - el.scrollTop;
    };
    const streaming = () =>
      document.querySelector('.chat-screen [aria-label="Помощник печатает"]') !== null &&
      document.querySelectorAll(".chat-screen .bubble-assistant .markdown").length > 0;
    let checks = 0;
    for (let i = 0; i < 8; i++) {
      if (!(await page.evaluate(streaming))) {
        if (checks > 0) break;
      } else {
        // The view scrolls once per animation frame, so new text may sit
        // below it for a frame: it must catch up, not be exact at every read.
        const caughtUp = await page
          .waitForFunction(
            () => {
              const el = document.querySelector(".chat-screen .messages");
              const typing = document.querySelector('.chat-screen [aria-label="Помощник печатает"]');
              return typing === null || el.scrollHeight - el.clientHeight - el.scrollTop <= 1;
            },
            null,
            { timeout: 2000, polling: "raf" },
          )
          .then(() => true, () => false);
        assert.ok(caughtUp, "the view stays at the newest text");
        checks += 1;
      }
      await page.waitForTimeout(100);
    }
    assert.ok(checks > 0, "the answer was still streaming when checked");
    // Done: the indicator is gone and the definition at the very end has
    // reached the links above it.
    await page.waitForFunction(
      ({ before, copies }) => {
        const all = document.querySelectorAll(".chat-screen .bubble-assistant .markdown");
        return (
          all.length > before &&
          all[all.length - 1].querySelectorAll('a[href="https://example.com/docs"]').length === copies &&
          document.querySelector('.chat-screen [aria-label="Помощник печатает"]') === null
        );
      },
      { before: n, copies },
      { timeout: 120_000, polling: 100 },
    );
    assert.ok((await page.evaluate(below)) <= 1);
    const streamed = await answer.innerHTML();
    assert.equal(await answer.locator("table").count(), copies);

    // The same answer reopened from the list is drawn in one go.
    const title = (await page.locator(".session-current .session-title").textContent()).trim();
    await page.getByRole("button", { name: "новый диалог" }).click();
    await page.getByRole("heading", { name: "Чем помочь?" }).waitFor();
    await page.getByRole("list", { name: "Диалоги" }).getByRole("button").filter({ hasText: title }).first().click();
    const reopened = page.locator(".chat-screen .bubble-assistant .markdown").last();
    await reopened.locator("table").last().waitFor();
    assert.equal(await reopened.innerHTML(), streamed);
  });
});
