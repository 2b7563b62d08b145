// The function-operation table of the element-wise instruction and the V31Eltwise setters that
// encode an operation of it.
#include "isa/v31/eltwise_func_op_mode.h"

#include <climits>

#include "common/report.h"
#include "isa/v31/v31_binst.h"

namespace qxdk::isa {
namespace {

using ModeType = EltwiseFuncOpMode::Info::mode_type_t;

// Lets the V31Eltwise members below reach the table by its short name. The assertions print this
// spelling and the death tests match it, so a rename here breaks them.
const std::map<int32_t, EltwiseFuncOpMode::Info>& GetInfos() { return EltwiseFuncOpMode::GetInfos(); }

}  // namespace

const std::map<int32_t, EltwiseFuncOpMode::Info>& EltwiseFuncOpMode::GetInfos() {
  static const std::map<int32_t, Info> kInfos = {
      {0, {0, 1, 0, ModeType::NONE}},
      {1, {0, 2, 3, ModeType::NONE}},
      {2, {1, 0, 3, ModeType::BROADCAST_MODE}},
      {3, {1, 1, 3, ModeType::BROADCAST_MODE}},
      {4, {1, 2, 3, ModeType::BROADCAST_MODE}},
      {5, {1, 3, 2, ModeType::BROADCAST_MODE}},
      {6, {1, 8, 3, ModeType::SHIFT_MODE}},
      {7, {1, 9, 1, ModeType::NONE}},
      {8, {2, 0, 2, ModeType::BROADCAST_MODE}},
      {9, {2, 1, 2, ModeType::BROADCAST_MODE}},
      {10, {2, 2, 2, ModeType::BROADCAST_MODE}},
      {11, {2, 4, 2, ModeType::BROADCAST_MODE}},
      {12, {2, 5, 2, ModeType::BROADCAST_MODE}},
      {13, {2, 6, 2, ModeType::BROADCAST_MODE}},
      {14, {2, 7, 2, ModeType::BROADCAST_MODE}},
      {15, {3, 0, 2, ModeType::BROADCAST_MODE}},
      {16, {3, 1, 2, ModeType::BROADCAST_MODE}},
      {17, {3, 2, 2, ModeType::BROADCAST_MODE}},
      {18, {4, 0, 3, ModeType::LUT_MODE}},
      {19, {5, 0, 1, ModeType::REDUCE_CORR_MODE}},
      {20, {5, 1, 1, ModeType::REDUCE_CORR_MODE}},
      {21, {5, 10, 1, ModeType::REDUCE_CORR_MODE}},
      {22, {5, 12, 1, ModeType::REDUCE_CORR_MODE}},
      {23, {5, 14, 1, ModeType::REDUCE_CORR_MODE}},
      {24, {5, 9, 1, ModeType::REDUCE_CORR_MODE}},
      {25, {6, 0, 0, ModeType::NONE}},
      {26, {6, 1, 0, ModeType::NONE}},
  };
  return kInfos;
}

// The lookup throws for an unknown number before any comparison. Operation 5 has max_mode 2, so it
// takes modes 0 to 2 and refuses 3.
bool EltwiseFuncOpMode::IsValidMode(int32_t func_op, uint32_t mode) { return mode <= GetInfos().at(func_op).max_mode; }

std::pair<int32_t, int32_t> EltwiseFuncOpMode::FindFuncOp(uint32_t func, uint32_t op, uint32_t mode) {
  // Walks the operations in ascending number. The mode is not held against max_mode: codes (1, 3)
  // with mode 3 give (5, 3), although operation 5 stops at 2.
  for (const auto& [func_op, info] : GetInfos()) {
    if (info.func == func && info.op == op) return {func_op, static_cast<int32_t>(mode)};
  }
  return {INT_MAX, INT_MAX};
}

void V31Eltwise::SetFromTable(int32_t func_op, uint32_t mode) {
  // Checked before the first setter runs, so a refused operation leaves the instruction's fields
  // as they were.
  if (!EltwiseFuncOpMode::IsValidMode(func_op, mode)) QXDK_INTERNAL_ERROR();
  const EltwiseFuncOpMode::Info& info = GetInfos().at(func_op);
  SetFuncCodeA(info.func);
  SetFuncCodeB(info.op);
  SetModeValue(mode);
}

void V31Eltwise::SetFuncOp(int32_t func_op) {
  // Operations 1 and 7 also pass here although their max_mode is above 0; through this setter they
  // get mode 0.
  QXDK_ASSERT(GetInfos().at(func_op).mode_type == EltwiseFuncOpMode::Info::mode_type_t::NONE);
  SetFromTable(func_op, 0);
}

void V31Eltwise::SetLutFuncOp(uint32_t mode) {
  // 18 is the table's only LUT_MODE row, function codes 4 and 0.
  const int32_t func_op = 18;
  QXDK_ASSERT(GetInfos().at(func_op).mode_type == EltwiseFuncOpMode::Info::mode_type_t::LUT_MODE);
  SetFromTable(func_op, mode);
}

void V31Eltwise::SetShiftFuncOp(uint32_t mode) {
  // 6 is the only SHIFT_MODE row. It shares function code 1 with broadcast operations 2 to 5, so
  // the code alone does not tell the kind.
  const int32_t func_op = 6;
  QXDK_ASSERT(GetInfos().at(func_op).mode_type == EltwiseFuncOpMode::Info::mode_type_t::SHIFT_MODE);
  SetFromTable(func_op, mode);
}

void V31Eltwise::SetBroadcastFuncOp(int32_t func_op, uint32_t mode) {
  // Tests the kind only; SetFromTable then tests the mode's range.
  QXDK_ASSERT(GetInfos().at(func_op).mode_type == EltwiseFuncOpMode::Info::mode_type_t::BROADCAST_MODE);
  SetFromTable(func_op, mode);
}

void V31Eltwise::SetReduceCorrFuncOp(int32_t func_op, uint32_t mode) {
  // Passes operations 19 to 24, which all take mode 0 or 1.
  QXDK_ASSERT(GetInfos().at(func_op).mode_type == EltwiseFuncOpMode::Info::mode_type_t::REDUCE_CORR_MODE);
  SetFromTable(func_op, mode);
}

}  // namespace qxdk::isa
