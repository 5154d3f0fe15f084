// The minisign readers of the updater: signatures, public keys and their
// base64. A signature read is written back to text that reads as the same
// signature; base64 that decodes has exactly one encoding, the input; and
// the whole release check runs with the input as the signature and as the
// key (against a release the minisign tool signed).
#include "fuzz_util.h"
#include "release_keys.h"
#include "updater/minisign.h"
#include "updater/verify.h"

namespace {

namespace minisign = velmor::updater::minisign;
using velmor::fuzz::Disagree;

bool Same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.untrusted_comment == b.untrusted_comment && a.trusted_comment == b.trusted_comment &&
         a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmor::fuzz;
  const std::string_view text = AsText(data, size);
  static const auto release_key = minisign::ParsePublicKey(kReleasePublicKey);
  static const auto release_sig = minisign::ParseSignature(kReleaseSignature);
  if (!release_key || !release_sig) std::abort();

  if (auto sig = minisign::ParseSignature(text)) {
    const std::string written = minisign::FormatSignature(*sig);
    auto again = minisign::ParseSignature(written);
    if (!again || !Same(*sig, *again)) {
      Disagree("a signature written back reads differently", text, written,
               again ? minisign::FormatSignature(*again) : again.error().Message());
    }
    (void)minisign::Verify(*release_key, *sig, kReleaseData);
  }
  if (auto key = minisign::ParsePublicKey(text)) {
    (void)minisign::Verify(*key, *release_sig, kReleaseData);
  }
  if (auto raw = minisign::DecodeBase64(text); raw && minisign::EncodeBase64(*raw) != text) {
    Disagree("base64 with a second encoding", text, minisign::EncodeBase64(*raw), *raw);
  }

  (void)velmor::updater::verify(kReleaseChecksum, text, kReleaseData, kReleasePublicKey,
                                kReleaseVersion, kReleasePlatform);
  (void)velmor::updater::verify(kReleaseChecksum, kReleaseSignature, kReleaseData, text,
                                kReleaseVersion, kReleasePlatform);
  return 0;
}
