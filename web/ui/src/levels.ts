// The three access levels as the interface presents them.
export type AccessLevel = "internet_only" | "files_and_internet" | "full";

export interface LevelInfo {
  value: AccessLevel;
  title: string;
  description: string;
}

export const ACCESS_LEVELS: readonly LevelInfo[] = [
  {
    value: "internet_only",
    title: "Только интернет",
    description: "Поиск информации и открытие страниц. Файлы и команды недоступны.",
  },
  {
    value: "files_and_internet",
    title: "Интернет и файлы",
    description: "Всё из первого уровня плюс чтение и запись файлов в личной папке помощника.",
  },
  {
    value: "full",
    title: "Полный доступ",
    description: "Всё выше плюс выполнение команд. Опасные команды требуют подтверждения.",
  },
];

export function isAccessLevel(value: unknown): value is AccessLevel {
  return ACCESS_LEVELS.some((level) => level.value === value);
}
