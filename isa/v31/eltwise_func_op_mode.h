// The table of the function-operation numbers of the element-wise instruction (V31Eltwise): each
// names a supported combination of its function codes and the mode it takes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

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
  /// Whether `mode` does not exceed the largest mode parameter of operation `func_op`; a number
  /// outside the table throws the map's std::out_of_range ("map::at").
  static bool IsValidMode(int32_t func_op, uint32_t mode);
  /// The number of the first operation whose function and op codes are `func` and `op`, with
  /// `mode` passed through; (INT_MAX, INT_MAX) when no operation has these codes.
  static std::pair<int32_t, int32_t> FindFuncOp(uint32_t func, uint32_t op, uint32_t mode);
};

}  // namespace qxdk::isa
