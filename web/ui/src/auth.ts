import { request } from "./api";

// The sign-in status as the root keeps it.
export interface AuthStatus {
  authenticated: boolean;
  email?: string;
}

export function toAuthStatus(body: unknown): AuthStatus {
  const record = (body ?? {}) as { authenticated?: unknown; email?: unknown };
  return {
    authenticated: record.authenticated === true,
    email: typeof record.email === "string" ? record.email : undefined,
  };
}

export async function fetchAuthStatus(): Promise<AuthStatus> {
  return toAuthStatus(await request("/api/auth/status"));
}
