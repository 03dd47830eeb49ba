// Signed packages in minisign's format: the public keys that a station trusts, the signature
// file beside each package file (F.minisig), and the check that a package file is the one
// that a trusted key signed. Ed25519 and BLAKE2b come from libsodium, minisign's own library.
//
// A public key file:   "untrusted comment: ...", then base64 of "Ed", the key id (8 bytes)
//                      and the Ed25519 public key (32 bytes).
// A signature file:    "untrusted comment: ...", then base64 of "ED" (the file's BLAKE2b-512
//                      signed; minisign's default) or "Ed" (the file itself signed), the key id
//                      and the signature (64 bytes); "trusted comment: TEXT"; base64 of the
//                      global signature (64 bytes) over the signature and TEXT.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct PublicKey {
  std::array<uint8_t, 8> Id{};
  std::array<uint8_t, 32> Key{};
  std::string Source;  // the file it came from, for the reasons
};

struct SignatureFile {
  bool Prehashed = true;  // "ED": the file's BLAKE2b-512 was signed
  std::array<uint8_t, 8> KeyId{};
  std::array<uint8_t, 64> Signature{};
  std::string TrustedComment;
  std::array<uint8_t, 64> GlobalSignature{};
};

// A key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hex,
// without leading zeros.
std::string KeyIdText(const std::array<uint8_t, 8>& id);

// Parse the text of a .pub or .minisig file; nullopt with *error saying what is wrong.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error);
std::optional<SignatureFile> ParseSignature(std::string_view text, std::string* error);

// How a file stands against its signature and a key with the signature's key id.
enum class Verdict {
  Good,            // the file and the trusted comment are as signed
  ContentChanged,  // the file is not the one signed
  CommentChanged,  // the file is, but the trusted comment was changed
  Unreadable,      // the file could not be read
};
// Verifies a file's bytes, as they were read, against sig with key.
Verdict VerifyBytes(const std::vector<uint8_t>& bytes, const SignatureFile& sig, const PublicKey& key);
// The same for the file at path, read whole.
Verdict VerifyFile(const std::string& path, const SignatureFile& sig, const PublicKey& key);

// The keys that a station trusts. A key file that cannot be read still makes the station one
// that checks signatures: a damaged key must not turn the check off.
struct TrustStore {
  std::vector<PublicKey> Keys;
  std::vector<std::string> Unreadable;  // key files that are no minisign public key, and why
  // Set where the station's policy lets only some keys count: it checks even without any
  // key, and the reasons say which keys count and why.
  std::string Rule;
  bool Checks() const { return !Keys.empty() || !Unreadable.empty() || !Rule.empty(); }
};

// Adds the key of one .pub file; false (and the file in Unreadable) when it is none.
bool AddKeyFile(TrustStore& store, const std::string& path);
// The *.pub files of a folder, in name order; none for a folder that does not exist.
std::vector<std::string> KeyFilesOf(const std::string& folder);
// Adds the key of every file of KeyFilesOf(folder).
void AddKeyFolder(TrustStore& store, const std::string& folder);

// One signed file of a package, as its check found it.
struct SignedFile {
  std::string Path;  // the package file (descriptor, image or archive)
  bool HasSignature = false;
  std::string KeyId;  // the signature's key id
  std::string TrustedComment;
  SignatureFile Signature;  // as read, for the verification
  PublicKey Key;            // the trusted key of that id, once found
};

// What the check of a whole package found.
enum class SignatureState {
  Unsigned,     // no file of it has a signature
  Verified,     // every file is signed by a trusted key and is as signed
  NotVerified,  // signed, but no key is trusted here: nothing could be checked
  Refused,      // see Failure
  Pending,      // every file is signed by a trusted key; the files are still to be verified
};
struct PackageSignature {
  SignatureState State = SignatureState::Unsigned;
  std::vector<SignedFile> Files;
  // Refused: "Package is not signed!" or "Package signature is not valid!", and why.
  std::string Failure;
  std::string Reason;
};

inline constexpr const char* kNotSigned = "Package is not signed!";
inline constexpr const char* kSignatureNotValid = "Package signature is not valid!";

// Checks the package's files (an archive alone, or a descriptor and its image) against their
// signatures beside them (F.minisig) and the trusted keys. Where the store checks, every file
// must carry a good signature by one of its keys, or the package is Refused (allowUnsigned
// lets a package with no signature at all pass as Unsigned); where it does not, a signature
// is only read (NotVerified), and an unsigned package passes. A signature file that cannot be
// read is Refused either way.
PackageSignature CheckPackageSignature(const std::vector<std::string>& files, const TrustStore& trusted,
                                       bool allowUnsigned);

// The check in two parts, so that the files are verified in the bytes that the run reads: the
// signatures and the keys, which reads no package file (Pending where the files are left to
// verify), then the files' bytes against them, contents[i] being the bytes of Files[i] as read
// (nullptr: not read). Pending becomes Verified or Refused; any other state is left as it is.
PackageSignature ReadPackageSignature(const std::vector<std::string>& files, const TrustStore& trusted,
                                      bool allowUnsigned);
void VerifyPackageSignature(PackageSignature& signature, const std::vector<const std::vector<uint8_t>*>& contents);

}  // namespace korvane
