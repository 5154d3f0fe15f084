/*
 * Exercises FileStore, which copies a file into a private per-item folder under its root and
 * returns a media reference. Describe, Resolve and ResolveWithMeta find the item again through a
 * JSON record named after its id, and ReleaseAll deletes every item stored under one scope. The
 * tests check several things: the copy no longer depends on its source, permissions are
 * owner-only, the size limit is inclusive, and a refused store leaves nothing behind. They also
 * check that references or records leading outside the root are refused. SafeFileName cases fix
 * how display names become stored file names.
 */
#include "media/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/temp_dir.h"

namespace velmor::media {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits, or 0 when the path cannot be examined. lstat reports a
// symlink's own mode rather than its target's.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  // The root is not created here; the store creates it, and the test below checks its mode. The
  // outside folder stands for user files that the store reads but must never change or delete.
  void SetUp() override {
    root_ = tmp_ / "media";
    outside_ = tmp_ / "outside";
    fs::create_directories(outside_);
    testutil::WriteAll(outside_ + "/report.pdf", "%PDF-1.4 original");
  }
  tools::MediaMeta meta(std::string name) const {
    return {std::move(name), "application/pdf", "tool:send_file", "forget_only"};
  }
  testutil::TempDir tmp_;
  std::string root_;
  std::string outside_;
};

TEST_F(MediaStoreTest, KeepsAPrivateCopyThatOutlivesTheOriginal) {
  FileStore store(root_);
  // A non-ASCII display name checks that UTF-8 survives unchanged, both as the on-disk file name
  // and as the recorded Filename.
  auto ref = store.Store(outside_ + "/report.pdf", meta("отчёт.pdf"), "scope-a");
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  ASSERT_TRUE(IDOf(*ref).has_value()) << *ref;

  // The original changes, then goes: what was delivered stays as it was.
  testutil::WriteAll(outside_ + "/report.pdf", "changed later");
  fs::remove(outside_ + "/report.pdf");

  auto item = store.Describe(*ref);
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(testutil::ReadAll(item->path), "%PDF-1.4 original");
  EXPECT_EQ(fs::path(item->path).filename().string(), "отчёт.pdf");
  EXPECT_EQ(item->meta.Filename, "отчёт.pdf");
  EXPECT_EQ(item->meta.ContentType, "application/pdf");
  EXPECT_EQ(item->meta.CleanupPolicy, "forget_only");
  EXPECT_EQ(item->scope, "scope-a");
  // 17 is the byte length of the copied content "%PDF-1.4 original" (8 + 1 + 8), not of the
  // changed source.
  EXPECT_EQ(item->size, 17);
  // The layout is root/<id>/<name> with a record at root/<id>.json. Files are 0600 and folders
  // 0700.
  EXPECT_EQ(modeOf(item->path), 0600u);
  EXPECT_EQ(modeOf(fs::path(item->path).parent_path().string()), 0700u);
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_ + "/" + item->id + ".json"), 0600u);

  auto resolved = store.ResolveWithMeta(*ref);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->first, item->path);
  EXPECT_EQ(resolved->second.Filename, "отчёт.pdf");
}

TEST_F(MediaStoreTest, SizeLimitCountsBytesAndLeavesNothingBehindWhenRefused) {
  // With a limit of 1000, a 1000-byte file is accepted and a 1001-byte one refused, so the limit
  // is inclusive and counted in bytes.
  FileStore store(root_, 1000);
  testutil::WriteAll(outside_ + "/exact.bin", std::string(1000, 'x'));
  testutil::WriteAll(outside_ + "/over.bin", std::string(1001, 'x'));

  auto exact = store.Store(outside_ + "/exact.bin", meta("exact.bin"), "s");
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(store.Describe(*exact)->size, 1000);

  // Counting root entries before and after shows that neither the oversized store nor the missing
  // source leaves a folder or record behind.
  auto entriesBefore = std::distance(fs::directory_iterator(root_), fs::directory_iterator());
  auto over = store.Store(outside_ + "/over.bin", meta("over.bin"), "s");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("too large"), std::string::npos) << over.error().Message();
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), entriesBefore);

  auto missing = store.Store(outside_ + "/absent.bin", meta("absent.bin"), "s");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), entriesBefore);
}

TEST_F(MediaStoreTest, ReleaseAllRemovesOnlyThatScope) {
  FileStore store(root_);
  // Scope ":1" is a prefix of ":10". Releasing ":1" must leave the ":10" item alone, so scopes
  // match whole, not by prefix.
  auto a1 = store.Store(outside_ + "/report.pdf", meta("a1.pdf"), "tool:send_file:desktop:u:a@x:1");
  auto a2 = store.Store(outside_ + "/report.pdf", meta("a2.pdf"), "tool:send_file:desktop:u:a@x:1");
  auto b = store.Store(outside_ + "/report.pdf", meta("b.pdf"), "tool:send_file:desktop:u:a@x:10");
  ASSERT_TRUE(a1 && a2 && b);
  const std::string a1Dir = fs::path(store.Describe(*a1)->path).parent_path().string();

  ASSERT_TRUE(store.ReleaseAll("tool:send_file:desktop:u:a@x:1").has_value());
  EXPECT_FALSE(store.Describe(*a1).has_value());
  EXPECT_FALSE(store.Describe(*a2).has_value());
  EXPECT_FALSE(fs::exists(a1Dir));
  ASSERT_TRUE(store.Describe(*b).has_value());
  EXPECT_EQ(testutil::ReadAll(store.Describe(*b)->path), "%PDF-1.4 original");
  // The originals are never the store's to remove.
  EXPECT_TRUE(fs::exists(outside_ + "/report.pdf"));
  // Nothing left under a scope, or no folder at all, is fine.
  EXPECT_TRUE(store.ReleaseAll("tool:send_file:desktop:u:a@x:1").has_value());
  // A store whose root was never created still reports success when releasing.
  EXPECT_TRUE(FileStore(tmp_ / "never-made").ReleaseAll("x").has_value());
}

struct RefCase {
  std::string name;
  std::string ref;  // "{id}" stands for a stored item's id
};

// Each escaping reference is tried against a store that holds a real item, so a refusal comes from
// the reference's form and not from an empty store.
class EscapingRefTest : public MediaStoreTest, public ::testing::WithParamInterface<RefCase> {};

TEST_P(EscapingRefTest, IsRefused) {
  FileStore store(root_);
  auto ref = store.Store(outside_ + "/report.pdf", meta("report.pdf"), "s");
  ASSERT_TRUE(ref.has_value());
  std::string text = GetParam().ref;
  // Substitutes the real id so cases such as id_then_name differ from a valid reference only by
  // their extra part.
  if (size_t at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, *IDOf(*ref));
  EXPECT_FALSE(store.Resolve(text).has_value()) << text;
  EXPECT_FALSE(store.Describe(text).has_value()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Refs, EscapingRefTest,
    ::testing::Values(RefCase{"parent_segments", "media://../../outside/report.pdf"},
                      RefCase{"id_then_parent", "media://{id}/../../outside/report.pdf"},
                      RefCase{"id_then_name", "media://{id}/report.pdf"},
                      RefCase{"absolute_path", "/etc/passwd"},
                      RefCase{"file_url", "file:///etc/passwd"},
                      RefCase{"bare_id", "{id}"},
                      RefCase{"upper_case_id", "media://ABCDEF0123456789ABCDEF0123456789"},
                      RefCase{"short_id", "media://abc"},
                      RefCase{"empty", ""}),
    [](const ::testing::TestParamInfo<RefCase>& info) { return info.param.name; });

TEST_F(MediaStoreTest, RecordOrFolderThatLeadsOutIsRefused) {
  FileStore store(root_);
  auto ref = store.Store(outside_ + "/report.pdf", meta("report.pdf"), "s");
  ASSERT_TRUE(ref.has_value());
  const std::string id = *IDOf(*ref);

  // A record whose name climbs out of the item's folder.
  testutil::WriteAll(root_ + "/" + id + ".json",
                     R"({"filename":"../../outside/report.pdf","content_type":"application/pdf",)"
                     R"("scope":"s","size":17})");
  EXPECT_FALSE(store.Resolve(*ref).has_value());

  // The item's folder swapped for a link to a folder outside.
  testutil::WriteAll(root_ + "/" + id + ".json",
                     R"({"filename":"report.pdf","content_type":"application/pdf","scope":"s","size":17})");
  // The record is made valid again first, so the next refusal is due only to the symlinked folder.
  ASSERT_TRUE(store.Resolve(*ref).has_value());
  fs::remove_all(root_ + "/" + id);
  fs::create_directory_symlink(outside_, root_ + "/" + id);
  auto escaped = store.Resolve(*ref);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_NE(escaped.error().Message().find("escapes"), std::string::npos) << escaped.error().Message();

  // Releasing it removes the link, never what it points at.
  ASSERT_TRUE(store.ReleaseAll("s").has_value());
  EXPECT_TRUE(fs::exists(outside_ + "/report.pdf"));
  // symlink_status inspects the link entry itself, so this checks that the link is gone rather
  // than following it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/" + id)));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  std::string name;
  std::string display;
  std::string stored;
};

class SafeFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFileNameTest, Stores) { EXPECT_EQ(SafeFileName(GetParam().display), GetParam().stored); }

// Only the last path element is kept, for either separator. Reserved and control characters become
// underscores, trailing dots and spaces are trimmed, and an empty, "." or ".." name becomes
// "file". In the long case, 151 one-byte characters plus 30 two-byte "ж" make 211 bytes. Keeping
// 24 gives 151 + 48 = 199 bytes, and a 25th would reach 201, so the cut is by bytes and never
// splits a character.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeFileNameTest,
    ::testing::Values(NameCase{"plain", "отчёт 2024.pdf", "отчёт 2024.pdf"},
                      NameCase{"path_keeps_last_element", "/home/me/a/b.txt", "b.txt"},
                      NameCase{"backslash_path", "C:\\Users\\me\\b.txt", "b.txt"},
                      NameCase{"parent", "..", "file"},
                      NameCase{"dot", ".", "file"},
                      NameCase{"empty", "", "file"},
                      NameCase{"reserved_characters", "a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
                      NameCase{"control_characters", "a\nb\tc.txt", "a_b_c.txt"},
                      NameCase{"trailing_dots_and_spaces", "name. . ", "name"},
                      NameCase{"long_name_cut_on_a_character", std::string(151, 'x') + repeat("ж", 30),
                               std::string(151, 'x') + repeat("ж", 24)}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::media
