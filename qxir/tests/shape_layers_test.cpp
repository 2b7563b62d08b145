// Archive records of the shape layer kinds: exact binary layouts, defaults, both archive forms,
// older class versions with their load-time rewrites, JSON value rules and the version report.
#include "qxir/shape_layers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// The empty default for fill matters: calling an empty std::function throws, so the body tests it
// first, and Make<T>() gives a layer with its default fields. T has to be spelled out at each
// call, because a lambda cannot be deduced through std::function. The result is returned as the
// base pointer so that layers of different kinds fit in one table.
template <class T>
std::shared_ptr<Layer> Make(const std::function<void(T&)>& fill = {}) {
  auto layer = Named<T>();
  if (fill) fill(*layer);
  return layer;
}

// The version here is the one the writer is expected to store. The layer is built in memory and
// fields holds the bytes spelled out by hand, so the two sides of the comparison come from
// separate sources.
struct RecordCase {
  const char* name;
  std::shared_ptr<Layer> layer;
  const char* cls;
  std::uint32_t version;
  std::string fields;  // what follows the base part
};

// Each call builds new layers, so the tests that use this table share no objects with each other.
std::vector<RecordCase> RecordCases() {
  // An empty list is an 8-byte count of zero and nothing more. The default slice is therefore 3 *
  // 8 = 24 zero bytes, and the default dilate is 16: two 4-byte kernel values and an 8-byte text
  // length.
  return {
      {"default slice: three empty lists", Make<SliceLayer>(), "SliceLayer", 1, std::string(24, '\0')},
      {"slice stores step between begin and end", Make<SliceLayer>([](SliceLayer& l) {
         l.begin = {0, 0, 0, 0};
         // The last entry is the largest 32-bit unsigned value. The JSON round trip searches its
         // text for these digits, so changing the number here breaks that test too.
         l.end = {1, 8, 8, 4294967295u};
         l.step = {1, 2, 2, 1};
       }),
       "SliceLayer", 1, Bytes().U32s({0, 0, 0, 0}).U32s({1, 2, 2, 1}).U32s({1, 8, 8, 4294967295u}).str()},
      {"slice lists of different lengths", Make<SliceLayer>([](SliceLayer& l) {
         // Lengths 1, 0 and 2 show that each list carries its own count and that the reader does
         // not assume equal lengths. They also make a swap of any two lists visible in the bytes.
         l.begin = {5};
         l.end = {};
         l.step = {1, 2};
       }),
       "SliceLayer", 1, Bytes().U32s({5}).U32s({1, 2}).U32s({}).str()},
      {"default reshape", Make<ReshapeLayer>(), "ReshapeLayer", 3, Bytes().I32(0).U8(0).U8(0).U64(0).str()},
      {"reshape: mode, factor height then width, output shape", Make<ReshapeLayer>([](ReshapeLayer& l) {
         // The mode is a signed 32-bit field, so -1 appears as four 0xff bytes. The two factors
         // take one byte each, unlike the 4-byte factors of the nearest upsample.
         l.mode = -1;
         l.factor = {2, 3};
         l.output_shape = {1, 4, 4, 8};
       }),
       "ReshapeLayer", 3, Bytes().U32(0xffffffffu).U8(2).U8(3).U32s({1, 4, 4, 8}).str()},
      {"default nearest upsample", Make<NearestUpsample>(), "NearestUpsample", 2, Bytes().U32(0).U32(0).str()},
      {"nearest upsample writes its pair alone", Make<NearestUpsample>([](NearestUpsample& l) {
         // Version 2 writes 8 bytes after the base part, which are the two factors. The separate
         // deprecated_factor member leaves no trace in the record.
         l.factor = {2, 4};
       }),
       "NearestUpsample", 2, Bytes().U32(2).U32(4).str()},
      {"default shuffle", Make<ShuffleLayer>(), "ShuffleLayer", 1, Bytes().U64(0).str()},
      {"shuffle index", Make<ShuffleLayer>([](ShuffleLayer& l) {
         l.shuffle_index = {3, -1, 0};
       }),
       "ShuffleLayer", 1, Bytes().I32s({3, -1, 0}).str()},
      {"default pad: mode, value, four zeros twice", Make<PadLayer>(), "PadLayer", 1,
       Bytes().I32(0).I32(0).U32s({0, 0, 0, 0}).U32s({0, 0, 0, 0}).str()},
      {"pad edge", Make<PadLayer>([](PadLayer& l) {
         l.mode = PadLayer::EDGE;
         l.constant_value = -5;
         l.pad_before = {0, 1, 1, 0};
         l.pad_after = {0, 2, 2, 0};
       }),
       "PadLayer", 1, Bytes().I32(1).I32(-5).U32s({0, 1, 1, 0}).U32s({0, 2, 2, 0}).str()},
      {"pad lists replaced whatever their length", Make<PadLayer>([](PadLayer& l) {
         // The mode goes out and comes back as a plain 32-bit number, with no check on its value.
         // The empty and the six-entry list differ from the four default zeros, so a reader that
         // kept or appended to the defaults would fail here.
         l.mode = static_cast<PadLayer::pad_mode_t>(7);
         l.pad_before = {};
         l.pad_after = {1, 2, 3, 4, 5, 6};
       }),
       "PadLayer", 1, Bytes().I32(7).I32(0).U32s({}).U32s({1, 2, 3, 4, 5, 6}).str()},
      {"default dilate: kernel and empty text", Make<DilateLayer>(), "DilateLayer", 1, std::string(16, '\0')},
      {"dilate", Make<DilateLayer>([](DilateLayer& l) {
         l.kernel = {3, -2};
         l.element_type_ = "uint8";
       }),
       "DilateLayer", 1, Bytes().I32(3).I32(-2).Str("uint8").str()},
      {"concat ends with its base part", Make<ConcatLayer>(), "ConcatLayer", 1, ""},
      {"split ends with its base part", Make<SplitLayer>(), "SplitLayer", 1, ""},
      {"flatten ends with its base part", Make<QuantiFlatten>(), "QuantiFlatten", 1, ""},
      {"int8/uint8 conversion ends with its base part", Make<ConvertBetweenInt8AndUint8Layer>(),
       "ConvertBetweenInt8AndUint8Layer", 1, ""},
  };
}

// The first comparison fixes the writer's field order. The reader then gets the hand-made bytes,
// and writing its result again must give the same bytes. With the writer pinned down, a value
// loaded into the wrong member would come out in the wrong place, provided the case gives those
// members different values.
TEST(ShapeLayersTest, RecordsHoldTheirFieldsInRecordOrderAndReadBack) {
  for (const auto& c : RecordCases()) {
    const std::string want = BinaryRecordHead(c.cls, c.version) + c.fields;
    EXPECT_EQ(WriteBinary({c.layer}), want) << c.name;
    // The input is the expected string and not the writer's output, so a writer failure, which
    // does not stop the test, leaves the reader check meaningful.
    const LayerList loaded = ReadBinary(want);
    // This and the null check are fatal assertions because the lines below dereference loaded[0].
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    ASSERT_NE(loaded[0], nullptr) << c.name;
    EXPECT_EQ(loaded[0]->GetLayerType(), c.layer->GetLayerType()) << c.name;
    EXPECT_EQ(WriteBinary(loaded), want) << c.name << ": every field comes back into its own member";
  }
}

TEST(ShapeLayersTest, DefaultsThatTheRecordsDoNotShow) {
  // A current record has no field for this member, so the byte comparisons cannot reveal its
  // default. Loading a version 1 record depends on 255 meaning that no factor was given.
  EXPECT_EQ(NearestUpsample().deprecated_factor, 255) << "unset";
  // The record table shows the default mode as the number 0; this ties that number to the
  // enumerator.
  EXPECT_EQ(PadLayer().mode, PadLayer::CONSTANT);
  const SliceLayer slice;
  EXPECT_TRUE(slice.begin.empty() && slice.end.empty() && slice.step.empty());
}

TEST(ShapeLayersTest, JsonRoundTripKeepsEveryField) {
  LayerList model;
  // All cases go into a single archive, so a layer that read too much or too little would also
  // disturb the ones after it.
  for (const auto& c : RecordCases()) model.push_back(c.layer);
  const std::string text = WriteJson(model);
  const LayerList loaded = ReadJson(text);
  ASSERT_EQ(loaded.size(), model.size());
  // Comparing binary output covers the stored fields of all kinds at once, without a member
  // comparison per class. It relies on the record test above to show that the binary form is
  // right.
  EXPECT_EQ(WriteBinary(loaded), WriteBinary(model)) << text;
  // Unsigned values stay unsigned in the text.
  EXPECT_NE(text.find("4294967295"), std::string::npos) << text;
}

// A record written by hand, in binary and as JSON, and what the current writer makes of it.
struct StoredCase {
  const char* name;
  const char* cls;
  // The version the stored record claims, which may be older than the one the writer uses.
  std::uint32_t version;
  std::string binary;  // fields after the base part; empty when the case is JSON only
  std::string json;    // members after the base part
  std::string want;    // fields of the current version that saving the loaded layer writes
  // Runs on the layer from either archive form; a null function means the comparison of saved
  // bytes is enough.
  std::function<void(const Layer&)> check;
};

// Wraps a check on a concrete class so that checks for different classes fit the one function type
// in StoredCase. The lambda holds its own copy of the check, because it is called long after this
// function has returned.
template <class T>
std::function<void(const Layer&)> Check(std::function<void(const T&)> check) {
  return [check](const Layer& layer) {
    const T* typed = dynamic_cast<const T*>(&layer);
    // A failed assertion here leaves just this lambda. The typed check is skipped, and the calling
    // test goes on to compare the saved bytes.
    ASSERT_NE(typed, nullptr);
    check(*typed);
  };
}

// The binary and json columns describe the same record, except for the case that has JSON alone.
// The want column is in the current layout even when the stored version is older: a version 1
// reshape holding the factor byte 3 is saved as 3, 3 and an 8-byte zero count for the output
// shape.
std::vector<StoredCase> StoredCases() {
  return {
      {"reshape v1: one factor under tmp for both directions", "ReshapeLayer", 1, Bytes().I32(1).U8(3).str(),
       R"("mode": 1, "tmp": 3)", Bytes().I32(1).U8(3).U8(3).U64(0).str(),
       Check<ReshapeLayer>([](const ReshapeLayer& l) {
         EXPECT_EQ(l.mode, 1);
         EXPECT_EQ(l.factor, (std::pair<std::uint8_t, std::uint8_t>{3, 3}));
         EXPECT_TRUE(l.output_shape.empty());
       })},
      {"reshape v2: factor pair, no output shape", "ReshapeLayer", 2, Bytes().I32(6).U8(2).U8(4).str(),
       R"("mode": 6, "factor": {"first": 2, "second": 4})", Bytes().I32(6).U8(2).U8(4).U64(0).str(),
       Check<ReshapeLayer>([](const ReshapeLayer& l) {
         // Version 2 already holds a pair, so 2 and 4 must stay distinct; the load-time rewrite
         // that doubles a single factor belongs to version 1.
         EXPECT_EQ(l.factor, (std::pair<std::uint8_t, std::uint8_t>{2, 4}));
         EXPECT_TRUE(l.output_shape.empty());
       })},
      {"reshape v3, mode unchecked", "ReshapeLayer", 3, Bytes().I32(9).U8(1).U8(1).U32s({1, 2, 3, 4}).str(),
       R"("mode": 9, "factor": {"first": 1, "second": 1}, "output_shape": [1, 2, 3, 4])",
       Bytes().I32(9).U8(1).U8(1).U32s({1, 2, 3, 4}).str(),
       Check<ReshapeLayer>([](const ReshapeLayer& l) { EXPECT_EQ(l.mode, 9); })},
      {"reshape JSON keeps the low 8 bits of a factor", "ReshapeLayer", 3, "",
       R"("mode": 0, "factor": {"first": 300, "second": 2}, "output_shape": [])",
       Bytes().I32(0).U8(44).U8(2).U64(0).str(), nullptr},
      {"upsample v1: the single factor also fills the pair", "NearestUpsample", 1, Bytes().U8(2).str(),
       R"("deprecated_factor": 2)", Bytes().U32(2).U32(2).str(), Check<NearestUpsample>([](const NearestUpsample& l) {
         // Loading fills the pair from the single factor but leaves the old member at 2. Saving
         // then drops the old member and writes the pair as two 32-bit values.
         EXPECT_EQ(l.deprecated_factor, 2);
         EXPECT_EQ(l.factor, (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
       })},
      {"upsample v1 with the factor unset", "NearestUpsample", 1, Bytes().U8(255).str(), R"("deprecated_factor": 255)",
       Bytes().U32(0).U32(0).str(), Check<NearestUpsample>([](const NearestUpsample& l) {
         EXPECT_EQ(l.deprecated_factor, 255);
         // 255 marks an unset factor, so it must not be spread into the pair as {255, 255}.
         EXPECT_EQ(l.factor, (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
       })},
      {"upsample v2 leaves the single factor unset", "NearestUpsample", 2, Bytes().U32(2).U32(4).str(),
       R"("factor": {"first": 2, "second": 4})", Bytes().U32(2).U32(4).str(),
       Check<NearestUpsample>([](const NearestUpsample& l) {
         // The version 2 record has no such field, so the default from construction survives the
         // load.
         EXPECT_EQ(l.deprecated_factor, 255);
         EXPECT_EQ(l.factor, (std::pair<std::uint32_t, std::uint32_t>{2, 4}));
       })},
      {"slice members found by key, not by position", "SliceLayer", 1,
       Bytes().U32s({0, 0, 0, 0}).U32s({1, 2, 2, 1}).U32s({1, 8, 8, 16}).str(),
       R"("begin": [0, 0, 0, 0], "end": [1, 8, 8, 16], "step": [1, 2, 2, 1])",
       Bytes().U32s({0, 0, 0, 0}).U32s({1, 2, 2, 1}).U32s({1, 8, 8, 16}).str(),
       Check<SliceLayer>([](const SliceLayer& l) {
         EXPECT_EQ(l.begin, (std::vector<std::uint32_t>{0, 0, 0, 0}));
         // The JSON text of this case gives end before step, while the binary record holds step
         // before end. The two lists differ, so a reader going by position would swap them and
         // fail here.
         EXPECT_EQ(l.step, (std::vector<std::uint32_t>{1, 2, 2, 1}));
         EXPECT_EQ(l.end, (std::vector<std::uint32_t>{1, 8, 8, 16}));
       })},
      {"shuffle with a negative index", "ShuffleLayer", 1, Bytes().I32s({1, -2}).str(), R"("shuffle_index": [1, -2])",
       Bytes().I32s({1, -2}).str(), nullptr},
      {"pad: stored lists replace the default zeros", "PadLayer", 1, Bytes().I32(7).I32(-5).U32s({}).U32s({9}).str(),
       R"("mode": 7, "constant_value": -5, "pad_before": [], "pad_after": [9])",
       Bytes().I32(7).I32(-5).U32s({}).U32s({9}).str(), Check<PadLayer>([](const PadLayer& l) {
         EXPECT_EQ(l.mode, 7);
         EXPECT_TRUE(l.pad_before.empty());
         EXPECT_EQ(l.pad_after, (std::vector<std::uint32_t>{9}));
       })},
      {"dilate", "DilateLayer", 1, Bytes().I32(3).I32(-2).Str("int8").str(),
       R"("kernel": {"first": 3, "second": -2}, "element_type_": "int8")", Bytes().I32(3).I32(-2).Str("int8").str(),
       Check<DilateLayer>([](const DilateLayer& l) {
         EXPECT_EQ(l.kernel, (SpatialPair{3, -2}));
         EXPECT_EQ(l.element_type_, "int8");
       })},
      {"concat", "ConcatLayer", 1, "", "", "", nullptr},
      {"split", "SplitLayer", 1, "", "", "", nullptr},
      {"flatten", "QuantiFlatten", 1, "", "", "", nullptr},
      {"int8/uint8 conversion", "ConvertBetweenInt8AndUint8Layer", 1, "", "", "", nullptr},
  };
}

TEST(ShapeLayersTest, StoredRecordsOfEveryAcceptedVersionLoadAndSaveAsCurrent) {
  for (const auto& c : StoredCases()) {
    const std::string cls = c.cls;
    // These are the current class versions, and the last branch covers the classes still at 1.
    // Raising a class version means changing this line, the versions in RecordCases and the want
    // bytes.
    const std::uint32_t current = cls == "ReshapeLayer" ? 3 : cls == "NearestUpsample" ? 2 : 1;
    const std::string want = BinaryRecordHead(c.cls, current) + c.want;
    // Concat, split, flatten and the int8/uint8 conversion have no fields of their own, so both
    // columns are empty and the binary form still runs. An empty binary beside a filled json means
    // JSON alone: a factor of 300 does not fit in a byte, and loading it from text keeps 300 - 256
    // = 44.
    const bool binary_case = !c.binary.empty() || c.json.empty();
    if (binary_case) {
      const LayerList loaded = ReadBinary(BinaryRecordHead(c.cls, c.version) + c.binary);
      ASSERT_EQ(loaded.size(), 1u) << c.name;
      EXPECT_EQ(loaded[0]->name, "l") << c.name;
      if (c.check) {
        // A failure inside the check reports a line in the table's lambda, so the trace adds which
        // case and which archive form it came from.
        SCOPED_TRACE(std::string(c.name) + " (binary)");
        c.check(*loaded[0]);
      }
      EXPECT_EQ(WriteBinary(loaded), want) << c.name << " (binary)";
    }
    const LayerList loaded = ReadJson(JsonRecord(c.cls, c.version, c.json));
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(loaded[0]->name, "l") << c.name;
    if (c.check) {
      SCOPED_TRACE(std::string(c.name) + " (JSON)");
      c.check(*loaded[0]);
    }
    EXPECT_EQ(WriteBinary(loaded), want) << c.name << " (JSON)";
  }
}

TEST(ShapeLayersTest, AnOldUpsampleKeepsItsFactorThroughSaveAndLoad) {
  const LayerList first = ReadBinary(BinaryRecordHead("NearestUpsample", 1) + Bytes().U8(3).str());
  // Both forms start from the same loaded layer, whose old member still holds 3. What they save is
  // a version 2 record, so the factor can survive through the pair alone.
  for (const auto& [form, again] :
       {std::pair{"binary", ReadBinary(WriteBinary(first))}, std::pair{"JSON", ReadJson(WriteJson(first))}}) {
    ASSERT_EQ(again.size(), 1u) << form;
    const auto* layer = dynamic_cast<const NearestUpsample*>(again[0].get());
    ASSERT_NE(layer, nullptr) << form;
    EXPECT_EQ(layer->factor, (std::pair<std::uint32_t, std::uint32_t>{3, 3})) << form;
    EXPECT_EQ(layer->deprecated_factor, 255) << form;
  }
}

TEST(ShapeLayersTest, JsonValuesOfTheWrongKindAreRefused) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::string json;
    const char* error;
  };
  // The reader asks for an unsigned number, and RapidJSON does not flag a negative one as such.
  // This is why -1 is refused while an oversized 300 passes and is cut to its low 8 bits.
  const char* kUnsigned = "rapidjson internal assertion failure: data_.f.flags & kUintFlag";
  // Members are looked up by name for the stored version. The last case does contain a factor
  // pair, but a version 1 record is read through deprecated_factor, so the pair does not stand in
  // for it.
  const Case kCases[] = {
      {"negative output shape entry", "ReshapeLayer", 3,
       R"("mode": 0, "factor": {"first": 1, "second": 1}, "output_shape": [-1])", kUnsigned},
      {"negative factor", "ReshapeLayer", 2, R"("mode": 0, "factor": {"first": -1, "second": 1})", kUnsigned},
      {"negative tmp", "ReshapeLayer", 1, R"("mode": 0, "tmp": -3)", kUnsigned},
      {"mode not an integer", "ReshapeLayer", 3,
       R"("mode": "window_partition", "factor": {"first": 1, "second": 1}, "output_shape": [])",
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
      {"negative pad amount", "PadLayer", 1, R"("mode": 0, "constant_value": 0, "pad_before": [-1], "pad_after": [])",
       kUnsigned},
      {"negative slice index", "SliceLayer", 1, R"("begin": [-1], "step": [], "end": [])", kUnsigned},
      {"negative upsample factor", "NearestUpsample", 2, R"("factor": {"first": 1, "second": -4})", kUnsigned},
      {"missing slice end", "SliceLayer", 1, R"("begin": [], "step": [])",
       "JSON Parsing failed - provided NVP (end) not found"},
      {"v1 upsample without its factor", "NearestUpsample", 1, R"("factor": {"first": 1, "second": 1})",
       "JSON Parsing failed - provided NVP (deprecated_factor) not found"},
  };
  for (const auto& c : kCases) {
    try {
      ReadJson(JsonRecord(c.cls, c.version, c.json));
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {  // the library's exception and its JSON type error
      // The whole message is compared, so a case that failed for some other reason would not pass.
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(ShapeLayersTest, ATruncatedRecordFailsWithTheShortRead) {
  const std::string whole =
      BinaryRecordHead("PadLayer", 1) + Bytes().I32(0).I32(0).U32s({0, 0, 0, 0}).U32s({0, 0, 0, 0}).str();
  try {
    // The record ends with the four 4-byte entries of pad_after. Cutting 2 bytes leaves that
    // list's count intact and 14 of its 16 data bytes, which are the two numbers in the message.
    ReadBinary(whole.substr(0, whole.size() - 2));
    FAIL() << "a cut record must not load";
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to read 16 bytes from input stream! Read 14");
  }
}

}  // namespace
}  // namespace qxdk::qxir
