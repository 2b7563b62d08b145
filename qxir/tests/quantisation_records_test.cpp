// The shifts an element-wise operation reads and the scales and shifts of the scaling activations:
// a model that leaves them out, or holds a list that fits no channel count, is refused by the
// reader with the layer, the tensor or field and the count.
#include "qxir/quantisation_records.h"

#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// One list for each tensor of the layer. An empty list stands for a tensor without a shift, one
// value serves all channels, and otherwise the length must equal the channel count.
struct Shifts {
  std::vector<std::int32_t> a, b, out;
};

// One element-wise layer of kind L over two 1x2x3x5 features `a` and `b` of `type`.
template <class L>
LayerList TwoOperandModel(const char* name, Tensor::element_type_t type, const Shifts& shifts) {
  // The channel count is the last dimension, 5. No other dimension has that value, so a check that
  // counted along the wrong axis would refuse the lists of five.
  const std::vector<std::uint32_t> shape{1, 2, 3, 5};
  auto a = std::make_shared<Tensor>("a", shape, type);
  auto b = std::make_shared<Tensor>("b", shape, type);
  auto out = std::make_shared<Tensor>("out", shape, type);
  a->shift = shifts.a;
  b->shift = shifts.b;
  out->shift = shifts.out;
  out->is_model_output = true;
  return {std::make_shared<L>(name, std::vector{a, b}, std::vector{out})};
}

// Any kind other than add and sub builds a multiplication, so a new kind in the table of the first
// test needs its own line here.
LayerList Build(Layer::layer_type_t kind, Tensor::element_type_t type, const Shifts& shifts) {
  if (kind == Layer::ElementwiseAdd) return TwoOperandModel<ElementwiseAdd>("add", type, shifts);
  if (kind == Layer::ElementwiseSub) return TwoOperandModel<ElementwiseSub>("sub", type, shifts);
  return TwoOperandModel<ElementwiseMul>("mul", type, shifts);
}

// The reader's message for the model, or "" when it reads.
std::string ReadFailure(const LayerList& model, bool json) {
  // Writing happens inside the try as well, so a cereal::Exception from either half is returned as
  // the message. The loaded layers are dropped, as the callers compare only the text. Other
  // exception types are not caught and fail the test.
  try {
    if (json) {
      ReadJson(WriteJson(model));
    } else {
      ReadBinary(WriteBinary(model));
    }
  } catch (const cereal::Exception& e) {
    return e.what();
  }
  return "";
}

TEST(QuantisationRecordsTest, ElementwiseOperandShiftsAreCheckedAgainstTheChannelCount) {
  // The lists of four and six sit one below and one above the channel count, so they catch a check
  // that tests only for too few or only for too many.
  const std::vector<std::int32_t> five{1, 2, 3, 2, 1};
  const std::vector<std::int32_t> four{1, 2, 3, 2};
  const std::vector<std::int32_t> six{1, 2, 3, 2, 1, 0};
  struct Case {
    const char* name;
    Tensor::element_type_t type;
    Shifts shifts;
    std::string message;  // after the layer's name and kind; "" when the model reads
  };
  // Inputs are checked before the output and the first fault ends the check: with all three lists
  // empty, only "a" is named. Operands may mix forms, five shifts on one and a single shift on the
  // other. Float tensors may go without shifts, but a list they do hold must still fit, so four
  // values for five channels are refused.
  const Case kCases[] = {
      {"one shift each", Tensor::INT8, {{3}, {4}, {2}}, ""},
      {"a shift per channel", Tensor::INT8, {five, {4}, five}, ""},
      {"int16 operands", Tensor::INT16, {{3}, five, {2}}, ""},
      {"float operands without shifts", Tensor::F32, {{}, {}, {}}, ""},
      {"no shift on either operand",
       Tensor::INT8,
       {{}, {}, {}},
       "input \"a\" is int8 and has no shift: it takes one shift, or one per channel (5)"},
      {"no shift on the second operand",
       Tensor::INT8,
       {{3}, {}, {2}},
       "input \"b\" is int8 and has no shift: it takes one shift, or one per channel (5)"},
      {"an int32 operand without a shift",
       Tensor::INT32,
       {{}, {0}, {0}},
       "input \"a\" is int32 and has no shift: it takes one shift, or one per channel (5)"},
      {"an output without a shift",
       Tensor::INT8,
       {{3}, {4}, {}},
       "output \"out\" is int8 and has no shift: it takes one shift, or one per channel (5)"},
      {"a shift list one short", Tensor::INT8, {{3}, four, {2}}, "input \"b\" holds 4 shifts for 5 channels"},
      {"a shift list one too many", Tensor::INT8, {six, {4}, {2}}, "input \"a\" holds 6 shifts for 5 channels"},
      {"an output shift list one short",
       Tensor::INT8,
       {{3}, {4}, four},
       "output \"out\" holds 4 shifts for 5 channels"},
      {"float operands with a short list", Tensor::F32, {{}, four, {}}, "input \"b\" holds 4 shifts for 5 channels"},
  };
  const struct {
    Layer::layer_type_t kind;
    // The start of the message, shared by all cases of a kind: the layer's name as given in Build,
    // then its kind.
    const char* head;
  } kKinds[] = {
      {Layer::ElementwiseAdd, "layer \"add\" (ElementwiseAdd): "},
      {Layer::ElementwiseSub, "layer \"sub\" (ElementwiseSub): "},
      {Layer::ElementwiseMul, "layer \"mul\" (ElementwiseMul): "},
  };
  for (const auto& kind : kKinds) {
    for (const Case& c : kCases) {
      const LayerList model = Build(kind.kind, c.type, c.shifts);
      // An accepted model must give an empty string, so the head is added only when a refusal is
      // expected.
      const std::string want = c.message.empty() ? "" : kind.head + c.message;
      EXPECT_EQ(ReadFailure(model, false), want) << kind.head << c.name << ": binary";
      EXPECT_EQ(ReadFailure(model, true), want) << kind.head << c.name << ": json";
      // The check is also called on the model in memory, without an archive. This shows that the
      // verdict comes from the check itself and not from a side effect of writing and reading.
      // Only the exception type is tested here, as the text was compared above.
      if (c.message.empty()) {
        EXPECT_NO_THROW(CheckQuantisationRecords(model)) << kind.head << c.name;
      } else {
        EXPECT_THROW(CheckQuantisationRecords(model), cereal::Exception) << kind.head << c.name;
      }
    }
  }
}

TEST(QuantisationRecordsTest, TheFirstDefectInLayerOrderIsNamed) {
  // The addition is sound, so the reader has to go past it. The multiplication comes next with two
  // shifts for five channels, and the subtraction after it has no shift on "a". Only the
  // multiplication may appear in the message, so the order of the two push_back calls matters.
  LayerList model = Build(Layer::ElementwiseAdd, Tensor::INT8, {{3}, {4}, {2}});
  const LayerList short_mul = Build(Layer::ElementwiseMul, Tensor::INT8, {{3}, {1, 2}, {2}});
  const LayerList bare_sub = Build(Layer::ElementwiseSub, Tensor::INT8, {{}, {4}, {2}});
  model.push_back(short_mul[0]);
  model.push_back(bare_sub[0]);
  EXPECT_EQ(ReadFailure(model, false), "layer \"mul\" (ElementwiseMul): input \"b\" holds 2 shifts for 5 channels");
}

// The scaling activations read their scales and shifts once per channel of their output.
TEST(QuantisationRecordsTest, ScaleAndShiftRecordsHoldOneValueOrOnePerChannel) {
  const std::vector<std::uint32_t> shape{1, 2, 3, 5};
  struct Case {
    const char* name;
    bool rescale;  // a rescale, else a scaled rectifier
    std::vector<std::int32_t> scales;
    std::vector<std::int8_t> shifts;
    std::string message;  // "" when the model reads
  };
  // Both activations accept one value or five, and each list is judged by itself, so one scale may
  // go with five shifts. They part on empty lists: the rectifier is refused with a count of 0,
  // while the rescale still reads. The messages use each layer's own field names, scales and
  // shifts or output_scale and output_right_shift.
  const Case kCases[] = {
      {"one scale and shift", false, {3}, {2}, ""},
      {"a scale and shift per channel", false, {1, 2, 3, 4, 5}, {1, 1, 2, 2, 3}, ""},
      {"no scales",
       false,
       {},
       {2},
       "layer \"act\" (ScaleRelu): scales holds 0 values for 5 channels: it takes one value, "
       "or one per channel"},
      {"shifts one short",
       false,
       {3},
       {1, 1, 2, 2},
       "layer \"act\" (ScaleRelu): shifts holds 4 values for 5 channels: "
       "it takes one value, or one per channel"},
      {"a rescale of one scale and shift", true, {3}, {2}, ""},
      {"a rescale per channel", true, {1, 2, 3, 4, 5}, {1, 1, 2, 2, 3}, ""},
      // An empty rescale record is the model check's to refuse, naming what the layer does with it.
      {"a rescale without its records", true, {}, {}, ""},
      {"a rescale scale one short",
       true,
       {1, 2, 3, 4},
       {2},
       "layer \"act\" (RESCALE): output_scale holds 4 values for 5 "
       "channels: it takes one value, or one per channel"},
      {"a rescale shift one too many",
       true,
       {3},
       {1, 1, 2, 2, 3, 3},
       "layer \"act\" (RESCALE): output_right_shift holds "
       "6 values for 5 channels: it takes one value, or "
       "one per channel"},
  };
  for (const Case& c : kCases) {
    auto in = std::make_shared<Tensor>("in", shape, Tensor::INT8);
    auto out = std::make_shared<Tensor>("out", shape, Tensor::INT8);
    // Both int8 tensors get one valid shift, so the layer's own lists are the only thing that
    // varies between cases.
    in->shift = {2};
    out->shift = {2};
    out->is_model_output = true;
    LayerList model;
    // The two layer types name their fields differently, so each branch fills its own type before
    // adding it to the list of base pointers.
    if (c.rescale) {
      auto layer = std::make_shared<Rescale>("act", std::vector{in}, std::vector{out});
      layer->output_scale = c.scales;
      layer->output_right_shift = c.shifts;
      model.push_back(layer);
    } else {
      auto layer = std::make_shared<ScaleRelu>("act", std::vector{in}, std::vector{out});
      layer->scales = c.scales;
      layer->shifts = c.shifts;
      model.push_back(layer);
    }
    // Both archive forms must give the same text, since the rule concerns the loaded layers and
    // not how they were stored.
    EXPECT_EQ(ReadFailure(model, false), c.message) << c.name << ": binary";
    EXPECT_EQ(ReadFailure(model, true), c.message) << c.name << ": json";
  }
}

}  // namespace
}  // namespace qxdk::qxir
