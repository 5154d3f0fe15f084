import type { AccessLevel } from "../levels";

// What the first-run screen's checkboxes ask for. The internet is always on.
export interface FirstRunChoice {
  files: boolean;
  commands: boolean;
}

// Commands need the widest level whatever the files box says; files alone
// need the middle one; nothing extra keeps the internet only.
export function levelForChoice(choice: FirstRunChoice): AccessLevel {
  if (choice.commands) return "full";
  if (choice.files) return "files_and_internet";
  return "internet_only";
}
