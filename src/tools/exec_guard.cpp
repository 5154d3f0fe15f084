/*
 * Decides whether a shell command may run. guardCommand checks the lower-cased command and its
 * normalized form against the deny patterns, then against any allow patterns, and, under workspace
 * restriction, checks every path-like token. Tokens are found by a regex run over the command
 * after environment references and ~ are expanded. URLs, domains and glued options are filtered
 * out, and each remaining token is made absolute against the working folder, resolved through
 * links and refused if it leads outside that folder. The regexes are compiled once into
 * function-local statics, and the result is an empty string to allow or a fixed refusal text.
 */
#include "tools/exec_guard.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "core/gofmt.h"
#include "core/strings.h"
#include "platform/env.h"
#include "platform/file_info.h"
#include "platform/fs.h"

namespace velmor::tools {

namespace {

// Refusal texts returned by guardCommand, which the caller passes on as the error.
constexpr std::string_view kDangerous = "Command blocked by safety guard (dangerous pattern detected)";
constexpr std::string_view kNotAllowed = "Command blocked by safety guard (not in allowlist)";
constexpr std::string_view kTraversal = "Command blocked by safety guard (path traversal detected)";
constexpr std::string_view kOutside = "Command blocked by safety guard (path outside working dir)";

// Matched against the trimmed, lower-cased command. The here-document
// pattern is written in lower case so that it can match at all.
constexpr std::array<std::string_view, 47> kDenySources = {
    R"(\brm\s+-[rf]{1,2}\b)",
    R"(\bdel\s+/[fq]\b)",
    R"(\brmdir\s+/s\b)",
    R"((^|[^-\w])\b(format|mkfs|diskpart)\b\s)",
    R"(\bdd\s+if=)",
    R"(>\s*/dev/(sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme\d|mmcblk\d|loop\d|dm-\d|md\d|sr\d|nbd\d))",
    R"(\b(shutdown|reboot|poweroff)\b)",
    R"(:\(\)\s*\{.*\};\s*:)",
    R"(\$\([^)]+\))",
    R"(\$\{[^}]+\})",
    R"(`[^`]+`)",
    R"(\|\s*sh\b)",
    R"(\|\s*bash\b)",
    R"(;\s*rm\s+-[rf])",
    R"(&&\s*rm\s+-[rf])",
    R"(\|\|\s*rm\s+-[rf])",
    R"(<<\s*eof)",
    R"(\$\(\s*cat\s+)",
    R"(\$\(\s*curl\s+)",
    R"(\$\(\s*wget\s+)",
    R"(\$\(\s*which\s+)",
    R"(\bsudo\b)",
    R"(\bchmod\s+[0-7]{3,4}\b)",
    R"(\bchown\b)",
    R"(\bpkill\b)",
    R"(\bkillall\b)",
    R"(\bkill\b)",
    R"(\bcurl\b.*\|\s*(sh|bash))",
    R"(\bwget\b.*\|\s*(sh|bash))",
    R"(\bnpm\s+install\s+-g\b)",
    R"(\bpip\s+install\s+--user\b)",
    R"(\bapt\s+(install|remove|purge)\b)",
    R"(\byum\s+(install|remove)\b)",
    R"(\bdnf\s+(install|remove)\b)",
    R"(\bdocker\s+run\b)",
    R"(\bdocker\s+exec\b)",
    R"(\bgit\s+push\b)",
    R"(\bgit\s+force\b)",
    R"(\bssh\b.*@)",
    R"(\beval\b)",
    R"(\bsource\s+.*\.sh\b)",
    // Encoded commands.
    R"(\[(?:\w+\.)?text\.encoding\])",
    R"( -e(?:$|\s)| -ec(?:$|\s)| -enc(?:$|\s)| -en(?:$|\s)| -encodedcommand\b)",
    R"(\.getstring\s*\(\s*\[byte\[\])",
    R"(frombase64string\()",
    R"(\$[a-zA-Z_]\w*\s*=\s*\[byte\[\])",
    R"(\\u[0-9a-fA-F]{4})",
};

// Matches ".." followed by a separator, including runs such as ../../; a trailing ".." with no
// separator after it does not match.
constexpr std::string_view kTraversalSource = R"(\.\.(?:[\\/]\.\.)*[\\/])";
// A candidate is a drive letter with its first backslash segment, or a slash starting a run of
// non-blank, non-quote characters.
constexpr std::string_view kPathCandidateSource = R"([A-Za-z]:\\[^\\"']+|/[^\s"']+)";

// Schemes that make a following // part of a URL rather than a path.
constexpr std::array<std::string_view, 7> kUrlSchemes = {"http:", "https:", "ftp:", "ftps:",
                                                         "sftp:", "ssh:",  "git:"};
// Device paths that pass after link resolution, compared exactly.
constexpr std::array<std::string_view, 7> kSafeDevices = {
    "/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/stdin", "/dev/stdout",
    "/dev/stderr"};

// File endings that make a word like notes.txt a file name rather than a domain in
// looksLikeDomain; they are compared in lower case.
constexpr std::array<std::string_view, 102> kCommonExtensions = {
    "7z",   "a",    "apk",  "avi",   "bak",   "bash", "bat",   "bmp",    "bz2",  "c",
    "cer",  "cfg",  "cmd",  "conf",  "cpp",   "crt",  "cs",    "css",    "db",   "deb",
    "dll",  "dmg",  "doc",  "docx",  "dylib", "env",  "eot",   "exe",    "fish", "flac",
    "gif",  "go",   "gz",   "h",     "hpp",   "html", "ico",   "ini",    "java", "jpeg",
    "jpg",  "js",   "json", "jsx",   "key",   "kt",   "lib",   "lock",   "log",  "md",
    "mkv",  "mov",  "mp3",  "mp4",   "msi",   "o",    "obj",   "otf",    "p12",  "pdf",
    "pem",  "pfx",  "php",  "png",   "ppt",   "pptx", "ps1",   "pub",    "py",   "rar",
    "rb",   "rpm",  "rs",   "rst",   "scala", "scss", "sh",    "so",     "sql",  "sqlite",
    "svg",  "swift", "swp", "tar",   "tmp",   "toml", "ts",    "tsx",    "ttf",  "txt",
    "wav",  "webp", "woff", "woff2", "xls",   "xlsx", "xml",   "xz",     "yaml", "yml",
    "zip",  "zsh"};

// Logging is off because a bad pattern is reported through ok() and error(), which
// SetAllowPatterns checks.
std::shared_ptr<const RE2> compile(std::string_view source) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_shared<const RE2>(re2::StringPiece(source.data(), source.size()), options);
}

const RE2& traversalPattern() {
  static const auto re = compile(kTraversalSource);
  return *re;
}

const RE2& pathCandidatePattern() {
  static const auto re = compile(kPathCandidateSource);
  return *re;
}

// Characters after which a / begins a path, beyond the shell token boundaries, as in --out=/tmp,
// a,/b or (/x.
bool isPathStart(char c) {
  return isShellTokenBoundary(c) || c == '=' || c == ',' || c == '(' || c == '[' || c == '{';
}

// The word that ends at s: back to the previous token boundary.
std::string_view wordBefore(std::string_view text, size_t s) {
  size_t w = s;
  while (w > 0 && !isShellTokenBoundary(text[w - 1])) --w;
  return text.substr(w, s - w);
}

// A file or folder of that name in the folder (links not followed).
bool localPathExists(const std::string& dir, std::string_view name) {
  return platform::NameExists(platform::JoinPath(dir, name));
}

// Replaces every match of re in text by the value of the variable its first
// group names, when that value is not empty.
std::string replaceVars(const std::string& text, const RE2& re) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece groups[2];
  size_t pos = 0;
  // The scan moves left to right, and replaced text is never searched again.
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    std::string value = platform::Getenv(std::string(groups[1].data(), groups[1].size()));
    // An unset or empty variable keeps the reference as written, so %NOPE% stays %NOPE%.
    if (value.empty()) {
      out.append(groups[0].data(), groups[0].size());
    } else {
      out += value;
    }
    // An empty match copies one character and steps past it, so the loop always advances.
    if (end == start) {
      if (start < text.size()) out += text[start];
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string evalLinks(const std::string& path) {
  // Falls back to the unresolved path when resolution fails, for example for a file that does not
  // exist yet.
  auto resolved = existingRealPath(path);
  return resolved ? *resolved : path;
}

}  // namespace

const std::vector<std::shared_ptr<const re2::RE2>>& defaultDenyPatterns() {
  // The patterns are compiled once, in source order, and shared by every CommandGuard.
  static const std::vector<std::shared_ptr<const RE2>> patterns = [] {
    std::vector<std::shared_ptr<const RE2>> out;
    out.reserve(kDenySources.size());
    for (auto source : kDenySources) out.push_back(compile(source));
    return out;
  }();
  return patterns;
}

// Characters that end a shell word for the path checks; ':' is a boundary as well.
bool isShellTokenBoundary(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '&': case '\'':
    case ':': case ';': case '<': case '>': case '`': case '|':
      return true;
    default:
      return false;
  }
}

bool commonFileExtension(std::string_view ext) {
  std::string e = core::AsciiLower(ext);
  return std::find(kCommonExtensions.begin(), kCommonExtensions.end(), e) !=
         kCommonExtensions.end();
}

bool looksLikeDomain(std::string_view word) {
  // A domain needs at least 3 characters, a dot, an alphanumeric first character and a last label
  // that is not a known file ending. So example.com passes, while notes.txt and .hidden do not.
  if (word.size() < 3) return false;
  size_t dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  char first = word.front();
  bool alnum = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
               (first >= '0' && first <= '9');
  if (!alnum) return false;
  return !commonFileExtension(word.substr(dot + 1));
}

bool isUnixAbsolutePathMatchStart(std::string_view text, size_t s) {
  // s is where a / match starts, and a match at the start of the text or after a path-start
  // character begins a path.
  if (s == 0 || isPathStart(text[s - 1])) return true;
  // An option glued to a path, as in -I/usr/include.
  std::string_view word = wordBefore(text, s);
  // A word such as -Dk=a before /b does not count, so commandPathTextFromMatch takes the path from
  // after the =.
  return word.starts_with('-') && word.find('=') == std::string_view::npos;
}

std::pair<size_t, size_t> shellTokenBounds(std::string_view text, size_t s) {
  // Expands from s in both directions to the nearest boundaries; a boundary at s itself gives an
  // empty range.
  size_t start = s;
  while (start > 0 && !isShellTokenBoundary(text[start - 1])) --start;
  size_t end = s;
  while (end < text.size() && !isShellTokenBoundary(text[end])) ++end;
  return {start, end};
}

std::string commandPathTextFromMatch(std::string_view text, size_t s, size_t e) {
  // Turns a regex match into the path text to check. A / match that starts inside a word, as in
  // foo/bar, is widened to the whole word or to the part after its first =, so that relative paths
  // are judged whole.
  std::string_view match = text.substr(s, e - s);
  if (!match.starts_with('/') || isUnixAbsolutePathMatchStart(text, s)) return std::string(match);
  auto [ts, te] = shellTokenBounds(text, s);
  std::string_view before = text.substr(ts, s - ts);
  if (size_t eq = before.find('='); eq != std::string_view::npos) {
    return std::string(text.substr(ts + eq + 1, te - (ts + eq + 1)));
  }
  std::string_view token = text.substr(ts, te - ts);
  if (token.starts_with('-')) return std::string(match);
  return std::string(token);
}

std::string expandPowerShellEnvVars(const std::string& command) {
  // Expands $env:NAME, ${env:NAME} and %NAME% from the environment, then replaces every ~ anywhere
  // in the text with the home folder.
  static const auto envRef = compile(R"(\$\{?env:(\w+)\}?)");
  static const auto percentRef = compile(R"(%([^%]+)%)");
  std::string out = replaceVars(command, *envRef);
  out = replaceVars(out, *percentRef);
  // The home folder for "~", written with this system's separator.
  if (auto home = platform::UserHomeDir(); home && !home->empty()) {
    std::string expanded;
    for (char c : out) {
      if (c == '~') {
        expanded += *home;
      } else {
        expanded += c;
      }
    }
    out = std::move(expanded);
  }
  return out;
}

CommandGuard::CommandGuard(std::string working_dir, bool restrict_to_workspace,
                           AllowedPathPatterns allowed_path_patterns)
    : workingDir_(std::move(working_dir)),
      denyPatterns_(defaultDenyPatterns()),
      allowedPathPatterns_(std::move(allowed_path_patterns)),
      restrictToWorkspace_(restrict_to_workspace) {}

core::Status CommandGuard::SetAllowPatterns(const std::vector<std::string>& patterns) {
  // Replaces all allow patterns and stops at the first invalid one, leaving the valid patterns
  // before it in place.
  allowPatterns_.clear();
  for (const auto& source : patterns) {
    auto re = compile(source);
    if (!re->ok()) {
      return core::Fail(core::Error::New("invalid allow pattern " + core::Quote(source) + ": " +
                                         re->error()));
    }
    allowPatterns_.push_back(std::move(re));
  }
  return {};
}

void CommandGuard::SetCustomAllowPatterns(std::vector<std::shared_ptr<const re2::RE2>> patterns) {
  customAllowPatterns_ = std::move(patterns);
}

bool CommandGuard::commandMatchesAllowPattern(const std::string& text) const {
  // A partial match from either list anywhere in the text allows the command.
  for (const auto& re : allowPatterns_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  for (const auto& re : customAllowPatterns_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

std::string CommandGuard::guardCommand(const std::string& command, const std::string& cwd) const {
  const std::string trimmed(core::TrimSpace(command));
  const std::string lowered = core::AsciiLower(trimmed);
  // The patterns see the command as written and as the shell will read it,
  // so that another spelling of a refused command is refused too.
  const std::string normalized = normalizeCommandForGuard(lowered);
  // A match in either form refuses the command; the normalized form is tested only when it differs
  // from the lowered one.
  for (const auto& re : denyPatterns_) {
    if (RE2::PartialMatch(lowered, *re)) return std::string(kDangerous);
    if (normalized != lowered && RE2::PartialMatch(normalized, *re)) {
      return std::string(kDangerous);
    }
  }
  // With no allow patterns set, every command that passed the deny list is allowed here.
  if (!allowPatterns_.empty() && !commandMatchesAllowPattern(lowered)) {
    return std::string(kNotAllowed);
  }
  // Without workspace restriction, the path checks below are skipped.
  if (!restrictToWorkspace_) return {};

  // Traversal is checked on the trimmed command with its case kept and before any expansion, so
  // cat ../x is refused even if it would stay inside.
  if (RE2::PartialMatch(trimmed, traversalPattern())) return std::string(kTraversal);
  const std::string cwd_abs = absPath(cwd);
  // A form feed ends a path candidate (the pattern's \s) but not a shell
  // word. Read as a blank here it ends the word too, so that a word holds
  // at most one candidate and a long command is walked once rather than
  // once per candidate (stricter than the shell, which keeps a form feed
  // inside the word).
  std::string prepared = expandPowerShellEnvVars(trimmed);
  std::replace(prepared.begin(), prepared.end(), '\f', ' ');

  re2::StringPiece input(prepared);
  re2::StringPiece match;
  size_t pos = 0;
  // Each match moves pos past its end, or by one for an empty match, so the scan always ends.
  while (pos < prepared.size() &&
         pathCandidatePattern().Match(input, pos, prepared.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t s = static_cast<size_t>(match.data() - prepared.data());
    const size_t e = s + match.size();
    pos = e > s ? e : s + 1;
    std::string_view m(match.data(), match.size());
    // A URL: "//" right after a scheme.
    if (m.starts_with("//") && s > 0) {
      std::string_view before(prepared.data(), s);
      bool url = std::any_of(kUrlSchemes.begin(), kUrlSchemes.end(), [&](std::string_view p) {
        return core::AsciiLower(before.substr(before.size() >= p.size() ? before.size() - p.size() : 0)) == p;
      });
      if (url) continue;
    }
    // A domain before the slash, unless a file of that name is here.
    if (s > 0 && m.starts_with('/')) {
      std::string_view word = wordBefore(prepared, s);
      // For example, example.com/path is skipped unless a file or folder named example.com exists
      // in cwd.
      if (looksLikeDomain(word) && !localPathExists(cwd, word)) continue;
    }
    std::string text = commandPathTextFromMatch(prepared, s, e);
    // Absolute candidates are cleaned, and relative ones from a widened word are joined to the
    // absolute cwd.
    std::string absolute = text.starts_with('/') ? platform::CleanPath(text)
                                                 : platform::JoinPath(cwd_abs, text);
    if (absolute.starts_with("\\\\?\\")) absolute.erase(0, 4);
    // Everything from a colon at index 2 or later is cut, so /tmp/a.txt:5 becomes /tmp/a.txt,
    // while a drive colon at index 1 stays.
    if (size_t colon = absolute.find(':'); colon != std::string::npos && colon >= 2) {
      absolute.resize(colon);
    }
    std::string resolved = evalLinks(absolute);
    // Safe devices and allowed paths are matched after link resolution, so a link to /dev/null
    // passes and a link out of the workspace is judged by its target.
    if (std::find(kSafeDevices.begin(), kSafeDevices.end(), resolved) != kSafeDevices.end() ||
        isAllowedPath(resolved, allowedPathPatterns_)) {
      continue;
    }
    auto rel = relPath(cwd_abs, resolved);
    // A relative path starting with .. means the target lies outside cwd_abs. For example, cwd /ws
    // and /etc/passwd give ../etc/passwd, and the command is refused.
    if (rel && rel->size() >= 2 && rel->starts_with("..")) return std::string(kOutside);
  }
  return {};
}

}  // namespace velmor::tools
