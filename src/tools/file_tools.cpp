/*
 * Implements the model-facing file tools read_file, write_file, edit_file, append_file and
 * list_dir. Each checks its JSON arguments, calls the FileSystem layer held in fs_, and turns any
 * failure into an error result carrying that layer's message. Parameters() builds each tool's JSON
 * schema with the schema and stringProp helpers, and the tools that take text add the same
 * escaping note to it. edit_file relies on replaceEditContent, which demands exactly one match,
 * and answers with a diff; read_file pages a file by byte offset and puts a bracketed header in
 * front of the bytes. write_file names the sibling tools kept by SetAlternativeTools in its texts
 * and errors, so that call has to come before Description, Parameters or Execute for the names to
 * show.
 */
#include "tools/file_tools.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/strings.h"
#include "log/logger.h"
#include "tools/args.h"
#include "tools/diff.h"

namespace velmor::tools {

using json = nlohmann::json;

namespace {

// Shared by every text-carrying parameter and description, so the escaping rule reads the same in
// all tools.
constexpr std::string_view kEscapingNote =
    "Standard JSON escaping applies: \\n for newline and \\\\n for literal backslash-n.";

json stringProp(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json schema(json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// Name shown in the read_file header: trailing slashes go first, so "/a/b/" gives "b", a path of
// only slashes gives "/", an empty path gives "." and a name without a slash comes back unchanged.
std::string lastElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (p == "/") return "/";
  if (p.empty()) return ".";
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Non-overlapping occurrences; the empty text occurs once more than the
// content has characters.
size_t countOccurrences(std::string_view content, std::string_view needle) {
  // Counted with core::CodePointCount, not in bytes.
  if (needle.empty()) return core::CodePointCount(content) + 1;
  size_t count = 0;
  for (size_t at = content.find(needle); at != std::string_view::npos;
       at = content.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

core::Result<std::string> replaceEditContent(std::string_view content, std::string_view old_text,
                                             std::string_view new_text) {
  // Because an empty old_text counts as code points plus one, it is unique only in empty content;
  // in any other content it is reported as appearing many times.
  size_t count = countOccurrences(content, old_text);
  if (count == 0) return core::Fail("old_text not found in file. Make sure it matches exactly");
  if (count > 1) {
    return core::Fail(fmt::format(
        "old_text appears {} times. Please provide more context to make it unique", count));
  }
  // The count is exactly 1 here, so the first find is the only match; with empty old_text and
  // empty content it is 0 and the result is just new_text.
  size_t at = content.find(old_text);
  std::string out;
  // Exact size of the result, since the one match is swapped for new_text: 10 bytes of content, a
  // 3-byte match and a 5-byte replacement give 12.
  out.reserve(content.size() - old_text.size() + new_text.size());
  out.append(content.substr(0, at)).append(new_text).append(content.substr(at + old_text.size()));
  return out;
}

// ---- read_file --------------------------------------------------------------

std::string ReadFileTool::Description() const {
  return "Read the contents of a file. Supports pagination via `offset` and `length`.";
}

json ReadFileTool::Parameters() const {
  return schema(
      {{"path", stringProp("Path to the file to read.")},
       {"offset",
        {{"type", "integer"}, {"description", "Byte offset to start reading from."}, {"default", 0}}},
       {"length",
        {{"type", "integer"},
         {"description", "Maximum number of bytes to read."},
         {"default", maxSize_}}}},
      {"path"});
}

// Arguments are checked before the disk is touched: offset must be at least 0 and length at least
// 1, defaulting to 0 and maxSize_.
std::optional<ToolResult> ReadFileTool::Execute(const core::Context&, const json& args) {
  std::optional<std::string> path = core::json::GetString(args, "path");
  if (!path) return ErrorResult("path is required");
  auto offset = getInt64Arg(args, "offset", 0);
  if (!offset) return ErrorResult(offset.error().Message());
  if (*offset < 0) return ErrorResult("offset must be >= 0");
  auto length = getInt64Arg(args, "length", maxSize_);
  if (!length) return ErrorResult(length.error().Message());
  if (*length < 1) return ErrorResult("length must be > 0");

  auto file = fs_->Open(*path);
  if (!file) return ErrorResult(file.error().Message());
  std::optional<std::int64_t> total;
  // A failed Size leaves total empty, which picks the "total size unknown" header and skips the
  // reserve below.
  if (auto size = file->Size()) total = *size;

  // A look at the start of the file, then back to the beginning.
  char sniff[512];
  (void)file->Read(sniff, sizeof sniff);
  if (auto st = file->Seek(0); !st) {
    return ErrorResult(
        fmt::format("failed to reset file position after sniff: {}", st.error().Message()));
  }
  // The offset is not compared with the size; when a seek past the end succeeds, the read loop
  // gets no bytes and the no-content answer is returned.
  if (auto st = file->Seek(*offset); !st) {
    return ErrorResult(
        fmt::format("failed to seek to offset {}: {}", *offset, st.error().Message()));
  }

  // length can only lower the cap set by maxSize_: with maxSize_ 100 and length 500, at most 100
  // bytes come back.
  const std::int64_t limit = std::min(maxSize_, *length);
  // One byte past the limit tells whether more content follows. The bytes
  // are read straight into the answer; the header goes in front of them
  // afterwards, into room reserved for it.
  constexpr size_t kHeaderRoom = 512;
  const auto want = static_cast<size_t>(limit) + 1;
  std::string text;
  if (total && *total > *offset) {
    // Reserves no more than what remains of the file plus one byte, so a short tail does not
    // allocate the whole cap; kHeaderRoom leaves space for the header inserted later.
    text.reserve(std::min(want, static_cast<size_t>(*total - *offset) + 1) + kHeaderRoom);
  }
  char buf[65536];
  // Reads chunks of at most 64 KiB until one byte past the limit is held or Read returns 0 at the
  // end; a read error discards everything gathered.
  while (text.size() < want) {
    auto n = file->Read(buf, std::min(sizeof buf, want - text.size()));
    if (!n) {
      return ErrorResult(fmt::format("failed to read file content: {}", n.error().Message()));
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // Example: limit 100 with 150 bytes left reads 101, sets has_more and trims back to 100.
  const bool has_more = text.size() > static_cast<size_t>(limit);
  if (has_more) text.resize(static_cast<size_t>(limit));
  if (text.empty()) return NewToolResult("[END OF FILE - no content at this offset]");

  const auto kept = static_cast<std::int64_t>(text.size());
  // Inclusive range of the kept bytes: offset 100 with 50 kept shows "bytes 100-149".
  const std::string range = fmt::format("bytes {}-{}", *offset, *offset + kept - 1);
  const std::string name = lastElement(*path);
  std::string header =
      total ? fmt::format("[file: {} | total: {} bytes | read: {}]", name, *total, range)
            : fmt::format("[file: {} | read: {} | total size unknown]", name, range);
  if (has_more) {
    // The offset to continue from is the first byte not returned, e.g. 200 after bytes 100-199.
    header += fmt::format(
        "\n[TRUNCATED - file has more content. Call read_file again with offset={} to continue.]",
        *offset + kept);
  } else {
    header += "\n[END OF FILE - no further content.]";
  }
  log::DebugCF("tool", "ReadFileTool execution completed successfully",
               {{"path", *path}, {"bytes_read", kept}, {"has_more", has_more}});
  header += "\n\n";
  // The header goes in front afterwards so the content is read into its final string only once.
  text.insert(0, header);
  return NewToolResult(std::move(text));
}

// ---- write_file -------------------------------------------------------------

void WriteFileTool::SetAlternativeTools(const std::vector<std::string>& names) {
  // Rebuilt on each call; only the two known names are kept, in the loop's order, whatever order
  // names has.
  altTools_.clear();
  for (const char* known : {"append_file", "edit_file"}) {
    if (std::find(names.begin(), names.end(), known) != names.end()) altTools_.push_back(known);
  }
}

std::string WriteFileTool::altToolsPhrase() const {
  std::string phrase;
  for (const auto& name : altTools_) {
    // With both kept the phrase reads "append_file or edit_file".
    if (!phrase.empty()) phrase += " or ";
    phrase += name;
  }
  return phrase;
}

std::string WriteFileTool::Description() const {
  std::string text =
      "Write content to a file, replacing any existing content. Content is written "
      "byte-for-byte after argument decoding. Standard JSON escaping applies: \\n for newline "
      "and \\\\n for a literal backslash-n sequence. If the file already exists you must set "
      "overwrite=true, which replaces the ENTIRE file.";
  std::string phrase = altToolsPhrase();
  // With no alternatives the description ends at the overwrite rule.
  if (!phrase.empty()) {
    text += fmt::format(
        " To add to or change part of an existing file without losing its current contents, "
        "use {} instead.",
        phrase);
  }
  return text;
}

json WriteFileTool::Parameters() const {
  std::string phrase = altToolsPhrase();
  std::string overwrite =
      phrase.empty()
          ? std::string("Set to true to replace an existing file in full. This discards the "
                        "file's current contents.")
          : fmt::format("Set to true to replace an existing file in full. This discards the "
                        "file's current contents \u2014 to preserve them, use {} instead of "
                        "write_file.",
                        phrase);
  return schema({{"path", stringProp("Path to the file to write")},
                 {"content", stringProp(fmt::format("Content to write to the file. {}",
                                                    kEscapingNote))},
                 {"overwrite",
                  {{"type", "boolean"}, {"description", overwrite}, {"default", false}}}},
                {"path", "content"});
}

std::optional<ToolResult> WriteFileTool::Execute(const core::Context&, const json& args) {
  auto given = getRequiredStrings(args, {"path", "content"});
  if (!given) return ErrorResult(given.error().Message());
  const auto& [path, content] = *given;
  // An absent overwrite counts as false.
  const bool overwrite = core::json::GetBool(args, "overwrite").value_or(false);
  if (!overwrite) {
    // Any failure to open counts as absence; the write reports real trouble.
    if (fs_->Open(path)) {
      // The refusal points to the alternatives when any are set, else it only explains
      // overwrite=true.
      std::string phrase = altToolsPhrase();
      if (!phrase.empty()) {
        return ErrorResult(fmt::format(
            "file: {} already exists. To add to it or change part of it without losing the "
            "current contents, use {}. Only set overwrite=true if you intend to replace the "
            "entire file.",
            path, phrase));
      }
      return ErrorResult(fmt::format(
          "file: {} already exists. Set overwrite=true only if you intend to replace the entire "
          "file, which discards its current contents.",
          path));
    }
  }
  // With overwrite set the existence check is skipped and the write replaces whatever is there.
  if (auto st = fs_->WriteFile(path, content); !st) {
    return ErrorResult(st.error().Message());
  }
  return SilentResult(fmt::format("File written: {}", path));
}

// ---- edit_file --------------------------------------------------------------

std::string EditFileTool::Description() const {
  return fmt::format(
      "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the "
      "file. {}",
      kEscapingNote);
}

json EditFileTool::Parameters() const {
  return schema(
      {{"path", stringProp("The file path to edit")},
       {"old_text", stringProp(fmt::format("The exact text to find and replace. {}", kEscapingNote))},
       {"new_text", stringProp(fmt::format("The text to replace with. {}", kEscapingNote))}},
      {"path", "old_text", "new_text"});
}

std::optional<ToolResult> EditFileTool::Execute(const core::Context&, const json& args) {
  auto given = getRequiredStrings(args, {"path", "old_text", "new_text"});
  if (!given) return ErrorResult(given.error().Message());
  const auto& [path, old_text, new_text] = *given;
  // The whole file is read, changed in memory and written back whole; a failed read or replacement
  // stops before anything is written.
  auto content = fs_->ReadFile(path);
  if (!content) return ErrorResult(content.error().Message());
  auto replaced = replaceEditContent(*content, old_text, new_text);
  if (!replaced) return ErrorResult(replaced.error().Message());
  if (auto st = fs_->WriteFile(path, *replaced); !st) return ErrorResult(st.error().Message());
  // The diff compares the content read with the content written.
  return DiffResult(path, *content, *replaced);
}

// ---- append_file ------------------------------------------------------------

std::string AppendFileTool::Description() const {
  return fmt::format("Append content to the end of a file. {}", kEscapingNote);
}

json AppendFileTool::Parameters() const {
  return schema({{"path", stringProp("The file path to append to")},
                 {"content", stringProp(fmt::format("The content to append. {}", kEscapingNote))}},
                {"path", "content"});
}

std::optional<ToolResult> AppendFileTool::Execute(const core::Context&, const json& args) {
  auto given = getRequiredStrings(args, {"path", "content"});
  if (!given) return ErrorResult(given.error().Message());
  const auto& [path, content] = *given;
  std::string current;
  // A missing file starts from empty text, so append_file also creates files; any other read error
  // stops before writing.
  if (auto existing = fs_->ReadFile(path)) {
    current = std::move(*existing);
  } else if (!core::IsNotExist(existing.error())) {
    return ErrorResult(existing.error().Message());
  }
  // The file is rewritten whole with the text added at its end, not extended in place.
  current += content;
  if (auto st = fs_->WriteFile(path, current); !st) return ErrorResult(st.error().Message());
  return SilentResult(fmt::format("Appended to {}", path));
}

// ---- list_dir ---------------------------------------------------------------

std::string ListDirTool::Description() const { return "List files and directories in a path"; }

json ListDirTool::Parameters() const {
  return schema({{"path", stringProp("Path to list")}}, {"path"});
}

std::optional<ToolResult> ListDirTool::Execute(const core::Context&, const json& args) {
  // Without a path the current folder "." is listed, resolved by the file layer like any relative
  // path.
  std::string path = core::json::GetString(args, "path").value_or(".");
  auto entries = fs_->ReadDir(path);
  if (!entries) {
    return ErrorResult(fmt::format("failed to read directory: {}", entries.error().Message()));
  }
  std::string text;
  // One line per entry in the order ReadDir returns, tagged "DIR:  " or "FILE: " so the names line
  // up; an empty folder gives empty text.
  for (const auto& entry : *entries) {
    text += entry.is_dir ? "DIR:  " : "FILE: ";
    text += entry.name;
    text += '\n';
  }
  return NewToolResult(std::move(text));
}

// ---- constructors -----------------------------------------------------------

std::shared_ptr<ReadFileTool> NewReadFileTool(const std::string& workspace, bool restrict,
                                              std::int64_t max_size) {
  return std::make_shared<ReadFileTool>(buildFs(workspace, restrict),
                                        max_size > 0 ? max_size : kDefaultReadFileMaxSize);
}

std::shared_ptr<WriteFileTool> NewWriteFileTool(const std::string& workspace, bool restrict) {
  return std::make_shared<WriteFileTool>(buildFs(workspace, restrict));
}

std::shared_ptr<EditFileTool> NewEditFileTool(const std::string& workspace, bool restrict) {
  return std::make_shared<EditFileTool>(buildFs(workspace, restrict));
}

std::shared_ptr<AppendFileTool> NewAppendFileTool(const std::string& workspace, bool restrict) {
  return std::make_shared<AppendFileTool>(buildFs(workspace, restrict));
}

std::shared_ptr<ListDirTool> NewListDirTool(const std::string& workspace, bool restrict) {
  return std::make_shared<ListDirTool>(buildFs(workspace, restrict));
}

}  // namespace velmor::tools
