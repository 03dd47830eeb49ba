/*
 * Replays a descriptor line by line through the reader's own InterpretLine and ApplyLine and turns
 * what the reader drops, alters or refuses into warnings. LintDescriptor splits a text and hands
 * the lines to LintLines; LintPackage takes its lines from the package reader and also looks up
 * the image. Both paths feed a Linter, which needs the lines in order from number 1 and a single
 * Finish at the end. Meanwhile it gathers the parameter set and the line that set each key, and
 * Finish checks that set as a whole before it sorts and hands out the warnings.
 */
#include "package/Lint.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "package/ImageFile.h"
#include "package/LineSplitter.h"
#include "package/Package.h"
#include "package/Refusals.h"
#include "package/Rules.h"
#include "package/UnitData.h"
#include "protocol/AnswerWait.h"
#include "protocol/Commands.h"

namespace korvane {
namespace {

// For the messages about removed characters. The reader keeps "=" too, but as the separator it can
// be part of neither a key nor a value.
const char* const kKeptChars = "letters, digits, \"-\", \".\" and \"_\"";

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// it.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Meant for bus addresses: 250 gives "0xFA". The buffer holds seven characters and the end mark,
// and snprintf cuts off anything longer.
std::string Hex(int64_t address) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(address));
  return text;
}

// The version in a file name, as "1.2" at the end of its stem ("fw_1.2.ini", "fw-v1.2.zip",
// "1.2.ini"); false when the name carries none.
bool VersionInName(const std::string& path, int64_t* major, int64_t* minor) {
  const size_t slash = path.find_last_of("/\\");
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last extension goes, so "1.2.ini" leaves "1.2" and the version's own dot survives.
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  // The version must end the stem and start it or follow a character that is no letter, digit or
  // dot. So "fw_1.2" matches, while "fw1.2" and "fw_1.2.3" do not. At most three digits a part
  // also keeps std::stoll below from overflowing. Being static, the pattern is compiled once.
  static const std::regex kVersion(R"((?:^|[^0-9A-Za-z.])[vV]?([0-9]{1,3})\.([0-9]{1,3})$)");
  std::smatch m;
  if (!std::regex_search(stem, m, kVersion)) return false;
  *major = std::stoll(m[1].str());
  *minor = std::stoll(m[2].str());
  return true;
}

// Holds the state of one pass over one descriptor. Line reports what is wrong with a single line
// and stores its value; Finish adds what only the complete set can show. Callers may add findings
// of their own through Warn, with Params and LineOf to base them on, as long as they do so before
// Finish.
class Linter {
 public:
  explicit Linter(const LintNames& names) : names_(names) {}

  // One line; false once the reading would stop there (a value out of range).
  bool Line(uint64_t number, std::string_view raw) {
    // The reader drops these three bytes as characters it does not keep. Left in raw, they would
    // make the first key look altered and bring a false KeyCharactersRemoved warning.
    if (number == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);  // a byte-order mark
    const LineReading r = InterpretLine(raw);
    const std::string_view trimmed = Trim(raw);
    switch (r.What) {
      case LineReading::Outcome::Comment: {
        // A line is reported only if a "=" stands before the ";". "NUM_DEV=2 ; two" loses a
        // setting and is warned about; "; NUM_DEV=2" is a plain comment and passes quietly.
        const std::string before = Kept(raw.substr(0, raw.find(';')));
        if (before.find('=') != std::string::npos)
          Warn(number, LintCode::LineIgnored, {},
               "line ignored, so " + Quote(before) +
                   " is not read: a \";\" anywhere drops the whole line; put the comment on a line of its own");
        return true;
      }
      case LineReading::Outcome::Section:
        // A true section line starts with "[" and is dropped without a word. Brackets further in,
        // as in "BIN_FILE=a[1].bin", cost the user a setting and are reported.
        if (trimmed.empty() || trimmed.front() != '[')
          Warn(number, LintCode::LineIgnored, {}, "line ignored: a \"[\" before a \"]\" makes it a section line");
        return true;
      case LineReading::Outcome::NoEquals:
        // Blank lines and lines starting with "#" stay quiet. The test of r.Text must come first:
        // a kept character in it proves that trimmed is not empty, which front() needs.
        if (!r.Text.empty() && trimmed.front() != '#')
          Warn(number, LintCode::LineIgnored, {}, "line ignored: it has no \"=\"");
        return true;
      case LineReading::Outcome::SecondEquals:
        Warn(number, LintCode::LineIgnored, {}, "line ignored: a second \"=\" in the value");
        return true;
      case LineReading::Outcome::NoKey: NoKey(number, r); return true;
      case LineReading::Outcome::Stored: break;
    }
    return Stored(number, raw, r);
  }

  std::vector<LintWarning> Finish() {
    PackageWide();
    std::stable_sort(warnings_.begin(), warnings_.end(), [](const LintWarning& a, const LintWarning& b) {
      return (a.Line == 0 ? UINT64_MAX : a.Line) < (b.Line == 0 ? UINT64_MAX : b.Line);
    });
    // Moves the list out, so Finish is to be called once, after the last Warn.
    return std::move(warnings_);
  }

  const PackageParameters& Params() const { return params_; }
  // The line that last set key, or 0 when none did.
  uint64_t LineOf(std::string_view key) const {
    // The 0 for a key that was never set doubles as the test for "not given" in the package-wide
    // checks, and as the line of a warning it places that warning at the end.
    const auto it = lines_.find(std::string(key));
    return it == lines_.end() ? 0 : it->second;
  }
  void Warn(uint64_t line, LintCode code, std::string key, std::string text) {
    warnings_.push_back({line, code, std::move(key), std::move(text)});
  }

 private:
  static std::string Kept(std::string_view s) {
    std::string kept;
    for (char c : s)
      if (IsKeptInDescriptor(static_cast<unsigned char>(c))) kept.push_back(c);
    return kept;
  }

  static std::string WrittenKey(const LineReading& r) { return r.Text.substr(0, r.Text.find('=')); }

  // A key of the table that matches written without regard to case, or empty.
  static std::string_view KeyInOtherCase(std::string_view written) {
    // An exact match is skipped, since only a difference in case is of interest. The casts to
    // unsigned char are needed because std::toupper is undefined for negative values.
    for (std::string_view key : DescriptorKeys()) {
      if (key.size() != written.size() || key == written) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i)
        same = std::toupper(static_cast<unsigned char>(key[i])) == std::toupper(static_cast<unsigned char>(written[i]));
      if (same) return key;
    }
    return {};
  }

  std::string NotANumber(const std::string& key, const std::string& value) const {
    return key + ": " + Quote(value) + " is not a number";
  }

  // Tells apart why no key was stored, the most specific reason first. A key whose value did not
  // convert is a known key, so it has to be caught before the tests for unknown ones.
  void NoKey(uint64_t number, const LineReading& r) {
    const std::string written = WrittenKey(r);
    if (written.empty()) {
      Warn(number, LintCode::LineIgnored, {}, "line ignored: no key before the \"=\"");
    } else if (!r.NotNumbers.empty()) {
      const std::string key = r.NotNumbers.front();
      // The value shown is the one held so far: after "NUM_DEV=3", a line "NUM_DEV=x" is reported
      // with "NUM_DEV stays 3".
      Warn(number, LintCode::NotANumber, key,
           NotANumber(key, r.Value) + "; the line is ignored and " + key + " stays " + KeyValueText(params_, key));
    } else if (const std::string_view key = KeyInOtherCase(written); !key.empty()) {
      Warn(number, LintCode::UnknownKey, {},
           "unknown key " + Quote(written) + " (keys are written in capitals: " + std::string(key) + "); line ignored");
    } else {
      Warn(number, LintCode::UnknownKey, {}, "unknown key " + Quote(written) + "; line ignored");
    }
  }

  // Compares the line as typed with what the reader made of it, then applies it. Returns false
  // when the value is out of range, which ends the pass just as it ends the run's reading.
  bool Stored(uint64_t number, std::string_view raw, const LineReading& r) {
    const std::string key = r.Key;
    const std::string written = WrittenKey(r);
    // A stored line has a "=" in its kept text and therefore in raw, so eq is a real position and
    // eq + 1 stays within the text.
    const size_t eq = raw.find('=');
    const std::string_view rawKey = Trim(raw.substr(0, eq));
    const std::string_view rawValue = Trim(raw.substr(eq + 1));

    // The stored key can differ from the written one in two ways: the written key was a numeric
    // one whose value did not convert, so the reader went on to another key name within the line,
    // or the written name merely contains a key.
    if (written != key) {
      if (std::find(r.NotNumbers.begin(), r.NotNumbers.end(), written) != r.NotNumbers.end())
        Warn(number, LintCode::NotANumber, written,
             NotANumber(written, r.Value) + "; the line is read as " + key + "=" + r.Value + " instead");
      else
        Warn(
            number, LintCode::KeyMisread, key,
            Quote(written) + " is read as the key " + key + ": the first key name found anywhere in the line takes it");
    } else if (rawKey != written) {
      Warn(number, LintCode::KeyCharactersRemoved, key,
           Quote(rawKey) + " is read as the key " + key + ": every character but " + kKeptChars + " is removed");
    }
    // Shows silent changes to a value: "BIN_FILE=my fw.bin" is read as "myfw.bin". Blanks around
    // the value are trimmed first and so are not reported.
    if (rawValue != r.Value)
      Warn(number, LintCode::ValueCharactersRemoved, key,
           key + " is read as " + Quote(r.Value) + ", not " + Quote(rawValue) + ": every character but " + kKeptChars +
               " is removed");
    if (KindOfKey(key) == KeyKind::Flag && r.Value != "Y" && r.Value != "y" && r.Value != "N" && r.Value != "n")
      Warn(number, LintCode::FlagReadsNo, key, key + ": " + Quote(r.Value) + " reads as N (only Y or y mean yes)");

    // Must run before lines_ is updated below, or the line would find itself as the earlier one.
    if (const uint64_t earlier = LineOf(key); earlier != 0)
      Warn(number, LintCode::KeyRepeated, key,
           key + " is given again (first on line " + std::to_string(earlier) + "); this line wins");

    std::string error;
    // Applying the line with the reader's own function keeps params_ equal to what a run would
    // hold at this point. On failure the line is not entered in lines_.
    if (!ApplyLine(params_, r, &error)) {
      Warn(number, LintCode::ValueOutOfRange, key,
           key + ": " + Quote(r.Value) + " is out of range: the package is refused (\"" + error + "\")");
      return false;
    }
    lines_[key] = number;
    return true;
  }

  // The values that a run will change or refuse, and the version in the file names.
  void PackageWide() {
    const PackageParameters& p = params_;
    const uint64_t numDevLine = LineOf("NUM_DEV");
    // The bound comes first, so Devices is reached only with a nonzero count that the run accepts,
    // which also keeps its loop short.
    if (!RuleOf(Bound::Devices).Holds(p)) {
      Refused(numDevLine, RuleOf(Bound::Devices));
    } else if (p.NUM_DEV == 0) {
      Warn(numDevLine, LintCode::NoDevice, "NUM_DEV",
           std::string(numDevLine ? "NUM_DEV is 0" : "NUM_DEV is not given") +
               ": no device to program: the run refuses the package (\"No device to program!\")");
    } else {
      Devices(numDevLine);
    }

    for (Bound bound : {Bound::BytesPerPayload, Bound::PayloadsPerPacket}) {
      const ValueRule& rule = RuleOf(bound);
      // Only values that the descriptor gives are reported here; a key left out holds its default.
      if (const uint64_t line = LineOf(rule.Key); line != 0 && !rule.Holds(p)) Refused(line, rule);
    }
    if (const uint64_t line = LineOf("AUTO_RESET_TIME_OUT"); line != 0 && p.AUTO_RESET_TIME_OUT < kResetWaitFloorMs)
      Warn(line, LintCode::ResetTimeRaised, "AUTO_RESET_TIME_OUT",
           "AUTO_RESET_TIME_OUT=" + std::to_string(p.AUTO_RESET_TIME_OUT) + " is raised to the floor of " +
               std::to_string(kResetWaitFloorMs) + ": the run waits " + std::to_string(kResetWaitFloorMs) + " ms");
    if (p.SEND_WRITE_FLASH_COMM && p.WR_FLASH_TIME_OUT == 0) {
      const uint64_t given = LineOf("WR_FLASH_TIME_OUT");
      // If the time is missing, the warning points at the flag that makes it matter.
      Warn(given ? given : LineOf("SEND_WRITE_FLASH_COMM"), LintCode::WriteFlashTimeZero, "WR_FLASH_TIME_OUT",
           std::string(given ? "WR_FLASH_TIME_OUT=0" : "WR_FLASH_TIME_OUT is not given (0 ms)") +
               " with SEND_WRITE_FLASH_COMM=Y: no device can answer in 0 ms, so the run fails at the end of "
               "write flash (\"" +
               StepOf(Step::WriteFlashExit).FailureText + "\")");
    }
    AnswerWaits();
    UnitData();
    Version(names_.PackageFile);
    if (!names_.DescriptorName.empty()) Version(names_.DescriptorName);
  }

  // An answer wait that the run takes but that cannot hold a status answer. A wait of 0 ms
  // has its own warning above; one below 0 is refused by the run.
  void AnswerWaits() {
    for (const AnswerWaitKey& key : AnswerWaitKeys()) {
      const int64_t ms = key.WaitMs(params_);
      // Skips waits that these parameters do not use, waits of 0 or less, and waits long enough
      // for a status answer.
      if (!key.Used(params_) || ms <= 0 || AnswerFits(ms, kStatusAnswerBytes)) continue;
      Warn(LineOf(key.Key), LintCode::AnswerWaitTooShort, key.Key,
           std::string(key.Key) + "=" + std::to_string(ms) + " with " + key.UsedWhen +
               " is too short for an answer: a wait takes one byte each " + std::to_string(kAnswerPollMs) +
               " ms, so a status answer (" + std::to_string(kStatusAnswerBytes) + " bytes) needs at least " +
               std::to_string(ShortestWaitFor(kStatusAnswerBytes)) + " ms; the run fails at that step (\"" +
               StepOf(key.Of).FailureText + "\")");
    }
  }

  // The slot of each board's bytes: what validation refuses, and a key that its format
  // does not read.
  void UnitData() {
    const PackageParameters& p = params_;
    // The failure names the key at fault. If the descriptor does not give that key, the text says
    // so and the warning counts as package-wide.
    if (std::optional<PackageFailure> failure = UnitSlotFailure(p)) {
      const std::string value = KeyValueText(p, failure->Key);
      Warn(LineOf(failure->Key), LintCode::ValueRefused, failure->Key,
           failure->Key + (LineOf(failure->Key) ? "=" + value : std::string(" is not given")) +
               ": the run refuses the package (\"" + failure->Message + "\")");
      return;
    }
    if (const uint64_t line = LineOf("UNIT_DATA_BASE"); line != 0 && p.UNIT_DATA_FORMAT != "mac")
      Warn(line, LintCode::UnitDataUnused, "UNIT_DATA_BASE",
           "UNIT_DATA_BASE is read only with UNIT_DATA_FORMAT=mac: the run writes no address from it");
  }

  // A value outside its rule, which the run refuses.
  void Refused(uint64_t line, const ValueRule& rule) {
    Warn(line, LintCode::ValueRefused, rule.Key,
         std::string(rule.Key) + "=" + std::to_string(rule.Value(params_)) + " is outside " + rule.Bound +
             ": the run refuses the package (\"" + rule.Message + "\")");
  }

  // Walks the addresses that the run would compute and stops at the first one worth a warning, so
  // a bad increment is not reported again for each further device.
  void Devices(uint64_t numDevLine) {
    const PackageParameters& p = params_;
    // A missing ADD_INCR has no line to show, so the warning goes to the line of NUM_DEV, which
    // asks for the further devices.
    const uint64_t incrLine = LineOf("ADD_INCR") ? LineOf("ADD_INCR") : numDevLine;
    // Starts at 2 because the first device has RX_ADD itself. With RX_ADD=200 and ADD_INCR=60,
    // device 2 gets 200 + 60 x 1 = 260, which is past 255.
    for (int32_t d = 2; d <= p.NUM_DEV; ++d) {
      const int64_t address = DeviceAddress(p.RX_ADD, p.ADD_INCR, d);
      // Has to precede the test for reserved addresses, which has no upper limit of its own and
      // would take an address past 255 as well.
      if (!IsBusAddress(address)) {
        Warn(incrLine, LintCode::AddressOutOfRange, "ADD_INCR",
             "device " + std::to_string(d) + " would get the address " + std::to_string(address) +
                 ", outside 0..255: the run refuses the package (\"" + refusals::kAddressOutOfRange + "\")");
        return;
      }
      if (address >= kBroadcastAddress) {
        Warn(incrLine, LintCode::ReservedAddress, "ADD_INCR",
             "device " + std::to_string(d) + " gets the address " + Hex(address) + ", which RX_ADD may not have (" +
                 kReservedAddresses + "): the run sends to it all the same");
        return;
      }
    }
    if (p.ADD_INCR == 0 && p.NUM_DEV > 1)
      Warn(incrLine, LintCode::SameAddress, "ADD_INCR",
           "ADD_INCR=0: all " + std::to_string(p.NUM_DEV) + " devices have the address " + Hex(p.RX_ADD) +
               ", so the device there is programmed " + std::to_string(p.NUM_DEV) + " times");
  }

  void Version(const std::string& name) {
    int64_t major = 0, minor = 0;
    if (!VersionInName(name, &major, &minor)) return;
    const int32_t version = params_.Version;
    // The package version is one number with the major part above the low byte: "1.2" in a name is
    // 1 x 256 + 2 = 258. A name without a version is never compared.
    if (major * 256 + minor == version) return;
    // The later of the two lines completed the version; with neither given this is 0, a
    // package-wide warning.
    const uint64_t line = std::max(LineOf("VERSION_0"), LineOf("VERSION_1"));
    const size_t slash = name.find_last_of("/\\");
    Warn(line, LintCode::VersionInName, {},
         "the package version is " + VersionText(version) + " (VERSION_0, VERSION_1), but the name " +
             Quote(slash == std::string::npos ? name : name.substr(slash + 1)) + " says " + std::to_string(major) +
             "." + std::to_string(minor) + ": the run downloads the image all the same");
  }

  // A reference, not a copy: the caller's LintNames must live until Finish, which reads both
  // names.
  const LintNames& names_;
  // Changed only by ApplyLine, so it holds the defaults overlaid with the lines read so far.
  PackageParameters params_;
  // The last line that set each key. A key that is absent was not given, which is not the same as
  // given with its default value.
  std::map<std::string, uint64_t> lines_;
  std::vector<LintWarning> warnings_;
};

}  // namespace

std::vector<LintWarning> LintLines(const std::vector<std::string>& lines, const LintNames& names) {
  Linter linter(names);
  uint64_t number = 0;
  // An out-of-range value ends the loop, but Finish still runs and judges the values gathered up
  // to there.
  for (const std::string& line : lines)
    if (!linter.Line(++number, line)) break;
  return linter.Finish();
}

std::vector<LintWarning> LintDescriptor(std::string_view descriptor, const LintNames& names) {
  // Without a byte 26, find gives npos and the whole text is kept.
  if (names.CtrlZEnds) descriptor = descriptor.substr(0, descriptor.find('\x1A'));
  std::vector<std::string> lines;
  LineSplitter splitter;
  // Copies each line, because the view points into the splitter's buffer, which is cleared after
  // the call. Empty lines are kept too, so the numbers match those in an editor.
  const auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  splitter.Feed(descriptor.data(), descriptor.size(), keep);
  // Without this, a last line that has no line end would be lost.
  splitter.Finish(keep);
  return LintLines(lines, names);
}

std::string LintWarningLine(const std::string& packagePath, const std::string& descriptorName,
                            const LintWarning& warning) {
  std::string text = descriptorName.empty() ? packagePath : packagePath + "(" + descriptorName + ")";
  if (warning.Line != 0) text += ":" + std::to_string(warning.Line);
  return text + ": warning: " + warning.Text;
}

Result<LintReport> LintPackage(const PackageFile& file, const std::string& binFile) {
  // A file of neither kind is not read here; it goes on with no bytes, and the descriptor reader
  // decides what comes of it.
  if (!file.IsZipFile && !file.IsIniFile) return LintPackage(file, std::vector<uint8_t>(), binFile);
  const Result<std::vector<uint8_t>> bytes = ReadPackageBytes(file);
  if (!bytes) return bytes.Failure();
  return LintPackage(file, bytes.Value(), binFile);
}

Result<LintReport> LintPackage(const PackageFile& file, const std::vector<uint8_t>& bytes, const std::string& binFile) {
  LintReport report;
  // The lines once more, for their numbers: a descriptor is at most 1 MiB.
  std::vector<std::string> lines;
  DescriptorSource source;
  // The lines are collected before any is linted, because the names for the Linter include the
  // archive entry that this reading puts into source.
  const Result<DescriptorLines> read = ForEachDescriptorLine(
      file, bytes,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      },
      &source);
  if (!read) return read.Failure();  // changed since it was read
  report.Read = true;
  report.DescriptorName = source.EntryName;

  const LintNames names{file.FileName, source.EntryName, file.IsIniFile};
  Linter linter(names);
  uint64_t number = 0;
  for (const std::string& line : lines)
    if (!linter.Line(++number, line)) break;

  const PackageParameters& p = linter.Params();
  const uint64_t binLine = linter.LineOf("BIN_FILE");
  const ImageLookup image = LookUpImage(file, bytes, binFile);
  // A near name tells the user what went wrong. An image that is missing with nothing close to it
  // gets no warning here.
  if (!image.Found && !image.NearNames.empty()) {
    if (file.IsIniFile)
      linter.Warn(binLine, LintCode::ImageNameCase, "BIN_FILE",
                  "BIN_FILE " + Quote(p.BIN_FILE) + " is not in the package's folder; only " +
                      Quote(image.NearNames.front()) + " differs in letter case: the run refuses the package (\"" +
                      refusals::kNoImageFile + "\")");
    else
      linter.Warn(binLine, LintCode::ImageInFolder, "BIN_FILE",
                  "BIN_FILE " + Quote(p.BIN_FILE) + " names no entry at the top of the archive; " +
                      Quote(image.NearNames.front()) +
                      " lies in a folder and cannot be named: the run refuses the package "
                      "(\"" +
                      refusals::kNoPackets + "\")");
  }
  // The bytes one packet carries, worked out only when both factors are within their rules; 0
  // means unknown and skips the packet count, which would otherwise divide by it.
  const int64_t capacity = RuleOf(Bound::BytesPerPayload).Holds(p) && RuleOf(Bound::PayloadsPerPacket).Holds(p)
                               ? p.BYTE_x_PAYL * p.PAYL_x_PCK
                               : 0;
  if (image.Found && capacity > 0) {
    // Rounds up: with 250 bytes a packet, 1000 bytes give 1249 / 250 = 4 packets and 1001 bytes
    // give 1250 / 250 = 5. At that size the limit of 65535 packets is reached at 16,383,750 bytes.
    const uint64_t packets = (image.Size + static_cast<uint64_t>(capacity) - 1) / static_cast<uint64_t>(capacity);
    if (packets > kMaxPacketCount)
      linter.Warn(binLine, LintCode::TooManyPackets, "BIN_FILE",
                  "the image (" + std::to_string(image.Size) + " bytes) needs at least " + std::to_string(packets) +
                      " packets of " + std::to_string(capacity) +
                      " bytes, more than the 65535 that the erase command can announce: the run refuses "
                      "the package (\"" +
                      refusals::kTooManyPackets + "\")");
  }
  // Comes after the image warnings so that they are sorted in with the others.
  report.Warnings = linter.Finish();
  return report;
}

}  // namespace korvane
