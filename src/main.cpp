// Entry point: reads the command line, builds the application and runs it
// (the local backend on 127.0.0.1, then the window, or a wait for a signal
// in headless mode).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/flags.h"

int main(int argc, char** argv) {
  using namespace velmor;

  const app::FlagsResult parsed = app::ParseFlags(std::vector<std::string>(argv, argv + argc));
  if (parsed.outcome == app::FlagsResult::Outcome::kHelp) {
    std::fputs(parsed.usage.c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == app::FlagsResult::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), parsed.usage.c_str());
    return 2;
  }
  const app::Flags flags = parsed.flags;

  std::unique_ptr<app::App> application = app::Launch(flags);
  return application->Run(flags);
}
