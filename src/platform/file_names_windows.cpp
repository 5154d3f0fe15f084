/*
 * Checks names against the Windows device names and the drive prefix by comparing upper-cased
 * text.
 */
#if defined(_WIN32)

#include "platform/file_names.h"

#include <cctype>
#include <string>

namespace velmor::platform {

bool IsReservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts: "con.txt" and "Con .log.gz" both come down to "CON"
  // once trailing blanks are dropped and letters upper-cased.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                "CONOUT$"};
  for (std::string_view n : kNames) {
    if (base == n) return true;
  }
  // COM0 and LPT0 are not matched: the fourth character must be 1 to 9.
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

bool StartsWithDrive(std::string_view name) { return name.size() >= 2 && name[1] == ':'; }

}  // namespace velmor::platform

#endif
