// The output kinds of the two instructions that finish a first-generation channel maximum, and
// the block unit of the output split.
#include "common/numeric.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

void SetRootOnlyOutputKind(const Inst& inst, uint32_t kind) {
  Tensor* out = inst.GetOutput();
  if (!out->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  out->SetOutputKind(kind);
}

// The bytes one split reads per step: the unit moves at most 8 KiB of each batch entry.
constexpr uint64_t kSplitUnitBytes = 8192;

}  // namespace

void ChannelMaxPostProcessInst::SetOutputKind() { SetRootOnlyOutputKind(*this, 5); }

void SplitChannelMaxOutInst::SetOutputKind() { SetRootOnlyOutputKind(*this, 7); }

T4<uint32_t> SplitChannelMaxOutInst::GetBlockUnit() const {
  const Tensor& out = *GetOutput();
  const T4<uint32_t> aligned = out.GetAlignedDim();
  const uint64_t bytes = out.GetBypeSizeInSram();
  const uint64_t per_batch = (bytes + aligned.n - 1) / aligned.n;
  const uint64_t units = (per_batch + kSplitUnitBytes - 1) / kSplitUnitBytes;
  const uint64_t rows = aligned.h / units;
  // An output lower than its count of units has no whole row per unit.
  if (rows == 0) QXDK_INTERNAL_ERROR("Layer ", name, ": output height ", aligned.h, " is below its ", units, " units");
  const uint32_t q = static_cast<uint32_t>(rows);
  return {1, AlignCeil(aligned.h, q) / q, 1, 1};
}

}  // namespace qxdk
