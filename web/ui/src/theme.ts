import { readItem, THEME_KEY, writeItem } from "./storage";

export type Theme = "light" | "dark";

// The stored choice, else the system's preference.
export function initialTheme(): Theme {
  const stored = readItem(THEME_KEY);
  if (stored === "light" || stored === "dark") return stored;
  const prefersDark =
    typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
  return prefersDark ? "dark" : "light";
}

export function currentTheme(): Theme {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
}

// The user's choice in the settings: applied and remembered.
export function chooseTheme(theme: Theme): void {
  applyTheme(theme);
  writeItem(THEME_KEY, theme);
}
