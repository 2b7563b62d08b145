// The ROI lists of ROI aligns, the outputs and image information of region-proposal post-processes
// brought into the layouts and element types of the units that read and write them, and the
// line-interpolation quantisation of ROI aligns set by march.
#include <cstdint>
#include <memory>
#include <string>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/roi_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

template <typename Class>
Class* As(Inst& inst, int32_t type) {
  if (inst.GetType() != type) return nullptr;
  auto* typed = dynamic_cast<Class*>(&inst);
  if (typed == nullptr) QXDK_INTERNAL_ERROR();
  return typed;
}

void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// The output kinds of the post-process units, which write their box lists in the hardware layout.
bool IsWrittenByPostProcess(const Tensor& tensor) {
  const uint32_t kind = tensor.attributes->output_kind;
  return kind == 2 || kind == 3 || kind == 4 || kind == 6;
}

// Marks `tensor` as being in the hardware layout; true when it was not marked yet.
bool MarkFormatted(Tensor& tensor) {
  if (tensor.attributes->hw_layout_formatted) return false;
  RequireRoot(tensor);
  tensor.attributes->hw_layout_formatted = true;
  return true;
}

}  // namespace

void PassPreProcessRoiAlign::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    auto* align = As<RoiAlignInst>(*inst, ROI_ALIGN);
    if (align == nullptr) continue;
    if (align->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
    Tensor& out = *align->outputs[0];
    RequireRoot(out);
    out.attributes->roi_align_output_mark = true;
    if (align->inputs.empty()) QXDK_INTERNAL_ERROR();
    Tensor& rois = *align->inputs.back();
    if (IsWrittenByPostProcess(rois)) continue;
    if (rois.IsModelInput()) {
      RequireRoot(rois);
      rois.attributes->output_kind = 2;
    }
    const T4<uint32_t> dims = rois.GetRealDim();
    // A list of up to K boxes takes K + 1 positions along W.
    const int64_t width = int64_t{align->attr_.box_count} + 1;
    if (dims.w == width) continue;
    ++pm.num_changes_;
    rois.SetRealDim(T4<uint32_t>::FromInt64(dims.n, dims.h, width, dims.c));
    if (MarkFormatted(rois)) ++pm.num_changes_;
  }
}

void PassPreProcessRpp::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    auto* rpp = As<RCNNPostProcessInst>(*inst, RCNN_POST_PROCESS);
    if (rpp == nullptr) continue;
    if (rpp->image_size_fixed_ == 0) {
      // The image information is the last input; without inputs this is the range failure.
      Tensor& info = *rpp->inputs.at(rpp->inputs.size() - 1);
      if (info.GetElementType() != ELEMENT_TYPE_INT32) {
        ++pm.num_changes_;
        RequireRoot(info);
        info.attributes->element_type = ELEMENT_TYPE_INT32;
      }
    }
    const int64_t width = int64_t{rpp->max_box_num_} + 1;
    for (size_t n = 0; n < rpp->outputs.size(); ++n) {
      Tensor& out = *rpp->outputs[n];
      if (!MarkFormatted(out)) continue;
      ++pm.num_changes_;
      const T4<uint32_t> dims = out.GetRealDim();
      if (n == 0) {
        // The boxes: (x1, y1, x2, y2, score, class) become five int16 values per box.
        if (dims.c != 6) QXDK_INTERNAL_ERROR();
        out.attributes->element_type = ELEMENT_TYPE_INT16;
        out.SetRealDim(T4<uint32_t>::FromInt64(dims.n, dims.h, width, 5));
        out.SetShift(0);
      } else {
        out.SetRealDim(T4<uint32_t>::FromInt64(dims.n, dims.h, width, dims.c));
      }
    }
  }
}

void PassSetRoiAlignLineQuantization::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  // The first generation keeps only quantised intermediate results.
  const bool quantised_only = march.roi_resize_values == std::set<int32_t>{1};
  for (const auto& inst : pm.insts_) {
    auto* align = As<RoiAlignInst>(*inst, ROI_ALIGN);
    if (align == nullptr) continue;
    if (quantised_only) align->attr_.light_inter_linear = 1;
    if (march.IsV31Family() && align->attr_.light_inter_linear != 0) {
      QXDK_WARN("RoiAlign layer ", align->name,
                " use quantization on line interpolation intermediate result, this is not supported on current march "
                "and will be disabled. The inference result of compiled model may differ from original model.");
      align->attr_.light_inter_linear = 0;
    }
  }
}

}  // namespace qxdk::pass
