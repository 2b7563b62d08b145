// Tensor conversion both ways: element type tables, roles, quantisation, data, the cache, and
// the checks with their messages.
#include <gtest/gtest.h>

#include <cmath>

#include "compiler/convert/convert_ir.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Converts layer tensors to instruction tensors through Convert, and instruction tensors back
// through ConvertTensorBack, checking type codes, shapes, quantisation and data on the way.
// Convert keeps one converter for the whole run, while the reverse tests make their own
// ReverseFixture. A converter caches what it has converted, so a second call with the same tensor
// returns the first result whatever role it names. Bad user input is expected to end with exit
// code 2, internal errors just to die with their text.
struct ConverterFixture {
  Layers layers;
  ConvertQXIR converter{layers};
};

// The converter is made on the first call and never deleted, so its cache outlives the single
// test. Pass a new tensor wherever a new conversion is wanted. Empty dims leave the mapping of
// axes to the role.
std::shared_ptr<Tensor> Convert(const LayerTensor& t, TensorRole role, const std::vector<uint32_t>& dims = {}) {
  static ConverterFixture* f = new ConverterFixture;
  return ConvertTensor(f->converter, t, role, dims);
}

// Codes 5 to 10 are numbered differently on the two sides: layer code 5 is instruction code 7, and
// layer code 9 is instruction code 5. The others are equal, so a conversion that passed the number
// through would fail only on those six.
TEST(TensorConversionTest, ElementTypesMapBothWays) {
  struct Case {
    int32_t layer;
    uint32_t inst;
  };
  const Case kCases[] = {{1, 1}, {2, 2},  {3, 3},   {4, 4},   {5, 7},   {6, 8},   {7, 9},   {8, 10},
                         {9, 5}, {10, 6}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}, {16, 16}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ToInstElementType(c.layer, "t"), c.inst) << "layer code " << c.layer;
    EXPECT_EQ(ToQxirElementType(c.inst), c.layer) << "inst code " << c.inst;
  }
}

TEST(TensorConversionDeathTest, ElementTypeErrors) {
  // 17 is not a known code at all, whereas 0 is known but cannot be converted; that second message
  // also names the tensor.
  EXPECT_EXIT(ToInstElementType(17, "t"), ::testing::ExitedWithCode(2), "ERROR: unknown qxir tensor element type 17\n");
  EXPECT_EXIT(ToInstElementType(0, "t"), ::testing::ExitedWithCode(2),
              "ERROR: cannot convert tensor t with element type 0\n");
  EXPECT_EXIT(ToQxirElementType(ELEMENT_TYPE_BOOL8), ::testing::ExitedWithCode(2),
              "ERROR: unknown qxir tensor element type bool8\n");
  auto f64 = Feature("d", {1, 4}, qxir::Tensor::F64);
  EXPECT_DEATH(Convert(f64, FEATURE), "unreachable code: .*should not come here, need specialization");
  auto u64 = Feature("u", {1, 4}, qxir::Tensor::UINT64);
  EXPECT_DEATH(Convert(u64, FEATURE), "unreachable code: .*should not come here, need specialization");
}

TEST(TensorConversionTest, FourBitValuesAreTakenFromTheLowBits) {
  auto i4 = Feature("i4", {1, 3}, qxir::Tensor::INT4);
  // One value per byte, sign-extended from bit 3: 0x07 stays 7, 0x08 becomes 8 - 16 = -8 and 0x0F
  // becomes 15 - 16 = -1.
  i4->data = {0x07, 0x08, 0x0F};
  EXPECT_EQ(Convert(i4, FEATURE)->GetData<int4>(), (std::vector<int4>{{7}, {-8}, {-1}}));
  auto u4 = Feature("u4", {1, 1}, qxir::Tensor::UINT4);
  // The high four bits are dropped, which leaves 7. The cast is needed because 0xF7 is 247, too
  // large for int8_t inside braces.
  u4->data = {static_cast<int8_t>(0xF7)};
  EXPECT_EQ(Convert(u4, FEATURE)->GetData<uint4>(), (std::vector<uint4>{{7}}));
}

// Scales that count as equal shrink to a single entry, the first one. Near 0.5 neighbouring floats
// are 2^-24 apart, so the first case uses the closest pair there is; at 2^-23, two steps away,
// both scales are kept.
TEST(TensorConversionTest, ScalesCloserThanTheThresholdAreOneScale) {
  struct Case {
    const char* name;
    std::vector<float> scales;
    std::vector<float> want;
  };
  const Case kCases[] = {
      {"2^-24 apart", {0.5f, 0.5f + std::ldexp(1.0f, -24)}, {0.5f}},
      {"2^-23 apart", {0.5f, 0.5f + std::ldexp(1.0f, -23)}, {0.5f, 0.5f + std::ldexp(1.0f, -23)}},
      {"different", {0.5f, 0.25f}, {0.5f, 0.25f}},
  };
  for (const auto& c : kCases) {
    auto t = Feature(c.name, {1, 2});
    t->scale = c.scales;
    auto out = Convert(t, FEATURE);
    EXPECT_TRUE(out->attributes->use_scale) << c.name;
    EXPECT_EQ(out->attributes->scales, c.want) << c.name;
  }
}

// The mapper names, for each entry of the shape, the one of four axes it belongs to. A fifth
// leading entry shares axis 0, both entries of a channel table lie on axis 3, and a box leaves out
// axis 1. The shape itself is kept as given for every role in the table.
TEST(TensorConversionTest, RolesGiveKindAndMapper) {
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    TensorRole role;
    int32_t kind;
    std::vector<int32_t> mapper;
  };
  const Case kCases[] = {
      {"feature", {1, 8, 8, 16}, FEATURE, kTensorFeature, {0, 1, 2, 3}},
      {"five-entry feature", {1, 2, 8, 8, 16}, FEATURE, kTensorFeature, {0, 0, 1, 2, 3}},
      {"bias", {64}, BIAS, kTensorBias, {0}},
      {"channel table", {4, 8}, CHANNEL_TABLE, kTensorLiteral, {3, 3}},
      {"2-D box", {2, 3}, BOX, kTensorFeature, {2, 3}},
      {"3-D box", {1, 2, 3}, BOX, kTensorFeature, {0, 2, 3}},
  };
  for (const auto& c : kCases) {
    auto out = Convert(Feature(c.name, c.shape), c.role);
    EXPECT_EQ(out->GetTensorType(), c.kind) << c.name;
    EXPECT_EQ(out->attributes->real_dim_mapper, c.mapper) << c.name;
    EXPECT_EQ(out->attributes->real_dim_vector, c.shape) << c.name;
  }
  EXPECT_DEATH(Convert(Feature("b2", {1, 64}), BIAS), "internal error: only 1D bias is supported");
  EXPECT_DEATH(Convert(Feature("box4", {1, 1, 2, 3}), BOX), "internal error: only 2D or 3D bbox is supported");
  // A literal needs its values at conversion time. The question mark is escaped because the text
  // is matched as a regular expression.
  EXPECT_DEATH(Convert(Feature("lit", {4}), LITERAL), "internal error: LITERAL no data, do you want FEATURE\\?");
}

TEST(TensorConversionTest, ShiftsQuantisationAndCache) {
  auto t = Feature("q", {1, 1, 1, 3});
  // Three shifts for three channels, not all equal, so they are kept one by one and the tensor is
  // marked as quantised per channel.
  t->shift = {3, 3, 4};
  t->annotation = "note";
  t->is_model_output = true;
  t->data = {1, 2, 3};
  auto out = Convert(t, FEATURE);
  EXPECT_EQ(out->attributes->shifts, (std::vector<int8_t>{3, 3, 4}));
  EXPECT_TRUE(out->attributes->per_channel_quanti);
  // Data makes the difference: the same FEATURE role without data gives kTensorFeature.
  EXPECT_EQ(out->GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(out->attributes->annotation, "note");
  EXPECT_TRUE(out->IsModelOutput());
  EXPECT_EQ(out->GetData<int8_t>(), (std::vector<int8_t>{1, 2, 3}));
  // Cached: another role returns the same tensor; dims re-dimension it in place.
  EXPECT_EQ(Convert(t, WEIGHT), out);
  EXPECT_EQ(Convert(t, FEATURE, {0, 0, 0, 3}), out);
  // The dims become the mapper as they are, replacing {0, 1, 2, 3}. The change is visible through
  // out because it is the cached tensor itself.
  EXPECT_EQ(out->attributes->real_dim_mapper, (std::vector<int32_t>{0, 0, 0, 3}));
}

TEST(TensorConversionDeathTest, ShiftOutsideInt8IsTheUsersError) {
  auto t = Feature("big", {1, 4});
  // int8 ends at 127, and the value is refused, not cut down to fit.
  t->shift = {300};
  EXPECT_EXIT(Convert(t, FEATURE), ::testing::ExitedWithCode(2), "ERROR: shift 300 of tensor big does not fit int8\n");
}

// ---- Back ----

struct ReverseFixture {
  // Must come before converter, which is initialised from it.
  std::vector<std::shared_ptr<Inst>> insts;
  ConvertIR converter{insts};
};

// Makes a tensor as an instruction would hold it. Shifts, data and the output mark are added by
// the tests that need them.
std::shared_ptr<Tensor> InstTensor(const std::string& name, std::vector<uint32_t> dims, int32_t kind = kTensorFeature,
                                   uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

TEST(ReverseTensorConversionTest, ShapeShiftsDataAndCache) {
  ReverseFixture f;
  auto bias = InstTensor("b", {64, 1, 1, 1}, kTensorBias, ELEMENT_TYPE_INT32);
  // A bias is stored with four dimensions and goes back with one: the trailing 1s are dropped.
  EXPECT_EQ(ConvertTensorBack(f.converter, bias, BIAS)->shape, (std::vector<uint32_t>{64}));
  auto feature = InstTensor("f", {1, 16, 16, 8});
  feature->SetShift(5);
  feature->SetAsModelOutput();
  auto back = ConvertTensorBack(f.converter, feature, FEATURE);
  EXPECT_EQ(back->shape, (std::vector<uint32_t>{1, 16, 16, 8}));
  // The single shift 5 comes back once per channel, eight times for a last dimension of 8.
  EXPECT_EQ(back->shift, std::vector<int32_t>(8, 5));
  EXPECT_TRUE(back->is_model_output);
  // The cached result is returned before the role matters; as a bias this shape would be refused,
  // since its later dimensions are not 1.
  EXPECT_EQ(ConvertTensorBack(f.converter, feature, BIAS), back);
  auto i4 = InstTensor("i4", {1, 1, 1, 2}, kTensorFeature, ELEMENT_TYPE_INT4);
  i4->SetData(std::vector<int4>{{-1}, {7}});
  // Four-bit values come back one per byte with their sign, so -1 stays -1 and does not turn into
  // 15.
  EXPECT_EQ(ConvertTensorBack(f.converter, i4, FEATURE)->data, (std::vector<int8_t>{-1, 7}));
  // A single null tensor is passed through as null, while a null inside a list is an error.
  EXPECT_EQ(ConvertTensorBack(f.converter, nullptr, FEATURE), nullptr);

  auto third = InstTensor("third", {1, 1, 1, 1}, kTensorWeight);
  auto listed = ConvertTensorsBack(f.converter, {InstTensor("l0", {1, 1, 1, 1}), InstTensor("l1", {1, 1, 1, 1}), third},
                                   {FEATURE, BIAS}, "layer");
  EXPECT_EQ(listed[2]->shape, (std::vector<uint32_t>{1}));  // the last role, BIAS, serves the third
}

TEST(ReverseTensorConversionDeathTest, Failures) {
  ReverseFixture f;
  // The last dimension is 2, and a bias can drop only dimensions of size 1.
  EXPECT_DEATH(ConvertTensorBack(f.converter, InstTensor("b", {64, 1, 1, 2}, kTensorBias, ELEMENT_TYPE_INT32), BIAS),
               "internal error: this dim not be used to convert, it can only be 1");
  EXPECT_EXIT(
      ConvertTensorBack(f.converter, InstTensor("b8", {1, 1, 1, 1}, kTensorFeature, ELEMENT_TYPE_BOOL8), FEATURE),
      ::testing::ExitedWithCode(2), "ERROR: unknown qxir tensor element type bool8\n");
  EXPECT_EXIT(ConvertTensorsBack(f.converter, {InstTensor("a", {1, 1, 1, 1}), nullptr}, {FEATURE}, "L"),
              ::testing::ExitedWithCode(2), "ERROR: converting a nullptr of Tensor, that should not be nullptr in L\n");
  // An empty tensor list is refused as an internal error, even with a role given.
  EXPECT_DEATH(ConvertTensorsBack(f.converter, {}, {FEATURE}, "L"), "internal error: \n");
}

// uint64, float64 and the 1- and 2-bit types have no storage of their own: such a tensor converts
// while it holds no data, and data left behind in another type's storage is refused.
TEST(ReverseTensorConversionTest, TypesWithoutStorageConvertWithoutData) {
  ReverseFixture f;
  for (const uint32_t type : {ELEMENT_TYPE_FLOAT64, ELEMENT_TYPE_INT1, ELEMENT_TYPE_UINT64, ELEMENT_TYPE_UINT2}) {
    auto t = InstTensor("t", {1, 2, 2, 4}, kTensorFeature, type);
    auto back = ConvertTensorBack(f.converter, t, FEATURE);
    // The type is still carried over, although there is no data to go with it.
    EXPECT_EQ(back->element_type, ToQxirElementType(type));
    EXPECT_TRUE(back->data.empty());
  }
}

TEST(ReverseTensorConversionDeathTest, TypesWithoutStorageRefuseLeftOverData) {
  ReverseFixture f;
  auto t = InstTensor("w64", {1, 1, 1, 2}, kTensorWeight, ELEMENT_TYPE_INT8);
  t->SetData(std::vector<int8_t>{1, 2});
  // The type is changed after SetData, so the two int8 values remain in the int8 storage under a
  // float64 label.
  t->attributes->element_type = ELEMENT_TYPE_FLOAT64;
  EXPECT_EXIT(ConvertTensorBack(f.converter, t, WEIGHT), ::testing::ExitedWithCode(2),
              "ERROR: cannot convert tensor w64 with element type float64\n");
}

}  // namespace
}  // namespace qxdk
