// Conversation store figures: start-up load time and peak memory of a
// folder of 1,000 conversations (50 and 200 messages of about 300 bytes),
// and AddFullMessage + Save on a 1,000-message conversation. Prints
// figures; never fails on them.
//
//   session_bench [conversations]     (KEEP=1 keeps the generated folders)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session/session_manager.h"

namespace {

using velmor::message::Message;
using velmor::session::Session;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// About 300 bytes of mixed Cyrillic and Latin text.
std::string Text(int n) {
  // The loop tests size() in bytes, not characters: each Cyrillic letter takes two bytes in UTF-8,
  // so the text reaches 300 bytes with fewer than 300 letters.
  std::string s = fmt::format("Сообщение {} — ", n);
  while (s.size() < 300) s += "текст about files and commands, ";
  // Once the filler overshoots, the text is cut to 299 bytes; only when the loop lands exactly on
  // 300 is the full length kept.
  return s.substr(0, 300 - (s.size() > 300 ? 1 : 0));
}

// Returns the number after "field:" in /proc/self/status, which the kernel gives in kB, for
// example VmRSS for the current resident size or VmHWM for its peak; -1 when no line has that
// field.
long KiBFromStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// One JSON file per conversation, named from the sanitized key; keys cycle over seven users by c %
// 7, and messages alternate user and assistant, 1 ms apart from one shared creation time.
void WriteStore(const std::string& dir, int conversations, int messages) {
  std::filesystem::create_directories(dir);
  const auto created = std::chrono::system_clock::now();
  for (int c = 0; c < conversations; ++c) {
    Session s;
    s.Key = fmt::format("u:user{}@mail.ru:conv-{}", c % 7, c);
    s.Created = created;
    s.Updated = created;
    for (int m = 0; m < messages; ++m) {
      Message msg;
      msg.Role = m % 2 == 0 ? "user" : "assistant";
      msg.Content = Text(m);
      msg.CreatedAt = created + std::chrono::milliseconds(m);
      s.Messages.push_back(std::move(msg));
    }
    std::ofstream(dir + "/" + velmor::session::sanitizeFilename(s.Key) + ".json")
        << velmor::session::EncodeSession(s);
  }
}

// Loads the folder in a child process so the figure is the load's own peak.
void MeasureLoad(const std::string& dir, int messages, int runs) {
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size();
  std::vector<double> times;
  long peak_kib = 0, base_kib = 0;
  size_t loaded = 0;
  for (int r = 0; r < runs; ++r) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const long base = KiBFromStatus("VmRSS");
      const auto start = Clock::now();
      auto store = velmor::session::NewSessionManager(dir);
      const double ms = MillisSince(start);
      // The four figures travel as raw doubles through the pipe, read back with the same layout by
      // the parent, and _exit ends the child without running its exit handlers or static
      // destructors.
      double result[4] = {ms, static_cast<double>(base), static_cast<double>(KiBFromStatus("VmHWM")),
                          static_cast<double>(store->ListSessions().size())};
      (void)!::write(fds[1], result, sizeof result);
      ::_exit(0);
    }
    ::close(fds[1]);
    // Zero-filled so a short or failed read leaves zeros rather than garbage.
    double result[4] = {};
    (void)!::read(fds[0], result, sizeof result);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    times.push_back(result[0]);
    // The base and the loaded count come from the last run, while the peak is the highest over all
    // runs.
    base_kib = static_cast<long>(result[1]);
    peak_kib = std::max(peak_kib, static_cast<long>(result[2]));
    loaded = static_cast<size_t>(result[3]);
  }
  // With five runs the median is times[2]; for an even count size()/2 picks the upper of the two
  // middle values.
  std::sort(times.begin(), times.end());
  fmt::print("load {} conversations x {} messages ({:.1f} MB on disk): best {:.1f} ms, "
             "median {:.1f} ms over {} runs; peak RSS {:.1f} MB (process before load {:.1f} MB)\n",
             loaded, messages, static_cast<double>(bytes) / 1e6, times.front(),
             times[times.size() / 2], runs, peak_kib / 1024.0, base_kib / 1024.0);
}

// Reads back every conversation once, as the sessions list does.
void MeasureReadAll(const std::string& dir, int messages) {
  // One store is built up front and its keys listed once, so the five timed rounds measure only
  // GetHistory.
  auto store = velmor::session::NewSessionManager(dir);
  const std::vector<std::string> keys = store->ListSessions();
  std::vector<double> times;
  size_t read = 0;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    read = 0;
    for (const std::string& key : keys) read += store->GetHistory(key).size();
    times.push_back(MillisSince(start));
  }
  std::sort(times.begin(), times.end());
  fmt::print("GetHistory of all {} conversations x {} messages ({} messages): median {:.1f} ms\n",
             keys.size(), messages, read, times[times.size() / 2]);
}

void MeasureAddAndSave(const std::string& dir) {
  // Builds a 1,000-message conversation and saves it once before the clock starts, so each timed
  // round appends one message to a file already at full size.
  auto store = velmor::session::NewSessionManager(dir);
  const std::string key = "u:bench@mail.ru:long";
  for (int m = 0; m < 1000; ++m) {
    Message msg;
    msg.Role = m % 2 == 0 ? "user" : "assistant";
    msg.Content = Text(m);
    store->AddFullMessage(key, msg);
  }
  (void)store->Save(key);
  constexpr int kRounds = 50;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    Message msg;
    msg.Role = "user";
    msg.Content = Text(i);
    store->AddFullMessage(key, msg);
    // The first failed Save ends the measurement and prints its error instead of a figure.
    if (auto st = store->Save(key); !st) {
      fmt::print("save failed: {}\n", st.error().Message());
      return;
    }
  }
  // Mean time per add-and-save: for example 250 ms over the 50 rounds gives 5.00 ms per call.
  const double ms = MillisSince(start) / kRounds;
  // The file size is read after the 50 timed rounds, so it includes their messages as well.
  fmt::print("AddFullMessage + Save on a 1,000-message conversation ({:.0f} KB file): "
             "{:.2f} ms per call (incl. fsync), {} rounds\n",
             static_cast<double>(std::filesystem::file_size(
                 dir + "/" + velmor::session::sanitizeFilename(key) + ".json")) / 1024.0,
             ms, kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/velmor-session-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, so root names the unique folder it created.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  for (int messages : {50, 200}) {
    const std::string dir = fmt::format("{}/m{}", root, messages);
    WriteStore(dir, conversations, messages);
    MeasureLoad(dir, messages, 5);
  }
  // After the loads: a store held here would be copied into each forked
  // child and slow its start.
  for (int messages : {50, 200}) MeasureReadAll(fmt::format("{}/m{}", root, messages), messages);
  MeasureAddAndSave(root + "/single");
  // KEEP keeps the folders when set to any value, even an empty one.
  if (!std::getenv("KEEP")) std::filesystem::remove_all(root); else fmt::print("kept {}\n", root);
  return 0;
}
