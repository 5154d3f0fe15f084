// The preview of an edit: a short summary for the model and, for the
// person, a unified diff of the change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "tools/tool.h"

namespace velmor::tools {

inline constexpr size_t kDiffPreviewMaxBytes = 65536;
inline constexpr size_t kDiffPreviewMaxLines = 2000;
inline constexpr size_t kDiffPreviewDisplayBytes = 16384;

// "File edited: <path>" for the model; the diff in a fenced block for the
// person (skipped for large files, cut at a line boundary when long).
ToolResult DiffResult(std::string_view path, std::string_view old_content,
                      std::string_view new_content);

// A unified diff with 3 lines of context and "a/", "b/" headers; a missing
// final line feed shows as the line "\ No newline at end of file", which is
// compared like any other line. "(no content change)" when nothing differs.
core::Result<std::string> buildUnifiedDiff(std::string_view path, std::string_view old_content,
                                           std::string_view new_content);

// At most limit bytes of valid UTF-8, ending at a line break where one is
// found; the second value tells whether the text was cut.
std::pair<std::string, bool> truncateDiffPreview(std::string_view text, long limit);

bool exceedsDiffPreviewLimits(std::string_view old_content, std::string_view new_content);
// Line feeds, plus one for a last line without one; 0 for empty content.
size_t countDiffLines(std::string_view content);
// Lines with their line feeds; an unterminated last line gets one, followed
// by the no-newline marker line.
std::vector<std::string> splitDiffLinesPreservingEOF(std::string_view content);
// Forward slashes, no leading slash, "file" when nothing is left.
std::string diffDisplayPath(std::string_view path);

}  // namespace velmor::tools
