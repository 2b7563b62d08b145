// The lowering passes that bring element types and byte order to what the accelerator writes:
// int32 biases, int32 outputs with shifts in place of float32 outputs, big-endian wide outputs
// on the first generation, and the byte-swapping instruction behind big-endian model outputs.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/checked_inst_makers.h"
#include "inst/conv_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/pass_manager.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Two passes settle the element types and byte order of what the accelerator writes. The first
// widens convolution biases to int32, turns float32 outputs into int32 ones with shifts derived
// from the inputs, marks wide outputs big-endian on the first generation, and then counts the
// float32 inputs that remain as postponed. The second reads that byte-order mark and puts a
// byte-reversing convolution behind each big-endian int32 model output, unless the options ask for
// big-endian outputs. Both add their rewrites to the pass manager's change count. Types, shifts
// and byte order are set on root tensors only, and a tensor that is not a root stops the pass.
TensorAttributes& RootAttributesOf(Tensor& t, const char* message) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *t.attributes;
}

template <typename T>
std::vector<int32_t> Widen(const std::vector<T>& values) {
  return std::vector<int32_t>(values.begin(), values.end());
}

void WidenBias(PassManager& pm, Inst& conv) {
  Tensor& bias = *conv.GetBiasInputStrict();
  // A bias that is already int32 is left alone, so a repeated run counts no change here.
  if (bias.IsEncoded() || bias.GetElementType() == ELEMENT_TYPE_INT32) return;
  std::vector<int32_t> values;
  if (bias.GetElementType() == ELEMENT_TYPE_INT8) {
    values = Widen(bias.GetData<int8_t>());
    // The narrow list is emptied while the element type still matches it; the int32 values go in
    // only after the type has changed.
    bias.SetData(std::vector<int8_t>{});
  } else if (bias.GetElementType() == ELEMENT_TYPE_INT16) {
    values = Widen(bias.GetData<int16_t>());
    bias.SetData(std::vector<int16_t>{});
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", bias.GetElementType());
  }
  RootAttributesOf(bias, "attributes must be set from root tensors").element_type = ELEMENT_TYPE_INT32;
  bias.SetData(std::move(values));
  ++pm.num_changes_;
}

void StopOnAlignedOutputShift(const Inst& inst, const Tensor& out) {
  if (!out.attributes->align_output_shift) return;
  RefuseByRule(SupportRuleId::kAlignedOutputShift, "layer: ", inst.name,
               " set align_output_shift = True. This is usually used in training model ant not supported "
               "for inference.");
}

void CheckNonNegative(const std::vector<int8_t>& shifts) {
  for (int8_t s : shifts) {
    if (s < 0) QXDK_INTERNAL_ERROR("negative shift value ", static_cast<int>(s));
  }
}

// The shifts of a convolution's int32 output: the feature's shift plus each weight shift.
void SetConvOutputShifts(Inst& conv, Tensor& out) {
  const Tensor& feature = *conv.inputs.at(0);
  // One feature shift is added to every weight shift, so a feature whose shifts differ by channel
  // cannot be handled here.
  if (!feature.HasUniformShift()) QXDK_INTERNAL_ERROR();
  const std::vector<int8_t> feature_shifts = feature.GetShifts();
  const int8_t f = feature_shifts.empty() ? 0 : feature_shifts.front();
  const Tensor& weight = *conv.inputs.at(1);
  const std::vector<int8_t> w = weight.GetShifts();
  // Only the length of the output's present shifts matters; each entry is overwritten below.
  std::vector<int8_t> o = out.GetShifts();
  if (w.size() != o.size()) QXDK_INTERNAL_ERROR();
  // With a feature shift of 5 and weight shifts 7 and 8 the output gets 12 and 13. A sum from 128
  // to 254 wraps to a negative int8, so the check that follows stops it as well.
  for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<int8_t>(f + w[i]);
  CheckNonNegative(o);
  StopOnAlignedOutputShift(conv, out);
  const Tensor& bias = *conv.inputs.at(2);
  TensorAttributes& attributes = RootAttributesOf(out, "attributes must be set from root tensors");
  // Weight and bias must agree on per-channel quantisation, and the output takes over their
  // setting. Without it the output shifts must all be equal, since the output is then marked as
  // having one shift.
  if (weight.attributes->per_channel_quanti) {
    if (!bias.attributes->per_channel_quanti) QXDK_INTERNAL_ERROR();
    attributes.per_channel_quanti = true;
  } else {
    if (bias.attributes->per_channel_quanti) QXDK_INTERNAL_ERROR();
    for (int8_t s : o) {
      if (s != o.front()) QXDK_INTERNAL_ERROR();
    }
    attributes.per_channel_quanti = false;
  }
  out.SetShifts(std::move(o));
}

bool IsWideProducerKind(int32_t type) { return type == CONV || type == GEMM || type == MATRIX_MULTIPLY; }

// A slice or a join of int32 values into int32 values.
bool MovesWideValues(const Inst& inst) {
  const int32_t type = inst.GetType();
  return (type == SLICE_FILL || type == CONCAT_SPLIT) && !inst.inputs.empty() &&
         inst.inputs[0]->GetElementType() == ELEMENT_TYPE_INT32 &&
         inst.outputs[0]->GetElementType() == ELEMENT_TYPE_INT32;
}

}  // namespace

void PassChangeElementTypeAndEndianness::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const bool first_generation = IsFirstGenerationMarch(march.march);
  const bool conv_only = flag();

  // Done for every convolution, whatever its execution target and whatever the flag says; the
  // sweep over the outputs is narrower.
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == CONV) WidenBias(pm, *inst);
  }

  for (const auto& inst : pm.insts_) {
    if (march.GetExecutionTarget(*inst) != 1) continue;
    if (conv_only && inst->GetType() != CONV) continue;
    if (inst->outputs.size() != 1 || inst->GetType() == OPTICAL_PYRAMID) {
      // Only a float32 output is left for another pass to settle; counting the others would
      // keep the sweeps going with nothing to do.
      for (const auto& out : inst->outputs) {
        if (out->GetElementType() == ELEMENT_TYPE_FLOAT32) {
          // An instruction counts once, however many of its outputs are float32.
          ++pm.num_postponed_changes_;
          break;
        }
      }
      continue;
    }
    Tensor& out = *inst->outputs[0];
    if (out.GetElementType() == ELEMENT_TYPE_FLOAT32) {
      TensorAttributes& attributes = RootAttributesOf(out, "attributes must be set from root tensors");
      const int32_t type = inst->GetType();
      // A slice or join leaves the values unchanged, so its output can take the input's shift. For
      // other kinds except a convolution no shift can be derived, and the pass stops.
      const bool int32_move = (type == SLICE_FILL || type == CONCAT_SPLIT) && !inst->inputs.empty() &&
                              inst->inputs[0]->GetElementType() == ELEMENT_TYPE_INT32;
      if (type != CONV && !int32_move) QXDK_NOT_IMPLEMENTED(("inference shift values for " + inst->name).c_str());
      attributes.element_type = ELEMENT_TYPE_INT32;
      // Byte order is set together with the type, because the branches further down are not
      // reached for an output converted here.
      if (first_generation) out.SetEndianness(1);
      if (type == CONV) {
        SetConvOutputShifts(*inst, out);
      } else {
        const Tensor& in = *inst->inputs[0];
        if (!in.HasUniformShift()) QXDK_INTERNAL_ERROR();
        const std::vector<int8_t> in_shifts = in.GetShifts();
        const int8_t shift = in_shifts.empty() ? 0 : in_shifts.front();
        CheckNonNegative({shift});
        StopOnAlignedOutputShift(*inst, out);
        // A size of 0 takes the single shift; otherwise the shift is repeated, so a size of 16 and
        // a shift of 9 give sixteen 9s.
        const uint32_t count = out.GetShiftScaleSize();
        if (count == 0) {
          out.SetShift(shift);
        } else {
          out.SetShifts(std::vector<int8_t>(count, shift));
        }
      }
      // The output is int32 from here on, so a later run does not convert or count it again.
      ++pm.num_changes_;
    } else if (IsWideProducerKind(inst->GetType()) && out.GetElementBitSize() > 8 && first_generation &&
               !out.GetEndianness()) {
      if (!out.IsRoot()) QXDK_INTERNAL_ERROR("endianness should be set from root");
      out.SetEndianness(1);
      ++pm.num_changes_;
    } else if (first_generation && MovesWideValues(*inst) && !out.GetEndianness() && inst->inputs[0]->GetEndianness()) {
      // A slice or a join moves the bytes as they are: the values of a big-endian int32 input stay
      // big-endian in its output.
      if (!out.IsRoot()) QXDK_INTERNAL_ERROR("endianness should be set from root");
      out.SetEndianness(1);
      ++pm.num_changes_;
    }
  }

  // After the outputs, so that an output converted above no longer counts as a float32 input
  // and a second run postpones exactly as many changes.
  for (const auto& inst : pm.insts_) {
    // Counted once whatever its inputs are, and before the target and flag tests, which therefore
    // do not exempt it.
    if (inst->GetType() == QUANTI_INPUT) {
      ++pm.num_postponed_changes_;
      continue;
    }
    if (march.IsHeterogeneousInst(*inst)) continue;
    if (conv_only && inst->GetType() != CONV) continue;
    for (const auto& in : inst->inputs) {
      // Counts each float32 input, unlike the outputs above, which count once per instruction.
      if (in->GetElementType() == ELEMENT_TYPE_FLOAT32) ++pm.num_postponed_changes_;
    }
  }
}

namespace {

// The 1x1 (3-wide on "Q7A") convolution weight that sends input channel i XOR 3 to output
// channel i: the four bytes of every 32-bit element in reverse order.
std::shared_ptr<Tensor> MakeByteSwapWeight(const std::string& name, uint32_t march) {
  const T4<uint32_t> dims(8, 1, march == kMarchQ7A ? 3 : 1, 8);
  std::shared_ptr<Tensor> weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(true);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->SetShift(0);
  std::vector<int8_t> data(dims.reduceMultiply(), 0);
  // Kernel i starts at i * h * w * c, and its single 1 goes into the first column; on the 3-wide
  // form the other two columns stay 0. XOR 3 mirrors within each group of four: channel 0 reads 3,
  // 1 reads 2, 4 reads 7 and 5 reads 6, so the eight channels cover two int32 elements.
  for (uint32_t i = 0; i < 8; ++i) data[(i * dims.h * dims.w) * dims.c + (i ^ 3u)] = 1;
  weight->SetData(std::move(data));
  return weight;
}

std::shared_ptr<Tensor> MakeZeroBias(const std::string& name) {
  std::shared_ptr<Tensor> bias = Tensor::CreateBias(name, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({8});
  // Weight and bias both have shift 0 and the bias values are 0, so the bias adds nothing to the
  // moved bytes.
  bias->SetShift(0);
  bias->SetData(std::vector<int32_t>(8, 0));
  return bias;
}

}  // namespace

void PassConvertEndian::Run(PassManager& pm) {
  if (pm.compiler_options_->output_big_endian) return;
  const uint32_t march = pm.march_config_->march;
  // The list is built apart, since inserting into the one being walked would invalidate the loop.
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    // The producer goes in before its conversions, which read what it writes.
    rebuilt.push_back(inst);
    for (const auto& out : inst->outputs) {
      if (out->attributes->region != kFeatureModelOutput || out->GetElementType() != ELEMENT_TYPE_INT32 ||
          out->attributes->endianness != 1) {
        continue;
      }
      ++pm.num_changes_;
      // The clone is taken before the rename and the reset, so it keeps the model output's name
      // and region. The existing tensor becomes the intermediate one, and its producer and other
      // readers go on using it in big-endian order.
      std::shared_ptr<Tensor> little = out->Clone();
      little->DetachFromParent();
      out->ResetFeatureType();
      out->name += "_before_convert_endian";
      if (!little->IsRoot()) QXDK_INTERNAL_ERROR("endianness should be set from root");
      // The test above admits only big-endian outputs, so this gives 0, and a later run does not
      // convert the clone again.
      little->SetEndianness(out->GetEndianness() ? 0 : 1);
      std::shared_ptr<Tensor> weight = MakeByteSwapWeight(out->name + "_convert_endian_weight", march);
      std::shared_ptr<Tensor> bias = MakeZeroBias(out->name + "_convert_endian_bias");
      auto convert =
          MakeConvertEndianInst(inst->name + "_convert_endian", {out, std::move(weight), std::move(bias)}, {little});
      // The conversion is attributed to the instruction its producer came from, or to the producer
      // itself when it records none.
      convert->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
      rebuilt.push_back(std::move(convert));
    }
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
