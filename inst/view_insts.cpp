// Construction of the DDR-layer instructions.
#include "inst/view_insts.h"

#include "common/report.h"

namespace qxdk {

// Sets view_mode to 1 over the header's default of 0, so callers need not switch it on as they do
// for ConcatSplitInst.
ChangeViewInst::ChangeViewInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, int32_t kind)
    : DdrInst(std::move(name), {std::move(in)}, {std::move(out)}), view_mode(1), change_kind(kind) {}

QXDK_DEFINE_INST_CLASS_BASICS(ChangeViewInst, CHANGE_VIEW)

ConcatSplitInst::ConcatSplitInst(std::string name, int32_t axis, std::vector<std::shared_ptr<Tensor>> ins,
                                 std::vector<std::shared_ptr<Tensor>> outs, std::vector<int32_t> sizes)
    : DdrInst(std::move(name), std::move(ins), std::move(outs)), direction(axis), split_size_(std::move(sizes)) {
  // Compares with the outputs member because the parameter has already been moved into the base
  // class.
  if (split_size_.size() != outputs.size()) QXDK_INTERNAL_ERROR("the sizes of split_size_ and outputs_ do not match");
}

ConcatSplitInst::ConcatSplitInst(std::string name, int32_t axis, std::vector<std::shared_ptr<Tensor>> ins)
    : DdrInst(std::move(name), std::move(ins), {}), direction(axis) {
  // The first input is the template for the output; at() throws std::out_of_range when the input
  // list is empty.
  std::shared_ptr<Tensor> out = inputs.at(0)->Clone();
  // The copy is detached from the parent and its feature type reset before it is renamed and
  // resized, so the output stands as a tensor of its own.
  out->DetachFromParent();
  out->ResetFeatureType();
  out->name = "output_of_concat_inst_" + std::to_string(id);
  // Checked before the cast below, which would turn a negative axis into a huge index.
  if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
  const auto axis_index = static_cast<uint32_t>(direction);
  T4<uint32_t> dims = inputs[0]->GetRealDim();
  uint32_t joined = 0;
  // Only the joined axis is summed; the other extents come from input 0. Two 1x2x2x8 inputs along
  // axis 3 give 8 + 8 = 16 channels.
  for (const auto& in : inputs) joined += in->GetRealDim().dim(axis_index);
  dims.dim(axis_index) = joined;
  out->SetRealDim(dims);
  // The base class was given an empty output list, so this becomes output 0. split_size_ keeps its
  // default in this form.
  outputs.push_back(std::move(out));
}

QXDK_DEFINE_INST_CLASS_BASICS(ConcatSplitInst, CONCAT_SPLIT)

std::shared_ptr<ConcatSplitInst> MakeConcatSplitInst(std::string name, int32_t axis,
                                                     std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs,
                                                     std::vector<int32_t> sizes) {
  return std::make_shared<ConcatSplitInst>(std::move(name), axis, std::move(ins), std::move(outs), std::move(sizes));
}

std::shared_ptr<ConcatSplitInst> MakeConcatSplitInst(std::string name, int32_t axis,
                                                     std::vector<std::shared_ptr<Tensor>> ins) {
  return std::make_shared<ConcatSplitInst>(std::move(name), axis, std::move(ins));
}

QXDK_DEFINE_INST_CLASS_BASICS(ConcatYuvInst, CONCAT_YUV)
QXDK_DEFINE_INST_CLASS_BASICS(SplitYuvInst, SPLIT_YUV)
ReshapeInst::ReshapeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : DdrInst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(ReshapeInst, RESHAPE)

std::shared_ptr<ReshapeInst> MakeReshapeInst(std::string name, std::shared_ptr<Tensor> in,
                                             std::shared_ptr<Tensor> out) {
  // The mode and block factors are not parameters: the result starts in mode 0 with 2x2 factors,
  // and the caller sets others before shape inference.
  return std::make_shared<ReshapeInst>(std::move(name), std::move(in), std::move(out));
}

}  // namespace qxdk
