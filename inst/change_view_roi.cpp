// ROI inference of ChangeViewInst: axis exchanges, and reinterpretations of a blocked arrangement
// mapped through linear element indices; with the choice of the blocked layout and the inner axes
// that a view leaves unchanged.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/roi_inference.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

// Layout ids of the blocked arrangements, by element size 1, 2 and 4 bytes.
constexpr uint32_t kBlockedAlongC[2][3] = {{213, 214, 136}, {212, 213, 214}};  // [wide][size]
constexpr uint32_t kBlockedAlongW[2][3] = {{205, 24, 185}, {204, 205, 24}};

void SwapAxes(Roi& roi, uint32_t a, uint32_t b) {
  std::swap(roi.coord.dim(a), roi.coord.dim(b));
  std::swap(roi.size.dim(a), roi.size.dim(b));
}

}  // namespace

uint32_t ChangeViewInst::GetBlockLayout(const ChangeViewInst& inst, bool wide) {
  if (inst.change_kind != 8 && inst.change_kind != 9) QXDK_INTERNAL_ERROR();
  const uint32_t bytes = inst.GetInput(0)->GetElementByteSize();
  if (bytes != 1 && bytes != 2 && bytes != 4) ReportErrorAndExit("Unsupported bit size for ChangeView.");
  const uint32_t column = bytes == 1 ? 0 : bytes == 2 ? 1 : 2;
  return inst.change_kind == 9 ? kBlockedAlongC[wide ? 1 : 0][column] : kBlockedAlongW[wide ? 1 : 0][column];
}

std::vector<int32_t> ChangeViewInst::GetUnchangedInnerAxes(const ChangeViewInst& inst) {
  const T4<uint32_t> in = inst.GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t> out = inst.GetOutput(0)->GetParentOrSelf()->GetRealDim();
  std::array<int32_t, 4> order{};
  if (inst.change_kind == 7) {
    order = {3, 2, 1, 0};
  } else if (inst.change_kind == 8 || inst.change_kind == 9) {
    order = GetLayoutDimOrder(GetBlockLayout(inst, true));
  } else {
    ReportErrorAndExit("Other Changeview mode should not call this function");
  }
  std::vector<int32_t> unchanged;
  for (int32_t d : order) {
    if (in.dim(static_cast<uint32_t>(d)) != out.dim(static_cast<uint32_t>(d))) break;
    unchanged.push_back(d);
  }
  std::reverse(unchanged.begin(), unchanged.end());
  return unchanged;
}

std::vector<Roi> ChangeViewInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois[0];
  // A reinterpretation that goes through a buffer (its second input, in the data input's shape)
  // packs the data input's region into the same region of the buffer.
  const bool buffered = inputs.size() == 2;
  if (view_mode != 0) {
    if (buffered) return {WholeRootRoi(*GetInput(0)), WholeRootRoi(*GetInput(1)), o};
    return {WholeRootRoi(*GetInput(0)), o};
  }
  const T4<uint32_t> in_dim = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t> out_dim = GetOutput(0)->GetParentOrSelf()->GetRealDim();
  Roi r = o;
  switch (change_kind) {
    case 1:
      SwapAxes(r, 1, 3);
      break;
    case 2:
      SwapAxes(r, 1, 2);
      break;
    case 3:
      SwapAxes(r, 2, 3);
      break;
    case 4:
      SwapAxes(r, 0, 1);
      break;
    case 5:
      SwapAxes(r, 0, 2);
      break;
    case 6:
      SwapAxes(r, 0, 3);
      break;
    case 8:
    case 9: {
      const std::vector<int32_t> unchanged = GetUnchangedInnerAxes(*this);
      auto is_unchanged = [&](int32_t d) {
        return std::find(unchanged.begin(), unchanged.end(), d) != unchanged.end();
      };
      const std::array<int32_t, 4> inner_first = GetLayoutDimOrder(GetBlockLayout(*this, true));
      std::vector<uint32_t> mapped;  // outermost first, without the unchanged axes
      for (auto it = inner_first.rbegin(); it != inner_first.rend(); ++it) {
        if (!is_unchanged(*it)) mapped.push_back(static_cast<uint32_t>(*it));
      }
      T4<uint32_t> in_extent = in_dim;
      T4<uint32_t> out_extent = out_dim;
      Roi q = o;
      for (int32_t d : unchanged) {
        const auto a = static_cast<uint32_t>(d);
        in_extent.dim(a) = 1;
        out_extent.dim(a) = 1;
        q.coord.dim(a) = 0;
        q.size.dim(a) = 1;
      }
      const T4<uint32_t> first_coord = q.coord.ToUnsigned();
      const T4<uint32_t> last_coord = first_coord + q.size - T4<uint32_t>(1, 1, 1, 1);
      const uint32_t first = T4<uint32_t>::GetLinearIndex(out_extent, first_coord);
      const uint32_t last = T4<uint32_t>::GetLinearIndex(out_extent, last_coord);
      const T4<uint32_t> s = T4<uint32_t>::GetCoordFromIndex(in_extent, first);
      const T4<uint32_t> e = T4<uint32_t>::GetCoordFromIndex(in_extent, last);
      r = WholeRootRoi(*GetInput(0));
      for (int32_t d : unchanged) {
        const auto a = static_cast<uint32_t>(d);
        r.coord.dim(a) = o.coord.dim(a);
        r.size.dim(a) = o.size.dim(a);
      }
      // Down to the first axis where the first and last elements part, the range is exact; the
      // axes inside it keep the whole extent.
      for (uint32_t a : mapped) {
        r.coord.dim(a) = static_cast<int32_t>(s.dim(a));
        r.size.dim(a) = e.dim(a) - s.dim(a) + 1;
        if (s.dim(a) != e.dim(a)) break;
      }
      break;
    }
    default:
      break;
  }
  if (buffered) return {r, r, o};
  return {r, o};
}

}  // namespace qxdk
