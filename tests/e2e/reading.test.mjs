// Reading and keeping conversations, in Chromium against the real program:
// code in answers is coloured in both themes (its highlighter loaded only
// when an answer needs it), icons are drawn as SVG, a conversation can be
// renamed and downloaded as Markdown, and a person working elsewhere hears
// about a waiting approval and a finished answer through a notification.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import {
  api,
  finishFirstRun,
  lastAnswer,
  screenshots,
  send,
  signIn,
  startGroup,
  waitForAnswer,
} from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const APPROVAL = "Агент хочет выполнить действие. Разрешить?";
const REFUSED = "Результат: Пользователь не разрешил выполнение действия.";

// Runs before the page's own scripts: the page can be told it is hidden
// and without focus (window.__away), and every notification it creates,
// closes or clicks is recorded in window.__notifications.
const PAGE_PROBE = `
  window.__away = false;
  window.__focusCalls = 0;
  window.__notifications = [];
  window.__shown = [];
  Object.defineProperty(Document.prototype, "visibilityState", {
    configurable: true,
    get: () => (window.__away ? "hidden" : "visible"),
  });
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => window.__away });
  Document.prototype.hasFocus = () => !window.__away;
  const nativeFocus = window.focus.bind(window);
  window.focus = () => {
    window.__focusCalls += 1;
    nativeFocus();
  };
  const Native = window.Notification;
  if (Native) {
    window.Notification = class extends Native {
      constructor(title, options = {}) {
        super(title, options);
        this.__record = { title, body: options.body ?? "", tag: options.tag ?? "", closed: false };
        window.__notifications.push(this.__record);
        window.__shown.push(this);
      }
      close() {
        this.__record.closed = true;
        super.close();
      }
    };
  }
`;

describe("code, conversations and notifications", LIMIT, () => {
  let group;
  let page;
  const requested = [];

  before(async () => {
    group = await startGroup("reading");
    page = group.page;
    await group.context.grantPermissions(["notifications"], { origin: new URL(group.url).origin });
    await page.addInitScript(PAGE_PROBE);
    page.on("request", (r) => requested.push(new URL(r.url()).pathname));
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page, { commands: true });
  });
  after(async () => {
    await group?.stop();
  });

  const setAway = (away) =>
    page.evaluate((value) => {
      window.__away = value;
      document.dispatchEvent(new Event("visibilitychange"));
      if (!value) window.dispatchEvent(new Event("focus"));
    }, away);
  const notifications = () => page.evaluate(() => window.__notifications.map((n) => ({ ...n })));

  test("a Python block is coloured in both themes; the highlighter came only with it", LIMIT, async () => {
    // Nothing of the highlighter is part of the first load.
    const chunk = (name) => requested.filter((p) => new RegExp(`/assets/${name}-[^/]*\\.js$`).test(p));
    assert.deepEqual(chunk("python"), []);
    assert.deepEqual(chunk("core"), []);

    const code = 'def greet(name):\n    # приветствие\n    return f"Привет, {name}!" * 2';
    const n = await send(page, "Вот код:\n\n```python\n" + code + "\n```");
    await waitForAnswer(page, "fake reply: Вот код:\n" + code, n);
    const block = lastAnswer(page).locator("pre code");
    await block.locator(".hljs-keyword").first().waitFor();
    assert.equal(await block.textContent(), code + "\n");
    assert.equal(await block.locator(".hljs-keyword").first().textContent(), "def");
    assert.equal(await block.locator(".hljs-comment").textContent(), "# приветствие");
    assert.equal(chunk("python").length, 1);

    // Each kind of token has its own colour, in each theme.
    const colours = () =>
      page.evaluate(() => {
        const code = [...document.querySelectorAll(".bubble-assistant pre code")].at(-1);
        const colour = (sel) => getComputedStyle(code.querySelector(sel)).color;
        return {
          keyword: colour(".hljs-keyword"),
          comment: colour(".hljs-comment"),
          string: colour(".hljs-string"),
          plain: getComputedStyle(code).color,
        };
      });
    const setDark = (dark) => page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
    await setDark(false);
    const light = await colours();
    await setDark(true);
    const dark = await colours();
    await setDark(false);
    assert.deepEqual(light, {
      keyword: "rgb(207, 34, 46)",
      comment: "rgb(110, 119, 129)",
      string: "rgb(10, 48, 105)",
      plain: light.plain,
    });
    assert.deepEqual(dark, {
      keyword: "rgb(255, 123, 114)",
      comment: "rgb(139, 148, 158)",
      string: "rgb(165, 214, 255)",
      plain: dark.plain,
    });
    assert.notEqual(light.plain, dark.plain);

    // The copy button is drawn with inline SVG, not a character; copying
    // gives the code's text.
    const copy = lastAnswer(page).getByRole("button", { name: "Копировать код" });
    assert.equal(await copy.textContent(), "");
    assert.equal(await copy.locator("svg.icon-copy").isVisible(), true);
    assert.equal(await copy.locator("svg.icon-check").isVisible(), false);
    await screenshots(page, "code-highlight");
  });

  test("the page's icons are inline SVG; their characters are not drawn", LIMIT, async () => {
    const drawn = await page.evaluate(() =>
      ["Отправить", "Скрыть диалоги"].map((label) => {
        const button = document.querySelector(`[aria-label="${label}"]`);
        const glyph = button.querySelector(".sr-only");
        return {
          label,
          svg: button.querySelector("svg path") !== null,
          glyphHidden: glyph === null || glyph.getBoundingClientRect().width <= 1,
        };
      }),
    );
    for (const d of drawn) assert.deepEqual(d, { label: d.label, svg: true, glyphHidden: true });
  });

  test("a conversation is renamed in the list, and Esc leaves the name alone", LIMIT, async () => {
    const list = page.getByRole("list", { name: "Диалоги" });
    const before = (await api(page, "GET", "/api/sessions?limit=50")).json;
    assert.equal(before.length, 1);
    const first = before[0];
    assert.ok(first.title.startsWith("Вот код:"), first.title);

    await list.getByRole("button", { name: `Переименовать диалог «${first.title}»` }).click();
    const field = page.getByRole("textbox", { name: "Название диалога" });
    assert.equal(await field.inputValue(), first.title);
    await field.fill("Черновик");
    await field.press("Escape");
    await field.waitFor({ state: "detached" });
    assert.equal((await api(page, "GET", "/api/sessions?limit=50")).json[0].title, first.title);

    await list.getByRole("button", { name: `Переименовать диалог «${first.title}»` }).click();
    await field.fill("  Приветствие на Python  ");
    await field.press("Enter");
    await list.getByRole("button", { name: /^Приветствие на Python/ }).waitFor();
    const after = (await api(page, "GET", "/api/sessions?limit=50")).json;
    assert.equal(after.find((s) => s.id === first.id).title, "Приветствие на Python");

    // The name is kept by the program: a new start lists it the same.
    await group.stopVelmor();
    await group.startVelmor();
    await page.reload();
    await page.getByText("на связи").waitFor();
    await list.getByRole("button", { name: /^Приветствие на Python/ }).waitFor();
  });

  test("a refused rename says why and keeps the name", LIMIT, async () => {
    const list = page.getByRole("list", { name: "Диалоги" });
    const first = (await api(page, "GET", "/api/sessions?limit=50")).json[0];
    // The field takes at most 200 characters; the program refuses more, and
    // says so, for a page that sends them anyway.
    const r = await api(page, "PUT", "/api/sessions/" + first.id, { title: "я".repeat(201) });
    assert.deepEqual(r, { status: 400, json: { error: "название длиннее 200 символов" } });
    await list.getByRole("button", { name: `Переименовать диалог «${first.title}»` }).click();
    const field = page.getByRole("textbox", { name: "Название диалога" });
    assert.equal(await field.getAttribute("maxlength"), "200");
    await field.press("Escape");
    await list.getByRole("button", { name: new RegExp("^" + first.title) }).waitFor();
  });

  test("a notification when an approval waits or an answer ends while the page is hidden, none while it is in front", LIMIT, async () => {
    // In front: the question opens, nobody is notified.
    let n = await send(page, "/exec echo один");
    const dialog = page.getByRole("dialog", { name: APPROVAL });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Запретить" }).click();
    await waitForAnswer(page, REFUSED, n);
    assert.deepEqual(await notifications(), []);

    // Away (another window in front): the question is notified...
    await setAway(true);
    n = await send(page, "/exec echo два");
    await dialog.waitFor();
    await page.waitForFunction(() => window.__notifications.length >= 1);
    assert.deepEqual(await notifications(), [
      { title: "Velmor: нужно ваше разрешение", body: APPROVAL, tag: "velmor-approval", closed: false },
    ]);
    // ...and a click on it brings the window forward and closes it.
    await page.evaluate(() => window.__shown[0].dispatchEvent(new Event("click")));
    assert.equal(await page.evaluate(() => window.__focusCalls), 1);
    assert.equal((await notifications())[0].closed, true);

    // So is the end of the answer, with its start.
    await dialog.getByRole("button", { name: "Запретить" }).click();
    await waitForAnswer(page, REFUSED, n);
    await page.waitForFunction(() => window.__notifications.length >= 2);
    assert.deepEqual((await notifications())[1], {
      title: "Velmor: ответ готов",
      body: REFUSED,
      tag: "velmor-answer",
      closed: false,
    });

    // Coming back closes what is still shown.
    await setAway(false);
    await page.waitForFunction(() => window.__notifications.every((x) => x.closed));
    assert.equal((await notifications()).length, 2);
  });

  test("a conversation downloads as Markdown: messages under who wrote them, tool calls as lines", LIMIT, async () => {
    const list = page.getByRole("list", { name: "Диалоги" });
    const sessions = (await api(page, "GET", "/api/sessions?limit=50")).json;
    const current = sessions.find((s) => s.title.startsWith("/exec echo один"));
    assert.ok(current, JSON.stringify(sessions));
    await list.getByRole("button", { name: `Переименовать диалог «${current.title}»` }).click();
    await page.getByRole("textbox", { name: "Название диалога" }).fill("Команды: echo");
    await page.getByRole("textbox", { name: "Название диалога" }).press("Enter");
    const exportButton = list.getByRole("button", { name: "Скачать диалог «Команды: echo» в Markdown" });
    await exportButton.waitFor();

    const [download] = await Promise.all([page.waitForEvent("download"), exportButton.click()]);
    assert.equal(download.suggestedFilename(), "Команды echo.md");
    const text = await readFile(await download.path(), "utf8");
    const lines = text.split("\n");
    assert.equal(lines[0], "# Команды: echo");
    const headings = lines.filter((l) => l.startsWith("### ")).map((l) => l.replace(/ · .*$/, ""));
    assert.deepEqual(headings.slice(0, 2), ["### Вы", "### Помощник"]);
    assert.ok(text.includes("\n\n/exec echo один\n\n"), text);
    assert.ok(text.includes("\n\n- Команда `echo один` — отказано\n"), text);
    assert.ok(text.includes("\n\n/exec echo два\n\n"), text);
    assert.ok(text.endsWith("\n"));
  });
});
