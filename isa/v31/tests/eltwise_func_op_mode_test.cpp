// The element-wise function-operation table and the V31Eltwise setters that write its function
// codes and mode value.
#include "isa/v31/eltwise_func_op_mode.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <utility>

#include "isa/v31/v31_binst.h"

namespace qxdk::isa {
namespace {

using Mode = EltwiseFuncOpMode::Info::mode_type_t;

// How many of the two function codes and the mode value are set.
int FunctionFieldsSet(const V31Eltwise& e) {
  // The flags add up as integers: 0 means untouched and 3 fully written, while 1 or 2 would reveal
  // a setter that skipped a field.
  return e.IsFieldSet(V31Eltwise::kFuncCodeA) + e.IsFieldSet(V31Eltwise::kFuncCodeB) +
         e.IsFieldSet(V31Eltwise::kModeValue);
}

TEST(EltwiseFuncOpModeTest, TheTwentySevenOperations) {
  struct Row {
    int32_t func_op;
    uint8_t func;
    uint8_t op;
    uint8_t max_mode;
    Mode mode_type;
  };
  // Written out again rather than derived from GetInfos, so an accidental change to the table
  // fails here.
  const Row kRows[] = {
      {0, 0, 1, 0, Mode::NONE},
      {1, 0, 2, 3, Mode::NONE},
      {2, 1, 0, 3, Mode::BROADCAST_MODE},
      {3, 1, 1, 3, Mode::BROADCAST_MODE},
      {4, 1, 2, 3, Mode::BROADCAST_MODE},
      {5, 1, 3, 2, Mode::BROADCAST_MODE},
      {6, 1, 8, 3, Mode::SHIFT_MODE},
      {7, 1, 9, 1, Mode::NONE},
      {8, 2, 0, 2, Mode::BROADCAST_MODE},
      {9, 2, 1, 2, Mode::BROADCAST_MODE},
      {10, 2, 2, 2, Mode::BROADCAST_MODE},
      {11, 2, 4, 2, Mode::BROADCAST_MODE},
      {12, 2, 5, 2, Mode::BROADCAST_MODE},
      {13, 2, 6, 2, Mode::BROADCAST_MODE},
      {14, 2, 7, 2, Mode::BROADCAST_MODE},
      {15, 3, 0, 2, Mode::BROADCAST_MODE},
      {16, 3, 1, 2, Mode::BROADCAST_MODE},
      {17, 3, 2, 2, Mode::BROADCAST_MODE},
      {18, 4, 0, 3, Mode::LUT_MODE},
      {19, 5, 0, 1, Mode::REDUCE_CORR_MODE},
      {20, 5, 1, 1, Mode::REDUCE_CORR_MODE},
      {21, 5, 10, 1, Mode::REDUCE_CORR_MODE},
      {22, 5, 12, 1, Mode::REDUCE_CORR_MODE},
      {23, 5, 14, 1, Mode::REDUCE_CORR_MODE},
      {24, 5, 9, 1, Mode::REDUCE_CORR_MODE},
      {25, 6, 0, 0, Mode::NONE},
      {26, 6, 1, 0, Mode::NONE},
  };
  const auto& infos = EltwiseFuncOpMode::GetInfos();
  // Equal sizes, together with the lookup of every row below, rule out extra operations in the
  // table.
  ASSERT_EQ(infos.size(), std::size(kRows));
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.func_op);
    const EltwiseFuncOpMode::Info& info = infos.at(r.func_op);
    EXPECT_EQ(info.func, r.func);
    EXPECT_EQ(info.op, r.op);
    EXPECT_EQ(info.max_mode, r.max_mode);
    EXPECT_EQ(info.mode_type, r.mode_type);
    EXPECT_TRUE(EltwiseFuncOpMode::IsValidMode(r.func_op, r.max_mode));
    // One past the limit must fail: operation 25 has max_mode 0, so it takes mode 0 and refuses 1.
    EXPECT_FALSE(EltwiseFuncOpMode::IsValidMode(r.func_op, r.max_mode + 1u));
    // Every (func, op) pair names exactly its own row; the mode passes through unchecked.
    EXPECT_EQ(EltwiseFuncOpMode::FindFuncOp(r.func, r.op, 3), std::make_pair(r.func_op, 3));
  }
  // Pairs that are no operation: a gap in the op codes of func 2, func 0 op 0, func 7.
  EXPECT_EQ(EltwiseFuncOpMode::FindFuncOp(2, 3, 0), std::make_pair(INT_MAX, INT_MAX));
  EXPECT_EQ(EltwiseFuncOpMode::FindFuncOp(0, 0, 0), std::make_pair(INT_MAX, INT_MAX));
  // The mode given is 1, yet a miss returns INT_MAX in both halves, so the mode is not passed
  // through.
  EXPECT_EQ(EltwiseFuncOpMode::FindFuncOp(7, 0, 1), std::make_pair(INT_MAX, INT_MAX));
  // A number outside the table is the map's own failure.
  for (const int32_t unknown : {27, -1}) {
    // 27 is one past the last number and -1 is below the first. The exception is caught by hand
    // because its text is compared too; "map::at" is the wording of libstdc++.
    try {
      EltwiseFuncOpMode::IsValidMode(unknown, 0);
      ADD_FAILURE() << unknown << " was taken";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "map::at") << unknown;
    }
  }
  // The same address shows that later calls do not rebuild the table, which keeps the reference
  // taken above valid.
  EXPECT_EQ(&EltwiseFuncOpMode::GetInfos(), &infos) << "one table for the process";
}

TEST(V31EltwiseTest, SettersWriteTheFieldsAndTheirSetBits) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(V31Eltwise&);
    uint8_t func;
    uint8_t op;
    uint8_t mode;
  };
  const Case kCases[] = {
      {"lookup table, mode 3", [](V31Eltwise& e) { e.SetLutFuncOp(3); }, 4, 0, 3},
      {"shift, mode 0", [](V31Eltwise& e) { e.SetShiftFuncOp(0); }, 1, 8, 0},
      {"shift, mode 3", [](V31Eltwise& e) { e.SetShiftFuncOp(3); }, 1, 8, 3},
      {"func_op 1", [](V31Eltwise& e) { e.SetFuncOp(1); }, 0, 2, 0},
      {"func_op 26", [](V31Eltwise& e) { e.SetFuncOp(26); }, 6, 1, 0},
      {"broadcast 5, mode 2", [](V31Eltwise& e) { e.SetBroadcastFuncOp(5, 2); }, 1, 3, 2},
      {"reduce 24, mode 1", [](V31Eltwise& e) { e.SetReduceCorrFuncOp(24, 1); }, 5, 9, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    V31Eltwise e;
    // Nothing is set on a new instruction, so the count of 3 after the call is the setter's own
    // work.
    EXPECT_EQ(FunctionFieldsSet(e), 0);
    c.set(e);
    EXPECT_EQ(e.GetFuncCodeA(), c.func);
    EXPECT_EQ(e.GetFuncCodeB(), c.op);
    EXPECT_EQ(e.GetModeValue(), c.mode);
    // A mode of 0 could also be a value never written; the set bits tell the two apart, as in the
    // "shift, mode 0" case.
    EXPECT_EQ(FunctionFieldsSet(e), 3);
  }
}

TEST(V31EltwiseDeathTest, SettersRefuseWrongKindsParametersAndNumbers) {
  V31Eltwise e;
  // The kind matches here, so the assertion passes and the range check in SetFromTable stops the
  // call: mode 4 is above the limit of 3.
  EXPECT_DEATH(e.SetLutFuncOp(4), "internal error: \n");
  EXPECT_DEATH(e.SetShiftFuncOp(4), "internal error: \n");
  // Operation 2 is a broadcast, so the kind assertion fires before the mode is looked at. The
  // pattern is the asserted source text and must follow any change to that expression.
  EXPECT_DEATH(e.SetFuncOp(2),
               "GetInfos\\(\\)\\.at\\(func_op\\)\\.mode_type == EltwiseFuncOpMode::Info::mode_type_t::NONE");
  // Mode 3 would fit the 2-bit field, but operation 5 stops at 2, so it is the table's limit that
  // refuses it.
  EXPECT_DEATH(e.SetBroadcastFuncOp(5, 3), "internal error: \n");
  EXPECT_DEATH(e.SetBroadcastFuncOp(6, 0),
               "GetInfos\\(\\)\\.at\\(func_op\\)\\.mode_type == "
               "EltwiseFuncOpMode::Info::mode_type_t::BROADCAST_MODE");
  EXPECT_DEATH(e.SetReduceCorrFuncOp(2, 0), "mode_type_t::REDUCE_CORR_MODE");
  // An unknown number throws from the map lookup inside the assertion, so the process survives.
  EXPECT_THROW(e.SetFuncOp(27), std::out_of_range);
  // EXPECT_DEATH runs its statement in a child process, so the calls above cannot alter this
  // object. The count reflects SetFuncOp(27), which threw in this process before writing a field.
  EXPECT_EQ(FunctionFieldsSet(e), 0) << "a refused operation writes nothing";
  // The direct setters know nothing of the table and check only the field range: 0 to 15 for the
  // codes, 0 to 3 for the mode.
  EXPECT_DEATH(e.SetFuncCodeA(16), "v <= 15");
  EXPECT_DEATH(e.SetFuncCodeB(16), "v <= 15");
  EXPECT_DEATH(e.SetModeValue(4), "v <= 3");
}

}  // namespace
}  // namespace qxdk::isa
