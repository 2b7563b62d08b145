// The runtime's file-stream record: reasons of failures, opening and closing with an error header.
#include "runtime/base/file_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  // The three bytes matter: the end-of-file case counts on reading exactly 3.
  void SetUp() override {
    path_ = dir_.File("data.bin");
    WriteTestFile(path_, "abc");
  }
  ScopedTempDir dir_;
  std::string path_;
};

// The order under test is the stored error number, then a missing stream, then the end of the
// file, then the text of error number 0. The first case has two reasons at once, so it shows that
// the stored number comes first.
TEST_F(FileStreamTest, ErrorTextFollowsItsOrderOfReasons) {
  // Each record is set up by the case; the first reason that applies wins.
  struct Case {
    const char* name;
    bool open;
    bool read_to_end;
    int stored_errno;
    std::string want;
  };
  const Case kCases[] = {
      {"stored error number wins over everything", true, true, ENOENT, std::strerror(ENOENT)},
      {"stored error number without a stream", false, false, EACCES, std::strerror(EACCES)},
      {"no stream", false, false, 0, "Unexpected error with NULL stream"},
      {"stream at its end", true, true, 0, "Unexpected EOF"},
      {"stream before its end", true, false, 0, std::strerror(0)},
  };
  for (const auto& c : kCases) {
    QxrtFileStream record;
    if (c.open) {
      ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&record, path_.c_str(), "rb", "H"), 0) << c.name;
    }
    if (c.read_to_end) {
      char buffer[8];
      // Asking for 8 bytes when the file has 3 makes the read run into the end, which sets the
      // stream's end-of-file indicator. Asking for exactly 3 would not set it, and the case would
      // no longer test what it names.
      EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, record.stream), 3u) << c.name;
    }
    // The number is stored after opening and reading, so neither step can replace it before the
    // text is asked for.
    record.last_error = c.stored_errno;
    EXPECT_EQ(FileStreamErrorText(record), c.want) << c.name;
    // Closing must succeed even with an error number stored in the record, and also for the cases
    // that never opened a stream.
    EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&record, "H"), 0) << c.name;
  }
}

TEST_F(FileStreamTest, OpenSetsTheBinaryFlagFromTheMode) {
  struct Case {
    const char* mode;
    bool binary;
  };
  // "r+b" has its b in third place, so looking at the second character of the mode would not be
  // enough to pass.
  for (const Case& c : {Case{"rb", true}, Case{"r", false}, Case{"r+b", true}}) {
    QxrtFileStream record;
    ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&record, path_.c_str(), c.mode, "H"), 0) << c.mode;
    EXPECT_NE(record.stream, nullptr) << c.mode;
    EXPECT_EQ(record.binary, c.binary) << c.mode;
    EXPECT_EQ(record.path, path_) << c.mode;
    EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&record, "H"), 0) << c.mode;
    EXPECT_EQ(record.stream, nullptr) << c.mode;
  }
}

TEST_F(FileStreamTest, FailedOpenIsReportedWithItsPurpose) {
  struct Case {
    const char* name;
    const char* mode;
    std::string path;
    std::string want;
  };
  // The parent directories do not exist either, so "wb" cannot create the file and fails with the
  // same reason as "rb".
  const std::string missing = dir_.File("no/such/file");
  // The word "reading" or "writing" has to follow from the mode, since the first two cases share
  // their path. The directory is tried with "wb" because opening a directory for reading can
  // succeed on Linux.
  const Case kCases[] = {
      {"reading", "rb", missing, "HDR Fail to open the file for reading(" + missing + "): No such file or directory\n"},
      {"writing", "wb", missing, "HDR Fail to open the file for writing(" + missing + "): No such file or directory\n"},
      {"a directory for writing", "wb", dir_.path(),
       "HDR Fail to open the file for writing(" + dir_.path() + "): Is a directory\n"},
  };
  for (const auto& c : kCases) {
    QxrtFileStream record;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalOpenFstreamWithErrHeader(&record, c.path.c_str(), c.mode, "HDR"), 1) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.name;
    // A failed open must leave no stream behind but keep the reason in last_error, where
    // FileStreamErrorText finds it.
    EXPECT_EQ(record.stream, nullptr) << c.name;
    EXPECT_NE(record.last_error, 0) << c.name;
  }
}

// Both a record that was never opened and a null record count as already closed: status 0 and no
// output.
TEST_F(FileStreamTest, CloseWithoutStreamOrPathDoesNothing) {
  QxrtFileStream never_opened;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&never_opened, "H"), 0);
  EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(nullptr, "H"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FileStreamTest, FailedCloseIsReportedAndReleasesTheStream) {
  // On Linux a write to /dev/full fails with ENOSPC, which gives a close that fails in a
  // predictable way. Systems without the device skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    const char* header;
    std::string want;
  };
  // A null header is printed as empty text, but the space after it remains, so the second message
  // starts with a space.
  const Case kCases[] = {
      {"with header", "HDR", "HDR Fail to close file /dev/full: No space left on device\n"},
      {"without header", nullptr, " Fail to close file /dev/full: No space left on device\n"},
  };
  for (const auto& c : kCases) {
    QxrtFileStream record;
    ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&record, "/dev/full", "wb", "HDR"), 0) << c.name;
    // Starting the capture flushes every stream, so the byte is buffered after it: it can then
    // only be written, and fail, when the stream is closed.
    ::testing::internal::CaptureStderr();
    std::fputc('x', record.stream);
    EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&record, c.header), 1) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.name;
    // fclose gives up the stream even when it fails, so the record must drop the pointer; closing
    // it a second time would be undefined behaviour.
    EXPECT_EQ(record.stream, nullptr) << c.name;
    EXPECT_EQ(record.last_error, ENOSPC) << c.name;
  }
}

TEST_F(FileStreamTest, ReopeningClosesTheEarlierStream) {
  // dup returns the lowest free descriptor, so its number shows whether any were left open. If
  // before is 5 and the earlier streams stayed open, the three opens would take 5, 6 and 7, the
  // close would free 7, and after would be 7.
  const int before = dup(0);
  close(before);
  QxrtFileStream record;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&record, path_.c_str(), "rb", "H"), 0);
  }
  EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&record, "H"), 0);
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qxdk
