// Construction of the detection and post-process instructions.
#include "inst/detection_insts.h"

#include "common/report.h"

namespace qxdk {

namespace {

// Builds the detection and post-process instructions and ties classes to their type constants.
// Operands are found by position: features lead the input list and tables trail it, so the
// attributes and flags that change the number of trailing inputs decide where the features end.
// Output kinds are set during construction for detection and filter instructions, but by the maker
// for the RCNN one.
bool IsDetectionOutputKind(uint32_t kind) { return kind == 2 || kind == 4 || kind == 6; }

}  // namespace

DetectionPostProcessInst::DetectionPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                   std::vector<std::shared_ptr<Tensor>> outs,
                                                   DetectionPostProcessAttr attr)
    : Inst(std::move(name), std::move(ins), std::move(outs)), attributes(std::move(attr)) {
  // With a fixed image size there is no image-information input after the two tables.
  const size_t tables_end = attributes.image_size_fixed ? inputs.size() : inputs.size() - 1;
  // The two tables are counted from the end: with 8 inputs they are 6 and 7 for a fixed image
  // size, else 5 and 6. With too few inputs the unsigned index wraps and at() throws
  // std::out_of_range.
  aux_tensor_a = inputs.at(tables_end - 2);
  aux_tensor_b = inputs.at(tables_end - 1);
  const std::vector<std::shared_ptr<Tensor>> features = GetFeatureInputs();
  for (const auto& feature : features) {
    if (feature->attributes->real_dim_mapper.empty()) {
      // A feature without a mapper has no readable dims yet; the default entry keeps input_regions
      // aligned index by index with the features.
      input_regions.emplace_back();
    } else {
      const uint32_t h = feature->GetRealDim().h;
      input_regions.emplace_back(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(0, h, h, 0));
    }
  }
  for (const auto& out : outputs) {
    // An output that already carries kind 2, 4 or 6 keeps it; any other kind is replaced by 2.
    if (!IsDetectionOutputKind(out->attributes->output_kind)) out->SetOutputKind(2);
  }
  extra_values.resize(features.size(), 0);
}

QXDK_DEFINE_COMPARED_INST_CLASS(DetectionPostProcessInst, DETECTION_POST_PROCESS)

std::vector<std::shared_ptr<Tensor>> DetectionPostProcessInst::GetFeatureInputs() const {
  const size_t tables = flag_d != 0 ? 1 : (attributes.image_size_fixed ? 2 : 3);
  // With both flags clear, one more input sits between the features and the tables. For 8 inputs
  // and a fixed image size, trailing is 1 + 2 = 3 and inputs 0 to 4 are features.
  const size_t trailing = (flag_a != 0 ? 0 : 1) + tables;
  // Fewer inputs than trailing ones yield an empty list instead of an unsigned wrap.
  const size_t count = inputs.size() > trailing ? inputs.size() - trailing : 0;
  return std::vector<std::shared_ptr<Tensor>>(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(count));
}

RCNNPostProcessInst::RCNNPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                         std::vector<std::shared_ptr<Tensor>> outs, const RcnnPostProcessParams& params)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      bbox_delta_mean_(params.bbox_delta_mean),
      bbox_delta_std_(params.bbox_delta_std),
      nms_threshold_(params.nms_threshold),
      score_threshold_(params.score_threshold),
      image_h_(params.image_h),
      image_w_(params.image_w),
      num_classes_(params.num_classes),
      max_box_num_(params.max_box_num),
      nms_output_bbox_num_(params.nms_output_bbox_num),
      image_size_fixed_(params.image_size_fixed),
      class_agnostic_(params.class_agnostic),
      rcnn_reserved_(params.reserved) {
  // Tests the member `inputs`, because `ins` has already been moved into the base.
  if (inputs.size() > kMaxInputs) QXDK_INTERNAL_ERROR("rcnn post process input size illegal.");
}

QXDK_DEFINE_INST_CLASS_BASICS(RCNNPostProcessInst, RCNN_POST_PROCESS)

std::shared_ptr<RCNNPostProcessInst> MakeRCNNPostProcessInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                             std::vector<std::shared_ptr<Tensor>> outs,
                                                             const RcnnPostProcessParams& params) {
  auto inst = std::make_shared<RCNNPostProcessInst>(std::move(name), std::move(ins), std::move(outs), params);
  // The constructor's own body does not set the output kind, so code that constructs the class
  // directly has to make this call itself.
  inst->SetOutputKind();
  return inst;
}

FilterInst::FilterInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::shared_ptr<Tensor> out,
                       bool flag)
    : Inst(std::move(name), std::move(ins), {std::move(out)}), option_d(flag ? 1 : 0) {
  // Goes through outputs[0] because `out` was moved from in the initializer list.
  outputs[0]->SetOutputKind(8);
}

QXDK_DEFINE_COMPARED_INST_CLASS(FilterInst, FILTER)

std::shared_ptr<FilterInst> MakeFilterInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                           bool flag) {
  // The vector type is spelled out because make_shared cannot deduce a bare braced list.
  return std::make_shared<FilterInst>(std::move(name), std::vector<std::shared_ptr<Tensor>>{std::move(in)},
                                      std::move(out), flag);
}

QXDK_DEFINE_COMPARED_INST_CLASS(FilterPostProcess, FILTER_POST_PROCESS)
QXDK_DEFINE_COMPARED_INST_CLASS(DppStableSortInst, DPP_STABLE_SORT)
QXDK_DEFINE_INST_CLASS_BASICS(HeatMapPostProcessInst, HEATMAP_POST_PROCESS)
QXDK_DEFINE_COMPARED_INST_CLASS(ChannelMaxPostProcessInst, CHANNEL_MAX_POST_PROCESS)
QXDK_DEFINE_COMPARED_INST_CLASS(FoldArgmaxResultInst, FOLD_ARGMAX_RESULT)
QXDK_DEFINE_INST_CLASS_BASICS(TopKInst, TOP_K)

int32_t PostProcessDppResult::GetType() const { return POST_PROCESS_DPP_RESULT; }

}  // namespace qxdk
