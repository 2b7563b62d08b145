// Records of the pooling and reduction kinds: defaults, exact binary layouts, JSON keys, both
// archive forms, every older version they read, and the versions they refuse.
#include "qxir/pool_layers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// The two halves of each pair differ, so a record that swaps first and second, or kernel with
// stride, gives other bytes. The shift is 7 because a fresh object writes 9: a value equal to the
// default would hide a loader that skips the field.
std::shared_ptr<Layer> FilledAvgPooling() {
  auto l = Named<AvgPoolingLayer>();
  l->kernel = {3, 2};
  l->stride = {2, 1};
  l->padding = {1, 0};
  l->result_right_shift = 7;
  return l;
}

std::shared_ptr<Layer> FilledMaxPooling() {
  auto l = Named<MaxPoolingLayer>();
  l->kernel = {3, 2};
  l->stride = {2, 1};
  l->padding = {1, 0};
  l->result_right_shift = 7;
  // BOUNDARY goes out as the 32-bit value 1 where a fresh object writes 0, so the matching row in
  // KindCases expects I32(1) and then Bool(true).
  l->pad_mode = MaxPoolingLayer::BOUNDARY;
  l->heatmap_mode = true;
  return l;
}

std::shared_ptr<Layer> FilledSAvgPooling() {
  auto l = Named<SAvgPoolingLayer>();
  l->kernel = {3, 2};
  l->stride = {2, 1};
  l->padding = {1, 0};
  // 300 does not fit in eight bits and -4 needs a sign, so the scales must travel as signed 32-bit
  // values. The two shift lists hold signed bytes and differ in length, which makes an exchange of
  // the two visible.
  l->output_scale = {300, -4};
  l->accu_right_shift = {-5};
  l->output_right_shift = {6, 7};
  return l;
}

std::shared_ptr<Layer> FilledGlobalAvgPooling() {
  auto l = Named<GlobalAvgPoolingLayer>();
  l->result_right_shift = 4;
  l->sum_right_shift = 3;
  return l;
}

std::shared_ptr<Layer> FilledSGlobalAvgPooling() {
  auto l = Named<SGlobalAvgPoolingLayer>();
  l->output_scale = {-9};
  l->accu_right_shift = {-1, 2};
  // -128 is the lowest value a signed byte holds, so this list checks the edge of the shift's
  // range.
  l->output_right_shift = {-128};
  l->enable_rounding = true;
  return l;
}

std::shared_ptr<Layer> FilledChannelMax() {
  auto l = Named<ChannelMaxLayer>();
  // A fresh object has the first two flags true and the third false, so each flag here is the
  // opposite of its default.
  l->keep_score = false;
  l->keep_index = false;
  l->run_length_encoding = true;
  l->class_offset = -5;
  l->group_number = 3;
  return l;
}

std::shared_ptr<Layer> FilledSSum() {
  auto l = Named<SSumLayer>();
  // A fresh SSumLayer holds 2147483647 here, not 0 as the mean layers do, so 1 differs from the
  // default and from theirs.
  l->dim = 1;
  l->output_scale = {3};
  l->accu_right_shift = {4};
  l->output_right_shift = {-2};
  return l;
}

std::shared_ptr<Layer> FilledMean() {
  auto l = Named<MeanLayer>();
  l->dim = 3;
  return l;
}

std::shared_ptr<Layer> FilledSMean() {
  auto l = Named<SMeanLayer>();
  l->dim = 2;
  // The four numbers in the three lists all differ, so a list written in another's place changes
  // the bytes.
  l->output_scale = {11, 12};
  l->accu_right_shift = {-13};
  l->output_right_shift = {14};
  return l;
}

std::shared_ptr<Layer> FilledReduceMax() {
  auto l = Named<ReduceMaxLayer>();
  l->reduce_axis = 3;
  l->return_index = true;
  return l;
}

// The bytes of the window set by the three pooling helpers above, in the order kernel, stride,
// padding. The numbers are repeated here by hand, so a change to a helper's window needs the same
// change here and in the JSON text of the older-version test.
const Bytes kWindow = Bytes().Pair(3, 2).Pair(2, 1).Pair(1, 0);
const Bytes kFreshWindow = Bytes().Pair(0, 0).Pair(0, 0).Pair(0, 0);

// One row per kind: its class, written version, a fresh object and the bytes its attributes
// take, an object with every attribute changed and its bytes, and the JSON keys of its record.
struct KindCase {
  const char* cls;
  std::uint32_t version;
  // Named<T> or a Filled helper is stored as a callable rather than as an object, so the tests ask
  // for a layer at each use and one test does not pass its instance on to the next.
  std::function<std::shared_ptr<Layer>()> fresh;
  // Built by hand from the expected layout instead of by the archive code, so a writer and reader
  // that share a mistake are still caught. An empty list takes eight zero bytes, its 64-bit count,
  // which is why three empty lists read U64(0) three times.
  std::string fresh_bytes;
  std::function<std::shared_ptr<Layer>()> filled;
  std::string filled_bytes;
  // Listed in the order the record writes them, since the JSON test compares whole vectors. The
  // two keys that cereal adds in front are left out here and put in by that test.
  std::vector<std::string> keys;
};

const std::vector<KindCase>& KindCases() {
  // The table is built on the first call, which comes from a test body, so the window constants
  // above are already initialised. The kinds without attributes use Named for both objects and
  // expect no bytes and no keys of their own.
  static const std::vector<KindCase> cases = {
      {"AvgPoolingLayer",
       1,
       Named<AvgPoolingLayer>,
       kFreshWindow.str() + Bytes().U32(9).str(),
       FilledAvgPooling,
       kWindow.str() + Bytes().U32(7).str(),
       {"kernel", "stride", "padding", "result_right_shift"}},
      {"MaxPoolingLayer",
       3,
       Named<MaxPoolingLayer>,
       kFreshWindow.str() + Bytes().U32(9).I32(0).Bool(false).str(),
       FilledMaxPooling,
       kWindow.str() + Bytes().U32(7).I32(1).Bool(true).str(),
       {"kernel", "stride", "padding", "result_right_shift", "pad_mode", "heatmap_mode"}},
      {"SAvgPoolingLayer",
       1,
       Named<SAvgPoolingLayer>,
       kFreshWindow.str() + Bytes().U64(0).U64(0).U64(0).str(),
       FilledSAvgPooling,
       kWindow.str() + Bytes().I32s({300, -4}).I8s({-5}).I8s({6, 7}).str(),
       {"kernel", "stride", "padding", "output_scale", "accu_right_shift", "output_right_shift"}},
      {"GlobalAvgPoolingLayer",
       2,
       Named<GlobalAvgPoolingLayer>,
       Bytes().U32(9).U32(0).str(),
       FilledGlobalAvgPooling,
       Bytes().U32(4).U32(3).str(),
       {"result_right_shift", "sum_right_shift"}},
      {"SGlobalAvgPoolingLayer",
       2,
       Named<SGlobalAvgPoolingLayer>,
       Bytes().U64(0).U64(0).U64(0).Bool(false).str(),
       FilledSGlobalAvgPooling,
       Bytes().I32s({-9}).I8s({-1, 2}).I8s({-128}).Bool(true).str(),
       {"output_scale", "accu_right_shift", "output_right_shift", "enable_rounding"}},
      {"GlobalMaxPoolingLayer", 1, Named<GlobalMaxPoolingLayer>, "", Named<GlobalMaxPoolingLayer>, "", {}},
      // 11 bytes at version 3.
      {"ChannelMaxLayer",
       3,
       Named<ChannelMaxLayer>,
       Bytes().Bool(true).Bool(true).Bool(false).I32(0).I32(1).str(),
       FilledChannelMax,
       Bytes().Bool(false).Bool(false).Bool(true).I32(-5).I32(3).str(),
       {"keep_score", "keep_index", "run_length_encoding", "class_offset", "group_number"}},
      {"ChannelSumLayer", 1, Named<ChannelSumLayer>, "", Named<ChannelSumLayer>, "", {}},
      {"SSumLayer",
       1,
       Named<SSumLayer>,
       Bytes().I32(2147483647).U64(0).U64(0).U64(0).str(),
       FilledSSum,
       Bytes().I32(1).I32s({3}).I8s({4}).I8s({-2}).str(),
       {"dim", "output_scale", "accu_right_shift", "output_right_shift"}},
      {"MeanLayer", 1, Named<MeanLayer>, Bytes().I32(0).str(), FilledMean, Bytes().I32(3).str(), {"dim"}},
      {"SMeanLayer",
       1,
       Named<SMeanLayer>,
       Bytes().I32(0).U64(0).U64(0).U64(0).str(),
       FilledSMean,
       Bytes().I32(2).I32s({11, 12}).I8s({-13}).I8s({14}).str(),
       {"dim", "output_scale", "accu_right_shift", "output_right_shift"}},
      {"ReduceMaxLayer",
       2,
       Named<ReduceMaxLayer>,
       Bytes().U32(0).Bool(false).str(),
       FilledReduceMax,
       Bytes().U32(3).Bool(true).str(),
       {"reduce_axis", "return_index"}},
  };
  return cases;
}

TEST(PoolLayersTest, FreshObjectsWriteTheirDefaults) {
  for (const auto& c : KindCases()) {
    // Both sides go through Hex so that a failure prints readable digits instead of raw binary;
    // the class name tells which row failed.
    EXPECT_EQ(Hex(AttributeBytes(c.fresh(), c.cls, c.version)), Hex(c.fresh_bytes)) << c.cls;
  }
}

TEST(PoolLayersTest, EveryFieldSurvivesABinaryRoundTrip) {
  for (const auto& c : KindCases()) {
    // The written bytes are checked before anything is read back. A round trip alone would pass if
    // writer and reader exchanged the same two fields; the fixed bytes would not.
    EXPECT_EQ(Hex(AttributeBytes(c.filled(), c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
    const LayerList loaded = ReadBinary(WriteBinary({c.filled()}));
    // Stops the test when the count is wrong, because the next line indexes the first element. The
    // kinds after the failing one are then not tried.
    ASSERT_EQ(loaded.size(), 1u) << c.cls;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
  }
}

TEST(PoolLayersTest, EveryFieldSurvivesAJsonRoundTripUnderItsKey) {
  for (const auto& c : KindCases()) {
    const std::string text = WriteJson({c.filled()});
    // cereal writes the class version under the first key and names a member that was given no
    // name value0. The layer's own keys must follow these two in order, with none missing and none
    // added.
    std::vector<std::string> want = {"cereal_class_version", "value0"};
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(JsonDataKeys(text), want) << c.cls << "\n" << text;
    const LayerList loaded = ReadJson(text);
    ASSERT_EQ(loaded.size(), 1u) << c.cls;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
  }
}

// An older record, its attributes as that version stored them, and what the layer then writes
// at the current version.
struct OldCase {
  const char* name;
  const char* cls;
  std::uint32_t version;
  // Raw attribute bytes in the binary test, but the text of JSON members in the JSON test. The
  // rewritten field holds binary bytes in both, so the two tests compare in the same way.
  std::string stored;
  std::uint32_t current;
  std::string rewritten;
};

TEST(PoolLayersTest, OlderBinaryVersionsLoadWithDefaultsAndSaveAsCurrent) {
  // Max pooling grows at its end: version 1 stops after the shift, version 2 adds the pad mode and
  // version 3 the heatmap flag. Channel max instead gains keep_index between two older flags, so
  // its version 2 bytes 0, 1 mean keep_score false and run_length_encoding true, and come back as
  // 0, 1, 1 with the default in the middle.
  const OldCase kCases[] = {
      {"max pooling v1", "MaxPoolingLayer", 1, kWindow.str() + Bytes().U32(7).str(), 3,
       kWindow.str() + Bytes().U32(7).I32(0).Bool(false).str()},
      {"max pooling v2", "MaxPoolingLayer", 2, kWindow.str() + Bytes().U32(7).I32(1).str(), 3,
       kWindow.str() + Bytes().U32(7).I32(1).Bool(false).str()},
      {"scaled global average pooling v1", "SGlobalAvgPoolingLayer", 1, Bytes().I32s({-9}).I8s({-1}).I8s({2}).str(), 2,
       Bytes().I32s({-9}).I8s({-1}).I8s({2}).Bool(false).str()},
      // 10 bytes at version 2: no keep_index, which stays true.
      {"channel max v2", "ChannelMaxLayer", 2, Bytes().Bool(false).Bool(true).I32(-5).I32(3).str(), 3,
       Bytes().Bool(false).Bool(true).Bool(true).I32(-5).I32(3).str()},
      {"reduce max v1: 4 bytes, the axis alone", "ReduceMaxLayer", 1, Bytes().U32(2).str(), 2,
       Bytes().U32(2).Bool(false).str()},
  };
  for (const auto& c : kCases) {
    // The head names the old version, and that number is what makes the loader choose the old
    // layout for the bytes appended after it.
    const LayerList loaded = ReadBinary(BinaryRecordHead(c.cls, c.version) + c.stored);
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.current)), Hex(c.rewritten)) << c.name;
  }
}

TEST(PoolLayersTest, OlderJsonVersionsLoadByTheirKeys) {
  // The same window as kWindow, as cereal spells pairs in JSON. It ends without a comma, so each
  // case that extends it starts its own text with one.
  const std::string window = R"("kernel": {"first": 3, "second": 2}, "stride": {"first": 2, "second": 1},)"
                             R"( "padding": {"first": 1, "second": 0})";
  // Members are found by key, so a key the version does not ask for is passed over: channel max
  // version 2 holds keep_index false, yet the layer keeps its default true. Pad mode 5 is loaded
  // and written back as 5, since the reader takes the number as it is. Two rows are already at the
  // current version and check values rather than an upgrade.
  const OldCase kCases[] = {
      {"reduce max v1 names the axis reduce_axis_enum", "ReduceMaxLayer", 1, R"("reduce_axis_enum": 2)", 2,
       Bytes().U32(2).Bool(false).str()},
      {"channel max v2 passes over a keep_index it does not hold", "ChannelMaxLayer", 2,
       R"("keep_score": true, "keep_index": false, "run_length_encoding": true, "class_offset": 4,)"
       R"( "group_number": 2)",
       3, Bytes().Bool(true).Bool(true).Bool(true).I32(4).I32(2).str()},
      {"max pooling v1", "MaxPoolingLayer", 1, window + R"(, "result_right_shift": 7)", 3,
       kWindow.str() + Bytes().U32(7).I32(0).Bool(false).str()},
      {"max pooling v3 with any pad mode value", "MaxPoolingLayer", 3,
       window + R"(, "result_right_shift": 0, "pad_mode": 5, "heatmap_mode": true)", 3,
       kWindow.str() + Bytes().U32(0).I32(5).Bool(true).str()},
      {"scaled global average pooling v1", "SGlobalAvgPoolingLayer", 1,
       R"("output_scale": [], "accu_right_shift": [-3], "output_right_shift": [])", 2,
       Bytes().U64(0).I8s({-3}).U64(0).Bool(false).str()},
      {"scaled sum at the largest dim", "SSumLayer", 1,
       R"("dim": 2147483647, "output_scale": [3], "accu_right_shift": [], "output_right_shift": [-2])", 1,
       Bytes().I32(2147483647).I32s({3}).U64(0).I8s({-2}).str()},
  };
  for (const auto& c : kCases) {
    const LayerList loaded = ReadJson(JsonRecord(c.cls, c.version, c.stored));
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.current)), Hex(c.rewritten)) << c.name;
  }
}

TEST(PoolLayersTest, AReadRecordWritesTheCurrentJsonKeys) {
  // A version-1 reduce max read from JSON writes version 2 under the new key.
  const LayerList loaded = ReadJson(JsonRecord("ReduceMaxLayer", 1, R"("reduce_axis_enum": 2)"));
  const std::string text = WriteJson(loaded);
  // Comparing the full key list also proves that reduce_axis_enum is gone and that return_index,
  // which version 1 did not store, is now written.
  EXPECT_EQ(JsonDataKeys(text),
            (std::vector<std::string>{"cereal_class_version", "value0", "reduce_axis", "return_index"}));
  EXPECT_NE(text.find("\"cereal_class_version\": 2"), std::string::npos) << text;
  // The closing quote in the pattern keeps it from matching the older, longer key.
  EXPECT_NE(text.find("\"reduce_axis\": 2"), std::string::npos) << text;
}

TEST(PoolLayersTest, MalformedJsonMembersAreRefused) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::string members;
    // The full text of the exception. The assertion messages quote a condition inside the
    // rapidjson that cereal carries, so another cereal release could change them without any
    // change in the layers.
    std::string message;
  };
  // -1 has no unsigned form and 1.5 and "3" are not integers, so the typed read fails on the
  // value. The other rows fail on the lookup: version 2 asks for reduce_axis and does not fall
  // back to the version 1 key.
  const Case kCases[] = {
      {"negative shift", "AvgPoolingLayer", 1,
       R"("kernel": {"first": 1, "second": 1}, "stride": {"first": 1, "second": 1},)"
       R"( "padding": {"first": 0, "second": 0}, "result_right_shift": -1)",
       "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
      {"kernel whose first is not an integer", "AvgPoolingLayer", 1,
       R"("kernel": {"first": "3", "second": 1}, "stride": {"first": 1, "second": 1},)"
       R"( "padding": {"first": 0, "second": 0}, "result_right_shift": 9)",
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
      {"reduce max v2 under the old key", "ReduceMaxLayer", 2, R"("reduce_axis_enum": 1, "return_index": false)",
       "JSON Parsing failed - provided NVP (reduce_axis) not found"},
      {"mean with a fractional dim", "MeanLayer", 1, R"("dim": 1.5)",
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
      {"scaled mean with the underscore key", "SMeanLayer", 1,
       R"("dim": 0, "output_scale_": [], "accu_right_shift": [], "output_right_shift": [])",
       "JSON Parsing failed - provided NVP (output_scale) not found"},
  };
  for (const auto& c : kCases) {
    try {
      ReadJson(JsonRecord(c.cls, c.version, c.members));
      // Records the failure without leaving the loop, so the remaining cases still run. An
      // exception that is not a cereal::Exception passes the handler below and fails the whole
      // test.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const cereal::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
