// The reader of a package's .minisig: ParseSignature on the bytes, then the whole check of a
// package file with that signature beside it, against the key that signed the seeds.
//
// Input: the signature file's bytes.
//
// What must always hold: a signature that reads has a trusted comment of one line and a kind
// of the two; the check of the package never says Verified unless the bytes are the seeds'
// own good signatures (nobody forges Ed25519 here), and it refuses only with one of its two
// texts and a reason; nothing escapes.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "package/Signature.h"

using namespace korvane;

namespace {

// minisign 0.11's key and its signatures of "hello\n", prehashed and legacy (the seeds
// hello-prehashed and hello-legacy).
const char* const kKey =
    "untrusted comment: minisign public key D9893EFA5571371F\n"
    "RWQfN3FV+j6J2YLzp/te6T5p6tsfU6xyg3u1AhEc96waYeycJ/D5/kNS\n";
const char* const kSignatureLines[] = {
    "RUQfN3FV+j6J2etLCFgYTtxyYxIXtRb34Ty7SMr/UgI9R+/SyPjKgyjv5dZkQ/yiwXm+7M/245rF0JJeFPHjcybbOQGfd2/FOAQ=",
    "RWQfN3FV+j6J2efHEld0aNK71y6DJStJ9zwafq6Ve9uU6lXkRHV9ZdbyiVslDJA4WluMfCKybvXwX38jzFfsVT53ljXdc6iH8A8="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Scratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<SignatureFile> sig = ParseSignature(text, &error);
  FUZZ_REQUIRE(sig.has_value() == error.empty());
  if (sig) FUZZ_REQUIRE(sig->TrustedComment.find('\n') == std::string::npos);

  static const std::string file = [] {
    const std::string hello = "hello\n";
    return scratch.Write("hello.txt", reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  }();
  scratch.Write("hello.txt.minisig", data, size);
  TrustStore trust;
  trust.Keys.push_back(*ParsePublicKey(kKey, nullptr));
  const PackageSignature checked = CheckPackageSignature({file}, trust, false);
  if (checked.State == SignatureState::Verified) {
    FUZZ_REQUIRE(sig.has_value());
    FUZZ_REQUIRE(text.find(kSignatureLines[0]) != std::string_view::npos ||
                 text.find(kSignatureLines[1]) != std::string_view::npos);
  }
  if (checked.State == SignatureState::Refused) {
    FUZZ_REQUIRE(checked.Failure == kNotSigned || checked.Failure == kSignatureNotValid);
    FUZZ_REQUIRE(!checked.Reason.empty());
  }
  FUZZ_REQUIRE(checked.State != SignatureState::Refused || !sig || checked.Failure == kSignatureNotValid);
  return 0;
}
