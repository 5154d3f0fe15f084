// Test helper: renders a hook in a component of its own (in a jsdom test)
// and keeps what it returned on the latest render.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered<P, R> {
  readonly current: R;
  rerender: (props: P) => void;
  unmount: () => void;
}

export function renderHook<P, R>(hook: (props: P) => R, props: P): Rendered<P, R> {
  let latest: { value: R } | null = null;
  function Probe(p: { props: P }) {
    latest = { value: hook(p.props) };
    return null;
  }
  const root = createRoot(document.createElement("div"));
  act(() => root.render(createElement(Probe, { props })));
  return {
    get current() {
      if (latest === null) throw new Error("the hook has not rendered");
      return latest.value;
    },
    rerender: (next: P) => act(() => root.render(createElement(Probe, { props: next }))),
    unmount: () => act(() => root.unmount()),
  };
}
