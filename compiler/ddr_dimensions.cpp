// The DDR-side decisions of the data-layout step: the concat/split view choice and the advice
// on layers that alignment made slower.
#include "compiler/ddr_dimensions.h"

#include <ostream>
#include <sstream>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/tensor.h"
#include "pass/performance_advice.h"

namespace qxdk {

void DecideConcatSplitViews(const MarchConfig&, const std::vector<std::shared_ptr<Inst>>&) {
  QXDK_NOT_IMPLEMENTED("DecideConcatSplitViews");
}

namespace {

// One note when alignment to the layout grew the tensor by more than 10 percent.
void AppendAlignmentNote(std::ostream& os, const Tensor& tensor, const char* label) {
  if (tensor.attributes->real_dim_vector.empty()) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, " has no dimension vector");
  }
  const T4<uint32_t> aligned = tensor.real_dim.AlignCeil(tensor.attributes->min_sram_layout_alignment);
  const uint32_t ratio = aligned.reduceMultiply() * 100 / tensor.real_dim.reduceMultiply();
  if (ratio < 111) return;
  os << label << " is aligned from " << tensor.real_dim.ToShapeString() << " to " << aligned.ToShapeString() << " (+"
     << ratio - 100 << "%). ";
}

}  // namespace

void AdviseAlignedLayers(Compiler& compiler, const std::map<int32_t, uint64_t>& cycles_before) {
  for (const auto& inst : compiler.insts) {
    const auto before = cycles_before.find(inst->id);
    if (before == cycles_before.end()) continue;
    std::ostringstream text;
    for (const auto& output : inst->outputs) AppendAlignmentNote(text, *output, "Output");
    if (inst->GetType() == CONV && inst->inputs.at(0)->attributes->region != kFeatureModelInput) {
      AppendAlignmentNote(text, *inst->inputs.at(1), "Kernel");
    }
    if (text.str().empty()) continue;
    pass::PrintPerformanceAdvice(*compiler.march_config, compiler.options, *inst, before->second, text.str());
  }
}

}  // namespace qxdk
