// Tests of the instruction debug stream: records of both forms attached to decoded instructions,
// the layer-index names, and every way a stream that does not fit is dropped with its warning.
#include "tools/perf/debug_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "hwmodel/v31_decoder.h"
#include "march/interface/march_code.h"
#include "tools/perf/tests/debug_stream_writer.h"

namespace qxdk {
namespace {

using perf_test::StreamWriter;

// `count` second-generation check words (all zero).
std::vector<uint8_t> Instructions(size_t count) { return std::vector<uint8_t>(8 * count, 0); }

// Decodes `count` zero words of 8 bytes with `debug` as their stream. What was written to stderr
// meanwhile goes to `*warnings`, also when decoding throws, and the exception then passes on to
// the caller.
DecodedInstructions Decode(size_t count, const std::vector<uint8_t>& debug, bool public_build, std::string* warnings) {
  const std::vector<uint8_t> inst = Instructions(count);
  ::testing::internal::CaptureStderr();
  try {
    DecodedInstructions d =
        DecodeWithDebugInfo(kMarchV31, inst.data(), inst.size(), debug.data(), debug.size(), public_build);
    *warnings = ::testing::internal::GetCapturedStderr();
    return d;
  } catch (...) {
    // End the capture, or every later capture in this process aborts.
    *warnings = ::testing::internal::GetCapturedStderr();
    throw;
  }
}

TEST(DebugStreamTest, RecordsOfBothFormsAttachTheirFields) {
  // The writer's form and the reader's must agree: a wide stream is read with public_build false,
  // a narrow one with true.
  for (const bool wide : {false, true}) {
    StreamWriter w(wide);
    // 0x1FF sets nine flag bits, and nine fields follow in a fixed order without padding. The byte
    // 2 holds two flags: bit 0 clear gives flag0 false, bit 1 set gives flag1 true.
    w.Flags(0x1FF).Name(1).Put<uint64_t>(1000).Put<uint64_t>(77).Put<uint16_t>(3).Put<uint8_t>(1).Put<uint8_t>(2);
    w.Put<uint16_t>(9);
    // The first four words are the original output shape, the last four the aligned one, where 3
    // channels have become 16.
    for (uint32_t v : {1u, 224u, 224u, 3u, 1u, 224u, 224u, 16u}) w.Put(v);
    w.Flags(0x0002).Put<uint64_t>(5);  // only the original ops
    w.Flags(0x0001).Name(0);
    std::string warnings;
    const DecodedInstructions d = Decode(3, w.Build({"conv1", "QXDK&Layer12&conv2"}), !wide, &warnings);
    EXPECT_EQ(warnings, "");
    ASSERT_TRUE(d.has_debug_info);
    ASSERT_EQ(d.insts.size(), 3u);
    const BInstDebugInfo& a = d.insts[0]->GetDebugInfo();
    EXPECT_EQ(a.layer_name, "conv2");
    EXPECT_EQ(a.layer_index, 12u);
    EXPECT_EQ(a.original_ops, 1000u);
    EXPECT_EQ(a.original_cycles, 77u);
    EXPECT_EQ(a.segment_id, 3);
    EXPECT_EQ(a.core_id, 1);
    EXPECT_FALSE(a.flag0);
    EXPECT_TRUE(a.flag1);
    EXPECT_EQ(a.extra_value, 9);
    EXPECT_EQ(a.original_output_shape, (std::array<uint32_t, 4>{1, 224, 224, 3}));
    EXPECT_EQ(a.aligned_output_shape, (std::array<uint32_t, 4>{1, 224, 224, 16}));
    // Comparing with a default record that has just this field set shows that the fields whose
    // flags are clear keep their defaults.
    BInstDebugInfo only_ops;
    only_ops.original_ops = 5;
    EXPECT_EQ(d.insts[1]->GetDebugInfo(), only_ops);
    EXPECT_EQ(d.insts[2]->GetDebugInfo().layer_name, "conv1");
    // A name without an index leaves the all-ones value, so index 0 stays usable for a real layer.
    EXPECT_EQ(d.insts[2]->GetDebugInfo().layer_index, ~uint64_t{0});
  }
}

// A stream that does not fit the instructions it is read with.
struct InvalidStream {
  // More than a label: ReadAsDevelopment searches this text for "development" to choose the form
  // the stream is read in, so rewording it can change the test.
  const char* what;
  size_t insts;
  std::vector<uint8_t> stream;
};

// Two public-form records of an extra value each, over a name table of one name.
std::vector<uint8_t> TwoRecords() {
  StreamWriter two;
  two.Flags(0x0008).Put<uint16_t>(4).Flags(0x0008).Put<uint16_t>(5);
  return two.Build({"a"});
}

// Each case breaks one thing in a stream that otherwise fits. The two good records take 2 bytes of
// flags and 2 of value each, 8 in all, so a size delta of 1 declares 9 and leaves a byte over,
// while -1 declares 7 and cuts the second record.
std::vector<InvalidStream> InvalidStreams() {
  StreamWriter two;
  two.Flags(0x0008).Put<uint16_t>(4).Flags(0x0008).Put<uint16_t>(5);
  const std::vector<uint8_t> good = TwoRecords();
  std::vector<uint8_t> no_terminator = good;
  // Removes the table's final NUL; the NUL that ends the name "a" is still there.
  no_terminator.pop_back();
  std::vector<uint8_t> early_end = two.Build({});
  early_end.push_back('x');  // a NUL first, then more bytes
  // With one name, index 0 is the last valid one. The second record has no flags and so no fields;
  // it keeps the record count equal to the two instructions, leaving the index as the sole misfit.
  std::vector<uint8_t> bad_index = StreamWriter().Flags(0x0001).Name(1).Flags(0).Build({"a"});
  return {
      {"one record short", 3, good},
      {"one record too many", 1, good},
      {"records end one byte before the area", 2, two.Build({"a"}, 1)},
      {"a record past the area", 2, two.Build({"a"}, -1)},
      {"no terminating NUL", 2, no_terminator},
      {"bytes after the table", 2, early_end},
      {"a name index past the table", 2, bad_index},
      {"an empty stream frame for instructions", 1, std::vector<uint8_t>{0, 0, 0, 0, 0}},
      {"shorter than the size field", 1, std::vector<uint8_t>{1, 0}},
      {"public records read as development ones", 2, good},
  };
}

// The wide form takes 4 bytes of flags, so on a little-endian machine the first public record,
// flags 8 and value 4, is read as the flags 0x00040008.
bool ReadAsDevelopment(const InvalidStream& c) { return std::string(c.what).find("development") != std::string::npos; }

TEST(DebugStreamTest, StreamsThatDoNotFitAreDroppedWholeWithOneWarning) {
  const std::vector<uint8_t> good = TwoRecords();
  for (const InvalidStream& c : InvalidStreams()) {
    std::string warnings;
    const DecodedInstructions d = Decode(c.insts, c.stream, !ReadAsDevelopment(c), &warnings);
    EXPECT_FALSE(d.has_debug_info) << c.what;
    // Instructions whose records were read before the misfit must be back at the defaults too:
    // with "one record too many" the first record fits by itself.
    for (const auto& inst : d.insts) EXPECT_EQ(inst->GetDebugInfo(), BInstDebugInfo{}) << c.what;
    // The warning is written once per process.
    EXPECT_TRUE(warnings.empty() || warnings == "WARNING: Invalid debug data size, we will not use debug data.\n")
        << c.what << ": " << warnings;
  }
  // After the refusals a fitting stream is still accepted. Five zero bytes, an empty area and an
  // empty table, fit zero instructions though they were refused for one; an empty vector counts as
  // no stream at all.
  std::string warnings;
  EXPECT_TRUE(Decode(2, good, true, &warnings).has_debug_info);
  EXPECT_TRUE(Decode(0, std::vector<uint8_t>{0, 0, 0, 0, 0}, true, &warnings).has_debug_info);
  EXPECT_FALSE(Decode(2, {}, true, &warnings).has_debug_info) << "no stream";
}

TEST(DebugStreamTest, EveryStreamThatDoesNotFitWarnsInAFreshProcess) {
  // A fresh process per stream: the warning is written once per process, so one given earlier
  // by this test program would hide it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child starts the program anew and runs this test up to its own
  // statement, so InvalidStreams() must give the same cases in the same order each time.
  for (const InvalidStream& c : InvalidStreams()) {
    // The child exits with 0 when the stream was dropped and 1 when it was accepted. The anchors
    // make the pattern cover the whole of stderr, so a second warning or other output fails too.
    EXPECT_EXIT(
        {
          const std::vector<uint8_t> inst = Instructions(c.insts);
          const DecodedInstructions d = DecodeWithDebugInfo(kMarchV31, inst.data(), inst.size(), c.stream.data(),
                                                            c.stream.size(), !ReadAsDevelopment(c));
          std::exit(d.has_debug_info ? 1 : 0);
        },
        testing::ExitedWithCode(0), "^WARNING: Invalid debug data size, we will not use debug data\\.\n$")
        << c.what;
  }
  // The style is a setting of the whole process, so it is put back for tests that run later.
  GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(DebugStreamTest, LayerNamesCarryTheirIndexOnlyInTheIndexedForm) {
  const struct {
    const char* name;
    const char* layer;
    uint64_t index;
  } cases[] = {
      {"QXDK&Layer12&conv1", "conv1", 12},
      {"conv1", "conv1", ~uint64_t{0}},
      {"QXDK&Layer7&a&b", "a&b", 7},  // the first '&' after the number ends it
      {"QXDK&Layer03&", "", 3},
      {"xQXDK&Layer1&c", "xQXDK&Layer1&c", ~uint64_t{0}},  // the prefix only at the start
      {"QXDK&Layer5", "QXDK&Layer5", ~uint64_t{0}},        // no '&' after the number
  };
  StreamWriter w;
  std::vector<std::string> names;
  for (const auto& c : cases) {
    // Taking the size before the push makes record i refer to name i, so instruction i can be
    // checked against case i.
    w.Flags(0x0001).Name(static_cast<uint32_t>(names.size()));
    names.push_back(c.name);
  }
  std::string warnings;
  const DecodedInstructions d = Decode(names.size(), w.Build(names), true, &warnings);
  EXPECT_EQ(warnings, "");
  ASSERT_TRUE(d.has_debug_info);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(d.insts[i]->GetDebugInfo().layer_name, cases[i].layer) << cases[i].name;
    EXPECT_EQ(d.insts[i]->GetDebugInfo().layer_index, cases[i].index) << cases[i].name;
  }
}

// Unlike a stream that doesn't fit, this one isn't dropped with a warning: the prefix and the
// closing '&' are there, but "x" can't be converted, and the failure of stoul is reported as a
// user error with status 2.
TEST(DebugStreamTest, AnIndexedNameWithoutDigitsIsAnInvalidArgument) {
  const std::vector<uint8_t> stream = StreamWriter().Flags(0x0001).Name(0).Build({"QXDK&Layerx&conv"});
  // While this object lives, a reported error arrives as a UserError that the test can catch, so
  // it must be declared before the call.
  ScopedUserErrorsAsExceptions as_exceptions;
  std::string warnings;
  try {
    Decode(1, stream, true, &warnings);
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "invalid argument: stoul");
    EXPECT_EQ(e.status(), 2);
  }
}

TEST(DebugStreamTest, DecodingStopsBeforeAWordPastTheStream) {
  // Twelve bytes are one whole word and half of another: the first can be decoded, the second
  // would end at byte 16.
  const std::vector<uint8_t> inst(12, 0);
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    DecodeBInsts(kMarchV31, inst.data(), inst.size());
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(),
              "ERROR: Memory overruns during disassemble. Invalid data size? max_binary_length=12 byte_size=8");
  }
  EXPECT_EQ(DecodeBInsts(kMarchV31, inst.data(), 8).size(), 1u);
  // The last argument limits the count: three instructions come back although the 32 bytes hold
  // more.
  EXPECT_EQ(DecodeBInsts(kMarchQ7A, Instructions(4).data(), 32, 3).size(), 3u);
}

}  // namespace
}  // namespace qxdk
