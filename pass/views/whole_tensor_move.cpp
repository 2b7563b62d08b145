// Whole-tensor moves in place of identity transposes.
#include "pass/views/whole_tensor_move.h"

#include "pass/legalize/view_services.h"

namespace qxdk::pass {

namespace {

// The window arguments are signed while real dims are unsigned; a dim above 2147483647 would turn
// negative here.
T4<int32_t> Signed(const T4<uint32_t>& dims) {
  return {static_cast<int32_t>(dims.n), static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w),
          static_cast<int32_t>(dims.c)};
}

}  // namespace

std::shared_ptr<SliceFillInst> MakeWholeTensorMove(Inst& replaced, const std::shared_ptr<Tensor>& in,
                                                   const std::shared_ptr<Tensor>& out) {
  // Both checks precede the GetRealDim calls that size the windows below.
  RequireRealDimMapper(*out);
  RequireRealDimMapper(*in);
  // For real dims (1, 8, 8, 16) a window starts at (0, 0, 0, 0) and is bounded by (1, 8, 8, 16).
  auto move = MakeSliceFillInst("Inserted_Move_" + in->name, {in}, {out}, {0, 0, 0, 0}, Signed(in->GetRealDim()),
                                {1, 1, 1, 1}, {0, 0, 0, 0}, Signed(out->GetRealDim()), {1, 1, 1, 1});
  LinkToOriginalOf(*move, replaced);
  return move;
}

}  // namespace qxdk::pass
