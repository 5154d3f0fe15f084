// The approval question in Chromium against the real program: the dialog
// shows the whole command that would run, however it is padded or
// disguised, and "Разрешить" cannot be focused or pressed before all of it
// has been in view.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  finishFirstRun,
  recordFrames,
  screenshots,
  send,
  signIn,
  startGroup,
  waitForAnswer,
} from "./harness.mjs";

const LIMIT = { timeout: 180_000 };
const TITLE = "Агент хочет выполнить действие. Разрешить?";
const REFUSED = "Результат: Пользователь не разрешил выполнение действия.";

describe("approval question", LIMIT, () => {
  let group;
  let page;
  let frames;

  before(async () => {
    group = await startGroup("approval");
    page = group.page;
    frames = recordFrames(page);
    await page.goto(group.url);
    await signIn(page);
    await finishFirstRun(page, { commands: true });
  });
  after(async () => {
    await group?.stop();
  });

  // Where the focus is, in words a failure message can show.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el ? `${el.localName}${el.localName === "input" ? "[" + el.type + "]" : ""} ${el.textContent}` : "";
    });

  test("a command padded with forty line feeds: every line shown and counted, approval only after scrolling", LIMIT, async () => {
    const command = "ls -la" + "\n".repeat(40) + "; touch x";
    const sentBefore = frames.sent.length;
    const n = await send(page, "/exec " + command);
    const dialog = page.getByRole("dialog", { name: TITLE });
    await dialog.waitFor();
    const request = frames.received.filter((f) => f?.type === "approval.request").at(-1);
    assert.equal(request.payload.command, command);

    // Every line is in the box, each line feed marked, and the box says how
    // many lines it holds.
    const box = dialog.getByRole("region", { name: "Команда из 41 строки" });
    await box.waitFor();
    const lines = await box.locator(".command-line").allTextContents();
    assert.equal(lines.length, 41);
    assert.equal(lines[0], "ls -la↵");
    assert.deepEqual(lines.slice(1, 40), Array(39).fill("↵"));
    assert.equal(lines[40], "; touch x");
    // The box is taller than its view: the last line starts out of sight.
    const last = box.locator(".command-line").last();
    assert.equal(await visibleInBox(box, last), false);

    const approve = dialog.getByRole("button", { name: "Разрешить", exact: true });
    const always = dialog.getByRole("checkbox", { name: "Разрешать всегда", exact: true });
    assert.equal(await approve.isDisabled(), true);
    assert.equal(await always.isDisabled(), true);
    assert.ok(await dialog.getByText("Прокрутите команду до конца, чтобы её можно было разрешить.").isVisible());
    await screenshots(page, "approval-long");

    // No focus: neither Tab nor a script puts it on the approving controls.
    assert.equal(await focused(), "button Запретить");
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      const at = await focused();
      assert.ok(!at.includes("Разрешить") && !at.startsWith("input[checkbox]"), at);
    }
    assert.equal(await approve.evaluate((b) => (b.focus(), document.activeElement === b)), false);
    // No activation: a click on the button does nothing; the question stays.
    await approve.click({ force: true });
    await always.click({ force: true });
    assert.ok(await dialog.isVisible());
    assert.equal(await always.isChecked(), false);

    // Scrolled to the end with the wheel, the last line is in view and both
    // controls work.
    await box.hover();
    await page.mouse.wheel(0, 100_000);
    await (await approve.elementHandle()).waitForElementState("enabled");
    assert.equal(await visibleInBox(box, last), true);
    assert.equal(await always.isDisabled(), false);
    assert.equal(await dialog.getByText("Прокрутите команду до конца", { exact: false }).count(), 0);
    assert.equal(await approve.evaluate((b) => (b.focus(), document.activeElement === b)), true);

    await dialog.getByRole("button", { name: "Запретить", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await waitForAnswer(page, REFUSED, n);
    const responses = frames.sent.slice(sentBefore).filter((f) => f?.type === "approval.response");
    assert.deepEqual(responses, [
      { type: "approval.response", payload: { id: request.payload.id, approved: false, always: false } },
    ]);
  });

  test("direction overrides, isolates, zero-width characters and tabs are shown as marks", LIMIT, async () => {
    const command = "echo abc\u202Edcb\u200B\u2066x\u2069\tend";
    const n = await send(page, "/exec " + command);
    const dialog = page.getByRole("dialog", { name: TITLE });
    await dialog.waitFor();
    const box = dialog.getByRole("region", { name: "Команда из 1 строки" });
    const shown = await box.textContent();
    assert.equal(shown, "echo abc⟨U+202E⟩dcb⟨U+200B⟩⟨U+2066⟩x⟨U+2069⟩⟨TAB⟩end");
    assert.deepEqual(await box.locator(".command-mark").allTextContents(), [
      "⟨U+202E⟩",
      "⟨U+200B⟩",
      "⟨U+2066⟩",
      "⟨U+2069⟩",
      "⟨TAB⟩",
    ]);
    // None of the hidden characters reaches the page's text.
    assert.equal(/[\u202E\u200B\u2066\u2069\t]/.test(await dialog.textContent()), false);
    // A command that fits is in view at once: nothing to scroll.
    const approve = dialog.getByRole("button", { name: "Разрешить", exact: true });
    assert.equal(await approve.isDisabled(), false);
    await screenshots(page, "approval-marks");
    await dialog.getByRole("button", { name: "Запретить", exact: true }).click();
    await waitForAnswer(page, REFUSED, n);
  });

  test("Esc refuses a command that has not been scrolled through", LIMIT, async () => {
    const n = await send(page, "/exec echo a" + "\n".repeat(60) + "echo b");
    const dialog = page.getByRole("dialog", { name: TITLE });
    await dialog.getByRole("region", { name: "Команда из 61 строки" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Разрешить", exact: true }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitForAnswer(page, REFUSED, n);
  });

  test("scrolled with the keyboard, the command can be approved with the keyboard and runs", LIMIT, async () => {
    const sentBefore = frames.sent.length;
    const n = await send(page, "/exec true" + "\n".repeat(60) + "echo готово");
    const dialog = page.getByRole("dialog", { name: TITLE });
    const box = dialog.getByRole("region", { name: "Команда из 61 строки" });
    await box.waitFor();
    const approve = dialog.getByRole("button", { name: "Разрешить", exact: true });
    assert.equal(await approve.isDisabled(), true);
    // From "Запретить" back to the box, then to its end.
    await page.keyboard.press("Shift+Tab");
    assert.equal(await box.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press("End");
    await (await approve.elementHandle()).waitForElementState("enabled");
    // Tab now reaches "Разрешить" after "Запретить", and Enter answers.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "button Разрешить");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await waitForAnswer(page, "Результат: готово", n);
    const response = frames.sent.slice(sentBefore).find((f) => f?.type === "approval.response");
    assert.equal(response.payload.approved, true);
  });
});

// True when `item` lies wholly inside the visible part of the scrolling
// `box`.
async function visibleInBox(box, item) {
  const outer = await box.boundingBox();
  const inner = await item.boundingBox();
  return inner.y >= outer.y - 1 && inner.y + inner.height <= outer.y + outer.height + 1;
}
