// Tests of the input kinds: the magics, recognition of each kind from a file's first bytes, the
// name-ending warning, and the checks against the kind and march a tool expects.
#include "tools/common/file_kinds.h"

#include <gtest/gtest.h>

#include <string>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Writes small files into a temporary folder and runs DetectInputKind on them through Detect,
// which turns a user error into its text, so success compares equal to an empty string. The tests
// go from magics built and read back, through files examined with no expectation, to files checked
// against a kind and march the caller names, both refused and accepted.
class FileKindsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    WriteTestFile(path, bytes);
    return path;
  }
  // The kind found, or the error's text; `warnings` gets what went to standard error.
  std::string Detect(const std::string& path, std::string kind_name, std::string march_name,
                     FileKindAndMarch* found = nullptr, std::string* warnings = nullptr) {
    // A user error normally ends the process with std::exit; with this guard it arrives as the
    // UserError caught below.
    ScopedUserErrorsAsExceptions as_exceptions;
    ::testing::internal::CaptureStderr();
    std::string error;
    try {
      // DetectInputKind lower-cases both names in place, so Detect takes them by value and can be
      // given literals and constant table entries.
      const FileKindAndMarch result = DetectInputKind(path, kind_name, march_name);
      if (found != nullptr) *found = result;
    } catch (const UserError& e) {
      EXPECT_EQ(e.status(), 2);
      error = e.text();
    }
    // Collected after the catch so that the capture ends on both paths; googletest allows only one
    // stderr capture at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings != nullptr) *warnings = err;
    return error;
  }
  // googletest builds a new fixture for each test, so file names need to be unique only within one
  // test.
  ScopedTempDir dir_;
};

TEST_F(FileKindsTest, MagicsOfKindsWithAndWithoutMarch) {
  EXPECT_EQ(BuildFileMagic(kFileKindQxm, kMarchQ7A), "#Q7Aqxm#########");
  EXPECT_EQ(BuildFileMagic(kFileKindQxdebug, kMarchV31), "#V31qxdebug#####");
  // The explicit length keeps the zero bytes; without it the string would stop after two of the
  // 16.
  EXPECT_EQ(BuildFileMagic(kFileKindFixedHeader, kMarchUnset), std::string("\x12\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(GetFileKindInfo(kFileKindQxm).letters, "qxm");
  EXPECT_EQ(GetFileKindInfo(kFileKindQxm).name, "qxm");
  for (uint32_t kind = 1; kind <= kFileKindCount; ++kind) {
    const FileKindInfo& info = GetFileKindInfo(kind);
    EXPECT_EQ(info.kind, kind);
    // A magic with a march has 16 bytes, and "#" plus three march characters take four, which
    // leaves 12 for the letters; unused places are filled with "#".
    EXPECT_LE(info.letters.size(), 12u);
    // Every kind with a march is found again from its own magic.
    if (!info.has_march) continue;
    const std::string path = Write("f." + info.letters, BuildFileMagic(kind, kMarchV3S) + "payload");
    FileKindAndMarch found;
    EXPECT_EQ(Detect(path, "", "", &found), "");
    EXPECT_EQ(found.kind, kind) << info.name;
    EXPECT_EQ(found.march, kMarchV3S);
  }
  // The death test makes the call in a child process, so this one survives the internal error.
  // JSON is recognized by its text instead, as the next test shows.
  EXPECT_DEATH(BuildFileMagic(kFileKindJsonGraph, kMarchUnset), "internal error: file kind 10 has no magic");
}

// No kind or march is asked for, so the bytes alone decide the result and the name affects only
// the warning: net.qxm and net.bin hold the same bytes and differ just in that.
TEST_F(FileKindsTest, ContentKindsNamesAndTheEndingWarning) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t kind;
    uint32_t march;
    const char* warning;
  };
  const Case cases[] = {
      {"net.qxm", "#V31qxm#########", kFileKindQxm, kMarchV31, ""},
      {"net.bin", "#V31qxm#########", kFileKindQxm, kMarchV31,
       "seems to be qxm file, but its extension is not \"qxm\"\n"},
      {"graph.json", "\n{ \"nodes\":\r\n[{}", kFileKindJsonGraph, kMarchUnset, ""},
      {"a.snapshot", std::string("#qxrtsnpshot###\0rest", 20), kFileKindSnapshot, kMarchUnset, ""},
      {"t.bin", std::string("\x12\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), kFileKindFixedHeader, kMarchUnset, ""},
      {"short.qxm", "#V31qxm###", kFileKindUnknown, kMarchUnset, ""},
      {"other.qxm", "#V31abc#########", kFileKindUnknown, kMarchUnset, ""},
      {"nomarch.qxm", "#???qxm#########", kFileKindQxm, kMarchUnset, ""},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.name, c.bytes);
    FileKindAndMarch found;
    std::string warnings;
    EXPECT_EQ(Detect(path, "", "", &found, &warnings), "") << c.name;
    EXPECT_EQ(found.kind, c.kind) << c.name;
    EXPECT_EQ(found.march, c.march) << c.name;
    // An empty `warning` demands that nothing at all was written to standard error.
    EXPECT_EQ(warnings, *c.warning ? "WARNING: " + path + " " + c.warning : "") << c.name;
    // The march is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(found.Packed(), uint64_t{c.march} << 32 | c.kind);
  }
}

TEST_F(FileKindsTest, RefusalsNameThePathAndWhatItSeemsToBe) {
  const std::string qxm = Write("net.qxm", "#V31qxm#########");
  const std::string tiny = Write("tiny.qxm", "0123456789");
  // The four trailing spaces bring the text to 16 bytes, the length of a magic.
  const std::string json = Write("g.json", "{\"nodes\":[]}    ");
  struct Case {
    std::string path;
    std::string kind;
    std::string march;
    std::string error;
  };
  // The first two cases differ from a valid magic in the last byte only, which is an error rather
  // than an unknown kind. The QXM case shows that the kind is matched whatever its letter case, so
  // the complaint is about the march.
  const Case cases[] = {
      {Write("cut.qxm", "#V31qxm######## "), "", "",
       "ERROR: Unexpected magic header for the file " + dir_.File("cut.qxm")},
      {Write("one.bin", std::string("\x12\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16)), "", "",
       "ERROR: Unexpected magic header for the file " + dir_.File("one.bin")},
      {tiny, "qxm", "", "ERROR: " + tiny + " is specified as qxm, but it seems not"},
      {qxm, "qxdesc", "", "ERROR: " + qxm + " is specified as qxdesc, but it seems to be qxm"},
      {qxm, "model", "", "ERROR: unrecognized file type \"model\""},
      {json, "", "doraq", "ERROR: json should not have MARCH"},
      {qxm, "QXM", "doraq9", "ERROR: unrecognized MARCH \"doraq9\""},
      {qxm, "qxm", "VELNA", "ERROR: " + qxm + " is specified as velna, but it seems to be DORAQ"},
      {dir_.File("missing.qxm"), "", "",
       "ERROR: Fail to open " + dir_.File("missing.qxm") + " No such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Detect(c.path, c.kind, c.march), c.error) << c.path << " " << c.kind;
}

TEST_F(FileKindsTest, ExpectedKindsAndMarchesThatAreAccepted) {
  const std::string tiny = Write("tiny.qxinst", "0123456789");
  const std::string no_march = Write("n.qxm", "#???qxm#########");
  const std::string doraq = Write("d.qxm", "#V31qxm#########");
  FileKindAndMarch found;
  // Content too short for any kind is taken to be the kind asked for (but never a packed model).
  EXPECT_EQ(Detect(tiny, "qxinst", "", &found), "");
  EXPECT_EQ(found.kind, kFileKindQxinst);
  EXPECT_EQ(found.march, kMarchUnset);
  // A file without march takes the one given; one with a march keeps it when it matches.
  EXPECT_EQ(Detect(no_march, "qxm", "Velna2", &found), "");
  // The file's own march is unset, so this value can come only from the name passed in.
  EXPECT_EQ(found.march, kMarchQ7A);
  EXPECT_EQ(Detect(doraq, "qxm", "DORAQ", &found), "");
  EXPECT_EQ(found.march, kMarchV31);
  std::string kind = "QXM";
  std::string march = "DoraQ";
  ScopedUserErrorsAsExceptions as_exceptions;
  // Called directly because Detect would lower-case its own copies and the change would be lost
  // here.
  DetectInputKind(doraq, kind, march);
  EXPECT_EQ(kind, "qxm") << "lower-cased in place";
  EXPECT_EQ(march, "doraq");
}

}  // namespace
}  // namespace qxdk
