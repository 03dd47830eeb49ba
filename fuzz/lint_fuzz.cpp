// The reader of korvane-cli --lint: LintDescriptor on the descriptor's bytes, and (for one
// input in two) the whole --lint path on a .ini package written from them.
//
// Input: an option byte (bit 0: a byte 26 ends the text, bit 1: also run LintPackage), a
// length byte L (L % 33 bytes of package file name follow, to meet the version-in-name
// check), then the descriptor.
//
// What must always hold: the warnings come in line order, the package-wide ones last, each
// with a text and a line that exists; the lint of the bytes equals the lint of the same
// text split into lines apart from the code under test; the --lint path refuses only with an
// error shown, and nothing escapes as an unexpected error.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "core/Session.h"
#include "package/Lint.h"
#include "programming/Run.h"
#include "package/Package.h"
#include "support/MemoryPort.h"

using namespace korvane;

namespace {

// Lines at CR LF, LF or CR; a last line without its end counts, an empty one does not.
std::vector<std::string> OwnLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool Same(const std::vector<LintWarning>& a, const std::vector<LintWarning>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Line != b[i].Line || a[i].Text != b[i].Text) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Scratch scratch;
  if (size < 2) return 0;
  const bool ctrlZEnds = data[0] & 1;
  const bool wholePath = data[0] & 2;
  const size_t nameLength = std::min<size_t>(data[1] % 33, size - 2);
  const std::string name(reinterpret_cast<const char*>(data + 2), nameLength);
  const std::string_view descriptor(reinterpret_cast<const char*>(data + 2 + nameLength), size - 2 - nameLength);

  LintNames names;
  names.PackageFile = name + ".ini";
  names.CtrlZEnds = ctrlZEnds;
  const std::vector<LintWarning> warnings = LintDescriptor(descriptor, names);

  const std::string_view text = ctrlZEnds ? descriptor.substr(0, descriptor.find('\x1A')) : descriptor;
  const std::vector<std::string> lines = OwnLines(text);
  uint64_t last = 0;
  bool packageWide = false;
  for (const LintWarning& w : warnings) {
    FUZZ_REQUIRE(!w.Text.empty());
    FUZZ_REQUIRE(w.Line <= lines.size());
    if (w.Line == 0) {
      packageWide = true;
    } else {
      FUZZ_REQUIRE(!packageWide && w.Line >= last);
      last = w.Line;
    }
  }
  FUZZ_REQUIRE(Same(LintLines(lines, names), warnings));

  if (wholePath) {
    const std::string ini =
        scratch.Write("fw.ini", reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size());
    test::RecordingOperator op;
    test::MemoryPort port;
    Session session(op, port);
    ChoosePackage(session, ini);
    PackageCheck found;
    CheckPackageOnce(session, [&found](const PackageCheck& check) { found = check; });
    FUZZ_REQUIRE(!fuzz::ReportedError(op, "Unexpected error"));
    FUZZ_REQUIRE(found.Reached >= CheckStep::Linted || fuzz::AnyError(op));
    for (const LintWarning& w : found.Package.Warnings) FUZZ_REQUIRE(!w.Text.empty());
    FUZZ_REQUIRE(port.Writes.empty() && !port.IsOpen);
  }
  return 0;
}
