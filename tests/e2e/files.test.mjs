// Files handed over in the chat, in Chromium against the real program and
// the fake model: a file the assistant sends (send_file) shows as a card
// that downloads the delivered bytes, with a preview for images, survives a
// reopen and goes with its conversation; files never render as pages of the
// program; the person's files land in the working folder and the model is
// told where.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { api, finishFirstRun, lastAnswer, screenshots, send, signIn, startGroup } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const TYPING = '.chat-screen [aria-label="Помощник печатает"]';
// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);
const LINE = "Приложен файл (в рабочей папке): ";
const UNAVAILABLE =
  "На уровне доступа «Только интернет» у помощника нет доступа к файлам. Выберите другой уровень в настройках, чтобы передавать ему файлы.";

describe("files in the chat", LIMIT, () => {
  let group;
  let page;
  let workspace;
  const dialogs = [];

  before(async () => {
    group = await startGroup("files");
    page = group.page;
    workspace = path.join(group.home, "workspace");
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

  // Asks the fake model to send the file at `file` (in the working folder)
  // and waits for the answer's card.
  async function sendFile(file) {
    const cards = await page.locator(".chat-screen .media-card").count();
    await send(page, "/tool send_file " + JSON.stringify({ path: file }));
    await page.waitForFunction(
      ({ cards, typing }) =>
        document.querySelectorAll(".chat-screen .media-card").length > cards && document.querySelector(typing) === null,
      { cards, typing: TYPING },
    );
    return page.locator(".chat-screen .media-card").last();
  }

  async function mediaId(card) {
    const href = await card.getByRole("link", { name: "Сохранить как…" }).getAttribute("href");
    const m = /^\/api\/media\/([0-9a-f]{32})\?download=1$/.exec(href);
    assert.ok(m, href);
    return m[1];
  }

  let pictureId = "";

  test("a sent picture shows as a card with a preview, and Сохранить как… gives the delivered bytes", LIMIT, async () => {
    writeFileSync(path.join(workspace, "график.png"), PNG);
    const card = await sendFile("график.png");
    await card.getByText("график.png", { exact: true }).waitFor();
    await card.getByText("70 Б · PNG").waitFor();
    for (const name of ["Открыть", "Показать в папке"]) await card.getByRole("button", { name }).waitFor();
    const preview = card.getByRole("img", { name: "график.png" });
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 1, await preview.elementHandle());
    // The original changes afterwards: what was delivered stays.
    writeFileSync(path.join(workspace, "график.png"), "changed");

    const [download] = await Promise.all([
      page.waitForEvent("download"),
      card.getByRole("link", { name: "Сохранить как…" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "график.png");
    assert.deepEqual(readFileSync(await download.path()), PNG);
    pictureId = await mediaId(card);
    await screenshots(page, "files-card");
  });

  test("an SVG or HTML file is never shown as a page of the program", LIMIT, async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>window.parent.pwned = 1</script></svg>';
    writeFileSync(path.join(workspace, "рисунок.svg"), svg);
    writeFileSync(path.join(workspace, "page.html"), "<!doctype html><script>window.opener.pwned = 1</script><p>hi</p>");
    for (const file of ["рисунок.svg", "page.html"]) {
      const card = await sendFile(file);
      // No preview for a document type.
      assert.equal(await card.locator("img").count(), 0);
      const id = await mediaId(card);
      const head = await page.evaluate(async (url) => {
        const r = await fetch(url);
        return {
          status: r.status,
          disposition: r.headers.get("content-disposition"),
          type: r.headers.get("content-type"),
          nosniff: r.headers.get("x-content-type-options"),
        };
      }, "/api/media/" + id);
      assert.equal(head.status, 200);
      assert.match(head.disposition, /^attachment;/);
      assert.equal(head.type, "application/octet-stream");
      assert.equal(head.nosniff, "nosniff");
      // Going to its address downloads it; nothing runs.
      const tab = await group.context.newPage();
      const [download] = await Promise.all([
        tab.waitForEvent("download"),
        tab.goto(new URL(group.url).origin + "/api/media/" + id).catch(() => {}),
      ]);
      assert.equal(readFileSync(await download.path(), "utf8"), readFileSync(path.join(workspace, file), "utf8"));
      await tab.close();
    }
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  test("a reopened conversation shows its cards; deleting it removes the files", LIMIT, async () => {
    const title = "/tool send_file " + JSON.stringify({ path: "график.png" });
    await page.getByRole("button", { name: "новый диалог" }).click();
    assert.equal(await page.locator(".chat-screen .media-card").count(), 0);
    await page.locator("button.session", { hasText: title }).click();
    const card = page.locator(".chat-screen .media-card").first();
    await card.getByText("график.png", { exact: true }).waitFor();
    const preview = card.getByRole("img", { name: "график.png" });
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 1, await preview.elementHandle());
    assert.equal(await page.locator(".chat-screen .media-card").count(), 3);
    assert.ok(existsSync(path.join(group.home, "media", pictureId)));

    await page.getByRole("button", { name: `Удалить диалог «${title}»` }).click();
    await page.getByText("Чем помочь?").waitFor();
    assert.equal((await api(page, "GET", "/api/media/" + pictureId)).status, 404);
    assert.ok(!existsSync(path.join(group.home, "media", pictureId)));
    assert.deepEqual(readdirSync(path.join(group.home, "media")), []);
  });

  test("an attached file lands in the working folder and the model is told its path", LIMIT, async () => {
    await page.getByRole("button", { name: "новый диалог" }).click();
    await page.getByLabel("Файлы для отправки").setInputFiles({
      name: "заметки.txt",
      mimeType: "text/plain",
      buffer: Buffer.from("купить хлеб\n"),
    });
    const pending = page.getByRole("list", { name: "Файлы к сообщению" });
    await pending.getByText("заметки.txt").waitFor();
    await page.waitForFunction(() => document.querySelector(".attachment-progress") === null);
    assert.equal(readFileSync(path.join(workspace, "uploads", "заметки.txt"), "utf8"), "купить хлеб\n");

    // A second file, dropped on the chat; the same name gets a number.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["другой текст"], "заметки.txt", { type: "text/plain" }));
      const target = document.querySelector(".chat-main");
      target.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await pending.getByText("заметки (1).txt").waitFor();
    await page.waitForFunction(() => document.querySelector(".attachment-progress") === null);
    assert.equal(readFileSync(path.join(workspace, "uploads", "заметки (1).txt"), "utf8"), "другой текст");

    // The fake model answers with the last user message of its request.
    const n = await send(page, "прочитай");
    await page.waitForFunction(
      ({ before, typing }) =>
        document.querySelectorAll(".chat-screen .bubble-assistant .markdown").length > before &&
        document.querySelector(typing) === null,
      { before: n, typing: TYPING },
    );
    assert.equal(
      (await lastAnswer(page).innerText()).trim(),
      `fake reply: прочитай\n\n${LINE}uploads/заметки.txt\n${LINE}uploads/заметки (1).txt`,
    );
    const bubble = page.locator(".chat-screen .bubble-user").last();
    assert.equal(await bubble.getByRole("list", { name: "Приложенные файлы" }).getByRole("listitem").count(), 2);
    assert.equal(await page.getByRole("list", { name: "Файлы к сообщению" }).count(), 0);

    // Reopened, the message shows the text and the files, not the lines.
    await page.getByRole("button", { name: "новый диалог" }).click();
    await page.locator("button.session", { hasText: "прочитай" }).first().click();
    const reopened = page.locator(".chat-screen .bubble-user").first();
    await reopened.getByText("заметки (1).txt").waitFor();
    assert.equal((await reopened.evaluate((el) => el.firstChild.textContent)).trim(), "прочитай");
    await screenshots(page, "files-attached");
  });

  test("a large file shows how much of it has gone while it travels", LIMIT, async () => {
    // A slow line, so the file is still on its way when looked at.
    const cdp = await group.context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: 512 * 1024,
    });
    try {
      await page.getByRole("button", { name: "новый диалог" }).click();
      await page.getByLabel("Файлы для отправки").setInputFiles({
        name: "видео.bin",
        mimeType: "application/octet-stream",
        buffer: Buffer.alloc(4 * 1024 * 1024, 0x62),
      });
      const progress = page.getByRole("progressbar", { name: "Передача файла видео.bin" });
      await progress.waitFor();
      await page.waitForFunction(() => {
        const bar = document.querySelector(".attachment-progress");
        return bar !== null && bar.value > 0 && bar.value < 1;
      });
      // Nothing can be sent before it has arrived, not even with text.
      await page.getByRole("textbox", { name: "Сообщение" }).fill("вот файл");
      assert.equal(await page.getByRole("button", { name: "Отправить" }).isDisabled(), true);
      await page.waitForFunction(() => document.querySelector(".attachment-progress") === null, null, {
        timeout: 60_000,
      });
      assert.equal(readFileSync(path.join(workspace, "uploads", "видео.bin")).length, 4 * 1024 * 1024);
      assert.equal(await page.getByRole("button", { name: "Отправить" }).isDisabled(), false);
      await page.getByRole("button", { name: "Убрать файл видео.bin" }).click();
      await page.getByRole("textbox", { name: "Сообщение" }).fill("");
    } finally {
      await cdp.send("Network.emulateNetworkConditions", {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: -1,
      });
      await cdp.detach();
    }
  });

  test("a file over 20 МБ is refused in Russian and nothing is written", LIMIT, async () => {
    const before = readdirSync(path.join(workspace, "uploads")).sort();
    const big = Buffer.alloc(20 * 1024 * 1024 + 1, 0x61);
    await page.getByLabel("Файлы для отправки").setInputFiles({ name: "большой.bin", mimeType: "application/octet-stream", buffer: big });
    await page.locator(".toast").getByText("Файл «большой.bin» больше 20 МБ. Такие файлы передать нельзя.").waitFor();
    assert.equal(await page.getByRole("list", { name: "Файлы к сообщению" }).count(), 0);
    // The backend refuses it too, when asked directly.
    const direct = await page.evaluate(async () => {
      const r = await fetch("/api/uploads?name=" + encodeURIComponent("большой.bin"), {
        method: "POST",
        body: new Uint8Array(20 * 1024 * 1024 + 1),
      });
      return { status: r.status, body: await r.json() };
    });
    assert.equal(direct.status, 413);
    assert.equal(direct.body.error, "Файл «большой.bin» больше 20 МБ. Такие файлы передать нельзя.");
    assert.deepEqual(readdirSync(path.join(workspace, "uploads")).sort(), before);
  });

  test("at «Только интернет» the attach control says why it is unavailable", LIMIT, async () => {
    assert.equal((await api(page, "PUT", "/api/settings", { access_level: "internet_only" })).status, 200);
    await page.reload();
    await page.getByText("на связи").waitFor();
    const attach = page.getByRole("button", { name: "Приложить файл" });
    await page.waitForFunction(() =>
      document.querySelector('button[aria-label="Приложить файл"]')?.getAttribute("aria-disabled") === "true",
    );
    assert.equal(await attach.getAttribute("title"), UNAVAILABLE);
    assert.equal(
      await attach.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby")).textContent),
      UNAVAILABLE,
    );
    // Looks unavailable, yet a click still tells why.
    await attach.click({ force: true });
    await page.locator(".toast").getByText(UNAVAILABLE).waitFor();
    await screenshots(page, "files-unavailable");
    assert.equal((await api(page, "PUT", "/api/settings", { access_level: "full" })).status, 200);
  });
});
