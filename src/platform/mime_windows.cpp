// Windows: a table of its own, with the types Debian's /etc/mime.types
// (the Linux form's registry) gives for the files people send: images,
// sound, video, documents, archives, text and source files. The registry's
// "Content Type" values differ from one machine (and installed program) to
// the next, so they are not read.
#include <algorithm>
#include <iterator>

#include "core/strings.h"
#include "platform/mime.h"

namespace velmor::platform {

namespace {

// One row of kTypes; both views point at string literals of static storage. The rows must stay in
// ascending byte order of ext, as string_view's operator< compares them, because
// MimeTypeByExtension binary-searches the table, and a row out of place can make its own and
// neighbouring extensions miss.
struct Entry {
  // Only the key is lowered before the search, so a row with an upper-case letter or without the
  // leading dot is never found: ".JPG" becomes ".jpg" and meets the ".jpg" row.
  std::string_view ext;  // lower case, with its dot
  std::string_view type;
};

// Sorted by extension.
constexpr Entry kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".c", "text/x-csrc"},
    {".cab", "application/vnd.ms-cab-compressed"},
    {".cc", "text/x-c++src"},
    {".cpp", "text/x-c++src"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".deb", "application/vnd.debian.binary-package"},
    {".djv", "image/vnd.djvu"},
    {".djvu", "image/vnd.djvu"},
    {".dll", "application/x-msdos-program"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {".eml", "message/rfc822"},
    {".epub", "application/epub+zip"},
    {".exe", "application/x-msdos-program"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".h", "text/x-chdr"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".hpp", "text/x-c++hdr"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".java", "text/x-java"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".markdown", "text/markdown"},
    {".mbox", "application/mbox"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".msi", "application/x-msi"},
    {".odg", "application/vnd.oasis.opendocument.graphics"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".pl", "text/x-perl"},
    {".png", "image/png"},
    {".pps", "application/vnd.ms-powerpoint"},
    {".ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".py", "text/x-python"},
    {".rar", "application/vnd.rar"},
    {".rpm", "application/x-redhat-package-manager"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".sql", "application/sql"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tex", "text/x-tex"},
    {".text", "text/plain"},
    {".tgz", "application/x-gtar-compressed"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".torrent", "application/x-bittorrent"},
    {".tsv", "text/tab-separated-values"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".vcf", "text/vcard"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".wma", "audio/x-ms-wma"},
    {".wmv", "video/x-ms-wmv"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "application/xml"},
    {".xz", "application/x-xz"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
};

}  // namespace

// Gives the type for an extension with its dot, or an empty string when the table has no such row.
// An extension without the dot never matches: "png" sorts after every row, since each row starts
// with '.', so the search ends at the end of the table. Empty input lands on the first row, ".7z",
// and fails the equality test.
std::string MimeTypeByExtension(std::string_view ext) {
  const std::string key = core::AsciiLower(ext);
  // The comparator takes the table's row on the left and the lowered key on the right, as
  // lower_bound's heterogeneous form needs. The result is the first row whose ext is not less than
  // the key, which is the match when there is one; for ".htm" that is the ".htm" row, ahead of
  // ".html".
  const auto* it = std::lower_bound(std::begin(kTypes), std::end(kTypes), key,
                                    [](const Entry& e, const std::string& k) { return e.ext < k; });
  // lower_bound only finds an insertion point, so the equality test is what rejects near misses: a
  // prefix such as ".jp" lands on ".jpe" and is refused, and a key past ".zst", such as ".zz",
  // reaches the end of the table.
  if (it == std::end(kTypes) || it->ext != key) return {};
  // The view is copied into a new string for the caller.
  return std::string(it->type);
}

}  // namespace velmor::platform
