// Signed packages end to end: keys and signatures made by Debian's minisign, a station that
// trusts a key, and korvane-cli refusing before any traffic what that key did not sign.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

bool HasMinisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

class SignedPackageTest : public CliTest {
 protected:
  void SetUp() override {
    if (!HasMinisign()) GTEST_SKIP() << "minisign is not installed";
    CliTest::SetUp();
    // The user's own trusted keys live here during the test, not in the machine's account.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    savedConfig_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
    for (const char* name : {"release", "other"})
      ASSERT_EQ(Shell(std::string("minisign -G -W -p ") + Q(name, ".pub") + " -s " + Q(name, ".key")), 0);
    releaseId = KeyId("release.pub");
    ASSERT_FALSE(releaseId.empty());
  }
  void TearDown() override {
    if (savedConfig_)
      setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    CliTest::TearDown();
  }

  std::string Q(const std::string& name, const std::string& suffix = "") const {
    return "'" + (dir / (name + suffix)).string() + "'";
  }
  int Shell(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()); }
  // Signs a file of the test's folder with a key, as a release engineer does.
  void Sign(const std::string& file, const std::string& key, const std::string& comment, bool legacy = false) {
    ASSERT_EQ(Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + Q(key, ".key") + " -m " + Q(file) +
                    " -t '" + comment + "'"),
              0);
  }
  std::string Read(const std::string& name) const {
    std::ifstream file(dir / name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  // The id that minisign wrote into the key's comment line, its last word.
  std::string KeyId(const std::string& pub) const {
    const std::string text = Read(pub);
    const std::string first = text.substr(0, text.find('\n'));
    return first.substr(first.rfind(' ') + 1);
  }

  std::string releaseId;

 private:
  std::optional<std::string> savedConfig_;
};

TEST_F(SignedPackageTest, ASignedPackageDownloadsAndItsSignerIsShownAndKept) {
  const Bytes image = Plain(300);
  const std::string package = Package("", image);
  // The descriptor with minisign's default (prehashed), the image with the legacy kind.
  Sign("fw.ini", "release", "fw 1.2 for line 3, 2026-12-17");
  Sign("fw.bin", "release", "fw 1.2 image", true);
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  Child cli(Cli(
      {"-p", sim.Port, "--trust", (dir / "release.pub").string(), "--report", (dir / "run.jsonl").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("signed by key " + releaseId + " (verified): \"fw 1.2 for line 3, 2026-12-17\""),
            std::string::npos)
      << cli.Err;
  const std::string report = Read("run.jsonl");
  EXPECT_NE(report.find("\"signature\":\"verified\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"signer\":\"" + releaseId + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"trusted_comment\":\"fw 1.2 for line 3, 2026-12-17\""), std::string::npos) << report;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);

  // --check says the same, and a signature by no trusted key is shown as not verified.
  Child check(Cli({"--check", package}));
  EXPECT_EQ(check.Wait(30s), 0) << check.Err;
  EXPECT_NE(check.Out.find("SIGNATURE=not verified (no key is trusted here)\n"), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find("\t" + releaseId + "\tfw 1.2 image\n"), std::string::npos) << check.Out;
}

TEST_F(SignedPackageTest, WhatTheTrustedKeyDidNotSignIsRefusedBeforeAnyTraffic) {
  struct Case {
    std::string Name;
    std::function<void()> Spoil;  // after the package was signed with the release key
    std::string Error;
    std::string Reason;
  };
  const std::string notValid = "Error: Package signature is not valid!\n";
  const std::string notSigned = "Error: Package is not signed!\n";
  const std::vector<Case> cases{
      {"edited image", [&] { Write("fw.bin", Read("fw.bin") + "X"); }, notValid,
       "fw.bin is not the file that key " + releaseId + " signed: its content was changed after signing."},
      {"edited descriptor", [&] { Write("fw.ini", Read("fw.ini") + "PACKET_DELAY=5\n"); }, notValid,
       "fw.ini is not the file that key " + releaseId + " signed"},
      {"edited trusted comment",
       [&] {
         std::string sig = Read("fw.bin.minisig");
         const size_t at = sig.find("fw 1.2");
         sig.replace(at, 6, "fw 1.3");
         Write("fw.bin.minisig", sig);
       },
       notValid, "The trusted comment of "},
      {"signed by an untrusted key", [&] { Sign("fw.bin", "other", "fw 1.2"); }, notValid,
       "which this station does not trust (trusted: " + releaseId + ")"},
      {"image unsigned", [&] { std::filesystem::remove(dir / "fw.bin.minisig"); }, notSigned,
       "fw.bin has no signature"},
      {"nothing signed",
       [&] {
         std::filesystem::remove(dir / "fw.bin.minisig");
         std::filesystem::remove(dir / "fw.ini.minisig");
       },
       notSigned, "fw.ini has no signature"},
      {"truncated signature", [&] { Write("fw.bin.minisig", Read("fw.bin.minisig").substr(0, 60)); }, notValid,
       "fw.bin.minisig cannot be read as a minisign signature"},
      {"garbled signature",
       [&] {
         std::string sig = Read("fw.bin.minisig");
         sig[sig.find('\n') + 5] = '*';
         Write("fw.bin.minisig", sig);
       },
       notValid, "fw.bin.minisig cannot be read as a minisign signature"},
  };
  Package("", Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string package = Package("", Plain(300));
    Sign("fw.ini", "release", "fw 1.2");
    Sign("fw.bin", "release", "fw 1.2");
    c.Spoil();
    for (const char* mode : {"--port", "--check", "--probe"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args;
      if (std::string(mode) == "--check")
        args = {"--check"};
      else if (std::string(mode) == "--probe")
        args = {"-p", sim.Port, "--probe"};
      else
        args = {"-p", sim.Port};
      args.insert(args.end(), {"--trust", (dir / "release.pub").string(), package});
      Child cli(Cli(args));
      EXPECT_EQ(cli.Wait(30s), 2) << cli.Out << cli.Err;
      EXPECT_NE(cli.Out.find(c.Error), std::string::npos) << cli.Out;
      EXPECT_NE(cli.Err.find(c.Reason), std::string::npos) << cli.Err;
    }
  }
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.Log().empty()) << "nothing reached the bus";
}

TEST_F(SignedPackageTest, TheUsersKeyFolderMakesTheStationCheckAndAnEngineerMayRunAnUnsignedPackage) {
  std::filesystem::create_directories(dir / "config" / "korvane" / "trusted-keys");
  std::filesystem::copy_file(dir / "release.pub", dir / "config" / "korvane" / "trusted-keys" / "release.pub");
  const Bytes image = Plain(300);
  const std::string package = Package("", image);
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  {
    Child cli(Cli({"-p", sim.Port, package}));
    EXPECT_EQ(cli.Wait(30s), 2) << cli.Out << cli.Err;
    EXPECT_NE(cli.Out.find("Error: Package is not signed!\n"), std::string::npos) << cli.Out;
  }
  Child cli(Cli({"-p", sim.Port, "--allow-unsigned", "--report", (dir / "run.jsonl").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("unsigned, run by the engineer's choice (--allow-unsigned)"), std::string::npos) << cli.Err;
  EXPECT_NE(Read("run.jsonl").find("\"signature\":\"allowed-unsigned\""), std::string::npos);
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);
}

TEST_F(SignedPackageTest, AZipIsSignedWholeAndATrustedKeyMustBeAKey) {
  const std::string package = Package("", Plain(300));
  ASSERT_EQ(Shell("cd '" + dir.string() + "' && zip -q fw.zip fw.ini fw.bin"), 0);
  Sign("fw.zip", "release", "fw 1.2 archive");
  const std::string zip = (dir / "fw.zip").string();
  Child good(Cli({"--check", "--trust", (dir / "release.pub").string(), zip}));
  EXPECT_EQ(good.Wait(30s), 0) << good.Out << good.Err;
  EXPECT_NE(good.Out.find("SIGNATURE=verified\n"), std::string::npos) << good.Out;
  Child wrong(Cli({"--check", "--trust", (dir / "release.key").string(), zip}));
  EXPECT_EQ(wrong.Wait(30s), 3) << wrong.Out << wrong.Err;
  EXPECT_NE(wrong.Err.find("is not a minisign public key"), std::string::npos) << wrong.Err;
}

// The package is read and verified once, when the station starts: an image copied over the
// signed one between two boards reaches no board. Both boards get the bytes that were checked,
// both records name their SHA-256 and the verified signature, and the station says once that
// the files changed.
TEST_F(SignedPackageTest, ABoardAfterTheFilesChangedGetsWhatTheStationChecked) {
  const Bytes image = Plain(300);
  const std::string package = Package("", image);
  Sign("fw.ini", "release", "fw 1.2");
  Sign("fw.bin", "release", "fw 1.2");
  // SHA-256 of the 300 bytes i x 7 % 251, as sha256sum gives it.
  const std::string checked = "6a4239d205133d8402a260719140095ed928157baf8617038b67217d5df2d788";
  Simulator sim({"--package", package, "--out", (dir / "out").string(), "--fixture", "--echo-log"}, {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const std::string report = (dir / "station.jsonl").string();
  Child cli(Cli({"--station", "-p", sim.Port, "--count", "2", "--trust", (dir / "release.pub").string(), "--report",
                 report, package}));
  ASSERT_TRUE(sim.Send("insert"));
  std::string out;
  ASSERT_TRUE(ReadUntil(cli.OutFd(), out, Clock::now() + 30s, [](const std::string& t) {
    return t.find("board 1: PASS") != std::string::npos;
  })) << out;
  Write("fw.bin", std::string(300, '\x5A'));  // a new build, unsigned, copied over the old
  ASSERT_TRUE(sim.Send("remove"));
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"board-out\"", 10s));
  // The next board goes in once the station looks into the empty fixture.
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", "\"bytes\":\"FF 00 01 10 FC 01 08 C5\""}, 20s));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_EQ(cli.Wait(60s), 0) << out << cli.Out << cli.Err;
  EXPECT_EQ(sim.Stop(), 0);

  for (int board : {1, 2}) {
    std::ifstream file(dir / "out" / ("board-" + std::to_string(board)) / "device-0x10.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), image) << board;
  }
  int starts = 0;
  std::ifstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    if (entry["type"] != "start") continue;
    ++starts;
    EXPECT_EQ(entry["image_sha256"], checked) << line;
    EXPECT_EQ(entry["signature"], "verified") << line;
  }
  EXPECT_EQ(starts, 2);
  const std::string said = "the package's files changed since the station checked them (" + (dir / "fw.bin").string();
  const size_t at = cli.Err.find(said);
  EXPECT_NE(at, std::string::npos) << cli.Err;
  EXPECT_EQ(cli.Err.find(said, at + 1), std::string::npos) << "said once: " << cli.Err;
}

// korvane-cli as the tests build it, with the station's files in a folder of the test's own.
std::vector<std::string> StationCli(std::vector<std::string> args) {
  args.insert(args.begin(), KORVANE_CLI_TEST_STATION);
  return args;
}

// A station whose policy lets only its own keys count: an operator can neither run an
// unsigned package nor one signed by a key of their own, given by --trust or kept in their
// own folder; a package signed by the station's key runs.
TEST_F(SignedPackageTest, UnderTheStationsPolicyOnlyItsKeysCountAndAllowUnsignedIsRefused) {
  const std::filesystem::path station = dir / "station";
  std::filesystem::create_directories(station / "trusted-keys");
  std::filesystem::copy_file(dir / "release.pub", station / "trusted-keys" / "release.pub");
  std::filesystem::create_directories(dir / "config" / "korvane" / "trusted-keys");
  std::filesystem::copy_file(dir / "other.pub", dir / "config" / "korvane" / "trusted-keys" / "own.pub");
  for (const auto& folder : {station, station / "trusted-keys"})
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(station / "trusted-keys" / "release.pub", std::filesystem::perms(0644));
  setenv("KORVANE_TEST_STATION", station.c_str(), 1);
  const Bytes image = Plain(300);
  const std::string package = Package("", image);
  const std::string other = (dir / "other.pub").string();

  // Without the policy, the operator's own key counts as the station's.
  Sign("fw.ini", "other", "own build");
  Sign("fw.bin", "other", "own build");
  {
    Child check(StationCli({"--check", "--trust", other, package}));
    EXPECT_EQ(check.Wait(30s), 0) << check.Out << check.Err;
    EXPECT_NE(check.Out.find("SIGNATURE=verified\n"), std::string::npos) << check.Out;
  }

  Write("station/policy.conf", "# set by the station's engineer\nrequire-signature = station-keys\n");
  std::filesystem::permissions(station / "policy.conf", std::filesystem::perms(0644));
  const std::string policy = (station / "policy.conf").string();
  const std::string setting = policy + " sets require-signature=station-keys";
  const std::string rule =
      "only the keys of " + (station / "trusted-keys").string() + " count on this station: " + setting;
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  {
    // The operator's own key, given and in their folder: both named as not counted, and the
    // package refused before any traffic.
    Child run(StationCli({"-p", sim.Port, "--trust", other, package}));
    EXPECT_EQ(run.Wait(30s), 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "Error: Package signature is not valid!\n");
    EXPECT_NE(run.Err.find("korvane-cli: the key " + other + " (--trust) is not counted: " + rule + "\n"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("korvane-cli: the key " + (dir / "config/korvane/trusted-keys/own.pub").string() +
                           " is not counted: " + rule + "\n"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("which this station does not trust (trusted: " + releaseId), std::string::npos) << run.Err;
  }
  {
    // --allow-unsigned is no choice of the operator's here: a wrong usage, whatever the package.
    std::filesystem::remove(dir / "fw.ini.minisig");
    std::filesystem::remove(dir / "fw.bin.minisig");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-p", sim.Port, "--allow-unsigned", package},
                                                 std::vector<std::string>{"--check", "--allow-unsigned", package}}) {
      Child run(StationCli(args));
      EXPECT_EQ(run.Wait(30s), 3) << run.Out << run.Err;
      EXPECT_EQ(run.Out, "");
      EXPECT_NE(run.Err.find("korvane-cli: --allow-unsigned is refused on this station: " + setting), std::string::npos)
          << run.Err;
    }
    Child run(StationCli({"-p", sim.Port, package}));
    EXPECT_EQ(run.Wait(30s), 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "Error: Package is not signed!\n");
  }
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.Log().empty()) << "nothing reached the bus";

  // Signed by the station's key, the package runs.
  Sign("fw.ini", "release", "fw 1.2");
  Sign("fw.bin", "release", "fw 1.2");
  Simulator again = StartSimulator({});
  ASSERT_FALSE(again.Port.empty());
  Child run(StationCli({"-p", again.Port, package}));
  EXPECT_EQ(run.Wait(60s), 0) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("signed by key " + releaseId + " (verified)"), std::string::npos) << run.Err;
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(again.Image(0x10), image);
  unsetenv("KORVANE_TEST_STATION");
}

}  // namespace
}  // namespace korvane::test
