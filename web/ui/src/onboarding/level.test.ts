import { describe, expect, it } from "vitest";
import { levelForChoice } from "./level";

describe("first-run level choice", () => {
  it.each([
    { files: false, commands: false, level: "internet_only" },
    { files: true, commands: false, level: "files_and_internet" },
    { files: false, commands: true, level: "full" },
    { files: true, commands: true, level: "full" },
  ])("files=$files commands=$commands sends $level", ({ files, commands, level }) => {
    expect(levelForChoice({ files, commands })).toBe(level);
  });
});
