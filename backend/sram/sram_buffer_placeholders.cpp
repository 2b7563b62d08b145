// The load-buffer and store-buffer placeholders of a second-generation layer group: the tensors
// that stand for the SRAM buffers through which the group's inputs are loaded and its outputs
// stored.
#include <algorithm>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool Holds(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

}  // namespace

void LayerGroup::CreateBufferPlaceholders() {
  const MarchConfig& march = *march_config_;
  // The march's one width of buffered tensors; the base configuration's all-ones value is -1,
  // which no tensor's width equals.
  const int64_t buffer_width = static_cast<int32_t>(march.aux_limit);
  for (const Tensor* t : tensors_) {
    if (complete_in_sram_.count(t) != 0 || ReservedSlices(*this, t).second != 0) continue;
    const bool buffer_wide = int64_t{TensorBlockUnits(*t, march)} == buffer_width;
    if (Holds(input_tensors_, t) && t->IsFeature() && buffer_wide) {
      load_buffer_set_.insert(t);
      if (Holds(nonresident_tensors_, t)) load_buffer_list_.push_back(t);
      continue;
    }
    if (Holds(output_tensors_, t) && !ContainsTensor(t) && buffer_wide) {
      store_buffer_set_.insert(t);
      if (Holds(nonresident_tensors_, t)) store_buffer_list_.push_back(t);
    }
  }

  // One placeholder per list, shaped like its first candidate, at 8 bits in the buffer layout.
  const auto make = [&](const LgTensorList& candidates, LgTensorSet& set, std::shared_ptr<Tensor>& placeholder,
                        const char* name) {
    if (candidates.empty()) {
      set.clear();
      return;
    }
    // The group's tensors are owned by the model's instructions; the view is made from the root.
    Tensor* first = const_cast<Tensor*>(candidates.front());
    if (first->attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
    std::shared_ptr<Tensor> view = first->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), first->GetRealDim()));
    view->name = name;
    view->DetachFromParent();
    if (!view->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    view->attributes->layout = march.aux_layout;
    view->attributes->element_type = ELEMENT_TYPE_INT8;
    view->attributes->stage_flags[kLayoutDetermined] = true;
    placeholder = view;
    tensors_.push_back(view.get());
    nonresident_tensors_.push_back(view.get());
    transient_candidates_.insert(view.get());
    transient_tensors_.insert(view.get());
  };
  make(load_buffer_list_, load_buffer_set_, load_buffer_tensor_, "load_buffer_placeholder");
  make(store_buffer_list_, store_buffer_set_, store_buffer_tensor_, "store_buffer_placeholder");
}

}  // namespace qxdk
