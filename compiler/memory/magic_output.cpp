// Compiler::AddMagicOutputs: with --dev-magic-output every core of a first-generation model gets
// one more output, written with the inverse of the magic pattern when an accelerator segment
// starts on that core and with the pattern itself when it ends.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "common/sram_range.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"

namespace qxdk {
namespace {

// These three values go into special_ddr_role and tell the output, the inverse constant and the
// pattern constant apart, while kOutputByMagic goes into the separate output_kind attribute.
constexpr int32_t kMagicOutput = 3;
constexpr int32_t kMagicInverse = 4;
constexpr int32_t kMagicValue = 5;
constexpr uint32_t kOutputByMagic = 10;
constexpr uint32_t kPageAlignment = 4096;

/// The 16-entry int8 tensor that the magic loads and stores move, in the NCHW_16N layout.
std::shared_ptr<Tensor> MakeMagicTensor(const std::string& name, int32_t kind, const MarchConfig& march) {
  // The kind decides only between a feature, used for the model output, and a weight, used for the
  // constants. Everything set below is common to both, so a store can write exactly what the
  // matching load brought in.
  auto tensor = kind == kTensorFeature ? Tensor::CreateFeature(name, ELEMENT_TYPE_INT8)
                                       : Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  // Real and aligned dimensions are equal, so the sixteen int8 elements carry no padding between
  // them.
  const T4<uint32_t> dims(16, 1, 1, 1);
  tensor->SetDimVectorMapper({0, 1, 2, 3});
  tensor->SetRealDim(dims);
  tensor->SetAlignedDim(dims);
  TensorAttributes& a = *tensor->attributes;
  a.min_sram_layout_alignment = dims;
  a.layout = LAYOUT_NCHW_16N;
  a.stage_flags[kLayoutDetermined] = true;
  tensor->SetDdrDim(tensor->GetRealDim() + tensor->extra_alignment);
  a.ddr_alignment = kPageAlignment;
  a.schedule_fixed = true;
  tensor->sram_range = SramRange::WidthFour(march.slice_height, 0, 1);
  tensor->SetShift(0);
  return tensor;
}

std::string HexDigits(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    char digits[3];
    // Each byte gives exactly two lower-case digits with a leading zero, so 0x0a becomes "0a". The
    // third character of the buffer holds the terminator.
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

/// `inst` takes the core, PE count, segment and original of `neighbour`, and writes its whole tensor.
void Adopt(Inst& inst, Inst& neighbour, const Tensor& tensor) {
  inst.pe_number = neighbour.pe_number;
  inst.core_id = neighbour.core_id;
  inst.segment_id = neighbour.segment_id;
  // An instruction that already has an original passes that one on; otherwise the neighbour itself
  // becomes the original.
  inst.SetOriginalInst(neighbour.original_inst != nullptr ? neighbour.original_inst.get() : &neighbour);
  inst.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()));
}

}  // namespace

// Works in a fixed order: move the existing output indices, build one output per core and the two
// shared constants, then insert load and store pairs into the accelerator segments. An empty
// pattern returns before the march check and changes nothing.
void Compiler::AddMagicOutputs() {
  const std::vector<uint8_t>& magic = options.magic_output;
  if (magic.empty()) return;
  const MarchConfig& march = *march_config;
  if (!IsFirstGenerationMarch(march.march)) {
    ReportErrorAndExit("--dev-magic-output not implemented for the current march");
  }
  const uint32_t cores = options.core_num;

  // The magic outputs come first: every model output moves up by the core count.
  std::vector<Tensor*> outputs;
  // Several instructions can reach the same root tensor, and its index must move only once. With
  // two cores, a second visit would turn index 0 into 4 instead of 2.
  std::unordered_set<const Tensor*> seen;
  for (const CodegenState& segment : segments) {
    for (const auto& inst : segment.insts) {
      for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
        if (inst->GetInputOutput(i) == nullptr) continue;
        Tensor* root = inst->GetInputOutput(i)->GetParentOrSelf();
        if (root->IsModelOutput() && seen.insert(root).second) outputs.push_back(root);
      }
    }
  }
  for (Tensor* output : outputs) {
    if (!output->IsRoot()) QXDK_INTERNAL_ERROR("output index should be set from root");
    // With two cores, model outputs 0 and 1 become 2 and 3, which frees 0 and 1 for the magic
    // outputs.
    output->attributes->output_index += static_cast<int32_t>(cores);
    if (output->attributes->output_index == -1) QXDK_INTERNAL_ERROR();
  }
  // The pattern must hold exactly one byte for each byte of the bus width.
  if (magic.size() != march.bus_width) QXDK_INTERNAL_ERROR();

  std::vector<std::shared_ptr<Tensor>> magic_outputs;
  for (uint32_t c = 0; c < cores; ++c) {
    // All cores share the hex suffix, so the core tag keeps names distinct. A single core gives
    // "magic_output_" plus the digits, without a tag.
    const std::string name =
        "magic_output_" + (cores > 1 ? "core" + std::to_string(c) + "_" : std::string()) + HexDigits(magic);
    auto output = MakeMagicTensor(name, kTensorFeature, march);
    TensorAttributes& a = *output->attributes;
    a.special_ddr_role = kMagicOutput;
    a.located_region = kOutputRegions;
    output->SetFeatureType(kFeatureModelOutput);
    output->SetOutputIndex(static_cast<int32_t>(c));
    a.output_kind = kOutputByMagic;
    // Outputs are appended in core order, so the position in this vector is the core id used for
    // the lookup below.
    magic_outputs.push_back(output->Clone());
    // One layout goes to the front per core, which keeps the list in step with the moved output
    // indices.
    options.output_layouts.insert(options.output_layouts.begin(), kLayoutTnxRaw);
  }
  std::vector<int8_t> inverse_bytes;
  std::vector<int8_t> value_bytes;
  for (const uint8_t byte : magic) {
    // The complement is computed as int, so it is cut back to eight bits before it is
    // reinterpreted as signed: 0x0F gives 0xF0, stored as -16.
    inverse_bytes.push_back(static_cast<int8_t>(static_cast<uint8_t>(~byte)));
    value_bytes.push_back(static_cast<int8_t>(byte));
  }
  auto make_weight = [&](const std::string& name, int32_t role, std::vector<int8_t> data) {
    auto weight = MakeMagicTensor(name, kTensorWeight, march);
    weight->attributes->special_ddr_role = role;
    weight->attributes->located_region = kParamRegion;
    weight->SetData(std::move(data));
    return weight->Clone();
  };
  // One inverse and one value constant serve all cores and segments; only the load instructions
  // are made anew.
  const std::shared_ptr<Tensor> magic_inverse = make_weight("magic_inverse", kMagicInverse, inverse_bytes);
  const std::shared_ptr<Tensor> magic_value = make_weight("magic_value", kMagicValue, value_bytes);

  uint32_t counter = 0;
  for (CodegenState& segment : segments) {
    if (segment.cpu_operator != 0) continue;
    // The counter advances only for accelerator segments, so in the order accelerator, CPU,
    // accelerator the names carry 0 and 1.
    const std::string prefix_tail = std::to_string(counter++) + "_core_";
    // The cores are collected before anything is inserted, because insertion would invalidate a
    // loop over the instructions. It also means each core handled below has at least one
    // instruction.
    std::set<uint8_t> core_set;
    for (const auto& inst : segment.insts) core_set.insert(inst->core_id);
    std::vector<std::shared_ptr<Inst>>& insts = segment.insts;
    for (const uint8_t c : core_set) {
      const std::shared_ptr<Tensor>& output = magic_outputs.at(c);
      const std::string tail = prefix_tail + std::to_string(c) + "_for_" + output->name;
      auto on_core = [c](const std::shared_ptr<Inst>& inst) { return inst->core_id == c; };
      const auto first = std::find_if(insts.begin(), insts.end(), on_core);
      std::shared_ptr<Inst> first_inst = *first;
      auto load_inverse = MakeLoadInst("load_magic_inverse_seg_" + tail, magic_inverse);
      auto store_inverse = std::make_shared<StoreInst>("store_magic_inverse_seg_" + tail, output);
      Adopt(*load_inverse, *first_inst, *magic_inverse);
      Adopt(*store_inverse, *first_inst, *output);
      // The load precedes its store, and both precede the core's first instruction. The insertion
      // invalidates iterators into the vector, so the last instruction is searched for afresh
      // afterwards.
      insts.insert(first, {load_inverse, store_inverse});

      const auto last = std::find_if(insts.rbegin(), insts.rend(), on_core);
      if (last == insts.rend()) QXDK_INTERNAL_ERROR();
      std::shared_ptr<Inst> last_inst = *last;
      auto load_value = MakeLoadInst("load_magic_value_seg_" + tail, magic_value);
      auto store_value = std::make_shared<StoreInst>("store_magic_value_seg_" + tail, output);
      Adopt(*load_value, *last_inst, *magic_value);
      Adopt(*store_value, *last_inst, *output);
      // The base of a reverse iterator points just past the element found, so the pair lands
      // directly after the core's last instruction. For cores 0, 1, 0 in sequence, core 0's pairs
      // enclose all three instructions, and core 1's pairs then go directly around the middle one.
      insts.insert(last.base(), {load_value, store_value});
    }
  }
}

void Compiler::AddMagicOutput() { AddMagicOutputs(); }

}  // namespace qxdk
