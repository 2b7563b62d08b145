// The version record's bytes, its single-version forms and the version order.
#include "runtime/base/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "runtime/base/status.h"

namespace {

// Pins the version record byte by byte, because packed models store it exactly as it lies in
// memory. Each test builds or requests a record, checks its fields, and then lets
// ExpectZeroOutside prove that nothing else in the 88 bytes was written. The single-version tests
// start from the full build information, and the comparison test builds its operands with this
// helper, which zeroes the texts and compiler words so that just the three numbers differ.
qxrt_version_t Version(uint32_t major, uint32_t minor, uint32_t patch) {
  qxrt_version_t v;
  std::memset(&v, 0, sizeof(v));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

// Every byte outside the given [begin, end) windows is zero.
void ExpectZeroOutside(const qxrt_version_t& v, std::initializer_list<std::pair<size_t, size_t>> used) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
  for (size_t i = 0; i < sizeof(v); ++i) {
    bool in_use = false;
    for (const auto& [begin, end] : used) in_use = in_use || (i >= begin && i < end);
    if (!in_use) {
      EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
}

TEST(VersionTest, BuildInformationBytes) {
  qxrt_version_t info;
  std::memset(&info, 0xAB, sizeof(info));  // the fill must clear every unused byte
  qxrtInternalGetVersionInfo(&info);
  EXPECT_EQ(info.major, 3u);
  EXPECT_EQ(info.minor, 15u);
  EXPECT_EQ(info.patch, 55u);
  EXPECT_STREQ(info.text, "3.15.55.0");
  EXPECT_STREQ(info.compiler_text, "3.49.15");
  EXPECT_EQ(info.compiler_major, 3u);
  EXPECT_EQ(info.compiler_minor, 49u);
  EXPECT_EQ(info.compiler_patch, 15u);
  // Little-endian words at their stored offsets, as a packed model holds them.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  // The low byte comes first, so 15 sits at the very start of the minor word; a big-endian store
  // would put it at byte 7.
  EXPECT_EQ(bytes[4], 15);
  EXPECT_EQ(bytes[8], 55);
  EXPECT_EQ(bytes[80], 49);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 44)), "3.49.15");
  // The compiler text starts at 44 and has seven characters, hence {44, 51}. Each number fits in
  // one byte, so its three upper bytes must be zero.
  ExpectZeroOutside(info, {{0, 1}, {4, 5}, {8, 9}, {12, 21}, {44, 51}, {76, 77}, {80, 81}, {84, 85}});
}

TEST(VersionTest, SingleVersions) {
  qxrt_version_t info;
  qxrtInternalGetVersionInfo(&info);

  const qxrt_version_t runtime = qxrtInternalVersionRecord(info);
  EXPECT_EQ(runtime.major, 3u);
  EXPECT_EQ(runtime.minor, 15u);
  EXPECT_EQ(runtime.patch, 55u);
  EXPECT_STREQ(runtime.text, "3.15.55.0");
  ExpectZeroOutside(runtime, {{0, 1}, {4, 5}, {8, 9}, {12, 21}});  // kind 0 at offset 76

  const qxrt_version_t compiler = qxrtInternalCompilerVersionRecord(info);
  EXPECT_EQ(compiler.major, 3u);
  EXPECT_EQ(compiler.minor, 49u);
  EXPECT_EQ(compiler.patch, 15u);
  EXPECT_STREQ(compiler.text, "3.49.15");
  // In a single version this word no longer holds a major number but the kind, here 1 for the
  // compiler.
  EXPECT_EQ(compiler.compiler_major, 1u);
  ExpectZeroOutside(compiler, {{0, 1}, {4, 5}, {8, 9}, {12, 19}, {76, 77}});

  // Without a compiler part the compiler version is the runtime version, kind 0.
  info.compiler_major = 0;
  const qxrt_version_t fallback = qxrtInternalCompilerVersionRecord(info);
  // Compares the whole record: the compiler text, minor and patch are still set in info and must
  // not leak into the fallback.
  EXPECT_EQ(std::memcmp(&fallback, &runtime, sizeof(runtime)), 0);
}

TEST(VersionTest, LongTextIsCutToThirtyOneCharacters) {
  qxrt_version_t info = Version(1, 2, 3);
  const std::string forty(40, 'x');
  // 40 characters run over the end of the runtime text into the compiler text field.
  std::memcpy(info.text, forty.data(), sizeof(info.text));
  // Together with the 32 characters before it this leaves no zero from byte 12 up to byte 52, so a
  // copy without a bound would take more than the field holds.
  std::memcpy(info.compiler_text, forty.data(), 8);
  const qxrt_version_t single = qxrtInternalVersionRecord(info);
  EXPECT_EQ(std::string(single.text), std::string(31, 'x'));
  EXPECT_EQ(single.text[31], '\0');
  // The window ends at 43, so the last byte of the text field must be the terminator.
  ExpectZeroOutside(single, {{0, 1}, {4, 5}, {8, 9}, {12, 43}});
}

TEST(VersionTest, CompareIsNumericOnTheThreeNumbers) {
  struct Case {
    const char* name;
    qxrt_version_t a, b;
    int32_t want;
  };
  // Differs from a plain 3.15.55 in its text and in the word at offset 76, so the result 0 shows
  // that neither takes part.
  qxrt_version_t texted = Version(3, 15, 55);
  std::strcpy(texted.text, "anything");
  texted.compiler_major = 1;
  // Compared as text, "7" would sort after "15"; compared as signed words, 0x80000000 would be
  // negative and so older than 1.
  const Case kCases[] = {
      {"minor numeric not textual", Version(3, 7, 0), Version(3, 15, 0), -1},
      {"newer major", Version(4, 0, 0), Version(3, 99, 99), 1},
      {"patch decides", Version(3, 15, 56), Version(3, 15, 55), 1},
      {"unsigned words", Version(0x80000000u, 0, 0), Version(1, 0, 0), 1},
      {"text and kind ignored", texted, Version(3, 15, 55), 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(qxrtInternalCompareVersion(c.a, c.b), c.want) << c.name;
}

TEST(VersionTest, GetVersionGivesTheRuntimeAsASingleVersion) {
  qxrt_version_t version;
  std::memset(&version, 0xAB, sizeof(version));
  ASSERT_EQ(qxrtGetVersion(&version), 0);
  EXPECT_EQ(version.major, 3u);
  EXPECT_EQ(version.minor, 15u);
  EXPECT_EQ(version.patch, 55u);
  EXPECT_STREQ(version.text, "3.15.55.0");
  // Kind 0 (runtime) at offset 76; nothing of the compiler part.
  ExpectZeroOutside(version, {{0, 1}, {4, 5}, {8, 9}, {12, 21}});

  ::testing::internal::CaptureStderr();
  // Capturing has to begin before this call, since the trace is written to stderr while it runs.
  EXPECT_EQ(qxrtGetVersion(nullptr), qxrtErrorMemoryOverflow);
  const std::string text = ::testing::internal::GetCapturedStderr();
  // The match must cover the whole output, so a second trace or an extra line fails as well.
  EXPECT_TRUE(std::regex_match(text, std::regex("qxrtErrorMemoryOverflow\nfile=[0-9a-f]{40}\n[0-9]+\n"))) << text;
}

}  // namespace
