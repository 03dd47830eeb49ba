/*
 * Writes the records of a run: a report with one JSON object per line, and a readable log of the
 * line's traffic. Both go out through LineFile, which guards its stream with a mutex and stops
 * writing after the first loss. RecordedRun ties them together: Open prunes old files, opens a new
 * pair and attaches the writers to a RunRecord, and Close detaches them before freeing them. JSON
 * lines carry UTC times, while traffic lines count microseconds on the steady clock, so RunStarted
 * must come before the traffic it times.
 */
#include "core/RunFiles.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/RunHistory.h"
#include "package/FileNames.h"
#include "protocol/Frame.h"

namespace korvane {
namespace {

// The calendar fields of a time in UTC, thread-safe on both systems.
std::tm UtcFields(std::time_t seconds) {
  std::tm utc{};
#ifdef _WIN32
  // The Windows call takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  return utc;
}

using Json = nlohmann::ordered_json;

// Resolves against the current directory and folds "." and ".." by text alone, so links are not
// followed and the file need not exist. If the directory can't be read, the path comes back as
// given.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(FileSystemPath(path), ec);
  return ec ? path : Utf8Text(full.lexically_normal());
}

// Upper-case pairs with a space between them: the bytes 10 and 255 give "0A FF". A count of 0
// gives an empty string.
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// A JSON line never breaks on bytes that are not UTF-8 (a path in another encoding).
std::string Dump(const Json& object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Opening with "w" empties an existing file. After a failed open file_ stays null, so later writes
// do nothing and error_ holds the path and the system's reason.
LineFile::LineFile(const std::string& path, bool append) : name_(FullPath(path)) {
  file_ = OpenFile(path, append ? "a" : "w");
  if (file_ == nullptr) error_ = name_ + ": " + std::strerror(errno);
}

// Borrows a stream that someone else closes. Being unowned also changes how Lose treats a broken
// pipe.
LineFile::LineFile(std::FILE* stream, std::string name) : file_(stream), owned_(false), name_(std::move(name)) {}

LineFile::~LineFile() {
  if (file_ != nullptr && owned_) std::fclose(file_);
}

std::string LineFile::Error() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool LineFile::Lost() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

// Replaces any earlier note. It runs at most once, at the loss itself; a note set after the loss
// is not called.
void LineFile::OnLost(std::function<void(const std::string&)> note) {
  const std::lock_guard<std::mutex> lock(mutex_);
  note_ = std::move(note);
}

// Call with mutex_ held. It returns the note instead of running it, so that the caller can release
// the lock first. A broken pipe on a borrowed stream only ends the writing: it counts as no loss
// and leaves no error text.
std::function<void(const std::string&)> LineFile::Lose(int error) {
  if (!owned_ && error == EPIPE) {
    readerGone_ = true;
    return nullptr;
  }
  lost_ = true;
  error_ = name_ + ": " + (error != 0 ? std::generic_category().message(error) : std::string("write failed"));
  return note_;
}

// Call with mutex_ released: Error() locks it again, and the note itself may ask for Error() or
// Lost().
void LineFile::Notify(const std::function<void(const std::string&)>& note) {
  if (note) note(Error());
}

void LineFile::WriteLine(const std::string& line) {
  std::function<void(const std::string&)> note;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr || lost_ || readerGone_) return;
    // One write with its newline: on a shared stream (stdout) no other line gets in between.
    const std::string whole = line + '\n';
    // Cleared so that a code left by an earlier call is not blamed for this failure; if it stays
    // 0, Lose writes "write failed".
    errno = 0;
    const bool written = std::fwrite(whole.data(), 1, whole.size(), file_) == whole.size();
    // Flushing after each line hands it to the system at once, so a full disk shows at the line
    // that met it rather than at some later one.
    if (!written || std::fflush(file_) != 0) note = Lose(errno);
  }
  Notify(note);
}

// Goes further than the flush in WriteLine: first the stream's buffer goes to the system, then the
// system's own cache goes to the disk. A failure in either step counts as a loss.
void LineFile::Sync() {
  std::function<void(const std::string&)> note;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr || lost_ || readerGone_) return;
    errno = 0;
    if (std::fflush(file_) != 0) {
      note = Lose(errno);
    } else {
#ifdef _WIN32
      // A console or a pipe has nothing to write through.
      const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
      if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK && !FlushFileBuffers(handle)) {
        // Read before anything else runs, since a later system call could overwrite it.
        const DWORD code = GetLastError();
        note = Lose(0);
        // The code is a Windows one, not an errno value, so Lose gets 0 and its general text is
        // replaced here. The lock is still held, so Notify passes on the final text.
        error_ = name_ + ": " + std::system_category().message(static_cast<int>(code));
      }
#else
      // Only a file on a disk is written through: a pipe or a device (/dev/stdout) has no
      // such step, and fsync would refuse it.
      struct stat status {};
      const int descriptor = fileno(file_);
      // The order matters: fsync is reached only once fstat has shown a regular file, and errno
      // then belongs to fsync.
      if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && fsync(descriptor) != 0) note = Lose(errno);
#endif
    }
  }
  Notify(note);
}

// Puts the start time in UTC in place of every "{time}"; a pattern without it comes back
// unchanged. The stamp has no colons, which Windows file names do not allow.
std::string TimeFileName(const std::string& pattern, std::chrono::system_clock::time_point start) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  const std::tm utc = UtcFields(seconds);
  char stamp[24];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = pattern;
  // The 6 is the length of "{time}". The search goes on behind the inserted stamp, so inserted
  // text is not searched again.
  for (size_t at = 0; (at = name.find("{time}", at)) != std::string::npos; at += std::strlen(stamp))
    name.replace(at, 6, stamp);
  return name;
}


namespace {
// ISO 8601 in UTC with `digits` of the second's fraction (3 or 6).
std::string UtcText(std::chrono::system_clock::time_point time, int digits) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const int64_t scale = digits == 3 ? 1000 : 1000000;
  auto fraction = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
  // Before 1970 the remainder is negative; adding a second brings it into 0 to 999999, so -250000
  // becomes 750000.
  if (fraction < 0) fraction += 1000000;
  // Cuts rather than rounds: with 3 digits the divisor is 1000 and 123999 gives 123, so the
  // fraction can't spill over into a next second. With 6 digits the divisor is 1.
  fraction /= 1000000 / scale;
  const std::tm utc = UtcFields(seconds);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  // The padding keeps leading zeros: 7 milliseconds must read ".007", not ".7".
  std::snprintf(full, sizeof full, "%s.%0*dZ", text, digits, static_cast<int>(fraction));
  return full;
}
}  // namespace

std::string UtcMicros(std::chrono::system_clock::time_point time) { return UtcText(time, 6); }
std::string UtcMillis(std::chrono::system_clock::time_point time) { return UtcText(time, 3); }

std::string UtcNow() { return UtcText(std::chrono::system_clock::now(), 3); }

// Keeps a reference to the file, which must outlive the report.
RunReport::RunReport(LineFile& file, std::string port, std::string program)
    : file_(file), port_(std::move(port)), program_(std::move(program)) {}

// The keys appear in the order written here, because Json is the ordered kind. Board, serial and
// unit data are added only when the run has them, so a reader must accept their absence.
void RunReport::RunStarted(const RunStart& start) {
  const auto addresses = [](const std::vector<uint8_t>& list) {
    Json array = Json::array();
    for (uint8_t address : list) array.push_back(AddressText(address));
    return array;
  };
  Json line{{"type", "start"},
            {"time", UtcNow()},
            {"schema_version", kReportSchemaVersion},
            {"port", port_},
            {"port_device", start.PortDevice},
            {"program", program_},
            {"version", KORVANE_VERSION},
            {"package", FullPath(start.PackagePath)},
            {"sha256", start.PackageSha256},
            {"image_sha256", start.ImageSha256},
            {"signature", start.Signature},
            {"signer", start.Signer},
            {"trusted_comment", start.TrustedComment},
            {"package_version", start.PackageVersion},
            {"start_baud", start.StartBaud},
            {"prog_baud", start.ProgBaud},
            {"resume", start.Resume},
            {"image_bytes", start.ImageBytes},
            {"packets", start.PacketCount},
            {"devices", addresses(start.Devices)},
            {"package_devices", addresses(start.PackageDevices)},
            {"keep_going", start.KeepGoing}};
  // A station's board: which one, on which slot, at which station.
  if (start.Board > 0) {
    line["board"] = start.Board;
    line["stable_name"] = start.StableName;
    line["host"] = start.Host;
  }
  if (!start.Serial.empty()) {
    line["serial"] = start.Serial;
    line["serial_source"] = start.SerialSource;
  }
  if (start.HasUnitData) {
    static const char kDigits[] = "0123456789abcdef";
    std::string bytes;
    // Two lower-case digits per byte with no space between, unlike Hex: 10 and 255 give "0aff".
    for (uint8_t b : start.UnitBytes) bytes += std::string{kDigits[b >> 4], kDigits[b & 15]};
    line["unit_data"] = Json{{"offset", start.UnitOffset},
                             {"length", start.UnitLength},
                             {"format", start.UnitFormat},
                             {"value", start.UnitValue},
                             {"bytes", bytes}};
    line["sent_image_sha256"] = start.SentImageSha256;
  }
  file_.WriteLine(Dump(line));
}

// Writes one line for the whole station, with an entry per slot and the sum over the slots. The
// same helper fills the counters of both, so they have the same keys; "refused" is left out when
// it is zero.
void WriteStationLine(LineFile& file, const std::string& program, const std::string& host,
                      const std::string& packagePath, const std::string& sha256, const std::vector<StationSlot>& slots,
                      int64_t milliseconds) {
  const auto counters = [](Json& line, const SlotCount& count) {
    line["passed"] = count.Passed;
    line["failed"] = count.Failed;
    if (count.Refused > 0) line["refused"] = count.Refused;
    // Two decimals, as a percentage is read; no float noise in the file.
    line["yield"] = static_cast<double>(static_cast<int64_t>(YieldPercent(count) * 100 + 0.5)) / 100;
  };
  Json list = Json::array();
  SlotCount total;
  for (const StationSlot& slot : slots) {
    Json item{{"port", slot.Port}, {"end", slot.End}};
    counters(item, slot.Count);
    if (!slot.Error.empty()) item["error"] = slot.Error;
    list.push_back(std::move(item));
    // A slot with an error still adds its counts to the total.
    total = total + slot.Count;
  }
  Json line{{"type", "station"},          {"time", UtcNow()}, {"program", program},
            {"version", KORVANE_VERSION}, {"host", host},     {"package", FullPath(packagePath)},
            {"sha256", sha256},           {"slots", list}};
  counters(line, total);
  line["ms"] = milliseconds;
  file.WriteLine(Dump(line));
  // The summary is put on the disk at once, as the end of a run is.
  file.Sync();
}

void RunReport::StepEnded(const StepEnd& step) {
  Json line{{"type", "step"},      {"time", UtcNow()},
            {"port", port_},       {"addr", AddressText(step.Address)},
            {"step", step.Step},   {"result", StepResultName(step.Result)},
            {"tries", step.Tries}, {"ms", step.Milliseconds}};
  // A speed of 0 leaves the key out instead of reporting a speed of zero.
  if (step.Speed != 0) line["speed"] = step.Speed;
  file_.WriteLine(Dump(line));
}

void RunReport::ImageEnded(const ImageEnd& image) {
  // Multiplies before dividing, so that whole-number division loses less: 50000 bytes in 2000 ms
  // give 25000 bytes per second. A duration of zero or less gives 0 and avoids a division by zero.
  const int64_t rate =
      image.Milliseconds > 0 ? static_cast<int64_t>(image.Bytes * 1000 / static_cast<uint64_t>(image.Milliseconds)) : 0;
  const Json line{{"type", "image"},
                  {"time", UtcNow()},
                  {"port", port_},
                  {"addr", AddressText(image.Address)},
                  {"result", StepResultName(image.Result)},
                  {"packets", image.Packets},
                  {"bytes", image.Bytes},
                  {"repeats", image.Repeats},
                  {"ms", image.Milliseconds},
                  {"bytes_per_s", rate}};
  file_.WriteLine(Dump(line));
}

// Unlike the optional parts of the start line, the step, error and reason are written even when
// empty, so the keys of this line stay the same.
void RunReport::DeviceEnded(const DeviceEnd& device) {
  const Json line{{"type", "device"},
                  {"time", UtcNow()},
                  {"port", port_},
                  {"addr", AddressText(device.Address)},
                  {"result", DeviceResultName(device.Result)},
                  {"step", device.Step},
                  {"error", device.Error},
                  {"reason", device.Reason}};
  file_.WriteLine(Dump(line));
}

void RunReport::AdapterNoted(const AdapterNote& note) {
  const Json line{{"type", "adapter"},
                  {"time", UtcNow()},
                  {"port", port_},
                  {"added_ms", std::lround(note.AddedMs)},
                  {"text", note.Text}};
  file_.WriteLine(Dump(line));
}

void RunReport::RunEnded(const RunEnd& end) {
  const Json line{{"type", "end"},        {"time", UtcNow()},          {"port", port_},
                  {"result", end.Result}, {"exit_code", end.ExitCode}, {"error", end.Error},
                  {"reason", end.Reason}, {"ms", end.Milliseconds}};
  file_.WriteLine(Dump(line));
  // A run's report is kept on the disk by its end, as a station's board is taken out.
  file_.Sync();
}

// Takes the file by address without owning it, so it must outlive the log. The start is set to
// now, so that traffic noted before RunStarted still has a time to count from.
TrafficLog::TrafficLog(LineFile& file, std::string port, std::string program)
    : file_(&file), port_(std::move(port)), program_(std::move(program)), start_(std::chrono::steady_clock::now()) {}

TrafficLog::TrafficLog(TrafficSink& sink, std::string port, std::string program)
    : sink_(&sink), port_(std::move(port)), program_(std::move(program)), start_(std::chrono::steady_clock::now()) {}

void TrafficLog::Write(const std::string& line) {
  if (file_ != nullptr) file_->WriteLine(line);
  if (sink_ != nullptr) sink_->WriteLine(line);
}

// Writes the one wall-clock time that the offsets below can be added to. Both times come from the
// same RunStart, so they should be taken at the same moment. The "#" sets this line apart from
// traffic lines.
void TrafficLog::RunStarted(const RunStart& start) {
  // The times of the lines that follow count from here.
  start_ = start.Steady;
  const std::string sha = start.PackageSha256.empty() ? "unknown" : start.PackageSha256;
  const std::string image = start.ImageSha256.empty() ? "unknown" : start.ImageSha256;
  Write("# " + UtcMicros(start.Time) + "  START  " + port_ + "  " + program_ + " " KORVANE_VERSION ", package " +
        FullPath(start.PackagePath) + ", sha256 " + sha + ", image sha256 " + image);
}

// Carries the wall-clock time of the writing, not an offset from the start as traffic lines do.
void TrafficLog::AdapterNoted(const AdapterNote& note) {
  Write("# " + UtcMicros(std::chrono::system_clock::now()) + "  ADAPTER  " + port_ + "  " + note.Text);
}

// Turns a frame's bytes into words, such as "addr 0x05, fam 01, prot 02, len 8, crc ok". A
// continued frame has no address to show, and nothing beyond the cut-off note is said of a frame
// whose header is incomplete.
std::string TrafficLog::ReadFrame(FrameKind kind, const uint8_t* b, size_t count) {
  if (count == 0) return "empty";
  // The namespace is needed: inside the class, the plain name would find this method and not the
  // free function.
  const FrameReading r = korvane::ReadFrame(kind, b, static_cast<int32_t>(count));
  if (r.CutHeader) return "a cut-off frame header";
  std::string text;
  if (r.First) {
    char head[64];
    std::snprintf(head, sizeof head, "addr 0x%02X, fam %02X, prot %02X%s", r.Header.Address, r.Header.FamId,
                  r.Header.ProtVer, r.Fc ? "" : ", no FC");
    text = head;
  } else {
    text = "continued frame";
  }
  text += ", len " + std::to_string(r.DataLength) + (r.More ? " and more" : "");
  // Shown only when the bytes at hand differ from the size the frame should have: 10 bytes of a
  // 12-byte frame add "10 bytes where 12 belong".
  if (static_cast<int32_t>(count) != r.Size)
    text += ", " + std::to_string(count) + " bytes where " + std::to_string(r.Size) + " belong";
  text += r.CrcGood ? ", crc ok" : ", crc bad";
  if (r.Status) {
    char status[32];
    std::snprintf(status, sizeof status, ", status %02X%s", r.StatusCode, r.StatusCode ? " (refusal)" : "");
    text += status;
  }
  return text;
}

// Writes one line per event, or, in the Exchanges detail, one line per question and its outcome.
// An event whose time is left at the clock's zero point is taken as happening now.
void TrafficLog::OnTraffic(const Traffic& t) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(
          (t.At == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : t.At) - start_)
          .count();
  const auto at = t.At == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : t.At;
  // A sent frame writes nothing here; it only leaves its time and address for the answer or
  // timeout that closes the exchange. Openings, closings, speed changes and line faults leave this
  // switch and are written in full below.
  if (detail_ == Detail::Exchanges) {
    switch (t.Event) {
      case LinkEvent::Sent:
        // A packet's first frame begins with FF and names its device; its further frames do not.
        if (t.Count > 3 && t.Bytes[0] == 0xFF) {
          // Further frames of the packet leave this time alone, so the duration written later runs
          // from the packet's first frame and includes sending the rest.
          exchangeAt_ = at;
          exchangeAddress_ = t.Bytes[3];
        }
        return;
      case LinkEvent::Echoed:
      case LinkEvent::Skipped: return;
      case LinkEvent::Received:
      case LinkEvent::Timeout: {
        std::string verdict;
        if (t.Event == LinkEvent::Timeout) {
          verdict = "no answer within " + std::to_string(t.TimeoutMs) + " ms";
        } else {
          const FrameReading r = korvane::ReadFrame(FrameKind::Answer, t.Bytes, static_cast<int32_t>(t.Count));
          char code[8];
          std::snprintf(code, sizeof code, "%02X", r.StatusCode);
          // The checksum is judged first, because a status read from a damaged frame means
          // nothing. After that only a status that is present and not zero is a refusal.
          verdict = !r.CrcGood                      ? "answer with a bad crc"
                    : r.Status && r.StatusCode != 0 ? "refused with status " + std::string(code)
                                                    : "answered ok";
        }
        char took[32];
        std::snprintf(took, sizeof took, " in %.2f ms",
                      std::chrono::duration<double, std::milli>(at - exchangeAt_).count());
        char head[64];
        // The same column widths as the full lines below, so both kinds line up in one log.
        std::snprintf(
            head, sizeof head, "%12lld us  %-11s %6d  ",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count()),
            "EXCHANGE", static_cast<int>(t.Speed));
        char who[16];
        // A sent frame stores a byte, 0 to 255; a negative address is printed as 0x00.
        std::snprintf(who, sizeof who, "addr 0x%02X", exchangeAddress_ < 0 ? 0 : exchangeAddress_);
        Write(std::string(head) + port_ + "  " + who + (t.Step.empty() ? "" : ", " + t.Step) + ": " + verdict + took);
        return;
      }
      default: break;
    }
  }
  char head[64];
  const char* kind = "";
  switch (t.Event) {
    case LinkEvent::Opened: kind = "OPEN"; break;
    case LinkEvent::OpenFailed: kind = "OPEN-FAILED"; break;
    case LinkEvent::Closed: kind = "CLOSE"; break;
    case LinkEvent::Speed: kind = "SPEED"; break;
    case LinkEvent::Sent: kind = "SEND"; break;
    case LinkEvent::Echoed: kind = "ECHO"; break;
    case LinkEvent::Received: kind = "RECV"; break;
    case LinkEvent::Skipped: kind = "SKIP"; break;
    case LinkEvent::Timeout: kind = "TIMEOUT"; break;
    case LinkEvent::LineFault: kind = "LINE-FAULT"; break;
  }
  // Fixed widths keep the columns aligned: 12 places for the microseconds, 11 for the event and 6
  // for the speed.
  std::snprintf(head, sizeof head, "%12lld us  %-11s %6d  ", static_cast<long long>(micros), kind,
                static_cast<int>(t.Speed));
  std::string line = std::string(head) + port_ + "  ";
  switch (t.Event) {
    case LinkEvent::Opened:
    case LinkEvent::OpenFailed:
    case LinkEvent::Closed: line += t.Text; break;
    case LinkEvent::LineFault: line += t.Text + " dropped by the driver"; break;
    case LinkEvent::Speed: line += "line set to " + std::to_string(t.Speed) + " bit/s"; break;
    case LinkEvent::Timeout: line += "no whole answer within " + std::to_string(t.TimeoutMs) + " ms"; break;
    case LinkEvent::Skipped:
      line += Hex(t.Bytes, t.Count) + "  | " + std::to_string(t.Count) + " bytes that made no answer";
      break;
    case LinkEvent::Echoed:
      line += Hex(t.Bytes, t.Count) + "  | the adapter's echo of the " + std::to_string(t.Count) + " bytes sent";
      break;
    case LinkEvent::Sent:
    case LinkEvent::Received:
      line += Hex(t.Bytes, t.Count) + "  | " +
              ReadFrame(t.Event == LinkEvent::Sent ? FrameKind::Payload : FrameKind::Answer, t.Bytes, t.Count);
      break;
  }
  // The step is added only to events of an exchange; openings, closings, speed changes and line
  // faults go without it.
  if (!t.Step.empty() &&
      (t.Event == LinkEvent::Sent || t.Event == LinkEvent::Echoed || t.Event == LinkEvent::Received ||
       t.Event == LinkEvent::Timeout || t.Event == LinkEvent::Skipped))
    line += ", " + t.Step;
  Write(line);
}

// Returns the report's path, or an empty string if the report could not be opened. The files fail
// independently: if one can't be opened the other still records, and problem_ names the report
// first. The record must live until Close, which detaches from it.
std::string RecordedRun::Open(RunRecord& record, const std::string& folder, const std::string& port,
                              const std::string& program, size_t keep) {
  Close();
  problem_.clear();
  std::error_code ec;
  std::filesystem::create_directories(FileSystemPath(folder), ec);
  // Room for this run's pair within the kept number.
  removed_ = keep > 0 ? PruneRunFiles(folder, keep - 1) : 0;
  const RunFilePair pair = NewRunFilePair(folder, port, std::time(nullptr));
  record_ = &record;
  reportFile_ = std::make_unique<LineFile>(pair.Report);
  logFile_ = std::make_unique<LineFile>(pair.Log);
  std::string reportPath;
  if (reportFile_->Ok()) {
    report_ = std::make_unique<RunReport>(*reportFile_, port, program);
    record.Attach(*report_);
    reportPath = pair.Report;
  } else {
    problem_ = "the report " + reportFile_->Error();
  }
  if (logFile_->Ok()) {
    log_ = std::make_unique<TrafficLog>(*logFile_, port, program);
    record.Attach(*log_);
  } else if (problem_.empty()) {
    problem_ = "the traffic log " + logFile_->Error();
  }
  return reportPath;
}

// A problem already stored comes first, then a loss in the report, then one in the traffic log. An
// empty string means none was noted.
std::string RecordedRun::Problem() const {
  if (!problem_.empty()) return problem_;
  if (reportFile_ && reportFile_->Lost()) return "the report " + reportFile_->Error();
  if (logFile_ && logFile_->Lost()) return "the traffic log " + logFile_->Error();
  return {};
}

void RecordedRun::Forget() {
  // Must come before the clearing, since Close stores the problem it finds and would bring the
  // text back.
  Close();
  problem_.clear();
  removed_ = 0;
}

// The order is needed: writers are detached while they still exist, the problem is read while the
// files can still tell it, and the writers go before the files they point to. A second call finds
// nothing to detach and keeps the stored problem.
void RecordedRun::Close() {
  if (record_ != nullptr) {
    if (report_) record_->Detach(*report_);
    if (log_) record_->Detach(*log_);
  }
  problem_ = Problem();
  record_ = nullptr;
  report_.reset();
  log_.reset();
  reportFile_.reset();
  logFile_.reset();
}

}  // namespace korvane
