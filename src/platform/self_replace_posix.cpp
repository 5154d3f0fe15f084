/*
 * Replaces the running program's file on POSIX systems and starts a program again.
 * ReplaceExecutable writes and syncs a randomly named sibling, hard-links the old file under a
 * second name, renames the new file over the target and syncs the folder, undoing earlier steps
 * when a later one fails. StartProgram launches a process with posix_spawn, and ExitNow ends this
 * one.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/random.h"
#include "platform/fs.h"
#include "platform/self_replace.h"

extern char** environ;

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

// A name beside target that nothing else uses: ".velmor.new-123456".
Result<std::string> siblingName(const std::string& target, std::string_view suffix) {
  // Eight random digits make clashes unlikely, and both the exclusive create and link() refuse a
  // name that is already in use.
  auto digits = core::RandomDigits(8);
  if (!digits) return Fail(digits.error());
  return JoinPath(DirName(target), "." + BaseName(target) + std::string(suffix) + "-" + *digits);
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", "/proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

Status ReplaceExecutable(const std::string& target, std::string_view data,
                         const ReplaceHook& hook) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", target));
  const unsigned mode = st.st_mode & 07777;
  const std::string dir = DirName(target);

  // 1. The new file, complete and on disk, beside the old one.
  auto new_path = siblingName(target, ".new");
  if (!new_path) return Fail(new_path.error());
  {
    if (auto h = runHook(hook, ReplaceStep::kWrite); !h) return h;
    // The file is created private (0600) and gets the target's mode, setuid and sticky bits
    // included, only once written. It is synced before close so the rename publishes complete
    // bytes.
    auto file = CreateExclusive(*new_path, 0600);
    if (!file) return Fail(file.error());
    Status written = file->Write(data);
    if (written) written = file->Chmod(mode);
    if (written) written = file->Sync();
    Status closed = file->Close();
    // A close error is kept only when nothing earlier failed, so the first error is the one
    // reported.
    if (written && !closed) written = closed;
    if (!written) {
      (void)Remove(*new_path);
      return written;
    }
  }

  // 2. The old file kept under a second name until the new one is in place.
  auto old_path = siblingName(target, ".old");
  Status backed_up = old_path ? runHook(hook, ReplaceStep::kBackup)
                              : Status(std::unexpected(old_path.error()));
  // The hard link keeps the old content reachable without moving target. When siblingName failed,
  // the short-circuit keeps old_path from being dereferenced.
  if (backed_up && ::link(target.c_str(), old_path->c_str()) != 0) {
    backed_up = Fail(Error::FromErrno(errno, "link", target));
  }
  if (!backed_up) {
    (void)Remove(*new_path);
    return backed_up;
  }

  // 3. The switch, in one rename.
  Status renamed = runHook(hook, ReplaceStep::kRename);
  if (renamed) renamed = Rename(*new_path, target);
  // Target still names the old file here, so dropping the extra link loses nothing.
  if (!renamed) {
    (void)Remove(*new_path);
    (void)Remove(*old_path);
    return renamed;
  }

  // 4. The rename made durable; otherwise the old file goes back.
  Status synced = runHook(hook, ReplaceStep::kSyncDir);
  if (synced) synced = SyncDir(dir);
  if (!synced) {
    // Renaming the backup over target restores the old content, and the sync error is still
    // returned.
    if (Status restored = Rename(*old_path, target); !restored) {
      return Fail(Error::Wrap(restored.error().Message(), ErrRollbackFailed));
    }
    (void)SyncDir(dir);
    return synced;
  }
  (void)Remove(*old_path);
  return {};
}

Status RemoveReplacedExecutable(const std::string&) {
  // The old file was unlinked by the replace: a running program's file may be.
  return {};
}

Status CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  // access(X_OK) can pass for a searchable directory, so non-regular files are refused first.
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(EACCES, "exec", path));
  if (::access(path.c_str(), X_OK) != 0) return Fail(Error::FromErrno(errno, "exec", path));
  return {};
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  bool first = true;
  // Arguments are NUL-terminated: "prog\0-a\0b\0" skips prog and yields -a and b. A last piece
  // without a NUL is taken whole.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (!first) args.emplace_back(rest.substr(0, end));
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

Status StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  // argv_text owns the strings, which keeps argv's pointers valid until posix_spawn returns.
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard streams are inherited; every other descriptor stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with no signal blocked, even when the caller has blocked SIGINT and SIGTERM.
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn does not search PATH, and it returns an error number rather than setting errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec", program));
  return {};
}

void ExitNow(int status) {
  // _exit runs no atexit handlers and flushes no stdio buffers, hence the flush.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace velmor::platform
