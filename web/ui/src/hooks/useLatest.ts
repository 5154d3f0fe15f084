import { useRef, type RefObject } from "react";

// A ref that holds the value of the latest render, so a handler or effect
// made once reads today's props without being made again when they change.
export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
