/*
 * Converts text between UTF-8 and UTF-16, turns Win32 and NTSTATUS codes into core::Error values,
 * resolves a handle's final path, and builds CreateProcessW command lines. The error functions and
 * FinalPathOf both hand their wide system text through Narrow, and NtStatusError reuses Win32Error
 * after mapping the status.
 */
#include "platform/wide.h"

#include <windows.h>
#include <winternl.h>

#include <cerrno>

namespace velmor::platform {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int in = static_cast<int>(utf8.size());
  // The first call, with no buffer, returns the needed UTF-16 length. The second fills a string of
  // exactly that size, so no terminating null is counted or stored.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int in = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

// Several codes share one errno: ERROR_SHARING_VIOLATION and ERROR_WRITE_PROTECT both give EACCES.
// An unlisted code returns 0, which sends Win32Error to the system's own message text.
int ErrnoFromWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MARKED_INVALID:
      return ENOEXEC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return 0;
  }
}

namespace {

std::string systemText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) out = Narrow(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  // System messages end in a period and CR LF. Stripping them lets the text follow "op path: ", so
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace

core::Error Win32Error(unsigned long code, std::string_view op, std::string_view path) {
  if (int errnum = ErrnoFromWin32(code); errnum != 0) return core::Error::FromErrno(errnum, op, path);
  // Traced: op "open" and path "C:\x" give "open C:\x: " before the text. With both empty, only
  // the system text remains, without a leading colon.
  std::string message(op);
  if (!path.empty()) {
    if (!message.empty()) message += ' ';
    message += path;
  }
  if (!message.empty()) message += ": ";
  message += systemText(code);
  return core::Error::New(std::move(message));
}

core::Error NtStatusError(long status, std::string_view op, std::string_view path) {
  return Win32Error(RtlNtStatusToDosError(static_cast<NTSTATUS>(status)), op, path);
}

core::Result<std::string> FinalPathOf(void* handle, std::string_view path) {
  // The buffer starts at MAX_PATH characters. When the path does not fit, n is the size needed and
  // the loop grows the buffer and asks again. A result below the buffer size means it fit, without
  // the null.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return core::Fail(Win32Error(GetLastError(), "realpath", path));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::wstring_view name = buf;
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + Narrow(name.substr(8));
  }
  if (name.starts_with(L"\\\\?\\")) name.remove_prefix(4);
  return Narrow(name);
}

std::string QuoteArgument(std::string_view arg) {
  // An empty argument fails this test and so is written as a pair of quotes; left bare, it would
  // vanish from the parsed argument list.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Example: one backslash followed by a quote is written as three backslashes and the quote,
    // which the parser reads back as one backslash and a literal quote.
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program's name is read up to the next quote, without escapes; a
  // Windows path holds no quote.
  std::string line = "\"" + program + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace velmor::platform
