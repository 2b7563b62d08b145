// The marks on the last Filter Inst of each run writing one output root, and on its Stores.
#include "compiler/filter_group_ends.h"

#include <algorithm>
#include <memory>
#include <set>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Walks the segments with a running pair of current root and last filter, marks that filter when
// the root changes and at each segment's end, then flags the Stores in the segment that read a
// marked filter's output. The root is the output's parent tensor, or the output itself when it has
// none. The pair and the finished roots carry over between segments, so a run may continue across
// a boundary and the order of segments matters.
FilterInst& AsFilter(Inst& inst) {
  auto* filter = dynamic_cast<FilterInst*>(&inst);
  if (filter == nullptr) QXDK_INTERNAL_ERROR("");
  return *filter;
}

}  // namespace

void MarkFilterGroupEnds(std::vector<CodegenState>& segments) {
  const Tensor* current_root = nullptr;
  FilterInst* current_filter = nullptr;
  // Ordered by tensor id, not by address, so that nothing depends on where tensors were allocated.
  std::set<uint32_t> finished_roots;
  for (CodegenState& segment : segments) {
    for (const std::shared_ptr<Inst>& inst : segment.insts) {
      if (inst->GetType() != FILTER) continue;
      FilterInst& filter = AsFilter(*inst);
      const Tensor* output = filter.OutputAt();
      const Tensor* parent = output->GetParent();
      const Tensor* key = parent != nullptr ? parent : output;
      if (current_root != nullptr && key != current_root) {
        if (current_filter == nullptr) QXDK_INTERNAL_ERROR("");
        current_filter->ends_output_group = true;
        // A root enters the set when another one takes over, so for roots A, B, A, B the third
        // change inserts A again and stops the compile.
        if (!finished_roots.insert(current_root->id).second) QXDK_INTERNAL_ERROR("interleaved filter layers detected!");
      }
      current_root = key;
      current_filter = &filter;
    }
    // Still null until the first filter is met; a segment without filters just marks the earlier
    // filter again.
    if (current_filter != nullptr) current_filter->ends_output_group = true;

    for (const std::shared_ptr<Inst>& inst : segment.insts) {
      // The marks of this segment are final here, since a root change found in a later segment can
      // only mark the filter already marked at the segment's end.
      if (inst->GetType() != FILTER || !AsFilter(*inst).ends_output_group) continue;
      const Tensor* output = inst->outputs.at(0).get();
      for (const std::shared_ptr<Inst>& reader : segment.insts) {
        if (reader->GetType() != STORE) continue;
        // Compares tensor identity, so a Store reading the root or a sibling tensor does not
        // match.
        const bool reads = std::any_of(reader->inputs.begin(), reader->inputs.end(),
                                       [&](const std::shared_ptr<Tensor>& in) { return in.get() == output; });
        if (reads) static_cast<StoreInst&>(*reader).stores_filter_group_output = true;
      }
    }
  }
}

void Compiler::MarkFilterGroupEnds() { qxdk::MarkFilterGroupEnds(segments); }

void Compiler::CheckFilterInterleaving() { MarkFilterGroupEnds(); }

}  // namespace qxdk
