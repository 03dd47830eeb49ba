// minisign's keys and signatures, and the policy of a station that trusts keys. The key and
// the signatures below were made by Debian's minisign 0.11 (minisign -G -W; minisign -S -t,
// and -l for the legacy kind) over the file "hello\n".
#include <gtest/gtest.h>

#include "PackageFiles.h"
#include "package/Signature.h"

namespace korvane::test {
namespace {

const char* const kKey =
    "untrusted comment: minisign public key D9893EFA5571371F\n"
    "RWQfN3FV+j6J2YLzp/te6T5p6tsfU6xyg3u1AhEc96waYeycJ/D5/kNS\n";
const char* const kOtherKey =
    "untrusted comment: minisign public key 9F1F5481B882417C\n"
    "RWR8QYK4gVQfn2kaGEF3Z6krm4UByTWhdRJ9U11zGZmk7vVjp3FoZG8m\n";
const char* const kHashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQfN3FV+j6J2etLCFgYTtxyYxIXtRb34Ty7SMr/UgI9R+/SyPjKgyjv5dZkQ/yiwXm+7M/245rF0JJeFPHjcybbOQGfd2/FOAQ=\n"
    "trusted comment: product demo 1.0\n"
    "+3ERHeyW4nBaUGVn66I9/pQDXnQuKM0+BclQcN4ic56AQQquL69b/EOHrMjJKp43u2y5NVSyIodiamroCzWZAw==\n";
const char* const kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQfN3FV+j6J2efHEld0aNK71y6DJStJ9zwafq6Ve9uU6lXkRHV9ZdbyiVslDJA4WluMfCKybvXwX38jzFfsVT53ljXdc6iH8A8=\n"
    "trusted comment: legacy\n"
    "rz49yCVbOQkeIR7kSsQNtXZWFbb9I4j5M8FLcHIUt/H5jySrSKaq1xNZbqtjiOpfKJK+AyVd7FQg8g5NgLcNDA==\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SignatureTest, ReadsMinisignsKeyAndNamesItAsMinisignDoes) {
  std::string error;
  const auto key = ParsePublicKey(kKey, &error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(KeyIdText(key->Id), "D9893EFA5571371F");
  // minisign writes an id without its leading zeros.
  EXPECT_EQ(KeyIdText({0xB0, 0x4E, 0x76, 0x44, 0x89, 0x04, 0x2E, 0x06}), "62E048944764EB0");
  // A key written on Windows ends its lines with CR LF.
  EXPECT_TRUE(ParsePublicKey(Replace(Replace(kKey, "\n", "\r\n"), "F\n", "F\r\n"), &error)) << error;
}

TEST(SignatureTest, ReadsBothKindsOfSignature) {
  std::string error;
  const auto hashed = ParseSignature(kHashed, &error);
  ASSERT_TRUE(hashed) << error;
  EXPECT_TRUE(hashed->Prehashed);
  EXPECT_EQ(KeyIdText(hashed->KeyId), "D9893EFA5571371F");
  EXPECT_EQ(hashed->TrustedComment, "product demo 1.0");
  const auto legacy = ParseSignature(kLegacy, &error);
  ASSERT_TRUE(legacy) << error;
  EXPECT_FALSE(legacy->Prehashed);
  EXPECT_EQ(legacy->TrustedComment, "legacy");
}

TEST(SignatureTest, RefusesWhatIsNoSignature) {
  const std::string good = kHashed;
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"truncated after the signature", good.substr(0, good.find("trusted comment: product"))},
      {"no untrusted comment", Replace(good, "untrusted comment:", "comment:")},
      {"signature one character short", Replace(good, "FOAQ=", "FOA=")},
      {"signature not base64", Replace(good, "RUQfN3FV", "RUQf*3FV")},
      // libsodium alone would read this byte as the "/" it replaces.
      {"a byte beyond base64", Replace(good, "SMr/UgI9R", "SMr\xe5UgI9R")},
      {"unknown kind", Replace(good, "RUQfN3FV", "RUVfN3FV")},
      {"no trusted comment", Replace(good, "trusted comment: ", "trusted: ")},
      {"global signature cut", Replace(good, "WZAw==", "W")},
      {"a key", kKey},
  };
  for (const auto& [name, text] : cases) {
    std::string error;
    EXPECT_FALSE(ParseSignature(text, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

class SignedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "f.txt", "hello\n");
    key = *ParsePublicKey(kKey, nullptr);
  }
  TempDir dir;
  PublicKey key;
};

TEST_F(SignedFileTest, VerifiesTheFileAndTheTrustedComment) {
  struct Case {
    const char* Name;
    std::string Signature;
    std::string Content;
    Verdict Expected;
  };
  const std::vector<Case> cases{
      {"prehashed", kHashed, "hello\n", Verdict::Good},
      {"legacy", kLegacy, "hello\n", Verdict::Good},
      {"prehashed, file edited", kHashed, "hellO\n", Verdict::ContentChanged},
      {"legacy, file edited", kLegacy, "hello\n\n", Verdict::ContentChanged},
      {"comment edited", Replace(kHashed, "demo 1.0", "demo 1.1"), "hello\n", Verdict::CommentChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "f.txt", c.Content);
    const auto sig = ParseSignature(c.Signature, nullptr);
    ASSERT_TRUE(sig);
    EXPECT_EQ(VerifyFile(dir / "f.txt", *sig, key), c.Expected);
  }
  const auto sig = ParseSignature(kHashed, nullptr);
  EXPECT_EQ(VerifyFile(dir / "missing", *sig, key), Verdict::Unreadable);
}

TEST_F(SignedFileTest, APackageStandsAsTheStationsKeysSay) {
  TrustStore none;
  TrustStore trusting;
  trusting.Keys.push_back(key);
  TrustStore other;
  other.Keys.push_back(*ParsePublicKey(kOtherKey, nullptr));
  TrustStore damaged;  // its one key file could not be read
  damaged.Unreadable.push_back("/etc/korvane/trusted-keys/line.pub (the key is not 42 bytes of base64)");
  WriteFile(dir / "image.bin", "image");

  struct Case {
    const char* Name;
    const TrustStore* Trust;
    bool Signed;  // f.txt has its signature beside it
    bool AllowUnsigned;
    SignatureState State;
    const char* Failure;
    const char* Words;  // in the reason
  };
  const std::vector<Case> cases{
      {"no key, unsigned", &none, false, false, SignatureState::Unsigned, "", ""},
      {"no key, signed", &none, true, false, SignatureState::NotVerified, "", ""},
      {"trusted key, signed", &trusting, true, false, SignatureState::Verified, "", ""},
      {"trusted key, unsigned", &trusting, false, false, SignatureState::Refused, kNotSigned, "f.txt.minisig"},
      {"trusted key, unsigned, allowed", &trusting, false, true, SignatureState::Unsigned, "", ""},
      {"another key", &other, true, true, SignatureState::Refused, kSignatureNotValid,
       "signed by key D9893EFA5571371F, which this station does not trust (trusted: 9F1F5481B882417C)"},
      {"a damaged key file still checks", &damaged, false, false, SignatureState::Refused, kNotSigned, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(dir / "f.txt.minisig");
    if (c.Signed) WriteFile(dir / "f.txt.minisig", kHashed);
    const PackageSignature result = CheckPackageSignature({dir / "f.txt"}, *c.Trust, c.AllowUnsigned);
    EXPECT_EQ(result.State, c.State) << result.Reason;
    EXPECT_EQ(result.Failure, c.Failure);
    EXPECT_NE(result.Reason.find(c.Words), std::string::npos) << result.Reason;
    if (c.Signed) {
      ASSERT_EQ(result.Files.size(), 1u);
      EXPECT_EQ(result.Files[0].KeyId, "D9893EFA5571371F");
      EXPECT_EQ(result.Files[0].TrustedComment, "product demo 1.0");
    }
  }

  // A descriptor signed beside an image that is not: the package is not signed.
  WriteFile(dir / "f.txt.minisig", kHashed);
  const PackageSignature half = CheckPackageSignature({dir / "f.txt", dir / "image.bin"}, trusting, false);
  EXPECT_EQ(half.Failure, kNotSigned);
  EXPECT_NE(half.Reason.find("image.bin has no signature"), std::string::npos) << half.Reason;

  // A signature that cannot be read is refused even where no key is trusted.
  WriteFile(dir / "f.txt.minisig", "untrusted comment: x\ngarbage\n");
  const PackageSignature garbled = CheckPackageSignature({dir / "f.txt"}, none, false);
  EXPECT_EQ(garbled.Failure, kSignatureNotValid);
  EXPECT_NE(garbled.Reason.find("cannot be read as a minisign signature"), std::string::npos) << garbled.Reason;
}

TEST(TrustStoreTest, TakesThePubFilesOfAFolderAndNamesTheOnesThatAreNoKey) {
  TempDir dir;
  WriteFile(dir / "release.pub", kKey);
  WriteFile(dir / "line.pub", "untrusted comment: x\nRWQ\n");
  WriteFile(dir / "notes.txt", "not a key");
  TrustStore store;
  AddKeyFolder(store, dir.Path().string());
  ASSERT_EQ(store.Keys.size(), 1u);
  EXPECT_EQ(KeyIdText(store.Keys[0].Id), "D9893EFA5571371F");
  ASSERT_EQ(store.Unreadable.size(), 1u);
  EXPECT_NE(store.Unreadable[0].find("line.pub"), std::string::npos);
  EXPECT_TRUE(store.Checks());
  TrustStore empty;
  AddKeyFolder(empty, (dir / "no-such-folder"));
  EXPECT_FALSE(empty.Checks());
}

}  // namespace
}  // namespace korvane::test
