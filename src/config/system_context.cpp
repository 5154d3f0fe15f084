/*
 * Builds the Russian-language block of facts about this computer that is handed to the model:
 * operating system, home, desktop and workspace folders, graphical environment, access level,
 * today's date and fixed rules for the file and exec tools. The desktop folder comes from the XDG
 * user-dirs file when that names an existing folder, otherwise from known folder names under the
 * home folder. Every call reads the environment, the file system and the clock again; nothing is
 * cached.
 */
#include "config/system_context.h"

#include <chrono>

#include "paths/paths.h"
#include "config/config.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace velmor::config {

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again; for example "$HOME/Desktop" with home "/home/u" becomes "/home/u/Desktop".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::string xdgDesktopDir(const std::string& home) {
  // A missing or unreadable file gives an empty result, which makes DesktopDir fall back to folder
  // names.
  auto data = platform::ReadFile(platform::JoinPath(home, ".config/user-dirs.dirs"));
  if (!data) return "";
  std::string_view rest = *data;
  // Walks the text one line at a time; for the last line without a newline, nl is npos and substr
  // takes the rest.
  for (;;) {
    const size_t nl = rest.find('\n');
    // Trimming lets indented lines and lines with a trailing carriage return still match the key.
    std::string_view line = core::TrimSpace(rest.substr(0, nl));
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (line.starts_with(kKey)) {
      // The first matching line wins; XDG_DESKTOP_DIR="$HOME/Desktop" yields $HOME/Desktop once
      // the surrounding quotes are stripped.
      std::string_view value = line.substr(kKey.size());
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      // Only $HOME is substituted; any other variable stays as literal text.
      return replaceAll(std::string(value), "$HOME", home);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

std::string DesktopDir() {
  auto home = platform::UserHomeDir();
  // With no known home folder, the desktop line of SystemContext is left empty.
  if (!home || home->empty()) return "";
  std::string xdg = xdgDesktopDir(*home);
  // The XDG path is used only when it exists as a folder.
  if (!xdg.empty() && platform::IsDir(xdg)) return xdg;
  for (const char* name : {"Desktop", "Рабочий стол"}) {
    std::string candidate = platform::JoinPath(*home, name);
    if (platform::IsDir(candidate)) return candidate;
  }
  // Returned even when it does not exist.
  return platform::JoinPath(*home, "Desktop");
}

std::string DesktopEnvironment() {
  // Checked in this order; a variable set only to spaces counts as unset.
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GDMSESSION"}) {
    std::string value = platform::Getenv(name);
    std::string_view trimmed = core::TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unknown";
}

// The text starts with a line break and ends without one.
std::string Config::SystemContext() const {
  auto home = platform::UserHomeDir();
  std::string out;
  out += "\n";
  out += "Служебный контекст компьютера (не пересказывай его пользователю):\n";
  out += "- ОС: ";
  out += platform::OSName();
  out += "/";
  out += platform::ArchName();
  out += "\n";
  // An unknown home folder leaves this value empty.
  out += "- Домашняя папка: " + (home ? *home : std::string()) + "\n";
  out += "- Рабочий стол: " + DesktopDir() + "\n";
  out += "- Рабочая папка: " + paths::WorkspaceDir() + "\n";
  out += "- Графическая среда: " + DesktopEnvironment() + "\n";
  out += "- Уровень доступа: " + Agent.AccessLevel.str() + "\n";
  out += "- Дата: " + core::LocalDate(std::chrono::system_clock::now()) + "\n";
  out +=
      "- В режиме full файловые инструменты могут работать вне рабочей папки; чтение и "
      "запись вне неё требуют подтверждения пользователя. Используй абсолютные пути.\n";
  out +=
      "- Если пользователь говорит «на рабочем столе», используй абсолютный путь из строки "
      "«Рабочий стол».\n";
  out += "- write_file создаёт недостающие родительские папки.\n";
  out +=
      "- Если файл уже существует и пользователь просит создать/перезаписать его, используй "
      "overwrite=true.\n";
  out +=
      "- Для системных настроек (например, обоев) используй exec и утилиты текущей "
      "графической среды. Не удаляй файлы обоев.\n";
  out += "- Для удаления обоев используй инструмент remove_wallpaper; он не удаляет файлы обоев.\n";
  out +=
      "- В командах exec не используй $(...), обратные кавычки и heredoc; выполняй простые "
      "команды.";
  return out;
}

}  // namespace velmor::config
