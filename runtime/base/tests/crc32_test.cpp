// CRC-32 of buffers and files: check values, agreement with zlib, and the file form's failures.
#include "runtime/base/crc32.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef QXDK_TEST_WITH_ZLIB
#include <zlib.h>
#endif

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/scoped_temp_dir.h"

namespace {
// When set above 0, the fread call that brings it to 0 first cuts the file g_shrink_path down to
// g_shrink_to_bytes (and drops the stream's buffered bytes), so that a file shrinks under its
// reader at a chosen chunk.
int g_shrink_at_call = 0;
long g_shrink_to_bytes = 0;
std::string g_shrink_path;
}  // namespace

// Stands in for the C library's fread in this test program; passes every call on unchanged
// unless a shrink is armed.
extern "C" size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  using Fread = size_t (*)(void*, size_t, size_t, FILE*);
  static const auto real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
  if (g_shrink_at_call > 0 && --g_shrink_at_call == 0) {
    if (truncate(g_shrink_path.c_str(), g_shrink_to_bytes) != 0) std::perror("truncate");
    // The C library drops a read stream's buffered bytes on a flush (a seek may keep them).
    std::fflush(stream);
  }
  return real(data, size, count, stream);
}

namespace qxdk {
namespace {

// zlib, the reference of the agreement tests, is there for host programs only.
#ifdef QXDK_TEST_WITH_ZLIB
uint32_t ZlibCrc(const void* data, size_t size) {
  return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}
#endif

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFFu);
  return bytes;
}

// "[hh:mm:ss:mmm:uuu] <pid> <tid> [QXRT ERROR] (LINE <n> in <function> from file=<40 hex>) "
std::string ErrorHeaderPattern(const std::string& function) {
  return "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}:[0-9]{3}\\] " + std::to_string(getpid()) +
         " [0-9]+ \\[QXRT ERROR\\] \\(LINE [0-9]+ in " + function + " from file=[0-9a-f]{40}\\) ";
}

const std::string kStatusLine = "qxrtErrorCannotOpenFile 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";

TEST(Crc32Test, KnownValues) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t want;
  };
  const Case kCases[] = {
      {"empty", "", 0},
      {"check value of the nine digits", "123456789", 0xCBF43926u},
      {"one byte", "a", 0xE8B7BE43u},
      {"one zero byte", std::string(1, '\0'), 0xD202EF8Du},
      {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {"32 bytes of 0xff", std::string(32, '\xff'), 0xFF6CAB0Bu},
  };
  for (const auto& c : kCases) EXPECT_EQ(Crc32(c.data.data(), c.data.size()), c.want) << c.name;
}

TEST(Crc32Test, NullBufferOfSizeZeroIsZero) { EXPECT_EQ(Crc32(nullptr, 0), 0u); }

TEST(Crc32DeathTest, NullBufferWithBytesIsAnAssertionFailure) {
  EXPECT_DEATH(Crc32(nullptr, 5), "Assertion `size should be 0, when start is invalid' failed");
}

#ifdef QXDK_TEST_WITH_ZLIB
// The sixteen-byte steps and the side-by-side runs of long buffers must not depend on the
// buffer's alignment, on where the runs are cut or on where the tail begins.
TEST(Crc32Test, AgreesWithZlibOverLengthsAndAlignments) {
  const std::string pool = RandomBytes((1 << 16) + 64, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 72; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 511u, 512u, 513u, 1000u, 2047u, 2048u, 2049u, 2089u, 4095u, 4097u, 65536u}) {
    lengths.push_back(n);
  }
  lengths.push_back((size_t{1} << 16) + 7);
  for (size_t length : lengths) {
    for (size_t offset = 0; offset < 8; ++offset) {
      const char* p = pool.data() + offset;
      EXPECT_EQ(Crc32(p, length), ZlibCrc(p, length)) << "length " << length << " offset " << offset;
    }
  }
}
#endif

TEST(Crc32FileTest, AgreesWithTheBufferChecksumAcrossChunkBoundaries) {
  ScopedTempDir dir;
  for (size_t size : {0u, 1u, 511u, 512u, 513u, 1024u, 1537u, 100003u}) {
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string path = dir.File("data_" + std::to_string(size) + ".bin");
    WriteTestFile(path, bytes);
    ::testing::internal::CaptureStderr();
    const uint32_t got = qxrtInternalCrc32ForFile(path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << size;
#ifdef QXDK_TEST_WITH_ZLIB
    EXPECT_EQ(got, ZlibCrc(bytes.data(), bytes.size())) << "size " << size;
#endif
    EXPECT_EQ(got, Crc32(bytes.data(), bytes.size())) << "size " << size;
  }
}

TEST(Crc32FileTest, MissingFileIsReportedAndGivesTheFailureValue) {
  ScopedTempDir dir;
  const std::string path = dir.File("absent.bin");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalCrc32ForFile(path.c_str()), kCrc32FileFailure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want = "^" + ErrorHeaderPattern("qxrtInternalGetFileAndSizeForCrc32") +
                           " Fail to open the file for reading\\(" + path + "\\): No such file or directory\n" +
                           kStatusLine + "$";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

TEST(Crc32FileTest, NullPathIsLoggedWithoutStatusLine) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalCrc32ForFile(nullptr), kCrc32FileFailure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want =
      "^\\[[0-9:]{16}\\] pid=" + std::to_string(getpid()) +
      " tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in qxrtInternalOpenFstreamWithErrHeader from "
      "file=[0-9a-f]{40}\\) " +
      ErrorHeaderPattern("qxrtInternalGetFileAndSizeForCrc32") + " Invalid filename or open_mode\n$";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

TEST(Crc32FileTest, UnseekableFileIsReported) {
  // A pipe opened by its name cannot seek to its end; its write end stays open so the open does not wait.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  ::testing::internal::CaptureStderr();
  const uint32_t got = qxrtInternalCrc32ForFile(path.c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, kCrc32FileFailure);
  const std::string want = "^" + ErrorHeaderPattern("qxrtInternalGetFstreamTotalSizeWithErrHeader") +
                           " Fail to set fstream position to the end of file " + path + ": Illegal seek\n" +
                           kStatusLine + "$";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

TEST(Crc32FileTest, FileShorterThanItsSizeIsAReadFailure) {
  // sysfs attributes declare a size of one page but hold a few bytes: the file "shrinks" under the reader.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (access(path, R_OK) != 0) GTEST_SKIP() << "no " << path;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalCrc32ForFile(path), kCrc32FileFailure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want =
      "^\\[[0-9:]{16}\\] pid=[0-9]+ tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in "
      "qxrtInternalReadChunkData from file=[0-9a-f]{40}\\) Fail to read 512 bytes from pos 0 "
      "from " +
      std::string(path) + ": Unexpected EOF\n" + kStatusLine + "$";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

// The shortened chunk is reported with the bytes asked for and the position it starts at, then the
// status line; nothing else is written, and a later chunk never is read.
TEST(Crc32FileTest, FileShrinkingAtAChosenChunkPrintsExactlyItsFailureLines) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    size_t file_size;
    int failing_chunk;  // counted from 0
    long cut_to;        // the file's size once cut
    unsigned want_bytes;
  };
  const Case kCases[] = {
      {"first chunk, file emptied", 5 * 512, 0, 0, 512},
      {"middle chunk, part of it left", 5 * 512, 3, 3 * 512 + 100, 512},
      {"chunk after a full stdio buffer", 20 * 512, 9, 9 * 512, 512},
      {"short last chunk", 4 * 512 + 77, 4, 4 * 512 + 10, 77},
  };
  for (const auto& c : kCases) {
    const std::string path = dir.File(std::string("shrinking_") + std::to_string(c.failing_chunk) + ".bin");
    WriteTestFile(path, RandomBytes(c.file_size, 3));
    g_shrink_at_call = c.failing_chunk + 1;
    g_shrink_to_bytes = c.cut_to;
    g_shrink_path = path;
    ::testing::internal::CaptureStderr();
    const uint32_t got = qxrtInternalCrc32ForFile(path.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_shrink_at_call, 0) << c.name << ": the failing chunk was never read";
    g_shrink_at_call = 0;
    EXPECT_EQ(got, kCrc32FileFailure) << c.name;
    const std::string want = "^\\[[0-9:]{16}\\] pid=" + std::to_string(getpid()) +
                             " tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in qxrtInternalReadChunkData from "
                             "file=[0-9a-f]{40}\\) Fail to read " +
                             std::to_string(c.want_bytes) + " bytes from pos " + std::to_string(c.failing_chunk * 512) +
                             " from " + path + ": Unexpected EOF\n" + kStatusLine + "$";
    EXPECT_TRUE(std::regex_match(err, std::regex(want))) << c.name << "\n" << err;
  }
}

TEST(Crc32FileTest, NoStreamIsLeftOpen) {
  ScopedTempDir dir;
  const std::string path = dir.File("small.bin");
  WriteTestFile(path, "123456789");
  // Every call opens one stream; the next free descriptor stays the same if each one is closed.
  const int before = dup(0);
  close(before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qxrtInternalCrc32ForFile(path.c_str()), 0xCBF43926u);
    ::testing::internal::CaptureStderr();
    qxrtInternalCrc32ForFile(dir.File("absent").c_str());
    ::testing::internal::GetCapturedStderr();
  }
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qxdk
