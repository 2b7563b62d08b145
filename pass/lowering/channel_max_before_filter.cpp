// PassAddChannelMaxBeforeFilter: a second-generation filter reads a two-channel int16 channel
// max of its score channels as input 0 and the unchanged feature as input 1.
#include "pass/lowering/channel_max_before_filter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor_attributes.h"
#include "inst/tensor_data.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/regroup_rows.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

std::shared_ptr<Tensor> DetachedClone(Tensor& source, std::string name) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  return clone;
}

/// One row per entry: the layout of every per-channel vector regrouped here.
T4<uint32_t> RowsOf(size_t count) { return {static_cast<uint32_t>(count), 1, 1, 1}; }

/// Per-channel shifts follow their channels. Equal shifts (a single stored one among them) are
/// left as they are: regrouping cannot change them, and storing the expanded list back would
/// replace a tensor-wide shift by a list of the current channel count.
void RegroupShifts(Tensor& tensor, uint32_t a, uint32_t b) {
  if (tensor.HasUniformShift()) return;
  const std::vector<int8_t> shifts = tensor.GetShifts();
  tensor.SetShifts(RegroupRows<int8_t>(shifts, RowsOf(shifts.size()), a, b));
}

/// Per-channel quantisation vectors are regrouped like the output channels; a vector of one
/// value (or none) applies to every channel and stays as it is.
template <typename T>
void RegroupChannelVector(std::vector<T>& values, uint32_t channels, uint32_t a, uint32_t b) {
  if (values.size() != channels) return;
  values = RegroupRows<T>(values, RowsOf(values.size()), a, b);
}

/// Calls `body` with a value of the storage type of `element_type`, one of the four widths
/// the regrouping handles.
template <typename Body>
void WithRegroupedType(uint32_t element_type, Body body) {
  switch (element_type) {
    case ELEMENT_TYPE_INT4:
      return body(int4{});
    case ELEMENT_TYPE_INT8:
      return body(int8_t{});
    case ELEMENT_TYPE_INT16:
      return body(int16_t{});
    case ELEMENT_TYPE_INT32:
      return body(int32_t{});
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

/// Regroups the values of a root tensor laid out over `dims` along their first dimension.
void RegroupTensorData(Tensor& tensor, const T4<uint32_t>& dims, uint32_t a, uint32_t b) {
  WithRegroupedType(tensor.GetElementType(), [&](auto storage) {
    using T = decltype(storage);
    tensor.SetData<T>(RegroupRows<T>(tensor.GetData<T>(), dims, a, b));
  });
}

void FoldIntoConv(ConvInst& conv, FilterInst& filter, const std::shared_ptr<Tensor>& x, uint32_t s, uint32_t d) {
  const uint32_t a = s;
  const uint32_t b = d - s;
  std::shared_ptr<Tensor> y = DetachedClone(*x, "reorder_weight_" + x->name);
  conv.name = "reorder_weight_" + conv.name;

  Tensor* weight = conv.GetWeightInputStrict();
  ReorderConvWeightChannels(weight->GetElementType(), DetachedClone(*weight, weight->name), a, b, conv);

  Tensor* old_bias = conv.GetBiasInputStrict();
  std::shared_ptr<Tensor> bias = DetachedClone(*old_bias, old_bias->name);
  WithRegroupedType(bias->GetElementType(), [&](auto storage) {
    using T = decltype(storage);
    const std::vector<T>& values = bias->GetData<T>();
    bias->SetData<T>(RegroupRows<T>(values, RowsOf(values.size()), a, b));
  });
  RegroupShifts(*bias, a, b);
  conv.SetBiasInput(bias);

  if (conv.sq_param != nullptr) {
    kernel::SQuantiParam param = *conv.sq_param;
    const uint32_t channels = x->GetRealDim().c;
    RegroupChannelVector(param.accu_right_shift, channels, a, b);
    RegroupChannelVector(param.output_right_shift, channels, a, b);
    RegroupChannelVector(param.output_scale, channels, a, b);
    RegroupChannelVector(param.bias_left_shift, channels, a, b);
    // Clones of the convolution share the record; only this one changes its channel order.
    conv.UnshareSQuantiParam();
    conv.SetSQuantiParam(param);
  } else {
    RegroupShifts(*y, a, b);
  }
  conv.SetOutput(y);
  filter.ReplaceInput(x.get(), y);
}

std::shared_ptr<Inst> MakeChannelShuffle(FilterInst& filter, const std::shared_ptr<Tensor>& x, uint32_t s, uint32_t d) {
  const uint32_t c = x->GetRealDim().c;
  const uint32_t anchors = c / d;
  std::shared_ptr<Tensor> shuffled = DetachedClone(*x, "shuffle_" + x->name);
  shuffled->ResetFeatureType();
  std::vector<int32_t> index(c);
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t anchor = i / d;
    const uint32_t k = i % d;
    const uint32_t position = k < s ? anchor * s + k : anchors * s + anchor * (d - s) + (k - s);
    index[position] = static_cast<int32_t>(i);
  }
  auto shuffle = std::make_shared<ShuffleInst>("shuffle_" + filter.name + "_input", x, shuffled, std::move(index));
  shuffle->SetOriginalInst(OriginOf(filter));
  filter.ReplaceInput(x.get(), shuffled);
  return shuffle;
}

/// The slice of the score channels, their channel max and the filter rewired onto both.
void AddChannelMax(FilterInst& filter, std::vector<std::shared_ptr<Inst>>& out) {
  if (filter.multi_input_mode != 0) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> f = filter.inputs.at(0);
  const T4<uint32_t> dims = f->GetRealDim();
  const auto s = static_cast<uint32_t>(filter.channel_begin);
  const auto e = static_cast<uint32_t>(filter.channel_end);
  const int8_t shift = f->GetShifts().at(0);

  std::shared_ptr<Tensor> sliced = DetachedClone(*f, "slice_fill_" + f->name + "_output");
  sliced->SetRealDim({dims.n, dims.h, dims.w, e - s + 1});
  sliced->ResetFeatureType();
  sliced->SetShift(shift);
  const auto n = static_cast<int32_t>(dims.n);
  const auto h = static_cast<int32_t>(dims.h);
  const auto w = static_cast<int32_t>(dims.w);
  const T4<int32_t> ones{1, 1, 1, 1};
  const T4<uint32_t> sliced_dims = sliced->GetRealDim();
  auto slice = MakeSliceFillInst("slice_fill_" + f->name, {f}, {sliced}, {0, 0, 0, static_cast<int32_t>(s)},
                                 {n, h, w, static_cast<int32_t>(e + 1)}, ones, {0, 0, 0, 0},
                                 {static_cast<int32_t>(sliced_dims.n), static_cast<int32_t>(sliced_dims.h),
                                  static_cast<int32_t>(sliced_dims.w), static_cast<int32_t>(sliced_dims.c)},
                                 ones);
  slice->SetOriginalInst(OriginOf(filter));

  std::shared_ptr<Tensor> maximum = DetachedClone(*f, "channel_max_" + sliced->name + "_output");
  maximum->SetRealDim({dims.n, dims.h, dims.w, 2});
  maximum->SetShift(shift);
  SetRootElementType(*maximum, ELEMENT_TYPE_INT16);
  maximum->ResetFeatureType();
  auto channel_max = MakeChannelMaxInst("channel_max_" + sliced->name, sliced, maximum);
  channel_max->SetOriginalInst(OriginOf(filter));
  channel_max->return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  channel_max->run_length_encoding = 0;
  channel_max->class_offset = static_cast<int32_t>(s);
  channel_max->group_number = 1;
  channel_max->reserved = 1;
  channel_max->channel_per_group = e - s + 1;

  filter.option_b = 1;
  filter.inputs.insert(filter.inputs.begin() + 1, f);
  filter.SetFirstInput(maximum);
  filter.channel_begin = 0;
  filter.multi_input_mode = 1;
  filter.channel_end = static_cast<int32_t>(dims.c);

  out.push_back(std::move(slice));
  out.push_back(std::move(channel_max));
}

// The checks print their own text, so their operands keep the names that text has always shown.
void CheckConvertedFilter(PassManager& pm, const FilterInst& filter_inst) {
  const PassManager* pc = &pm;
  const Tensor* index_value_tensor = filter_inst.inputs.at(0).get();
  if (index_value_tensor->IsModelInput()) {
    QXDK_ASSERT(pc->compiler_options_->input_native_mode.at(index_value_tensor->GetInputIndex()) == ANY &&
                "When the first input of the filter is used as the input of the model, then this tensor must "
                "specify the layout as TNX_RAW.");
  }
  QXDK_ASSERT(filter_inst.option_b == 1U &&
              "The filter currently only supports specifying the index of the score as 1");
}

}  // namespace

void ReorderConvWeightChannels(uint32_t element_type, const std::shared_ptr<Tensor>& weight, uint32_t a, uint32_t b,
                               ConvInst& conv) {
  WithRegroupedType(element_type, [](auto) {});
  if (weight->GetElementType() != element_type) QXDK_INTERNAL_ERROR();
  RegroupTensorData(*weight, weight->GetRealDim(), a, b);
  RegroupShifts(*weight, a, b);
  conv.SetWeightInput(weight);
}

std::vector<std::shared_ptr<Inst>> ReorderFilterChannels(PassManager& pm, FilterInst& filter) {
  ++pm.num_changes_;
  if (filter.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> x = filter.inputs[0];
  std::vector<Inst*> producers;
  std::vector<Inst*> consumers;
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    for (const std::shared_ptr<Tensor>& out : inst->outputs) {
      if (out == x) {
        producers.push_back(inst.get());
        break;
      }
    }
    for (const std::shared_ptr<Tensor>& in : inst->inputs) {
      if (in == x) {
        consumers.push_back(inst.get());
        break;
      }
    }
  }
  ConvInst* conv = nullptr;
  if (consumers.size() == 1 && producers.size() == 1 && producers[0]->GetType() == CONV) {
    conv = dynamic_cast<ConvInst*>(producers[0]);
    if (conv == nullptr) QXDK_INTERNAL_ERROR();
    if (conv->GetSuminInput() != nullptr) conv = nullptr;
  }
  const auto s = static_cast<uint32_t>(filter.channel_begin);
  const int64_t d = filter.anchor_dim;
  if (static_cast<int64_t>(filter.channel_end) + 1 != d || d <= 0) QXDK_INTERNAL_ERROR();
  const uint32_t c = x->GetRealDim().c;
  if (c % static_cast<uint32_t>(d) != 0) QXDK_INTERNAL_ERROR();
  const uint32_t anchors = c / static_cast<uint32_t>(d);

  std::vector<std::shared_ptr<Inst>> before;
  if (conv != nullptr) {
    FoldIntoConv(*conv, filter, x, s, static_cast<uint32_t>(d));
  } else {
    before.push_back(MakeChannelShuffle(filter, x, s, static_cast<uint32_t>(d)));
  }
  filter.channel_begin = static_cast<int32_t>(anchors * s);
  filter.option_c = 0;
  filter.channel_end = static_cast<int32_t>(c) - 1;
  return before;
}

void PassAddChannelMaxBeforeFilter::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_config_->march)) return;
  std::vector<std::shared_ptr<Inst>> out;
  out.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != FILTER) {
      out.push_back(inst);
      continue;
    }
    auto& filter = dynamic_cast<FilterInst&>(*inst);
    if (filter.inputs.size() != 1) {
      out.push_back(inst);
      CheckConvertedFilter(pm, filter);
      continue;
    }
    ++pm.num_changes_;
    if (filter.option_c != 0) {
      for (std::shared_ptr<Inst>& shuffle : ReorderFilterChannels(pm, filter)) out.push_back(std::move(shuffle));
    }
    AddChannelMax(filter, out);
    out.push_back(inst);
  }
  pm.insts_ = std::move(out);
}

}  // namespace qxdk::pass
