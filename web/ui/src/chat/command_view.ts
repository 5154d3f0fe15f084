// The text of an approval question as the person must see it: every line,
// and every character that would draw as nothing, look like something else
// or change how the text around it is drawn replaced by a visible mark.
import { ruPlural } from "../plural";

// A run of the text as written (mark false) or the mark standing for one
// hidden character (mark true).
export interface Piece {
  text: string;
  mark: boolean;
}

export type Line = Piece[];

// Controls, formatting characters (direction marks and overrides, isolates,
// zero-width characters, the byte-order mark), lone surrogates, private-use
// and unassigned code points, line and paragraph separators, every space
// other than U+0020, the characters Unicode lets a renderer ignore
// (variation selectors, Hangul fillers, tags), the blank Braille pattern,
// the control pictures (which few fonts draw), and the characters the marks
// themselves are made of, so that a mark in the text cannot pass for one of
// ours.
const HIDDEN =
  /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Zs}\p{Default_Ignorable_Code_Point}\u2400-\u243F\u21B5\u27E8\u27E9\u2800]/u;

// Ends every line that a line feed ends.
export const LINE_FEED_MARK = "\u21B5"; // ↵

// The ASCII names of the controls U+0000–U+001F, the tab as TAB.
const CONTROL_NAMES = [
  "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "TAB", "LF", "VT", "FF", "CR", "SO", "SI",
  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
];

// The mark for one hidden character: ⟨NAME⟩ for the ASCII controls and
// DEL, ⟨U+XXXX⟩ for the rest.
function markFor(ch: string): string {
  const cp = ch.codePointAt(0) ?? 0;
  let name: string;
  if (cp < CONTROL_NAMES.length) name = CONTROL_NAMES[cp];
  else if (cp === 0x7f) name = "DEL";
  else name = "U+" + cp.toString(16).toUpperCase().padStart(4, "0");
  return "\u27E8" + name + "\u27E9";
}

// One line of text (no line feeds in it) as pieces.
export function revealInvisible(text: string): Piece[] {
  const pieces: Piece[] = [];
  let plain = "";
  // Iterates by code point; a lone surrogate comes as one unit.
  for (const ch of text) {
    if (ch === " " || !HIDDEN.test(ch)) {
      plain += ch;
      continue;
    }
    if (plain !== "") pieces.push({ text: plain, mark: false });
    plain = "";
    pieces.push({ text: markFor(ch), mark: true });
  }
  if (plain !== "") pieces.push({ text: plain, mark: false });
  return pieces;
}

// The command split at its line feeds (the shell's command separator), each
// line ending in one with ↵. A line feed at the very end closes the last
// line rather than opening an empty one; a carriage return stays in its line
// as ⟨CR⟩.
export function commandLines(command: string): Line[] {
  const parts = command.split("\n");
  const closed = parts.length > 1 && parts[parts.length - 1] === "";
  if (closed) parts.pop();
  return parts.map((part, i) => {
    const line = revealInvisible(part);
    if (i < parts.length - 1 || closed) line.push({ text: LINE_FEED_MARK, mark: true });
    return line;
  });
}

// "Команда из 42 строк": the count in the genitive the preposition asks for.
export function lineCountText(lines: number): string {
  return "Команда из " + lines + " " + ruPlural(lines, "строки", "строк", "строк");
}
