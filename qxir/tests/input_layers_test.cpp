// Input, pyramid and warping layer records: defaults and exact bytes, round trips in both archive
// forms, older versions with their defaults, records of the base part alone, and the version report.
#include "qxir/input_layers.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// Equal tuples mean equal own fields only: name, annotation and tensors stay out, which lets a
// named layer equal a default-constructed one. A new field has to be added here, or these
// comparisons will not notice it.
auto Fields(const WarpingLayer& l) {
  return std::make_tuple(static_cast<int>(l.mode), l.stride, l.mapping_offset, l.kernel_shape, l.padding_value,
                         l.is_mapping_y_then_x, l.is_uint8_mode, l.is_input_uint8, l.is_output_uint8, l.enable_rounding,
                         l.padding_value_uv, static_cast<int>(l.interpolation_mode), static_cast<int>(l.pad_mode));
}

auto Fields(const OpticalPyramidLayer& l) {
  return std::make_tuple(l.pyramid_config_, l.scalar_outputs_, l.grad_outputs_, l.pyramid_level_, l.padding_pixel_,
                         static_cast<int>(l.border_mode_), l.scalar_element_type_, l.gradient_element_type_,
                         static_cast<int>(l.input_mode_));
}

// Every field away from its default.
std::shared_ptr<WarpingLayer> FullWarping() {
  // The two members of each pair differ, so a swap of first and second shows up in the
  // comparisons. enable_rounding is the one flag set to false, because its default is true.
  auto l = Named<WarpingLayer>();
  l->mode = WarpingLayer::DFCONV;
  l->stride = {2, 1};
  l->mapping_offset = {-1, 3};
  l->kernel_shape = {3, 5};
  l->padding_value = -7;
  l->is_mapping_y_then_x = true;
  l->is_uint8_mode = true;
  l->is_input_uint8 = true;
  l->is_output_uint8 = true;
  l->enable_rounding = false;
  l->padding_value_uv = 12;
  l->interpolation_mode = WarpingLayer::NEAREST;
  l->pad_mode = WarpingLayer::BOUNDARY;
  return l;
}

std::shared_ptr<OpticalPyramidLayer> FullPyramid() {
  auto l = Named<OpticalPyramidLayer>();
  l->pyramid_config_ = {{true, false}, {false, true}, {true, true}};
  l->scalar_outputs_ = {1, 2};
  l->grad_outputs_ = {0, 1};
  l->pyramid_level_ = 2;
  l->padding_pixel_ = 8;
  l->border_mode_ = OpticalPyramidLayer::BORDER_CONSTANT;
  l->scalar_element_type_ = "uint8";
  l->gradient_element_type_ = "int16";
  l->input_mode_ = OpticalPyramidLayer::FOLD_W_TO_C_4;
  return l;
}

// The fields of FullPyramid that version 1 stores, in record order.
Bytes& PyramidV1Fields(Bytes& b) {
  // The 3 is the entry count and the six bytes are the pairs in turn: 1 0, 0 1, 1 1. Returning b
  // lets callers append the fields of later versions in the same chain.
  b.U64(3).U8(1).U8(0).U8(0).U8(1).U8(1).U8(1);
  // The 4 is BORDER_CONSTANT and the 2 is pyramid_level_, so the record order is not the order of
  // assignment in FullPyramid.
  return b.I32(4).I32(2).I32s({1, 2}).I32s({0, 1});
}

// The six fields that warping version 3 stores, with the values of FullWarping.
Bytes& WarpingV3Fields(Bytes& b) { return b.I32(1).I32(2).I32(1).I32(-1).I32(3).I32(3).I32(5).I32(-7).U8(1); }

TEST(InputLayersTest, DefaultsAndTheirExactRecords) {
  Bytes warping;
  // Eight 32-bit numbers (mode, three pairs, padding_value), five flag bytes of which the last,
  // enable_rounding, is 1, then padding_value_uv and the two remaining modes.
  warping.I32(0).I32(0).I32(0).I32(0).I32(0).I32(0).I32(0).I32(0).U8(0).U8(0).U8(0).U8(0).U8(1).I32(0).I32(0).I32(0);
  Bytes pyramid;
  pyramid.U64(0).I32(0).I32(0).U64(0).U64(0).I32(0).Str("").Str("").I32(0);
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* cls;
    std::uint32_t version;
    std::string want;
    Layer::layer_type_t type;
  };
  const Case kCases[] = {
      {"warping: rounding on, the rest zero", Named<WarpingLayer>(), "WarpingLayer", 5, warping.str(), Layer::Warping},
      {"pyramid: all zero or empty", Named<OpticalPyramidLayer>(), "OpticalPyramidLayer", 3, pyramid.str(),
       Layer::OpticalPyramid},
      {"quantised input: base part alone", Named<QuantiInputLayer>(), "QuantiInputLayer", 1, "", Layer::QuantiInput},
      {"scaled quantised input: base part alone", Named<SQuantiInputLayer>(), "SQuantiInputLayer", 1, "",
       Layer::SQuantiInput},
  };
  for (const auto& c : kCases) {
    // For the two quantised inputs the expected string is empty: they add no bytes of their own
    // after the base part.
    EXPECT_EQ(Hex(AttributeBytes(c.layer, c.cls, c.version)), Hex(c.want)) << c.name;
    EXPECT_EQ(c.layer->GetLayerType(), c.type) << c.name;
  }
  // 8 * 4 + 5 * 1 + 3 * 4 = 49, a check on the hand-built expectation itself.
  EXPECT_EQ(warping.str().size(), 49u);
  // These methods do more than return the stored flags: they also answer true when only
  // is_uint8_mode is set, as the version 4 case below shows.
  EXPECT_FALSE(WarpingLayer().IsInputUint8() || WarpingLayer().IsOutputUint8());
}

TEST(InputLayersTest, RecordsWithValuesHaveTheirExactBytes) {
  // Flag pairs are a count and then two bytes per entry, first before second.
  Bytes pyramid;
  // Version 2 added the 8 and "uint8"; version 3 added "int16" and the input mode, where
  // FOLD_W_TO_C_4 is 1. New fields go at the end, so an older record is a prefix of a newer one.
  PyramidV1Fields(pyramid).I32(8).Str("uint8").Str("int16").I32(1);
  EXPECT_EQ(Hex(AttributeBytes(FullPyramid(), "OpticalPyramidLayer", 3)), Hex(pyramid.str()));

  Bytes warping;
  // The first flag is is_uint8_mode, which version 4 added. The rest came with version 5, and the
  // 0 is enable_rounding turned off.
  WarpingV3Fields(warping).U8(1).U8(1).U8(1).U8(0).I32(12).I32(1).I32(1);
  EXPECT_EQ(Hex(AttributeBytes(FullWarping(), "WarpingLayer", 5)), Hex(warping.str()));
}

TEST(InputLayersTest, EveryFieldRoundTripsThroughBothArchiveForms) {
  auto input = Named<QuantiInputLayer>();
  // The annotation belongs to the base part, so it must survive although QuantiInputLayer stores
  // nothing of its own.
  input->annotation = "camera";
  const LayerList model = {FullWarping(), FullPyramid(), input, Named<SQuantiInputLayer>(),
                           Named<OpticalPyramidLayer>()};
  for (const char* form : {"binary", "json"}) {
    const bool binary = std::string(form) == "binary";
    const LayerList loaded = binary ? ReadBinary(WriteBinary(model)) : ReadJson(WriteJson(model));
    ASSERT_EQ(loaded.size(), model.size()) << form;
    EXPECT_EQ(Fields(OnlyLayer<WarpingLayer>({loaded[0]})), Fields(*FullWarping())) << form;
    EXPECT_EQ(Fields(OnlyLayer<OpticalPyramidLayer>({loaded[1]})), Fields(*FullPyramid())) << form;
    EXPECT_EQ(OnlyLayer<QuantiInputLayer>({loaded[2]}).annotation, "camera") << form;
    EXPECT_EQ(OnlyLayer<SQuantiInputLayer>({loaded[3]}).name, kRecordLayerName) << form;
    EXPECT_EQ(Fields(OnlyLayer<OpticalPyramidLayer>({loaded[4]})), Fields(OpticalPyramidLayer())) << form;
  }
  const std::string json = WriteJson({FullPyramid(), Named<OpticalPyramidLayer>()});
  // This searches the raw text, so the spacing must match too. The first layer's list is filled,
  // hence only the second layer can supply the match.
  EXPECT_NE(json.find("\"pyramid_config_\": []"), std::string::npos) << "an empty list is an empty array";
  const auto parsed = nlohmann::json::parse(json);
  const auto& config = parsed["model"][0]["ptr_wrapper"]["data"]["pyramid_config_"];
  EXPECT_EQ(config, nlohmann::json::parse(R"([{"first": true, "second": false}, {"first": false, "second": true},
                                              {"first": true, "second": true}])"));
}

// A record of the base part alone has nothing else in its JSON data object either.
TEST(InputLayersTest, QuantisedInputRecordsHoldTheBasePartAlone) {
  for (const char* cls : {"QuantiInputLayer", "SQuantiInputLayer"}) {
    const auto loaded = ReadJson(JsonRecord(cls, 1, ""));
    ASSERT_EQ(loaded.size(), 1u) << cls;
    // The auto without a reference copies the data object; a reference would dangle once the
    // temporary parse result is gone.
    const auto data = nlohmann::json::parse(WriteJson(loaded))["model"][0]["ptr_wrapper"]["data"];
    std::set<std::string> keys;
    for (const auto& item : data.items()) keys.insert(item.key());
    // The class version and value0, the base part, are the whole set: a field added to either
    // class would appear as a further key and fail here.
    EXPECT_EQ(keys, (std::set<std::string>{"cereal_class_version", "value0"})) << cls;
    EXPECT_EQ(ReadBinary(BinaryRecordHead(cls, 1)).size(), 1u) << cls;
  }
}

TEST(InputLayersTest, OlderRecordsLoadWithDefaults) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::function<void(Bytes&)> fields;
    std::function<void(Layer&)> check;
  };
  const Case kCases[] = {
      {"pyramid v1 stops after the gradient levels", "OpticalPyramidLayer", 1, [](Bytes& b) { PyramidV1Fields(b); },
       [](Layer& l) {
         // Starting from the full layer and resetting just what the record lacks also checks the
         // fields that version 1 does store.
         auto want = *FullPyramid();
         want.padding_pixel_ = 0, want.scalar_element_type_ = "", want.gradient_element_type_ = "";
         want.input_mode_ = OpticalPyramidLayer::NATIVE;
         EXPECT_EQ(Fields(dynamic_cast<OpticalPyramidLayer&>(l)), Fields(want));
       }},
      {"pyramid v2 adds padding and the scaled type", "OpticalPyramidLayer", 2,
       [](Bytes& b) { PyramidV1Fields(b).I32(8).Str("uint8"); },
       [](Layer& l) {
         auto want = *FullPyramid();
         want.gradient_element_type_ = "", want.input_mode_ = OpticalPyramidLayer::NATIVE;
         EXPECT_EQ(Fields(dynamic_cast<OpticalPyramidLayer&>(l)), Fields(want));
       }},
      {"warping v3: six fields, signed data, rounding on", "WarpingLayer", 3, [](Bytes& b) { WarpingV3Fields(b); },
       [](Layer& l) {
         // is_mapping_y_then_x stays true because version 3 already stores it, while
         // enable_rounding falls back to true rather than to zero.
         auto want = *FullWarping();
         want.is_uint8_mode = false, want.is_input_uint8 = false, want.is_output_uint8 = false;
         want.enable_rounding = true, want.padding_value_uv = 0;
         want.interpolation_mode = WarpingLayer::BILINEAR, want.pad_mode = WarpingLayer::CONSTANT;
         EXPECT_EQ(Fields(dynamic_cast<WarpingLayer&>(l)), Fields(want));
       }},
      {"warping v4: the old mode makes both ends unsigned", "WarpingLayer", 4,
       [](Bytes& b) { WarpingV3Fields(b).U8(1); },
       [](Layer& l) {
         auto& got = dynamic_cast<WarpingLayer&>(l);
         EXPECT_TRUE(got.is_uint8_mode);
         // The two newer flags stay false, and IsInputUint8 and IsOutputUint8 take their answer
         // from is_uint8_mode. Code that reads the flags directly gets a different result for such
         // a layer.
         EXPECT_FALSE(got.is_input_uint8 || got.is_output_uint8);
         EXPECT_TRUE(got.IsInputUint8() && got.IsOutputUint8());
         EXPECT_TRUE(got.enable_rounding);
       }},
  };
  for (const auto& c : kCases) {
    Bytes b;
    b.Append(BinaryRecordHead(c.cls, c.version));
    c.fields(b);
    const auto loaded = ReadBinary(b.str());
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    SCOPED_TRACE(c.name);
    c.check(*loaded[0]);
  }

  const auto warping = ReadJson(
      JsonRecord("WarpingLayer", 3,
                 R"("mode": 3, "stride": {"first": 2, "second": 1}, "mapping_offset": {"first": 0, "second": 0}, )"
                 R"("kernel_shape": {"first": 1, "second": 1}, "padding_value": 4, "is_mapping_y_then_x": false)"));
  const auto& got = OnlyLayer<WarpingLayer>(warping);
  EXPECT_EQ(got.mode, WarpingLayer::UV);
  EXPECT_EQ(got.stride, (SpatialPair{2, 1})) << "height in first";
  EXPECT_TRUE(got.enable_rounding);
  // A layer loaded from version 3 is saved as version 5, and the default it was given is written
  // out like a stored value.
  const std::string saved = WriteJson(warping);
  EXPECT_NE(saved.find("\"cereal_class_version\": 5"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"enable_rounding\": true"), std::string::npos) << saved;
}

}  // namespace
}  // namespace qxdk::qxir
