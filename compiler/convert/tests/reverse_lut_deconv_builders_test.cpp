// The reverse builders of lookup-table, detection post-process and deconvolution instructions:
// the layer class each lookup-table record gives and its record, the input forms of the detection
// post-process, and the deconvolution's weight layout, sum-in, fused ReLU and checks.
#include <gtest/gtest.h>

#include "common/lut_attr.h"
#include "compiler/convert/convert_ir.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/lut_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk {
namespace {

using namespace testing_layers;
using TensorPtr = std::shared_ptr<Tensor>;
using LayerPtr = std::shared_ptr<qxir::Layer>;

// The defaults give an int8 feature, so most calls pass just a name and dimensions, while weights,
// biases and literals name their own kind. Kind counts as much as shape: one deconvolution death
// test swaps the bias for a literal with the same dimensions and element type and expects the
// build to stop.
TensorPtr InstTensor(const std::string& name, std::vector<uint32_t> dims, int32_t kind = kTensorFeature,
                     uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  // Four numbers go in for each tensor made here, even where the layer tensor is expected with
  // fewer. The bias {4, 1, 1, 1}, for example, is expected back as {4}, and the boxes {1, 1, 300,
  // 6} as {1, 300, 6}.
  t->SetRealDimVector(std::move(dims));
  return t;
}

// A converter over no instructions: the builders are called directly.
struct Reverse {
  // Members are initialised in declaration order, so `insts` has to stay above `converter`: the
  // other way round, the converter's constructor would be handed a vector that is not yet
  // constructed.
  std::vector<std::shared_ptr<Inst>> insts;
  ConvertIR converter{insts};
};

// Casts a layer to the class its type code promises, so a matching code on the wrong class still
// fails the test. The reference points into the object held by `layer`, so the layer list it came
// from has to outlive every use of the result.
template <typename T>
const T& As(const LayerPtr& layer) {
  const auto* cast = dynamic_cast<const T*>(layer.get());
  EXPECT_NE(cast, nullptr) << layer->name;
  return *cast;
}

// ---- Lookup tables ----

std::shared_ptr<LutInst> MakeLut(std::shared_ptr<lut::LutAttrForTnx> attr) {
  // A null `attr` stands for an instruction without a record. Input and output have the same shape
  // because the builders under test are judged by the record and the counts, and `params` is left
  // as constructed unless a test fills it in.
  return std::make_shared<LutInst>("lut", InstTensor("x", {1, 4, 4, 8}), InstTensor("y", {1, 4, 4, 8}),
                                   std::move(attr));
}

// The classic parameters sit in `inst->params`, apart from the record. Two instructions with the
// same parameters, one with no record and one with the int8 record, are expected to give equal
// layers, so the int8 record must not change or replace what the parameters say.
TEST(ReverseLutBuilderTest, ClassicParametersGiveLutLayerWithoutRecordAndWithTheInt8Record) {
  LutParams p;
  // Neighbouring fields get different numbers, and the minima are negative, so two fields copied
  // crosswise or a lost sign make the comparison with `want` fail.
  p.dense_shift = 1;
  p.dense_scale = 2;
  p.dense_beta = 3;
  p.dense_min = -4;
  p.dense_max = 5;
  p.dense_table = {10, -11, 12};
  p.sparse_shift = 6;
  p.sparse_scale = 7;
  p.sparse_beta = 8;
  p.sparse_min = -9;
  p.sparse_max = 10;
  p.sparse_table = {-20, 21};
  p.left_shift = 11;
  p.left_scale = 12;
  p.left_beta = 13;
  p.right_shift = 14;
  p.right_scale = 15;
  p.right_beta = 16;
  p.x_min = -17;
  p.x_max = 18;
  // The flags are integers on this side and booleans in the layer, so 1 has to arrive as true for
  // symmetry, table sharing, the pointwise shift and the float limits.
  p.enable_symmetry = 1;
  // This field and `symmetry_value` change their names on the way: they are expected as
  // `symmetry_k` and `symmetry_b`, so -1 and 19 must land there.
  p.lut_kind = -1;
  p.symmetry_value = 19;
  p.idx_bits = 20;
  p.share_table = 1;
  p.pointwise_shift = 1;
  p.dense_min_float = -1.5f;
  p.dense_max_float = 1.5f;
  p.sparse_min_float = -2.5f;
  p.sparse_max_float = 2.5f;
  p.x_min_float = -3.5f;
  p.x_max_float = 3.5f;
  p.use_float_min_max = 1;

  // The expected attributes are written out by hand rather than derived from `p`, so a wrong
  // pairing of fields in the builder cannot repeat itself in the expectation.
  qxir::LutLayerAttr want;
  want.dense_shift = 1;
  want.dense_scale = 2;
  want.dense_beta = 3;
  want.dense_min = -4;
  want.dense_max = 5;
  want.dense_table = {10, -11, 12};
  want.sparse_shift = 6;
  want.sparse_scale = 7;
  want.sparse_beta = 8;
  want.sparse_min = -9;
  want.sparse_max = 10;
  want.sparse_table = {-20, 21};
  want.left_shift = 11;
  want.left_scale = 12;
  want.left_beta = 13;
  want.right_shift = 14;
  want.right_scale = 15;
  want.right_beta = 16;
  want.x_min = -17;
  want.x_max = 18;
  want.enable_symmetry = true;
  want.symmetry_k = -1;
  want.symmetry_b = 19;
  want.idx_bits = 20;
  want.share_table = true;
  want.pointwise_shift = true;
  want.dense_min_float = -1.5f;
  want.dense_max_float = 1.5f;
  want.sparse_min_float = -2.5f;
  want.sparse_max_float = 2.5f;
  want.x_min_float = -3.5f;
  want.x_max_float = 3.5f;
  want.use_float_min_max = true;

  struct Case {
    const char* name;
    std::shared_ptr<lut::LutAttrForTnx> attr;
  };
  // The second row holds a freshly created record with nothing set in it. Whatever values it
  // starts with, the layer must still show those of `p`.
  const Case kCases[] = {{"no record", nullptr}, {"int8 record", lut::LutAttrV31ForInt8::Create()}};
  for (const auto& c : kCases) {
    Reverse r;
    auto inst = MakeLut(c.attr);
    inst->params = p;
    const auto layers = r.converter.BuildLut(*inst);
    ASSERT_EQ(layers.size(), 1u) << c.name;
    ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::LookupTable) << c.name;
    EXPECT_EQ(layers[0]->name, "lut") << c.name;
    // One comparison covers the numbers, both tables and the float limits together. A failure
    // prints just the case name, so to find the differing field compare the members one at a time.
    EXPECT_TRUE(As<qxir::LutLayer>(layers[0]).attr == want) << c.name;
    EXPECT_EQ(layers[0]->input_tensors[0]->shape, (std::vector<uint32_t>{1, 4, 4, 8})) << c.name;
    EXPECT_EQ(layers[0]->output_tensors[0]->name, "y") << c.name;
  }
}

// The zoned record stores 16-bit values that the layer holds as 32-bit ones, grouped into six
// zones of nine. The test numbers the record's fields in list order and then rebuilds each zone
// from its first index, which checks the widening and the field order at once.
TEST(ReverseLutBuilderTest, ZonedRecordWidensIntoSLutLayerInRecordOrder) {
  auto z9 = lut::LutAttrForZ9::Create();
  // Value i of the record is 100 * i - 2800: negative in the first half, so sign extension shows.
  const auto& fields = lut::LutAttrForZ9::ZoneValueFields();
  // The walk goes through pointers to members, so the order of `ZoneValueFields` decides which
  // field gets which number. Field 0 becomes -2800, field 28 becomes 0 and field 55 becomes 2700,
  // all well inside 16 bits.
  for (size_t i = 0; i < fields.size(); ++i) (*z9).*fields[i] = static_cast<int16_t>(100 * static_cast<int>(i) - 2800);
  // Overwrites what the numbering would give. As the ninth value of the first zone it would be 100
  // * 8 - 2800 = -2000, and the expected dense zone is patched to -1 in the same way below.
  z9->dense_neg_k = -1;
  // Even entries are zero or negative and odd ones positive, the largest being 299 * 100 = 29900,
  // which still fits 16 bits. Both signs therefore pass through the widening, and 300 entries show
  // that the table's length is kept.
  for (int i = 0; i < 300; ++i) z9->sparse_table.push_back(static_cast<int16_t>(i % 2 == 0 ? -i : i * 100));
  // The two ends of the 16-bit range: a zero-extended copy would turn -32768 into 32768.
  z9->dense_table = {-32768, 32767};
  z9->enable_symmetry = true;
  z9->enable_rounding = true;

  Reverse r;
  const auto layers = r.converter.BuildLut(*MakeLut(z9));
  ASSERT_EQ(layers.size(), 1u);
  ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::SLookupTable);
  const qxir::SLutLayerAttr& a = As<qxir::SLutLayer>(layers[0]).attr;
  // Rebuilds one expected zone from the index of its first field. For `first` = 9 the nine members
  // run from 100 * 9 - 2800 = -1900 up to -1100 in steps of 100. The order of the pointer list
  // below is the field order the record must have within a zone.
  auto zone = [](int first) {
    qxir::SLutZone z;
    int v = 100 * first - 2800;
    for (int32_t* f : {&z.k, &z.b, &z.lsh, &z.rsh, &z.min, &z.max, &z.neg_min, &z.neg_max, &z.neg_k}) {
      *f = v;
      v += 100;
    }
    return z;
  };
  // Zones start at multiples of nine: dense at 0, sparse at 9, left at 18, right at 27, xmin at 36
  // and xmax at 45. Inserting a field into the record's list would move every later zone and break
  // these expectations.
  qxir::SLutZone dense = zone(0);
  dense.neg_k = -1;
  EXPECT_EQ(a.dense, dense);
  EXPECT_EQ(a.sparse, zone(9));
  EXPECT_EQ(a.left, zone(18));
  EXPECT_EQ(a.right, zone(27));
  EXPECT_EQ(a.xmin, zone(36));
  EXPECT_EQ(a.xmax, zone(45));
  // Six zones of nine use the indices 0 to 53, so the two symmetry values are the next ones: 100 *
  // 54 - 2800 = 2600 and 100 * 55 - 2800 = 2700.
  EXPECT_EQ(a.symmetry_k, 2600);
  EXPECT_EQ(a.symmetry_b, 2700);
  ASSERT_EQ(a.sparse_table.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(a.sparse_table[i], i % 2 == 0 ? -i : i * 100) << "sparse entry " << i;
  EXPECT_EQ(a.dense_table, (std::vector<int32_t>{-32768, 32767}));
  EXPECT_TRUE(a.enable_symmetry);
  EXPECT_TRUE(a.enable_rounding);
}

// The tables and line ranges must arrive unchanged, while the two integer mode codes are
// translated into the layer's enums. Across the rows each of the codes 0, 1 and 2 appears once for
// symmetry and once for rounding.
TEST(ReverseLutBuilderTest, Int16RecordGivesLut2LayerWithLayerModes) {
  struct Case {
    const char* name;
    int32_t symmetry, round;
    qxir::symmetry_mode_t want_symmetry;
    qxir::round_mode_t want_round;
  };
  // Symmetry 0, 1, 2 means none, y-symmetric, origin-symmetric; rounding 0, 1, 2 means floor,
  // round, ceil. The rows pair the codes differently, as in symmetry 2 with rounding 1, so taking
  // one code for the other would show.
  const Case kCases[] = {
      {"origin-symmetric, round", 2, 1, qxir::symmetry_mode_t::ORIGIN_SYMMETRIC, qxir::round_mode_t::ROUND},
      {"none, floor", 0, 0, qxir::symmetry_mode_t::NONE, qxir::round_mode_t::FLOOR},
      {"y-symmetric, ceil", 1, 2, qxir::symmetry_mode_t::Y_SYMMETRIC, qxir::round_mode_t::CEIL},
  };
  for (const auto& c : kCases) {
    auto rec = lut::LutAttrV31ForInt16::Create();
    for (size_t t = 0; t < rec->tables.size(); ++t) {
      // The subtraction is done in an unsigned type, so for t = 0 and e = 1 it wraps round to the
      // largest value, and the narrowing cast turns that into -1. Each table thus counts down from
      // its own multiple of 1000, which tells tables and entries apart.
      for (size_t e = 0; e < rec->tables[t].size(); ++e) rec->tables[t][e] = static_cast<int16_t>(t * 1000 - e);
    }
    rec->left_line_range = {-1, 2, 3, 4, -5};
    for (size_t z = 0; z < rec->table_zone_ranges.size(); ++z) {
      // Zone 0 becomes {10, -10, 1, 2, 1000} and zone 1 {11, -11, 1, 2, 1100}, so zones delivered
      // in another order would not compare equal.
      const auto v = static_cast<int16_t>(z + 10);
      rec->table_zone_ranges[z] = {v, static_cast<int16_t>(-v), 1, 2, static_cast<int16_t>(v * 100)};
    }
    rec->right_line_range = {6, -7, 8, -9, 10};
    rec->symmetry_mode = c.symmetry;
    rec->round_mode = c.round;
    rec->enable_saturate = true;
    Reverse r;
    const auto layers = r.converter.BuildLut(*MakeLut(rec));
    ASSERT_EQ(layers.size(), 1u) << c.name;
    ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::Lut2) << c.name;
    const qxir::Lut2LayerAttr& a = As<qxir::Lut2Layer>(layers[0]).attr;
    // The record is compared directly with the layer, which works because the tables and ranges
    // have comparable element types on both sides. Just the two modes need separate expected
    // values.
    EXPECT_EQ(a.tables, rec->tables) << c.name;
    EXPECT_EQ(a.left_line_range, rec->left_line_range) << c.name;
    EXPECT_EQ(a.table_zone_ranges, rec->table_zone_ranges) << c.name;
    EXPECT_EQ(a.right_line_range, rec->right_line_range) << c.name;
    EXPECT_EQ(a.symmetry_mode, c.want_symmetry) << c.name;
    EXPECT_EQ(a.round_mode, c.want_round) << c.name;
    EXPECT_TRUE(a.enable_saturate) << c.name;
  }
}

// Each multiplier, offset and limit must arrive with the same value and width. The offsets -70000,
// 80000 and 90000 lie outside 16 bits, so a narrowing copy of them would be caught.
TEST(ReverseLutBuilderTest, ConvLutRecordGivesLutFastLayerFieldForField) {
  auto rec = lut::LutAttrV31ConvLut::Create();
  rec->boundary_left = -300;
  rec->boundary_right = 400;
  rec->left_ploy_k = -5;
  rec->left_ploy_b = -70000;
  rec->left_ploy_shift = 3;
  rec->mapping_k = 9;
  rec->mapping_b = 80000;
  rec->mapping_shift = 11;
  // As `i` is unsigned, i * 3 - 100 wraps for small `i` and the cast brings it back: entry 0 is
  // -100, entry 33 is -1 and entry 34 is 2. The list therefore holds both signs.
  for (size_t i = 0; i < rec->params_list.size(); ++i) rec->params_list[i] = static_cast<int16_t>(i * 3 - 100);
  rec->right_ploy_k = 6;
  rec->right_ploy_b = 90000;
  rec->right_ploy_shift = 15;
  Reverse r;
  const auto layers = r.converter.BuildLut(*MakeLut(rec));
  ASSERT_EQ(layers.size(), 1u);
  ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::LutFast);
  const qxir::LutFastLayerAttr& a = As<qxir::LutFastLayer>(layers[0]).attr;
  EXPECT_EQ(a.boundary_left, -300);
  EXPECT_EQ(a.boundary_right, 400);
  EXPECT_EQ(a.left_ploy_k, -5);
  EXPECT_EQ(a.left_ploy_b, -70000);
  // Shifts are plain numbers in the record and enumerators in the layer. The three checked here,
  // 3, 11 and 15, are expected as THREE, ELEVEN and FIFTEEN.
  EXPECT_EQ(a.left_ploy_shift, qxir::LutFastLayerAttr::THREE);
  EXPECT_EQ(a.mapping_k, 9);
  EXPECT_EQ(a.mapping_b, 80000);
  EXPECT_EQ(a.mapping_shift, qxir::LutFastLayerAttr::ELEVEN);
  EXPECT_EQ(a.params_list, rec->params_list);
  EXPECT_EQ(a.right_ploy_k, 6);
  EXPECT_EQ(a.right_ploy_b, 90000);
  EXPECT_EQ(a.right_ploy_shift, qxir::LutFastLayerAttr::FIFTEEN);
}

// Whichever record selects the layer class, one input and one output are required. The second half
// fixes the order of the checks: a bad mode code in the int16 record is reported even when the
// input count is wrong too.
TEST(ReverseLutBuilderDeathTest, CountsAreCheckedOnEveryPathAndAfterTheRecord) {
  struct Case {
    const char* name;
    std::shared_ptr<lut::LutAttrForTnx> attr;
  };
  const Case kCases[] = {{"no record", nullptr},
                         {"int8 record", lut::LutAttrV31ForInt8::Create()},
                         {"zoned record", lut::LutAttrForZ9::Create()},
                         {"int16 record", lut::LutAttrV31ForInt16::Create()},
                         {"conv-lut record", lut::LutAttrV31ConvLut::Create()}};
  for (const auto& c : kCases) {
    Reverse r;
    auto two_inputs = MakeLut(c.attr);
    two_inputs->inputs.push_back(InstTensor("x2", {1, 4, 4, 8}));
    // The call runs in a child process that has to end with exit code 2 and print this line on
    // standard error. The parent's converter and instruction are untouched, so `r` can serve the
    // next check.
    EXPECT_EXIT(r.converter.BuildLut(*two_inputs), ::testing::ExitedWithCode(2),
                "^ERROR: lut has 2 inputs, should be 1\n")
        << c.name;
    // A new instruction with a single input, because with the extra input still in place the line
    // about inputs could be printed instead of the one about outputs.
    auto two_outputs = MakeLut(c.attr);
    two_outputs->outputs.push_back(InstTensor("y2", {1, 4, 4, 8}));
    EXPECT_EXIT(r.converter.BuildLut(*two_outputs), ::testing::ExitedWithCode(2),
                "^ERROR: lut has 2 outputs, should be 1\n")
        << c.name;
  }

  Reverse r;
  auto rec = lut::LutAttrV31ForInt16::Create();
  // One past the highest known symmetry code, 2.
  rec->symmetry_mode = 3;
  EXPECT_EXIT(r.converter.BuildLut(*MakeLut(rec)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxir symmetry mode 3\n");
  // The record is read before the counts: its bad code is the error reported.
  auto two_inputs = MakeLut(rec);
  two_inputs->inputs.push_back(InstTensor("x2", {1, 4, 4, 8}));
  EXPECT_EXIT(r.converter.BuildLut(*two_inputs), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxir symmetry mode 3\n");
  // Back to a valid symmetry code, so that the rounding code is the one bad value left in the
  // record.
  rec->symmetry_mode = 0;
  rec->round_mode = 3;
  EXPECT_EXIT(r.converter.BuildLut(*MakeLut(rec)), ::testing::ExitedWithCode(2),
              "^ERROR: cannot handle qxdk round mode 3\n");
}

// ---- Detection post-process ----

struct DetectionCase {
  // Doubles as the message shown when a check fails; it does not reach the instruction.
  const char* name;
  // The final number of inputs, tables and image information included. Death cases use numbers too
  // small for a valid instruction.
  size_t inputs;
  bool image_size_fixed, use_special_sort, stable_sort;
  size_t outputs;
};

// Inputs from the end: with a fixed image size the exponent table [1,1,1,256] and the anchor table
// [1,1,1,12] last; otherwise the image information [1,1,1,2] after them. The rest are features.
std::shared_ptr<DetectionPostProcessInst> MakeDetection(const DetectionCase& c, DetectionPostProcessAttr attr) {
  // The tail is fixed and the features are put in front of it: two tables for a fixed image size,
  // plus `im_info` otherwise. The tables are literals, which are expected back as {12, 1} and
  // {256}.
  std::vector<TensorPtr> tail = {InstTensor("anchors", {1, 1, 1, 12}, kTensorLiteral),
                                 InstTensor("exp", {1, 1, 1, 256}, kTensorLiteral)};
  if (!c.image_size_fixed) tail.push_back(InstTensor("im_info", {1, 1, 1, 2}));
  std::vector<TensorPtr> ins;
  // Builds at least one feature even when `c.inputs` asks for fewer tensors than that. With 5
  // inputs and a tail of 2 it makes three features; with 3 inputs and a tail of 3 the bound rises
  // to 4, so one is made and cut off again below.
  for (size_t i = 0; i + tail.size() < std::max(c.inputs, tail.size() + 1); ++i) {
    ins.push_back(InstTensor("f" + std::to_string(i), {1, 8, 8, 16}));
  }
  ins.insert(ins.end(), tail.begin(), tail.end());
  std::vector<TensorPtr> outs;
  for (size_t i = 0; i < c.outputs; ++i) outs.push_back(InstTensor("boxes" + std::to_string(i), {1, 1, 300, 6}));
  // The case's flags overwrite those in `attr`, so the flags and the number of inputs built above
  // agree with each other. The other attributes pass through as the caller set them.
  attr.image_size_fixed = c.image_size_fixed;
  attr.use_special_sort = c.use_special_sort;
  attr.stable_sort = c.stable_sort;
  // The constructor sees the padded list. Cutting from the front afterwards leaves the tail in
  // place: asking for 2 inputs without a fixed size builds 4 and keeps `exp` and `im_info`.
  auto inst = std::make_shared<DetectionPostProcessInst>("dpp", ins, outs, attr);
  // Fewer inputs than the constructor needs are cut afterwards.
  inst->inputs.erase(inst->inputs.begin(),
                     inst->inputs.begin() + static_cast<std::ptrdiff_t>(inst->inputs.size() - c.inputs));
  return inst;
}

// The builder has to tell features, tables and image information apart by position. With a fixed
// image size it appends an empty slot, so 5 instruction inputs become 6 layer inputs; otherwise
// the image information fills the last slot and the count stays the same.
TEST(ReverseDetectionBuilderTest, InputFormsByPositionAndTheEmptyImageSlot) {
  DetectionPostProcessAttr attr;
  attr.nms_threshold = 77;
  attr.image_h = 512;
  attr.use_clipping_list = {1, 0, 1};
  attr.class_num_list = {3, 4, 5};
  // Just two entries, and the matching width list is not set at all. Both are checked below, so
  // lists must keep the length they have in the record.
  attr.__h_block_size_list__ = {8, 16};
  attr.skip_nms = true;
  struct Case {
    DetectionCase inst;
    std::vector<std::vector<uint32_t>> want_shapes;  // of the converted inputs, in order
    // Counts the trailing empty slot as well, so for a fixed image size it is one more than the
    // number of entries in `want_shapes`.
    size_t want_inputs;
  };
  const Case kCases[] = {
      {{"fixed image size, 5 inputs", 5, true, false, false, 1},
       {{1, 8, 8, 16}, {1, 8, 8, 16}, {1, 8, 8, 16}, {12, 1}, {256}},
       6},
      {{"image information, 5 inputs", 5, false, false, false, 1},
       {{1, 8, 8, 16}, {1, 8, 8, 16}, {12, 1}, {256}, {1, 1, 1, 2}},
       5},
      {{"special sort: two outputs", 4, false, true, false, 2}, {{1, 8, 8, 16}, {12, 1}, {256}, {1, 1, 1, 2}}, 4},
      {{"special and stable sort: one output", 3, true, true, true, 1}, {{1, 8, 8, 16}, {12, 1}, {256}}, 4},
  };
  for (const auto& c : kCases) {
    Reverse r;
    auto inst = MakeDetection(c.inst, attr);
    const auto layers = r.converter.BuildDetectionPostProcess(*inst);
    ASSERT_EQ(layers.size(), 1u) << c.inst.name;
    ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::DetectionPostProcess) << c.inst.name;
    const auto& layer = As<qxir::DetectionPostProcessLayer>(layers[0]);
    EXPECT_EQ(layer.name, "dpp") << c.inst.name;
    // An ASSERT because the loop below indexes `input_tensors` up to the length of `want_shapes`;
    // a shorter list has to stop the test before that.
    ASSERT_EQ(layer.input_tensors.size(), c.want_inputs) << c.inst.name;
    for (size_t i = 0; i < c.want_shapes.size(); ++i) {
      ASSERT_NE(layer.input_tensors[i], nullptr) << c.inst.name << ", input " << i;
      EXPECT_EQ(layer.input_tensors[i]->shape, c.want_shapes[i]) << c.inst.name << ", input " << i;
    }
    if (c.inst.image_size_fixed) {
      EXPECT_EQ(layer.input_tensors.back(), nullptr) << c.inst.name;
    }
    ASSERT_EQ(layer.output_tensors.size(), c.inst.outputs) << c.inst.name;
    for (const auto& out : layer.output_tensors)
      EXPECT_EQ(out->shape, (std::vector<uint32_t>{1, 300, 6})) << c.inst.name;
    // The record is the instruction's, field for field.
    EXPECT_EQ(layer.attr.nms_threshold, 77) << c.inst.name;
    EXPECT_EQ(layer.attr.image_h, 512) << c.inst.name;
    // The test sets no width, so 1024 has to come from a default. The same holds for the width
    // block list of five entries of -1 further down.
    EXPECT_EQ(layer.attr.image_w, 1024) << c.inst.name;
    EXPECT_EQ(layer.attr.use_clipping_list, (std::vector<uint8_t>{1, 0, 1})) << c.inst.name;
    EXPECT_EQ(layer.attr.class_num_list, (std::vector<int32_t>{3, 4, 5})) << c.inst.name;
    EXPECT_EQ(layer.attr.__h_block_size_list__, (std::vector<int32_t>{8, 16})) << c.inst.name;
    EXPECT_EQ(layer.attr.__w_block_size_list__, std::vector<int32_t>(5, -1)) << c.inst.name;
    EXPECT_TRUE(layer.attr.skip_nms) << c.inst.name;
    EXPECT_EQ(layer.attr.image_size_fixed, c.inst.image_size_fixed) << c.inst.name;
    EXPECT_EQ(layer.attr.use_special_sort, c.inst.use_special_sort) << c.inst.name;
    EXPECT_EQ(layer.attr.stable_sort, c.inst.stable_sort) << c.inst.name;
  }
}

// The rows make counts wrong one by one, and the last makes two wrong at once to fix which is
// reported first. The record is default-constructed, since its other fields play no part in these
// errors.
TEST(ReverseDetectionBuilderDeathTest, CountErrors) {
  struct Case {
    DetectionCase inst;
    const char* want;
  };
  const Case kCases[] = {
      {{"image information, 3 inputs", 3, false, false, false, 1}, "^ERROR: dpp has 3 inputs, should greater than 3\n"},
      {{"fixed image size, 2 inputs", 2, true, false, false, 1}, "^ERROR: dpp has 2 inputs, should greater than 2\n"},
      {{"image information, 2 inputs", 2, false, false, false, 1}, "^ERROR: dpp has 2 inputs, should greater than 2\n"},
      {{"special sort, one output", 4, true, true, false, 1}, "^ERROR: dpp has 1 outputs, should be 1\n"},
      {{"two outputs without special sort", 4, true, false, false, 2}, "^ERROR: dpp has 2 outputs, should be 1\n"},
      // The output count is checked before the fourth input.
      {{"image information, 3 inputs, 2 outputs", 3, false, false, false, 2},
       "^ERROR: dpp has 2 outputs, should be 1\n"},
  };
  for (const auto& c : kCases) {
    Reverse r;
    auto inst = MakeDetection(c.inst, {});
    EXPECT_EXIT(r.converter.BuildDetectionPostProcess(*inst), ::testing::ExitedWithCode(2), c.want) << c.inst.name;
  }
}

// ---- Deconvolution ----

TensorPtr Int8Weight(const std::string& name, const std::vector<uint32_t>& dims) {
  auto w = InstTensor(name, dims, kTensorWeight);
  // The size is the product of four dimensions, so `dims` must have exactly four entries. The
  // first factor is widened to `size_t`, which carries the whole multiplication out in that type.
  std::vector<int8_t> values(static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3]);
  // Each element holds its own flat index, so after a re-layout the value tells where it came
  // from. The largest weight here has 4 * 3 * 3 * 2 = 72 elements, so the indices fit int8 without
  // wrapping.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i);
  w->SetData(values);
  return w;
}

// A deconvolution over a [1, 4, 4, 2] feature into a [1, 8, 8, 4] output with an int32 bias of 4.
std::shared_ptr<DeconvInst> MakeDeconv(const std::string& name, TensorPtr weight, uint32_t group, bool relu = false,
                                       TensorPtr sumin = nullptr) {
  // The four size pairs are the same for each caller, even for 1x1 weights. The tests below expect
  // {1, 0} as the padding, {1, 1} as the output padding and {2, 3} as the stride; the unequal
  // pairs reveal a swap of height and width.
  auto d = std::make_shared<DeconvInst>(name, InstTensor(name + "_x", {1, 4, 4, 2}), std::move(weight),
                                        InstTensor(name + "_b", {4, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32),
                                        std::move(sumin), InstTensor(name + "_y", {1, 8, 8, 4}), HwPair<uint32_t>{3, 3},
                                        HwPair<int32_t>{1, 0}, HwPair<int32_t>{1, 1}, HwPair<uint32_t>{2, 3}, 4, group,
                                        relu);
  return d;
}

// A weight [N, H, W, C] is expected back as [g * C, H, W, N / g], with kernels and channels
// exchanged inside each group. The test recomputes the source position of every element instead of
// trusting the shape.
TEST(ReverseDeconvBuilderTest, WeightsAreReLaidPerGroup) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dims;
    uint32_t group;
    std::vector<uint32_t> want_shape;
  };
  // For group 1, {6, 1, 1, 2} gives 1 * 2 kernels of 6 channels. For group 2, {4, 3, 3, 2} gives 2
  // * 2 kernels of 4 / 2 = 2 channels, the same shape as before, so there just the data can show
  // that anything moved.
  const Case kCases[] = {
      {"group 1: kernels and channels swap", {6, 1, 1, 2}, 1, {2, 1, 1, 6}},
      {"group 2: swapped within each group", {4, 3, 3, 2}, 2, {4, 3, 3, 2}},
  };
  for (const auto& c : kCases) {
    Reverse r;
    const auto layers = r.converter.BuildDeconv(*MakeDeconv("d", Int8Weight("w", c.dims), c.group));
    ASSERT_EQ(layers.size(), 1u) << c.name;
    const qxir::Tensor& w = *layers[0]->input_tensors[1];
    EXPECT_EQ(w.shape, c.want_shape) << c.name;
    // Element [m * C + i][y][x][k] of the result is element [m * N/g + k][y][x][i] of the source.
    const uint32_t n = c.dims[0], h = c.dims[1], wd = c.dims[2], ch = c.dims[3], per = n / c.group;
    ASSERT_EQ(w.data.size(), static_cast<size_t>(n) * h * wd * ch) << c.name;
    for (uint32_t m = 0; m < c.group; ++m) {
      for (uint32_t i = 0; i < ch; ++i) {
        for (uint32_t y = 0; y < h; ++y) {
          for (uint32_t x = 0; x < wd; ++x) {
            for (uint32_t k = 0; k < per; ++k) {
              // Both lines flatten four indices with the last one running fastest. In the group 2
              // case, m = i = y = x = 0 and k = 1 give position 1 in the result and (1 * 3 * 3) *
              // 2 = 18 in the source.
              const size_t got = (((m * ch + i) * h + y) * wd + x) * per + k;
              const size_t source = (((m * per + k) * h + y) * wd + x) * ch + i;
              EXPECT_EQ(w.data[got], static_cast<int8_t>(source)) << c.name << " at " << got;
            }
          }
        }
      }
    }
  }

  // A weight without 8-bit data keeps its layout.
  Reverse r;
  // Twelve 16-bit values are used for this check, with the same shape as the first 8-bit case,
  // which there does get swapped.
  auto w16 = InstTensor("w16", {6, 1, 1, 2}, kTensorWeight, ELEMENT_TYPE_INT16);
  w16->SetData(std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const auto layers = r.converter.BuildDeconv(*MakeDeconv("d", w16, 1));
  EXPECT_EQ(layers[0]->input_tensors[1]->shape, (std::vector<uint32_t>{6, 1, 1, 2}));
  EXPECT_EQ(layers[0]->input_tensors[1]->GetDataSize<int16_t>(), 12u);
  // Element 1 is still 2. After a swap of kernels and channels it would be the second kernel's
  // first value, 3.
  EXPECT_EQ(layers[0]->input_tensors[1]->GetData<int16_t>()[1], 2);
}

// Two deconvolutions hold the same weight object. The swap must not run again for the second one:
// with group 1 a second swap would undo the first, giving {6, 1, 1, 2} and the values in counting
// order.
TEST(ReverseDeconvBuilderTest, SharedWeightIsReLaidOnce) {
  Reverse r;
  auto weight = Int8Weight("w", {6, 1, 1, 2});
  // Both calls go through the same converter, since the sharing being tested is between builds of
  // one converter.
  const auto first = r.converter.BuildDeconv(*MakeDeconv("d1", weight, 1));
  const auto second = r.converter.BuildDeconv(*MakeDeconv("d2", weight, 1));
  const auto& w = first[0]->input_tensors[1];
  EXPECT_EQ(second[0]->input_tensors[1], w);  // one layer tensor for both holders
  EXPECT_EQ(w->shape, (std::vector<uint32_t>{2, 1, 1, 6}));
  // [n][c] = n * 2 + c of the source, read as [c][n].
  EXPECT_EQ(w->data, (std::vector<int8_t>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
}

// A deconvolution layer has four input slots: feature, weight, bias and sum-in. The test covers
// the plain form, the two ways a fourth instruction input is read, and the split into two layers
// when a ReLU is fused.
TEST(ReverseDeconvBuilderTest, LayerInputsSumInAndFusedRelu) {
  Reverse r;
  // Three inputs: the fourth layer input is empty.
  auto plain = MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 2);
  const auto layers = r.converter.BuildDeconv(*plain);
  ASSERT_EQ(layers.size(), 1u);
  ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::Deconvolution);
  const auto& deconv = As<qxir::DeconvolutionLayer>(layers[0]);
  EXPECT_EQ(deconv.name, "d");
  ASSERT_EQ(deconv.input_tensors.size(), 4u);
  EXPECT_EQ(deconv.input_tensors[0]->shape, (std::vector<uint32_t>{1, 4, 4, 2}));
  EXPECT_EQ(deconv.input_tensors[2]->shape, std::vector<uint32_t>{4});
  // The slot is present but null, so code reading the layer has to test the pointer rather than
  // the length of the list.
  EXPECT_EQ(deconv.input_tensors[3], nullptr);
  EXPECT_EQ(deconv.output_tensors[0]->name, "d_y");
  // These pairs come from `MakeDeconv`, where they are passed in another order: padding, output
  // padding, then stride.
  EXPECT_EQ(deconv.stride, (qxir::SpatialPair{2, 3}));
  EXPECT_EQ(deconv.padding, (qxir::SpatialPair{1, 0}));
  EXPECT_EQ(deconv.output_padding, (qxir::SpatialPair{1, 1}));
  EXPECT_EQ(deconv.dilation, (qxir::SpatialPair{1, 1}));
  EXPECT_FALSE(deconv.enable_rounding);

  // A feature fourth input is the sum-in; a bias-type one is none.
  auto with_sumin = MakeDeconv("s", Int8Weight("ws", {4, 3, 3, 2}), 2, false, InstTensor("sum", {1, 8, 8, 4}));
  const auto summed = r.converter.BuildDeconv(*with_sumin);
  ASSERT_NE(summed[0]->input_tensors[3], nullptr);
  EXPECT_EQ(summed[0]->input_tensors[3]->name, "sum");
  auto bias_fourth = MakeDeconv("b", Int8Weight("wb", {4, 3, 3, 2}), 2, false,
                                InstTensor("extra", {4, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32));
  // The fourth input is dropped without an error here, because its kind is bias and not feature;
  // the slot stays as empty as if nothing had been given.
  const auto unsummed = r.converter.BuildDeconv(*bias_fourth);
  ASSERT_EQ(unsummed[0]->input_tensors.size(), 4u);
  EXPECT_EQ(unsummed[0]->input_tensors[3], nullptr);

  // A fused ReLU: the deconvolution writes a copy of the output, the ReLU reads it.
  auto fused = MakeDeconv("f", Int8Weight("wf", {4, 3, 3, 2}), 2, true);
  // Set on the instruction's output so that the copy placed between the two layers can be checked
  // for it as well.
  fused->outputs[0]->SetShift(3);
  const auto pair = r.converter.BuildDeconv(*fused);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0]->name, "f");
  EXPECT_EQ(pair[1]->name, "f_relu");
  ASSERT_EQ(pair[1]->GetLayerType(), qxir::Layer::Relu);
  const auto& between = pair[0]->output_tensors[0];
  // The intermediate tensor takes the output's name with a suffix. The output itself keeps its
  // name and moves to the ReLU, so later readers that look for `f_y` get the values after the
  // ReLU.
  EXPECT_EQ(between->name, "f_y_without_relu");
  EXPECT_EQ(between->shape, (std::vector<uint32_t>{1, 8, 8, 4}));
  // Four entries of 3, as many as the output has channels, although a single value was set.
  EXPECT_EQ(between->shift, std::vector<int32_t>(4, 3));
  ASSERT_EQ(pair[1]->input_tensors.size(), 1u);
  // Pointer equality: the ReLU must read the very tensor the deconvolution writes, not a second
  // one with the same name and shape.
  EXPECT_EQ(pair[1]->input_tensors[0], between);
  ASSERT_EQ(pair[1]->output_tensors.size(), 1u);
  EXPECT_EQ(pair[1]->output_tensors[0]->name, "f_y");
  EXPECT_NE(pair[1]->output_tensors[0], between);
}

// Setting the quantisation record is what changes the outcome from a plain to a quantised layer;
// the instruction is otherwise built like the ones above. The record's vectors have different
// lengths, so a vector stretched to the channel count would be noticed.
TEST(ReverseDeconvBuilderTest, QuantisedDeconvolutionTakesTheRecordVectors) {
  Reverse r;
  auto inst = MakeDeconv("q", Int8Weight("w", {4, 3, 3, 2}), 2);
  kernel::SQuantiParam q;
  q.bias_left_shift = {1, 2, 3, 4};
  q.output_scale = {100, 200};
  q.accu_right_shift = {5};
  q.output_right_shift = {6, 7};
  q.sumin_left_shift = {8};
  q.sumin_scale = {300};
  // The value 999 is expected in none of the vectors checked below, so it would show up there if
  // this scale were taken for another one.
  q.input_scale = {999};
  inst->SetSQuantiParam(q);
  // Set to true while the layer is expected to report false, so the flag on the instruction is not
  // carried into the quantised layer.
  inst->enable_rounding = true;
  const auto layers = r.converter.BuildDeconv(*inst);
  ASSERT_EQ(layers.size(), 1u);
  ASSERT_EQ(layers[0]->GetLayerType(), qxir::Layer::SDeconvolution);
  const auto& s = As<qxir::SDeconvolutionLayer>(layers[0]);
  EXPECT_EQ(s.name, "q");
  EXPECT_EQ(s.input_tensors.size(), 4u);
  EXPECT_EQ(s.stride, (qxir::SpatialPair{2, 3}));
  EXPECT_EQ(s.padding, (qxir::SpatialPair{1, 0}));
  EXPECT_EQ(s.output_padding, (qxir::SpatialPair{1, 1}));
  EXPECT_EQ(s.bias_left_shift, (std::vector<int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.output_scale, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(s.accu_right_shift, std::vector<int8_t>{5});
  EXPECT_EQ(s.output_right_shift, (std::vector<int8_t>{6, 7}));
  EXPECT_EQ(s.sumin_left_shift, std::vector<int8_t>{8});
  EXPECT_EQ(s.sumin_scale, std::vector<int32_t>{300});
  EXPECT_FALSE(s.enable_rounding);
  EXPECT_EQ(s.dilation, (qxir::SpatialPair{1, 1}));
}

// User-level errors end with exit code 2 and a line starting with ERROR, and are matched with
// EXPECT_EXIT. Broken assumptions print an internal error and are matched with EXPECT_DEATH, which
// accepts any abnormal end.
TEST(ReverseDeconvBuilderDeathTest, CountsGroupsAndTensorsThatDoNotConvert) {
  {
    Reverse r;
    auto inst = MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 2);
    // Leaves the feature and the weight and removes the bias.
    inst->inputs.resize(2);
    EXPECT_EXIT(r.converter.BuildDeconv(*inst), ::testing::ExitedWithCode(2),
                "^ERROR: d has 2 inputs, should larger or equal to 3\n");
  }
  {
    Reverse r;
    auto inst = MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 2);
    inst->outputs.push_back(InstTensor("y2", {1, 8, 8, 4}));
    EXPECT_EXIT(r.converter.BuildDeconv(*inst), ::testing::ExitedWithCode(2), "^ERROR: d has 2 outputs, should be 1\n");
  }
  {
    Reverse r;
    // A zero group count has to be caught before the re-layout, which divides the kernel count by
    // it.
    EXPECT_EXIT(r.converter.BuildDeconv(*MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 0)),
                ::testing::ExitedWithCode(2), "^ERROR: d has group number 0\n");
  }
  {
    Reverse r;
    // Six kernels cannot be shared out evenly among four groups, so no re-laid shape [g * C, H, W,
    // N / g] exists for this weight.
    EXPECT_DEATH(r.converter.BuildDeconv(*MakeDeconv("d", Int8Weight("w", {6, 1, 1, 2}), 4)), "internal error: ");
  }
  {
    Reverse r;
    auto inst = MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 2);
    // Same dimensions and element type as the bias it replaces; the kind alone makes it
    // unacceptable.
    inst->inputs[2] = InstTensor("not_bias", {4, 1, 1, 1}, kTensorLiteral, ELEMENT_TYPE_INT32);
    EXPECT_DEATH(r.converter.BuildDeconv(*inst), "internal error: \n");
  }

  struct Case {
    const char* name;
    size_t input;  // the input made null; 4 stands for the output
    const char* want;
  };
  const Case kCases[] = {
      {"feature", 0, "^ERROR: d cannot convert input feature\n"},
      {"weight", 1, "^ERROR: d cannot convert weight\n"},
      {"bias", 2, "^ERROR: d cannot convert bias\n"},
      {"sum-in", 3, "^ERROR: d cannot convert sumin\n"},
      {"output", 4, "^ERROR: d cannot convert output feature\n"},
  };
  for (const auto& c : kCases) {
    Reverse r;
    // Built with a sum-in so that `inputs[3]` exists; each row then empties one tensor and leaves
    // the others valid, which ties the message to that tensor.
    auto inst = MakeDeconv("d", Int8Weight("w", {4, 3, 3, 2}), 2, false, InstTensor("sum", {1, 8, 8, 4}));
    if (c.input == 4) {
      inst->outputs[0] = nullptr;
    } else {
      inst->inputs[c.input] = nullptr;
    }
    EXPECT_EXIT(r.converter.BuildDeconv(*inst), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

// A deconvolution layer through both conversions comes back with the weights it had.
TEST(ReverseDeconvBuilderTest, DeconvolutionRoundTripsThroughBothConversions) {
  // The weights are in the layer's layout here: the first dimension equals the feature's channels.
  // In the second row, 4 output channels over a last weight dimension of 2 make two groups.
  struct Case {
    const char* name;
    std::vector<uint32_t> weight, feature, output;
  };
  const Case kCases[] = {
      {"one group", {2, 3, 3, 3}, {1, 8, 8, 2}, {1, 16, 16, 3}},
      {"two groups", {4, 3, 3, 2}, {1, 8, 8, 4}, {1, 16, 16, 4}},
  };
  for (const auto& c : kCases) {
    auto weight = Weight("w", c.weight);
    // The weights have 54 and 72 elements, so every value differs and an element that ends in the
    // wrong place cannot go unnoticed.
    for (size_t i = 0; i < weight->data.size(); ++i) weight->data[i] = static_cast<int8_t>(i);
    // Bias and sum-in are left null, so this also takes a deconvolution without a bias through
    // both directions.
    auto layer = MakeLayer<qxir::DeconvolutionLayer>("d", {Feature("x", c.feature), weight, nullptr, nullptr},
                                                     {Feature("y", c.output)});
    layer->stride = {2, 2};
    layer->padding = {1, 1};
    const auto insts = ConvertQxirModel({layer});
    ASSERT_EQ(insts.size(), 1u) << c.name;
    // Uses the full `Convert` on the produced instructions instead of a single builder, so the
    // weight passes the same route as in a whole model. The first conversion swaps its layout and
    // this one has to swap it back.
    ConvertIR back(insts);
    const auto rebuilt = back.Convert();
    ASSERT_EQ(rebuilt.size(), 1u) << c.name;
    ASSERT_EQ(rebuilt[0]->GetLayerType(), qxir::Layer::Deconvolution) << c.name;
    EXPECT_EQ(rebuilt[0]->input_tensors[1]->shape, weight->shape) << c.name;
    EXPECT_EQ(rebuilt[0]->input_tensors[1]->data, weight->data) << c.name;
    EXPECT_EQ(As<qxir::DeconvolutionLayer>(rebuilt[0]).stride, (qxir::SpatialPair{2, 2})) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
