// A stand-in for powershell.exe in the tests of process_windows.cpp: Wine's
// own powershell prints nothing and exits 0, which would pass for any
// command. This one checks that it was started as ShellCommand starts the
// shell (exit code 90 and a line on standard error if not), then runs the
// -Command text: steps separated by ";", each a word and its text.
//
//   say <text>          the text on standard output, in the OEM code page
//   warn <text>         the same on standard error
//   hex <hex digits>    those bytes on standard output
//   wide <text>         the text's UTF-16 code units in hex ("041f 0440")
//   env <name>          the variable's value as `wide` writes it, or "unset"
//   cwd                 the current folder as `wide` writes it
//   echo-stdin          standard input copied to standard output
//   sleep <ms>          waits
//   grandchild          starts a stand-in that sleeps a minute holding the
//                       same standard streams; says "grandchild <pid>\n"
//   grandchild-detached the same, inheriting nothing (no stream, no console)
//   exit <n>            ends with exit code n (decimal, up to 4294967295)
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void writeBytes(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  DWORD done = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &done, nullptr)) {
      ExitProcess(91);
    }
    at += done;
  }
}

std::string inOemCodePage(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string unitsInHex(const std::wstring& text) {
  std::string out;
  char buf[8];
  for (wchar_t c : text) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::string fromHex(const std::wstring& hex) {
  std::string out;
  int high = -1;
  for (wchar_t c : hex) {
    int v = c >= L'0' && c <= L'9'   ? c - L'0'
            : c >= L'a' && c <= L'f' ? c - L'a' + 10
            : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

void fail(const std::string& why) {
  writeBytes(STD_ERROR_HANDLE, "stand-in: " + why + "\n");
  ExitProcess(90);
}

// Another stand-in that sleeps a minute; its process id.
DWORD startGrandchild(bool detached) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) +
                      L"\" -NoProfile -NonInteractive -Command \"sleep 60000\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!detached) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  // Detached, it inherits nothing: no handle of this process's streams
  // keeps them open.
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, detached ? FALSE : TRUE,
                      detached ? DETACHED_PROCESS : 0, nullptr, nullptr, &si, &pi)) {
    fail("grandchild not started");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void runStep(std::wstring step) {
  while (!step.empty() && step.front() == L' ') step.erase(0, 1);
  if (step.empty()) return;
  const size_t space = step.find(L' ');
  const std::wstring word = step.substr(0, space);
  const std::wstring text = space == std::wstring::npos ? L"" : step.substr(space + 1);
  if (word == L"say") {
    writeBytes(STD_OUTPUT_HANDLE, inOemCodePage(text));
  } else if (word == L"warn") {
    writeBytes(STD_ERROR_HANDLE, inOemCodePage(text));
  } else if (word == L"hex") {
    writeBytes(STD_OUTPUT_HANDLE, fromHex(text));
  } else if (word == L"wide") {
    writeBytes(STD_OUTPUT_HANDLE, unitsInHex(text));
  } else if (word == L"env") {
    std::vector<wchar_t> value(32768);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(text.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      writeBytes(STD_OUTPUT_HANDLE, "unset");
    } else {
      writeBytes(STD_OUTPUT_HANDLE, unitsInHex(std::wstring(value.data(), n)));
    }
  } else if (word == L"cwd") {
    wchar_t dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
    writeBytes(STD_OUTPUT_HANDLE, unitsInHex(std::wstring(dir, n)));
  } else if (word == L"echo-stdin") {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      writeBytes(STD_OUTPUT_HANDLE, std::string(buf, got));
    }
  } else if (word == L"sleep") {
    Sleep(static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10)));
  } else if (word == L"grandchild" || word == L"grandchild-detached") {
    const DWORD pid = startGrandchild(word == L"grandchild-detached");
    writeBytes(STD_OUTPUT_HANDLE, "grandchild " + std::to_string(pid) + "\n");
  } else if (word == L"exit") {
    ExitProcess(static_cast<UINT>(std::wcstoul(text.c_str(), nullptr, 10)));
  } else {
    fail("unknown step");
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5 || std::wcscmp(argv[1], L"-NoProfile") != 0 ||
      std::wcscmp(argv[2], L"-NonInteractive") != 0 || std::wcscmp(argv[3], L"-Command") != 0) {
    fail("not started as powershell -NoProfile -NonInteractive -Command <command>");
  }
  const std::wstring command = argv[4];
  size_t at = 0;
  while (at <= command.size()) {
    size_t end = command.find(L';', at);
    if (end == std::wstring::npos) end = command.size();
    runStep(command.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}
