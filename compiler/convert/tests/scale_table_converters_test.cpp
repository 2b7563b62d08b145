// SLut, SCorrelation, LinearPolynomial, Shuffle and SGemm: what reaches the instruction and its
// quantisation record, and the refusals in their order.
#include <gtest/gtest.h>

#include "common/lut_attr.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Converts table, correlation, polynomial, shuffle and matrix-product layers one at a time and
// checks which values reach the instruction and its record. The tests share one path: build a
// layer with named inputs and outputs, call its Convert function, and down-cast the first
// instruction. Refusals exit the process and are matched in a child, with status 2 for messages
// that begin with ERROR and status 1 for those that begin with unsupported model. Where a layer
// breaks several rules at once, the expected message also fixes the order of the checks.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

TEST(SLutConverterTest, FitParametersAndTables) {
  Model r;
  auto layer = MakeLayer<qxir::SLutLayer>("sl", {F("a")}, {F("o")});
  // Parameters are narrowed to 16 bits without a refusal: 70000 - 65536 = 4464. Table values
  // outside the range are refused instead, as the end of this test shows.
  layer->attr.dense.k = 70000;  // low 16 bits: 4464
  layer->attr.xmax.neg_k = -2;
  layer->attr.symmetry_b = 9;
  // These are the two ends of the int16 range, and both must pass unchanged.
  layer->attr.sparse_table = {32767, -32768};
  layer->attr.dense_table = {1, 2, 3};
  layer->attr.enable_rounding = true;
  const InstList list = ConvertSLut(r.converter, *layer);
  const auto& inst = dynamic_cast<const LutInst&>(*list.at(0));
  // The instruction holds its table attributes through a base pointer. The cast checks that the Z9
  // form was built and gives null otherwise.
  const auto* attr = dynamic_cast<const lut::LutAttrForZ9*>(inst.lut_attr.get());
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->dense_k, 4464);
  EXPECT_EQ(attr->xmax_neg_k, -2);
  EXPECT_EQ(attr->symmetry_b, 9);
  EXPECT_EQ(attr->sparse_table, (std::vector<int16_t>{32767, -32768}));
  EXPECT_EQ(attr->dense_table, (std::vector<int16_t>{1, 2, 3}));
  EXPECT_TRUE(attr->enable_rounding);
  // Symmetry was never enabled on the layer, so setting symmetry_b alone must not switch it on.
  EXPECT_FALSE(attr->enable_symmetry);

  // The tables are checked before the counts, the sparse one first.
  auto bad = MakeLayer<qxir::SLutLayer>("sl2", {F("a"), F("b")}, {F("o")});
  // The layer breaks three rules: both tables are out of range and it has one input too many.
  // Clearing one table at a time uncovers the next refusal, which proves the order. The clearing
  // happens in the parent process, so each later child starts from the changed layer.
  bad->attr.sparse_table = {40000};
  bad->attr.dense_table = {-40000};
  EXPECT_EXIT(ConvertSLut(r.converter, *bad), ::testing::ExitedWithCode(2),
              "^ERROR: Sparse table value 40000 is out of int16 range\n");
  bad->attr.sparse_table.clear();
  EXPECT_EXIT(ConvertSLut(r.converter, *bad), ::testing::ExitedWithCode(2),
              "^ERROR: Dense table value -40000 is out of int16 range\n");
  bad->attr.dense_table.clear();
  EXPECT_EXIT(ConvertSLut(r.converter, *bad), ::testing::ExitedWithCode(2), "^ERROR: sl2 has 2 inputs, should be 1\n");
}

// A 1x1 kernel takes the first entry of accu_right_shift as its intermediate shift, and the 3x3
// kernel takes inter_right_shift.
TEST(SCorrelationConverterTest, IntermediateShift) {
  struct Case {
    const char* name;
    uint32_t kernel;
    std::vector<int8_t> accu;
    uint32_t want;
  };
  // index_value is unsigned, so a shift of -3 is stored as 2^32 - 3 = 4294967293. The entries -3
  // and 5 differ so that taking the wrong one shows.
  const Case kCases[] = {{"1x1 takes the accumulator shift", 1, {-3, 5}, static_cast<uint32_t>(-3)},
                         {"3x3 takes its own", 3, {-3, 5}, 6}};
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::SCorrelation>("sc", {F("a"), F("b")}, {Feature("o", {1, 8, 8, 81})});
    layer->kernel_size = c.kernel;
    layer->inter_right_shift = 6;
    layer->accu_right_shift = c.accu;
    layer->output_scale = {3};
    layer->output_right_shift = {4};
    const InstList list = ConvertSCorrelation(r.converter, *layer);
    const auto& inst = dynamic_cast<const CorrelationInst&>(*list.at(0));
    EXPECT_EQ(inst.index_value, c.want) << c.name;
    EXPECT_EQ(inst.kernel_size, c.kernel) << c.name;
    ASSERT_NE(inst.sq_param, nullptr) << c.name;
    // Taking the first entry as the intermediate shift does not consume it: the record still has
    // the full list, in both cases.
    EXPECT_EQ(inst.sq_param->accu_right_shift, c.accu) << c.name;
    EXPECT_EQ(inst.sq_param->output_scale, std::vector<int32_t>{3}) << c.name;
  }
  Model r;
  // A 1x1 kernel depends on the first accumulator shift, and an empty list has none to give. The
  // conversion must end with a message that names the list.
  auto empty = MakeLayer<qxir::SCorrelation>("sc0", {F("a"), F("b")}, {F("o")});
  empty->kernel_size = 1;
  EXPECT_EXIT(ConvertSCorrelation(r.converter, *empty), ::testing::ExitedWithCode(2),
              "^ERROR: layer \"sc0\": accu_right_shift is empty: ");
  // The lists of this layer are empty too, so the message shows that the input count is checked
  // before the record.
  auto three = MakeLayer<qxir::SCorrelation>("sc3", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EXIT(ConvertSCorrelation(r.converter, *three), ::testing::ExitedWithCode(2),
              "^ERROR: sc3 has 3 inputs, should be 2\n");
}

TEST(PolynomialShuffleConverterTest, FieldsAndCounts) {
  Model r;
  auto two = MakeLayer<qxir::LinearPolynomial>("lp", {F("a"), F("b")}, {F("o")});
  EXPECT_EXIT(ConvertLinearPolynomial(r.converter, *two), ::testing::ExitedWithCode(2),
              "^ERROR: lp has 2 inputs, should be 3\n");
  auto shuffle = MakeLayer<qxir::ShuffleLayer>("sh", {Feature("a", {1, 4, 4, 4})}, {Feature("o", {1, 4, 4, 4})});
  // A reversed order is used because an identity index would look the same if the conversion
  // sorted or rebuilt it.
  shuffle->shuffle_index = {3, 2, 1, 0};
  const InstList list = ConvertShuffle(r.converter, *shuffle);
  EXPECT_EQ(dynamic_cast<const ShuffleInst&>(*list.at(0)).shuffle_index_, (std::vector<int32_t>{3, 2, 1, 0}));
}

TEST(PolynomialShuffleConverterTest, ShuffleIndexOfAnotherChannelCountIsRefused) {
  struct Case {
    const char* name;
    std::vector<int32_t> index;
    const char* message;
  };
  // A valid index has exactly 4 entries, each from 0 to 3. The first two rows break the length,
  // the last two have the right length and break the range, just above it with 4 and just below it
  // with -1.
  const Case kCases[] = {
      {"one entry for four channels",
       {0},
       "^unsupported model: layer \"sh\": its shuffle_index has 1 entry, but a channel shuffle takes one for each "
       "of the 4 input channels\n"},
      {"five entries",
       {0, 1, 2, 3, 0},
       "^unsupported model: layer \"sh\": its shuffle_index has 5 entries, but a channel shuffle takes one for each "
       "of the 4 input channels\n"},
      {"channel past the last",
       {0, 1, 4, 2},
       "^unsupported model: layer \"sh\": its shuffle_index names channel 4, which is not one of the 4 input "
       "channels\n"},
      {"negative channel",
       {0, -1, 2, 3},
       "^unsupported model: layer \"sh\": its shuffle_index names channel -1, which is not one of the 4 input "
       "channels\n"},
  };
  for (const Case& c : kCases) {
    Model r;
    auto shuffle = MakeLayer<qxir::ShuffleLayer>("sh", {Feature("a", {1, 4, 4, 4})}, {Feature("o", {1, 4, 4, 4})});
    shuffle->shuffle_index = c.index;
    // The status is 1, not the 2 of a wrong input count: the layer is well formed but has no
    // supported conversion.
    EXPECT_EXIT(ConvertShuffle(r.converter, *shuffle), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

TEST(SGemmConverterTest, QuantisationRecord) {
  using Shifts = std::vector<int8_t>;
  using Scales = std::vector<int32_t>;
  struct Case {
    const char* name;
    uint32_t channels;
    qxir::Tensor::element_type_t type;
    Scales scale;
    Shifts accu;
    Scales want_scale;
    Shifts want_accu;
  };
  // Empty lists into int8 become a scale of 1 and a shift of 0 for each of the 64 channels, while
  // int32 leaves both lists empty. A list need not match the channel count if its entries are
  // equal: three sevens become 16 sevens.
  const Case kCases[] = {
      {"int8, empty lists", 64, qxir::Tensor::INT8, {}, {}, Scales(64, 1), Shifts(64, 0)},
      {"int32, empty lists", 64, qxir::Tensor::INT32, {}, {}, {}, {}},
      {"one repeated scale", 16, qxir::Tensor::INT8, {7, 7, 7}, {2}, Scales(16, 7), Shifts(16, 2)},
  };
  for (const auto& c : kCases) {
    Model r;
    // The shapes form a matrix product, 4 x 8 by 8 x channels giving 4 x channels, so the last
    // dimension sets the length of the filled lists.
    auto layer = MakeLayer<qxir::SGemmLayer>("sg", {Feature("a", {1, 1, 4, 8}), Feature("b", {1, 1, 8, c.channels})},
                                             {Feature("o", {1, 1, 4, c.channels}, c.type)});
    layer->alpha_ = 1;
    layer->enable_rounding_ = false;
    layer->output_scale_ = c.scale;
    layer->accu_right_shift_ = c.accu;
    const InstList list = ConvertSGemm(r.converter, *layer);
    const auto& g = dynamic_cast<const GemmInst&>(*list.at(0));
    EXPECT_FALSE(g.gemm_flag_) << c.name;
    ASSERT_NE(g.sq_param, nullptr) << c.name;
    // The layer sets none of the lists compared with these zeros. They are filled to the channel
    // count even for int32, where the scale and accumulator lists stay empty.
    const Shifts zeros(c.channels, 0);
    EXPECT_EQ(g.sq_param->output_scale, c.want_scale) << c.name;
    EXPECT_EQ(g.sq_param->accu_right_shift, c.want_accu) << c.name;
    EXPECT_EQ(g.sq_param->output_right_shift, zeros) << c.name;
    EXPECT_EQ(g.sq_param->bias_left_shift, zeros) << c.name;
    EXPECT_EQ(g.sq_param->sumin_left_shift, zeros) << c.name;
    EXPECT_EQ(g.sq_param->sumin_scale, Scales(c.channels, 0)) << c.name;
  }
  Model r;
  auto vector = MakeLayer<qxir::SGemmLayer>("sgv", {Feature("a", {1, 1, 4, 8}), Feature("b", {1, 1, 8, 16})},
                                            {Feature("o", {1, 1, 4, 16})});
  vector->alpha_ = 1;
  // Two different shifts cannot be reduced to one value, unlike the repeated scale above, so the
  // layer is refused.
  vector->accu_right_shift_ = {3, 4};
  EXPECT_EXIT(ConvertSGemm(r.converter, *vector), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"sgv\": accu_right_shift differs by channel, and a scale-quantised matrix "
              "product applies one for all channels\n");
  // The two inputs are a valid count; it is the second output that is refused.
  auto two = MakeLayer<qxir::SGemmLayer>("sg2", {F("a"), F("b")}, {F("o"), F("p")});
  EXPECT_EXIT(ConvertSGemm(r.converter, *two), ::testing::ExitedWithCode(2),
              "^ERROR: sg2 has 2 outputs, should be 1\n");
}

}  // namespace
}  // namespace qxdk
