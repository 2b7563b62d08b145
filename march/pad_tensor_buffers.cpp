// The first generation's extra tensors of a PAD_TENSOR (a literal block of the pad value and one
// or two scratch buffers), and the spill store and reload of a tensor around a split function
// call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/roi_infer_options.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tensor_spills.h"

namespace qxdk {

namespace {

// The layout, its fixed mark and the four minimum alignments of a tensor made for `pad`.
void TakePadLayout(Tensor& tensor, const Tensor& output, const T4<uint32_t>& block) {
  TensorAttributes& a = *tensor.attributes;
  a.min_loadstore_alignment = block;
  a.min_sram_layout_alignment = block;
  a.stage_dim_a = block;
  a.inplace_alignment = block;
  a.layout = output.GetLayout();
  a.stage_flags[kLayoutDetermined] = true;
}

void AddBuffers(PadInst& pad) {
  const std::shared_ptr<Tensor> input = pad.inputs[0];
  const Tensor& output = *pad.outputs.at(0);
  if (output.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("pad inst output element type error");
  const std::vector<int32_t>& in_mapper = input->GetParentOrSelf()->attributes->real_dim_mapper;
  if (in_mapper.empty() || output.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    ReportMissingDimVectorMapper();
  }
  size_t w_axis = 0;
  while (w_axis < in_mapper.size() && in_mapper[w_axis] != 2) ++w_axis;
  const uint32_t before = pad.pad_before_.at(w_axis);
  const uint32_t after = pad.pad_after_.at(w_axis);
  const T4<uint32_t> block = output.GetAlignmentDim();

  uint32_t buffers = 0;
  if (pad.pad_mode_ == 0) {
    std::shared_ptr<Tensor> literal = Tensor::CreateLiteral("LITERAL_of_" + pad.name, ELEMENT_TYPE_INT8);
    literal->SetDefaultDimVectorMapper(false);
    literal->SetRealDimVector({block.n, block.h, block.w, block.c});
    TakePadLayout(*literal, output, block);
    literal->SetDdrDim(literal->GetAlignedDim());
    literal->SetData(std::vector<int8_t>(block.reduceMultiply(), static_cast<int8_t>(pad.pad_value_ & 0xFF)));
    literal->SetShift(0);
    pad.inputs.push_back(literal);
    if (pad.pad_value_ == 0 || after == 0) {
      buffers = 1;
    } else {
      buffers = (before + input->GetRealDim().w) % block.w == 0 ? 1 : 2;
    }
  } else {
    // An edge pad assembles the block where its left padding meets the data in one buffer, and
    // the block where two or more data columns meet the right padding, or the end of a map whose
    // data all lies in the block of its left padding, in two.
    const int64_t bw = block.w;
    const int64_t data_end = int64_t{before} + input->GetRealDim().w;
    const int64_t first_data_block = (before + bw - 1) / bw * bw;
    const int64_t right_data = data_end - (data_end > first_data_block ? data_end / bw * bw : int64_t{before});
    const bool data_inside_left_block = before % bw != 0 && data_end < first_data_block;
    if ((after != 0 || data_inside_left_block) && right_data >= 2) {
      buffers = 2;
    } else {
      buffers = before % block.w != 0 ? 1 : 0;
    }
  }
  const T4<uint32_t> out_dims = output.GetRealDim();
  for (uint32_t k = 0; k < buffers; ++k) {
    std::shared_ptr<Tensor> buffer =
        Tensor::CreateFeature("BUF" + std::to_string(k) + "_of_" + pad.name, ELEMENT_TYPE_INT8);
    buffer->SetDefaultDimVectorMapper(false);
    const T4<uint32_t> dims{out_dims.n, out_dims.h, 2 * block.w, out_dims.c};
    buffer->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
    buffer->SetAlignedDim(dims.AlignCeil(block));
    TakePadLayout(*buffer, output, block);
    // Scratch space that the pad's own steps fill and read: nothing before it writes the buffer,
    // so it is held in SRAM like the other work buffers, not as a feature waiting for a writer.
    buffer->SetTensorType(kTensorSramBuffer);
    pad.inputs.push_back(buffer);
  }
}

template <typename Spill>
std::shared_ptr<Spill> MakeSpill(const std::string& prefix, const std::string& suffix, const Inst& inst,
                                 const std::shared_ptr<Tensor>& tensor, const MarchConfig& config) {
  if (!inst.HasTensor(tensor.get())) {
    QXDK_INTERNAL_ERROR("tensor: ", tensor->GetDescription(), " does not belong inst: ", inst.name);
  }
  auto spill = std::make_shared<Spill>(prefix + tensor->name + "_" + suffix, tensor);
  Roi region;
  int32_t input_position = -1;
  for (size_t i = 0; i < inst.inputs.size(); ++i) {
    if (inst.inputs[i] == tensor) {
      input_position = static_cast<int32_t>(i);
      break;
    }
  }
  if (inst.IsLoadStore() || input_position < 0) {
    region = inst.GetOutputWrittenRoi();
  } else {
    RoiInferOptions options;
    options.march_config = &config;
    const std::vector<Roi> touched = inst.AlignTouchingRois({inst.GetOutputWrittenRoi()}, options);
    const Roi place(tensor->root_offset, tensor->GetRealDim());
    region = touched.at(static_cast<size_t>(input_position)).Intersect(place);
  }
  // The reference extent of 2147483647 on every axis: no margins recorded.
  spill->SetOutputWrittenRoi(region, Inst::UnsetRoi());
  spill->SetOriginalInst(inst.original_inst != nullptr ? inst.original_inst.get() : const_cast<Inst*>(&inst));
  spill->pe_number = inst.pe_number;
  spill->core_id = inst.core_id;
  spill->segment_id = inst.segment_id;
  return spill;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::AddPadTensorBuffers(
    const std::vector<std::shared_ptr<Inst>>& insts) const {
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (inst->GetType() != PAD_TENSOR || inst->inputs.size() != 1) continue;
    AddBuffers(static_cast<PadInst&>(*inst));
  }
  return insts;
}

std::shared_ptr<StoreInst> MakeTensorStore(const std::string& suffix, const Inst& inst,
                                           const std::shared_ptr<Tensor>& tensor, const MarchConfig& config) {
  return MakeSpill<StoreInst>("store_", suffix, inst, tensor, config);
}

std::shared_ptr<LoadInst> MakeTensorLoad(const std::string& suffix, const Inst& inst,
                                         const std::shared_ptr<Tensor>& tensor, const MarchConfig& config) {
  return MakeSpill<LoadInst>("load_", suffix, inst, tensor, config);
}

}  // namespace qxdk
