/*
 * Tests the wallpaper-removal tool with fake gsettings, xfconf-query and xfdesktop scripts placed
 * first on PATH. Each script appends its name and arguments to a log, prints $LISTING when its
 * arguments contain "-l", and exits 1 with "No such schema" when its arguments contain
 * $FAIL_MATCH. run sets the desktop variables, deletes the log and runs the tool, so each case
 * sees only its own commands. Tests compare the exact command log, the text for the model and the
 * text for the user.
 */
#include "tools/wallpaper.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace velmor::tools {
namespace {

// Stand-ins for gsettings, xfconf-query and xfdesktop on PATH: each writes
// its name and arguments to a log; FAIL_<name> makes it fail with a message.
class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_ / "bin";
    std::filesystem::create_directories(bin_);
    for (const char* name : {"gsettings", "xfconf-query", "xfdesktop"}) {
      std::string script =
          "#!/bin/sh\n"
          "echo \"$(basename \"$0\") $*\" >> '" + tmp_.path() + "/log'\n"
          "case \"$*\" in *-l*) printf '%s\\n' \"$LISTING\" ;; esac\n"
          "if [ -n \"$FAIL_MATCH\" ] && [ \"$*\" != \"${*#*$FAIL_MATCH}\" ]; then\n"
          "  echo 'No such schema' >&2; exit 1\n"
          "fi\n";
      std::string path = bin_ + "/" + name;
      testutil::WriteAll(path, script);
      ::chmod(path.c_str(), 0755);
    }
  }

  ToolResult run(const std::string& current, const std::string& session) {
    // /usr/bin and /bin stay after the fakes so the scripts' shell and basename still resolve.
    testutil::ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
    // An empty string means the variable is unset, not set to empty.
    testutil::ScopedEnv de("XDG_CURRENT_DESKTOP", current.empty() ? std::nullopt
                                                                  : std::optional(current));
    testutil::ScopedEnv ds("DESKTOP_SESSION", session.empty() ? std::nullopt
                                                               : std::optional(session));
    // Deleting the log means log() shows only this run's commands.
    std::filesystem::remove(tmp_ / "log");
    return NewWallpaperTool()->Execute(core::Context::Background(), nlohmann::json::object()).value();
  }

  std::string log() { return testutil::ReadAll(tmp_ / "log"); }

  testutil::TempDir tmp_;
  std::string bin_;
};

TEST_F(WallpaperTest, EachDesktop) {
  struct Case {
    std::string current, session, forLLM, log;
  };
  // The desktop comes from XDG_CURRENT_DESKTOP, otherwise from DESKTOP_SESSION. "X-Cinnamon" wins
  // over the session "gnome"; "ubuntu:GNOME" and the session "budgie-desktop" both give GNOME.
  // Cinnamon sets picture-options to none before emptying picture-uri, and GNOME empties both the
  // light and dark URI.
  std::vector<Case> cases = {
      {"X-Cinnamon", "gnome", "Wallpaper removed on Cinnamon.",
       "gsettings set org.cinnamon.desktop.background picture-options none\n"
       "gsettings set org.cinnamon.desktop.background picture-uri \n"},
      {"ubuntu:GNOME", "", "Wallpaper removed on GNOME.",
       "gsettings set org.gnome.desktop.background picture-uri \n"
       "gsettings set org.gnome.desktop.background picture-uri-dark \n"},
      {"", "budgie-desktop", "Wallpaper removed on GNOME.",
       "gsettings set org.gnome.desktop.background picture-uri \n"
       "gsettings set org.gnome.desktop.background picture-uri-dark \n"},
      {"MATE", "", "Wallpaper removed on MATE.",
       "gsettings set org.mate.background picture-filename \n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run(c.current, c.session);
    EXPECT_FALSE(r.IsError) << c.current << ": " << r.ForLLM;
    EXPECT_EQ(r.ForLLM, c.forLLM) << c.current;
    EXPECT_EQ(r.ForUser, "Обои убраны.");
    EXPECT_EQ(log(), c.log) << c.current;
  }
}

TEST_F(WallpaperTest, XfceWithTwoMonitors) {
  // Only last-image and image-style keys are changed: last-image is set to empty and image-style
  // to 0, giving 4 properties here. The color-style key is skipped, the spaces around one line are
  // trimmed, and xfdesktop reloads at the end.
  testutil::ScopedEnv listing(
      "LISTING",
      "/backdrop/screen0/monitor0/workspace0/last-image\n"
      "/backdrop/screen0/monitor0/workspace0/image-style\n"
      "/backdrop/screen0/monitor0/workspace0/color-style\n"
      "  /backdrop/screen0/monitor1/workspace0/last-image  \n"
      "/backdrop/screen0/monitor1/workspace0/image-style");
  ToolResult r = run("XFCE", "gnome");  // Xfce wins over GNOME
  EXPECT_EQ(r.ForLLM, "Wallpaper removed on XFCE; updated 4 properties.");
  EXPECT_EQ(log(),
            "xfconf-query -c xfce4-desktop -l\n"
            "xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitor0/workspace0/last-image -s \n"
            "xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitor0/workspace0/image-style -s 0\n"
            "xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitor1/workspace0/last-image -s \n"
            "xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitor1/workspace0/image-style -s 0\n"
            "xfdesktop --reload\n");
}

TEST_F(WallpaperTest, Failures) {
  {
    testutil::ScopedEnv fail("FAIL_MATCH", "picture-options");
    ToolResult r = run("X-Cinnamon", "");
    EXPECT_TRUE(r.IsError);
    // The error carries the exit status and the script's stderr text.
    EXPECT_EQ(r.ForLLM, "не удалось изменить обои: exit status 1 (No such schema)");
    // The second key is not attempted.
    EXPECT_EQ(log(), "gsettings set org.cinnamon.desktop.background picture-options none\n");
  }
  {
    testutil::ScopedEnv listing("LISTING", "/backdrop/a/last-image\n/backdrop/a/image-style");
    testutil::ScopedEnv fail("FAIL_MATCH", "image-style");
    // Lowercase "xfce" is accepted, and the error names the property that failed.
    ToolResult r = run("xfce", "");
    EXPECT_EQ(r.ForLLM, "не удалось изменить /backdrop/a/image-style: exit status 1 (No such schema)");
  }
  {
    testutil::ScopedEnv listing("LISTING", "/backdrop/a/color-style");
    // A listing with no last-image or image-style key is an error.
    EXPECT_EQ(run("xfce", "").ForLLM, "не найдены настройки обоев XFCE");
  }
  // With neither variable set, the message says the desktop is unknown.
  EXPECT_EQ(run("", "").ForLLM, "не удалось определить графическую среду (неизвестно); обои не изменены");
  ToolResult other = run("KDE", "plasma");
  EXPECT_TRUE(other.IsError);
  // The message shows both values lowercased and joined by a space.
  EXPECT_EQ(other.ForLLM, "не удалось определить графическую среду (kde plasma); обои не изменены");
  {
    // No xfconf-query on PATH, so reading the listing fails; only the message prefix is checked.
    testutil::ScopedEnv path("PATH", "/nonexistent");
    testutil::ScopedEnv de("XDG_CURRENT_DESKTOP", "XFCE");
    ToolResult r = NewWallpaperTool()->Execute(core::Context::Background(), {}).value();
    EXPECT_TRUE(r.ForLLM.starts_with("не удалось прочитать настройки XFCE: ")) << r.ForLLM;
  }
}

}  // namespace
}  // namespace velmor::tools
