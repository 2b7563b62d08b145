// The exponent table of the first-generation softmax.
#include <gtest/gtest.h>

#include <numeric>

#include "inst/lut_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// The number of shifts also sets the number of channels. An empty table asks the pass to compute
// one from the input shift; a filled table asks it to classify the given values.
std::shared_ptr<SoftmaxOutputInst> MakeSoftmax(uint32_t element_type, std::vector<int8_t> shifts,
                                               std::vector<int32_t> table = {}) {
  // Reads the size of `shifts` before the next line moves the vector away.
  auto in = MakeFeature("sm_in", {1, 2, 2, static_cast<uint32_t>(shifts.size())}, element_type);
  in->SetShifts(std::move(shifts));
  auto softmax = std::make_shared<SoftmaxOutputInst>("sm", std::vector<std::shared_ptr<Tensor>>{in},
                                                     std::vector<std::shared_ptr<Tensor>>{MakeFeature("sm_out")});
  softmax->exp_table_ = std::move(table);
  return softmax;
}

// Runs the pass to its fixed point and checks that it never counts a change.
void RunExpTable(uint32_t march, const std::shared_ptr<SoftmaxOutputInst>& softmax) {
  PassFixture f(march, {softmax});
  pass::PassList passes{std::make_shared<pass::PassSetSoftmaxExpTable>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // The pass writes its results into the softmax itself without counting a change, so callers read
  // them from the object they passed in.
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->num_runs_, 2u) << "one sweep of a pass run twice";
}

// Entry k stands for the input difference k - 255 and holds 64 * exp(difference / 2^shift),
// rounded. With shift 4, difference -1 gives 64 * exp(-1/16) = 60.1, stored as 60. With shift 0 it
// gives 64 * exp(-1) = 23.5, stored as 24. The factor 64 is 2^6, which matches the exponent shift
// of 6.
TEST(PassSetSoftmaxExpTableTest, ComputesTheTableFromTheInputShift) {
  struct Case {
    const char* name;
    int8_t shift;
    std::vector<int32_t> tail;
    // For shift 4, difference -77 gives 0.52, which rounds to 1, and -78 gives 0.49, which rounds
    // to 0.
    int first_non_zero;  // input difference of the first entry above 0
  };
  const Case kCases[] = {
      {"shift 4", 4, {47, 50, 53, 56, 60, 64}, -77},
      {"shift 0", 0, {1, 3, 9, 24, 64}, -4},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // The three shifts are equal because one table serves all channels; different shifts are
      // refused when the table has to be computed.
      auto softmax = MakeSoftmax(ELEMENT_TYPE_INT8, {c.shift, c.shift, c.shift});
      RunExpTable(march, softmax);
      const std::vector<int32_t>& table = softmax->exp_table_;
      ASSERT_EQ(table.size(), 256u) << c.name;
      EXPECT_EQ(std::vector<int32_t>(table.end() - static_cast<std::ptrdiff_t>(c.tail.size()), table.end()), c.tail)
          << c.name;
      const auto first = std::find_if(table.begin(), table.end(), [](int32_t v) { return v != 0; });
      // Index 255 is difference 0, so a first non-zero entry at index 178 means -77.
      EXPECT_EQ(static_cast<int>(first - table.begin()) - 255, c.first_non_zero) << c.name;
      EXPECT_TRUE(std::is_sorted(table.begin(), table.end())) << c.name;
      EXPECT_EQ(softmax->exp_shift_, 6) << c.name;
      // The same type as a given table that fits int8: the computed values lie between 0 and 64.
      EXPECT_EQ(softmax->exp_table_type_, 1) << c.name;
      EXPECT_EQ(softmax->exp_sum_offset_, 0) << c.name;
      EXPECT_EQ(softmax->exp_value_offset_, 0) << c.name;

      // A second run finds the type set and leaves the table alone.
      const std::vector<int32_t> before = table;
      RunExpTable(march, softmax);
      EXPECT_EQ(softmax->exp_table_, before) << c.name;
    }
  }
}

// A given table may have any of these lengths; its values alone decide the type. 0..200 does not
// fit int8, so 128 is taken off each value, which leaves -128..72. The offsets record what must be
// added back: 128 for one value and 128 * 3 = 384 for a sum over 3 channels.
TEST(PassSetSoftmaxExpTableTest, ClassifiesAGivenTable) {
  std::vector<int32_t> unsigned_table(201);
  std::iota(unsigned_table.begin(), unsigned_table.end(), 0);
  std::vector<int32_t> shifted(201);
  std::iota(shifted.begin(), shifted.end(), -128);
  std::vector<int32_t> signed_table(106);
  std::iota(signed_table.begin(), signed_table.end(), -5);
  struct Case {
    const char* name;
    std::vector<int32_t> table;
    std::vector<int32_t> want;
    int32_t type;
    int32_t sum_offset;
    int32_t value_offset;
  };
  const Case kCases[] = {
      {"0..200 is uint8", unsigned_table, shifted, 7, 128 * 3, 128},
      {"-5..100 is int8", signed_table, signed_table, 1, 0, 0},
      {"0..127 is int8", {0, 64, 127}, {0, 64, 127}, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    // The channel shifts differ, which is accepted here because the table is given and need not be
    // computed from them.
    auto softmax = MakeSoftmax(ELEMENT_TYPE_INT8, {1, 2, 3}, c.table);
    RunExpTable(kMarchQ7A, softmax);
    EXPECT_EQ(softmax->exp_table_, c.want) << c.name;
    EXPECT_EQ(softmax->exp_table_type_, c.type) << c.name;
    EXPECT_EQ(softmax->exp_sum_offset_, c.sum_offset) << c.name;
    EXPECT_EQ(softmax->exp_value_offset_, c.value_offset) << c.name;
    // Stays 0 for a given table; a computed one sets it to 6.
    EXPECT_EQ(softmax->exp_shift_, 0) << c.name;
    // A second run must not shift the stored values again.
    RunExpTable(kMarchQ7A, softmax);
    EXPECT_EQ(softmax->exp_table_, c.want) << c.name << ", second run";
  }
}

// The CPU division adds the uint8 table's 128 back to each numerator and, once per value, to the
// sum of a row: a position's 3 channels, or the whole 2 x 2 x 3 map.
TEST(PassSetSoftmaxExpTableTest, AUint8TableGivesTheDivisionItsOffsets) {
  for (bool preserve_shape : {true, false}) {
    // The value 200 alone makes this a uint8 table. The sum offset is then 128 * 3 = 384 for a sum
    // per position, or 128 * 12 = 1536 for one over the whole map.
    auto softmax = MakeSoftmax(ELEMENT_TYPE_INT8, {1, 2, 3}, {0, 200});
    softmax->preserve_shape_ = preserve_shape;
    RunExpTable(kMarchQ7, softmax);
    EXPECT_EQ(softmax->softmax_param_b_, preserve_shape ? 128 * 3 : 128 * 12) << preserve_shape;
    EXPECT_EQ(softmax->softmax_param_c_, 128) << preserve_shape;
  }
  // -5 and 100 both fit int8, so nothing was taken off and nothing has to be added back.
  auto int8_table = MakeSoftmax(ELEMENT_TYPE_INT8, {1, 2, 3}, {-5, 100});
  RunExpTable(kMarchQ7, int8_table);
  EXPECT_EQ(int8_table->softmax_param_b_, 0);
  EXPECT_EQ(int8_table->softmax_param_c_, 0);
}

TEST(PassSetSoftmaxExpTableTest, LeavesOtherMarchesAndOtherInputTypesAlone) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    auto softmax = MakeSoftmax(ELEMENT_TYPE_INT8, {4}, {});
    RunExpTable(march, softmax);
    EXPECT_TRUE(softmax->exp_table_.empty()) << march;
    // On Q7 this table would be classified as uint8; here its type must stay 0, so the pass
    // neither computes nor classifies on these marches.
    auto given = MakeSoftmax(ELEMENT_TYPE_INT8, {4}, {0, 200});
    RunExpTable(march, given);
    EXPECT_EQ(given->exp_table_type_, 0) << march;
  }
  for (uint32_t type : {ELEMENT_TYPE_INT16, ELEMENT_TYPE_FLOAT32}) {
    auto softmax = MakeSoftmax(type, {4}, {});
    RunExpTable(kMarchQ7, softmax);
    EXPECT_TRUE(softmax->exp_table_.empty()) << type;
    EXPECT_EQ(softmax->exp_table_type_, 0) << type;
  }
  // An int32 input gets a computed table just as an int8 one does.
  auto int32_input = MakeSoftmax(ELEMENT_TYPE_INT32, {4}, {});
  RunExpTable(kMarchQ7, int32_input);
  EXPECT_EQ(int32_input->exp_table_.size(), 256u);
}

// A table value out of range, or a table mixing negative values with values above 127, is the
// user's: the message names the layer.
TEST(PassSetSoftmaxExpTableDeathTest, RefusesBadTablesAndMixedShifts) {
  // The first value past either end of the range, or any beyond it, is refused and named in the
  // message. Wrong table values exit with code 2, while shifts that cannot share one table exit
  // with code 1 as an unsupported model.
  EXPECT_EXIT(RunExpTable(kMarchQ7, MakeSoftmax(ELEMENT_TYPE_INT8, {1}, {0, 300})), ::testing::ExitedWithCode(2),
              "^ERROR: the value of exp table should be in \\[-128, 255\\]: layer \"sm\"'s exp_table holds 300\n$");
  EXPECT_EXIT(RunExpTable(kMarchQ7, MakeSoftmax(ELEMENT_TYPE_INT8, {1}, {-129})), ::testing::ExitedWithCode(2),
              "^ERROR: the value of exp table should be in \\[-128, 255\\]: layer \"sm\"'s exp_table holds -129\n$");
  EXPECT_EXIT(RunExpTable(kMarchQ7, MakeSoftmax(ELEMENT_TYPE_INT8, {4, 5}, {})), ::testing::ExitedWithCode(1),
              "unsupported model: softmax input's channel shifts must be same");
  // Both values lie in [-128, 255], but no single 8-bit type holds -1 and 200 together.
  EXPECT_EXIT(RunExpTable(kMarchQ7, MakeSoftmax(ELEMENT_TYPE_INT8, {1}, {-1, 200})), ::testing::ExitedWithCode(2),
              "^ERROR: the value of exp table can only be represented by int8 or uint8: layer \"sm\"'s exp_table "
              "holds both negative values and values above 127\n$");
}

}  // namespace
}  // namespace qxdk::testing
