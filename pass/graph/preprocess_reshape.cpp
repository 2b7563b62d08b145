// PassPreProcessReshape: interleaved channel orders become a consecutive reshape plus a channel
// permuting 1x1 convolution; on the second generation the consecutive forms become chains of
// slice fills, one per position of the block, and a reinterpreting reshape a reinterpreting view;
// on the first a reinterpreting reshape, and a View layer's view, become reshapes read through DDR.
#include "pass/graph/preprocess_reshape.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

constexpr int32_t kReshapeToChannels = 0;      // FROM_2x2xC_TO_1x1x4C_CONSECUTIVE
constexpr int32_t kReshapeToChannelsIl = 1;    // its interleaved form
constexpr int32_t kReshapeFromChannels = 2;    // FROM_1x1x4C_TO_2x2xC_CONSECUTIVE
constexpr int32_t kReshapeFromChannelsIl = 4;  // FROM_1x1x4C_TO_2x2xC_interleaved
constexpr int32_t kReshapeReinterpret = 9;     // NHWC_REINTERPRET_CAST
constexpr int32_t kViewReinterpret = 7;        // a view's reinterpretation in NHWC order

// An int8 n x n permutation weight: element (o, i) = 1 for every pair; each o and each i once.
std::shared_ptr<Tensor> MakePermutationWeight(const std::string& name, uint32_t n,
                                              const std::vector<std::pair<uint32_t, uint32_t>>& ones) {
  std::vector<int8_t> data(static_cast<size_t>(n) * n, 0);
  std::vector<bool> used_o(n, false);
  std::vector<bool> used_i(n, false);
  for (const auto& [o, i] : ones) {
    if (used_o.at(o) || used_i.at(i)) QXDK_INTERNAL_ERROR();
    used_o[o] = true;
    used_i[i] = true;
    data.at(static_cast<size_t>(o) * n + i) = 1;
  }
  auto weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim({n, 1, 1, n});
  weight->SetShift(0);
  weight->SetData(std::move(data));
  return weight;
}

std::shared_ptr<Tensor> MakeZeroBias(const std::string& name, uint32_t n) {
  auto bias = Tensor::Create(name, kTensorBias, ELEMENT_TYPE_INT8);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDim({n, 1, 1, 1});
  bias->SetShift(0);
  bias->SetData(std::vector<int8_t>(n, 0));
  return bias;
}

std::shared_ptr<ConvInst> MakePermutingConv(const std::string& name, std::shared_ptr<Tensor> in,
                                            std::shared_ptr<Tensor> out, std::shared_ptr<Tensor> weight,
                                            std::shared_ptr<Tensor> bias) {
  return MakeConvInst(name, std::move(in), std::move(weight), std::move(bias), nullptr, std::move(out),
                      HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1);
}

// Mode 4 becomes a convolution that puts input channel c * (fh * fw) + k at k * C_out + c, then
// the consecutive mode 2.
void ConvertInterleavedFromChannels(ReshapeInst& reshape, const std::shared_ptr<Inst>& self,
                                    std::vector<std::shared_ptr<Inst>>& out) {
  if (reshape.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> x = reshape.inputs[0];
  const uint32_t c_in = x->GetRealDim().c;
  const uint32_t c_out = reshape.outputs.at(0)->GetRealDim().c;
  const uint32_t blocks = reshape.factor_h_ * reshape.factor_w_;
  std::vector<std::pair<uint32_t, uint32_t>> ones;
  for (uint32_t k = 0; k < blocks; ++k) {
    for (uint32_t c = 0; c < c_out; ++c) ones.emplace_back(k * c_out + c, c * blocks + k);
  }
  const std::string b = x->name + "_interleaved_reshape_to_consecutive_reshape";
  auto conv_out = MakeDerivedCopy(*x, b + "_output");
  auto conv = MakePermutingConv(b, x, conv_out, MakePermutationWeight(b + "_weight", c_in, ones),
                                MakeZeroBias(b + "_bias", c_in));
  conv->SetOriginalInst(OriginOf(reshape));
  reshape.SetFirstInput(conv_out);
  reshape.reshape_mode_ = kReshapeFromChannels;
  out.push_back(conv);
  out.push_back(self);
}

// Mode 1 becomes the consecutive mode 0, then a convolution that puts channel c at
// c / q + (c mod q) * (fh * fw), q = C_out / (fh * fw).
void ConvertInterleavedToChannels(ReshapeInst& reshape, const std::shared_ptr<Inst>& self,
                                  std::vector<std::shared_ptr<Inst>>& out) {
  if (reshape.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> y = reshape.outputs.at(0);
  const uint32_t c_out = y->GetRealDim().c;
  const uint32_t blocks = reshape.factor_h_ * reshape.factor_w_;
  // The shape rules exclude these; a divisor 0 must not be reached.
  if (blocks == 0 || c_out < blocks) QXDK_INTERNAL_ERROR();
  const uint32_t q = c_out / blocks;
  std::vector<std::pair<uint32_t, uint32_t>> ones;
  for (uint32_t c = 0; c < c_out; ++c) ones.emplace_back(c / q + (c % q) * blocks, c);
  const std::string b = reshape.inputs[0]->name + "_consecutive_reshape_to_interleaved_reshape";
  auto conv_in = MakeDerivedCopy(*y, b + "_output");
  auto conv = MakePermutingConv(b, conv_in, y, MakePermutationWeight(b + "_weight", c_out, ones),
                                MakeZeroBias(b + "_bias", c_out));
  conv->SetOriginalInst(OriginOf(reshape));
  reshape.SetFirstOutput(conv_in);
  reshape.reshape_mode_ = kReshapeToChannels;
  out.push_back(self);
  out.push_back(conv);
}

// One slice fill per block position (h, w), each writing a new view of the buffer that the
// previous one wrote; the last writes y itself.
std::vector<std::shared_ptr<Inst>> LowerReshapeToSliceFills(PassManager& pm, ReshapeInst& reshape, bool fills) {
  const std::shared_ptr<Tensor> x = reshape.inputs.at(0);
  const std::shared_ptr<Tensor> y = reshape.outputs.at(0);
  const T4<uint32_t> dx = x->GetRealDim();
  const T4<uint32_t> dy = y->GetRealDim();
  const uint32_t fh = reshape.factor_h_;
  const uint32_t fw = reshape.factor_w_;
  const T4<uint32_t>& small = fills ? dx : dy;
  const T4<uint32_t>& big = fills ? dy : dx;
  if (small.h * fh != big.h || small.w * fw != big.w || small.c != fh * fw * big.c) QXDK_INTERNAL_ERROR();
  if (fh < 2 && fw < 2) {
    RefuseByRule(SupportRuleId::kConsecutiveReshapeFactors,
                 fills ? "reshape mode C to HW consecutive has bad factor "
                       : "reshape mode FROM_2x2xC_TO_1x1x4C_CONSECUTIVE factor ",
                 fh, "x", fw);
  }
  ++pm.num_changes_;
  auto buffer = MakeDerivedCopy(*y, "TO-BE-FILLED");
  buffer->SetTensorType(kTensorSramBuffer);
  if (fills) y->LinkTempTensor(buffer);

  const auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  std::vector<std::shared_ptr<Inst>> result;
  std::shared_ptr<Tensor> previous = buffer;
  for (uint32_t h = 0; h < fh; ++h) {
    for (uint32_t w = 0; w < fw; ++w) {
      const int32_t b = i32(h * fw + w);
      auto part = MakeDerivedCopy(*buffer, "TO-BE-FILLED");
      part->SetTensorType(kTensorFeature);
      y->LinkTempTensor(part);
      const std::string name =
          (fills ? "FillH" : "SliceH") + std::to_string(h) + "W" + std::to_string(w) + "_" + reshape.name;
      std::shared_ptr<SliceFillInst> inst;
      if (fills) {
        const int32_t c = i32(dy.c);
        inst = std::make_shared<SliceFillInst>(
            name, std::vector<std::shared_ptr<Tensor>>{x, previous}, std::vector<std::shared_ptr<Tensor>>{part},
            T4<int32_t>{0, 0, 0, b * c}, T4<int32_t>{i32(dx.n), i32(dx.h), i32(dx.w), (b + 1) * c},
            T4<int32_t>{1, 1, 1, 1}, T4<int32_t>{0, i32(h), i32(w), 0}, T4<int32_t>{i32(dy.n), i32(dy.h), i32(dy.w), c},
            T4<int32_t>{1, i32(fh), i32(fw), 1});
      } else {
        const int32_t c = i32(dx.c);
        inst = std::make_shared<SliceFillInst>(
            name, std::vector<std::shared_ptr<Tensor>>{x, previous}, std::vector<std::shared_ptr<Tensor>>{part},
            T4<int32_t>{0, i32(h), i32(w), 0}, T4<int32_t>{i32(dx.n), i32(dx.h), i32(dx.w), c},
            T4<int32_t>{1, i32(fh), i32(fw), 1}, T4<int32_t>{0, 0, 0, b * c},
            T4<int32_t>{i32(dy.n), i32(dy.h), i32(dy.w), (b + 1) * c}, T4<int32_t>{1, 1, 1, 1});
      }
      inst->work_mode_ = 0;
      previous = part;
      result.push_back(inst);
    }
  }
  result.back()->ReplaceOutputLocked(previous.get(), y);
  Inst* origin = OriginOf(reshape);
  for (const auto& inst : result) inst->SetOriginalInst(origin);
  return result;
}

// An NHWC reinterpretation is the same data in memory order read with the output's dims: on the
// second generation it becomes the reinterpreting view that the view splitting turns into views
// the lowering runs.
std::shared_ptr<Inst> ReinterpretAsView(ReshapeInst& reshape) {
  if (reshape.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  auto view =
      std::make_shared<ChangeViewInst>(reshape.name, reshape.inputs[0], reshape.outputs.at(0), kViewReinterpret);
  view->SetOriginalInst(OriginOf(reshape));
  return view;
}

// A View layer's view: the reinterpretation of its input's elements in NHWC order.
bool IsLayerView(const Inst& inst) {
  return inst.GetType() == CHANGE_VIEW && static_cast<const ChangeViewInst&>(inst).change_kind == kViewReinterpret;
}

// The first generation lays out no such view: it reads its input back from DDR in NHWC order with
// the output's dims, as it runs a reinterpreting reshape.
std::shared_ptr<Inst> ViewAsReinterpretingReshape(Inst& view) {
  std::shared_ptr<Tensor> out = view.outputs.at(0);
  if (out->attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  auto reshape = MakeReshapeInst(view.name, view.inputs.at(0), out);
  reshape->reshape_mode_ = kReshapeReinterpret;
  reshape->reshape_shape_ = out->GetRealDim();
  reshape->is_ddr_layer_ = true;
  reshape->SetOriginalInst(OriginOf(view));
  reshape->segment_id = view.segment_id;
  return reshape;
}

// A copy of a model input or output with its own DDR area.
std::shared_ptr<Tensor> DetachedCopy(Tensor& model_tensor) {
  std::shared_ptr<Tensor> copy = model_tensor.Clone();
  copy->DetachFromParent();
  copy->ResetFeatureType();
  copy->ResetReducedAlignment();
  return copy;
}

}  // namespace

// The first generation runs a reinterpreting reshape in place: its output aliases its input's DDR
// area, read back under the output's dims. A model input or output owns its own area, which no
// other tensor may alias, so such a reshape reads a copy of a model input and writes a copy of a
// model output, each moved from or into place.
void AppendFirstGenerationReinterpret(const std::shared_ptr<Inst>& inst, std::vector<std::shared_ptr<Inst>>& insts) {
  auto& reshape = static_cast<ReshapeInst&>(*inst);
  if (reshape.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  Inst* origin = OriginOf(reshape);
  const std::shared_ptr<Tensor> in = reshape.inputs[0];
  if (in->IsModelInput()) {
    std::shared_ptr<Tensor> copy = DetachedCopy(*in);
    auto move = MakeMoveTensorInst("MV_" + in->name, in, copy);
    move->SetOriginalInst(origin);
    reshape.ReplaceInput(in.get(), copy);
    insts.push_back(move);
  }
  insts.push_back(inst);
  const std::shared_ptr<Tensor> out = reshape.outputs.at(0);
  if (out->IsModelOutput()) {
    std::shared_ptr<Tensor> copy = DetachedCopy(*out);
    reshape.ReplaceOutput(out.get(), copy);
    auto move = MakeMoveTensorInst("MV_" + out->name, copy, out);
    move->SetOriginalInst(origin);
    insts.push_back(move);
  }
}

std::vector<std::shared_ptr<Inst>> LowerReshapeToFills(PassManager& pm, ReshapeInst& reshape) {
  return LowerReshapeToSliceFills(pm, reshape, true);
}

std::vector<std::shared_ptr<Inst>> LowerReshapeToSlices(PassManager& pm, ReshapeInst& reshape) {
  return LowerReshapeToSliceFills(pm, reshape, false);
}

void PassPreProcessReshape::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  const bool first = march == kMarchQ7 || march == kMarchQ7A;
  const bool second = march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (first && IsLayerView(*inst)) {
      AppendFirstGenerationReinterpret(ViewAsReinterpretingReshape(*inst), insts);
      ++pm.num_changes_;
      continue;
    }
    if (inst->GetType() != RESHAPE) {
      insts.push_back(inst);
      continue;
    }
    auto& reshape = dynamic_cast<ReshapeInst&>(*inst);
    const int32_t mode = reshape.reshape_mode_;
    if (mode == kReshapeFromChannelsIl) {
      ConvertInterleavedFromChannels(reshape, inst, insts);
      ++pm.num_changes_;
    } else if (mode == kReshapeToChannelsIl) {
      ConvertInterleavedToChannels(reshape, inst, insts);
      ++pm.num_changes_;
    } else if (first) {
      if (mode == kReshapeReinterpret && !reshape.GetViewMode()) {
        reshape.is_ddr_layer_ = true;
        ++pm.num_changes_;
        AppendFirstGenerationReinterpret(inst, insts);
        continue;
      }
      insts.push_back(inst);
    } else if (second) {
      if (mode == kReshapeToChannels) {
        for (auto& lowered : LowerReshapeToSlices(pm, reshape)) insts.push_back(std::move(lowered));
      } else if (mode == kReshapeFromChannels) {
        for (auto& lowered : LowerReshapeToFills(pm, reshape)) insts.push_back(std::move(lowered));
      } else if (mode == 11 || mode == 12) {
        insts.push_back(inst);
      } else if (mode == kReshapeReinterpret) {
        insts.push_back(ReinterpretAsView(reshape));
        ++pm.num_changes_;
      } else {
        QXDK_NOT_IMPLEMENTED("reshape mode");
      }
    } else {
      insts.push_back(inst);
    }
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
