/*
 * Takes the picture off the desktop background by matching a desktop name in XDG_CURRENT_DESKTOP
 * and DESKTOP_SESSION, then running that desktop's own settings programs. Every program goes
 * through runProgram, which spawns the child, reads all of its output, waits for it, and kills its
 * process group if the context ends first. For Xfce the property listing from xfconf-query is
 * parsed into last-image and image-style entries, each is written back, and xfdesktop is asked to
 * reload. Cinnamon, the GNOME family and MATE go through gsettings, where only the first key's
 * failure fails the tool.
 */
#include "tools/wallpaper.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "platform/env.h"
#include "platform/process.h"

namespace velmor::tools {

namespace {

// The two captures of one run: out is what the Xfce listing is parsed from, combined is what error
// texts quote.
struct ProgramOutput {
  std::string out;       // standard output
  std::string combined;  // standard output, then standard error
};

// Runs a program to its end (ended early when the call is cancelled). A
// start failure or a non-zero exit is an error; the output comes either way.
std::pair<ProgramOutput, std::optional<core::Error>> runProgram(
    const core::Context& ctx, std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  auto child = platform::Spawn(options);
  if (!child) return {{}, child.error()};
  const long pid = child->Pid();
  // The kill hook is armed only while the child runs, so cancelling the call ends a program that
  // is still working instead of leaving the drain and wait below blocked on it.
  auto stop_watch = ctx.OnDone([pid] { platform::KillProcessGroup(pid, std::chrono::milliseconds(100)); });
  // All output is read before Wait, so a child that fills a pipe is not left blocked while this
  // side waits for it to exit.
  auto [out, err] = platform::DrainBoth(child->StdoutFd(), child->StderrFd());
  auto st = child->Wait();
  // Disarmed once the child has been waited for, so a later cancellation of the context no longer
  // targets this pid.
  stop_watch.Reset();
  // combined is the whole of standard output followed by the whole of standard error, not their
  // lines in time order.
  ProgramOutput result{out, out + err};
  if (!st) return {result, st.error()};
  // A death by signal and a non-zero exit code both count as failure; the text comes from
  // ExitText.
  if (st->signal != 0 || st->code != 0) return {result, core::Error::New(platform::ExitText(*st))};
  return {result, std::nullopt};
}

std::optional<std::string> setGSetting(const core::Context& ctx, const std::string& schema,
                                       const std::string& key, const std::string& value) {
  // Runs "gsettings set <schema> <key> <value>"; a failure quotes both the run error and the
  // program's trimmed output.
  auto [output, err] = runProgram(ctx, {"gsettings", "set", schema, key, value});
  // nullopt means the key was set; a string is the failure text for the person.
  if (!err) return std::nullopt;
  return fmt::format("не удалось изменить обои: {} ({})", err->Message(),
                     core::TrimSpace(output.combined));
}

ToolResult wallpaperRemoved(std::string_view desktop) {
  ToolResult r = NewToolResult(fmt::format("Wallpaper removed on {}.", desktop));
  r.ForUser = "Обои убраны.";
  return r;
}

ToolResult removeWallpaperXFCE(const core::Context& ctx) {
  auto [listing, listErr] = runProgram(ctx, {"xfconf-query", "-c", "xfce4-desktop", "-l"});
  // A listing failure ends the tool before any property is touched.
  if (listErr) return ErrorResult("не удалось прочитать настройки XFCE: " + listErr->Message());
  std::vector<WallpaperProperty> props = parseXFCEWallpaperProps(listing.out);
  // A listing without matching properties is reported as an error, not as success with nothing
  // changed.
  if (props.empty()) return ErrorResult("не найдены настройки обоев XFCE");
  // Written in listing order; the first failure stops the loop, and properties already written
  // stay changed.
  for (const auto& p : props) {
    auto [output, err] =
        runProgram(ctx, {"xfconf-query", "-c", "xfce4-desktop", "-p", p.Name, "-s", p.Value});
    if (err) {
      return ErrorResult(fmt::format("не удалось изменить {}: {} ({})", p.Name, err->Message(),
                                     core::TrimSpace(output.combined)));
    }
  }
  (void)runProgram(ctx, {"xfdesktop", "--reload"});
  ToolResult r =
      NewToolResult(fmt::format("Wallpaper removed on XFCE; updated {} properties.", props.size()));
  r.ForUser = "Обои убраны.";
  return r;
}

}  // namespace

std::vector<WallpaperProperty> parseXFCEWallpaperProps(const std::string& listing) {
  std::vector<WallpaperProperty> props;
  size_t pos = 0;
  // The bound is <= so a last line without a line end is still read; for "a\n" (size 2) the passes
  // read "a" at 0, then an empty line at 2 that matches nothing, and pos becomes 3.
  while (pos <= listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    // Each line is trimmed so surrounding spaces or a carriage return do not stop the suffix
    // match.
    std::string line(core::TrimSpace(std::string_view(listing).substr(pos, end - pos)));
    pos = end + 1;
    // Every last-image property is emptied and every image-style set to "0"; any other property is
    // skipped.
    if (line.ends_with("/last-image")) {
      props.push_back({line, ""});
    } else if (line.ends_with("/image-style")) {
      props.push_back({line, "0"});
    }
  }
  return props;
}

std::string WallpaperTool::Description() const {
  return "Убрать изображение обоев рабочего стола (оставить однотонный фон). Использовать, когда "
         "пользователь просит убрать, отключить или удалить обои. Инструмент не удаляет файлы обоев.";
}

nlohmann::json WallpaperTool::Parameters() const {
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

// The two variables are lowercased and joined with a space, then searched in order: xfce,
// cinnamon, gnome/unity/budgie, mate; the first match wins, so "X-Cinnamon" becomes "x-cinnamon "
// and takes the Cinnamon branch.
std::optional<ToolResult> WallpaperTool::Execute(const core::Context& ctx, const nlohmann::json&) {
  const std::string de =
      core::AsciiLower(platform::Getenv("XDG_CURRENT_DESKTOP") + " " + platform::Getenv("DESKTOP_SESSION"));
  if (de.find("xfce") != std::string::npos) return removeWallpaperXFCE(ctx);
  if (de.find("cinnamon") != std::string::npos) {
    // Only picture-options decides success here; clearing picture-uri afterwards is best effort.
    if (auto err = setGSetting(ctx, "org.cinnamon.desktop.background", "picture-options", "none")) {
      return ErrorResult(*err);
    }
    (void)setGSetting(ctx, "org.cinnamon.desktop.background", "picture-uri", "");
    return wallpaperRemoved("Cinnamon");
  }
  if (de.find("gnome") != std::string::npos || de.find("unity") != std::string::npos ||
      de.find("budgie") != std::string::npos) {
    // Clearing picture-uri decides success; picture-uri-dark is cleared too, but its failure is
    // ignored.
    if (auto err = setGSetting(ctx, "org.gnome.desktop.background", "picture-uri", "")) {
      return ErrorResult(*err);
    }
    (void)setGSetting(ctx, "org.gnome.desktop.background", "picture-uri-dark", "");
    return wallpaperRemoved("GNOME");
  }
  if (de.find("mate") != std::string::npos) {
    if (auto err = setGSetting(ctx, "org.mate.background", "picture-filename", "")) {
      return ErrorResult(*err);
    }
    return wallpaperRemoved("MATE");
  }
  // With both variables unset de is a single space, which trims to empty and is reported as
  // "неизвестно".
  std::string name(core::TrimSpace(de));
  return ErrorResult(fmt::format("не удалось определить графическую среду ({}); обои не изменены",
                                 name.empty() ? "неизвестно" : name));
}

std::shared_ptr<WallpaperTool> NewWallpaperTool() { return std::make_shared<WallpaperTool>(); }

}  // namespace velmor::tools
