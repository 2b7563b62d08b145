// Region-of-interest layer records: defaults, round trips in both archive forms, every older
// version with its defaults and step rewrite, exact bytes, and the version report.
#include "qxir/roi_layers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// Checks that the two region-of-interest layers come back from storage with the right field
// values. Expected records are spelled out by hand as bytes or JSON text, loaded through the
// archive readers, and compared with a layer built in memory. The Fields overloads carry these
// comparisons by flattening a layer into a tuple. Tests of older versions start from a
// default-constructed layer and set what the old record carries, so a field that a version lacks
// must load as its default. Tests of the current version go the other way and compare what the
// writer produces with the hand-built record.
constexpr std::int32_t kNoStep = RoiResizeLayer::kNoStep;

// The tuple copies its values, so it stays usable after the loaded model is gone. Enums become
// plain ints so that they compare with the numbers in the expected tuples. The order counts: the
// defaults test reaches the pad mode by its index, 4. A field left out here would go unchecked in
// the tests that compare through this function.
auto Fields(const RoiResizeLayer& l) {
  return std::make_tuple(l.roi_.left, l.roi_.top, l.roi_.right, l.roi_.bottom, static_cast<int>(l.pad_mode_),
                         static_cast<int>(l.align_mode_), static_cast<int>(l.interpolation_mode_),
                         l.is_interpolate_twice, l.precision_bit_num_, l.start_offset_, l.step_,
                         l.calibrate_step_block_size_, l.pad_value_, l.pad_value_uv_, l.is_input_uint8_,
                         l.is_output_uint8_);
}

// Vectors compare by length as well as by content. Floats compare exactly, which works because the
// test values, such as -1.5 and 0.25, have exact binary forms.
auto Fields(const RoiAlignAttr& a) {
  return std::make_tuple(a.output_shape, a.feature_stride_h, a.feature_stride_w, a.base_image_scale, a.middle_layer_id,
                         a.ignore_score_value, a.num_pooling, a.max_num_pooling, static_cast<int>(a.pool_method),
                         static_cast<int>(a.padding_mode), a.area_index, a.clip_box, a.box_augmentation,
                         a.box_augmentation_params, a.use_box_scale, a.box_scale_params, a.is_fpn_roiresize,
                         a.legacy_roi, a.light_inter_linear, a.aligned, a.step_shift, a.correct_roi, a.roi_shift);
}

// Every field away from its default.
std::shared_ptr<RoiResizeLayer> FullRoiResize() {
  // The two halves of each pair differ, so swapping first and second on save or load shows up.
  // SavedRecordsHaveTheCurrentLayout repeats these values as bytes and has to change with them.
  auto l = Named<RoiResizeLayer>();
  l->roi_ = {1, 2, 30, 40};
  l->pad_mode_ = RoiResizeLayer::CONSTANT;
  l->align_mode_ = RoiResizeLayer::CENTER;
  l->interpolation_mode_ = RoiResizeLayer::NEAREST;
  l->is_interpolate_twice = false;
  l->precision_bit_num_ = {10, 12};
  l->start_offset_ = {-3, 5};
  l->step_ = {300, 400};
  l->calibrate_step_block_size_ = 16;
  l->pad_value_ = 7;
  l->pad_value_uv_ = -9;
  l->is_input_uint8_ = true;
  l->is_output_uint8_ = true;
  return l;
}

RoiAlignAttr FullRoiAlignAttr() {
  // RoiAlignHead and the JSON texts of the version 2 test spell out the same values for the first
  // 14 fields, so a change here must be made there too.
  RoiAlignAttr a;
  a.output_shape = {7, 8};
  a.feature_stride_h = {4, 8};
  // Differs from feature_stride_h in the second element only, which is enough to reveal the two
  // lists being exchanged.
  a.feature_stride_w = {4, 16};
  a.base_image_scale = 256;
  a.middle_layer_id = 2;
  a.ignore_score_value = -1.5f;
  a.num_pooling = 10;
  a.max_num_pooling = 20;
  a.pool_method = RoiAlignAttr::MAX;
  a.padding_mode = RoiAlignAttr::BORDER;
  a.area_index = 5;
  a.clip_box = true;
  a.box_augmentation = true;
  a.box_augmentation_params = {0.5f, 0.25f, -0.25f, 2.0f, 3.0f};
  a.use_box_scale = true;
  a.box_scale_params = {1.5f, 2.5f, 3.5f, 4.5f};
  a.is_fpn_roiresize = true;
  a.legacy_roi = false;
  a.light_inter_linear = true;
  a.aligned = true;
  // A negative value shows that the one-byte field keeps its sign; roi_shift does the same with
  // -2.
  a.step_shift = -1;
  a.correct_roi = true;
  a.roi_shift = -2;
  return a;
}

std::shared_ptr<ROIAlignLayer> RoiAlignWith(const RoiAlignAttr& attr) {
  // The fixed record name and the empty tensor lists match the base part that AttributeBytes
  // expects in front of the attributes. Passing {} as the attribute gives a layer with default
  // attributes.
  auto l = std::make_shared<ROIAlignLayer>(kRecordLayerName, std::vector<std::shared_ptr<Tensor>>{},
                                           std::vector<std::shared_ptr<Tensor>>{}, attr);
  return l;
}

TEST(RoiLayersTest, DefaultsOfANewLayerAndOfTheFrontEndConstructor) {
  const RoiResizeLayer fresh;
  const RoiResizeLayer built("r", {}, {});
  // Listed in the order of Fields: four region edges, then the pad, align and interpolation modes
  // as ints, then the flag for interpolating twice, which starts true.
  const auto want = std::make_tuple(0, 0, 0, 0, 0, 0, 0, true, std::pair<std::uint32_t, std::uint32_t>{8, 8},
                                    SpatialPair{0, 0}, SpatialPair{kNoStep, kNoStep}, -1, 0, 0, false, false);
  EXPECT_EQ(Fields(fresh), want) << "archive readers start from zero padding";
  auto want_built = want;
  // Index 4 is the pad mode, after the four region edges. It is the single difference allowed
  // between the two constructors, so the rest of the tuple is shared.
  std::get<4>(want_built) = RoiResizeLayer::BOUNDARY;
  EXPECT_EQ(Fields(built), want_built) << "front ends build border-replicating resizes";
  EXPECT_EQ(built.name, "r");
  EXPECT_EQ(fresh.GetLayerType(), Layer::RoiResize);

  const ROIAlignLayer align;
  // legacy_roi is the one flag that starts true, so a record older than version 4, which does not
  // store it, loads with it set.
  const auto want_align =
      std::make_tuple(SpatialPair{0, 0}, std::vector<std::uint16_t>{1}, std::vector<std::uint16_t>{1}, 224, 0, -128.0f,
                      -1, -1, 0, 0, -1, false, false, std::vector<float>{1, 0, 0, 0, 0}, false,
                      std::vector<float>{0, 0, 0, 0}, false, true, false, false, std::int8_t{0}, false, std::int8_t{0});
  EXPECT_EQ(Fields(align.attr), want_align);
  EXPECT_EQ(align.GetLayerType(), Layer::RoiAlign);
}

TEST(RoiLayersTest, EveryFieldRoundTripsThroughBothArchiveForms) {
  const auto resize = FullRoiResize();
  const auto align = RoiAlignWith(FullRoiAlignAttr());
  for (const char* form : {"binary", "json"}) {
    const bool binary = std::string(form) == "binary";
    // Takes the layer by its base pointer, so the archive has to record the concrete class and
    // restore it; OnlyLayer then checks for that class.
    const auto load = [&](const std::shared_ptr<Layer>& layer) {
      return binary ? ReadBinary(WriteBinary({layer})) : ReadJson(WriteJson({layer}));
    };
    EXPECT_EQ(Fields(OnlyLayer<RoiResizeLayer>(load(resize))), Fields(*resize)) << form;
    // Kept in a variable because both the attributes and the name are checked on the same loaded
    // model.
    const auto loaded = load(align);
    EXPECT_EQ(Fields(OnlyLayer<ROIAlignLayer>(loaded).attr), Fields(align->attr)) << form;
    EXPECT_EQ(OnlyLayer<ROIAlignLayer>(loaded).name, kRecordLayerName) << form;
  }
}

TEST(RoiLayersTest, SavedRecordsHaveTheCurrentLayout) {
  // Region, then the modes, then pairs as first (vertical) and second (horizontal).
  Bytes resize;
  // Traced from FullRoiResize: region 1, 2, 30, 40, then pad mode 2 (CONSTANT), align mode 1
  // (CENTER), interpolation 1 (NEAREST), the twice flag as one byte 0, precision 10 and 12, and
  // start offset -3 and 5. That makes 45 bytes.
  resize.I32(1).I32(2).I32(30).I32(40).I32(2).I32(1).I32(1).U8(0).U32(10).U32(12).I32(-3).I32(5);
  // Step, calibration block, the two pad values and the two uint8 flags add 22 bytes, for 67 in
  // total.
  resize.I32(300).I32(400).I32(16).I32(7).I32(-9).U8(1).U8(1);
  // The version given here is part of the prefix that AttributeBytes compares, so raising the
  // class version fails this check even if the attribute bytes stay the same.
  EXPECT_EQ(Hex(AttributeBytes(FullRoiResize(), "RoiResizeLayer", 11)), Hex(resize.str()));

  // The defaults, 122 bytes: the box scale follows the box augmentation, `correct_roi` precedes
  // `roi_shift`, and vectors are a count and packed elements.
  Bytes align;
  // A vector costs an 8-byte count plus its elements, so a one-element uint16 list takes 10 bytes.
  // This line adds up to 60 bytes: 8 for the shape, 20 for the two lists and 32 for the eight
  // 4-byte values.
  align.I32(0).I32(0).U16s({1}).U16s({1}).I32(224).I32(0).F32(-128.0f).I32(-1).I32(-1).I32(0).I32(0).I32(-1);
  // Two flags, a list of 28 bytes, one flag and a list of 24 bytes bring the total to 115.
  align.U8(0).U8(0).F32s({1, 0, 0, 0, 0}).U8(0).F32s({0, 0, 0, 0});
  // Seven one-byte fields complete the 122 bytes.
  align.U8(0).U8(1).U8(0).U8(0).I8(0).U8(0).I8(0);
  const std::string got = AttributeBytes(RoiAlignWith({}), "ROIAlignLayer", 8);
  EXPECT_EQ(got.size(), 122u);
  EXPECT_EQ(Hex(got), Hex(align.str()));

  // Both saved JSON forms use the flat keys.
  const std::string json = WriteJson({FullRoiResize(), RoiAlignWith({})});
  // The first two keys are searched together with their values, which ties the flat name to the
  // right edge of the region.
  for (const char* key : {"\"roi_.left\": 1", "\"roi_.bottom\": 40", "\"attr.output_shape\"", "\"attr.roi_shift\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
  // Positions in the text stand for the order in which the members were written.
  EXPECT_LT(json.find("\"attr.box_augmentation_params\""), json.find("\"attr.use_box_scale\""));
  EXPECT_LT(json.find("\"attr.correct_roi\""), json.find("\"attr.roi_shift\""));
}

TEST(RoiLayersTest, OlderRoiResizeRecordsLoadWithDefaultsAndTheStepRewrite) {
  // `bytes` appends the attributes that the version stores, and `want` applies the same values to
  // a default-constructed layer.
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(Bytes&)> bytes;
    std::function<void(RoiResizeLayer&)> want;
  };
  // The explicit reference return type is needed. Without it the lambda would return a copy, and
  // whatever a case appends after roi(b) would go into that copy and be lost.
  const auto roi = [](Bytes& b) -> Bytes& { return b.I32(1).I32(2).I32(30).I32(40); };
  const auto want_roi = [](RoiResizeLayer& l) { l.roi_ = {1, 2, 30, 40}; };
  // Versions 4 to 9 up to the precision: region, pad, align, twice.
  const auto head = [&](Bytes& b) -> Bytes& { return roi(b).I32(1).I32(1).U8(0); };
  // Matches `head`: it leaves the interpolation mode at its default because versions before 10 do
  // not store it.
  const auto want_head = [&](RoiResizeLayer& l) {
    want_roi(l);
    l.pad_mode_ = RoiResizeLayer::BOUNDARY;
    l.align_mode_ = RoiResizeLayer::CENTER;
    l.is_interpolate_twice = false;
  };
  // The step rows pin down one rule. Up to version 10 a stored step of (-1, -1) means no step, so
  // `want` leaves step_ at its default pair of kNoStep. From version 11 on, the same two numbers
  // are kept as they are.
  const Case kCases[] = {
      {"v2 region only", 2, [&](Bytes& b) { roi(b); }, want_roi},
      {"v3 adds the pad mode", 3, [&](Bytes& b) { roi(b).I32(1); },
       [&](RoiResizeLayer& l) { want_roi(l), l.pad_mode_ = RoiResizeLayer::BOUNDARY; }},
      {"v4 adds the align mode", 4, [&](Bytes& b) { roi(b).I32(1).I32(1); },
       [&](RoiResizeLayer& l) {
         // want_head does not fit here: a version 4 record ends after the align mode, so
         // is_interpolate_twice keeps its default, true.
         want_roi(l);
         l.pad_mode_ = RoiResizeLayer::BOUNDARY;
         l.align_mode_ = RoiResizeLayer::CENTER;
       }},
      {"v5 adds twice", 5, [&](Bytes& b) { head(b); }, want_head},
      {"v6 adds the precision", 6, [&](Bytes& b) { head(b).U32(10).U32(12); },
       [&](RoiResizeLayer& l) {
         want_head(l), l.precision_bit_num_ = {10, 12};
       }},
      {"v7 adds the start offset", 7, [&](Bytes& b) { head(b).U32(10).U32(12).I32(-3).I32(5); },
       [&](RoiResizeLayer& l) {
         want_head(l), l.precision_bit_num_ = {10, 12}, l.start_offset_ = {-3, 5};
       }},
      {"v8 step (-1, -1) means none", 8, [&](Bytes& b) { head(b).U32(8).U32(8).I32(0).I32(0).I32(-1).I32(-1); },
       want_head},
      {"v8 half a missing step is kept", 8, [&](Bytes& b) { head(b).U32(8).U32(8).I32(0).I32(0).I32(-1).I32(5); },
       [&](RoiResizeLayer& l) {
         // The rewrite needs both halves to be -1. With (-1, 5) the pair loads unchanged, and the
         // -1 is not turned into kNoStep.
         want_head(l), l.step_ = {-1, 5};
       }},
      {"v9 adds the calibration block", 9,
       [&](Bytes& b) { head(b).U32(8).U32(8).I32(0).I32(0).I32(300).I32(400).I32(16); },
       [&](RoiResizeLayer& l) {
         // An ordinary step passes through untouched, and the block size 16 is read right after
         // it.
         want_head(l), l.step_ = {300, 400}, l.calibrate_step_block_size_ = 16;
       }},
      {"v9 step (-1, -1) means none", 9, [&](Bytes& b) { head(b).U32(8).U32(8).I32(0).I32(0).I32(-1).I32(-1).I32(16); },
       [&](RoiResizeLayer& l) { want_head(l), l.calibrate_step_block_size_ = 16; }},
      {"v10 interpolation between align and twice", 10,
       [&](Bytes& b) {
         // After the region come pad 1, align 1, interpolation 1 and then the one-byte twice flag.
         // Reading this with the version 9 order would take the twice flag from the first byte of
         // the interpolation mode and shift the rest.
         roi(b).I32(1).I32(1).I32(1).U8(0).U32(8).U32(8).I32(0).I32(0).I32(-1).I32(-1).I32(16);
         // The input and output flags differ, so reading them in the wrong order would show.
         b.I32(7).I32(-9).U8(1).U8(0);
       },
       [&](RoiResizeLayer& l) {
         want_head(l);
         l.interpolation_mode_ = RoiResizeLayer::NEAREST;
         l.calibrate_step_block_size_ = 16;
         l.pad_value_ = 7;
         l.pad_value_uv_ = -9;
         l.is_input_uint8_ = true;
       }},
      {"v11 keeps the step as stored", 11,
       [&](Bytes& b) {
         // Stores the same step (-1, -1) as the version 10 row, but the expected result below
         // keeps it.
         roi(b).I32(1).I32(1).I32(0).U8(0).U32(8).U32(8).I32(0).I32(0).I32(-1).I32(-1).I32(-1);
         b.I32(0).I32(0).U8(0).U8(0);
       },
       [&](RoiResizeLayer& l) {
         want_head(l), l.step_ = {-1, -1};
       }},
  };
  for (const auto& c : kCases) {
    Bytes b;
    // Brings the envelope, layer name and base part; the attribute bytes have to follow directly.
    b.Append(BinaryRecordHead("RoiResizeLayer", c.version));
    c.bytes(b);
    const auto loaded = ReadBinary(b.str());
    // Starts from the default constructor, not the one with a name and tensors, so the version 2
    // row expects pad mode 0 and not BOUNDARY.
    RoiResizeLayer want;
    c.want(want);
    EXPECT_EQ(Fields(OnlyLayer<RoiResizeLayer>(loaded)), Fields(want)) << c.name;
  }
}

TEST(RoiLayersTest, OldJsonRoiResizeNestsTheRegionAndSavesFlat) {
  // Also used below with version 4, where this nested form must be refused.
  const std::string nested = R"("roi_": {"left": 1, "top": 2, "right": 30, "bottom": 40}, "pad_mode_": 1)";
  const auto loaded = ReadJson(JsonRecord("RoiResizeLayer", 3, nested));
  RoiResizeLayer want;
  want.roi_ = {1, 2, 30, 40};
  want.pad_mode_ = RoiResizeLayer::BOUNDARY;
  EXPECT_EQ(Fields(OnlyLayer<RoiResizeLayer>(loaded)), Fields(want));

  // Saving does not preserve the version that was loaded. The record comes out as version 11 with
  // flat keys, and fields that version 3 lacked are written with their defaults, such as -1 for
  // the calibration block.
  const std::string saved = WriteJson(loaded);
  EXPECT_NE(saved.find("\"cereal_class_version\": 11"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"roi_.top\": 2"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"calibrate_step_block_size_\": -1"), std::string::npos) << saved;
  // The closing quote before the colon keeps this search from matching flat keys such as
  // "roi_.top".
  EXPECT_EQ(saved.find("\"roi_\":"), std::string::npos) << saved;

  const std::string flat = R"("roi_.left": 1, "roi_.top": 2, "roi_.right": 30, "roi_.bottom": 40, "pad_mode_": 1, )"
                           R"("align_mode_": 1)";
  // Builds on the expectation above, since the flat version 4 text holds the same region and pad
  // mode and adds only the align mode.
  want.align_mode_ = RoiResizeLayer::CENTER;
  EXPECT_EQ(Fields(OnlyLayer<RoiResizeLayer>(ReadJson(JsonRecord("RoiResizeLayer", 4, flat)))), Fields(want));

  struct Case {
    const char* name;
    std::uint32_t version;
    std::string members;
    const char* missing;
  };
  // Each row gives a version the layout of its neighbour. The reader must not fall back to the
  // other layout but fail on the first key it looks for: "roi_" in version 3, "roi_.left" in
  // version 4.
  const Case kCases[] = {
      {"v3 with flat keys", 3, R"("roi_.left": 1, "roi_.top": 2, "roi_.right": 3, "roi_.bottom": 4, "pad_mode_": 0)",
       "roi_"},
      {"v4 with the nested region", 4, nested + R"(, "align_mode_": 0)", "roi_.left"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JsonReadFailure(JsonRecord("RoiResizeLayer", c.version, c.members)),
              std::string("JSON Parsing failed - provided NVP (") + c.missing + ") not found")
        << c.name;
  }
}

// The first 14 ROIAlign fields of FullRoiAlignAttr, as every version from 2 on stores them.
Bytes& RoiAlignHead(Bytes& b) {
  // Pool method 1 is MAX and padding mode 3 is BORDER. The strides are written as counted uint16
  // lists.
  b.I32(7).I32(8).U16s({4, 8}).U16s({4, 16}).I32(256).I32(2).F32(-1.5f).I32(10).I32(20).I32(1).I32(3).I32(5);
  return b.U8(1).U8(1).F32s({0.5f, 0.25f, -0.25f, 2.0f, 3.0f});
}

RoiAlignAttr WantRoiAlignHead() {
  // Copying from the full attributes keeps the expected numbers in one place. Fields outside the
  // first 14 stay at their defaults until a case sets them.
  const RoiAlignAttr full = FullRoiAlignAttr();
  RoiAlignAttr a;
  a.output_shape = full.output_shape;
  a.feature_stride_h = full.feature_stride_h;
  a.feature_stride_w = full.feature_stride_w;
  a.base_image_scale = full.base_image_scale;
  a.middle_layer_id = full.middle_layer_id;
  a.ignore_score_value = full.ignore_score_value;
  a.num_pooling = full.num_pooling;
  a.max_num_pooling = full.max_num_pooling;
  a.pool_method = full.pool_method;
  a.padding_mode = full.padding_mode;
  a.area_index = full.area_index;
  a.clip_box = full.clip_box;
  a.box_augmentation = full.box_augmentation;
  a.box_augmentation_params = full.box_augmentation_params;
  return a;
}

TEST(RoiLayersTest, OlderRoiAlignRecordsLoadWithDefaults) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(Bytes&)> tail;
    std::function<void(RoiAlignAttr&)> want;
  };
  // A tail holds what follows the shared head. Version 7 puts a correction byte between the
  // shifts: its tail ends 3, 1, -2, giving step_shift 3, correct_roi true and roi_shift -2. With
  // the version 6 order the 1 would land in roi_shift. No row stores the box scale, so it stays at
  // its default.
  const Case kCases[] = {
      {"v2 reads as v3", 2, [](Bytes&) {}, [](RoiAlignAttr&) {}},
      {"v3 keeps the later defaults", 3, [](Bytes&) {}, [](RoiAlignAttr&) {}},
      {"v4 adds fpn and legacy", 4, [](Bytes& b) { b.U8(1).U8(0); },
       [](RoiAlignAttr& a) { a.is_fpn_roiresize = true, a.legacy_roi = false; }},
      {"v5 adds light, aligned and the step shift", 5, [](Bytes& b) { b.U8(1).U8(0).U8(1).U8(1).I8(-1); },
       [](RoiAlignAttr& a) {
         a.is_fpn_roiresize = true, a.legacy_roi = false, a.light_inter_linear = true, a.aligned = true;
         a.step_shift = -1;
       }},
      {"v6 adds the roi shift last, no correction", 6, [](Bytes& b) { b.U8(0).U8(1).U8(0).U8(0).I8(3).I8(-2); },
       [](RoiAlignAttr& a) { a.step_shift = 3, a.roi_shift = -2; }},
      {"v7 puts the correction before the roi shift", 7, [](Bytes& b) { b.U8(0).U8(1).U8(0).U8(0).I8(3).U8(1).I8(-2); },
       [](RoiAlignAttr& a) { a.step_shift = 3, a.correct_roi = true, a.roi_shift = -2; }},
  };
  for (const auto& c : kCases) {
    Bytes b;
    b.Append(BinaryRecordHead("ROIAlignLayer", c.version));
    // The order prefix, head, tail is the order in the record.
    RoiAlignHead(b);
    c.tail(b);
    RoiAlignAttr want = WantRoiAlignHead();
    c.want(want);
    EXPECT_EQ(Fields(OnlyLayer<ROIAlignLayer>(ReadBinary(b.str())).attr), Fields(want)) << c.name;
  }
}

TEST(RoiLayersTest, JsonRoiAlignVersion2NestsItsFieldsUnderAttr) {
  // Holds the values of RoiAlignHead as JSON, with the shape written as an object with first and
  // second.
  const std::string bare =
      R"("output_shape": {"first": 7, "second": 8}, "feature_stride_h": [4, 8], "feature_stride_w": [4, 16], )"
      R"("base_image_scale": 256, "middle_layer_id": 2, "ignore_score_value": -1.5, "num_pooling": 10, )"
      R"("max_num_pooling": 20, "pool_method": 1, "padding_mode": 3, "area_index": 5, "clip_box": true, )"
      R"("box_augmentation": true, "box_augmentation_params": [0.5, 0.25, -0.25, 2, 3])";
  const std::string flat =
      R"("attr.output_shape": {"first": 7, "second": 8}, "attr.feature_stride_h": [4, 8], )"
      R"("attr.feature_stride_w": [4, 16], "attr.base_image_scale": 256, "attr.middle_layer_id": 2, )"
      R"("attr.ignore_score_value": -1.5, "attr.num_pooling": 10, "attr.max_num_pooling": 20, )"
      R"("attr.pool_method": 1, "attr.padding_mode": 3, "attr.area_index": 5, "attr.clip_box": true, )"
      R"("attr.box_augmentation": true, "attr.box_augmentation_params": [0.5, 0.25, -0.25, 2, 3])";
  // The binary form of versions 2 and 3 is the same, but in JSON version 2 wraps the fields in an
  // "attr" object while version 3 puts the prefix into each key.
  const auto loaded = ReadJson(JsonRecord("ROIAlignLayer", 2, "\"attr\": {" + bare + "}"));
  EXPECT_EQ(Fields(OnlyLayer<ROIAlignLayer>(loaded).attr), Fields(WantRoiAlignHead()));
  EXPECT_EQ(Fields(OnlyLayer<ROIAlignLayer>(ReadJson(JsonRecord("ROIAlignLayer", 3, flat))).attr),
            Fields(WantRoiAlignHead()));
  const std::string saved = WriteJson(loaded);
  EXPECT_NE(saved.find("\"attr.output_shape\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"cereal_class_version\": 8"), std::string::npos) << saved;

  struct Case {
    const char* name;
    std::uint32_t version;
    std::string members;
    const char* missing;
  };
  // Swaps the two layouts, so each version must report the first key of its own layout as missing.
  const Case kCases[] = {
      {"v2 with flat keys", 2, flat, "attr"},
      {"v3 with the nested object", 3, "\"attr\": {" + bare + "}", "attr.output_shape"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JsonReadFailure(JsonRecord("ROIAlignLayer", c.version, c.members)),
              std::string("JSON Parsing failed - provided NVP (") + c.missing + ") not found")
        << c.name;
  }
}

// JSON values of the narrow fields keep their low bits; a stored list replaces the default
// whatever its length.
TEST(RoiLayersTest, JsonNarrowFieldsKeepTheirLowBits) {
  auto doc = nlohmann::json::parse(WriteJson({RoiAlignWith({})}));
  // Follows the nesting of the saved model: first record, pointer wrapper, then the members. It
  // must be a reference, or the edits below would change a copy and not `doc`.
  auto& data = doc["model"][0]["ptr_wrapper"]["data"];
  // 300 is 256 + 44, so the low eight bits give 44.
  data["attr.step_shift"] = 300;
  data["attr.roi_shift"] = -1;
  // 65537 is 65536 + 1 and keeps 1 in 16 bits; 4 fits and stays.
  data["attr.feature_stride_h"] = {65537, 4};
  // The default list has five elements, so an empty result proves that the stored list replaced
  // it.
  data["attr.box_augmentation_params"] = nlohmann::json::array();
  // The dump sorts the keys by name, so this read also relies on members being found by key and
  // not by position.
  const LayerList loaded = ReadJson(doc.dump());
  const auto& attr = OnlyLayer<ROIAlignLayer>(loaded).attr;
  EXPECT_EQ(attr.step_shift, 44);
  EXPECT_EQ(attr.roi_shift, -1);
  EXPECT_EQ(attr.feature_stride_h, (std::vector<std::uint16_t>{1, 4}));
  EXPECT_TRUE(attr.box_augmentation_params.empty());
}

}  // namespace
}  // namespace qxdk::qxir
