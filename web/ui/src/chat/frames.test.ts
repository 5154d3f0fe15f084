import { describe, expect, it } from "vitest";
import {
  chatReducer,
  initialChatState,
  type ChatAction,
  type ChatMessage,
  type ChatState,
  type Effect,
  TEXT_DROPPED,
  historyMessages,
} from "./frames";

// Runs actions one after another and collects every effect.
function run(state: ChatState, actions: ChatAction[]): { state: ChatState; effects: Effect[] } {
  const effects: Effect[] = [];
  for (const action of actions) {
    const step = chatReducer(state, action);
    state = step.state;
    effects.push(...step.effects);
  }
  return { state, effects };
}

function frame(epoch: number, type: string, payload?: unknown): ChatAction {
  const body: Record<string, unknown> = { type, session_id: "s1", timestamp: 1 };
  if (payload !== undefined) body.payload = payload;
  return { type: "frame", epoch, data: JSON.stringify(body) };
}

const user = (id: string, content: string): ChatMessage => ({ id, role: "user", content });
const assistant = (id: string, content: string): ChatMessage => ({ id, role: "assistant", content });

function connected(messages: ChatMessage[] = []): ChatState {
  return { ...run(initialChatState("s1"), [{ type: "socketOpen", epoch: 0 }]).state, messages };
}

describe("a whole turn", () => {
  it("sends the user's text and follows the answer's frames to the end", () => {
    let s = connected();
    let r = run(s, [
      { type: "setInput", text: "  Привет\nмир  " },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
    ]);
    expect(r.effects).toEqual([
      {
        kind: "send",
        frame: { type: "message.send", id: "f1", session_id: "s1", payload: { content: "Привет\nмир" } },
      },
    ]);
    expect(r.state.messages).toEqual([user("u1", "Привет\nмир")]);
    expect(r.state.input).toBe("");
    expect(r.state.waiting).toBe(true);

    s = r.state;
    r = run(s, [
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "", kind: "normal", session_id: "s1" }),
      frame(0, "message.update", { message_id: "a1", content: "При", session_id: "s1" }),
      frame(0, "message.update", { message_id: "a1", content: "Привет!", session_id: "s1" }),
    ]);
    expect(r.effects).toEqual([]);
    expect(r.state.messages).toEqual([user("u1", "Привет\nмир"), assistant("a1", "Привет!")]);
    expect(r.state.typing).toBe(true);
    expect(r.state.waiting).toBe(true);
    expect(r.state.lastAssistantId).toBe("a1");

    r = run(r.state, [frame(0, "typing.stop")]);
    expect(r.state.typing).toBe(false);
    expect(r.state.waiting).toBe(false);
    expect(r.effects).toEqual([
      { kind: "reloadSessions" },
      { kind: "refreshAuth" },
      { kind: "attention", event: "answer", text: "Привет!" },
    ]);
  });

  it.each([
    { name: "blank input", input: " \n\t ", open: true, toast: null },
    { name: "socket not open", input: "Привет", open: false, toast: "Нет соединения. Подождите секунду и попробуйте снова." },
  ])("refuses to send with $name", ({ input, open, toast }) => {
    const r = run(connected(), [
      { type: "setInput", text: input },
      { type: "send", open, frameId: "f1", messageId: "u1" },
    ]);
    expect(r.effects).toEqual([]);
    expect(r.state.messages).toEqual([]);
    expect(r.state.waiting).toBe(false);
    expect(r.state.input).toBe(input);
    expect(r.state.toast?.text ?? null).toBe(toast);
  });
});

describe("message.update", () => {
  const before = [user("u1", "вопрос"), assistant("a1", "старый текст")];

  it.each([
    {
      name: "an announced id gets the new content in place",
      payload: { message_id: "a1", content: "новый текст" },
      after: [user("u1", "вопрос"), assistant("a1", "новый текст")],
    },
    {
      name: "an id never announced appends an assistant message",
      payload: { message_id: "zz", content: "неожиданный ответ" },
      after: [...before, assistant("zz", "неожиданный ответ")],
    },
    {
      name: "an unknown id without content appends an empty assistant message",
      payload: { message_id: "zz" },
      after: [...before, assistant("zz", "")],
    },
    {
      name: "a user message's id is updated, never duplicated",
      payload: { message_id: "u1", content: "x" },
      after: [user("u1", "x"), assistant("a1", "старый текст")],
    },
    {
      name: "an empty id changes nothing",
      payload: { message_id: "", content: "x" },
      after: before,
    },
  ])("$name", ({ payload, after }) => {
    const r = run(connected(before), [frame(0, "message.update", payload)]);
    expect(r.state.messages).toEqual(after);
  });

  it("message.create appends once per id and ignores an empty id", () => {
    const r = run(connected([user("u1", "вопрос")]), [
      frame(0, "message.create", { message_id: "", content: "" }),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content: "текст" }),
      frame(0, "message.create", { message_id: "a1", content: "" }),
    ]);
    expect(r.state.messages).toEqual([user("u1", "вопрос"), assistant("a1", "текст")]);
    expect(r.state.lastAssistantId).toBe("a1");
  });
});

describe("error frame", () => {
  it.each([
    { name: "empty announced answer is removed", content: "", kept: false },
    { name: "blank announced answer is removed", content: " \n\t", kept: false },
    { name: "announced answer with text stays", content: "Начало ответа", kept: true },
  ])("$name", ({ content, kept }) => {
    const r = run(connected([user("u1", "вопрос")]), [
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content }),
      frame(0, "error", { code: "llm_error", message: "Нет связи с сервисом. Проверьте интернет" }),
    ]);
    const expected = kept ? [user("u1", "вопрос"), assistant("a1", content)] : [user("u1", "вопрос")];
    expect(r.state.messages).toEqual(expected);
    expect(r.state.typing).toBe(false);
    expect(r.state.waiting).toBe(false);
    expect(r.state.toast?.text).toBe("Нет связи с сервисом. Проверьте интернет");
  });

  it("removes only the last announced answer, not other empty ones", () => {
    const r = run(connected(), [
      frame(0, "message.update", { message_id: "stray", content: "" }),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.create", { message_id: "a2", content: "" }),
      frame(0, "error", { code: "llm_error" }),
    ]);
    expect(r.state.messages.map((m) => m.id)).toEqual(["stray", "a1"]);
  });

  it.each([
    { name: "no payload", payload: undefined },
    { name: "empty message", payload: { code: "x", message: "" } },
    { name: "message not a text", payload: { message: 42 } },
  ])("falls back to the generic text with $name", ({ payload }) => {
    const r = run(connected(), [frame(0, "error", payload)]);
    expect(r.state.toast?.text).toBe("Не удалось получить ответ");
  });

  it.each([
    { name: "after an answer", code: "", before: [] as ChatAction[] },
    {
      name: "after a failed turn",
      code: "llm_error",
      before: [frame(0, "error", { code: "llm_error", message: "Сбой" })] as ChatAction[],
    },
  ])("a conversation not saved $name is said under it, the answer kept", ({ code, before }) => {
    const text = "Не удалось сохранить разговор: на диске не осталось места. Он останется в памяти до закрытия программы; сохранение повторится со следующим сообщением.";
    const answered = run(connected(), [
      { type: "setInput", text: "вопрос" },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content: code === "" ? "Ответ" : "" }),
      frame(0, "typing.stop"),
      ...before,
    ]).state;
    const r = run(answered, [frame(0, "error", { code: "save_failed", message: text, request_id: "f1" })]);
    expect(r.state.messages).toEqual([
      ...answered.messages,
      { id: `notice-0-${answered.messages.length}`, role: "notice", content: text },
    ]);
    // Nothing else changes: no toast of its own, no retry of the message.
    expect(r.state.toast).toEqual(answered.toast);
    expect(r.state.retryText).toBe(answered.retryText);
    expect(r.state.waiting).toBe(false);
    expect(r.effects).toEqual([]);
  });

  it("shows the same text again as a new toast", () => {
    const err = frame(0, "error", { message: "Пустое сообщение" });
    const first = run(connected(), [err]).state;
    const second = run(first, [err]).state;
    expect(second.toast?.seq).not.toBe(first.toast?.seq);
    // Clearing the first toast's timer must not hide the second one.
    expect(run(second, [{ type: "clearToast", seq: first.toast!.seq }]).state.toast).toEqual(second.toast);
    expect(run(second, [{ type: "clearToast", seq: second.toast!.seq }]).state.toast).toBeNull();
  });
});

describe("approvals", () => {
  it("a request clears the always box and opens the dialog; one without id is ignored", () => {
    let s = run(connected(), [{ type: "setAlwaysAllow", value: true }]).state;
    s = run(s, [frame(0, "approval.request", { command: "rm -rf /tmp/x" })]).state;
    expect(s.approval).toBeNull();
    expect(s.alwaysAllow).toBe(true);
    s = run(s, [frame(0, "approval.request", { id: "ap1", command: "Remove-Item C:\\tmp" })]).state;
    expect(s.approval).toEqual({ id: "ap1", command: "Remove-Item C:\\tmp" });
    expect(s.alwaysAllow).toBe(false);
  });

  it.each([
    { approved: true, box: false, open: true, sent: { approved: true, always: false } },
    { approved: true, box: true, open: true, sent: { approved: true, always: true } },
    { approved: false, box: true, open: true, sent: { approved: false, always: false } },
    { approved: false, box: false, open: true, sent: { approved: false, always: false } },
    { approved: true, box: true, open: false, sent: null },
  ])("answer approved=$approved box=$box open=$open", ({ approved, box, open, sent }) => {
    const r = run(connected(), [
      frame(0, "approval.request", { id: "ap1", command: "cmd" }),
      { type: "setAlwaysAllow", value: box },
      { type: "answerApproval", approved, open },
    ]);
    expect(r.state.approval).toBeNull();
    expect(r.effects.filter((e) => e.kind !== "attention")).toEqual(
      sent ? [{ kind: "send", frame: { type: "approval.response", payload: { id: "ap1", ...sent } } }] : [],
    );
  });

  it("a question asks for the person's attention with its command; one without an id does not", () => {
    expect(run(connected(), [frame(0, "approval.request", { id: "ap1", command: "rm -rf /tmp/x" })]).effects).toEqual([
      { kind: "attention", event: "approval", text: "rm -rf /tmp/x" },
    ]);
    expect(run(connected(), [frame(0, "approval.request", { command: "rm -rf /tmp/x" })]).effects).toEqual([]);
  });

  it("the end of a turn without an answer asks for attention with no text", () => {
    const r = run(connected([user("u1", "вопрос")]), [frame(0, "typing.start"), frame(0, "typing.stop")]);
    expect(r.effects.filter((e) => e.kind === "attention")).toEqual([{ kind: "attention", event: "answer", text: "" }]);
  });

  it("a closed socket drops the question and the typing state", () => {
    const r = run(connected(), [
      frame(0, "typing.start"),
      frame(0, "approval.request", { id: "ap1", command: "cmd" }),
      { type: "socketClose", epoch: 0 },
    ]);
    expect(r.state).toMatchObject({ connected: false, approval: null, typing: false, waiting: false });
  });
});

describe("switching conversations while an answer streams", () => {
  function streaming(): ChatState {
    return run(connected([user("u1", "вопрос")]), [
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content: "Часть" }),
    ]).state;
  }

  const stale: ChatAction[] = [
    frame(0, "message.update", { message_id: "a1", content: "Часть ответа" }),
    frame(0, "message.update", { message_id: "a9", content: "чужое" }),
    frame(0, "typing.start"),
    frame(0, "approval.request", { id: "ap1", command: "cmd" }),
    frame(0, "error", { message: "ошибка" }),
    frame(0, "typing.stop"),
    { type: "socketOpen", epoch: 0 },
    { type: "socketClose", epoch: 0 },
  ];

  it("a new conversation starts empty and the old socket's frames change nothing", () => {
    const switched = run(streaming(), [{ type: "newConversation", id: "s2" }]).state;
    expect(switched).toMatchObject({
      sessionId: "s2",
      epoch: 1,
      messages: [],
      typing: false,
      waiting: false,
      toast: null,
    });
    for (const action of stale) {
      const step = chatReducer(switched, action);
      expect(step.state).toBe(switched);
      expect(step.effects).toEqual([]);
    }
    // The new socket's frames do count.
    const live = run(switched, [
      { type: "socketOpen", epoch: 1 },
      frame(1, "message.update", { message_id: "b1", content: "новый" }),
    ]).state;
    expect(live.connected).toBe(true);
    expect(live.messages).toEqual([assistant("b1", "новый")]);
  });

  it("a reopened conversation shows its history and ignores the old socket", () => {
    let r = run(streaming(), [{ type: "openConversation", id: "old" }]);
    expect(r.effects).toEqual([{ kind: "fetchConversation", id: "old" }]);
    // Frames of the current socket still arrive while the request runs.
    r = run(r.state, [frame(0, "message.update", { message_id: "a1", content: "Часть ответа" })]);
    expect(r.state.messages.at(-1)).toEqual(assistant("a1", "Часть ответа"));

    r = run(r.state, [
      {
        type: "conversationLoaded",
        id: "old",
        messages: [
          { role: "user", content: "Как дела?" },
          { role: "assistant", content: "**Хорошо**" },
        ],
      },
    ]);
    expect(r.state).toMatchObject({ sessionId: "old", epoch: 1, typing: false, waiting: false });
    expect(r.state.messages).toEqual([user("history-old-0", "Как дела?"), assistant("history-old-1", "**Хорошо**")]);
    const loaded = r.state;
    for (const action of stale) expect(chatReducer(loaded, action).state).toBe(loaded);
  });

  it("clicking the current conversation asks for nothing", () => {
    const s = streaming();
    const step = chatReducer(s, { type: "openConversation", id: "s1" });
    expect(step.effects).toEqual([]);
    expect(step.state).toBe(s);
  });

  it("a failed reopen keeps the conversation and shows a toast", () => {
    const s = streaming();
    const r = run(s, [
      { type: "openConversation", id: "old" },
      { type: "conversationFailed", id: "old" },
    ]);
    expect(r.state.sessionId).toBe("s1");
    expect(r.state.epoch).toBe(0);
    expect(r.state.messages).toEqual(s.messages);
    expect(r.state.toast?.text).toBe("Не удалось открыть диалог");
  });

  it("an answer for a conversation no longer asked for is dropped", () => {
    const r = run(streaming(), [
      { type: "openConversation", id: "first" },
      { type: "openConversation", id: "second" },
      { type: "conversationLoaded", id: "first", messages: [{ role: "user", content: "A" }] },
    ]);
    expect(r.state.sessionId).toBe("s1");
    const done = run(r.state, [
      { type: "conversationLoaded", id: "second", messages: [{ role: "user", content: "B" }] },
    ]).state;
    expect(done.sessionId).toBe("second");
    expect(done.messages).toEqual([user("history-second-0", "B")]);
  });
});

describe("frames that are not understood", () => {
  it.each([
    ["not JSON", "{oops"],
    ["a JSON array", "[1,2]"],
    ["JSON null", "null"],
    ["no type", JSON.stringify({ payload: { message_id: "x", content: "y" } })],
    ["type not a text", JSON.stringify({ type: 5 })],
    ["unknown type", JSON.stringify({ type: "pong", id: "p1" })],
    ["payload not an object", JSON.stringify({ type: "message.update", payload: "x" })],
    ["payload an array", JSON.stringify({ type: "approval.request", payload: ["ap1"] })],
  ])("%s leaves the state alone", (_name, data) => {
    const s = connected([user("u1", "вопрос")]);
    const step = chatReducer(s, { type: "frame", epoch: 0, data });
    expect(step.state).toEqual(s);
    expect(step.effects).toEqual([]);
  });
});

describe("a connection that drops during a turn", () => {
  const asked = (): ChatState =>
    run(connected(), [
      { type: "setInput", text: "длинный вопрос" },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
    ]).state;

  it.each([
    { name: "before the answer began", frames: [] as ChatAction[], answer: [] as ChatMessage[] },
    {
      name: "while the answer streams",
      frames: [
        frame(0, "typing.start"),
        frame(0, "message.create", { message_id: "a1", content: "" }),
        frame(0, "message.update", { message_id: "a1", content: "Половина" }),
      ],
      answer: [assistant("a1", "Половина")],
    },
  ])("$name: says so in the conversation and offers to send again", ({ frames, answer }) => {
    const r = run(asked(), [...frames, { type: "socketClose", epoch: 0 }]);
    expect(r.state.messages.slice(0, -1)).toEqual([user("u1", "длинный вопрос"), ...answer]);
    expect(r.state.messages.at(-1)).toMatchObject({ role: "notice", content: TEXT_DROPPED });
    expect(r.state.waiting).toBe(false);
    expect(r.state.retryText).toBe("длинный вопрос");
  });

  it("a drop between turns adds nothing", () => {
    const r = run(asked(), [
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content: "Ответ" }),
      frame(0, "typing.stop"),
      { type: "socketClose", epoch: 0 },
    ]);
    expect(r.state.messages).toEqual([user("u1", "длинный вопрос"), assistant("a1", "Ответ")]);
    expect(r.state.retryText).toBe("");
  });

  it("a drop of an old conversation's socket adds nothing", () => {
    const r = run(asked(), [{ type: "newConversation", id: "s2" }, { type: "socketClose", epoch: 0 }]);
    expect(r.state.messages).toEqual([]);
  });
});

describe("retry", () => {
  const failed = (): ChatState =>
    run(connected(), [
      { type: "setInput", text: "вопрос" },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
      frame(0, "typing.start"),
      frame(0, "typing.stop"),
      frame(0, "error", { code: "llm_error", message: "Сервис не отвечает" }),
    ]).state;

  it("sends the failed message again as a new one", () => {
    const s = failed();
    expect(s.retryText).toBe("вопрос");
    const r = run({ ...s, input: "черновик" }, [{ type: "retry", open: true, frameId: "f2", messageId: "u2" }]);
    expect(r.effects).toEqual([
      { kind: "send", frame: { type: "message.send", id: "f2", session_id: "s1", payload: { content: "вопрос" } } },
    ]);
    expect(r.state.messages).toEqual([user("u1", "вопрос"), user("u2", "вопрос")]);
    expect(r.state.retryText).toBe("");
    expect(r.state.waiting).toBe(true);
    // The draft in the box stays.
    expect(r.state.input).toBe("черновик");
  });

  it("without a connection keeps the offer and says why", () => {
    const r = run(failed(), [{ type: "retry", open: false, frameId: "f2", messageId: "u2" }]);
    expect(r.effects).toEqual([]);
    expect(r.state.retryText).toBe("вопрос");
    expect(r.state.toast?.text).toBe("Нет соединения. Подождите секунду и попробуйте снова.");
  });

  it("a successful turn offers nothing", () => {
    const r = run(connected(), [
      { type: "setInput", text: "вопрос" },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
      frame(0, "typing.stop"),
      { type: "retry", open: true, frameId: "f2", messageId: "u2" },
    ]);
    expect(r.state.retryText).toBe("");
    expect(r.effects.filter((e) => e.kind === "send")).toHaveLength(1);
  });
});

describe("stop", () => {
  const streaming = (): ChatState =>
    run(connected(), [
      { type: "setInput", text: "расскажи длинно" },
      { type: "send", open: true, frameId: "f1", messageId: "u1" },
      frame(0, "typing.start"),
      frame(0, "message.create", { message_id: "a1", content: "" }),
      frame(0, "message.update", { message_id: "a1", content: "Начало" }),
      frame(0, "approval.request", { id: "q1", command: "rm -rf /tmp/x" }),
    ]).state;

  it("sends the stop frame and drops the open question; the answer so far stays", () => {
    const r = run(streaming(), [{ type: "stop", open: true, frameId: "x1" }]);
    expect(r.effects).toEqual([{ kind: "send", frame: { type: "message.stop", id: "x1" } }]);
    expect(r.state.approval).toBeNull();
    const after = run(r.state, [
      frame(0, "message.update", { message_id: "a1", content: "Начало" }),
      frame(0, "typing.stop"),
    ]).state;
    expect(after.messages).toEqual([user("u1", "расскажи длинно"), assistant("a1", "Начало")]);
    expect(after.waiting).toBe(false);
    expect(after.retryText).toBe("");
  });

  it.each([
    { name: "no answer is running", state: () => connected() },
    { name: "the socket is closed", state: () => ({ ...streaming(), connected: false }), open: false },
  ])("does nothing when $name", ({ state, open }) => {
    const s = state();
    const r = run(s, [{ type: "stop", open: open ?? true, frameId: "x1" }]);
    expect(r.effects).toEqual([]);
    expect(r.state).toBe(s);
  });
});

describe("tool calls of an answer", () => {
  const start = (mid: string, call: string, name: string, args: string) =>
    frame(0, "tool.start", { message_id: mid, call_id: call, name, arguments: args, session_id: "s1" });
  const result = (mid: string, call: string, status: string, detail: string) =>
    frame(0, "tool.result", { message_id: mid, call_id: call, status, detail, session_id: "s1" });

  it("adds a line when a call starts and completes it when the call ends", () => {
    const s = connected([user("u1", "q"), assistant("a1", "")]);
    let r = run(s, [start("a1", "c1", "exec", '{"command":"ls"}'), start("a1", "c2", "web_fetch", "")]);
    expect(r.state.messages[1].tools).toEqual([
      { id: "c1", name: "exec", arguments: '{"command":"ls"}', status: "", detail: "" },
      { id: "c2", name: "web_fetch", arguments: "{}", status: "", detail: "" },
    ]);
    r = run(r.state, [
      result("a1", "c2", "refused", "Пользователь не разрешил выполнение действия."),
      result("a1", "c1", "done", "a.txt"),
      frame(0, "message.update", { message_id: "a1", content: "Вот файлы", session_id: "s1" }),
    ]);
    expect(r.state.messages[1]).toEqual({
      id: "a1",
      role: "assistant",
      content: "Вот файлы",
      tools: [
        { id: "c1", name: "exec", arguments: '{"command":"ls"}', status: "done", detail: "a.txt" },
        {
          id: "c2",
          name: "web_fetch",
          arguments: "{}",
          status: "refused",
          detail: "Пользователь не разрешил выполнение действия.",
        },
      ],
    });
    // The user's message is left alone.
    expect(r.state.messages[0]).toBe(s.messages[0]);
  });

  it("makes the answer when its frames come before message.create", () => {
    const r = run(connected(), [result("a9", "c1", "error", "boom")]);
    expect(r.state.messages).toEqual([
      { id: "a9", role: "assistant", content: "", tools: [{ id: "c1", name: "", arguments: "{}", status: "error", detail: "boom" }] },
    ]);
  });

  it.each([
    ["no message id", { call_id: "c1", name: "exec" }],
    ["no call id", { message_id: "a1", name: "exec" }],
  ])("ignores a frame with %s", (_label, payload) => {
    const s = connected([assistant("a1", "")]);
    expect(run(s, [frame(0, "tool.start", payload)]).state).toBe(s);
  });

  it("reads an unknown outcome as an error", () => {
    const r = run(connected([assistant("a1", "")]), [start("a1", "c1", "exec", "{}"), result("a1", "c1", "exploded", "")]);
    expect(r.state.messages[0].tools?.[0].status).toBe("error");
  });

  it("keeps an answer that has tool lines but no text when the turn fails", () => {
    const s = { ...connected([user("u1", "q")]), waiting: true, sentText: "q" };
    const r = run(s, [
      frame(0, "message.create", { message_id: "a1", content: "" }),
      start("a1", "c1", "exec", "{}"),
      frame(0, "error", { code: "llm_error", message: "Сбой" }),
    ]);
    expect(r.state.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
  });

  it.each([
    ["the turn ends", [frame(0, "typing.stop")]],
    ["the turn fails", [frame(0, "error", { code: "llm_error", message: "Сбой" })]],
    ["the connection drops", [{ type: "socketClose", epoch: 0 } as ChatAction]],
  ])("marks a call still running as cancelled when %s", (_label, end) => {
    const s = { ...connected([user("u1", "q")]), waiting: true, typing: true, sentText: "q" };
    const r = run(s, [
      frame(0, "message.create", { message_id: "a1", content: "" }),
      start("a1", "c1", "exec", "{}"),
      result("a1", "c1", "done", "ok"),
      start("a1", "c2", "exec", "{}"),
      ...end,
    ]);
    const tools = r.state.messages.find((m) => m.id === "a1")?.tools;
    expect(tools?.map((t) => t.status)).toEqual(["done", "cancelled"]);
  });

  it("shows the stored calls of a reopened conversation", () => {
    const body = {
      id: "old",
      messages: [
        { role: "user", content: "q" },
        {
          role: "assistant",
          content: "",
          tools: [{ id: "c1", name: "read_file", arguments: '{"path":"a"}', status: "done", detail: "" }],
        },
        { role: "assistant", content: "ответ", tools: "not a list" },
      ],
    };
    const messages = historyMessages(body);
    expect(messages).toEqual([
      { role: "user", content: "q" },
      { role: "assistant", content: "", tools: [{ id: "c1", name: "read_file", arguments: '{"path":"a"}', status: "done", detail: "" }] },
      { role: "assistant", content: "ответ" },
    ]);
    const r = run(connected(), [
      { type: "openConversation", id: "old" },
      { type: "conversationLoaded", id: "old", messages },
    ]);
    expect(r.state.messages[1].tools?.[0].name).toBe("read_file");
    expect(r.state.messages[2].tools).toBeUndefined();
  });
});

describe("files in the conversation", () => {
  const id = "0123456789abcdef0123456789abcdef";
  const report = { name: "отчёт.pdf", path: "uploads/отчёт.pdf", size: 4 };

  it("sends attached files with the text, and a file alone is a message", () => {
    let r = run(connected(), [
      { type: "setInput", text: " прочитай " },
      { type: "send", open: true, frameId: "f1", messageId: "u1", files: [report] },
    ]);
    expect(r.effects).toEqual([
      {
        kind: "send",
        frame: {
          type: "message.send",
          id: "f1",
          session_id: "s1",
          payload: { content: "прочитай", attachments: [{ path: "uploads/отчёт.pdf" }] },
        },
      },
    ]);
    expect(r.state.messages).toEqual([{ ...user("u1", "прочитай"), files: [report] }]);

    r = run(connected(), [{ type: "send", open: true, frameId: "f2", messageId: "u2", files: [report] }]);
    expect(r.state.messages).toEqual([{ ...user("u2", ""), files: [report] }]);
    // Neither text nor files: nothing.
    r = run(connected(), [{ type: "send", open: true, frameId: "f3", messageId: "u3", files: [] }]);
    expect(r.effects).toEqual([]);
  });

  it("a failed turn is retried with its files", () => {
    let r = run(connected(), [
      { type: "send", open: true, frameId: "f1", messageId: "u1", files: [report] },
      frame(0, "error", { code: "llm_error", message: "нет" }),
    ]);
    r = run(r.state, [{ type: "retry", open: true, frameId: "f2", messageId: "u2" }]);
    expect(r.effects).toEqual([
      {
        kind: "send",
        frame: {
          type: "message.send",
          id: "f2",
          session_id: "s1",
          payload: { content: "", attachments: [{ path: "uploads/отчёт.pdf" }] },
        },
      },
    ]);
  });

  it("a delivered file's card comes with its tool result, and only well-formed ones", () => {
    const r = run(connected(), [
      frame(0, "tool.start", { message_id: "a1", call_id: "c1", name: "send_file", arguments: '{"path":"g.png"}' }),
      frame(0, "tool.result", {
        message_id: "a1",
        call_id: "c1",
        status: "done",
        detail: "",
        media: [{ id, name: "g.png", size: 3, type: "image/png", url: "/api/media/" + id }, { id: "bad" }],
      }),
    ]);
    expect(r.state.messages[0].tools?.[0].media).toEqual([
      { id, name: "g.png", size: 3, type: "image/png", url: "/api/media/" + id },
    ]);
  });

  it("a reopened conversation keeps attached files and delivered cards", () => {
    expect(
      historyMessages({
        messages: [
          { role: "user", content: "посчитай", files: [report] },
          {
            role: "assistant",
            content: "Готово",
            tools: [{ id: "c1", name: "send_file", arguments: "{}", status: "done", detail: "", media: [{ id, name: "g.png", size: 3, type: "image/png" }] }],
          },
        ],
      }),
    ).toEqual([
      { role: "user", content: "посчитай", files: [report] },
      {
        role: "assistant",
        content: "Готово",
        tools: [
          {
            id: "c1",
            name: "send_file",
            arguments: "{}",
            status: "done",
            detail: "",
            media: [{ id, name: "g.png", size: 3, type: "image/png", url: "/api/media/" + id }],
          },
        ],
      },
    ]);
  });
});
