#include "credentials/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "testutil/temp_dir.h"

namespace velmor::credentials {
namespace {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// Opens credentials.enc independently of the store: nonce, ciphertext, tag.
std::string DecryptIndependently(const std::string& key, const std::string& sealed) {
  if (sealed.size() < 28) return "<short>";
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const int body = static_cast<int>(sealed.size() - 28);
  std::string out(static_cast<size_t>(body), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  std::string tag = sealed.substr(sealed.size() - 16);
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12,
                              body) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : "<auth failed>";
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewStore(dir_.path());
    ASSERT_TRUE(made);
    store_ = *made;
  }
  std::string enc() const { return dir_ / "credentials.enc"; }
  std::string key() const { return dir_ / "device.key"; }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(CredentialsTest, NothingStoredMeansSignedOutWithoutError) {
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(testutil::ListNames(dir_.path()).empty());
}

TEST_F(CredentialsTest, SaveThenLoadRoundTripsWithTheDocumentedFileLayout) {
  ASSERT_TRUE(store_->Save(Data{"Иван@Example.ru", "sk-<key>&1"}));
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->email, "Иван@Example.ru");
  EXPECT_EQ((*loaded)->api_key, "sk-<key>&1");

  const std::string device_key = ReadAll(key());
  ASSERT_EQ(device_key.size(), 32u);
  EXPECT_EQ(ModeOf(key()), 0600u);
  EXPECT_EQ(ModeOf(enc()), 0600u);
  EXPECT_EQ(DecryptIndependently(device_key, ReadAll(enc())),
            "{\"email\":\"Иван@Example.ru\",\"api_key\":\"sk-\\u003ckey\\u003e\\u00261\"}");
}

TEST_F(CredentialsTest, MissingOrShortDeviceKeyCannotLoad) {
  ASSERT_TRUE(store_->Save(Data{"a@b.c", "k"}));
  for (std::optional<std::string> key_content : {std::optional<std::string>(),
                                                 std::optional<std::string>(std::string(31, 'k'))}) {
    if (key_content) {
      WriteAll(key(), *key_content);
    } else {
      std::filesystem::remove(key());
    }
    auto loaded = store_->Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "credentials: ключ устройства не найден");
  }
}

TEST_F(CredentialsTest, DamagedFilesAreReportedAsSuch) {
  ASSERT_TRUE(store_->Save(Data{"a@b.c", "k"}));
  const std::string good = ReadAll(enc());
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"12345", "credentials: файл повреждён"},
      {"", "credentials: файл повреждён"},
      {std::string(20, 'x'), "cipher: message authentication failed"},
      {flipped, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    WriteAll(enc(), c.content);
    auto loaded = store_->Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), c.error);
  }
}

TEST_F(CredentialsTest, SaveReplacesAWrongLengthKeyAndOldRecordsBecomeUnreadable) {
  ASSERT_TRUE(store_->Save(Data{"old@b.c", "old"}));
  const std::string old_record = ReadAll(enc());
  WriteAll(key(), std::string(31, 'k'));

  ASSERT_TRUE(store_->Save(Data{"new@b.c", "new"}));
  EXPECT_EQ(ReadAll(key()).size(), 32u);
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->email, "new@b.c");

  WriteAll(enc(), old_record);
  auto stale = store_->Load();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "cipher: message authentication failed");
}

TEST_F(CredentialsTest, EachSaveUsesAFreshNonce) {
  const Data record{"a@b.c", "k"};
  ASSERT_TRUE(store_->Save(record));
  const std::string first = ReadAll(enc());
  ASSERT_TRUE(store_->Save(record));
  const std::string second = ReadAll(enc());
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
}

TEST_F(CredentialsTest, ClearRemovesTheRecordButKeepsTheKey) {
  ASSERT_TRUE(store_->Save(Data{"a@b.c", "k"}));
  const std::string device_key = ReadAll(key());
  ASSERT_TRUE(store_->Clear());
  ASSERT_TRUE(store_->Clear());
  EXPECT_FALSE(std::filesystem::exists(enc()));
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  ASSERT_TRUE(store_->Save(Data{"b@b.c", "k2"}));
  EXPECT_EQ(ReadAll(key()), device_key);
}

TEST_F(CredentialsTest, NullRecordIsRefused) {
  auto st = store_->Save(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "credentials: пустые данные");
  EXPECT_FALSE(std::filesystem::exists(key()));
}

TEST_F(CredentialsTest, ConcurrentFirstSavesShareOneKey) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_TRUE(store_->Save(Data{"u" + std::to_string(i) + "@b.c", "k"}));
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(testutil::ListNames(dir_.path()),
            (std::vector<std::string>{"credentials.enc", "device.key"}));
}

TEST(CredentialsNewStore, CreatesTheDataFolderPrivately) {
  TempDir dir;
  const std::string home = dir / "a/b/.velmor";
  auto store = NewStore(home);
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(home), 0700u);
  EXPECT_TRUE(testutil::ListNames(home).empty());

  WriteAll(dir / "file", "x");
  EXPECT_FALSE(NewStore(dir / "file/.velmor"));
}

}  // namespace
}  // namespace velmor::credentials
