// Where a board's serial comes from: the counter's next value, the scans and their pattern, a
// counter's and a list's file under its lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Ledger.h"
#include "core/SerialSource.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers no when Take asks whether to stop; with it, a Take that finds nothing in an open
// ScanSource would not come back.
const auto kNever = [] { return false; };

TEST(NextSerialTest, TheLastRunOfDigitsCountsUpKeepingItsWidth) {
  // Leading zeros make room for a carry, so 009999 becomes 010000 at the same width. Where the
  // digits are nines throughout, the number grows by one digit: 99 becomes 100.
  const std::pair<const char*, const char*> cases[] = {
      {"SN-004711", "SN-004712"},
      {"SN-009999", "SN-010000"},
      {"A-99", "A-100"},
      {"7", "8"},
      {"9", "10"},
      {"SN-0042-B", "SN-0043-B"},  // the last run of digits, not the end of the text
      {"12-34", "12-35"},
      {"X-0", "X-1"},
      {"99999999999999999999", "100000000000000000000"},  // longer than any integer
  };
  for (const auto& [serial, next] : cases) {
    const auto got = NextSerial(serial);
    ASSERT_TRUE(got) << serial;
    EXPECT_EQ(*got, next) << serial;
  }
  EXPECT_FALSE(NextSerial("ABC"));
  EXPECT_FALSE(NextSerial(""));
}

TEST(ScanTest, ABlankScanOrOneOffThePatternIsRefusedWithTheTextAndThePattern) {
  const std::string patternText = "SN-[0-9]{6}";
  std::string error;
  const auto pattern = CompileSerialPattern(patternText, &error);
  ASSERT_TRUE(pattern) << error;
  const std::pair<const char*, const char*> cases[] = {
      {"SN-004711", ""},
      {"", "a blank scan is no serial; scan the board's label again"},
      {"  \t", "a blank scan is no serial; scan the board's label again"},
      {"SN-04711",
       "the scan \"SN-04711\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"},
      // The whole scan must match, not a part of it.
      {"XSN-004711",
       "the scan \"XSN-004711\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"},
  };
  // An empty answer means that the scan is accepted. The pattern goes in as a pointer, and null,
  // as in the line below, means that no pattern is set.
  for (const auto& [text, refusal] : cases) EXPECT_EQ(ScanRefusal(text, &*pattern, patternText), refusal) << text;
  EXPECT_EQ(ScanRefusal("anything", nullptr, ""), "");
  EXPECT_FALSE(CompileSerialPattern("SN-(", &error));
  EXPECT_EQ(error.rfind("\"SN-(\" is no regular expression: ", 0), 0u) << error;
}

TEST(ScanTest, WithSeveralSlotsALineNamesItsSlotFirst) {
  ScanSource scans(2, "SN-[0-9]+");
  // "2" alone names a slot but gives no serial, so it is refused as a blank scan and not as a line
  // without a slot.
  const std::pair<const char*, const char*> refused[] = {
      {"SN-1", "\"SN-1\" names no slot: give the slot's number first, as \"2 SN-004711\""},
      {"3 SN-1", "there is no slot 3: the slots are 1 to 2"},
      {"0 SN-1", "there is no slot 0: the slots are 1 to 2"},
      {"2", "a blank scan is no serial; scan the board's label again"},
      {"2 XX", "the scan \"XX\" does not match --serial-pattern SN-[0-9]+; scan the board's label again"},
  };
  for (const auto& [line, refusal] : refused) EXPECT_EQ(scans.Feed(line), refusal) << line;
  // Slots count from 1 in a line and from 0 in Take, so "2 SN-4711" is fetched with Take(1). The
  // carriage return and the blanks around the serial are dropped, or the whole match against the
  // pattern would fail.
  EXPECT_EQ(scans.Feed("2 SN-4711\r"), "");
  EXPECT_EQ(scans.Feed("1   SN-12  "), "");
  SerialTake take = scans.Take(1, kNever);
  EXPECT_EQ(take.Outcome, SerialTake::Kind::Serial);
  EXPECT_EQ(take.Serial, "SN-4711");
  EXPECT_EQ(scans.Take(0, kNever).Serial, "SN-12");
  // Nothing refused reached a slot: each is empty again, and waits until stopped.
  int asked = 0;
  // The question is answered no twice and yes the third time, so Take has to keep asking while it
  // waits; a wait that asked just once would not end.
  EXPECT_EQ(scans.Take(0, [&] { return ++asked > 2; }).Outcome, SerialTake::Kind::Stopped);
}

TEST(ScanTest, WithOneSlotALineIsTheSerialAndTheEndOfInputEndsTheWait) {
  ScanSource scans(1, "");
  // With a single slot there is no number to read, so the 2 stays part of the serial.
  EXPECT_EQ(scans.Feed("2 SN-004711"), "");
  EXPECT_EQ(scans.Take(0, kNever).Serial, "2 SN-004711");
  // Close may run before Take begins to wait or in the middle of the wait, and both have to end in
  // Failed. If Close did not end the wait, the test would hang in Take.
  std::thread closer([&] { scans.Close(); });
  const SerialTake take = scans.Take(0, kNever);
  closer.join();
  EXPECT_EQ(take.Outcome, SerialTake::Kind::Failed);
  EXPECT_EQ(take.Error, "standard input ended: no board's label can be scanned");
}

TEST(CounterTest, TakesUnderItsLockAndHasAnUnusedValueBack) {
  const fs::path file = TestFolder("serials") / "counter.txt";
  std::ofstream(file, std::ios::binary) << "SN-004711\n";
  CounterSource counter(file.string());
  EXPECT_EQ(counter.Take(0, kNever).Serial, "SN-004711");
  // Take leaves the following value in the file, so the file says what comes next and not what was
  // used last.
  EXPECT_EQ(Read(file), "SN-004712\n");
  const SerialTake second = counter.Take(0, kNever);
  EXPECT_EQ(second.Serial, "SN-004712");
  // After the second Take the file's next value is SN-004713. SN-004712 comes directly before it,
  // so the counter can step back; SN-004700 below does not, and going back to it would lead to
  // SN-004711 being handed out again.
  counter.GiveBack("SN-004712");
  EXPECT_EQ(Read(file), "SN-004712\n");
  // Once another took the next value, an older one stays a gap: never a value twice.
  counter.GiveBack("SN-004700");
  EXPECT_EQ(Read(file), "SN-004712\n");
}

TEST(CounterTest, AMissingEmptyOrDigitlessCounterIsRefusedWithItsName) {
  const fs::path dir = TestFolder("serials");
  const std::string missing = (dir / "none.txt").string();
  // The system's own words follow.
  EXPECT_EQ(CounterSource(missing).Take(0, kNever).Error.rfind("the counter " + missing + " cannot be opened: ", 0), 0u);
  const fs::path empty = dir / "empty.txt";
  std::ofstream(empty, std::ios::binary) << "\n";
  EXPECT_EQ(CounterSource(empty.string()).Take(0, kNever).Error,
            "the counter " + empty.string() + " holds no serial: write the next one into it, such as SN-000001");
  const fs::path letters = dir / "letters.txt";
  std::ofstream(letters, std::ios::binary) << "SN-ABC\n";
  const SerialTake take = CounterSource(letters.string()).Take(0, kNever);
  EXPECT_EQ(take.Outcome, SerialTake::Kind::Failed);
  EXPECT_EQ(take.Error, "the counter " + letters.string() + " holds \"SN-ABC\", which has no digits to count up");
  EXPECT_EQ(Read(letters), "SN-ABC\n");
}

// Each taker opens the file on its own, as slots and processes do: the lock, not a mutex of
// this process, keeps the values apart.
TEST(CounterTest, TakersAtOnceNeverHoldTheSameValue) {
  const fs::path file = TestFolder("serials") / "counter.txt";
  std::ofstream(file, std::ios::binary) << "B-000001\n";
  // 4 takers with 100 takes each make 400 values, B-000001 to B-000400, and leave B-000401 as the
  // next.
  constexpr int kTakers = 4, kTakes = 100;
  std::vector<std::vector<std::string>> taken(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t)
    takers.emplace_back([&, t] {
      CounterSource counter(file.string());
      // Each thread appends to its own inner vector, and the outer one has its full size before
      // the threads start, so the test's own data needs no lock.
      for (int i = 0; i < kTakes; ++i) taken[t].push_back(counter.Take(0, kNever).Serial);
    });
  for (std::thread& t : takers) t.join();
  // A set keeps one of several equal values, so a serial handed out twice shows as a size below
  // 400. It sorts as text, which agrees with the numbers here because the digits have one width.
  std::set<std::string> all;
  for (const auto& values : taken) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTakers * kTakes));
  EXPECT_EQ(*all.begin(), "B-000001");
  EXPECT_EQ(*all.rbegin(), "B-000400");
  EXPECT_EQ(Read(file), "B-000401\n");
}

TEST(ListTest, TakesTheNextLineAndRunsOut) {
  const fs::path file = TestFolder("serials") / "list.txt";
  std::ofstream(file, std::ios::binary) << "L-1\n\n  L-2\r\nL-3";
  ListSource list(file.string());
  EXPECT_EQ(list.Take(0, kNever).Serial, "L-1");
  EXPECT_EQ(list.Take(0, kNever).Serial, "L-2");
  // Take rewrites the file with the lines that are left: after two takes the blank line is gone,
  // and L-3, which had no newline, has one.
  EXPECT_EQ(Read(file), "L-3\n");
  // A returned serial goes to the front, so it is the next one taken.
  list.GiveBack("L-2");
  EXPECT_EQ(Read(file), "L-2\nL-3\n");
  list.GiveBack("L-3");  // already there: not twice
  EXPECT_EQ(Read(file), "L-2\nL-3\n");
  EXPECT_EQ(list.Take(0, kNever).Serial, "L-2");
  EXPECT_EQ(list.Take(0, kNever).Serial, "L-3");
  const SerialTake none = list.Take(0, kNever);
  EXPECT_EQ(none.Outcome, SerialTake::Kind::Failed);
  EXPECT_EQ(none.Error, "no serial left in " + file.string());
}

TEST(SerialSourceTest, TheSourcesByName) {
  // Names are compared with their case, and what follows the colon must hold more than blanks:
  // "counter:" and "value:  " are refused with the same sentence as an unknown name.
  const struct {
    const char* Text;
    const char* Kind;  // nullptr: refused
  } cases[] = {
      {"scan", "scan"},          {"counter:/tmp/c.txt", "counter"}, {"list:l.txt", "list"},
      {"value:SN-1", "value"},   {"counter:", nullptr},             {"value:  ", nullptr},
      {"Scan", nullptr},         {"file:x", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto source = MakeSerialSource(c.Text, 1, "", &error);
    if (c.Kind == nullptr) {
      EXPECT_FALSE(source) << c.Text;
      EXPECT_EQ(error, std::string("\"") + c.Text +
                           "\" is no serial source: give scan, counter:FILE, list:FILE or value:TEXT");
    } else {
      ASSERT_TRUE(source) << c.Text << ": " << error;
      EXPECT_STREQ(source->Kind(), c.Kind);
    }
  }
  std::string error;
  EXPECT_EQ(MakeSerialSource("value:SN-9", 1, "", &error)->Take(0, kNever).Serial, "SN-9");
}

// What a front end shows before a board takes its serial: what Take would give, and nothing
// taken; nothing where Take would refuse, or for a scan.
TEST(SerialSourceTest, NextShowsWhatTakeWouldGiveAndTakesNothing) {
  const fs::path dir = TestFolder("serials");
  // In spaced.txt the first line counts, without its blanks, and the second is ignored. The text
  // in letters.txt has no digits, so Next gives nothing, just as Take would refuse it.
  const struct {
    const char* Name;
    const char* Text;  // nullptr: no file
    const char* Next;
  } counters[] = {
      {"counter.txt", "SN-004711\n", "SN-004711"},
      {"spaced.txt", "  SN-7 \r\nignored\n", "SN-7"},
      {"letters.txt", "SN-ABC\n", ""},
      {"empty.txt", "", ""},
      {"none.txt", nullptr, ""},
  };
  for (const auto& c : counters) {
    const fs::path file = dir / c.Name;
    if (c.Text != nullptr) std::ofstream(file, std::ios::binary) << c.Text;
    EXPECT_EQ(CounterSource(file.string()).Next(), c.Next) << c.Name;
    if (c.Text != nullptr) EXPECT_EQ(Read(file), c.Text) << c.Name;
  }
  const fs::path list = dir / "list.txt";
  // Next passes over the leading blank line as Take does, but leaves it in the file.
  std::ofstream(list, std::ios::binary) << "\n  L-2\r\nL-3\n";
  EXPECT_EQ(ListSource(list.string()).Next(), "L-2");
  EXPECT_EQ(Read(list), "\n  L-2\r\nL-3\n");
  std::ofstream(dir / "blank.txt", std::ios::binary) << "\n \n";
  EXPECT_EQ(ListSource((dir / "blank.txt").string()).Next(), "");
  EXPECT_EQ(ValueSource("SN-9").Next(), "SN-9");
  EXPECT_EQ(ScanSource(1, "").Next(), "");
}

// The checks of --serial that both programs make before anything runs, in their order.
TEST(SerialSourceTest, AChoiceOfSerialsIsCheckedAsBothProgramsCheckIt) {
  SerialChoice plain;
  plain.Source = "scan";
  plain.LedgerGiven = true;
  // Changes a copy of plain, which is itself a valid choice, so a refused row differs from a
  // working one in the fields it sets and in nothing else.
  const auto with = [&](auto change) {
    SerialChoice choice = plain;
    change(choice);
    return choice;
  };
  using Problem = std::optional<std::pair<std::string, std::string>>;
  // An expected pair holds the option at fault and then what is wrong with it; nullopt means that
  // the choice stands. Three ports pass because Station is set, while two ports without it are
  // refused.
  const struct {
    const char* Name;
    SerialChoice Choice;
    Problem Expected;
  } cases[] = {
      {"scan on one port", plain, std::nullopt},
      {"a pattern with a scan", with([](SerialChoice& c) { c.PatternGiven = true, c.Pattern = "SN-[0-9]+"; }),
       std::nullopt},
      {"a counter at a station", with([](SerialChoice& c) { c.Source = "counter:n.txt", c.Ports = 3, c.Station = true; }),
       std::nullopt},
      {"no source", with([](SerialChoice& c) { c.Source = "list:"; }),
       Problem{{"--serial", "\"list:\" is no serial source: give scan, counter:FILE, list:FILE or value:TEXT"}}},
      {"several ports without a station", with([](SerialChoice& c) { c.Ports = 2; }),
       Problem{{"--serial", "takes one --port, or --station"}}},
      {"a value at a station", with([](SerialChoice& c) { c.Source = "value:SN-1", c.Station = true; }),
       Problem{{"--serial", "value:TEXT is one board's serial: a station takes scan, counter:FILE or list:FILE"}}},
      {"a pattern with a counter",
       with([](SerialChoice& c) { c.Source = "counter:n.txt", c.PatternGiven = true, c.Pattern = "x"; }),
       Problem{{"--serial-pattern", "is for --serial scan"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialChoiceProblem(c.Choice), c.Expected) << c.Name;
  // A pattern that is no regular expression: the library's words follow the pattern.
  const Problem bad = SerialChoiceProblem(with([](SerialChoice& c) { c.PatternGiven = true, c.Pattern = "SN-("; }));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->first, "--serial-pattern");
  EXPECT_EQ(bad->second.rfind("\"SN-(\" is no regular expression: ", 0), 0u) << bad->second;
}

}  // namespace
}  // namespace korvane::test
