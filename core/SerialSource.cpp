/*
 * Hands out board serials from scanned lines, a counter file or a list file, and builds the source
 * that a text such as "counter:FILE" asks for. Scans pass from Feed to Take through one waiting
 * place per slot, guarded by a mutex and a condition variable. The file sources read, change and
 * rewrite their file in EditLockedFile under an exclusive lock, so a serial has left the file
 * before the caller gets it. GiveBack puts an unused one back if the file still allows it, while
 * Next only peeks without the lock.
 */
#include "core/SerialSource.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "package/FileNames.h"

namespace korvane {

namespace {

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Blank lines are dropped and the last line needs no line feed. Trimming also removes the carriage
// return of a CR LF ending.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(from, end - from));
    if (!line.empty()) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

std::string SystemReason(int code) { return std::system_category().message(code); }

}  // namespace

// Counts up the last run of digits and keeps the text on both sides: "SN-0099A" becomes
// "SN-0100A". Leading zeros hold the width until every digit is a nine. Without a digit there is
// no next serial.
std::optional<std::string> NextSerial(const std::string& serial) {
  size_t end = serial.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(serial[end - 1]))) --end;
  if (end == 0) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(serial[begin - 1]))) --begin;
  std::string digits = serial.substr(begin, end - begin);
  // Count up by hand: a run of digits may be longer than any integer.
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  // At zero, all the digits were nines and are now zeros, so "999" grows to "1000". Otherwise the
  // digit before the zeros is below nine and takes the carry: "0199" becomes "0200".
  if (i == 0)
    digits.insert(digits.begin(), '1');
  else
    ++digits[i - 1];
  return serial.substr(0, begin) + digits + serial.substr(end);
}

// An empty result means the scan is accepted. The pattern has to match the whole text, not a part
// of it; a null pattern checks only for blanks.
std::string ScanRefusal(const std::string& text, const std::regex* pattern, const std::string& patternText) {
  if (Trimmed(text).empty()) return "a blank scan is no serial; scan the board's label again";
  if (pattern != nullptr && !std::regex_match(text, *pattern))
    return "the scan \"" + text + "\" does not match --serial-pattern " + patternText +
           "; scan the board's label again";
  return {};
}

std::optional<std::regex> CompileSerialPattern(const std::string& pattern, std::string* error) {
  // The regex constructor reports a bad pattern by throwing; here that becomes a message for the
  // caller.
  try {
    return std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    *error = "\"" + pattern + "\" is no regular expression: " + e.what();
    return std::nullopt;
  }
}

ScanSource::ScanSource(size_t slots, const std::string& patternText)
    : slots_(slots), patternText_(patternText), waiting_(slots) {
  if (!patternText.empty()) {
    std::string ignored;
    pattern_ = CompileSerialPattern(patternText, &ignored);
  }
}

// Returns why the line was refused, or an empty string once it waits for its slot. With one slot
// the whole line is the serial; with several, "2 SN-004711" puts "SN-004711" at index 1.
std::string ScanSource::Feed(const std::string& line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();  // a scanner that ends with CR LF
  size_t slot = 0;
  if (slots_ > 1) {
    const std::string trimmed = Trimmed(text);
    size_t digits = 0;
    while (digits < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[digits]))) ++digits;
    // At most four digits keeps stoul far from overflow. The number must stand alone, so "2SN-1"
    // is not read as slot 2. A bare "2" passes here and is then refused as a blank scan.
    if (digits == 0 || digits > 4 || (digits < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[digits]))))
      return "\"" + text + "\" names no slot: give the slot's number first, as \"2 SN-004711\"";
    slot = static_cast<size_t>(std::stoul(trimmed.substr(0, digits)));
    if (slot < 1 || slot > slots_)
      return "there is no slot " + std::to_string(slot) + ": the slots are 1 to " + std::to_string(slots_);
    --slot;
    text = Trimmed(trimmed.substr(digits));
  } else {
    text = Trimmed(text);
  }
  const std::string refusal = ScanRefusal(text, pattern_ ? &*pattern_ : nullptr, patternText_);
  if (!refusal.empty()) return refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A newer scan replaces one that no Take has fetched yet.
    waiting_[slot] = text;
  }
  // The takers of all slots wait on this one condition; waking a single one could wake the wrong
  // slot.
  arrived_.notify_all();
  return {};
}

void ScanSource::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

// Blocks until the slot has a scan, the source is closed or the caller's stop is seen. The scan is
// looked for before closed_, so one that was fed before Close is still handed out.
SerialTake ScanSource::Take(size_t slot, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (waiting_[slot]) {
      SerialTake take{SerialTake::Kind::Serial, std::move(*waiting_[slot]), {}};
      waiting_[slot].reset();
      return take;
    }
    if (closed_) return {SerialTake::Kind::Failed, {}, "standard input ended: no board's label can be scanned"};
    // The callback runs without the lock, so Feed and Close are not held up by it.
    lock.unlock();
    // The stop comes from a signal, not from this source: look for it a few times a second.
    const bool stop = stopped();
    lock.lock();
    if (stop) return {SerialTake::Kind::Stopped, {}, {}};
    // The time limit also covers a scan or Close that came while the lock was released: its
    // wake-up is missed, but the next round finds it within about 100 ms.
    arrived_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// Runs edit on the whole text while holding the lock. A returned text replaces the contents;
// nullopt with the error left empty means success with no change; nullopt with an error set means
// failure. The caller must therefore pass an empty *error. The file has to exist already, as it is
// not created here.
bool EditLockedFile(const std::string& path, const char* what,
                    const std::function<std::optional<std::string>(const std::string&, std::string*)>& edit,
                    std::string* error) {
  const std::string name = std::string("the ") + what + " " + path;
#ifdef _WIN32
  const std::wstring wide = FileSystemPath(path).wstring();
  // Sharing for read and write lets another process open the file and wait at the lock, rather
  // than fail at opening.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = name + " cannot be opened: " + SystemReason(static_cast<int>(GetLastError()));
    return false;
  }
  // The zeroed offset and the largest length cover the whole file. The call waits for the lock,
  // because it does not ask to fail at once.
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    *error = name + " cannot be locked: " + SystemReason(static_cast<int>(GetLastError()));
    CloseHandle(file);
    return false;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) text.append(buffer, got);
  if (!ok) *error = name + " cannot be read: " + SystemReason(static_cast<int>(GetLastError()));
  std::optional<std::string> changed;
  if (ok) {
    changed = edit(text, error);
    ok = changed || error->empty();
  }
  if (ok && changed) {
    DWORD written = 0;
    const LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the file pointer, so the rewind comes first. Cutting to nothing keeps
    // the tail of a longer old text from staying behind.
    ok = SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
         WriteFile(file, changed->data(), static_cast<DWORD>(changed->size()), &written, nullptr) &&
         written == changed->size() && FlushFileBuffers(file);
    if (!ok) *error = name + " cannot be written: " + SystemReason(static_cast<int>(GetLastError()));
  }
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
  return ok;
#else
  // Close-on-exec matters for the lock: a program started meanwhile would otherwise inherit the
  // descriptor and keep the lock held after the close here.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = name + " cannot be opened: " + SystemReason(errno);
    return false;
  }
  // The lock goes with the descriptor: closing it lets the next taker in.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *error = name + " cannot be locked: " + SystemReason(errno);
    close(fd);
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  // A read broken off by a signal is repeated, so the loop ends with zero at the end of the file
  // or a negative value on a real error.
  while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  bool ok = got == 0;
  if (!ok) *error = name + " cannot be read: " + SystemReason(errno);
  std::optional<std::string> changed;
  if (ok) {
    changed = edit(text, error);
    ok = changed || error->empty();
  }
  if (ok && changed) {
    // Truncating does not move the offset, which reading left at the old end. Without the seek,
    // the new text would follow a gap of zero bytes.
    ok = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0;
    // One write may take only part of the text, so it goes on from what is done. An empty text
    // skips the loop and leaves the file empty.
    for (size_t done = 0; ok && done < changed->size();) {
      const ssize_t n = write(fd, changed->data() + done, changed->size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    // Success is reported only after the sync, so the change has been pushed to disk before a
    // serial is handed out.
    ok = ok && fsync(fd) == 0;
    if (!ok) *error = name + " cannot be written: " + SystemReason(errno);
  }
  close(fd);
  return ok;
#endif
}

// The file holds the next serial to give: with "SN-000009" in it, that one is returned and
// "SN-000010" is written. Only the first line counts, and the rewrite drops whatever follows it.
// The slot and the stop callback are not used.
SerialTake CounterSource::Take(size_t, const std::function<bool()>&) {
  SerialTake take;
  std::string error;
  const bool ok = EditLockedFile(
      path_, "counter",
      [&](const std::string& text, std::string* why) -> std::optional<std::string> {
        const std::string value = Trimmed(text.substr(0, text.find('\n')));
        if (value.empty()) {
          *why = "the counter " + path_ + " holds no serial: write the next one into it, such as SN-000001";
          return std::nullopt;
        }
        const std::optional<std::string> next = NextSerial(value);
        if (!next) {
          *why = "the counter " + path_ + " holds \"" + value + "\", which has no digits to count up";
          return std::nullopt;
        }
        take.Serial = value;
        return *next + "\n";
      },
      &error);
  // The edit may already have filled in the serial, but it is not handed out when the file could
  // not be moved on.
  if (!ok) return {SerialTake::Kind::Failed, {}, error};
  take.Outcome = SerialTake::Kind::Serial;
  return take;
}

// Undoes a Take only if the file still holds the successor: for "SN-000009" it must read
// "SN-000010". An error is dropped here, and the caller is not told whether the serial went back.
void CounterSource::GiveBack(const std::string& serial) {
  std::string error;
  EditLockedFile(
      path_, "counter",
      [&](const std::string& text, std::string*) -> std::optional<std::string> {
        // Another slot or process may have taken the next one meanwhile: then the value stays
        // unused, a gap rather than a serial given twice.
        if (Trimmed(text.substr(0, text.find('\n'))) != NextSerial(serial).value_or("")) return std::nullopt;
        return serial + "\n";
      },
      &error);
}

namespace {
// The file's text, or empty when it cannot be read: Next only shows, Take says why.
std::string TextOf(const std::string& path) {
  std::ifstream in(FileSystemPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

// Read without the lock, so another taker may get this value first; it is a preview, not a
// reservation.
std::string CounterSource::Next() const {
  const std::string text = TextOf(path_);
  const std::string value = Trimmed(text.substr(0, text.find('\n')));
  // A value that cannot be counted up is not taken either.
  return NextSerial(value) ? value : std::string();
}

// Takes the first line that is not blank and writes back the others, trimmed and without blank
// lines: "A", an empty line and "B" give "A" and leave "B".
SerialTake ListSource::Take(size_t, const std::function<bool()>&) {
  SerialTake take;
  std::string error;
  const bool ok = EditLockedFile(
      path_, "list",
      [&](const std::string& text, std::string* why) -> std::optional<std::string> {
        std::vector<std::string> lines = Lines(text);
        if (lines.empty()) {
          *why = "no serial left in " + path_;
          return std::nullopt;
        }
        take.Serial = lines.front();
        std::string rest;
        for (size_t i = 1; i < lines.size(); ++i) rest += lines[i] + "\n";
        // After the last serial this is an empty text, which still counts as a change and empties
        // the file; nullopt would leave the serial in it.
        return rest;
      },
      &error);
  if (!ok) return {SerialTake::Kind::Failed, {}, error};
  take.Outcome = SerialTake::Kind::Serial;
  return take;
}

std::string ListSource::Next() const {
  const std::vector<std::string> lines = Lines(TextOf(path_));
  return lines.empty() ? std::string() : lines.front();
}

void ListSource::GiveBack(const std::string& serial) {
  std::string error;
  EditLockedFile(
      path_, "list",
      [&](const std::string& text, std::string*) -> std::optional<std::string> {
        // A serial that is already in the list is not added again, so it cannot be handed out
        // twice by being given back.
        for (const std::string& line : Lines(text))
          if (line == serial) return std::nullopt;
        // In front, so that it is the next one taken.
        return serial + "\n" + text;
      },
      &error);
}

// The slots and the pattern matter only to "scan". A prefix with nothing after it, such as
// "counter:", falls through to the error and a null result. File names are used exactly as given,
// while a value is trimmed.
std::unique_ptr<SerialSource> MakeSerialSource(const std::string& source, size_t slots, const std::string& pattern,
                                               std::string* error) {
  const auto after = [&](const char* prefix) -> std::optional<std::string> {
    const size_t n = std::strlen(prefix);
    // A source shorter than the prefix simply compares unequal, so no length check is needed
    // before it.
    if (source.compare(0, n, prefix) != 0) return std::nullopt;
    return source.substr(n);
  };
  if (source == "scan") return std::make_unique<ScanSource>(slots, pattern);
  std::optional<std::string> rest;
  if ((rest = after("counter:")) && !rest->empty()) return std::make_unique<CounterSource>(*rest);
  if ((rest = after("list:")) && !rest->empty()) return std::make_unique<ListSource>(*rest);
  if ((rest = after("value:")) && !Trimmed(*rest).empty()) return std::make_unique<ValueSource>(Trimmed(*rest));
  *error = "\"" + source + "\" is no serial source: give scan, counter:FILE, list:FILE or value:TEXT";
  return nullptr;
}

}  // namespace korvane
