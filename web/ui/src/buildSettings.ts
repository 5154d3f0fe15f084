// Addresses fixed when the interface is built (VITE_ values; the defaults
// live in .env beside package.json, the build overrides them).
const env = import.meta.env;

export const REGISTER_URL: string = env.VITE_REGISTER_URL ?? "";
export const DASHBOARD_URL: string = env.VITE_DASHBOARD_URL ?? "";
export const SUPPORT_EMAIL: string = env.VITE_SUPPORT_EMAIL ?? "";

export function supportMailto(address: string = SUPPORT_EMAIL): string {
  return "mailto:" + address + "?subject=Поддержка%20Velmor";
}
