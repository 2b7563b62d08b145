// The slice-fill split of both generations: neither splits a slice fill, but the second generation
// narrows what it records as written to the window the slice fill stores.
#include "inst/shape_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::SplitSliceFill(const std::shared_ptr<Inst>&) const { return {}; }

// The written region keeps only what lies inside the stored window, so later steps neither load
// nor store the parts of the output the slice fill leaves alone. An empty list keeps the Inst.
std::vector<std::shared_ptr<Inst>> V31Config::SplitSliceFill(const std::shared_ptr<Inst>& slice_fill) const {
  auto* fill = dynamic_cast<SliceFillInst*>(slice_fill.get());
  if (fill == nullptr) QXDK_INTERNAL_ERROR("slice fill split of " + slice_fill->name + ", which is no slice fill");
  const Roi window(fill->output_begin_, (fill->output_end_ - fill->output_begin_).ToUnsigned());
  fill->SetOutputWrittenRoi(fill->GetOutputWrittenRoi().Intersect(window));
  return {};
}

}  // namespace qxdk
