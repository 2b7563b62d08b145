// Records of the convolution, deconvolution and correlation kinds: defaults, exact binary layouts,
// JSON keys, both archive forms, every older version they read, and the versions they refuse.
#include "qxir/conv_layers.h"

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

// The attributes are all moved off their defaults and the halves of each pair differ, so a dropped
// field or a swapped height and width changes the bytes. The values must stay in step with the
// `filled_bytes` of this kind's row in KindCases.
std::shared_ptr<Layer> FilledConvolution() {
  auto l = Named<ConvolutionLayer>();
  l->stride = {2, 3};
  l->padding = {-1, 4};
  l->dilation = {5, 6};
  l->align_output_shift = true;
  l->enable_rounding = true;
  return l;
}

// The lists have one, two or three entries, so their stored counts are tested along with their
// contents. The six lists are spelled out a second time in SConvVectors, and both places must
// change together.
std::shared_ptr<Layer> FilledSConvolution() {
  auto l = Named<SConvolutionLayer>();
  l->stride = {2, 3};
  l->padding = {1, 0};
  l->dilation = {2, 1};
  l->bias_left_shift = {-3, 7};
  l->output_scale = {1000000, -2};
  l->accu_right_shift = {5};
  l->output_right_shift = {-8};
  l->sumin_left_shift = {1, 2, 3};
  // -70000 does not fit 16 bits, so a narrower element type for the scales would show up.
  l->sumin_scale = {-70000};
  l->enable_rounding = true;
  return l;
}

// The fields are set in the order of the record, where `dilation` comes last, after the rounding
// flag; in the convolution record it comes before the flags.
std::shared_ptr<Layer> FilledDeconvolution() {
  auto l = Named<DeconvolutionLayer>();
  l->stride = {2, 1};
  l->padding = {0, 3};
  l->output_padding = {1, -1};
  l->enable_rounding = true;
  l->dilation = {3, 2};
  return l;
}

// The counterpart of SDeconvVectors, which repeats these six lists as bytes.
std::shared_ptr<Layer> FilledSDeconvolution() {
  auto l = Named<SDeconvolutionLayer>();
  l->stride = {2, 1};
  l->padding = {0, 3};
  l->output_padding = {1, -1};
  l->bias_left_shift = {4};
  l->output_scale = {-5, 6};
  l->accu_right_shift = {-7};
  l->output_right_shift = {8, 9};
  l->sumin_left_shift = {-10};
  l->sumin_scale = {123456};
  l->enable_rounding = true;
  l->dilation = {3, 2};
  return l;
}

// `is_multiply` is true in a fresh object, so false is the changed value here.
std::shared_ptr<Layer> FilledCorrelation() {
  auto l = Named<Correlation>();
  l->kernel_size = 3;
  l->max_displacement = 4;
  l->stride1 = 2;
  l->stride2 = 5;
  // The largest 32-bit value has to come back whole from both archive forms; a reader treating the
  // field as signed would fail on it.
  l->pad_size = 4294967295u;
  l->is_multiply = false;
  return l;
}

// The first six fields are those of the plain correlation in the same order; the scaling fields
// follow them.
std::shared_ptr<Layer> FilledSCorrelation() {
  auto l = Named<SCorrelation>();
  l->kernel_size = 3;
  l->max_displacement = 4;
  l->stride1 = 2;
  l->stride2 = 5;
  l->pad_size = 6;
  l->is_multiply = false;
  l->inter_right_shift = 7;
  l->accu_right_shift = {-3, 7};
  l->output_scale = {1000000};
  l->output_right_shift = {-2};
  return l;
}

// The geometry is held in lists of three entries here, not in pairs, so each of them is stored
// with its count. Only the padding is signed among them, hence the -1. The group number starts at
// 1 in a fresh object and is set to 2.
std::shared_ptr<Layer> FilledConv3d() {
  auto l = Named<Conv3dLayer>();
  l->kernel_ = {3, 3, 1};
  l->padding_ = {-1, 0, 1};
  l->stride_ = {1, 2, 2};
  l->dilation_ = {1, 1, 2};
  l->group_number_ = 2;
  l->enable_rounding = true;
  l->bias_left_shift_ = {-1};
  l->output_scale_ = {7, 8};
  l->accu_right_shift_ = {9};
  l->output_right_shift_ = {-10};
  l->sumin_left_shift_ = {11};
  l->sumin_scale_ = {-12};
  return l;
}

// The six lists as bytes, in record order: bias shift, output scale, accumulator shift, output
// shift, then the sum-in shift and scale. Shifts are 8-bit and scales 32-bit. The block is the
// same in versions 1 to 3, only the fields around it change, so the rows for older versions use it
// too.
Bytes SConvVectors() {
  Bytes b;
  b.I8s({-3, 7}).I32s({1000000, -2}).I8s({5}).I8s({-8}).I8s({1, 2, 3}).I32s({-70000});
  return b;
}

// The same order of lists as in SConvVectors, with the values of FilledSDeconvolution; the rows
// for older versions share it as well.
Bytes SDeconvVectors() {
  Bytes b;
  b.I8s({4}).I32s({-5, 6}).I8s({-7}).I8s({8, 9}).I8s({-10}).I32s({123456});
  return b;
}

// An empty list is stored as its 64-bit count alone, so each one takes 8 bytes and six of them
// take 48.
Bytes EmptyVectors(int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.U64(0);
  return b;
}

// Puts the separately built pieces of a record together in the order given, which is their order
// in the archive.
std::string Concat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// One row per kind: its class, written version, a fresh object and the bytes its attributes
// take, an object with every attribute changed and its bytes, and the JSON keys of its record.
struct KindCase {
  const char* cls;
  // The version the class writes today. A change of the record needs a new number here, new bytes
  // below and a row for the old layout in the tests of older versions.
  std::uint32_t version;
  // A function and not an object, so the tests can ask for a new layer whenever they need one.
  std::function<std::shared_ptr<Layer>()> fresh;
  std::string fresh_bytes;
  std::function<std::shared_ptr<Layer>()> filled;
  std::string filled_bytes;
  // The attribute keys in the order they are written. The class version and the base part come
  // before them in the JSON record and are added by the test.
  std::vector<std::string> keys;
};

// Built once, on the first call, and shared by the tests. The size checks in the first test pick
// rows by position, so a new row belongs at the end, or those indices must move with it.
const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {"ConvolutionLayer",
       4,
       Named<ConvolutionLayer>,
       Bytes().Pair(0, 0).Pair(0, 0).Pair(1, 1).Bool(false).Bool(false).str(),
       FilledConvolution,
       Bytes().Pair(2, 3).Pair(-1, 4).Pair(5, 6).Bool(true).Bool(true).str(),
       {"stride", "padding", "dilation", "align_output_shift", "enable_rounding"}},
      {"SConvolutionLayer",
       3,
       Named<SConvolutionLayer>,
       Concat({Bytes().Pair(0, 0).Pair(0, 0).Pair(1, 1).str(), EmptyVectors(6).str(), Bytes().Bool(false).str()}),
       FilledSConvolution,
       Concat({Bytes().Pair(2, 3).Pair(1, 0).Pair(2, 1).str(), SConvVectors().str(), Bytes().Bool(true).str()}),
       {"stride", "padding", "dilation", "bias_left_shift", "output_scale", "accu_right_shift", "output_right_shift",
        "sumin_left_shift", "sumin_scale", "enable_rounding"}},
      // After the base part a version-3 deconvolution takes exactly 33 bytes.
      {"DeconvolutionLayer",
       3,
       Named<DeconvolutionLayer>,
       Bytes().Pair(0, 0).Pair(0, 0).Pair(0, 0).Bool(false).Pair(1, 1).str(),
       FilledDeconvolution,
       Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).Bool(true).Pair(3, 2).str(),
       {"stride", "padding", "output_padding", "enable_rounding", "dilation"}},
      {"SDeconvolutionLayer",
       3,
       Named<SDeconvolutionLayer>,
       Concat({Bytes().Pair(0, 0).Pair(0, 0).Pair(0, 0).str(), EmptyVectors(6).str(),
               Bytes().Bool(false).Pair(1, 1).str()}),
       FilledSDeconvolution,
       Concat({Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), SDeconvVectors().str(),
               Bytes().Bool(true).Pair(3, 2).str()}),
       {"stride", "padding", "output_padding", "bias_left_shift", "output_scale", "accu_right_shift",
        "output_right_shift", "sumin_left_shift", "sumin_scale", "enable_rounding", "dilation"}},
      {"Correlation",
       1,
       Named<Correlation>,
       Bytes().U32(1).U32(1).U32(1).U32(1).U32(0).Bool(true).str(),
       FilledCorrelation,
       Bytes().U32(3).U32(4).U32(2).U32(5).U32(4294967295u).Bool(false).str(),
       {"kernel_size", "max_displacement", "stride1", "stride2", "pad_size", "is_multiply"}},
      {"SCorrelation",
       1,
       Named<SCorrelation>,
       Bytes().U32(1).U32(1).U32(1).U32(1).U32(0).Bool(true).U32(0).U64(0).U64(0).U64(0).str(),
       FilledSCorrelation,
       Bytes().U32(3).U32(4).U32(2).U32(5).U32(6).Bool(false).U32(7).I8s({-3, 7}).I32s({1000000}).I8s({-2}).str(),
       {"kernel_size", "max_displacement", "stride1", "stride2", "pad_size", "is_multiply", "inter_right_shift",
        "accu_right_shift", "output_scale", "output_right_shift"}},
      // A fresh 3-D convolution takes 85 bytes: four empty lists, group 1, a zero byte, six empty lists.
      {"Conv3dLayer",
       1,
       Named<Conv3dLayer>,
       Concat({EmptyVectors(4).str(), Bytes().U32(1).Bool(false).str(), EmptyVectors(6).str()}),
       FilledConv3d,
       Bytes()
           .U32s({3, 3, 1})
           .I32s({-1, 0, 1})
           .U32s({1, 2, 2})
           .U32s({1, 1, 2})
           .U32(2)
           .Bool(true)
           .I8s({-1})
           .I32s({7, 8})
           .I8s({9})
           .I8s({-10})
           .I8s({11})
           .I32s({-12})
           .str(),
       {"kernel_", "padding_", "stride_", "dilation_", "group_number_", "enable_rounding", "bias_left_shift_",
        "output_scale_", "accu_right_shift_", "output_right_shift_", "sumin_left_shift_", "sumin_scale_"}},
  };
  return cases;
}

// Pins the defaults together with the layout: a changed default value or a moved field both alter
// the bytes, and old readers would see the difference.
TEST(ConvLayersTest, FreshObjectsWriteTheirDefaults) {
  for (const auto& c : KindCases()) {
    EXPECT_EQ(Hex(AttributeBytes(c.fresh(), c.cls, c.version)), Hex(c.fresh_bytes)) << c.cls;
  }
  // A pair takes 8 bytes and a flag takes 1, so four pairs and the rounding flag make 4 * 8 + 1 =
  // 33.
  EXPECT_EQ(KindCases()[2].fresh_bytes.size(), 33u) << "deconvolution record size";
  // Five 32-bit fields and one flag: 5 * 4 + 1 = 21.
  EXPECT_EQ(KindCases()[4].fresh_bytes.size(), 21u) << "correlation record size";
  // The 21 bytes of the plain correlation, 4 for `inter_right_shift` and three empty lists of 8:
  // 21 + 4 + 24 = 49.
  EXPECT_EQ(KindCases()[5].fresh_bytes.size(), 49u) << "scaled correlation record size";
  EXPECT_EQ(KindCases()[6].fresh_bytes.size(), 85u) << "3-D convolution record size";
}

// The loaded layer is written out again and its bytes are compared, which covers all stored fields
// without a comparison for each class.
TEST(ConvLayersTest, EveryFieldSurvivesABinaryRoundTrip) {
  for (const auto& c : KindCases()) {
    const std::string saved = WriteBinary({c.filled()});
    // The written form is checked against the table before the loaded one. If only the later check
    // fails, the fault lies in reading and not in writing.
    EXPECT_EQ(Hex(AttributeBytes(c.filled(), c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
    const LayerList loaded = ReadBinary(saved);
    ASSERT_EQ(loaded.size(), 1u) << c.cls;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
  }
}

// Checks the names and the order of the keys as well as the values, since old JSON files can be
// read only as long as the keys stay the same.
TEST(ConvLayersTest, EveryFieldSurvivesAJsonRoundTripUnderItsKey) {
  for (const auto& c : KindCases()) {
    const std::string text = WriteJson({c.filled()});
    // The base part is written without a name, so cereal gives it the automatic key "value0".
    std::vector<std::string> want = {"cereal_class_version", "value0"};
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(JsonDataKeys(text), want) << c.cls << "\n" << text;
    const LayerList loaded = ReadJson(text);
    ASSERT_EQ(loaded.size(), 1u) << c.cls;
    // The layer read from JSON is compared through its binary bytes, so the same `filled_bytes`
    // hold for both archive forms.
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.version)), Hex(c.filled_bytes)) << c.cls;
  }
}

TEST(ConvLayersTest, FrontEndConstructorsSetTheGeometryAndLeaveTheRestAtDefaults) {
  auto feature = std::make_shared<Tensor>("f", std::vector<std::uint32_t>{1, 4, 4, 8});
  auto out = std::make_shared<Tensor>("o", std::vector<std::uint32_t>{1, 2, 2, 8});
  // Three of the four inputs are null. They keep their places in the list, which is why the size
  // expected below is 4 and not 1.
  ConvolutionLayer conv("c", {feature, nullptr, nullptr, nullptr}, {out}, {2, 1}, {0, 3});
  EXPECT_EQ(conv.name, "c");
  EXPECT_EQ(conv.input_tensors.size(), 4u);
  EXPECT_EQ(conv.input_tensors[0], feature);
  EXPECT_EQ(conv.output_tensors[0], out);
  EXPECT_EQ(conv.annotation, "");
  // The halves of the pairs differ, so a constructor that mixed up height and width, or stride and
  // padding, would fail here.
  EXPECT_EQ(conv.stride, SpatialPair(2, 1));
  EXPECT_EQ(conv.padding, SpatialPair(0, 3));
  EXPECT_EQ(conv.dilation, SpatialPair(1, 1));
  EXPECT_FALSE(conv.align_output_shift);
  EXPECT_FALSE(conv.enable_rounding);

  // The third pair is the output padding. Dilation is no argument in this call, and {1, 1} is
  // expected from the default.
  DeconvolutionLayer deconv("d", {feature}, {out}, {2, 2}, {1, 0}, {0, 1});
  EXPECT_EQ(deconv.name, "d");
  EXPECT_EQ(deconv.stride, SpatialPair(2, 2));
  EXPECT_EQ(deconv.padding, SpatialPair(1, 0));
  EXPECT_EQ(deconv.output_padding, SpatialPair(0, 1));
  EXPECT_FALSE(deconv.enable_rounding);
  EXPECT_EQ(deconv.dilation, SpatialPair(1, 1));
}

// An older record, its attribute bytes as that version stored them, and what the layer then
// writes at the current version.
struct OldCase {
  const char* name;
  const char* cls;
  // The version placed in the record's head, which decides how `stored` is read.
  std::uint32_t version;
  // The attributes alone, without the head: bytes in the binary test, JSON members in the JSON
  // test.
  std::string stored;
  // The version the layer is expected to write after loading; it has to match the one in
  // KindCases.
  std::uint32_t current;
  std::string rewritten;
};

// Loading an old record and saving it again must give the current layout, with defaults for the
// fields the old version lacked.
TEST(ConvLayersTest, OlderBinaryVersionsLoadWithDefaultsAndSaveAsCurrent) {
  // New fields were not always added at the end. A version 2 convolution has its flag right after
  // 16 bytes of pairs, while version 3 has the dilation there and the flag after 24. A reader that
  // only skipped missing trailing fields would take the flag for part of a pair. A dilation that
  // was not stored becomes {1, 1}, and a missing rounding flag becomes false.
  const OldCase kCases[] = {
      {"convolution v1: two pairs, 16 bytes", "ConvolutionLayer", 1, Bytes().Pair(2, 3).Pair(4, 5).str(), 4,
       Bytes().Pair(2, 3).Pair(4, 5).Pair(1, 1).Bool(false).Bool(false).str()},
      {"convolution v2: the flag right after padding", "ConvolutionLayer", 2,
       Bytes().Pair(2, 3).Pair(4, 5).Bool(true).str(), 4,
       Bytes().Pair(2, 3).Pair(4, 5).Pair(1, 1).Bool(true).Bool(false).str()},
      {"convolution v3: dilation before the flag", "ConvolutionLayer", 3,
       Bytes().Pair(2, 3).Pair(4, 5).Pair(6, 7).Bool(true).str(), 4,
       Bytes().Pair(2, 3).Pair(4, 5).Pair(6, 7).Bool(true).Bool(false).str()},
      {"scaled convolution v1: vectors follow padding", "SConvolutionLayer", 1,
       Concat({Bytes().Pair(2, 3).Pair(1, 0).str(), SConvVectors().str()}), 3,
       Concat({Bytes().Pair(2, 3).Pair(1, 0).Pair(1, 1).str(), SConvVectors().str(), Bytes().Bool(false).str()})},
      {"scaled convolution v2", "SConvolutionLayer", 2,
       Concat({Bytes().Pair(2, 3).Pair(1, 0).Pair(2, 1).str(), SConvVectors().str()}), 3,
       Concat({Bytes().Pair(2, 3).Pair(1, 0).Pair(2, 1).str(), SConvVectors().str(), Bytes().Bool(false).str()})},
      {"deconvolution v1: three pairs", "DeconvolutionLayer", 1, Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), 3,
       Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).Bool(false).Pair(1, 1).str()},
      {"deconvolution v2", "DeconvolutionLayer", 2, Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).Bool(true).str(), 3,
       Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).Bool(true).Pair(1, 1).str()},
      {"scaled deconvolution v1", "SDeconvolutionLayer", 1,
       Concat({Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), SDeconvVectors().str()}), 3,
       Concat({Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), SDeconvVectors().str(),
               Bytes().Bool(false).Pair(1, 1).str()})},
      {"scaled deconvolution v2: rounding after sumin_scale", "SDeconvolutionLayer", 2,
       Concat({Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), SDeconvVectors().str(), Bytes().Bool(true).str()}), 3,
       Concat({Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).str(), SDeconvVectors().str(),
               Bytes().Bool(true).Pair(1, 1).str()})},
  };
  for (const auto& c : kCases) {
    const LayerList loaded = ReadBinary(BinaryRecordHead(c.cls, c.version) + c.stored);
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.current)), Hex(c.rewritten)) << c.name;
  }
}

// Cereal stores a class version once per archive, at the first object of the class, and the reader
// has to remember it for the later ones.
TEST(ConvLayersTest, TheSecondRecordOfAClassIsReadWithTheFirstRecordsVersion) {
  // Two version-1 convolutions: the second record carries neither name, class version nor base version.
  Bytes b;
  // Two layers follow. kFirst marks a number used for the first time: the type number is then
  // followed by the class name, and the object number by the object itself, which starts with
  // class version 1.
  b.U64(2).U32(kFirst | 1).Str("qxdk::qxir::ConvolutionLayer").U32(kFirst | 1).U32(1);
  // Base version 1, the name, two empty lists, an empty annotation and then the two pairs of a
  // version 1 convolution.
  b.U32(1).Str("a").U64(0).U64(0).Str("").Pair(1, 2).Pair(3, 4);
  // Type number 1 comes without the mark, so no class name follows. The object number is new, and
  // the name "b" comes directly after it.
  b.U32(1).U32(kFirst | 2).Str("b").U64(0).U64(0).Str("").Pair(5, 6).Pair(7, 8);
  const LayerList loaded = ReadBinary(b.str());
  ASSERT_EQ(loaded.size(), 2u);
  const auto* second = dynamic_cast<const ConvolutionLayer*>(loaded[1].get());
  // Asserted, because the lines below go through the pointer.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name, "b");
  EXPECT_EQ(second->stride, SpatialPair(5, 6));
  EXPECT_EQ(second->padding, SpatialPair(7, 8));
  // The default shows that the old layout was applied. Read as version 4, the second record would
  // ask for a third pair and two flags that the input does not contain.
  EXPECT_EQ(second->dilation, SpatialPair(1, 1));
}

// JSON members are looked up by key, so unlike in the binary form their order does not matter; the
// last row lists them backwards.
TEST(ConvLayersTest, OlderJsonVersionsLoadByTheirKeys) {
  // The shifts are 8-bit fields: a stored 200 keeps its low 8 bits and becomes 200 - 256 = -56,
  // while -3 stays as it is. The `max_displacement` of 4294967295 must survive as an unsigned
  // value.
  const OldCase kCases[] = {
      {"convolution v1", "ConvolutionLayer", 1,
       R"("stride": {"first": 2, "second": 3}, "padding": {"first": -4, "second": 5})", 4,
       Bytes().Pair(2, 3).Pair(-4, 5).Pair(1, 1).Bool(false).Bool(false).str()},
      {"convolution v3", "ConvolutionLayer", 3,
       R"("stride": {"first": 2, "second": 3}, "padding": {"first": 4, "second": 5},)"
       R"( "dilation": {"first": 6, "second": 7}, "align_output_shift": true)",
       4, Bytes().Pair(2, 3).Pair(4, 5).Pair(6, 7).Bool(true).Bool(false).str()},
      {"scaled convolution v1", "SConvolutionLayer", 1,
       R"("stride": {"first": 2, "second": 3}, "padding": {"first": 1, "second": 0},)"
       R"( "bias_left_shift": [-3, 7], "output_scale": [1000000, -2], "accu_right_shift": [5],)"
       R"( "output_right_shift": [-8], "sumin_left_shift": [1, 2, 3], "sumin_scale": [-70000])",
       3, Concat({Bytes().Pair(2, 3).Pair(1, 0).Pair(1, 1).str(), SConvVectors().str(), Bytes().Bool(false).str()})},
      {"deconvolution v2", "DeconvolutionLayer", 2,
       R"("stride": {"first": 2, "second": 1}, "padding": {"first": 0, "second": 3},)"
       R"( "output_padding": {"first": 1, "second": -1}, "enable_rounding": true)",
       3, Bytes().Pair(2, 1).Pair(0, 3).Pair(1, -1).Bool(true).Pair(1, 1).str()},
      {"correlation members in another order, shifts keep their low 8 bits", "SCorrelation", 1,
       R"("output_right_shift": [], "output_scale": [1000000], "accu_right_shift": [200, -3],)"
       R"( "inter_right_shift": 7, "is_multiply": true, "pad_size": 0, "stride2": 1, "stride1": 2,)"
       R"( "max_displacement": 4294967295, "kernel_size": 3)",
       1,
       Bytes()
           .U32(3)
           .U32(4294967295u)
           .U32(2)
           .U32(1)
           .U32(0)
           .Bool(true)
           .U32(7)
           .I8s({-56, -3})
           .I32s({1000000})
           .U64(0)
           .str()},
  };
  for (const auto& c : kCases) {
    const LayerList loaded = ReadJson(JsonRecord(c.cls, c.version, c.stored));
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(Hex(AttributeBytes(loaded[0], c.cls, c.current)), Hex(c.rewritten)) << c.name;
  }
}

TEST(ConvLayersTest, MalformedJsonMembersAreRefused) {
  struct Case {
    const char* name;
    const char* cls;
    std::string members;
    // The whole text of the exception. Most of these come from the checks inside cereal's JSON
    // parser, so a different release of that library may word them differently.
    std::string message;
  };
  // The remaining members of a valid correlation record, so that in the rows using it
  // `kernel_size` is the only thing wrong.
  const std::string correlation_tail = R"(, "stride1": 1, "stride2": 1, "pad_size": 0, "is_multiply": true)";
  // Nothing is converted quietly: neither -1 nor 1.5 counts as an unsigned number, 1 is not
  // accepted for true, and a pair must be an object with its two members. In the first row the
  // extra underscore makes the key a different one, and the lookup of `enable_rounding` fails.
  const Case kCases[] = {
      {"3-D convolution with an underscore after enable_rounding", "Conv3dLayer",
       R"("kernel_": [], "padding_": [], "stride_": [], "dilation_": [], "group_number_": 1,)"
       R"( "enable_rounding_": true, "bias_left_shift_": [], "output_scale_": [], "accu_right_shift_": [],)"
       R"( "output_right_shift_": [], "sumin_left_shift_": [], "sumin_scale_": [])",
       "JSON Parsing failed - provided NVP (enable_rounding) not found"},
      {"negative unsigned field", "Correlation", R"("kernel_size": -1, "max_displacement": 1)" + correlation_tail,
       "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
      {"fractional unsigned field", "Correlation", R"("kernel_size": 1.5, "max_displacement": 1)" + correlation_tail,
       "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
      {"number for a flag", "Correlation",
       R"("kernel_size": 1, "max_displacement": 1, "stride1": 1, "stride2": 1, "pad_size": 0, "is_multiply": 1)",
       "rapidjson internal assertion failure: IsBool()"},
      {"pair that is not an object", "ConvolutionLayer", R"("stride": 2, "padding": {"first": 0, "second": 0})",
       "rapidjson internal assertion failure: IsObject()"},
  };
  for (const auto& c : kCases) {
    try {
      // Version 1 suits every row: it is the only version the correlation and 3-D convolution rows
      // use, and a version 1 convolution asks for nothing beyond stride and padding.
      ReadJson(JsonRecord(c.cls, 1, c.members));
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const cereal::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
