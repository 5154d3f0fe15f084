// Files handed over in the chat, both ways: the cards of files the
// assistant delivered (send_file, kept by the media store), and the lines a
// user message carries for files the person put into the working folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::media {
class FileStore;
}

namespace velmor::server {

// The folder of the working folder that receives the person's files.
inline constexpr std::string_view kUploadsFolder = "uploads";

// Each file the person attached is named to the model on a line of its own
// at the end of the user message, after a blank line:
//   "Приложен файл (в рабочей папке): uploads/отчёт.pdf"
inline constexpr std::string_view kUploadLinePrefix = "Приложен файл (в рабочей папке): ";

// text, then one line per path (a blank line between them when text is not
// empty).
std::string WithUploadLines(std::string_view text, const std::vector<std::string>& paths);

// A stored user message taken apart again: the person's own text and the
// paths of its trailing file lines.
struct UserText {
  std::string text;
  std::vector<std::string> paths;
};
UserText SplitUploadLines(std::string_view content);

// The path as the message names it ("uploads/<name>") when it is exactly
// one file name in the uploads folder and that file exists beneath the
// working folder (links that lead out do not count); nullopt otherwise.
std::optional<std::string> UploadedPath(const std::string& workspace, std::string_view path);

// The size of a file beneath the working folder; nullopt when it is gone.
std::optional<std::int64_t> UploadedSize(const std::string& workspace, std::string_view path);

// The cards of the delivered files among refs that belong to a conversation
// of the account: {"id","name","size","type","url"} each; others (another
// account's, gone, not a reference of the store) are left out.
nlohmann::json MediaCards(media::FileStore* store, std::string_view email,
                          const std::vector<std::string>& refs);

// True for the types a browser would run or render as a document of the
// page's origin: HTML, XHTML, SVG, XML and JavaScript.
bool IsActiveType(std::string_view content_type);

// The Content-Disposition of a served file: "inline" only for types the
// page may show (raster images, plain text, audio, video) and not asked as
// a download; the name as a plain ASCII fallback and in UTF-8 (RFC 6266).
std::string ContentDisposition(std::string_view content_type, std::string_view name,
                               bool download);

}  // namespace velmor::server
