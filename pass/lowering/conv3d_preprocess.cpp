// The preparation of three-dimensional convolutions for the second generation.
#include "pass/lowering/conv3d_preprocess.h"

#include <algorithm>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "pass/lowering/conv3d_conversions.h"
#include "pass/lowering/conv3d_tensors.h"
#include "pass/lowering/conv3d_weight_packing.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

void RequireMapper(const Tensor& t) {
  if (t.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
}

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// An all-zero region stands for "not set". It is replaced by the full output, so callers must give
// the output its padded dimensions first.
void CoverWholeOutputWhenUnset(Inst& inst, const Tensor& output) {
  if (inst.GetOutputWrittenRoi() == Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(0, 0, 0, 0))) {
    inst.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), output.GetRealDim()), Inst::UnsetRoi());
  }
}

// A view is never a padded conv3d tensor: only roots carry dimension vectors.
bool IsPaddedInt8Root(const std::shared_ptr<Tensor>& t) { return t->IsRoot() && IsChannelPaddedInt8Conv3dTensor(t); }
bool IsPaddedRoot(const std::shared_ptr<Tensor>& t) { return t->IsRoot() && IsChannelPaddedConv3dTensor(t); }

// Gives the convolution an output whose channels are padded per depth, moves its readers to that
// output and brings the weight into the matching form. Reader Insts later in the list then find a
// padded input and are treated by HandleReader, or reformat their weight if they are conv3d
// themselves.
void PrepareConv3d(const MarchConfig& march, Conv3dInst& conv, const InstList& old_list) {
  if (!IsSecondGenerationMarch(march.march)) {
    QXDK_INTERNAL_ERROR("Only support conv3d only on ", MarchDisplayName(march.march));
  }
  if (conv.depth_factor_ != 1) QXDK_INTERNAL_ERROR("PreProcessConv3d Pass only supports group number is 1.");
  const std::shared_ptr<Tensor> input = conv.inputs.at(0);
  if (!input->IsFeature()) QXDK_INTERNAL_ERROR();
  conv.OutputAt();
  const std::shared_ptr<Tensor> output = conv.outputs[0];
  const std::shared_ptr<Tensor> weight = conv.inputs.at(1);
  if (!weight->IsWeight()) QXDK_INTERNAL_ERROR();
  if (!weight->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  RequireMapper(*weight);
  // The depth padding must stay below the depth kernel: a kernel of 3 accepts 0, 1 or 2.
  if (static_cast<int32_t>(conv.pad_d_) >= static_cast<int32_t>(conv.kernel_d_)) {
    QXDK_INTERNAL_ERROR("Conv3d only support padding of depth is less than a half of kernel of depth");
  }
  const uint32_t alignment = input->GetMinAlignment().c;
  (void)DivExactly(conv.conv3d_params_[3], conv.depth_factor_);

  RequireMapper(*output);
  const T4<uint32_t> o = output->GetRealDim();
  const uint32_t depth_out = Conv3dOutputDepth(conv);
  const uint32_t channels = conv.conv3d_params_[4];
  // A reference into the output's attributes, so the assignment below changes the tensor. The
  // dimensions from before padding are put in front of any earlier text.
  std::string& description = output->attributes->annotation;
  const std::string shape =
      "{\"conv3d_output_real_dim\": " + FormatUintList({o.n, o.h, o.w, depth_out, channels}) + "}";
  description = description.empty() ? shape + "\n" : shape + ", " + description;

  RequireMapper(*input);
  // The input may have been padded when an earlier conv3d in the list was prepared; only then does
  // the weight need its channels rearranged, and this happens before the windows are packed.
  if (input->HasChannelPadding()) ReformatConv3dWeight(conv, *weight);

  std::shared_ptr<Tensor> padded = output->Clone();
  padded->DetachFromParent();
  // Padding applies to each depth separately, not to the total. With 3 channels, alignment 8 and
  // depth 2, each depth takes 8 channels and the total is 16, whereas aligning the dense 6 would
  // give 8.
  const uint32_t padded_channels = AlignCeil(channels, output->GetMinAlignment().c);
  const uint32_t total = T4<uint32_t>(1, 1, depth_out, padded_channels).reduceMultiply();
  if (padded->attributes->real_dim_mapper != kConv3dMapper) {
    QXDK_INTERNAL_ERROR("The mapper of Conv3d should be NHWCC after alignment");
  }
  const T4<uint32_t> e = output->extra_alignment;
  const T4<uint32_t> ddr = output->attributes->ddr_dim;
  padded->SetAlignedDim({o.n + e.n, o.h + e.h, o.w + e.w, total});
  padded->SetDdrDim({ddr.n, ddr.h, ddr.w, total});
  padded->ResetRealDim({o.n, o.h, o.w, total});
  // The channel total already contains the padding, so no extra channel alignment may remain, or
  // it would count twice.
  padded->extra_alignment = {e.n, e.h, e.w, 0};
  if (!output->IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  std::vector<uint32_t> stride = output->attributes->real_dim_vector;
  // Only the stride vector gets the padded count; for the example above its last entries are depth
  // 2 and stride 8.
  stride.at(4) = padded_channels;
  padded->SetDimVectorStride(stride);
  RelayConv3dChannelValues(*padded);

  conv.ReplaceOutput(output.get(), padded);
  CoverWholeOutputWhenUnset(conv, *padded);
  // The old list shares its Insts with the one being rebuilt, so rewiring here reaches the readers
  // wherever they stand.
  for (const auto& reader : old_list) {
    const auto& ins = reader->inputs;
    if (std::find(ins.begin(), ins.end(), output) != ins.end()) reader->ReplaceInput(output.get(), padded);
  }
  // `o` is a copy of the output dimensions taken before padding.
  PackConv3dWeightWindows(conv, *input, o, *weight, alignment);
}

// Dense conversions of every padded input of `x`, placed in front of it (the last entry of
// `rebuilt`).
void ConvertPaddedInputs(const MarchConfig& march, Inst& x, InstList& rebuilt) {
  // The reader is taken off the end and put back after all conversions, because they must run
  // before it. This relies on the caller having just appended it.
  const std::shared_ptr<Inst> reader = rebuilt.back();
  rebuilt.pop_back();
  for (uint32_t i = 0; i < x.GetInputNumber(); ++i) {
    const std::shared_ptr<Tensor> in = x.inputs.at(i);
    if (!in->HasChannelPadding()) continue;
    InstList conversion = ConvertConv3dOutputToDenseFormat(march, in);
    if (conversion.empty()) QXDK_INTERNAL_ERROR();
    for (const auto& inst : conversion) inst->SetOriginalInst(OriginOf(x));
    // The last Inst of a conversion writes the dense tensor, which takes the place of the padded
    // input.
    x.ReplaceInput(in.get(), conversion.back()->outputs.at(0));
    rebuilt.insert(rebuilt.end(), conversion.begin(), conversion.end());
  }
  rebuilt.push_back(reader);
}

// Keeps the reader working on padded data: its output takes the real, aligned and DDR channel
// counts of input 0, while batch, height and width stay its own. No Inst is added.
void PassPaddingOn(Inst& x) {
  Tensor& i0 = *x.InputAt(0);
  Tensor& y = *x.OutputAt();
  RequireMapper(i0);
  RequireMapper(y);
  const T4<uint32_t> yd = y.GetRealDim();
  const T4<uint32_t> ye = y.extra_alignment;
  const T4<uint32_t> y_ddr = y.attributes->ddr_dim;
  y.ResetRealDim({yd.n, yd.h, yd.w, i0.GetRealDim().c});
  y.SetAlignedDim({yd.n + ye.n, yd.h + ye.h, yd.w + ye.w, i0.GetRealDim().c + i0.extra_alignment.c});
  y.SetDdrDim({y_ddr.n, y_ddr.h, y_ddr.w, i0.attributes->ddr_dim.c});
  const std::string& from = i0.GetParentOrSelf()->attributes->annotation;
  y.attributes->annotation = y.attributes->annotation.empty() ? "\n" : ", " + from;
  if (!y.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  std::vector<uint32_t> stride = y.attributes->real_dim_vector;
  // The channels per depth follow from the aligned total: 16 channels over depth 2 give a stride
  // of 8.
  stride.at(4) = DivExactly(y.GetAlignedDim().c, stride.at(3));
  y.SetDimVectorStride(stride);
  RelayConv3dChannelValues(y);
  // Comes last, since it reads the output's new real dimensions.
  CoverWholeOutputWhenUnset(x, y);
}

// Leaves the Inst alone unless at least one input is a padded int8 conv3d tensor. Padding is
// passed on only if every input is padded; with one dense input, the channels of the operands
// would no longer line up, so the padded ones are made dense.
void HandleReader(const MarchConfig& march, Inst& x, InstList& rebuilt) {
  bool any_padded_int8 = false;
  bool all_padded = true;
  for (const auto& in : x.inputs) {
    any_padded_int8 = any_padded_int8 || IsPaddedInt8Root(in);
    all_padded = all_padded && IsPaddedRoot(in);
  }
  if (!any_padded_int8) return;
  // An output of fewer than five entries cannot carry a per-depth stride: convert instead.
  const bool five_entry_output =
      x.outputs.size() == 1 && x.outputs[0]->IsRoot() && x.outputs[0]->attributes->real_dim_vector.size() == 5;
  if (x.IsLayoutFlexible() || x.GetType() == REORDER || !all_padded || !five_entry_output) {
    ConvertPaddedInputs(march, x, rebuilt);
    return;
  }
  PassPaddingOn(x);
}

}  // namespace

// Walks the list once, so a producer has to stand before its readers for them to see its padded
// output. Each Inst is appended before it is handled, which ConvertPaddedInputs needs. `insts`
// stays whole until the end, because PrepareConv3d searches it for readers.
void PreProcessConv3d(const MarchConfig& march, InstList& insts) {
  InstList rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    rebuilt.push_back(inst);
    if (inst->GetType() == CONV3D) {
      PrepareConv3d(march, static_cast<Conv3dInst&>(*inst), insts);
    } else {
      HandleReader(march, *inst, rebuilt);
    }
  }
  insts = std::move(rebuilt);
}

}  // namespace qxdk::pass
