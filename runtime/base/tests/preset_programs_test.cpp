// The empty program's function-call record, the context-switch programs of every march and the
// second-generation hardware parameters, over device-memory hooks of the test.
#include "runtime/base/preset_programs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t Code(const char (&text)[4]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16;
}

// The form for march names held in case tables, where the literal's length is lost. It reads three
// characters without looking for a terminator, so shorter names must be padded, as "Q7 " is.
uint32_t CodeOf(const char* text) {
  char code[4] = {text[0], text[1], text[2], '\0'};
  return Code(code);
}

// Device memory of the tests: host blocks, every call recorded, allocations failing on demand.
struct Hooks {
  // The racing test reaches the hooks from several threads, so both hooks hold this lock while
  // they touch the other members.
  std::mutex mutex;
  std::map<uint64_t, uint32_t> live;                 // address -> size
  // Refused requests are recorded too, which lets a test count the retries of a failing
  // allocation.
  std::vector<std::pair<uint32_t, int32_t>> allocs;  // size, flag
  // Holds each address passed to Free, whether or not it was live.
  std::vector<uint64_t> frees;
  bool fail = false;
};
// The hooks are plain functions without a context argument, so they find the running test's state
// here. It is set only between SetUp and TearDown; a hook called outside that span would
// dereference null.
Hooks* g_hooks = nullptr;

// Records the request before deciding its outcome, then returns 0 as the failure value when fail
// is set. Otherwise the "device" address is an ordinary host pointer, which is why WordsAt can
// read it directly.
uint64_t Alloc(uint32_t size, int32_t flag) {
  std::lock_guard<std::mutex> lock(g_hooks->mutex);
  g_hooks->allocs.emplace_back(size, flag);
  if (g_hooks->fail) return 0;
  const uint64_t address = reinterpret_cast<uintptr_t>(std::calloc(1, size));
  g_hooks->live[address] = size;
  return address;
}

void Free(uint64_t address) {
  std::lock_guard<std::mutex> lock(g_hooks->mutex);
  g_hooks->frees.push_back(address);
  // Releases the block only if it was still live. A second free of the same address, or a free of
  // a foreign one, is therefore recorded in frees without touching the host heap.
  if (g_hooks->live.erase(address) == 1) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
}

class PresetProgramsTest : public ::testing::Test {
 protected:
  // The preset programs outlive a single test, so each test starts by dropping them. g_hooks and
  // the two callbacks must be in place before that call, since the release may go through Free;
  // frees is cleared afterwards so that the test sees only its own releases.
  void SetUp() override {
    saved_ = g_qxrt_global_config;
    g_hooks = &hooks_;
    g_qxrt_global_config.device_alloc = Alloc;
    g_qxrt_global_config.device_free = Free;
    qxrtInternalFreePresetPrograms();
    hooks_.frees.clear();
  }
  // The release has to run while the hooks are still installed, because the blocks came from
  // Alloc. Only then can an entry left in live be counted as a leak, and only after that may the
  // saved configuration return and g_hooks be cleared.
  void TearDown() override {
    qxrtInternalFreePresetPrograms();
    EXPECT_TRUE(hooks_.live.empty()) << hooks_.live.size() << " blocks left";
    g_qxrt_global_config = saved_;
    g_hooks = nullptr;
  }

  // Copies count 64-bit words out of a block. The block must still be live, and hold at least 8 *
  // count bytes from the address.
  static std::vector<uint64_t> WordsAt(uint64_t address, uint32_t count) {
    std::vector<uint64_t> words(count);
    std::memcpy(words.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 8 * count);
    return words;
  }

  // A new fixture object is built for each test, so the records start empty and fail starts false.
  Hooks hooks_;
  qxrt_global_config_t saved_;
};

// Sets the runtime log level for one test through QXRT_LOG_LEVEL, whose note is swallowed.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level) { Set(std::to_string(level)); }
  // Goes to level 0 rather than to the level that was set before the guard.
  ~ScopedLogLevel() { Set("0"); }

 private:
  // The variable exists just long enough for qxrtSetLogLevel to run. Set captures stdout itself,
  // and googletest allows one stdout capture at a time, so a guard must be created before the test
  // starts its own capture and destroyed after that capture has been read.
  static void Set(const std::string& level) {
    setenv("QXRT_LOG_LEVEL", level.c_str(), 1);
    CaptureStdout();
    qxrtSetLogLevel();
    GetCapturedStdout();
    unsetenv("QXRT_LOG_LEVEL");
  }
};

// Tail of an error line after the error's name: version, a 40-digit hexadecimal file id, a decimal
// number and the newline. The doubled backslashes make the dots literal in the regex.
const std::string kTrace = " 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";
// Start of a log line up to and including the blank before the message. The function name is part
// of the pattern, so it fits messages of qxrtGenFunccallForEmptyFc alone.
const std::string kPrefix =
    "\\[[0-9:]{16}\\] pid=[0-9]+ tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in qxrtGenFunccallForEmptyFc "
    "from file=[0-9a-f]{40}\\) ";

TEST_F(PresetProgramsTest, EmptyFunccallOfEachMarch) {
  struct Case {
    const char* march;
    bool second_generation;
    // The last of the program's four words; the three before it are expected to be zero. The same
    // values end each half of the context-switch tables below.
    uint64_t last_word;
  };
  const Case kCases[] = {
      {"V31", true, 0xF},
      {"V3E", true, 0xF},
      {"V3S", true, 0xF},
      {"Q7 ", false, 0x2400000000000000},
      {"Q7A", false, 0x2400000000000000},
  };
  for (const auto& c : kCases) {
    qxrtInternalFreePresetPrograms();  // the empty program takes the words of its first march
    hooks_.allocs.clear();
    const uint32_t march = CodeOf(c.march);
    qxrt_funccall_t record;
    // A non-zero fill makes any byte the call fails to write show up in the comparison with want.
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(qxrtGenFunccallForEmptyFc(&record, 4095, march), 0) << c.march;

    // Every byte but the listed fields is zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    std::vector<unsigned char> want(sizeof record, 0);
    // Copies the low width bytes of value, which relies on a little-endian host: put(28, 4095, 4)
    // stores FF 0F 00 00.
    auto put = [&](size_t offset, uint64_t value, size_t width) { std::memcpy(want.data() + offset, &value, width); };
    put(0, 2, 4);
    put(8, march, 4);
    put(12, 1, 1);
    // The address is not known beforehand, so it is taken from the record itself; reading the
    // program through it further down is what checks it.
    put(16, record.instruction_address, 8);
    put(24, 4, 4);
    put(28, 4095, 4);
    put(36, 1, 4);
    put(1060, 1, 4);
    if (c.second_generation) {
      // Twelve consecutive 4-byte fields, at offsets 136, 140 and so on up to 180, hold 255. For
      // the "Q7 " and "Q7A" cases the same bytes must stay zero.
      for (size_t offset = 136; offset <= 180; offset += 4) put(offset, 255, 4);
    }
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof record), want) << c.march;

    ASSERT_EQ(hooks_.allocs.size(), 1u) << c.march;
    // One block of 32 bytes, that is four 8-byte words, requested with flag 0.
    EXPECT_EQ(hooks_.allocs[0], (std::pair<uint32_t, int32_t>{32, 0})) << c.march;
    EXPECT_EQ(WordsAt(record.instruction_address, 4), (std::vector<uint64_t>{0, 0, 0, c.last_word})) << c.march;
  }
}

TEST_F(PresetProgramsTest, EmptyProgramIsMadeOnceAndThenReused) {
  qxrt_funccall_t first;
  qxrt_funccall_t second;
  // Level 2 is what makes the reuse message appear. The guard stands before the first
  // CaptureStdout because it captures stdout itself.
  ScopedLogLevel level(2);
  CaptureStdout();
  ASSERT_EQ(qxrtGenFunccallForEmptyFc(&first, 1, Code("V31")), 0);
  // Making it is not reported (the memory usage tracker may report its new highs).
  EXPECT_EQ(GetCapturedStdout().find("Fc that does nothing"), std::string::npos);
  CaptureStdout();
  ASSERT_EQ(qxrtGenFunccallForEmptyFc(&second, 2, Code("V31")), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(second.instruction_address, first.instruction_address);
  // The program is shared between the records, but the interrupt number is each call's own.
  EXPECT_EQ(second.interrupt_number, 2u);
  EXPECT_EQ(hooks_.allocs.size(), 1u);
  // regex_match covers the whole output, so the message must be the only text and must end without
  // a newline.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(kPrefix + "Fc that does nothing has been generated\\. Try to save the previous fc and use")))
      << out;
}

TEST_F(PresetProgramsTest, ReuseIsQuietBelowLevelTwo) {
  qxrt_funccall_t record;
  ScopedLogLevel level(1);
  ASSERT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("Q7A")), 0);
  CaptureStdout();
  ASSERT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("Q7A")), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(PresetProgramsTest, RacingCallsMakeOneEmptyProgram) {
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, so the references captured by the threads
  // stay valid.
  std::vector<qxrt_funccall_t> records(8);
  for (auto& record : records) {
    threads.emplace_back([&record] { EXPECT_EQ(qxrtGenFunccallForEmptyFc(&record, 7, Code("V3E")), 0); });
  }
  // All threads must be joined before allocs is read, since the checks below do not take the
  // hooks' lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hooks_.allocs.size(), 1u);
  for (const auto& record : records) EXPECT_EQ(record.instruction_address, records[0].instruction_address);
}

// Walks through an unknown march, a null record and refused memory, expecting a distinct code for
// each. Where there is a record, it must keep its 0x5A fill, so a failing call may not leave it
// half written.
TEST_F(PresetProgramsTest, EmptyFunccallFailures) {
  qxrt_funccall_t record;
  std::memset(&record, 0x5A, sizeof record);
  const std::vector<unsigned char> untouched(sizeof record, 0x5A);
  auto record_bytes = [&record] {
    const auto* b = reinterpret_cast<const unsigned char*>(&record);
    return std::vector<unsigned char>(b, b + sizeof record);
  };

  CaptureStderr();
  // An unknown march yields two lines: the prefixed message with the code in decimal, then the
  // error's name with its trace.
  EXPECT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("???")), 11);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(err, std::regex(kPrefix + "can not generate functioncall for this march, enum val = 4144959\n" +
                                       "qxrtErrorIllegalMARCH" + kTrace)))
      << err;
  EXPECT_EQ(record_bytes(), untouched);

  CaptureStderr();
  // A null record is reported by the trace line alone, without a prefixed message. Neither this
  // call nor the unknown march may reach the allocator.
  EXPECT_EQ(qxrtGenFunccallForEmptyFc(nullptr, 1, Code("V31")), 8);
  err = GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("qxrtErrorMemoryOverflow" + kTrace))) << err;
  EXPECT_TRUE(hooks_.allocs.empty());

  hooks_.fail = true;
  CaptureStderr();
  EXPECT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("V31")), 46);
  err = GetCapturedStderr();
  // A search rather than a full match, so other text around the error line is accepted.
  EXPECT_TRUE(std::regex_search(err, std::regex("qxrtErrorTNXMemAllocFail" + kTrace))) << err;
  EXPECT_EQ(record_bytes(), untouched);

  // Nothing was kept: the next call allocates again. The failed call asked twice (the device
  // allocation retries once after emptying the pools).
  hooks_.fail = false;
  EXPECT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("V31")), 0);
  // Two refused requests plus the successful one make three, because Alloc records before it
  // refuses.
  EXPECT_EQ(hooks_.allocs.size(), 3u);
  EXPECT_NE(record.instruction_address, 0u);
}

// The twenty words of the second generation's programs on "V31"; the other marches change the
// words at positions 2, 3, 5, 7, 12, 13, 15 and 17 (counted from 1).
const std::vector<uint64_t> kV31Words = {
    0x0000000400002006, 0x4000600000000056, 0xF97FF00000000106, 0x0000100000000116, 0x0000F17FF0000126,
    0x0000040000000136, 0x0018000018000146, 0x0000000000000956, 0x0000000000040800, 0x000000000000000F,
    0x0000000400002005, 0x4000600000000015, 0xF97FF00000000105, 0x0000100000000115, 0x0000F17FF0000125,
    0x0000040000000135, 0x0018000018000145, 0x0000000000000955, 0x0000000000020800, 0x000000000000000F,
};
// Same layout as the "V31" table, ten words for each program. The second word, for example, is
// 0x4000400000000056 here against 0x4000600000000056 there.
const std::vector<uint64_t> kV3EWords = {
    0x0000000400002006, 0x4000400000000056, 0x78FFF00000000106, 0x0000100000000116, 0x0000F07FF0000126,
    0x0000040000000136, 0x0010000008000146, 0x0000000000000956, 0x0000000000040800, 0x000000000000000F,
    0x0000000400002005, 0x4000400000000015, 0x78FFF00000000105, 0x0000100000000115, 0x0000F07FF0000125,
    0x0000040000000135, 0x0010000008000145, 0x0000000000000955, 0x0000000000020800, 0x000000000000000F,
};
// Expected without a setting and also for settings that are not recognised. It agrees with the
// "V3E" table at positions 2 and 12 but differs at 3, 5 and 7 and their counterparts in the second
// half.
const std::vector<uint64_t> kV3SDefaultWords = {
    0x0000000400002006, 0x4000400000000056, 0xF8FFF00000000106, 0x0000100000000116, 0x0000F0FFF0000126,
    0x0000040000000136, 0x0010000010000146, 0x0000000000000956, 0x0000000000040800, 0x000000000000000F,
    0x0000000400002005, 0x4000400000000015, 0xF8FFF00000000105, 0x0000100000000115, 0x0000F0FFF0000125,
    0x0000040000000135, 0x0010000010000145, 0x0000000000000955, 0x0000000000020800, 0x000000000000000F,
};
// Expected for the 2M setting. The 6M setting has no table of its own, since it must give exactly
// the "V31" words.
const std::vector<uint64_t> kV3S2MWords = {
    0x0000000400002006, 0x4000200000000056, 0xF87FF00000000106, 0x0000100000000116, 0x0000F07FF0000126,
    0x0000040000000136, 0x0008000008000146, 0x0000000000000956, 0x0000000000040800, 0x000000000000000F,
    0x0000000400002005, 0x4000200000000015, 0xF87FF00000000105, 0x0000100000000115, 0x0000F07FF0000125,
    0x0000040000000135, 0x0008000008000145, 0x0000000000000955, 0x0000000000020800, 0x000000000000000F,
};
// Eight words for each program. The halves differ in their second, third, fifth and sixth words
// and end in the same two words.
const std::vector<uint64_t> kQ7Words = {
    0x0400000001400000, 0x8800000000200000, 0x2080000000000000, 0x0400140001400000,
    0x8800000000250000, 0x2080000000000000, 0x0000000000000000, 0x2400000000000000,
    0x0400000001400000, 0x8000000000200000, 0x2200000000000000, 0x0400140001400000,
    0x8000000000250000, 0x2200000000000000, 0x0000000000000000, 0x2400000000000000,
};
// Fourteen words for each program: four groups of three and two closing words, where the "Q7 "
// programs have two such groups.
const std::vector<uint64_t> kQ7AWords = {
    0x0400000000A00000, 0x8800000000200000, 0x2080000000000000, 0x0400140000A00000, 0x8800000000228000,
    0x2080000000000000, 0x0400280000A00000, 0x8800000000250000, 0x2080000000000000, 0x04003C0000A00000,
    0x8800000000278000, 0x2080000000000000, 0x0000000000000000, 0x2400000000000000, 0x0400000000A00000,
    0x8000000000200000, 0x2200000000000000, 0x0400140000A00000, 0x8000000000228000, 0x2200000000000000,
    0x0400280000A00000, 0x8000000000250000, 0x2200000000000000, 0x04003C0000A00000, 0x8000000000278000,
    0x2200000000000000, 0x0000000000000000, 0x2400000000000000,
};

TEST_F(PresetProgramsTest, ContextSwitchProgramsOfEachMarch) {
  struct Case {
    const char* march;
    // Both programs back to back, the first one in the first half.
    const std::vector<uint64_t>* words;
    uint32_t first_time;
    uint32_t second_time;
  };
  // "V3S" is covered with each SRAM setting by ContextSwitchFollowsTheSramSetting below.
  const Case kCases[] = {
      {"Q7 ", &kQ7Words, 91, 82},
      {"Q7A", &kQ7AWords, 146, 132},
      {"V31", &kV31Words, 1280, 765},
      {"V3E", &kV3EWords, 1280, 765},
  };
  for (const auto& c : kCases) {
    // Without this release the programs of the previous case would stay and be compared with the
    // wrong table.
    qxrtInternalFreePresetPrograms();
    hooks_.allocs.clear();
    // Half the table: 8 words for "Q7 ", 14 for "Q7A" and 10 for "V31" and "V3E".
    const uint32_t count = static_cast<uint32_t>(c.words->size() / 2);
    ASSERT_EQ(qxrtInternalInitContextSwitchInsts(CodeOf(c.march)), 0) << c.march;
    QxrtContextSwitchPrograms programs;
    ASSERT_TRUE(qxrtInternalGetContextSwitchPrograms(&programs)) << c.march;
    ASSERT_EQ(hooks_.allocs.size(), 1u) << c.march;
    // Both programs share one block of 8-byte words, so "Q7A" asks for 8 * 2 * 14 = 224 bytes in a
    // single request.
    EXPECT_EQ(hooks_.allocs[0], (std::pair<uint32_t, int32_t>{8 * 2 * count, 0})) << c.march;
    EXPECT_EQ(programs.first_count, count) << c.march;
    EXPECT_EQ(programs.second_count, count) << c.march;
    EXPECT_EQ(programs.second_address, programs.first_address + 8 * count) << c.march;
    EXPECT_EQ(programs.first_time_us, c.first_time) << c.march;
    EXPECT_EQ(programs.second_time_us, c.second_time) << c.march;
    // Reading 2 * count words from the first address covers the second program as well, because it
    // starts where the first one ends.
    EXPECT_EQ(WordsAt(programs.first_address, 2 * count), *c.words) << c.march;
  }
}

TEST_F(PresetProgramsTest, ContextSwitchProgramsAreMadeOnce) {
  ASSERT_EQ(qxrtInternalInitContextSwitchInsts(Code("Q7 ")), 0);
  QxrtContextSwitchPrograms first;
  ASSERT_TRUE(qxrtInternalGetContextSwitchPrograms(&first));
  // Prepared programs stay, whatever march asks next.
  ASSERT_EQ(qxrtInternalInitContextSwitchInsts(Code("V31")), 0);
  QxrtContextSwitchPrograms again;
  ASSERT_TRUE(qxrtInternalGetContextSwitchPrograms(&again));
  EXPECT_EQ(again.first_address, first.first_address);
  // Eight words is the "Q7 " length; a rebuild for "V31" would give 10.
  EXPECT_EQ(again.first_count, 8u);
  EXPECT_EQ(hooks_.allocs.size(), 1u);

  // The deep release frees the block, and the next use makes the programs again.
  qxrtInternalFreePresetPrograms();
  // Exactly one release, at the first program's address: the second program lies inside the same
  // block and must not be freed separately.
  EXPECT_EQ(hooks_.frees, std::vector<uint64_t>{first.first_address});
  EXPECT_FALSE(qxrtInternalGetContextSwitchPrograms(&again));
  ASSERT_EQ(qxrtInternalInitContextSwitchInsts(Code("V31")), 0);
  ASSERT_TRUE(qxrtInternalGetContextSwitchPrograms(&again));
  EXPECT_EQ(again.first_count, 10u);
}

TEST_F(PresetProgramsTest, ContextSwitchWithoutProgramsOrMemory) {
  QxrtContextSwitchPrograms programs;
  // Unlike the empty function call, which returns 11 for this march, preparing the programs
  // succeeds and simply leaves none to get.
  EXPECT_EQ(qxrtInternalInitContextSwitchInsts(Code("???")), 0);
  EXPECT_FALSE(qxrtInternalGetContextSwitchPrograms(&programs));
  EXPECT_TRUE(hooks_.allocs.empty());

  hooks_.fail = true;
  CaptureStderr();
  EXPECT_EQ(qxrtInternalInitContextSwitchInsts(Code("Q7A")), 46);
  const std::string err = GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("qxrtErrorTNXMemAllocFail" + kTrace))) << err;
  EXPECT_FALSE(qxrtInternalGetContextSwitchPrograms(&programs));
  hooks_.fail = false;
  // The failure must not be remembered, so the same request succeeds once memory is available.
  EXPECT_EQ(qxrtInternalInitContextSwitchInsts(Code("Q7A")), 0);
  EXPECT_TRUE(qxrtInternalGetContextSwitchPrograms(&programs));
}

TEST_F(PresetProgramsTest, EmptyProgramAndContextSwitchAreFreedTogether) {
  qxrt_funccall_t record;
  ASSERT_EQ(qxrtGenFunccallForEmptyFc(&record, 1, Code("V3S")), 0);
  ASSERT_EQ(qxrtInternalInitContextSwitchInsts(Code("V3S")), 0);
  // One block for the empty program and one for the pair of context-switch programs.
  EXPECT_EQ(hooks_.live.size(), 2u);
  qxrtInternalFreePresetPrograms();
  EXPECT_TRUE(hooks_.live.empty());
  EXPECT_EQ(hooks_.frees.size(), 2u);
}

const std::vector<uint32_t> kV31Params = {32, 1024, 768,    8,  32768, 16,  191, 32,    196,
                                          32, 256,  262144, 16, 32,    191, 32,  262144};
// Seventeen values in the same order as the "V31" list. Index 6, 249 here, is the one the lookup
// test changes and puts back.
const std::vector<uint32_t> kV3EParams = {16, 1024, 256,    8, 32768, 16,  249, 16,    252,
                                          16, 128,  131072, 8, 16,    249, 16,  131072};

TEST(V31HardwareParamsTest, RecordOfEachMarch) {
  QxrtV31HardwareParams* v31 = qxrtInternalGetV31HardwareParams(Code("V31"));
  QxrtV31HardwareParams* v3e = qxrtInternalGetV31HardwareParams(Code("V3E"));
  ASSERT_NE(v31, nullptr);
  ASSERT_NE(v3e, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(v31->words, v31->words + 17), kV31Params);
  EXPECT_EQ(std::vector<uint32_t>(v3e->words, v3e->words + 17), kV3EParams);
  // Marches outside the second generation, an unknown code and zero have no record, so callers
  // must be ready for null.
  for (uint32_t march : {Code("Q7 "), Code("Q7A"), Code("???"), 0u}) {
    EXPECT_EQ(qxrtInternalGetV31HardwareParams(march), nullptr) << march;
  }
  // The record is the process's own: a change stays for the next lookup.
  const uint32_t saved = v3e->words[6];
  v3e->words[6] = 7;
  EXPECT_EQ(qxrtInternalGetV31HardwareParams(Code("V3E"))->words[6], 7u);
  // The record is shared by the whole process, so a value left at 7 would reach any later lookup
  // of "V3E".
  v3e->words[6] = saved;
}

// The "V3S" words and record depend on QXDK_V313_SRAM_CFG as the process read it first, so each
// setting is looked at in a fresh process: the helper prints the twenty context-switch words, the
// hardware parameters and the SRAM geometry of the march facts.
struct K317Report {
  std::vector<uint64_t> words;
  std::vector<uint32_t> params;
  std::string geometry;
};

// Runs the helper in its own process and parses its output, which consists of key and value pairs
// separated by white space. The env -u option drops an inherited QXDK_V313_SRAM_CFG before the
// optional assignment, so an empty setting really means unset.
K317Report RunK317Report(const std::string& setting, const ScopedTempDir& dir) {
  const std::string out = dir.File("report.txt");
  const std::string command =
      "env -u QXDK_V313_SRAM_CFG " + setting + " '" QXDK_TEST_HELPER_DIR "/runtime_base_k317_report' >'" + out + "'";
  // EXPECT is used because the ASSERT macros need a function returning void. After a failed run
  // the parsing still goes on, and the caller's comparisons then fail on whatever is missing.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out);
  K317Report report;
  std::string key;
  while (in >> key) {
    if (key == "word") {
      // Words are printed in hexadecimal. The base sticks to the stream, so it is set back to
      // decimal for the param lines that follow.
      uint64_t w;
      in >> std::hex >> w >> std::dec;
      report.words.push_back(w);
    } else if (key == "param") {
      uint32_t p;
      in >> p;
      report.params.push_back(p);
    } else if (key == "geometry") {
      in >> report.geometry;
    }
  }
  return report;
}

TEST(K317SettingTest, ContextSwitchAndParamsFollowTheSramSetting) {
  std::vector<uint32_t> default_params = kV31Params;
  // The default record is the "V31" one with 512 instead of 768 at index 2; the 2M record also has
  // 512 instead of 1024 at index 1. These two entries match the geometry text: 1024 and 512 give
  // "1024x512".
  default_params[2] = 512;
  std::vector<uint32_t> params_2m = default_params;
  params_2m[1] = 512;
  struct Case {
    const char* setting;
    const std::vector<uint64_t>* words;
    std::vector<uint32_t> params;
    const char* geometry;  // slice height x slice count of the march facts
  };
  // Just the exact texts 2M and 6M select another size. Near misses such as 2MB, 6MB or the
  // lower-case 6m must behave as if nothing were set.
  const Case kCases[] = {
      {"", &kV3SDefaultWords, default_params, "1024x512"},
      {"QXDK_V313_SRAM_CFG=2M", &kV3S2MWords, params_2m, "512x512"},
      {"QXDK_V313_SRAM_CFG=6M", &kV31Words, kV31Params, "1024x768"},
      {"QXDK_V313_SRAM_CFG=2MB", &kV3SDefaultWords, default_params, "1024x512"},
      {"QXDK_V313_SRAM_CFG=6MB", &kV3SDefaultWords, default_params, "1024x512"},
      {"QXDK_V313_SRAM_CFG=6m", &kV3SDefaultWords, default_params, "1024x512"},
  };
  // One directory serves all cases, since the shell's redirection truncates report.txt on each
  // run.
  ScopedTempDir dir;
  for (const auto& c : kCases) {
    const K317Report report = RunK317Report(c.setting, dir);
    EXPECT_EQ(report.words, *c.words) << c.setting;
    EXPECT_EQ(report.params, c.params) << c.setting;
    EXPECT_EQ(report.geometry, c.geometry) << c.setting;
  }
}

}  // namespace
}  // namespace qxdk
