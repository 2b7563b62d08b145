// RequestAdvice against the scripted adviser peer, and GetFdOfOpenFile on this process's own
// descriptors.
#include "backend/adviser_exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/scoped_temp_dir.h"
#include "testsupport/scripted_adviser.h"

namespace qxdk::testing {
namespace {

// Runs one scripted exchange at a time: the script fixes the adviser's status, its items and where
// it stops, and Vectors supplies the three blocks that RequestAdvice sends. A good exchange is
// checked from both ends, the record returned and the bytes received; a failed one shows as the
// text of an LgException, a refused status or request as the death of the process. The descriptor
// test at the end needs no adviser and depends on the order in which it opens, duplicates and
// closes.
constexpr const char* kModelFailure = "ml failed, check whether model is correct!";

// Item i float j is 10 * i + j, so that every float of the reply names where it came from.
std::vector<float> ItemFloats(int i, int count) {
  std::vector<float> floats;
  // Item 3 float 1 is 31. The values stay distinct only up to ten floats an item: float 10 of item
  // 1 would equal float 0 of item 2.
  for (int j = 0; j < count; ++j) floats.push_back(static_cast<float>(10 * i + j));
  return floats;
}

// The default counts are the fewest floats the record needs from each item. An item is an 8-byte
// length and its floats, so the whole reply takes 4 + 12 + 28 + 24 + 24 + 20 = 112 bytes.
std::vector<uint8_t> Reply(int32_t status, const std::vector<int>& counts = {1, 5, 4, 4, 3}) {
  std::vector<uint8_t> bytes;
  AppendStatus(bytes, status);
  for (size_t i = 0; i < counts.size(); ++i) AppendItem(bytes, ItemFloats(static_cast<int>(i), counts[i]));
  return bytes;
}

struct Vectors {
  std::vector<float> nodes{1.5f, -2.0f, 3.25f};
  std::vector<float> edges{4.0f};
  // 2^40 does not fit in 32 bits, so a range cut to half its width would show in the received
  // bytes.
  std::vector<uint64_t> ranges{uint64_t{1} << 40, 7};

  // The request points into these vectors and gives sizes in bytes, so the Vectors object must
  // outlive the exchange.
  AdviceRequest RequestOn(int fd) const {
    return {{{nodes.data(), nodes.size() * sizeof(float)},
             {edges.data(), edges.size() * sizeof(float)},
             {ranges.data(), ranges.size() * sizeof(uint64_t)}},
            fd};
  }
};

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  return {p, p + v.size() * sizeof(T)};
}

// Other exception types pass through and fail the test; "no failure" matches none of the expected
// texts.
std::string FailureOf(const AdviceRequest& request) {
  try {
    RequestAdvice(request);
  } catch (const LgException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(RequestAdviceTest, SeventeenFloatsByTheIndexTable) {
  for (bool one_byte : {false, true}) {
    const Vectors v;
    AdviserScript script;
    // Longer items than needed: the extra floats are not read into the record.
    script.reply = Reply(0, {1, 6, 4, 5, 3});
    // The reply then arrives in pieces, and the reader has to put lengths and floats together
    // across short reads.
    script.one_byte_writes = one_byte;
    ScriptedAdviser adviser(script);
    const AdviceReply reply = RequestAdvice(v.RequestOn(adviser.compiler_fd()));
    // Items 3 and 4 are interleaved: 30, 31, 40, then 32, 33, 41, 42. The surplus floats 15 and 34
    // are absent.
    const AdviceReply want = {0, 10, 11, 12, 13, 14, 20, 21, 22, 23, 30, 31, 40, 32, 33, 41, 42};
    EXPECT_EQ(reply, want) << "one-byte writes " << one_byte;
    const ReceivedRequest& got = adviser.Finish();
    EXPECT_EQ(got.command, 0);
    EXPECT_EQ(got.lengths, (std::vector<uint64_t>{12, 4, 16}));
    ASSERT_EQ(got.vectors.size(), 3u);
    EXPECT_EQ(got.vectors[0], Bytes(v.nodes));
    EXPECT_EQ(got.vectors[1], Bytes(v.edges));
    EXPECT_EQ(got.vectors[2], Bytes(v.ranges));
  }
}

TEST(RequestAdviceTest, ExchangeFailures) {
  struct Case {
    const char* name;
    AdviserScript script;
    bool empty_edges;
    const char* want;
  };
  // The default limit is beyond the length of any reply, so nothing is cut.
  auto script = [](std::vector<uint8_t> reply, size_t close_after = SIZE_MAX) {
    AdviserScript s;
    s.reply = std::move(reply);
    s.close_after = close_after;
    return s;
  };
  AdviserScript closed;
  closed.close_at_once = true;
  AdviserScript reset;
  reset.reset_after_request = true;
  std::vector<uint8_t> huge;
  AppendStatus(huge, 0);
  AppendLength(huge, uint64_t{1} << 40);
  std::vector<uint8_t> odd;
  AppendStatus(odd, 0);
  // All six bytes follow, so only the length is at fault: 6 is not a multiple of 4.
  AppendLength(odd, 6);
  odd.resize(odd.size() + 6, 0);
  // Each cut is a byte count into the reply: 4 + 12 + 28 + 24 + 10 passes the status and items 0
  // to 2, then ends two bytes into the first float of item 3.
  const Case kCases[] = {
      {"a zero-length vector", script(Reply(0)), true, kModelFailure},
      {"closed before the status", script(Reply(0), 2), false, kModelFailure},
      {"closed inside item 3", script(Reply(0), 4 + 12 + 28 + 24 + 10), false, kModelFailure},
      {"a socket error", reset, false, "ml ipc revice failed!"},
      {"an item length of 2^40", script(huge), false, kModelFailure},
      {"a one-float item 1", script(Reply(0, {1, 1, 4, 4, 3})), false, kModelFailure},
      {"an item length that is not whole floats", script(odd), false, kModelFailure},
      {"a zero-length item", script(Reply(0, {1, 5, 0, 4, 3})), false, kModelFailure},
      {"a status 2 cut short", script(Reply(2), 4 + 12), false, kModelFailure},
      {"a closed adviser", closed, false, "ml ipc send failed!"},
  };
  for (const Case& c : kCases) {
    Vectors v;
    if (c.empty_edges) v.edges.clear();
    ScriptedAdviser adviser(c.script);
    EXPECT_EQ(FailureOf(v.RequestOn(adviser.compiler_fd())), c.want) << c.name;
    if (c.empty_edges) {
      // The third length is missing: the exchange stops right after the zero, though a good reply
      // was waiting.
      EXPECT_EQ(adviser.Finish().lengths, (std::vector<uint64_t>{12, 0})) << c.name << ": the zero length was sent";
    }
  }
}

TEST(RequestAdviceDeathTest, StatusesOtherThanZero) {
  // A bare status with no items behind it still ends in the internal error, so status 1 is judged
  // before any item is read.
  EXPECT_DEATH(
      {
        AdviserScript script;
        AppendStatus(script.reply, 1);
        ScriptedAdviser adviser(script);
        RequestAdvice(Vectors().RequestOn(adviser.compiler_fd()));
      },
      "internal error: \n");
  // Status 2 reads all five items first: cut short it is a failed exchange (above), whole an
  // internal error.
  EXPECT_DEATH(
      {
        AdviserScript script;
        script.reply = Reply(2);
        ScriptedAdviser adviser(script);
        RequestAdvice(Vectors().RequestOn(adviser.compiler_fd()));
      },
      "internal error: \n");
  EXPECT_DEATH(RequestAdvice(AdviceRequest{{}, -1}), "internal error: \n");
}

TEST(GetFdOfOpenFileTest, FindsTheDescriptorOfAnOpenFile) {
  ScopedTempDir dir;
  const std::string path = dir.File("cache");
  WriteTestFile(path, "x");
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetFdOfOpenFile(path), fileno(file));
  // Through another spelling of the same path.
  EXPECT_EQ(GetFdOfOpenFile(dir.path() + "/./cache"), fileno(file));

  // As the highest descriptor of the process, where the directory listing ends.
  const int high = fcntl(fileno(file), F_DUPFD, 700);
  ASSERT_GE(high, 700);
  // Leaves the duplicate as the only descriptor open on the file, so the next lookup has a single
  // right answer.
  std::fclose(file);
  EXPECT_EQ(GetFdOfOpenFile(path), high);
  close(high);

  EXPECT_EQ(GetFdOfOpenFile(path), -1) << "no longer open";
  WriteTestFile(dir.File("other"), "y");
  EXPECT_EQ(GetFdOfOpenFile(dir.File("other")), -1) << "never opened";
  EXPECT_EQ(GetFdOfOpenFile(dir.File("missing")), -1) << "no such file";
}

}  // namespace
}  // namespace qxdk::testing
