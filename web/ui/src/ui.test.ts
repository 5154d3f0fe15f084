// @vitest-environment jsdom
import { act, createElement as h, type ReactElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PaperclipIcon } from "./chat/FileViews";
import { Icon } from "./Icon";
import { clearDrawn, draw, shape } from "./testing/dom";
import { IconButton } from "./ui";

afterEach(clearDrawn);

const UNAVAILABLE = "Файлы недоступны";

// Each icon-only button as the chat wrote it out before, and the same button
// through IconButton: the class names, names and hidden characters the
// stylesheet and the browser tests find it by stay the same.
const BUTTONS: { name: string; before: ReactElement; now: ReactElement }[] = [
  {
    name: "rename",
    before: h(
      "button",
      {
        type: "button",
        className: "btn btn-ghost btn-icon session-action",
        "aria-label": "Переименовать диалог «Отпуск»",
        title: "Переименовать",
      },
      h(Icon, { name: "pencil" }),
    ),
    now: h(IconButton, {
      icon: "pencil",
      className: "session-action",
      label: "Переименовать диалог «Отпуск»",
      title: "Переименовать",
    }),
  },
  {
    name: "delete, with its hidden character",
    before: h(
      "button",
      {
        type: "button",
        className: "btn btn-ghost btn-icon session-delete",
        "aria-label": "Удалить диалог «Отпуск»",
        title: "Удалить диалог",
      },
      h(Icon, { name: "close" }),
      h("span", { className: "sr-only" }, "×"),
    ),
    now: h(IconButton, {
      icon: "close",
      text: "×",
      className: "session-delete",
      label: "Удалить диалог «Отпуск»",
      title: "Удалить диалог",
    }),
  },
  {
    name: "the sidebar toggle",
    before: h(
      "button",
      {
        type: "button",
        className: "btn btn-ghost btn-icon sidebar-toggle",
        "aria-label": "Скрыть диалоги",
        "aria-expanded": true,
      },
      h(Icon, { name: "menu" }),
      h("span", { className: "sr-only" }, "☰"),
    ),
    now: h(IconButton, {
      icon: "menu",
      text: "☰",
      className: "sidebar-toggle",
      label: "Скрыть диалоги",
      "aria-expanded": true,
    }),
  },
  {
    name: "the attach button where files are not allowed, with a drawing of its own",
    before: h(
      "button",
      {
        type: "button",
        className: "btn btn-ghost btn-icon btn-attach",
        "aria-label": "Приложить файл",
        title: UNAVAILABLE,
        "aria-disabled": true,
        "aria-describedby": "attach-unavailable",
      },
      h(PaperclipIcon),
    ),
    now: h(IconButton, {
      icon: h(PaperclipIcon),
      className: "btn-attach",
      label: "Приложить файл",
      title: UNAVAILABLE,
      "aria-disabled": true,
      "aria-describedby": "attach-unavailable",
    }),
  },
  {
    name: "the attach button where files are allowed",
    before: h(
      "button",
      {
        type: "button",
        className: "btn btn-ghost btn-icon btn-attach",
        "aria-label": "Приложить файл",
        title: "Приложить файл",
        "aria-disabled": undefined,
        "aria-describedby": undefined,
      },
      h(PaperclipIcon),
    ),
    now: h(IconButton, {
      icon: h(PaperclipIcon),
      className: "btn-attach",
      label: "Приложить файл",
      title: "Приложить файл",
      "aria-disabled": undefined,
      "aria-describedby": undefined,
    }),
  },
];

describe("IconButton", () => {
  it.each(BUTTONS)("draws $name as before", ({ before, now }) => {
    const expected = draw(before).firstElementChild as Element;
    const actual = draw(now).firstElementChild as Element;
    expect(shape(actual)).toBe(shape(expected));
  });

  it("acts on a click and never submits the form around it", () => {
    const onClick = vi.fn();
    const onSubmit = vi.fn((event: Event) => event.preventDefault());
    const host = draw(
      h(
        "form",
        { onSubmit },
        h(IconButton, { icon: "close", className: "attachment-remove", label: "Убрать", onClick }),
      ),
    );
    act(() => host.querySelector("button")?.click());
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(onSubmit).not.toHaveBeenCalled();
  });
});
