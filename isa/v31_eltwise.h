// The second-generation element-wise instruction's function fields, and the table of the
// function-operation numbers that name each supported combination of its func and op codes.
#pragma once

#include <cstdint>
#include <map>

namespace qxdk::isa {

/// The function-operation numbers of the element-wise instruction.
struct EltwiseFuncOpMode {
  struct Info {
    /// What the 2-bit mode field of an operation means.
    enum class mode_type_t : uint8_t {
      NONE = 0,
      BROADCAST_MODE = 1,
      SHIFT_MODE = 2,
      LUT_MODE = 3,
      REDUCE_CORR_MODE = 4,
    };
    uint8_t func = 0;      ///< 0..15
    uint8_t op = 0;        ///< 0..15
    uint8_t max_mode = 0;  ///< the largest mode parameter the operation takes
    mode_type_t mode_type = mode_type_t::NONE;
  };

  /// The 27 operations by number, built once on first use.
  static const std::map<int32_t, Info>& GetInfos();
  /// `func_op` is in the table and `mode` does not exceed its largest mode parameter.
  static bool IsValid(int32_t func_op, uint32_t mode);
};

/// The fields of the element-wise instruction that select its arithmetic, each with the bit that
/// says it was written.
class V31Eltwise {
 public:
  /// An operation without a mode, with mode 0. An unknown number throws std::out_of_range.
  void SetFuncOp(int32_t func_op);
  /// The lookup-table operation with mode `mode`.
  void SetLutFuncOp(uint32_t mode);
  /// The shift operation with mode `mode`.
  void SetShiftFuncOp(uint32_t mode);

  // ---- Fields and their set bits ----
  void SetFunc(uint32_t v);  ///< 4 bits
  void SetOp(uint32_t v);    ///< 4 bits
  void SetMode(uint32_t v);  ///< 2 bits
  uint8_t func() const { return func_; }
  uint8_t op() const { return op_; }
  uint8_t mode() const { return mode_; }
  bool func_set() const { return func_set_; }
  bool op_set() const { return op_set_; }
  bool mode_set() const { return mode_set_; }

 private:
  void SetFromTable(int32_t func_op, uint32_t mode);

  uint8_t func_ = 0;
  uint8_t op_ = 0;
  uint8_t mode_ = 0;
  bool func_set_ = false;
  bool op_set_ = false;
  bool mode_set_ = false;
};

}  // namespace qxdk::isa
