// The station's policy: its file's lines, the file's protection, and which keys count under
// it. The files live in a folder of the test's own, owned by whoever runs the tests, which
// stands for root's /etc/korvane.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/StationPolicy.h"
#include "core/TrustedKeys.h"
#include "package/Signature.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// Two minisign public keys, as minisign -G wrote them.
const char* const kStationKey =
    "untrusted comment: minisign public key D9893EFA5571371F\n"
    "RWQfN3FV+j6J2YLzp/te6T5p6tsfU6xyg3u1AhEc96waYeycJ/D5/kNS\n";
// The same key serves as the user's own and as the --trust file, so the tests tell keys apart by
// Source and not by content.
const char* const kOwnKey =
    "untrusted comment: minisign public key 9F1F5481B882417C\n"
    "RWR8QYK4gVQfn2kaGEF3Z6krm4UByTWhdRJ9U11zGZmk7vVjp3FoZG8m\n";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A line without an equals sign, or one that gives require-signature a value other than the two
// known ones, sets StationKeysOnly, so a typing error does not open the station. A line with an
// unknown key warns and sets nothing.
TEST(ParseStationPolicy, TakesItsOneKeyAndHoldsTheStationWhereALineIsNotUnderstood) {
  struct Case {
    const char* Name;
    const char* Text;
    bool StationKeysOnly;
    const char* Warning;  // in the one warning; nullptr for none
  };
  // Blank lines count toward the line number: two of them come before require-signature=yes, so
  // its warning says policy.conf:3. A # starts a comment at the beginning of a line, blanks aside;
  // after a value it belongs to the value, and "no # for now" is then neither known word.
  const Case cases[] = {
      {"empty", "", false, nullptr},
      {"station keys", "require-signature=station-keys\n", true, nullptr},
      {"blanks around, CR LF, no last newline", "  require-signature =\tstation-keys \r\n", true, nullptr},
      {"comments and blank lines", "# require-signature=station-keys\n\n   # x\n", false, nullptr},
      {"no", "require-signature=no\n", false, nullptr},
      {"a later no loosens nothing", "require-signature=station-keys\nrequire-signature=no\n", true, nullptr},
      {"a value neither", "\n\nrequire-signature=yes\n", true, "policy.conf:3: require-signature is \"yes\""},
      {"a comment after the value", "require-signature=no # for now\n", true, "\"no # for now\""},
      {"no equals sign", "require-signature station-keys\n", true, "policy.conf:1: \"require-signature station-keys\""},
      {"an unknown key", "colour=blue\n", false, "policy.conf:1: \"colour\" is no setting"},
      {"a key in another case", "Require-Signature=station-keys\n", false, "\"Require-Signature\" is no setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const StationPolicy policy = ParseStationPolicy(c.Text, "/etc/korvane/policy.conf");
    EXPECT_EQ(policy.StationKeysOnly, c.StationKeysOnly);
    if (c.Warning == nullptr) {
      EXPECT_TRUE(policy.Warnings.empty()) << Joined(policy.Warnings);
      continue;
    }
    ASSERT_EQ(policy.Warnings.size(), 1u) << Joined(policy.Warnings);
    EXPECT_TRUE(Contains(policy.Warnings[0], c.Warning)) << policy.Warnings[0];
    // The warning claims the hold exactly when the flag is set: colour=blue warns but must not say
    // that the station is held.
    EXPECT_EQ(Contains(policy.Warnings[0], "held to require-signature=station-keys"), c.StationKeysOnly)
        << policy.Warnings[0];
  }
  // Two ways lead to the same flag, and Setting() words them differently: the file asks for it, or
  // the file was not understood.
  EXPECT_EQ(ParseStationPolicy("require-signature=station-keys", "/etc/korvane/policy.conf").Setting(),
            "/etc/korvane/policy.conf sets require-signature=station-keys");
  EXPECT_EQ(ParseStationPolicy("require-signature=yes", "/etc/korvane/policy.conf").Setting(),
            "the station is held to require-signature=station-keys while /etc/korvane/policy.conf is not in order");
}

#ifndef _WIN32
// A station's folder of the test's own: policy.conf and trusted-keys/ in it, the user's own
// keys in config/. POSIX alone: Windows keeps who may write a file in its access list.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TestFolder("korvane-policy");
    fs::permissions(dir, fs::perms(0755));
    // The expected owner is the user who runs the tests, so files written here pass the ownership
    // check without root.
    files = {(dir / "policy.conf").string(), (dir / "trusted-keys").string(), dir.string(),
             static_cast<uint32_t>(geteuid())};
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, since the pointer from getenv may not hold the old value afterwards.
    savedConfig_ = old ? std::optional<std::string>(old) : std::nullopt;
    // Points the user's configuration into the test's folder, so that the keys of whoever runs the
    // tests do not enter the counts.
    setenv("XDG_CONFIG_HOME", (dir / "config").string().c_str(), 1);
  }
  void TearDown() override {
    if (savedConfig_)
      setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  // Writes a file of the folder, mode 0644, its folders made as needed, mode 0755: as root
  // keeps them, whatever the umask.
  std::string Write(const fs::path& name, const std::string& text) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    // Walks the relative name upward until nothing is left: for
    // config/korvane/trusted-keys/own.pub it sets trusted-keys, then korvane, then config. The
    // test's folder itself is not touched, so a mode that a test gave it stays.
    for (fs::path folder = name.parent_path(); !folder.empty(); folder = folder.parent_path())
      fs::permissions(dir / folder, fs::perms(0755));
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode is set. A test that wants a looser mode sets it after Write, which puts 0644 back.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0644));
    return path.string();
  }
  std::string SetPolicy(const std::string& text) { return Write("policy.conf", text); }

  fs::path dir;
  StationFiles files;

 private:
  std::optional<std::string> savedConfig_;
};

TEST_F(StationTest, APolicyFileThatOthersMayWriteIsNoPolicyAndHoldsTheStation) {
  EXPECT_FALSE(ReadStationPolicy(files).StationKeysOnly) << "no file, no policy";
  EXPECT_TRUE(ReadStationPolicy(files).Warnings.empty());

  SetPolicy("require-signature=station-keys\n");
  {
    const StationPolicy policy = ReadStationPolicy(files);
    EXPECT_TRUE(policy.StationKeysOnly);
    EXPECT_TRUE(policy.Warnings.empty()) << Joined(policy.Warnings);
  }

  // Each makes the file one that someone else could have written: its settings ("no") are
  // not taken, the station is held to station-keys and the warning names what is wrong.
  struct Case {
    const char* Name;
    std::function<void()> Spoil;
    std::string Named;
  };
  // The expected texts are built here, before a Spoil runs, while the lambdas change the fixture
  // when called. The owner case shifts the expected owner by one and leaves the file alone, as
  // giving a file away normally takes root's rights.
  const Case cases[] = {
      {"a file that anyone may write", [&] { fs::permissions(dir / "policy.conf", fs::perms(0666)); },
       files.Policy + " may be written by others than"},
      {"a file that its group may write", [&] { fs::permissions(dir / "policy.conf", fs::perms(0664)); },
       "(mode 0664)"},
      {"a folder that anyone may write", [&] { fs::permissions(dir, fs::perms(0777)); }, dir.string() + " may be"},
      {"a file of another owner", [&] { files.Owner += 1; }, files.Policy + " belongs to user id"},
      {"a link into a folder that anyone may write",
       [&] {
         // The link's target is a plain file with mode 0644 and the right owner; what is wrong is
         // the folder it lies in. The check therefore has to follow the link and judge the
         // target's folder too.
         const std::string target = Write("open/policy.conf", "require-signature=no\n");
         fs::permissions(dir / "open", fs::perms(0777));
         fs::remove(dir / "policy.conf");
         fs::create_symlink(target, dir / "policy.conf");
       },
       (dir / "open").string() + " may be written"},
      {"a folder in its place",
       [&] {
         fs::remove(dir / "policy.conf");
         fs::create_directory(dir / "policy.conf");
       },
       files.Policy + " is not a plain file"},
      {"a fifo in its place, which must not hold the reading",
       [&] {
         // Opening a fifo to read normally waits for a writer, and none comes here: a
         // ReadStationPolicy that waited would hang the test.
         fs::remove(dir / "policy.conf");
         ASSERT_EQ(mkfifo((dir / "policy.conf").c_str(), 0644), 0);
       },
       files.Policy + " is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears what the previous case left, be it a file, a link, a folder or a fifo; a missing path
    // is no error. Without this, SetPolicy would write through an old link into open/ or fail to
    // open a folder. The folder's mode and the expected owner are put back for the same reason.
    fs::remove_all(dir / "policy.conf");
    fs::remove_all(dir / "open");
    fs::permissions(dir, fs::perms(0755));
    files.Owner = static_cast<uint32_t>(geteuid());
    SetPolicy("require-signature=no\n");
    c.Spoil();
    const StationPolicy policy = ReadStationPolicy(files);
    // The file says no, so a true here comes from distrust of the file alone.
    EXPECT_TRUE(policy.StationKeysOnly);
    ASSERT_EQ(policy.Warnings.size(), 1u) << Joined(policy.Warnings);
    EXPECT_TRUE(Contains(policy.Warnings[0], c.Named)) << policy.Warnings[0];
    EXPECT_TRUE(Contains(policy.Warnings[0], "held to require-signature=station-keys")) << policy.Warnings[0];
  }
}

TEST_F(StationTest, WithoutAPolicyEveryKeyCounts) {
  Write("trusted-keys/station.pub", kStationKey);
  Write("config/korvane/trusted-keys/own.pub", kOwnKey);
  const std::string given = Write("given.pub", kOwnKey);
  for (const char* text : {"", "require-signature=no\n"}) {
    SCOPED_TRACE(text);
    if (*text != '\0') SetPolicy(text);
    const StationTrust trust = LoadStationTrust(files, {given}, true);
    EXPECT_EQ(trust.Refusal, "");
    EXPECT_TRUE(trust.Notes.empty()) << Joined(trust.Notes);
    // The order is the station's folder, the user's folder, then the --trust files. The last two
    // hold the same key, and both are counted.
    ASSERT_EQ(trust.Trust.Keys.size(), 3u);
    EXPECT_EQ(trust.Trust.Keys[0].Source, files.KeyFolder + "/station.pub");
    EXPECT_EQ(trust.Trust.Keys[1].Source, (dir / "config/korvane/trusted-keys/own.pub").string());
    EXPECT_EQ(trust.Trust.Keys[2].Source, given);
    EXPECT_TRUE(trust.Trust.Rule.empty());
  }
}

TEST_F(StationTest, UnderThePolicyOnlyTheStationsProtectedKeysCountAndTheRestIsNamed) {
  SetPolicy("require-signature=station-keys\n");
  const std::string station = Write("trusted-keys/a-station.pub", kStationKey);
  const std::string open = Write("trusted-keys/b-open.pub", kOwnKey);
  // The folder itself stays protected, so a-station.pub still counts beside this file: protection
  // is judged key by key.
  fs::permissions(open, fs::perms(0666));
  const std::string own = Write("config/korvane/trusted-keys/own.pub", kOwnKey);
  const std::string given = Write("given.pub", kOwnKey);

  const StationTrust trust = LoadStationTrust(files, {given}, false);
  EXPECT_EQ(trust.Refusal, "");
  ASSERT_EQ(trust.Trust.Keys.size(), 1u);
  EXPECT_EQ(trust.Trust.Keys[0].Source, station);
  const std::string why = "only the keys of " + files.KeyFolder + " count on this station: " + files.Policy +
                          " sets require-signature=station-keys";
  EXPECT_EQ(trust.Trust.Rule, why);
  ASSERT_EQ(trust.Notes.size(), 3u) << Joined(trust.Notes);
  EXPECT_EQ(trust.Notes[0].rfind("the key " + open + " is not counted: " + open + " may be written by others than ", 0),
            0u)
      << trust.Notes[0];
  EXPECT_TRUE(Contains(trust.Notes[0], "(mode 0666)")) << trust.Notes[0];
  EXPECT_EQ(trust.Notes[1], "the key " + own + " is not counted: " + why);
  EXPECT_EQ(trust.Notes[2], "the key " + given + " (--trust) is not counted: " + why);
}

TEST_F(StationTest, UnderThePolicyAnUnsignedPackageIsRefusedEvenWithoutAnyStationKey) {
  SetPolicy("require-signature=station-keys\n");
  Write("config/korvane/trusted-keys/own.pub", kOwnKey);
  const StationTrust trust = LoadStationTrust(files, {}, false);
  EXPECT_TRUE(trust.Trust.Keys.empty());
  EXPECT_TRUE(trust.Trust.Checks()) << "the policy requires a signature whatever the folder holds";
  const std::string package = Write("fw.zip", "PK");
  // With no key that counts, the package is still refused and not let through for want of a key to
  // check against. The reason carries the Rule, which names the policy file.
  const PackageSignature signature = CheckPackageSignature({package}, trust.Trust, false);
  EXPECT_EQ(signature.State, SignatureState::Refused);
  EXPECT_EQ(signature.Failure, kNotSigned);
  EXPECT_TRUE(Contains(signature.Reason, trust.Trust.Rule)) << signature.Reason;
}

TEST_F(StationTest, WhatTheStationRefusesIsNamedWithTheSetting) {
  const std::string notAKey = Write("release.key", "untrusted comment: minisign encrypted secret key\nRWRTY0Iy\n");
  struct Case {
    const char* Name;
    const char* Policy;  // nullptr: none
    std::vector<std::string> Given;
    bool AllowUnsigned;
    std::string Refusal;  // its beginning
  };
  const Case cases[] = {
      {"--allow-unsigned under the policy",
       "require-signature=station-keys\n",
       {},
       true,
       "--allow-unsigned is refused on this station: " + files.Policy + " sets require-signature=station-keys"},
      {"--allow-unsigned under a policy file that others may write",
       "",
       {},
       true,
       "--allow-unsigned is refused on this station: the station is held to require-signature=station-keys while " +
           files.Policy + " is not in order"},
      {"--allow-unsigned without a policy", nullptr, {}, true, ""},
      {"a --trust file that is no key, without a policy", nullptr, {notAKey}, false, "--trust: " + notAKey + " ("},
      {"a --trust file that is no key, under the policy",
       "require-signature=station-keys\n",
       {notAKey},
       false,
       "--trust: " + notAKey + " ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(dir / "policy.conf");
    if (c.Policy != nullptr) SetPolicy(c.Policy);
    // The empty text marks the row whose policy file others may write. The mode has to follow
    // SetPolicy, which sets 0644.
    if (c.Policy != nullptr && *c.Policy == '\0') fs::permissions(dir / "policy.conf", fs::perms(0666));
    const StationTrust trust = LoadStationTrust(files, c.Given, c.AllowUnsigned);
    EXPECT_EQ(trust.Refusal.substr(0, c.Refusal.size()), c.Refusal);
    // The comparison above cuts the refusal to the expected length, so an empty expectation
    // matches whatever came; this line catches a refusal where none is due.
    EXPECT_EQ(trust.Refusal.empty(), c.Refusal.empty()) << trust.Refusal;
  }
}

#endif

}  // namespace
}  // namespace korvane::test
