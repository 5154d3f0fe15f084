// Reading JSON the backend sent, whose shape is not trusted.

// `value` as a JSON object's fields; null for null, an array or any other
// value.
export function asRecord(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}
