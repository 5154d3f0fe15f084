// Windows: replacing the running program's file and starting a program.
// A running program's file cannot be deleted or overwritten, but it can be
// renamed: the replace moves it aside to "<target>.old", puts the new file
// in its place, and the old file is removed once it is no longer running
// (RemoveReplacedExecutable at the next start).
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "core/random.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/self_replace.h"
#include "platform/wide.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

Status runHook(const ReplaceHook& hook, ReplaceStep step) {
  if (hook) return hook(step);
  return {};
}

// A name beside target that nothing else uses: ".velmor.exe.new-12345678".
Result<std::string> siblingName(const std::string& target, std::string_view suffix) {
  auto digits = core::RandomDigits(8);
  if (!digits) return Fail(digits.error());
  return JoinPath(DirName(target), "." + BaseName(target) + std::string(suffix) + "-" + *digits);
}

std::string oldName(const std::string& target) { return target + ".old"; }

// Deletes one file, a read-only one too; a missing one is fine.
Status removeFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return Fail(Win32Error(err, "remove", path));
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (DeleteFileW(wide.c_str())) return {};
  const DWORD err = GetLastError();
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), attributes);
  return Fail(Win32Error(err, "remove", path));
}

// Whether name is "<base>.old" or "<base>.old-<digits>", the names the
// replace keeps old files under.
bool isOldName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (name == ".old") return true;
  if (!name.starts_with(".old-") || name.size() == 5) return false;
  name.remove_prefix(5);
  return name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Moves from to to, which must not exist; returns once it is on disk.
Status moveAside(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(Win32Error(GetLastError(), "rename", from + " " + to));
  }
  return {};
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Win32Error(GetLastError(), "GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const std::string module = Narrow(buf);
  // Links resolved: the name the system gives the file itself.
  HANDLE h = CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return module;
  auto final_path = FinalPathOf(h, module);
  CloseHandle(h);
  if (!final_path) return module;
  return *final_path;
}

Status ReplaceExecutable(const std::string& target, std::string_view data,
                         const ReplaceHook& hook) {
  const DWORD attributes = GetFileAttributesW(Widen(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(Win32Error(GetLastError(), "stat", target));
  }
  const std::string dir = DirName(target);

  // 1. The new file, complete and on disk, beside the old one.
  auto new_path = siblingName(target, ".new");
  if (!new_path) return Fail(new_path.error());
  {
    if (auto h = runHook(hook, ReplaceStep::kWrite); !h) return h;
    auto file = CreateExclusive(*new_path, 0600);
    if (!file) return Fail(file.error());
    Status written = file->Write(data);
    if (written) written = file->Sync();
    Status closed = file->Close();
    if (written && !closed) written = closed;
    // The old file's attributes (read-only, hidden) carry over.
    if (written && !SetFileAttributesW(Widen(*new_path).c_str(), attributes)) {
      written = Fail(Win32Error(GetLastError(), "chmod", *new_path));
    }
    if (!written) {
      (void)Remove(*new_path);
      return written;
    }
  }

  // 2. The old file moved aside; copies left by earlier replaces go first
  // (they are still there when their programs ran until now). One still
  // running keeps its name, and this old file takes a second one.
  std::string old_path = oldName(target);
  Status backed_up = runHook(hook, ReplaceStep::kBackup);
  if (backed_up && !RemoveReplacedExecutable(target) && NameExists(old_path)) {
    auto second = core::RandomDigits(8);
    if (second) {
      old_path += "-" + *second;
    } else {
      backed_up = Fail(second.error());
    }
  }
  if (backed_up) backed_up = moveAside(target, old_path);
  if (!backed_up) {
    (void)Remove(*new_path);
    return backed_up;
  }

  // 3. The new file takes the name; failing that, the old one goes back.
  Status renamed = runHook(hook, ReplaceStep::kRename);
  if (renamed) renamed = moveAside(*new_path, target);
  if (!renamed) {
    (void)Remove(*new_path);
    if (Status restored = moveAside(old_path, target); !restored) {
      return Fail(Error::Wrap(restored.error().Message(), ErrRollbackFailed));
    }
    return renamed;
  }

  // 4. The change made durable; otherwise the old file goes back over the
  // new one.
  Status synced = runHook(hook, ReplaceStep::kSyncDir);
  if (synced) synced = SyncDir(dir);
  if (!synced) {
    if (Status restored = Rename(old_path, target); !restored) {
      return Fail(Error::Wrap(restored.error().Message(), ErrRollbackFailed));
    }
    (void)SyncDir(dir);
    return synced;
  }
  // Gone now unless it is the running program, which keeps it until it ends.
  (void)removeFile(old_path);
  return {};
}

Status RemoveReplacedExecutable(const std::string& target) {
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(target + ".old*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return {};
    return Fail(Win32Error(err, "open", dir));
  }
  Status result;
  do {
    const std::string name = Narrow(found.cFileName);
    if (!isOldName(name, base) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (Status removed = removeFile(JoinPath(dir, name)); !removed && result) result = removed;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return result;
}

Status CheckExecutable(const std::string& path) {
  auto info = StatFile(path);
  if (!info) return Fail(info.error());
  if (info->is_dir) return Fail(Error::FromErrno(EACCES, "exec", path));
  // Windows runs a program by its format, not by a permission bit.
  DWORD kind = 0;
  if (!GetBinaryTypeW(Widen(path).c_str(), &kind)) {
    return Fail(Error::FromErrno(ENOEXEC, "exec", path));
  }
  return {};
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

Status StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  std::wstring line = Widen(CommandLine(program, args));
  const std::wstring wide_program = Widen(program);
  const std::wstring wide_dir = Widen(dir);

  // The standard streams are passed on, and no other handle: the list of
  // handles to inherit names them alone.
  std::vector<HANDLE> inherit;
  HANDLE streams[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : streams) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
    if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherit.push_back(h);
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<char> attribute_buf;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_buf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buf.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      info.lpAttributeList = list;
      info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      info.StartupInfo.hStdInput = streams[0];
      info.StartupInfo.hStdOutput = streams[1];
      info.StartupInfo.hStdError = streams[2];
    } else {
      inherit.clear();
    }
  }
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr,
                                      inherit.empty() ? FALSE : TRUE, flags, nullptr,
                                      wide_dir.empty() ? nullptr : wide_dir.c_str(),
                                      &info.StartupInfo, &process);
  const DWORD err = GetLastError();
  if (info.lpAttributeList != nullptr) DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!started) return Fail(Win32Error(err, "fork/exec", program));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace velmor::platform
