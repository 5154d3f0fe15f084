// Test helper: Debian's minisign program making key pairs and signatures in
// a test's own folder.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace velmor::testutil {

// A key pair made by `minisign -G` without a password, in dir.
class MinisignKey {
 public:
  MinisignKey(const std::string& dir, const std::string& name)
      : pub_(dir + "/" + name + ".pub"), sec_(dir + "/" + name + ".key") {
    const std::string cmd = "minisign -G -f -W -p '" + pub_ + "' -s '" + sec_ + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The key file's text (comment line and base64 line).
  std::string PublicKeyFile() const { return ReadAll(pub_); }
  // The base64 line alone.
  std::string PublicKey() const {
    const std::string text = PublicKeyFile();
    const size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  const std::string& SecretKeyPath() const { return sec_; }

  // Signs file and returns the signature file's text. legacy: the "Ed" form.
  std::string Sign(const std::string& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const std::string sig = file + ".minisig";
    const std::string cmd = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + sec_ +
                            "' -m '" + file + "' -x '" + sig + "' -t '" + trusted_comment +
                            "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadAll(sig);
  }

 private:
  std::string pub_;
  std::string sec_;
};

}  // namespace velmor::testutil
