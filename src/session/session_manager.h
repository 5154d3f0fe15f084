// The conversation store: every conversation in memory under an opaque key,
// each mirrored in its own JSON file in the sessions folder. Files are read
// once, when the store is created; afterwards memory is the truth and a
// conversation's file is rewritten on Save.
//
// File of a conversation: <storage>/<sanitizeFilename(key)>.json, the
// Session record indented by two spaces, no trailing newline, mode 0600,
// written through a "session-<digits>.tmp" file renamed over the target.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "message/protocoltypes.h"

namespace velmor::session {

// One conversation; file keys in member order.
struct Session {
  std::string Key;                           // "key"
  std::vector<message::Message> Messages;    // "messages" (never null)
  std::string Summary;                       // "summary", omitted when empty
  std::string Title;                         // "title", omitted when empty
  std::optional<core::WallTime> Created;     // "created" (nullopt: the zero time)
  std::optional<core::WallTime> Updated;     // "updated" (nullopt: the zero time)

  friend bool operator==(const Session&, const Session&) = default;
};

// "title" is the name the person gave the conversation. Files written before
// it existed have none and are written back the same way while none is
// given; a title that is not a string is ignored when reading, so such a
// file still loads.
//
// The key of a person's conversation: "u:" + e-mail + ":" + its id.
// UserSessionPrefix is the part every key of that person's starts with.
std::string UserSessionPrefix(std::string_view email);
std::string UserSessionKey(std::string_view email, std::string_view session_id);

// The file name (without ".json") of a key: every ':', '/' and '\' becomes '_'.
std::string sanitizeFilename(std::string_view key);

// The file form of a conversation, and its reading. Decoding ignores
// unknown keys and fails on broken JSON or values of the wrong kind.
std::string EncodeSession(const Session& session);
core::Result<Session> DecodeSession(std::string_view text);

class SessionManager {
 public:
  // Memory only when storage is empty. Prefer NewSessionManager, which
  // also loads the folder.
  explicit SessionManager(std::string storage);
  ~SessionManager();

  // Appends a message, creating the conversation for a new key. A message
  // without created_at gets the current time; a transient thought message
  // (reasoning only) is dropped. Memory only.
  void AddFullMessage(const std::string& key, message::Message message);

  // Copies of the conversation's messages; empty for an unknown key.
  std::vector<message::Message> GetHistory(const std::string& key) const;

  // Every conversation's key, in no particular order.
  std::vector<std::string> ListSessions() const;

  // True when a conversation with exactly this key is held.
  bool HasSession(const std::string& key) const;

  // The title the person gave the conversation: empty when none was given
  // or the key is unknown.
  std::string Title(const std::string& key) const;

  // Gives the conversation a title (empty removes it). Memory only, like
  // AddFullMessage; false for an unknown key.
  bool SetTitle(const std::string& key, std::string title);

  // Writes the conversation's file. An unknown key, or a store without a
  // folder, writes nothing and succeeds. A key whose file name is not a
  // plain local name fails with "invalid argument" (EINVAL). On a failed
  // write the previous file stays and no temporary file is left.
  core::Status Save(const std::string& key) const;

  // The error of the conversation's latest Save when that save failed:
  // memory then holds more than its file, and would lose it with the
  // program, until a later Save succeeds. nullopt when the latest save
  // succeeded or wrote nothing, when none was tried, and after Delete.
  std::optional<core::Error> SaveFailure(const std::string& key) const;

  // Forgets the conversation and removes its file (a file already gone is
  // fine). An unknown key does nothing and succeeds.
  core::Status Delete(const std::string& key);

  // Copies each conversation written to since the last call into new,
  // exactly sized memory and frees the old copy. Meant for idle moments:
  // records added during a burst of chats sit scattered between short-lived
  // data, and gathering them lets the pages around them go back to the
  // system. Contents are unchanged.
  void Compact();

  const std::string& Storage() const { return storage_; }

  // Reads every "*.json" file of the folder in name order; broken files are
  // skipped, a later file with the same key wins. Removes the temporary
  // files a save cut short left behind ("session-<digits>.tmp"). Called by
  // NewSessionManager.
  void loadAll();

 private:
  struct State;
  std::string filePath(const std::string& key) const;

  const std::string storage_;
  mutable std::shared_mutex mu_;  // guards the state and the sessions in it
  const std::unique_ptr<State> state_;
};

// The store on `storage`: creates the folder (and parents, 0700) and loads
// it; both are best effort (errors leave an empty store). An empty storage
// gives a memory-only store.
std::shared_ptr<SessionManager> NewSessionManager(std::string storage);

}  // namespace velmor::session
