// Four-bit features: every instruction that cannot handle an int4 or uint4 tensor reads or writes
// an int8 version of it, convolutions reading 4-bit features directly get int4 weights, and 4-bit
// model outputs are delivered as int8.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "pass/lowering/cast_to_int8_cached.h"

namespace qxdk {

namespace {

// Goes through the instructions once, in order, and builds a new list: casts for inputs an
// instruction cannot take in 4 bits, the instruction itself, then casts from its int8 result back
// to the 4-bit tensor. UnhandledFourBitTensors picks the tensors, asking the march in the case of
// convolutions. The cast context lives for the whole walk, so an int8 version registered at one
// instruction can serve later readers, which relies on definers standing before readers.
// Instructions left without a reader are dropped at the end.
bool IsFourBit(const Tensor& tensor) { return tensor.GetElementBitSize() == 4; }

void AddOnce(std::vector<std::shared_ptr<Tensor>>& list, const std::shared_ptr<Tensor>& tensor) {
  for (const auto& t : list) {
    if (t == tensor) return;
  }
  list.push_back(tensor);
}

// The 4-bit tensors of `inst` that it cannot handle, inputs first, each once, in list order (so
// that the casts made for them come out in the same order in every run).
std::vector<std::shared_ptr<Tensor>> UnhandledFourBitTensors(const MarchConfig& march, const Inst& inst) {
  std::vector<std::shared_ptr<Tensor>> unhandled;
  if (inst.GetType() == CONV) {
    const auto& conv = dynamic_cast<const ConvInst&>(inst);
    const std::shared_ptr<Tensor>& feature = conv.inputs.at(0);
    if (IsFourBit(*feature) && !march.SupportsInt4FeatureInput(conv)) AddOnce(unhandled, feature);
    if (Tensor* sumin = conv.GetSuminInputAndKind().first;
        sumin != nullptr && IsFourBit(*sumin) && !march.SupportsInt4SuminInput(conv)) {
      // The sum input comes back as a raw pointer, so the owning pointer is looked up among the
      // inputs.
      for (const auto& in : conv.inputs) {
        if (in.get() == sumin) AddOnce(unhandled, in);
      }
    }
    const std::shared_ptr<Tensor>& output = conv.outputs.at(0);
    if (IsFourBit(*output) && !march.SupportsInt4Output(conv)) AddOnce(unhandled, output);
    return unhandled;
  }
  // Padding is never reported as unhandled, whatever its element type, but its input and output
  // types must agree.
  if (inst.GetType() == PAD_TENSOR) {
    if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR("pad tensor inst should have exactly one input");
    if (inst.inputs[0]->GetElementType() != inst.outputs.at(0)->GetElementType()) QXDK_INTERNAL_ERROR();
    return unhandled;
  }
  for (const auto& in : inst.inputs) {
    if (IsFourBit(*in)) AddOnce(unhandled, in);
  }
  for (const auto& out : inst.outputs) {
    if (IsFourBit(*out)) AddOnce(unhandled, out);
  }
  return unhandled;
}

// A convolution that reads a 4-bit feature directly takes its weights as int4, each row of
// channels padded to an even count.
void ConvertWeightToInt4(Tensor& weight) {
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const std::vector<int8_t> values = weight.GetData<int8_t>();
  for (int8_t v : values) {
    // Shifting the low four bits up and back sign-extends them, so just -8 to 7 survive: 7 becomes
    // 0x70 and returns as 7, while 8 becomes 0x80 and returns as -8, which stops the compile.
    const auto low = static_cast<int8_t>(static_cast<int8_t>(static_cast<uint8_t>(v) << 4) >> 4);
    if (low != v) QXDK_INTERNAL_ERROR("invalid weight for 4-bit feature: ", static_cast<int32_t>(v));
  }
  const T4<uint32_t> dims = weight.GetRealDim();
  const size_t c = dims.c;
  const size_t even_c = (c + 1) / 2 * 2;
  std::vector<int4> packed(c == 0 ? 0 : values.size() / c * even_c);
  // Each row of c values moves to a row of even_c slots. With c = 3 and even_c = 4, value 4 is
  // channel 1 of row 1 and lands in slot 1 + 4 * 1 = 5; slots 3 and 7 get no value from the
  // weight.
  for (size_t i = 0; i < values.size(); ++i) packed[i % c + even_c * (i / c)].value = values[i];
  if (!weight.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  weight.attributes->int8_data.clear();
  weight.attributes->element_type = ELEMENT_TYPE_INT4;
  weight.SetRealDim({dims.n, dims.h, dims.w, static_cast<uint32_t>(even_c)});
  weight.SetData(std::move(packed));
}

bool PassesFourBitThrough(int32_t type) {
  return type == PAD_TENSOR || type == REORDER || type == RESHAPE || type == ROI_RESIZE || type == POOLING ||
         type == RESCALE;
}

// The maps are keyed by the 4-bit source, so finding a tensor among the int8 versions takes a
// search over the values.
bool IsCastOf(const std::map<const Tensor*, std::shared_ptr<Tensor>>& casts, const Tensor* tensor) {
  for (const auto& [source, cast] : casts) {
    if (cast.get() == tensor) return true;
  }
  return false;
}

// Keeps the instructions whose outputs are model outputs or are read by a later instruction.
std::vector<std::shared_ptr<Inst>> DropUnusedInsts(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<bool> keep(insts.size(), false);
  std::unordered_set<const Tensor*> read_later;
  // Going backwards, read_later holds just the inputs of instructions after i when the outputs of
  // i are tested. An instruction without outputs is therefore not kept.
  for (size_t i = insts.size(); i-- > 0;) {
    for (const auto& out : insts[i]->outputs) {
      if (out->IsModelOutput() || read_later.count(out.get()) != 0) keep[i] = true;
    }
    for (const auto& in : insts[i]->inputs) read_later.insert(in.get());
  }
  std::vector<std::shared_ptr<Inst>> kept;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (keep[i]) kept.push_back(insts[i]);
  }
  return kept;
}

}  // namespace

void Compiler::RequireTensorForms() {
  const MarchConfig& march = *march_config;
  std::vector<std::shared_ptr<Inst>> collected;
  pass::Int8CastContext context;
  context.march = &march;
  context.made = &collected;
  for (const auto& inst : insts) {
    context.reference = inst.get();
    const std::vector<std::shared_ptr<Tensor>> unhandled = UnhandledFourBitTensors(march, *inst);
    // A copy, because ReplaceOutput below changes inst->outputs while both later loops still need
    // the original 4-bit tensors.
    const std::vector<std::shared_ptr<Tensor>> outputs = inst->outputs;

    for (const auto& tensor : unhandled) {
      if (!inst->TensorIsInput(tensor.get())) continue;
      std::shared_ptr<Tensor> new_t = pass::CastToInt8Cached(context, tensor, ELEMENT_TYPE_INT8);
      QXDK_ASSERT(new_t);
      // Every use of the tensor is switched, which is why listing it once in unhandled is enough.
      for (auto& in : inst->inputs) {
        if (in == tensor) in = new_t;
      }
    }

    // Tested after the inputs were switched: a feature that is still 4-bit here is one the march
    // lets this convolution read directly.
    if (inst->GetType() == CONV && IsFourBit(*inst->inputs.at(0))) {
      ConvertWeightToInt4(*inst->GetWeightInputStrict());
    }

    bool int4_through = false;
    bool uint4_through = false;
    if (PassesFourBitThrough(inst->GetType()) && !inst->inputs.empty()) {
      const Tensor* first = inst->inputs[0].get();
      // The first input may already have been replaced by its int8 version above, so an int8
      // tensor counts as well when it is a registered version of a 4-bit one. int4 and uint4
      // sources are kept in separate maps.
      int4_through = first->GetElementType() == ELEMENT_TYPE_INT4 ||
                     (first->GetElementType() == ELEMENT_TYPE_INT8 && IsCastOf(context.int4_casts, first));
      uint4_through = first->GetElementType() == ELEMENT_TYPE_UINT4 ||
                      (first->GetElementType() == ELEMENT_TYPE_INT8 && IsCastOf(context.other_casts, first));
    }
    collected.push_back(inst);

    // The casts of the instruction's own results go after it: the instruction writes int8 and
    // the casts bring it back to the 4-bit tensor its readers expect.
    Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
    for (const auto& l : unhandled) {
      // The list holds inputs too; those were dealt with before the instruction was added.
      if (std::find(outputs.begin(), outputs.end(), l) == outputs.end()) continue;
      if (!IsFourBit(*l)) QXDK_INTERNAL_ERROR("currently only support converting from int4");
      // A version registered before the tensor's definer is reached would mean a reader came
      // first, which breaks the order this walk depends on.
      if (context.int4_casts.count(l.get()) != 0 || context.other_casts.count(l.get()) != 0) {
        QXDK_INTERNAL_ERROR("must have been touched before, since there is only 1 definer, this should be a user");
      }
      std::vector<std::shared_ptr<Inst>> casts = march.CreateElementTypeCast(ELEMENT_TYPE_INT8, l->GetElementType(), l);
      QXDK_CHECK(!casts.empty());
      // The casts run from int8 to l, so the first one's input is the new tensor the instruction
      // has to write.
      const std::shared_ptr<Tensor> int8_version = casts.front()->inputs.at(0);
      if (int8_version == l) QXDK_INTERNAL_ERROR("the new (required) tensor is the old tensor? something is wrong");
      for (const auto& cast : casts) {
        cast->core_id = inst->core_id;
        cast->pe_number = inst->pe_number;
        cast->SetOriginalInst(origin);
        collected.push_back(cast);
      }
      inst->ReplaceOutput(l.get(), int8_version);
      // Later readers needing int8 can then use this tensor instead of widening the 4-bit one
      // again. Results of other kinds of instruction are not registered here, nor is one whose
      // 4-bit type differs from the input's.
      if (int4_through && l->GetElementType() == ELEMENT_TYPE_INT4) context.int4_casts[l.get()] = int8_version;
      if (uint4_through && l->GetElementType() == ELEMENT_TYPE_UINT4) context.other_casts[l.get()] = int8_version;
    }

    for (const auto& l : outputs) {
      if (!IsFourBit(*l) || !l->IsModelOutput()) continue;
      std::shared_ptr<Tensor> int8_version = pass::CastToInt8Cached(context, l, ELEMENT_TYPE_INT8);
      // Read before the reset, so that the index handed over does not depend on what
      // ResetFeatureType leaves behind. The int8 version then takes over the output's role,
      // position and name.
      const int32_t output_index = l->GetOutputIndex();
      l->ResetFeatureType();
      int8_version->SetFeatureType(kFeatureModelOutput);
      int8_version->SetOutputIndex(output_index);
      int8_version->name = l->name;
    }
  }
  // Casts back to 4 bits lose their purpose when the readers took the registered int8 version
  // instead; such casts are removed here.
  insts = DropUnusedInsts(collected);
}

}  // namespace qxdk
