// The page's launch secret in Chromium against the real program: the page
// opened without it says so and reaches nothing; the printed address hands
// it over as a cookie the page's scripts cannot read, leaves no copy in the
// address bar, and the page then works; a page of another port cannot use
// it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { signIn, startGroup } from "./harness.mjs";

const LIMIT = { timeout: 180_000 };

describe("launch secret", LIMIT, () => {
  let group;
  let page;
  let origin;

  before(async () => {
    group = await startGroup("secret");
    page = group.page;
    origin = new URL(group.url).origin;
  });
  after(async () => {
    await group?.stop();
  });

  test("without the secret the page says why and the API refuses", LIMIT, async () => {
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/auth/status"));
    await page.goto(`${origin}/`);
    assert.equal((await refused).status(), 403);
    await page.getByRole("heading", { name: "Нет доступа" }).waitFor();
    await page.getByText("Откройте Velmor из его окна или по ссылке, которую он показал при запуске.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Войти" }).count(), 0);
    // A wrong token changes nothing.
    await page.goto(`${origin}/?token=${"0".repeat(64)}`);
    await page.getByRole("heading", { name: "Нет доступа" }).waitFor();
    assert.deepEqual(await group.context.cookies(origin), []);
  });

  test("the printed address signs the page in to its backend", LIMIT, async () => {
    await page.goto(group.url);
    await page.getByRole("button", { name: "Войти" }).waitFor();
    assert.equal(page.url(), `${origin}/`);
    const cookies = await group.context.cookies(origin);
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].name, `velmor_${new URL(origin).port}`);
    assert.equal(cookies[0].value, group.velmor.secret);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");
    assert.equal(await page.evaluate(() => document.cookie), "");
    await signIn(page);
    await page.getByRole("button", { name: "Далее" }).waitFor();
  });

  test("a page served on another port cannot drive the backend", LIMIT, async () => {
    // Cookies are shared between the ports of one host, so a page of another
    // local server makes requests that carry it: they must still fail.
    const { createServer } = await import("node:http");
    const other = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>other</title>");
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    try {
      const evil = await group.context.newPage();
      await evil.goto(`http://127.0.0.1:${other.address().port}/`);
      const result = await evil.evaluate(async (target) => {
        const out = {};
        try {
          const r = await fetch(`${target}/api/settings`, {
            method: "PUT",
            credentials: "include",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ access_level: "full", always_allow_actions: true }),
          });
          out.put = r.status;
        } catch {
          out.put = "blocked";
        }
        out.ws = await new Promise((resolve) => {
          const ws = new WebSocket(`${target.replace("http", "ws")}/api/chat/ws?session_id=evil`);
          ws.onopen = () => resolve("open");
          ws.onerror = () => resolve("refused");
        });
        return out;
      }, origin);
      assert.notEqual(result.put, 200);
      assert.equal(result.ws, "refused");
      await evil.close();
      // The settings are as they were.
      const settings = await page.evaluate(async () => (await fetch("/api/settings")).json());
      assert.notEqual(settings.access_level, "full");
      assert.notEqual(settings.always_allow_actions, true);
    } finally {
      other.close();
    }
  });
});
