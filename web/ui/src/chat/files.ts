// Files handed over in the chat: the cards of files the assistant delivered
// and the files the person attaches to a message.

import { asRecord } from "../json";

// The largest file either side may hand over: 20 МБ.
export const FILE_LIMIT = 20 * 1024 * 1024;

export const TEXT_FILES_UNAVAILABLE =
  "На уровне доступа «Только интернет» у помощника нет доступа к файлам. Выберите другой уровень в настройках, чтобы передавать ему файлы.";
export const TEXT_UPLOAD_FAILED = "Не удалось передать файл";
export const TEXT_OPEN_FILE_FAILED = "Не удалось открыть файл";
export const TEXT_OPEN_FOLDER_FAILED = "Не удалось открыть папку";

// A file the assistant delivered (GET /api/media/{id}).
export interface MediaCard {
  id: string;
  name: string;
  size: number;
  type: string;
  url: string;
}

// A file the person attached: `path` in the working folder ("uploads/…").
export interface FileChip {
  name: string;
  path: string;
  size?: number;
}

// The "media" of a tool result or a reopened call, with anything malformed
// left out. Only addresses of this backend's media route are kept.
export function mediaCards(value: unknown): MediaCard[] {
  if (!Array.isArray(value)) return [];
  const out: MediaCard[] = [];
  for (const item of value) {
    const r = asRecord(item);
    if (!r || typeof r.id !== "string" || !/^[0-9a-f]{32}$/.test(r.id)) continue;
    out.push({
      id: r.id,
      name: typeof r.name === "string" && r.name !== "" ? r.name : "файл",
      size: typeof r.size === "number" && r.size >= 0 ? r.size : 0,
      type: typeof r.type === "string" ? r.type : "",
      url: "/api/media/" + r.id,
    });
  }
  return out;
}

// The "files" of a reopened user message.
export function fileChips(value: unknown): FileChip[] {
  if (!Array.isArray(value)) return [];
  const out: FileChip[] = [];
  for (const item of value) {
    const r = asRecord(item);
    if (!r || typeof r.path !== "string" || typeof r.name !== "string") continue;
    const chip: FileChip = { name: r.name, path: r.path };
    if (typeof r.size === "number" && r.size >= 0) chip.size = r.size;
    out.push(chip);
  }
  return out;
}

// "512 Б", "1,5 КБ", "20 МБ": one decimal below 10 units, none above.
export function formatSize(bytes: number): string {
  const units = ["Б", "КБ", "МБ", "ГБ"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${bytes} Б`;
  const rounded = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
  return `${rounded.toString().replace(".", ",")} ${units[unit]}`;
}

// Raster images the page shows as a preview; never SVG, which is a
// document of its own.
export function isPreviewable(type: string): boolean {
  return /^image\/(png|jpeg|gif|webp|bmp|avif)$/i.test(type.split(";")[0].trim());
}

// The refusal of a file over the limit, as the backend words it.
export function tooLargeText(name: string): string {
  return `Файл «${name}» больше 20 МБ. Такие файлы передать нельзя.`;
}

// A short name for the type ("PNG", "PDF", "файл").
export function typeLabel(type: string, name: string): string {
  const ext = /\.([A-Za-z0-9]{1,8})$/.exec(name);
  if (ext) return ext[1].toUpperCase();
  const sub = /^[a-z]+\/([a-z0-9.+-]+)/i.exec(type);
  return sub ? sub[1].toUpperCase() : "файл";
}
