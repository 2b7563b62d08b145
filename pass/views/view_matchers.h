// The instruction matchers of the change-view and transpose chain patterns: nine shape tests of
// reinterpreting views (mode 7) and four permutation tests of transposes. They change nothing.
#pragma once

#include <memory>

#include "inst/inst.h"

namespace qxdk::pass {

// Each is true only for a CHANGE_VIEW of mode 7 (UNHANDLED_REINTERPRET) whose input real dims
// (n, h, w, c) and output real dims (n', h', w', c') satisfy the rule; both must have mappers.
bool IsViewFoldNHSplitW(const std::shared_ptr<Inst>& inst);       ///< n' = n·h, h'·w' = w, c' = c
bool IsViewShiftNIntoHFoldHW(const std::shared_ptr<Inst>& inst);  ///< n' = 1, h' = n, w' = h·w, c' = c
bool IsViewShiftHIntoWFoldWC(const std::shared_ptr<Inst>& inst);  ///< n' = n, h' = 1, w' = h, c' = w·c
bool IsViewFoldHWSplitC(const std::shared_ptr<Inst>& inst);       ///< n' = n, h' = h·w, w'·c' = c
bool IsViewSplitHFoldWC(const std::shared_ptr<Inst>& inst);       ///< n' = n, h'·w' = h, c' = w·c
bool IsViewRegroupNHWFoldWC(const std::shared_ptr<Inst>& inst);   ///< n'·h'·w' = n·h, c' = w·c
bool IsViewRegroupWC(const std::shared_ptr<Inst>& inst);          ///< n' = n, h' = h, w'·c' = w·c
bool IsViewRegroupNH(const std::shared_ptr<Inst>& inst);          ///< n'·h' = n·h, w' = w, c' = c
bool IsViewRegroupHW(const std::shared_ptr<Inst>& inst);          ///< n' = n, h'·w' = h·w, c' = c

// Each is true only for a TRANSPOSE whose permutation (four-axis when set, else the one over the
// dim vector; neither set is "SetPermVector or SetPerm first") starts with the named entries.
bool IsTransposePerm0312(const std::shared_ptr<Inst>& inst);
bool IsTransposePerm0231(const std::shared_ptr<Inst>& inst);
bool IsTransposePerm0132(const std::shared_ptr<Inst>& inst);
bool IsTransposePerm0213(const std::shared_ptr<Inst>& inst);

}  // namespace qxdk::pass
