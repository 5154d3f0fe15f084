// Local-storage keys and safe access (storage may be unavailable).
export const THEME_KEY = "velmor_theme";
export const ONBOARDING_KEY = "velmor_onboarding_done";

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to keep it in; the choice holds for this page only.
  }
}

export function removeItem(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // See writeItem.
  }
}
