/*
 * Checks minisign signatures of a package's files against a store of trusted public keys. The work
 * has two halves: ReadPackageSignature parses each file's .minisig and finds its key, leaving the
 * state Pending, and VerifyPackageSignature then checks the files' bytes and settles on Verified
 * or Refused. Between them the caller can read the contents itself; CheckPackageSignature does
 * both halves in one call. Two signatures are checked per file, one over the content and one that
 * ties the trusted comment to it. Parsing errors come back as text that ends up in the reason
 * shown.
 */
#include "package/Signature.h"

#include <sodium.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "package/FileNames.h"
#include "package/Package.h"

namespace korvane {

namespace {

// The closing space is part of both prefixes: a line must begin with exactly this text, and what
// follows it is the comment.
constexpr const char* kUntrusted = "untrusted comment: ";
constexpr const char* kTrusted = "trusted comment: ";
// minisign's own limits on a line; a longer one is no minisign file.
constexpr size_t kMaxLine = 8192;
constexpr size_t kBlock = 64 * 1024;

// sodium_init gives 0 the first time, 1 when it has already run and -1 on failure, hence >= 0. The
// static runs it once, even with several threads, and a failure is remembered for the rest of the
// run.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's text as lines without their line ends (a CR before the LF too).
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, so the caller's string must outlive them.
  std::vector<std::string_view> lines;
  // Eight lines are more than either format uses, so a long file is not split to its end. A
  // closing line feed adds no empty line: "a\r\nb\n" gives "a" and "b".
  while (!text.empty() && lines.size() < 8) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Exactly size bytes of standard base64 (padding as minisign writes it), or false.
bool Base64(std::string_view text, uint8_t* out, size_t size) {
  if (text.size() > kMaxLine || !SodiumReady()) return false;
  // libsodium's decoder takes some bytes beyond the alphabet for letters of it: one text, one
  // reading.
  const auto inAlphabet = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  if (!std::all_of(text.begin(), text.end(), inAlphabet)) return false;
  size_t length = 0;
  const char* end = nullptr;
  // Given a place for end, the decoder may stop early and still report success, which is why the
  // return below also compares end with the end of the text.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) !=
      0)
    return false;
  // Both checks are needed: the exact length refuses a short key or signature, and the end
  // position refuses anything left over. For 42 bytes the text is 56 characters, for 74 bytes 100.
  return length == size && end == text.data() + text.size();
}

// Returns false so that it can close a bool function; the parsers write "Fail(...), std::nullopt",
// where the comma drops the false and returns the empty optional. A null error is allowed.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream file(FileSystemPath(path), std::ios::binary);
  if (!file) return std::nullopt;
  // Room for four lines of the longest kind and one byte more, 32769 in all; no more than that is
  // read, however large the file is.
  std::string text(kMaxLine * 4 + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The read normally runs into the end of the file and sets the stream's fail state, so the
  // count, not the state, tells how much arrived. An empty file gives an empty text, which the
  // parsers refuse.
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(FileSystemPath(path), ec);
}

// BLAKE2b with a 64-byte digest and no key, as minisign prehashes. libcrypto's runs about twice
// as fast as libsodium's here, which lets a package's verification hide behind its reading;
// Windows has no libcrypto in this build and takes libsodium's.
class Blake2b512 {
 public:
#ifdef _WIN32
  // BYTES_MAX is 64, the digest length that minisign signs. A different length would give a wholly
  // different digest, not a shorter piece of this one.
  Blake2b512() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  bool Update(const uint8_t* bytes, size_t count) {
    return crypto_generichash_update(&state_, bytes, static_cast<unsigned long long>(count)) == 0;
  }
  std::optional<std::vector<uint8_t>> Final() {
    std::vector<uint8_t> digest(crypto_generichash_BYTES_MAX);
    if (crypto_generichash_final(&state_, digest.data(), digest.size()) != 0) return std::nullopt;
    return digest;
  }

 private:
  crypto_generichash_state state_;
#else
  Blake2b512() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // A constructor cannot return a failure, so it is kept in ok_, and Update and Final then
    // refuse. The context is tested first, as it may be null when memory runs out.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  bool Update(const uint8_t* bytes, size_t count) { return ok_ && EVP_DigestUpdate(context_.get(), bytes, count) == 1; }
  std::optional<std::vector<uint8_t>> Final() {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The length check makes sure that exactly 64 bytes are handed on to the signature check.
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != 64) return std::nullopt;
    digest.resize(length);
    return digest;
  }

 private:
  // Holds the context with its own free function, so it is released on the failure paths as well.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  bool ok_ = false;
#endif
};

// The file's bytes whole; nullopt when unreadable or larger than any package file may be (a
// legacy signature signs the file itself, so it is read whole: never without a bound).
std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  std::ifstream file(FileSystemPath(path), std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<uint8_t> block(kBlock);
  std::vector<uint8_t> whole;
  while (file) {
    file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    // The last block is usually short; gcount keeps the stale bytes behind it out of the result.
    // After that read the stream is no longer good and the loop ends.
    whole.insert(whole.end(), block.begin(), block.begin() + file.gcount());
    // Tested after each block, so memory goes at most one block of 64 KiB past the limit before
    // the file is given up.
    if (whole.size() > kMaxArchiveBytes) return std::nullopt;
  }
  // Both the end of the file and a read error end the loop; only bad() tells the error, which must
  // not pass for a shorter file.
  if (file.bad()) return std::nullopt;
  return whole;
}

std::string List(const std::vector<PublicKey>& keys) {
  std::string text;
  for (const PublicKey& key : keys) text += (text.empty() ? "" : ", ") + KeyIdText(key.Id);
  return text;
}

}  // namespace

// The id is stored with its lowest byte first, so the loop starts at id[7]: the bytes 34 12 00 00
// 00 00 00 00 (in hex) give "1234". The buffer holds 16 digits and the closing zero.
std::string KeyIdText(const std::array<uint8_t, 8>& id) {
  uint64_t number = 0;
  for (size_t i = 8; i-- > 0;) number = number << 8 | id[i];
  // As minisign writes it in the key's comment: no leading zeros.
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(number));
  return text;
}

// The 42 decoded bytes are 2 of algorithm, 8 of key id and 32 of key. Source is not set here, as
// the text does not tell where it came from; AddKeyFile fills it in.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* error) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() < 2 || lines[0].rfind(kUntrusted, 0) != 0)
    return Fail(error, "no \"untrusted comment:\" line followed by the key"), std::nullopt;
  uint8_t raw[2 + 8 + 32];
  if (!Base64(lines[1], raw, sizeof raw)) return Fail(error, "the key is not 42 bytes of base64"), std::nullopt;
  if (raw[0] != 'E' || raw[1] != 'd') return Fail(error, "the key is not an Ed25519 key (\"Ed\")"), std::nullopt;
  PublicKey key;
  std::copy(raw + 2, raw + 10, key.Id.begin());
  std::copy(raw + 10, raw + 42, key.Key.begin());
  return key;
}

// Needs four lines in fixed order: untrusted comment, signature, trusted comment, global
// signature. Nothing is verified yet, so even TrustedComment is only text until VerifyBytes has
// answered Good. Further lines are ignored.
std::optional<SignatureFile> ParseSignature(std::string_view text, std::string* error) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() < 4) return Fail(error, "it has fewer than the four lines of a signature"), std::nullopt;
  if (lines[0].rfind(kUntrusted, 0) != 0)
    return Fail(error, "its first line is not an \"untrusted comment:\""), std::nullopt;
  uint8_t raw[2 + 8 + 64];
  if (!Base64(lines[1], raw, sizeof raw)) return Fail(error, "the signature is not 74 bytes of base64"), std::nullopt;
  SignatureFile sig;
  // The two kinds differ only in the case of the second letter: "ED" signs the file's hash, "Ed"
  // the file itself. VerifyBytes picks the message by this flag.
  if (raw[0] == 'E' && raw[1] == 'D')
    sig.Prehashed = true;
  else if (raw[0] == 'E' && raw[1] == 'd')
    sig.Prehashed = false;
  else
    return Fail(error, "the signature is of no known kind (\"ED\" or \"Ed\")"), std::nullopt;
  std::copy(raw + 2, raw + 10, sig.KeyId.begin());
  std::copy(raw + 10, raw + 74, sig.Signature.begin());
  if (lines[2].rfind(kTrusted, 0) != 0)
    return Fail(error, "its third line is not a \"trusted comment:\""), std::nullopt;
  // Stored without its prefix, because the global signature covers only the comment's own text;
  // keeping the prefix would make that check fail.
  sig.TrustedComment = std::string(lines[2].substr(std::string_view(kTrusted).size()));
  if (!Base64(lines[3], sig.GlobalSignature.data(), sig.GlobalSignature.size()))
    return Fail(error, "the global signature is not 64 bytes of base64"), std::nullopt;
  return sig;
}

Verdict VerifyFile(const std::string& path, const SignatureFile& sig, const PublicKey& key) {
  const std::optional<std::vector<uint8_t>> bytes = ReadBytes(path);
  if (!bytes) return Verdict::Unreadable;
  return VerifyBytes(*bytes, sig, key);
}

// Does not compare the key ids: the caller must pass the key that belongs to sig, as with another
// key the answer is ContentChanged though the file is intact. Unreadable here means that the hash
// or the library failed.
Verdict VerifyBytes(const std::vector<uint8_t>& bytes, const SignatureFile& sig, const PublicKey& key) {
  if (!SodiumReady()) return Verdict::Unreadable;
  // A prehashed signature signs the file's BLAKE2b-512, a legacy one the file itself.
  std::vector<uint8_t> message;
  if (sig.Prehashed) {
    Blake2b512 hash;
    if (!hash.Update(bytes.data(), bytes.size())) return Verdict::Unreadable;
    std::optional<std::vector<uint8_t>> digest = hash.Final();
    if (!digest) return Verdict::Unreadable;
    message = std::move(*digest);
  }
  // A reference, so a legacy signature over a large file does not copy it.
  const std::vector<uint8_t>& signedBytes = sig.Prehashed ? message : bytes;
  if (crypto_sign_verify_detached(sig.Signature.data(), signedBytes.data(), signedBytes.size(), key.Key.data()) != 0)
    return Verdict::ContentChanged;
  // The global signature's message is the 64 signature bytes followed by the comment: a comment of
  // 20 characters makes 84 bytes. It is checked after the content, so CommentChanged implies that
  // the content itself matched.
  std::vector<uint8_t> global(sig.Signature.begin(), sig.Signature.end());
  global.insert(global.end(), sig.TrustedComment.begin(), sig.TrustedComment.end());
  if (crypto_sign_verify_detached(sig.GlobalSignature.data(), global.data(), global.size(), key.Key.data()) != 0)
    return Verdict::CommentChanged;
  return Verdict::Good;
}

// A file that fails is kept in Unreadable with its reason, so that a later refusal can tell the
// operator why a key is missing. The text set first stands for a file that could not be read;
// ParsePublicKey replaces it when it fails.
bool AddKeyFile(TrustStore& store, const std::string& path) {
  std::string error = "it cannot be read";
  const std::optional<std::string> text = ReadSmallFile(path);
  std::optional<PublicKey> key = text ? ParsePublicKey(*text, &error) : std::nullopt;
  if (!key) {
    store.Unreadable.push_back(path + " (" + error + ")");
    return false;
  }
  key->Source = path;
  store.Keys.push_back(*key);
  return true;
}

// Only names ending in exactly ".pub" count, and a folder that cannot be opened gives an empty
// list. Sorting fixes the order of the keys, and so the order in which messages list them.
std::vector<std::string> KeyFilesOf(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(FileSystemPath(folder), ec))
    if (entry.path().extension() == ".pub") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> names;
  for (const fs::path& file : files) names.push_back(Utf8Text(file));
  return names;
}

// The answer of AddKeyFile can be dropped, since it has already noted a bad file in the store; one
// bad key does not keep the others out.
void AddKeyFolder(TrustStore& store, const std::string& folder) {
  for (const std::string& file : KeyFilesOf(folder)) AddKeyFile(store, file);
}

PackageSignature ReadPackageSignature(const std::vector<std::string>& files, const TrustStore& trusted,
                                      bool allowUnsigned) {
  PackageSignature result;
  const auto refuse = [&](const char* failure, const std::string& reason) {
    result.State = SignatureState::Refused;
    result.Failure = failure;
    result.Reason = reason;
    return result;
  };
  // Built before anything is checked, so that each refusal below can quote what the station
  // trusts, which files were no keys and the store's rule.
  std::string keys = trusted.Keys.empty() ? "none that could be read" : List(trusted.Keys);
  for (const std::string& unreadable : trusted.Unreadable) keys += "; not a key: " + unreadable;
  if (!trusted.Rule.empty()) keys += "; " + trusted.Rule;
  bool anySigned = false;
  for (const std::string& path : files) {
    SignedFile entry;
    entry.Path = path;
    const std::string sigPath = path + ".minisig";
    if (Exists(sigPath)) {
      std::string error = "it cannot be read";
      const std::optional<std::string> text = ReadSmallFile(sigPath);
      const std::optional<SignatureFile> sig = text ? ParseSignature(*text, &error) : std::nullopt;
      // A signature file that is there but cannot be parsed refuses the package even when the
      // store asks for no checks. A missing one is only noted, as whether it matters depends on
      // the rules further down.
      if (!sig)
        return refuse(kSignatureNotValid, sigPath + " cannot be read as a minisign signature: " + error +
                                              ". Get the package and its signature again from its maker.");
      anySigned = true;
      entry.HasSignature = true;
      entry.KeyId = KeyIdText(sig->KeyId);
      entry.TrustedComment = sig->TrustedComment;
      entry.Signature = *sig;
    }
    result.Files.push_back(entry);
  }
  // Without checks the state only reports whether any signature was found; keys are not looked up
  // and nothing becomes Pending.
  if (!trusted.Checks()) {
    result.State = anySigned ? SignatureState::NotVerified : SignatureState::Unsigned;
    return result;
  }
  // allowUnsigned covers a package with no signature at all. As soon as one file is signed, the
  // loop below wants a signature for each of them, so a signed descriptor with an unsigned image
  // is refused.
  if (!anySigned && allowUnsigned) return result;
  for (const SignedFile& file : result.Files)
    if (!file.HasSignature)
      return refuse(kNotSigned, file.Path + " has no signature (" + file.Path +
                                    ".minisig): this station takes only packages signed by a trusted key (" + keys +
                                    "). Get the signed package from its maker.");
  for (SignedFile& file : result.Files) {
    // The id only selects which key to try and proves nothing by itself; the proof is left to
    // VerifyBytes. If two trusted keys share an id, the first in the store is used.
    const auto key = std::find_if(trusted.Keys.begin(), trusted.Keys.end(),
                                  [&](const PublicKey& k) { return k.Id == file.Signature.KeyId; });
    if (key == trusted.Keys.end())
      return refuse(kSignatureNotValid, file.Path + ".minisig is signed by key " + file.KeyId +
                                            ", which this station does not trust (trusted: " + keys + ").");
    file.Key = *key;
  }
  // Pending means that the signatures parsed and their keys are trusted, but no content has been
  // compared with them yet.
  result.State = SignatureState::Pending;
  return result;
}

// contents must follow the order of signature.Files, one pointer per file. Any state but Pending
// is left alone, so the call may be made without asking first whether there is anything to verify.
void VerifyPackageSignature(PackageSignature& signature, const std::vector<const std::vector<uint8_t>*>& contents) {
  if (signature.State != SignatureState::Pending) return;
  const auto refuse = [&](const std::string& reason) {
    signature.State = SignatureState::Refused;
    signature.Failure = kSignatureNotValid;
    signature.Reason = reason;
  };
  for (size_t i = 0; i < signature.Files.size(); ++i) {
    const SignedFile& file = signature.Files[i];
    // A null pointer or a list that is too short counts as unreadable and refuses the package,
    // instead of letting the file go unchecked.
    const std::vector<uint8_t>* bytes = i < contents.size() ? contents[i] : nullptr;
    switch (bytes == nullptr ? Verdict::Unreadable : VerifyBytes(*bytes, file.Signature, file.Key)) {
      // This continue belongs to the for loop and moves on to the next file; the other verdicts
      // return, so the first bad file decides the reason.
      case Verdict::Good: continue;
      case Verdict::ContentChanged:
        return refuse(file.Path + " is not the file that key " + file.KeyId +
                      " signed: its content was changed after signing.");
      case Verdict::CommentChanged:
        return refuse("The trusted comment of " + file.Path + ".minisig (key " + file.KeyId +
                      ") was changed after signing: \"" + file.TrustedComment + "\".");
      case Verdict::Unreadable: return refuse(file.Path + " cannot be read to check its signature.");
    }
  }
  signature.State = SignatureState::Verified;
}

PackageSignature CheckPackageSignature(const std::vector<std::string>& files, const TrustStore& trusted,
                                       bool allowUnsigned) {
  PackageSignature signature = ReadPackageSignature(files, trusted, allowUnsigned);
  std::vector<std::optional<std::vector<uint8_t>>> read;
  std::vector<const std::vector<uint8_t>*> contents;
  // The files are read only if there is something left to verify; an unsigned or already refused
  // package costs no reading here.
  if (signature.State == SignatureState::Pending) {
    for (const std::string& path : files) read.push_back(ReadBytes(path));
    // A second loop on purpose: the pointers lead into read, and adding to read while they are
    // being taken could move its elements and leave them dangling.
    for (const auto& bytes : read) contents.push_back(bytes ? &*bytes : nullptr);
  }
  VerifyPackageSignature(signature, contents);
  return signature;
}

}  // namespace korvane
