// What the run's files do when the system refuses a line: the loss is kept, said once with the
// file and the system's reason, and nothing goes into the file after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#endif

#include "core/RunFiles.h"
#include "core/RunRecord.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stream open for reading only refuses every write, as a disk refuses one: the first line
// loses the file, the note comes once, and neither a later line nor a sync reaches it.
TEST(LineFileTest, AStreamThatRefusesALineIsLostOnce) {
  std::string error;
  const fs::path dir = TestFolder("line-file");
  const fs::path path = dir / "kept.txt";
  std::ofstream(path, std::ios::binary) << "earlier\n";  // as written, on every system
  std::FILE* stream = std::fopen(path.string().c_str(), "r");
  ASSERT_NE(stream, nullptr);
  std::vector<std::string> notes;
  {
    LineFile file(stream, "the test's stream");
    file.OnLost([&notes](const std::string& text) { notes.push_back(text); });
    EXPECT_FALSE(file.Lost());
    EXPECT_EQ(file.Error(), "");
    file.WriteLine("first");
    EXPECT_TRUE(file.Lost());
    file.WriteLine("second");
    file.Sync();
    error = file.Error();
  }
  std::fclose(stream);
  EXPECT_EQ(notes, std::vector<std::string>{error});
  // The system's words for a stream not open for writing (EBADF); the C library of Windows
  // words it its own way, or not at all ("write failed").
#ifdef _WIN32
  EXPECT_EQ(error.rfind("the test's stream: ", 0), 0u) << error;
#else
  EXPECT_EQ(error, "the test's stream: Bad file descriptor");
#endif
  EXPECT_EQ(Content(path), "earlier\n");
}

#ifdef __linux__
// korvane-cli --report /dev/full: the device takes the open and refuses every byte, as a full
// file system does; the file is named with the system's reason, once for every line lost.
TEST(LineFileTest, AFullDeviceIsNamedWithTheSystemsReason) {
  LineFile file("/dev/full");
  ASSERT_TRUE(file.Ok()) << file.Error();
  int notes = 0;
  file.OnLost([&notes](const std::string& error) {
    ++notes;
    EXPECT_EQ(error, "/dev/full: No space left on device");
  });
  // Nothing written yet: a sync of a device has nothing to lose.
  file.Sync();
  EXPECT_FALSE(file.Lost());
  for (const char* line : {"{\"type\":\"start\"}", "{\"type\":\"step\"}", "{\"type\":\"end\"}"}) file.WriteLine(line);
  file.Sync();
  EXPECT_TRUE(file.Lost());
  EXPECT_EQ(notes, 1);
}

// Standard output piped into head, whose reader has gone, lost nothing that was wanted: the
// lines stop, and no file is lost.
TEST(LineFileTest, StandardOutputMayLoseItsReader) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  std::FILE* stream = fdopen(ends[1], "w");
  ASSERT_NE(stream, nullptr);
  {
    LineFile output(stream);
    bool noted = false;
    output.OnLost([&noted](const std::string&) { noted = true; });
    output.WriteLine("a line nobody reads");
    output.Sync();
    EXPECT_FALSE(output.Lost());
    EXPECT_FALSE(noted);
  }
  std::fclose(stream);
  std::signal(SIGPIPE, previous);
}
#endif

// The window's record: a folder that cannot be made does not hold the run back, and says
// which file is missing and why, also after the run's files are closed.
TEST(RecordedRunTest, ARecordThatCannotBeOpenedNamesItsFile) {
  const fs::path dir = TestFolder("recorded-run");
  std::ofstream(dir / "blocker") << "a file where the folder should be\n";
  RunRecord record;
  RecordedRun run;
  EXPECT_EQ(run.Open(record, (dir / "blocker" / "runs").string(), "/dev/ttyUSB0", "korvane", 500), "");
  const std::string problem = run.Problem();
  const std::string folder = "the report " + (dir / "blocker" / "runs").string();
  EXPECT_EQ(problem.rfind(folder, 0), 0u) << problem;
#ifndef _WIN32
  EXPECT_EQ(problem.substr(problem.rfind(": ")), ": Not a directory") << problem;
#endif
  run.Close();
  EXPECT_EQ(run.Problem(), problem);

  // The next run, into a folder that works, is whole again.
  const std::string report = run.Open(record, (dir / "runs").string(), "/dev/ttyUSB0", "korvane", 500);
  EXPECT_NE(report, "");
  EXPECT_EQ(run.Problem(), "");
  run.Close();
  EXPECT_EQ(run.Problem(), "");
}

}  // namespace
}  // namespace korvane::test
