/*
 * Builds a map once from lowercased extensions, each with its leading dot, to media types read
 * from /etc/mime.types, and answers lookups from it. The table is a function-local static, so the
 * file is read on the first call only; a missing or unreadable file leaves the table empty, and
 * every lookup then returns empty text.
 */
#include <map>
#include <mutex>

#include "core/strings.h"
#include "platform/fs.h"
#include "platform/mime.h"

namespace velmor::platform {

namespace {

// "type ext ext ..." lines; "#" starts a comment. The first type named for
// an extension wins.
std::map<std::string, std::string> loadTable() {
  std::map<std::string, std::string> table;
  auto text = ReadFile("/etc/mime.types");
  if (!text) return table;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) {
        std::string word(line.substr(i, j - i));
        if (type.empty()) {
          type = word;
        } else {
          // emplace keeps an existing key, which is why the first type named wins; "image/jpeg
          // jpg" maps ".jpg".
          table.emplace("." + core::AsciiLower(word), type);
        }
      }
      i = j;
    }
  }
  return table;
}

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> table = loadTable();
  // The key is lowercased to match the table, so ".PNG" finds ".png".
  auto it = table.find(core::AsciiLower(ext));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace velmor::platform
