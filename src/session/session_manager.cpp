#include "session/session_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "fileutil/atomic.h"
#include "message/messageutil.h"
#include "message/protocoltypes_json.h"
#include "platform/file_names.h"
#include "platform/fs.h"
#include "platform/rooted_dir.h"
#include "session/fast_decode.h"

namespace velmor::session {

namespace json = core::json;
using core::Status;
using message::Message;
using OJ = nlohmann::ordered_json;

namespace {

constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;
constexpr std::string_view kExtension = ".json";
constexpr std::string_view kTempPattern = "session-*.tmp";

// A temporary file of Save: the pattern with digits for its '*'.
bool isLeftoverTemp(std::string_view name) {
  const size_t star = kTempPattern.find('*');
  const std::string_view prefix = kTempPattern.substr(0, star);
  const std::string_view suffix = kTempPattern.substr(star + 1);
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Below this many files one thread reads them all.
constexpr size_t kFilesPerExtraThread = 16;
constexpr unsigned kMaxLoadThreads = 4;

core::WallTime Now() { return std::chrono::system_clock::now(); }

Status SetTime(std::optional<core::WallTime>& out, const std::string& text) {
  auto t = message::ParseRecordTime(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

std::string TimeText(const std::optional<core::WallTime>& t) {
  return t ? message::FormatRecordTime(*t) : std::string(message::kZeroRecordTime);
}

const json::Record<Session>& SessionRecord() {
  static const auto rec = json::Record<Session>("Session")
                              .Field("key", &Session::Key)
                              .Field("messages", &Session::Messages, message::MessageRecord())
                              .Field("summary", &Session::Summary)
                              // Read leniently: a title of another kind is
                              // dropped, the conversation still loads.
                              .Setter<OJ>("title",
                                          [](Session& s, OJ value) {
                                            if (value.is_string()) {
                                              s.Title = value.get<std::string>();
                                            }
                                          })
                              .Setter<std::string>("created",
                                                   [](Session& s, std::string text) {
                                                     return SetTime(s.Created, text);
                                                   })
                              .Setter<std::string>("updated", [](Session& s, std::string text) {
                                return SetTime(s.Updated, text);
                              });
  return rec;
}

// A name that stays inside the folder: not empty, not "." or "..", not
// absolute and not a device name.
bool isPlainLocalName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (platform::StartsWithDrive(name)) return false;
  return !platform::IsReservedDeviceName(name);
}

// A message in the compact form the store holds it in: its file record
// without spaces.
std::string encodeMessage(const Message& m) {
  return json::Dump(message::ToJSON(m), {.escape_html = false});
}

Message decodeMessage(std::string_view text) {
  Message m;
  if (detail::FastDecodeMessage(text, m)) return m;
  // Our own encoding always reads back; the general reader covers what
  // the quick one declines.
  if (auto parsed = json::ParseOrdered(text)) {
    if (auto decoded = message::FromJSON<Message>(*parsed)) return std::move(*decoded);
  }
  return m;
}

// Copies a JSON value without the blanks between its tokens.
void appendCompact(std::string& out, std::string_view value) {
  // Written through a pointer into room made beforehand: this is most of
  // the work of loading a folder of conversations, and appending byte by
  // byte (or run by run) made it several times slower.
  const size_t base = out.size();
  out.resize(base + value.size());
  char* w = out.data() + base;
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    *w++ = c;
    if (c != '"') continue;
    // A string, copied through its closing quote in runs found with
    // memchr; an escape's next byte is part of it whatever it is.
    while (p < end) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
      const char* stop = quote != nullptr ? quote : end;
      const auto* escape = static_cast<const char*>(std::memchr(p, '\\', stop - p));
      if (escape != nullptr) {
        const char* after = std::min(escape + 2, end);
        w = std::copy(p, after, w);
        p = after;
        continue;
      }
      const char* after = quote != nullptr ? quote + 1 : end;
      w = std::copy(p, after, w);
      p = after;
      break;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

// A conversation's messages in the form the store holds them: their
// compact records one after the other, and where each one ends. A message
// takes a few hundred bytes less than its decoded record, and a
// conversation is two blocks of memory instead of several per message.
struct Packed {
  std::string text;
  std::vector<size_t> ends;

  void add(std::string_view record) {
    text.append(record);
    ends.push_back(text.size());
  }
  std::string_view at(size_t i) const {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(start, ends[i] - start);
  }
  std::vector<Message> decodeAll() const {
    std::vector<Message> out;
    out.reserve(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) out.push_back(decodeMessage(at(i)));
    return out;
  }
};

// One conversation in memory.
struct Held {
  std::string key;
  std::string summary;
  std::string title;
  std::optional<core::WallTime> created;
  std::optional<core::WallTime> updated;
  Packed messages;
  bool added = false;  // written to since the last Compact
};

// Reads one conversation file; nullopt for a file that cannot be read or
// decoded. Transient thought messages are dropped and messages without a
// time get `now`. A message kept as it is is copied from the file without
// its blanks rather than encoded again.
std::optional<Held> loadFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  Session session;
  std::vector<std::pair<size_t, size_t>> spans;
  if (!detail::FastDecodeSession(*text, session, &spans)) {
    auto general = detail::DecodeSessionGeneral(*text);
    if (!general) return std::nullopt;
    session = std::move(*general);
    spans.clear();
  }
  const bool have_spans = spans.size() == session.Messages.size();
  Held out;
  out.key = std::move(session.Key);
  out.summary = std::move(session.Summary);
  out.title = std::move(session.Title);
  out.created = session.Created;
  out.updated = session.Updated;
  const core::WallTime now = Now();
  out.messages.text.reserve(text->size() / 2);
  out.messages.ends.reserve(session.Messages.size());
  for (size_t i = 0; i < session.Messages.size(); ++i) {
    Message& m = session.Messages[i];
    if (message::IsTransientAssistantThoughtMessage(m)) continue;
    if (m.CreatedAt && have_spans) {
      const auto [start, length] = spans[i];
      appendCompact(out.messages.text, std::string_view(*text).substr(start, length));
      out.messages.ends.push_back(out.messages.text.size());
      continue;
    }
    if (!m.CreatedAt) m.CreatedAt = now;
    out.messages.add(encodeMessage(m));
  }
  out.messages.text.shrink_to_fit();
  return out;
}

}  // namespace

struct SessionManager::State {
  std::unordered_map<std::string, Held> sessions;
  // The conversations whose latest save failed, with its error. A lock of
  // its own: saves (of one conversation or several) run side by side, each
  // recording its outcome when its write is over.
  std::mutex failures_mu;
  std::unordered_map<std::string, core::Error> failures;

  Status noteSave(const std::string& key, Status result) {
    std::lock_guard lock(failures_mu);
    if (result) {
      failures.erase(key);
    } else {
      failures.insert_or_assign(key, result.error());
    }
    return result;
  }
};

std::string UserSessionPrefix(std::string_view email) {
  std::string prefix = "u:";
  prefix += email;
  prefix += ':';
  return prefix;
}

std::string UserSessionKey(std::string_view email, std::string_view session_id) {
  std::string key = UserSessionPrefix(email);
  key += session_id;
  return key;
}

std::string sanitizeFilename(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  return out;
}

std::string EncodeSession(const Session& session) {
  OJ out = OJ::object();
  out["key"] = session.Key;
  out["messages"] = message::ToJSON(session.Messages);
  if (!session.Summary.empty()) out["summary"] = session.Summary;
  if (!session.Title.empty()) out["title"] = session.Title;
  out["created"] = TimeText(session.Created);
  out["updated"] = TimeText(session.Updated);
  return json::Dump(out, {.indent = 2});
}

core::Result<Session> DecodeSession(std::string_view text) {
  Session session;
  if (detail::FastDecodeSession(text, session)) return session;
  return detail::DecodeSessionGeneral(text);
}

core::Result<Session> detail::DecodeSessionGeneral(std::string_view text) {
  auto parsed = json::ParseOrdered(text);
  if (!parsed) return std::unexpected(parsed.error());
  Session session;
  if (Status st = SessionRecord().DecodeValue(*parsed, session, json::Mode::kLenient); !st) {
    return std::unexpected(st.error());
  }
  return session;
}

SessionManager::SessionManager(std::string storage)
    : storage_(std::move(storage)), state_(std::make_unique<State>()) {}

SessionManager::~SessionManager() = default;

std::shared_ptr<SessionManager> NewSessionManager(std::string storage) {
  auto manager = std::make_shared<SessionManager>(std::move(storage));
  if (!manager->Storage().empty()) {
    (void)platform::MkdirAll(manager->Storage(), kDirMode);
    manager->loadAll();
  }
  return manager;
}

void SessionManager::loadAll() {
  if (storage_.empty()) return;
  std::vector<std::string> names;
  std::vector<std::string> leftovers;
  {
    auto entries = platform::ReadDirSorted(storage_);
    if (!entries) return;
    for (platform::DirEntry& entry : *entries) {
      // The entry's own type: a link to a folder is not a folder here.
      if (entry.is_dir) continue;
      if (isLeftoverTemp(entry.name)) {
        leftovers.push_back(std::move(entry.name));
        continue;
      }
      if (!entry.name.ends_with(kExtension)) continue;
      names.push_back(std::move(entry.name));
    }
  }
  // A save cut short (the program killed between writing its temporary
  // file and renaming it) leaves that file behind; the conversation file
  // itself is whole, so the leftover is only litter.
  for (const std::string& name : leftovers) {
    (void)platform::Remove(platform::JoinPath(storage_, name));
  }
  std::sort(names.begin(), names.end());

  // Read and decode on several threads; results keep their name order.
  std::vector<std::optional<Held>> loaded(names.size());
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads =
      std::min<size_t>({hw, kMaxLoadThreads, 1 + names.size() / kFilesPerExtraThread});
  auto work = [&](size_t first, size_t step) {
    for (size_t i = first; i < names.size(); i += step) {
      loaded[i] = loadFile(platform::JoinPath(storage_, names[i]));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t, threads);
    work(0, threads);
  }

  std::unique_lock lock(mu_);
  for (auto& held : loaded) {
    if (!held) continue;
    std::string key = held->key;
    state_->sessions.insert_or_assign(std::move(key), std::move(*held));
  }
}

void SessionManager::AddFullMessage(const std::string& key, Message message) {
  if (message::IsTransientAssistantThoughtMessage(message)) return;
  const core::WallTime now = Now();
  if (!message.CreatedAt) message.CreatedAt = now;
  const std::string text = encodeMessage(message);
  std::unique_lock lock(mu_);
  auto [it, created] = state_->sessions.try_emplace(key);
  if (created) {
    it->second.key = key;
    it->second.created = now;
  }
  it->second.messages.add(text);
  it->second.updated = now;
  it->second.added = true;
}

std::vector<Message> SessionManager::GetHistory(const std::string& key) const {
  Packed copy;
  {
    std::shared_lock lock(mu_);
    auto it = state_->sessions.find(key);
    if (it == state_->sessions.end()) return {};
    copy = it->second.messages;
  }
  return copy.decodeAll();
}

std::vector<std::string> SessionManager::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(state_->sessions.size());
  for (const auto& [key, session] : state_->sessions) keys.push_back(key);
  return keys;
}

bool SessionManager::HasSession(const std::string& key) const {
  std::shared_lock lock(mu_);
  return state_->sessions.contains(key);
}

std::string SessionManager::Title(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = state_->sessions.find(key);
  return it == state_->sessions.end() ? std::string() : it->second.title;
}

bool SessionManager::SetTitle(const std::string& key, std::string title) {
  std::unique_lock lock(mu_);
  auto it = state_->sessions.find(key);
  if (it == state_->sessions.end()) return false;
  it->second.title = std::move(title);
  return true;
}

std::string SessionManager::filePath(const std::string& key) const {
  return platform::JoinPath(storage_, sanitizeFilename(key) + std::string(kExtension));
}

Status SessionManager::Save(const std::string& key) const {
  if (storage_.empty()) return {};
  const std::string name = sanitizeFilename(key);
  if (!isPlainLocalName(name)) {
    Status refused = std::unexpected(core::Error::FromErrno(EINVAL));
    if (HasSession(key)) state_->noteSave(key, refused);
    return refused;
  }

  Session copy;
  Packed messages;
  {
    std::shared_lock lock(mu_);
    auto it = state_->sessions.find(key);
    if (it == state_->sessions.end()) return {};
    const Held& s = it->second;
    copy.Key = s.key;
    copy.Summary = s.summary;
    copy.Title = s.title;
    copy.Created = s.created;
    copy.Updated = s.updated;
    messages = s.messages;
  }
  copy.Messages = message::FilterInvalidHistoryMessages(messages.decodeAll());

  const std::string data = EncodeSession(copy);
  fileutil::ReplaceOptions options;
  options.temp_pattern = std::string(kTempPattern);
  options.create_dir = false;
  options.sync_file = true;
  return state_->noteSave(
      key, fileutil::ReplaceFile(platform::JoinPath(storage_, name + std::string(kExtension)),
                                 data, kFileMode, options));
}

std::optional<core::Error> SessionManager::SaveFailure(const std::string& key) const {
  std::lock_guard lock(state_->failures_mu);
  auto it = state_->failures.find(key);
  if (it == state_->failures.end()) return std::nullopt;
  return it->second;
}

void SessionManager::Compact() {
  std::unique_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, held] : state_->sessions) {
    if (held.added) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    // Taking the entry out and putting a copy back renews every block of
    // it, the entry's own included; copies are exactly sized.
    auto old = state_->sessions.extract(key);
    Held copy = old.mapped();
    copy.added = false;
    state_->sessions.emplace(key, std::move(copy));
  }
}

Status SessionManager::Delete(const std::string& key) {
  bool existed = false;
  {
    std::unique_lock lock(mu_);
    existed = state_->sessions.erase(key) > 0;
  }
  {
    std::lock_guard lock(state_->failures_mu);
    state_->failures.erase(key);
  }
  if (!existed || storage_.empty()) return {};
  Status st = platform::Remove(filePath(key));
  if (!st && core::IsNotExist(st.error())) return {};
  return st;
}

}  // namespace velmor::session
