// The chat screen when the program goes away and comes back on the same
// port with the same data folder.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { finishFirstRun, lastAnswer, recordFrames, send, signIn, startGroup, waitForAnswer } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };

describe("reconnect", LIMIT, () => {
  let group;
  let page;

  before(async () => {
    // A long answer streams for about a second (900 pieces, a millisecond
    // apart), so stopping the program cuts it whatever the machine's load.
    group = await startGroup("reconnect", { chunk: 40, pace: 1 });
    page = group.page;
  });
  after(async () => {
    await group?.stop();
  });

  test("the status follows the backend and sending works again after its restart", LIMIT, async () => {
    const frames = recordFrames(page);
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page);
    const n = await send(page, "до перезапуска");
    await waitForAnswer(page, "fake reply: до перезапуска", n);
    const socketsBefore = frames.sockets;

    await group.stopVelmor();
    await page.getByText("нет связи").waitFor();
    assert.equal(await page.getByText("на связи").count(), 0);

    // While the backend is away, sending is refused with a toast.
    const box = page.getByRole("textbox", { name: "Сообщение" });
    await box.fill("пока нет связи");
    await box.press("Enter");
    await page.getByRole("status").filter({ hasText: "Нет соединения. Подождите секунду и попробуйте снова." }).waitFor();
    assert.equal(await page.locator(".bubble-user").filter({ hasText: "пока нет связи" }).count(), 0);
    await box.fill("");

    await group.startVelmor();
    await page.getByText("на связи").waitFor({ timeout: 30_000 });
    assert.ok(frames.sockets > socketsBefore, "a new socket was opened");

    // The sign-in survived the restart; the same conversation goes on.
    const m = await send(page, "после перезапуска");
    await waitForAnswer(page, "fake reply: после перезапуска", m);
    assert.deepEqual(await page.locator(".bubble-user").allTextContents(), ["до перезапуска", "после перезапуска"]);
  });

  test("an answer cut off by the backend going away keeps its text and can be asked again", LIMIT, async () => {
    const long = "слово ".repeat(6000).trim();
    const n = await send(page, long);
    await page.waitForFunction(
      (before) => document.querySelectorAll(".chat-screen .bubble-assistant .markdown").length > before,
      n,
    );
    await group.stopVelmor();
    const retry = page.getByRole("button", { name: "Повторить" });
    await retry.waitFor();
    const cut = (await lastAnswer(page).textContent()).trim();
    assert.ok(cut.startsWith("fake reply: слово"));

    await group.startVelmor();
    await page.getByText("на связи").waitFor({ timeout: 30_000 });
    const m = await page.locator(".chat-screen .bubble-assistant .markdown").count();
    await retry.click();
    await waitForAnswer(page, "fake reply: " + long, m, 120_000);
    assert.equal(await page.getByRole("button", { name: "Повторить" }).count(), 0);
    assert.equal(await page.locator(".bubble-user").filter({ hasText: "слово слово" }).count(), 2);
  });
});
