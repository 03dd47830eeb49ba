/*
 * Computes SHA-256 in one call or in parts, through CNG on Windows and OpenSSL elsewhere, chosen
 * when compiling. Neither way throws on a failed hash call: Sha256Hex returns an empty string, and
 * the Sha256 class keeps a Failed flag in its State, after which Update does nothing and FinishHex
 * returns an empty string. Parts have to be fed in the order of the data, and a copy takes over
 * the running hash as it stands.
 */
#include "package/Digest.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>

namespace korvane {
namespace {

// The high half of each byte comes first: 0xA5 gives "a5".
std::string LowerHex(const unsigned char* digest, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace

#ifdef _WIN32
// Windows' own SHA-256 (CNG): OpenSSL is no Windows system library.
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  std::unique_ptr<void, void (*)(void*)> algorithmCloser(algorithm,
                                                         [](void* a) { BCryptCloseAlgorithmProvider(a, 0); });
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) return {};
  // Declared after the provider's closer and so run before it: the hash is destroyed while its
  // provider is still open.
  std::unique_ptr<void, void (*)(void*)> hashCloser(hash, [](void* h) { BCryptDestroyHash(h); });
  // CNG takes at most a ULONG at a time.
  constexpr size_t kPart = size_t{1} << 30;
  for (size_t at = 0; at < bytes.size(); at += kPart) {
    const size_t n = std::min(kPart, bytes.size() - at);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), static_cast<ULONG>(n), 0))) return {};
  }
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0))) return {};
  return LowerHex(digest, sizeof digest);
}

struct Sha256::State {
  // A copy's hash is made by the original's provider, which must outlive it: they share it.
  std::shared_ptr<void> Algorithm;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  bool Failed = false;
  // The body runs before the members are released, so the hash goes before this object's share of
  // the provider.
  ~State() {
    if (Hash != nullptr) BCryptDestroyHash(Hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    state_->Failed = true;
    return;
  }
  state_->Algorithm.reset(algorithm, [](void* a) { BCryptCloseAlgorithmProvider(a, 0); });
  state_->Failed = !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &state_->Hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
  state_->Algorithm = other.state_->Algorithm;
  // The original's flag is tested first, so a null handle is not duplicated. A finished original
  // has the flag set too, and its copy starts out failed.
  state_->Failed = other.state_->Failed ||
                   !BCRYPT_SUCCESS(BCryptDuplicateHash(other.state_->Hash, &state_->Hash, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t count) {
  constexpr size_t kPart = size_t{1} << 30;
  // Stops at the first part that fails, since a hash with a gap would be wrong.
  for (size_t at = 0; at < count && !state_->Failed; at += kPart) {
    const size_t n = std::min(kPart, count - at);
    state_->Failed =
        !BCRYPT_SUCCESS(BCryptHashData(state_->Hash, const_cast<PUCHAR>(bytes + at), static_cast<ULONG>(n), 0));
  }
}

std::string Sha256::FinishHex() {
  unsigned char digest[32];
  if (state_->Failed || !BCRYPT_SUCCESS(BCryptFinishHash(state_->Hash, digest, sizeof digest, 0))) return {};
  // Marks the hasher as spent: a second FinishHex returns an empty string, and Update no longer
  // reaches the finished hash.
  state_->Failed = true;
  return LowerHex(digest, sizeof digest);
}
#else
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return LowerHex(digest, length);
}

struct Sha256::State {
  // Has to stay ahead of Failed, whose initial value is read from it.
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  bool Failed = Context == nullptr;
  ~State() { EVP_MD_CTX_free(Context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->Failed) state_->Failed = EVP_DigestInit_ex(state_->Context, EVP_sha256(), nullptr) != 1;
}

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
  // This object's own context may have failed to allocate, so its flag is tested before the copy
  // is tried.
  state_->Failed = state_->Failed || other.state_->Failed ||
                   EVP_MD_CTX_copy_ex(state_->Context, other.state_->Context) != 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t count) {
  // An empty part is skipped, so its pointer may be null.
  if (!state_->Failed && count > 0) state_->Failed = EVP_DigestUpdate(state_->Context, bytes, count) != 1;
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (state_->Failed || EVP_DigestFinal_ex(state_->Context, digest, &length) != 1) return {};
  // Spent from here on; the finished context must not be fed or finished again.
  state_->Failed = true;
  return LowerHex(digest, length);
}
#endif

}  // namespace korvane
