// Windows: child processes through CreateProcessW. Every child starts
// suspended, is put in a job object of its own (which everything it starts
// joins) and only then runs, so ending the job ends the whole tree; the
// job's last handle closing (this program ending) ends it too. The
// descriptors handed out are the C runtime's, over pipe handles; the
// output pipes are read with overlapped I/O, so a read waits together with
// a waker. The programs' output is read in the console's OEM code page
// (866 on a Russian Windows) and handed on as UTF-8.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/code_page_windows.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_internal.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// UTF-8 and UTF-16 (the shared helper of the platform folder is to take
// their place).
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's text for an error code, without the line end.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    out = narrow(std::wstring_view(text, n));
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

// The errno of the system errors callers match on (IsNotExist, "broken
// pipe"); 0 for the others.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return 0;
  }
}

// "<op> <path>: <text>", in the errno's words where there is one.
Error systemError(DWORD code, std::string_view op, std::string_view path = {}) {
  if (int e = errnoOf(code); e != 0) return Error::FromErrno(e, op, path);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": " + systemMessage(code);
  return Error::New(std::move(message));
}

// A handle closed with its owner.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// ---- jobs -------------------------------------------------------------------

// The exit code a job's processes get when it is ended; with the job marked
// killed it reads as SIGKILL, as on Linux ("signal: killed").
constexpr DWORD kKilledExitCode = 137;
constexpr int kSignalKill = 9;

// A started child: its process and its job, kept open until it is waited
// for, so its id cannot pass to another process meanwhile.
struct Job {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  std::atomic<bool> killed{false};
  ~Job() {
    if (process != nullptr) CloseHandle(process);
    if (job != nullptr) CloseHandle(job);
  }
};

std::mutex g_jobs_mu;
std::map<long, std::shared_ptr<Job>>& jobs() {
  static std::map<long, std::shared_ptr<Job>> table;
  return table;
}

std::shared_ptr<Job> findJob(long pid) {
  std::lock_guard lock(g_jobs_mu);
  auto it = jobs().find(pid);
  return it == jobs().end() ? nullptr : it->second;
}

void forgetJob(long pid) {
  std::lock_guard lock(g_jobs_mu);
  jobs().erase(pid);
}

bool jobEmpty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return true;
  }
  return info.ActiveProcesses == 0;
}

// Up to `grace` for the jobs' processes to be gone.
void awaitEmpty(std::vector<std::shared_ptr<Job>> pending, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(pending, [](const std::shared_ptr<Job>& j) { return jobEmpty(j->job); });
    if (pending.empty() || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits for the child `pid` and forgets it. With end_group, what it left
// in its job is ended; without, it is left running, as a plain wait on
// Linux leaves the rest of a process group.
Result<ExitStatus> waitChild(long pid, bool end_group, std::chrono::milliseconds grace) {
  std::shared_ptr<Job> entry = pid > 0 ? findJob(pid) : nullptr;
  if (!entry) return Fail(Error::FromErrno(ECHILD, "wait"));
  if (WaitForSingleObject(entry->process, INFINITE) == WAIT_FAILED) {
    return Fail(systemError(GetLastError(), "wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(entry->process, &code)) return Fail(systemError(GetLastError(), "wait"));
  if (end_group) {
    if (!jobEmpty(entry->job)) {
      TerminateJobObject(entry->job, kKilledExitCode);
      awaitEmpty({entry}, grace);
    }
  } else {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(entry->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  forgetJob(pid);
  ExitStatus st;
  if (entry->killed.load() && code == kKilledExitCode) {
    st.code = -1;
    st.signal = kSignalKill;
  } else {
    st.code = static_cast<int>(code);
  }
  return st;
}

// ---- pipes and descriptors ---------------------------------------------------

std::atomic<unsigned> g_output_code_page{0};

unsigned outputCodePage() {
  const unsigned cp = g_output_code_page.load();
  return cp != 0 ? cp : GetOEMCP();
}

// A pipe for a child's output: the child's end writes plainly and is
// inheritable; the parent's end reads with overlapped I/O.
Status outputPipe(OwnedHandle& parent_read, OwnedHandle& child_write) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\velmor-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial);
  parent_read.h = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr);
  if (parent_read.h == INVALID_HANDLE_VALUE) {
    parent_read.h = nullptr;
    return Fail(systemError(GetLastError(), "pipe"));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  child_write.h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (child_write.h == INVALID_HANDLE_VALUE) {
    child_write.h = nullptr;
    return Fail(systemError(GetLastError(), "pipe"));
  }
  return {};
}

// A C runtime descriptor owning the handle (closed when the descriptor
// cannot be made).
int descriptorOf(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The errors that mean the other end is gone: the stream's end.
bool endOfStream(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED ||
         err == ERROR_OPERATION_ABORTED;
}

// One read or write, waited for; pipes through an OVERLAPPED of its own
// (which a handle opened for overlapped I/O needs and a plain one takes).
bool transfer(HANDLE h, bool write, char* buf, DWORD n, DWORD& done) {
  done = 0;
  if (GetFileType(h) != FILE_TYPE_PIPE) {
    return write ? WriteFile(h, buf, n, &done, nullptr) : ReadFile(h, buf, n, &done, nullptr);
  }
  OVERLAPPED ov{};
  OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event.h == nullptr) return false;
  ov.hEvent = event.h;
  BOOL ok = write ? WriteFile(h, buf, n, nullptr, &ov) : ReadFile(h, buf, n, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(h, &ov, &done, TRUE);
}

// The command line of argv, quoted so the C runtime's reading (and
// CommandLineToArgvW's) gives each argument back as it was.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The child's environment (ChildEnvironment: the person's, without the
// program's own variables) as a block of wide strings.
std::wstring environmentBlock() {
  std::wstring block;
  std::vector<char*> env = ChildEnvironment();
  for (char* const* e = env.data(); *e != nullptr; ++e) {
    block += widen(*e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(';', i);
    if (j == std::string::npos) j = list.size();
    std::string item = list.substr(i, j - i);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(std::move(item));
    i = j + 1;
  }
  return out;
}

// Splits a decoded piece into pieces of at most `chunk` bytes, never inside
// a UTF-8 sequence.
void deliverChunks(int stream, std::string_view text, size_t chunk,
                   const std::function<void(int, std::string_view)>& on_chunk) {
  while (!text.empty()) {
    size_t n = std::min(chunk, text.size());
    if (n < text.size()) {
      size_t cut = n;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > 0) n = cut;
    }
    on_chunk(stream, text.substr(0, n));
    text.remove_prefix(n);
  }
}

// Reads up to two output pipes at once as their data comes, each through a
// decoder from the output code page, until both end or `stop` is set.
void pumpStreams(int fd_a, int fd_b, HANDLE stop, size_t chunk,
                 const std::function<void(int, std::string_view)>& on_data,
                 const std::function<void(int)>& on_end) {
  struct Reader {
    HANDLE h = INVALID_HANDLE_VALUE;
    OwnedHandle event;
    OVERLAPPED ov{};
    std::vector<char> buf;
    bool open = false;
    bool pending = false;
    std::unique_ptr<CodePageDecoder> decoder;
  };
  const unsigned code_page = outputCodePage();
  Reader readers[2];
  // Reads still under way are taken back before their buffers go, however
  // the reading ends (a handler may throw).
  struct CancelPending {
    Reader* readers;
    ~CancelPending() {
      for (int i = 0; i < 2; ++i) {
        Reader& r = readers[i];
        if (!r.pending) continue;
        CancelIoEx(r.h, &r.ov);
        DWORD got = 0;
        GetOverlappedResult(r.h, &r.ov, &got, TRUE);
        r.pending = false;
      }
    }
  } cancel_pending{readers};
  const int fds[2] = {fd_a, fd_b};
  auto finish = [&](int i) {
    readers[i].open = false;
    readers[i].pending = false;
    std::string rest = readers[i].decoder->Finish();
    if (!rest.empty()) on_data(i, rest);
    on_end(i);
  };
  // Reads until one is left waiting (or the stream ends).
  auto start = [&](int i) {
    Reader& r = readers[i];
    for (;;) {
      ResetEvent(r.event.h);
      r.ov = OVERLAPPED{};
      r.ov.hEvent = r.event.h;
      DWORD got = 0;
      if (ReadFile(r.h, r.buf.data(), static_cast<DWORD>(r.buf.size()), nullptr, &r.ov)) {
        GetOverlappedResult(r.h, &r.ov, &got, FALSE);
        if (got > 0) on_data(i, r.decoder->Feed(std::string_view(r.buf.data(), got)));
        continue;  // a write of nothing is not the end
      }
      const DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        r.pending = true;
        return;
      }
      if (err == ERROR_MORE_DATA) {  // a message longer than the buffer: the rest follows
        GetOverlappedResult(r.h, &r.ov, &got, FALSE);
        on_data(i, r.decoder->Feed(std::string_view(r.buf.data(), got)));
        continue;
      }
      finish(i);
      return;
    }
  };
  for (int i = 0; i < 2; ++i) {
    Reader& r = readers[i];
    r.h = handleOf(fds[i]);
    if (r.h == INVALID_HANDLE_VALUE) continue;
    r.event.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r.event.h == nullptr) continue;
    r.buf.resize(chunk);
    r.decoder = std::make_unique<CodePageDecoder>(code_page);
    r.open = true;
    start(i);
  }
  for (;;) {
    HANDLE waits[3];
    int owner[3];
    DWORD count = 0;
    if (stop != nullptr) {
      waits[count] = stop;
      owner[count++] = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (readers[i].open && readers[i].pending) {
        waits[count] = readers[i].event.h;
        owner[count++] = i;
      }
    }
    if (count == 0 || (stop != nullptr && count == 1)) break;
    const DWORD rc = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (rc >= WAIT_OBJECT_0 + count) break;  // WAIT_FAILED
    const int i = owner[rc - WAIT_OBJECT_0];
    if (i < 0) break;  // stopped
    Reader& r = readers[i];
    DWORD got = 0;
    r.pending = false;
    if (GetOverlappedResult(r.h, &r.ov, &got, FALSE)) {
      if (got > 0) on_data(i, r.decoder->Feed(std::string_view(r.buf.data(), got)));
      start(i);
    } else if (GetLastError() == ERROR_MORE_DATA) {
      on_data(i, r.decoder->Feed(std::string_view(r.buf.data(), got)));
      start(i);
    } else {
      finish(i);
    }
  }
}

}  // namespace

namespace detail {

void SetOutputCodePageForTesting(unsigned code_page) { g_output_code_page.store(code_page); }

}  // namespace detail

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of("/\\:") != std::string::npos) return name;
  // PATHEXT's endings, after the name as it is when it has one of its own.
  std::vector<std::string> endings;
  if (name.find('.') != std::string::npos) endings.emplace_back();
  const std::string pathext = LookupEnv("PATHEXT").value_or("");
  for (std::string& e : splitList(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext)) {
    endings.push_back(std::move(e));
  }
  for (const std::string& dir : splitList(Getenv("PATH"))) {
    const std::string base =
        dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name;
    for (const std::string& ending : endings) {
      if (isFile(base + ending)) return base + ending;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ShellCommand(const std::string& command) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", command};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pty_(std::move(other.pty_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pty_ = std::move(other.pty_);
  }
  return *this;
}

void ChildProcess::CloseStdin() { in_.Reset(); }

void ChildProcess::CloseOutputs() {
  out_.Reset();
  err_.Reset();
}

Result<ExitStatus> ChildProcess::Wait() { return waitChild(pid_, false, {}); }

Result<ExitStatus> ChildProcess::WaitEndingGroup(std::chrono::milliseconds grace) {
  // There is no TERM to give first: what the child left is ended at once,
  // and `grace` bounds the wait for it to be gone.
  return waitChild(pid_, true, grace);
}

Result<ChildProcess> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Fail("spawn: no program given");
  if (options.pty) return Fail(Error::Wrap(std::string(kPtyUnsupported), ErrCreatePTY));
  const std::optional<std::string> program = LookPath(options.argv[0]);
  if (!program) return Fail(Error::FromErrno(ENOENT, "fork/exec", options.argv[0]));
  const std::wstring application = widen(*program);
  std::wstring line;
  for (const std::string& arg : options.argv) appendArgument(line, widen(arg));
  const std::wstring dir = widen(options.dir);
  std::wstring environment = environmentBlock();

  // One start at a time, from the making of the child's inheritable ends
  // to their closing: where the system does not honour the handle list
  // below (Wine), a child inherits every inheritable handle of the program,
  // and another start's must not be among them.
  static std::mutex spawn_mu;
  std::unique_lock lock(spawn_mu);
  // The child's ends are inheritable, the parent's are not.
  OwnedHandle in_child, in_parent, out_parent, out_child, err_parent, err_child;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (options.stdin_pipe) {
    if (!CreatePipe(&in_child.h, &in_parent.h, nullptr, 0) ||
        !SetHandleInformation(in_child.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return Fail(systemError(GetLastError(), "pipe"));
    }
  } else {
    in_child.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (in_child.h == INVALID_HANDLE_VALUE) {
      in_child.h = nullptr;
      return Fail(systemError(GetLastError(), "open", "NUL"));
    }
  }
  if (auto st = outputPipe(out_parent, out_child); !st) return Fail(st.error());
  if (auto st = outputPipe(err_parent, err_child); !st) return Fail(st.error());

  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return Fail(systemError(GetLastError(), "job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Fail(systemError(GetLastError(), "job object"));
  }

  // Only the three standard handles are inherited.
  HANDLE inherited[3] = {in_child.h, out_child.h, err_child.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_space(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_space.data());
  bool have_attributes = size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  if (have_attributes &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    have_attributes = false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = have_attributes ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.h;
  startup.StartupInfo.hStdOutput = out_child.h;
  startup.StartupInfo.hStdError = err_child.h;
  if (have_attributes) startup.lpAttributeList = attributes;
  // CREATE_NO_WINDOW gives a console program a console of its own without
  // a window (not none, as DETACHED_PROCESS would): its output code page is
  // then the console's, the OEM one the output is read in, and a program
  // without a window (this one) shows no console for its commands.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (have_attributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      flags, environment.data(),
                                      dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                                      &info);
  const DWORD start_error = started ? 0 : GetLastError();
  in_child.reset();
  out_child.reset();
  err_child.reset();
  lock.unlock();
  if (have_attributes) DeleteProcThreadAttributeList(attributes);
  if (!started) return Fail(systemError(start_error, "fork/exec", options.argv[0]));
  OwnedHandle process(info.hProcess), thread(info.hThread);
  if (!AssignProcessToJobObject(job.h, process.h)) {
    const DWORD err = GetLastError();
    TerminateProcess(process.h, kKilledExitCode);
    WaitForSingleObject(process.h, INFINITE);
    return Fail(systemError(err, "job object"));
  }
  if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    const DWORD err = GetLastError();
    TerminateJobObject(job.h, kKilledExitCode);
    WaitForSingleObject(process.h, INFINITE);
    return Fail(systemError(err, "fork/exec", options.argv[0]));
  }

  auto entry = std::make_shared<Job>();
  entry->process = process.release();
  entry->job = job.release();
  const long pid = static_cast<long>(info.dwProcessId);
  {
    std::lock_guard lock(g_jobs_mu);
    jobs()[pid] = std::move(entry);
  }
  ChildProcess child;
  child.pid_ = pid;
  if (options.stdin_pipe) child.in_.Reset(descriptorOf(in_parent.release(), _O_WRONLY));
  child.out_.Reset(descriptorOf(out_parent.release(), _O_RDONLY));
  child.err_.Reset(descriptorOf(err_parent.release(), _O_RDONLY));
  return child;
}

void KillProcessGroup(long pgid, std::chrono::milliseconds grace) {
  KillProcessGroups({pgid}, grace);
}

void KillProcessGroups(const std::vector<long>& pgids, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Job>> ended;
  for (long pgid : pgids) {
    std::shared_ptr<Job> entry = pgid > 0 ? findJob(pgid) : nullptr;
    if (!entry) continue;  // never started here, or already waited for
    entry->killed.store(true);
    // Windows has no TERM for a program without a window: the job's
    // processes are ended at once, and `grace` bounds the wait for them
    // to be gone.
    if (TerminateJobObject(entry->job, kKilledExitCode)) ended.push_back(std::move(entry));
  }
  awaitEmpty(std::move(ended), grace);
}

Result<size_t> ReadFd(int fd, char* buf, size_t n) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno(EBADF, "read"));
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (transfer(h, false, buf, want, got)) {
      if (got == 0 && want > 0 && GetFileType(h) == FILE_TYPE_PIPE) continue;  // an empty write
      return static_cast<size_t>(got);
    }
    const DWORD err = GetLastError();
    if (err == ERROR_MORE_DATA) return static_cast<size_t>(got);
    if (endOfStream(err)) return size_t{0};
    return Fail(systemError(err, "read"));
  }
}

Status WriteFd(int fd, std::string_view data) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno(EBADF, "write"));
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!transfer(h, true, const_cast<char*>(data.data()), want, done)) {
      return Fail(systemError(GetLastError(), "write"));
    }
    data.remove_prefix(done);
  }
  return {};
}

// The waker is an event; its "descriptor" is the event's handle value
// (handles fit in 32 bits), which only DrainBoth reads.
Waker::Waker() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fd_ = event != nullptr ? HandleToLong(event) : -1;
}

Waker::~Waker() {
  if (fd_ != -1) CloseHandle(LongToHandle(fd_));
}

void Waker::Notify() {
  if (fd_ != -1) SetEvent(LongToHandle(fd_));
}

bool PtyAvailable() { return false; }

void ReadStreams(int fd_a, int fd_b, size_t chunk,
                 const std::function<void(int, std::string_view)>& on_chunk,
                 const std::function<void(int)>& on_end) {
  if (chunk == 0) chunk = 4096;
  pumpStreams(
      fd_a, fd_b, nullptr, chunk,
      [&](int stream, std::string_view text) { deliverChunks(stream, text, chunk, on_chunk); },
      on_end);
}

std::string ExitText(const ExitStatus& st) {
  if (st.signal != 0) {
    switch (st.signal) {
      case 9: return "signal: killed";
      case 15: return "signal: terminated";
      case 2: return "signal: interrupt";
      case 1: return "signal: hangup";
      case 13: return "signal: broken pipe";
      default: return "signal: " + std::to_string(st.signal);
    }
  }
  // Exit codes are unsigned here (0xC0000005 reads 3221225477).
  return "exit status " + std::to_string(static_cast<std::uint32_t>(st.code));
}

std::pair<std::string, std::string> DrainBoth(int fd_a, int fd_b, const Waker* stop) {
  std::string a, b;
  HANDLE stop_event = stop != nullptr && stop->Fd() != -1 ? LongToHandle(stop->Fd()) : nullptr;
  pumpStreams(
      fd_a, fd_b, stop_event, 65536,
      [&](int stream, std::string_view text) { (stream == 0 ? a : b).append(text); },
      [](int) {});
  return {std::move(a), std::move(b)};
}

}  // namespace velmor::platform
