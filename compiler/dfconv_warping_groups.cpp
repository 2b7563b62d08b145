// The lowering step that cuts every deformable-convolution warping into one warping per group of
// output channels sharing one motion-vector pair, so that each uses a single pair.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/roi_insts.h"

namespace qxdk {
namespace {

constexpr int32_t kDfconvWarping = 1;
constexpr int kSplitDfconvWarpingGroupsDone = 28;

// Returns null for other instruction types and other warping modes, which the caller takes as
// "keep as is". A WARPING instruction of another class is an internal error.
WarpingInst* AsDfconvWarping(Inst& inst) {
  if (inst.GetType() != WARPING) return nullptr;
  auto* warping = dynamic_cast<WarpingInst*>(&inst);
  if (warping == nullptr) QXDK_INTERNAL_ERROR();
  return warping->warping_mode_ == kDfconvWarping ? warping : nullptr;
}

// Goes up one level only. Channel counts are read from the root so that group sizes do not depend
// on how much of the tensor a view covers.
const Tensor& RootOf(const Tensor& tensor) {
  const Tensor* parent = tensor.GetParent();
  return parent != nullptr ? *parent : tensor;
}

// The motion-vector group a warping reads; this field carries it.
int32_t& GroupIndexOf(WarpingInst& warping) { return warping.warping_param_c_; }

// Appends the replacements for one warping to rebuilt. With a single pair the instruction itself
// is kept as group 0; otherwise it is replaced by clones, one for each group its written channels
// touch.
void SplitOne(const std::shared_ptr<Inst>& inst, WarpingInst& warping, std::vector<std::shared_ptr<Inst>>& rebuilt) {
  const uint32_t mv_c = RootOf(*warping.inputs.at(1)).GetRealDim().c;
  if (mv_c == 2) {
    GroupIndexOf(warping) = 0;
    rebuilt.push_back(inst);
    return;
  }
  // One (x, y) pair per group.
  if (mv_c % 2 != 0) QXDK_INTERNAL_ERROR();
  const uint32_t pairs = mv_c / 2;
  const uint32_t out_c = RootOf(*warping.outputs.at(0)).GetRealDim().c;
  // Zero motion-vector channels pass the parity test above, so pairs is tested before it is used
  // as a divisor.
  if (pairs == 0 || out_c % pairs != 0) QXDK_INTERNAL_ERROR();
  const int64_t group = out_c / pairs;
  if (group % 8 != 0) QXDK_INTERNAL_ERROR();
  const Roi written = warping.GetOutputWrittenRoi();
  const int64_t begin_c = written.coord.c;
  const int64_t end_c = begin_c + written.size.c;
  if (end_c <= begin_c) QXDK_INTERNAL_ERROR();
  // The written range may start or end inside a group. With 4 motion-vector channels and 32 output
  // channels a group is 16 wide, so writing channels 8 to 23 gives group 0 channels 8 to 15 and
  // group 1 channels 16 to 23. Using end_c - 1 avoids an empty piece when the range ends on a
  // group boundary.
  for (int64_t k = begin_c / group; k <= (end_c - 1) / group; ++k) {
    std::shared_ptr<Inst> copy = warping.Clone();
    copy->name = warping.name + "_g" + std::to_string(k);
    const int64_t lo = std::max(k * group, begin_c);
    const int64_t hi = std::min((k + 1) * group, end_c);
    const Roi part(T4<int32_t>(written.coord.n, written.coord.h, written.coord.w, static_cast<int32_t>(lo)),
                   T4<uint32_t>(written.size.n, written.size.h, written.size.w, static_cast<uint32_t>(hi - lo)));
    copy->SetOutputWrittenRoi(part, Inst::UnsetRoi());
    GroupIndexOf(static_cast<WarpingInst&>(*copy)) = static_cast<int32_t>(k);
    rebuilt.push_back(std::move(copy));
  }
}

}  // namespace

void Compiler::SplitDfconvWarpingGroups() {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> rebuilt;
    rebuilt.reserve(segment.insts.size());
    for (auto& inst : segment.insts) {
      WarpingInst* warping = AsDfconvWarping(*inst);
      if (warping == nullptr) {
        // Moving is fine here because the old list is replaced as a whole after the loop, and the
        // order of instructions is kept.
        rebuilt.push_back(std::move(inst));
      } else {
        SplitOne(inst, *warping, rebuilt);
      }
    }
    segment.insts = std::move(rebuilt);
  }
  completed_steps.insert(kSplitDfconvWarpingGroupsDone);
}

}  // namespace qxdk
