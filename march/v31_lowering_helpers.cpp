// Building blocks of the second-generation lowering.
#include "march/v31_lowering_helpers.h"

#include <utility>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

void FailRealDimNotSetInV31Config() { QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first"); }

T4<uint32_t> GetRoiBlockOffset(const Tensor& tensor, const Roi& roi) {
  const Roi own = tensor.RoiFromParent(roi);
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  const Roi aligned = own.AlignOutward(block);
  return (own.coord - aligned.coord).ToUnsigned();
}

Roi RoiUnionOrFirst(const Roi& a, const Roi& b) {
  if (a.Empty() && b.Empty()) return a;
  return a.Union(b);
}

void SetViewAlignments(Tensor& root, const T4<uint32_t>& block) {
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *root.attributes;
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  a.stage_dim_a = block;
  a.inplace_alignment = block;
}

void SetTensorLayoutForSeries(const V31Config& config, Tensor& tensor, uint32_t series) {
  const uint32_t layout = config.GetLayoutBySeriesAndElementType(series, tensor.GetElementType(), 1);
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *tensor.attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (a.real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
  tensor.SetAlignedDim(tensor.GetRealDim().AlignCeil(block));
  a.min_loadstore_alignment = block;
  a.min_sram_layout_alignment = block;
  a.stage_dim_a = block;
}

void SetSliceFillWorkModeBySeries(const V31Config& config, SliceFillInst& slice_fill) {
  const uint32_t series = config.GetFeatureLayoutSeries(slice_fill.inputs.at(0)->GetLayout());
  if (series == V31Config::L_ALL_C) {
    slice_fill.work_mode_ = 4;
  } else if (series == V31Config::L_ALL_W) {
    slice_fill.work_mode_ = 5;
  } else {
    ReportErrorAndExit("");
  }
}

std::shared_ptr<SetConstantInst> MakeSetConstantInst(const std::shared_ptr<Tensor>& tensor, const Roi& reference,
                                                     const Inst& pad, const std::string& name, const Roi& roi) {
  auto inst = std::make_shared<SetConstantInst>(name, std::vector<std::shared_ptr<Tensor>>{},
                                                std::vector<std::shared_ptr<Tensor>>{tensor});
  inst->SetOutputWrittenRoi(roi, roi.Intersect(reference));
  const auto* pad_inst = dynamic_cast<const PadInst*>(&pad);
  QXDK_CHECK(pad_inst != nullptr, "a set-constant fill takes its value from a PAD_TENSOR");
  inst->constant_value_ = pad_inst->pad_value_;
  inst->constant_mode_ = 1;
  return inst;
}

std::shared_ptr<SetConstantInst> MakeSetConstantInst(std::string name, std::vector<std::shared_ptr<Tensor>> inputs,
                                                     std::vector<std::shared_ptr<Tensor>> outputs) {
  return std::make_shared<SetConstantInst>(std::move(name), std::move(inputs), std::move(outputs));
}

namespace {

Roi Translated(const Tensor& tensor, const Roi& roi) { return tensor.RoiFromParent(roi); }

}  // namespace

void SplitMoveAtBlockOffset(const std::shared_ptr<Tensor>& first, const std::shared_ptr<Tensor>& second,
                            const Roi& reference, const std::shared_ptr<Tensor>& third, const MoveRecord& record,
                            std::vector<MoveRecord>* out) {
  const Roi& r1 = record.first_roi;
  if (r1.size.h <= 1) {
    out->push_back(record);
    return;
  }
  const T4<uint32_t> a = GetRoiBlockOffset(*first, record.second_roi);
  const T4<uint32_t> b = GetRoiBlockOffset(*second, r1);
  if (a.h > 1 || b.h > 1) QXDK_INTERNAL_ERROR("all layout block.h <= 2, so start.h must be less 2");
  if (a.w <= 1 && b.w <= 1) {
    out->push_back(record);
    return;
  }
  std::shared_ptr<Tensor> temporary = second->Clone();
  temporary->DetachFromParent();
  temporary->name = "BIG(" + record.name + ")" + second->name;

  MoveRecord pre;
  pre.name = record.name + "-pre";
  pre.reference = Translated(*second, reference);
  Roi one_row = r1;
  one_row.size.h = 1;
  pre.first_roi = Translated(*second, one_row);
  pre.second_roi = record.second_roi;
  pre.first_tensor = first;
  pre.second_tensor = third;
  pre.planned = true;
  out->push_back(pre);

  MoveRecord post;
  post.name = record.name + "-post";
  post.reference = Translated(*second, reference);
  Roi widened = r1;
  widened.coord.w -= static_cast<int32_t>(b.w);
  widened.size.w += b.w;
  post.first_roi = Translated(*second, widened);
  Roi widened_row = widened;
  widened_row.size.h = 1;
  post.second_roi = Translated(*second, widened_row);
  post.first_tensor = third;
  post.second_tensor = temporary;
  post.planned = true;
  out->push_back(post);
}

}  // namespace qxdk
