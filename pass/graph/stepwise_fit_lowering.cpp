// PassPreProcessStepwiseFit: chained stepwise fits are fused, then lowered for the march: lookup
// tables on the second generation; on the first, the table form with moves around native model
// tensors, or the convolution form of three chained stages with packed weights and biases.
#include "pass/graph/stepwise_fit_lowering.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/native_layout_conversion.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// PackStepwiseFitWeights sizes its buffers by a block of 8 x 1 x 1 x 4, which has to match this
// layout.
constexpr uint32_t kLayoutNchw8n4c = 19;

// LowerToConvolutionForm sets fit_mode_ to 1, so a converted fit fails this test and is not
// converted a second time.
bool IsTableForm(const Inst& inst) {
  return inst.GetType() == STEPWISE_FIT && static_cast<const StepwiseFitInst&>(inst).fit_mode_ == 0;
}

bool ListsAsInput(const Inst& inst, const Tensor* t) {
  for (const auto& in : inst.inputs) {
    if (in.get() == t) return true;
  }
  return false;
}

bool ListsAsOutput(const Inst& inst, const Tensor* t) {
  for (const auto& out : inst.outputs) {
    if (out.get() == t) return true;
  }
  return false;
}

// The producer A of B's input when B can be fused into it, else null.
StepwiseFitInst* FusablePredecessor(const std::vector<std::shared_ptr<Inst>>& insts, StepwiseFitInst& b) {
  const Tensor* w = b.inputs.at(0).get();
  Inst* producer = nullptr;
  for (const auto& inst : insts) {
    if (ListsAsOutput(*inst, w)) {
      producer = inst.get();
      break;
    }
  }
  if (producer == nullptr || producer->GetType() != STEPWISE_FIT) return nullptr;
  size_t readers = 0;
  // This counts instructions, not input slots, and B is one of them, so a count of one means that
  // B is the sole reader. Another reader, or w being a model output, still needs A's own values,
  // which nobody would write after the fusion.
  for (const auto& inst : insts) readers += ListsAsInput(*inst, w) ? 1 : 0;
  if (readers >= 2 || w->IsModelOutput()) return nullptr;
  auto* a = static_cast<StepwiseFitInst*>(producer);
  // Fusion has to run before the convolution form is built, since that form appends five more
  // inputs to a fit.
  if (b.inputs.size() != 1 || a->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  if (b.inputs[0]->GetElementType() != ELEMENT_TYPE_INT8 || a->inputs[0]->GetElementType() != ELEMENT_TYPE_INT8) {
    return nullptr;
  }
  // B's table is read at every value A can produce.
  if (b.stepwise_values_.size() != StepwiseFitInst::kValueCount) return nullptr;
  return a;
}

void Fuse(PassManager& pm, StepwiseFitInst& a, StepwiseFitInst& b) {
  std::vector<int8_t> table(a.stepwise_values_.size());
  // Composes the two tables. Entry i belongs to the input i - 128, and adding 128 turns A's signed
  // result into an index of B's table: where A yields -3, B's entry 125 is taken.
  for (size_t i = 0; i < table.size(); ++i) table[i] = b.stepwise_values_.at(a.stepwise_values_[i] + 128);
  auto fused = std::static_pointer_cast<StepwiseFitInst>(a.Clone());
  fused->ClearOriginalInst();
  fused->SetOriginalInst(OriginOf(b));
  // The fused table has A's length. B's length was checked in FusablePredecessor, so a wrong
  // length here comes from A.
  if (table.size() != StepwiseFitInst::kValueCount) FailStepwiseFitTableLength(table);
  fused->stepwise_values_ = std::move(table);
  fused->name = "fused_" + a.name + "_+_" + b.name;
  // B's output keeps its identity: the fused fit writes the very tensor B wrote.
  fused->SetOutput(b.outputs.at(0));
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    // The fused fit takes A's place and B's place disappears. Writing B's output earlier is
    // possible because A's input is already available there, and the list gets one entry shorter.
    if (inst.get() == &a) {
      insts.push_back(fused);
    } else if (inst.get() != &b) {
      insts.push_back(inst);
    }
  }
  // Replacing the list may release A and B, so the caller must not use either reference after this
  // call.
  pm.insts_ = std::move(insts);
}

// Tensor replacements that the instructions after a wrapped stepwise fit take over.
using Replacements = std::vector<std::pair<const Tensor*, std::shared_ptr<Tensor>>>;

// Keeps the fit in table form and puts a move before it, after it, or on both sides. Nothing is
// added when neither tensor belongs to the model's interface or when both modes are equal. A
// tensor that is not a model input or output counts as mode 0, and mode 0 never gets a move.
void WrapWithMoves(PassManager& pm, StepwiseFitInst& s, const std::shared_ptr<Inst>& self, Replacements& later,
                   std::vector<std::shared_ptr<Inst>>& out) {
  const std::shared_ptr<Tensor> x = s.inputs.at(0);
  const std::shared_ptr<Tensor> y = s.outputs.at(0);
  const CompilerOptions& options = *pm.compiler_options_;
  const uint32_t in = x->IsModelInput() ? options.input_native_mode.at(static_cast<size_t>(x->GetInputIndex())) : 0;
  if (!x->IsModelInput() && !y->IsModelOutput()) {
    out.push_back(self);
    return;
  }
  uint32_t out_mode = 0;
  if (y->IsModelOutput()) {
    if (y->GetOutputIndex() == -1) QXDK_INTERNAL_ERROR("tensor ", y->name, " output index is not set");
    out_mode = options.output_native_mode.at(static_cast<size_t>(y->GetOutputIndex()));
  }
  // With input mode 1 and output mode 0 only the input is moved; with 0 and 1 only the output;
  // with two different non-zero modes both are.
  if (in == out_mode) {
    out.push_back(self);
    return;
  }
  ++pm.num_changes_;
  Inst* origin = OriginOf(s);
  if (in != 0) {
    auto x2 = MakeDerivedCopy(*x, x->name);
    auto move = MakeMoveTensorInst("move_stepwise_input_of_" + s.name, x, x2);
    move->SetOriginalInst(origin);
    out.push_back(move);
    // The fit now reads the copy, and the entry in `later` makes the following instructions read
    // it too. The move itself goes straight into `out` and keeps reading x.
    s.ReplaceInput(x.get(), x2);
    later.emplace_back(x.get(), x2);
  }
  out.push_back(self);
  if (out_mode != 0) {
    auto y2 = MakeDerivedCopy(*y, y->name);
    // The fit has to be redirected to y2 before the move is appended, so that the move becomes the
    // writer of the model output y. Later readers of y take y2 instead.
    s.ReplaceOutput(y.get(), y2);
    auto move = MakeMoveTensorInst("move_stepwise_output_of_" + s.name, y2, y);
    move->SetOriginalInst(origin);
    out.push_back(move);
    later.emplace_back(y.get(), y2);
  }
}

// The expected count is the size the stage's index arithmetic is written for, so a block of
// another shape stops here instead of being filled wrongly.
std::vector<int8_t> ZeroBytes(const T4<uint32_t>& shape, uint32_t expected) {
  if (shape.reduceMultiply() != expected) QXDK_INTERNAL_ERROR("weight shape error");
  return std::vector<int8_t>(expected, 0);
}

std::vector<int32_t> BiasValues(const T4<uint32_t>& shape, uint32_t expected, int32_t value) {
  if (shape.reduceMultiply() != expected) QXDK_INTERNAL_ERROR("bias shape error");
  return std::vector<int32_t>(expected, value);
}

// The convolution form: three chained stages over three SRAM buffers; the weights and biases of
// the stages are packed into one weight and one march-encoded bias input.
void LowerToConvolutionForm(PassManager& pm, StepwiseFitInst& s) {
  ++pm.num_changes_;
  s.fit_mode_ = 1;
  const std::shared_ptr<Tensor> y = s.outputs.at(0);
  // The same flag has to reach both the parameters and the stages, because stages B and C encode
  // the table differently for each of its values.
  const bool rises = s.HasInt8Rises();
  const StepwiseFitConvParams p = BuildStepwiseFitParams(Roi(T4<int32_t>(0, 0, 0, 0), y->GetRealDim()), rises);
  // Entries 0 to 2 size the three buffers, entry 3 the packed weight and entry 4 the packed bias.
  if (p.buffer_rois.size() < 5) QXDK_INTERNAL_ERROR();
  for (uint32_t k = 1; k <= 3; ++k) {
    auto buffer = MakeDerivedCopy(*y, "BUF" + std::to_string(k) + "_" + y->name);
    buffer->SetTensorType(kTensorSramBuffer);
    buffer->SetRealDim(p.buffer_rois[k - 1].size);
    s.inputs.push_back(buffer);
  }

  const StepwiseFitStages stages = BuildStepwiseFitStages(p, s.stepwise_values_, rises);
  std::vector<int8_t> packed;
  std::vector<int64_t> biases;
  // Weights and biases are appended in the same stage order. The sizes are 12288 + 256 + 8192 =
  // 20736 weight bytes and 1024 + 16 + 8 = 1048 biases, which the shape checks below compare with
  // the packed tensors.
  for (size_t k = 0; k < 3; ++k) {
    std::vector<int8_t> bytes = stages.weights[k];
    PackStepwiseFitWeights(bytes, p.weight_blocks[k].size);
    packed.insert(packed.end(), bytes.begin(), bytes.end());
    biases.insert(biases.end(), stages.biases[k].begin(), stages.biases[k].end());
  }

  auto weight = Tensor::CreateWeight("PACKED_WEIGHT_of_" + s.name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(p.buffer_rois[3].size);
  if (weight->GetRealDim().reduceMultiply() != packed.size()) {
    QXDK_INTERNAL_ERROR("packed weight data and shape not match");
  }
  weight->SetData(std::move(packed));
  weight->SetShift(0);
  s.inputs.push_back(weight);

  auto bias = Tensor::CreateBias("PACKED_BIAS_of_" + s.name, ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDim(p.buffer_rois[4].size);
  bias->SetShift(0);
  // Encoded words, stored big endian as the convolution unit reads its bias words.
  bias->SetEncoded();
  bias->SetEndianness(1);
  if (bias->GetRealDim().reduceMultiply() != biases.size()) QXDK_INTERNAL_ERROR("packed bias data and shape not match");
  // The packed stages' biases, input, weights and outputs all sit at shift 0.
  std::vector<int32_t> bias_values;
  for (int64_t b : biases) bias_values.push_back(CheckedCast<int32_t, int64_t>(b));
  const std::vector<int8_t> zero_shifts(biases.size(), 0);
  // Q7 takes 32-bit bias words. The other branch takes 64-bit words that also carry shifts, so the
  // tensor's element type has to become INT64 there.
  if (pm.march_config_->march == kMarchQ7) {
    const std::vector<uint32_t> words =
        pm.march_config_->EncodeBiasWords32(bias_values, 0, zero_shifts, zero_shifts, 0, zero_shifts, s.name);
    bias->SetData(std::vector<int32_t>(words.begin(), words.end()));
  } else {
    const std::vector<uint64_t> words = pm.march_config_->EncodeBiasAndShifts64(
        bias_values, 0, zero_shifts, zero_shifts, 0, zero_shifts, /*output_shift_to_accumulator=*/true, s.name);
    if (!bias->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    bias->attributes->element_type = ELEMENT_TYPE_INT64;
    bias->SetData(std::vector<int64_t>(words.begin(), words.end()));
  }
  s.inputs.push_back(bias);
  // The inputs end up in a fixed order: the data, three buffers, the packed weight and the packed
  // bias.
  if (s.inputs.size() != 6) QXDK_INTERNAL_ERROR("stepwise fit Q7CONV mode input number error");
}

}  // namespace

// Together the stages look up table[x + 128] using convolutions alone. Stage A compares x with all
// 256 int8 values, stage B turns the comparisons into ones and zeros, and stage C sums table
// weights over the ones. For x = 5 without rises, only j = 133 gives a one, so the sum is
// table[133].
StepwiseFitStages BuildStepwiseFitStages(const StepwiseFitConvParams& p, const std::vector<int8_t>& table, bool rises) {
  StepwiseFitStages st;
  // Stage A: output channel 256k + j holds -1 at column 4 + k of its twelve-byte row and bias
  // j - 128, so that it reads relu(j - 128 - x) of input channel k.
  st.weights[0] = ZeroBytes(p.weight_blocks[0].size, 12288);
  st.biases[0] = BiasValues(p.bias_blocks[0].size, 1024, 0);
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t j = 0; j < 256; ++j) {
      // The index is 12 * (256k + j) + 4 + k, written out. For k = 1 and j = 0 it is 3077, which
      // is column 5 of row 256.
      st.weights[0].at(3073 * k + 12 * j + 4) = -1;
      st.biases[0].at(256 * k + j) = static_cast<int32_t>(j) - 128;
    }
  }
  // Stage B, bias 1 and a 16 x 16 diagonal block: -1 makes relu(1 - a), 1 where x >= j - 128;
  // -2, with stage A's unclipped copy as the sum input, makes relu(1 - |j - 128 - x|), 1 where
  // x == j - 128.
  st.weights[1] = ZeroBytes(p.weight_blocks[1].size, 256);
  st.biases[1] = BiasValues(p.bias_blocks[1].size, 16, 1);
  // A step of 17 walks the diagonal of the 16 x 16 block. Without rises, a distance d = j - 128 -
  // x of 2 gives 1 - 4 + 2 = -1 and a distance of -3 gives 1 - 3 = -2; both clip to 0, so only d =
  // 0 leaves a 1.
  for (uint32_t i = 0; i < 16; ++i) st.weights[1].at(17 * i) = rises ? -1 : -2;
  // Stage C, four times: the table's rises over the steps, or the table over the matches.
  st.weights[2] = ZeroBytes(p.weight_blocks[2].size, 8192);
  st.biases[2] = BiasValues(p.bias_blocks[2].size, 8, 0);
  if (table.size() != StepwiseFitInst::kValueCount) QXDK_INTERNAL_ERROR("table size error");
  for (uint32_t m = 0; m < 4; ++m) {
    // Starting from 0 makes the first rise the first table entry itself, so the rises up to an
    // input add up to its entry. A table beginning -10, -7, -7 has the rises -10, 3, 0, and the
    // input -127 sums the first two to -7.
    int32_t before = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      const int32_t weight = rises ? table[i] - before : table[i];
      // Only the rises can fail this test, as table entries are int8 already: a jump from -100 to
      // 100 is a rise of 200.
      if (weight < -128 || weight > 127) QXDK_INTERNAL_ERROR("table rise out of range");
      // A row has 1024 weights, so 1280m + i is row m, column 256m + i: output m reads only its
      // own group of 256. The four remaining rows stay zero.
      st.weights[2].at(1280 * m + i) = static_cast<int8_t>(weight);
      before = table[i];
    }
  }
  return st;
}

void FailStepwiseFitTableLength(const std::vector<int8_t>& table) {
  RefuseByRuleAsError(SupportRuleId::kStepwiseFitTableLength,
                      "stepwise fit layer output table length illegal. should be 256-element, but ", table.size());
}

void FuseStepwiseFits(PassManager& pm) {
  // Every fusion removes one instruction, so the initial length bounds the number of rounds. The
  // scan restarts each time because Fuse replaces the list; a chain of three fits is fused in two
  // rounds, and the next one finds nothing and returns.
  const size_t limit = pm.insts_.size();
  for (size_t round = 0; round < limit; ++round) {
    StepwiseFitInst* a = nullptr;
    StepwiseFitInst* b = nullptr;
    for (const auto& inst : pm.insts_) {
      if (inst->GetType() != STEPWISE_FIT) continue;
      auto& candidate = static_cast<StepwiseFitInst&>(*inst);
      a = FusablePredecessor(pm.insts_, candidate);
      if (a != nullptr) {
        b = &candidate;
        break;
      }
    }
    if (b == nullptr) return;
    Fuse(pm, *a, *b);
    ++pm.num_changes_;
  }
}

void LowerStepwiseFitsToLut(PassManager& pm) {
  for (std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != STEPWISE_FIT) continue;
    auto& s = static_cast<StepwiseFitInst&>(*inst);
    const std::shared_ptr<Tensor> x = s.inputs.at(0);
    const std::shared_ptr<Tensor> y = s.outputs.at(0);
    if (x->GetElementType() != ELEMENT_TYPE_INT8 || y->GetElementType() != ELEMENT_TYPE_INT8 || s.fit_mode_ != 0 ||
        s.stepwise_values_.size() != StepwiseFitInst::kValueCount) {
      // Fits that do not qualify stay in the list unchanged and are not counted.
      continue;
    }
    ++pm.num_changes_;
    auto attr = lut::LutAttrV31ForInt8::Create();
    // Both tables are indexed by the input byte: value v at v modulo 256.
    for (int32_t v = -128; v <= 127; ++v) {
      // The fit's table starts at -128 while these start at byte 0. The input -3 has byte 253 and
      // takes entry 125; the input 0 has byte 0 and takes entry 128.
      const auto index = static_cast<uint8_t>(v);
      attr->even_channel_table[index] = s.stepwise_values_[static_cast<size_t>(v + 128)];
      attr->odd_channel_table[index] = s.stepwise_values_[static_cast<size_t>(v + 128)];
    }
    auto lut = std::make_shared<LutInst>("LUT_of_" + s.name, x, y, attr);
    lut->SetOriginalInst(OriginOf(s));
    // The assignment may release the fit, so its name, table and origin are read before it.
    inst = lut;
  }
}

// WrapWithMoves needs the output index to find the native mode, so the first-generation lowering
// waits while this holds.
bool HasUnindexedModelOutput(const Inst& inst) {
  for (const auto& out : inst.outputs) {
    if (out->IsModelOutput() && out->GetOutputIndex() == -1) return true;
  }
  return false;
}

// Reorders the bytes in place without changing their number. They are written to the blocked
// layout under their real shape, then read back as if they were rows of four: 12288 bytes are read
// as 3072 x 1 x 1 x 4.
void PackStepwiseFitWeights(std::vector<int8_t>& bytes, const T4<uint32_t>& shape) {
  const size_t n = bytes.size();
  if (n % 4 != 0 || n / 4 > std::numeric_limits<uint32_t>::max()) QXDK_INTERNAL_ERROR();
  if (shape.reduceMultiply() != n) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> rows(static_cast<uint32_t>(n / 4), 1, 1, 4);
  // The conversions write whole layout blocks: room for the shape aligned to the block.
  const T4<uint32_t> block(8, 1, 1, 4);
  // The larger of the two aligned sizes is taken because the same buffer is written under one
  // shape and read under the other.
  std::vector<int8_t> blocked(
      std::max(shape.AlignCeil(block).reduceMultiply(), rows.AlignCeil(block).reduceMultiply()));
  if (ConvertLayoutFromNative(blocked.data(), kLayoutNchw8n4c, bytes.data(), ELEMENT_TYPE_INT8, shape) != 0) {
    QXDK_INTERNAL_ERROR();
  }
  std::vector<int8_t> native(blocked.size());
  if (ConvertLayoutToNative(native.data(), blocked.data(), kLayoutNchw8n4c, ELEMENT_TYPE_INT8, rows) != 0) {
    QXDK_INTERNAL_ERROR();
  }
  // Whatever the alignment added lies behind the first n bytes and is cut off.
  bytes.assign(native.begin(), native.begin() + static_cast<std::ptrdiff_t>(n));
}

void LowerStepwiseFitsFirstGen(PassManager& pm) {
  // This check runs before anything is modified, so a postponed pass leaves the instructions
  // untouched and only records that work remains.
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == QUANTI_INPUT || HasUnindexedModelOutput(*inst)) {
      ++pm.num_postponed_changes_;
      return;
    }
  }
  uint32_t total = 0;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == STEPWISE_FIT && !IsTableForm(*inst)) ++total;
  }
  const double percentage = pm.compiler_options_->stepwise_on_tnx_ratio;
  const uint64_t limit = pm.march_config_->march == kMarchQ7 ? 2048 : 8192;
  uint32_t count = 0;
  Replacements later;
  // The loop walks a copy of the list, but the instructions are shared and change in place. Moves
  // created on the way are not part of the copy, so the replacements below do not touch them.
  const std::vector<std::shared_ptr<Inst>> snapshot = pm.insts_;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(snapshot.size());
  for (const std::shared_ptr<Inst>& inst : snapshot) {
    // Replacements are applied before the instruction is examined, so a fit that follows a wrapped
    // one already sees the copied tensor as its input. Earlier instructions keep the original.
    for (const auto& [old, replacement] : later) inst->ReplaceInput(old, replacement);
    if (!IsTableForm(*inst)) {
      insts.push_back(inst);
      continue;
    }
    auto& s = static_cast<StepwiseFitInst&>(*inst);
    ++count;
    const std::shared_ptr<Tensor> x = s.inputs.at(0);
    const std::shared_ptr<Tensor> y = s.outputs.at(0);
    const bool plain = x->GetElementType() == ELEMENT_TYPE_INT8 && y->GetElementType() == ELEMENT_TYPE_INT8 &&
                       s.stepwise_values_.size() == StepwiseFitInst::kValueCount;
    const StepwiseFitConvParams p =
        BuildStepwiseFitParams(Roi(T4<int32_t>(0, 0, 0, 0), y->GetRealDim()), s.HasInt8Rises());
    const uint64_t volume = p.output_region.size.reduceMultiply();
    const bool enforced = static_cast<double>(count) <= static_cast<double>(total) * percentage;
    if (enforced) {
      QXDK_INFO("Enforce stepwise_fit layer ", s.name,
                " to be executed on cpu: enforce_stepwise_fit_on_tnx_percentage=", percentage,
                " cur_num_stepwise_fit=", count, " total_num_stepwise_fit=", total);
      LowerToConvolutionForm(pm, s);
      insts.push_back(inst);
    } else if (volume > limit || !plain) {
      // Large fits, and those with other element types or table lengths, remain tables. The limit
      // is inclusive: on Q7 a volume of 2048 does not count as large, but 2049 does.
      WrapWithMoves(pm, s, inst, later, insts);
    } else {
      LowerToConvolutionForm(pm, s);
      insts.push_back(inst);
    }
  }
  pm.insts_ = std::move(insts);
}

void PassPreProcessStepwiseFit::Run(PassManager& pm) {
  // Fusion works on plain tables, so it has to come before either lowering changes or replaces the
  // fits.
  FuseStepwiseFits(pm);
  const uint32_t march = pm.march_config_->march;
  if (march == kMarchQ7 || march == kMarchQ7A) {
    LowerStepwiseFitsFirstGen(pm);
  } else if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    LowerStepwiseFitsToLut(pm);
  } else {
    QXDK_NOT_IMPLEMENTED("StepwiseFit not implemented for the current march");
  }
}

}  // namespace qxdk::pass
