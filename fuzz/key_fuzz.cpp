// The reader of a trusted key (.pub): ParsePublicKey on the bytes, and the same file taken
// from a folder of trusted keys.
//
// Input: the key file's bytes.
//
// What must always hold: a key that reads has an id of at most 16 upper-case hex digits, with
// no leading zero, and the
// folder takes exactly the keys that read, naming every other .pub file as unreadable, so
// that a damaged key never turns the check of signatures off; nothing escapes.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "package/Signature.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Scratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<PublicKey> key = ParsePublicKey(text, &error);
  FUZZ_REQUIRE(key.has_value() == error.empty());
  if (key) {
    const std::string id = KeyIdText(key->Id);
    FUZZ_REQUIRE(!id.empty() && id.size() <= 16 && (id.size() == 1 || id[0] != '0'));
    for (char c : id)
      FUZZ_REQUIRE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(static_cast<unsigned char>(c)));
  }
  const std::string path = scratch.Write("station.pub", data, size);
  TrustStore store;
  AddKeyFolder(store, path.substr(0, path.rfind('/')));
  FUZZ_REQUIRE(store.Keys.size() == (key ? 1u : 0u));
  FUZZ_REQUIRE(store.Unreadable.size() == (key ? 0u : 1u));
  FUZZ_REQUIRE(store.Checks());
  if (key) FUZZ_REQUIRE(store.Keys[0].Id == key->Id && store.Keys[0].Key == key->Key);
  return 0;
}
