/*
 * Tests the service context block that a config builds for the model, and the helpers that find
 * the desktop folder and the graphical environment. The fixture redirects HOME and VELMOR_HOME
 * into a temporary folder and unsets the three desktop session variables, so the block's paths and
 * its "unknown" environment are known in advance.
 */
#include "config/system_context.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/timefmt.h"
#include "testutil/temp_dir.h"

namespace velmor::config {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// Splits on every newline and keeps empty pieces, so "\nab" gives {"", "ab"}, and the leading
// newline of the block shows up as a first empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

class SystemContextTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string home_ = dir_ / "home";
  ScopedEnv home_env_{"HOME", home_};
  ScopedEnv velmor_home_{"VELMOR_HOME", dir_ / "data"};
  ScopedEnv de1_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv de2_{"DESKTOP_SESSION", std::nullopt};
  ScopedEnv de3_{"GDMSESSION", std::nullopt};

  // The home folder is created here because the desktop lookup checks which folders exist under
  // it.
  void SetUp() override { std::filesystem::create_directories(home_); }
};

TEST_F(SystemContextTest, TheBlockLineByLine) {
  Config cfg = DefaultConfig();
  cfg.Agent.AccessLevel = "full";
  const std::string block = cfg.SystemContext();
  ASSERT_TRUE(block.starts_with("\n"));
  ASSERT_FALSE(block.ends_with("\n"));
  // The workspace line sits under VELMOR_HOME as data/workspace, and the access line echoes the
  // level set above.
  const std::vector<std::string> want = {
      "",
      "Служебный контекст компьютера (не пересказывай его пользователю):",
      "- ОС: linux/amd64",
      "- Домашняя папка: " + home_,
      "- Рабочий стол: " + home_ + "/Desktop",
      "- Рабочая папка: " + dir_.path() + "/data/workspace",
      "- Графическая среда: unknown",
      "- Уровень доступа: full",
      "- Дата: " + core::LocalDate(std::chrono::system_clock::now()),
      "- В режиме full файловые инструменты могут работать вне рабочей папки; чтение и запись "
      "вне неё требуют подтверждения пользователя. Используй абсолютные пути.",
      "- Если пользователь говорит «на рабочем столе», используй абсолютный путь из строки "
      "«Рабочий стол».",
      "- write_file создаёт недостающие родительские папки.",
      "- Если файл уже существует и пользователь просит создать/перезаписать его, используй "
      "overwrite=true.",
      "- Для системных настроек (например, обоев) используй exec и утилиты текущей графической "
      "среды. Не удаляй файлы обоев.",
      "- Для удаления обоев используй инструмент remove_wallpaper; он не удаляет файлы обоев.",
      "- В командах exec не используй $(...), обратные кавычки и heredoc; выполняй простые "
      "команды.",
  };
  // The date line is computed from the current time on both sides of the comparison.
  EXPECT_EQ(SplitLines(block), want);
}

TEST_F(SystemContextTest, UnknownHomeLeavesTheFoldersEmpty) {
  ScopedEnv no_home("HOME", std::nullopt);
  const auto lines = SplitLines(DefaultConfig().SystemContext());
  // Index 0 is the empty line from the leading newline, so indices 3 and 4 are the home and
  // desktop lines; both keep their label with an empty value.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[3], "- Домашняя папка: ");
  EXPECT_EQ(lines[4], "- Рабочий стол: ");
  EXPECT_EQ(DesktopDir(), "");
}

// Taken together, the cases give this lookup order: a folder named in user-dirs.dirs if it exists,
// then an existing Desktop, then the existing Russian-named folder, and Desktop when none exist.
TEST_F(SystemContextTest, DesktopFolderChoice) {
  // Nothing exists: the English name anyway.
  EXPECT_EQ(DesktopDir(), home_ + "/Desktop");

  // Only the Russian folder exists.
  std::filesystem::create_directories(home_ + "/Рабочий стол");
  EXPECT_EQ(DesktopDir(), home_ + "/Рабочий стол");

  // Both exist: Desktop first.
  std::filesystem::create_directories(home_ + "/Desktop");
  EXPECT_EQ(DesktopDir(), home_ + "/Desktop");

  // A settings file naming a missing folder is passed over.
  std::filesystem::create_directories(home_ + "/.config");
  WriteAll(home_ + "/.config/user-dirs.dirs",
           "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Стол\"\n");
  EXPECT_EQ(DesktopDir(), home_ + "/Desktop");

  // ... and chosen once it exists.
  std::filesystem::create_directories(home_ + "/Стол");
  EXPECT_EQ(DesktopDir(), home_ + "/Стол");
}

TEST_F(SystemContextTest, DesktopSettingsFileParsing) {
  std::filesystem::create_directories(home_ + "/.config");
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home_ + "/Desktop"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n\t XDG_DESKTOP_DIR=\"/abs/$HOME/x\"  \n",
       "/abs/" + home_ + "/x"},
      {"XDG_DESKTOP_DIR=\"\"\n", ""},
      {"XDG_DESKTOP_DIR=plain", "plain"},
      {"XDG_DESKTOP_DIR=\"first\"\nXDG_DESKTOP_DIR=\"second\"\n", "first"},
      {"# XDG_DESKTOP_DIR=\"commented\"\n", ""},
  };
  for (const auto& c : cases) {
    WriteAll(home_ + "/.config/user-dirs.dirs", c.file);
    // The rows show that $HOME is replaced even mid-path, lines may be indented, quotes are
    // optional, a commented line is ignored and the first matching line wins.
    EXPECT_EQ(xdgDesktopDir(home_), c.want) << c.file;
  }
  // A home with no settings file gives an empty result.
  EXPECT_EQ(xdgDesktopDir(dir_ / "nobody"), "");
}

TEST_F(SystemContextTest, DesktopEnvironmentOrder) {
  // With all three variables unset, the result is "unknown".
  EXPECT_EQ(DesktopEnvironment(), "unknown");
  {
    ScopedEnv gdm("GDMSESSION", " gnome ");
    EXPECT_EQ(DesktopEnvironment(), "gnome");
    ScopedEnv session("DESKTOP_SESSION", "   ");
    // A blank DESKTOP_SESSION is skipped, so GDMSESSION, trimmed of its spaces, still decides.
    // XDG_CURRENT_DESKTOP then takes precedence over both.
    EXPECT_EQ(DesktopEnvironment(), "gnome");
    ScopedEnv current("XDG_CURRENT_DESKTOP", "XFCE");
    EXPECT_EQ(DesktopEnvironment(), "XFCE");
  }
}

}  // namespace
}  // namespace velmor::config
