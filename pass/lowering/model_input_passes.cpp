// The lowering passes that settle the model's inputs: their sources and native modes, the resize
// instructions of resizer inputs on marches without a resizer, and the removal of the
// quantised-input instructions.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/checked_inst_makers.h"
#include "inst/model_io_tensors.h"
#include "inst/movement_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/lowering/diagnostic_text.h"
#include "pass/pass_manager.h"
#include "pass/passes.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// The source the driver gives every model input before the pass lists run.
constexpr int32_t kInputSourceNotSet = 3;

// The name starts as empty text, so a message can still be built if the look-up leaves it unset.
const char* ElementTypeText(uint32_t element_type) {
  const char* name = "";
  qxrtGetElementTypeName(&name, element_type);
  return name;
}

// A pyramid input's scales must be powers of two. frexp leaves 0.5 exactly for those; zero and
// negative scales also give a mantissa at or below 0.5, so they are refused explicitly.
bool IsPowerOfTwoScale(float scale) {
  // Only the mantissa decides: 0.25 is 0.5 x 2^-1 and passes, 0.3 is 0.6 x 2^-1 and fails. The
  // next float mantissa above 0.5 is about 6e-8 away, far more than the tolerance, so this amounts
  // to a test for equality.
  int exponent = 0;
  const double mantissa = std::frexp(static_cast<double>(scale), &exponent);
  return scale > 0.0f && mantissa - 0.5 < 2.220446049250313e-16;
}

// Links to the origin of the replaced instruction when it has one, so that repeated rewrites still
// lead straight to the first instruction and not to a chain of intermediate ones.
void LinkToOrigin(Inst& made, Inst& replaced) {
  made.SetOriginalInst(replaced.original_inst != nullptr ? replaced.original_inst.get() : &replaced);
}

}  // namespace

void PassSetInputSource::Run(PassManager& pm) {
  const std::vector<Tensor*> inputs = GetModelInputTensors(pm.insts_);
  if (inputs.empty()) QXDK_INTERNAL_ERROR("there should be at least one model ", "input", ", but ", 0);
  if (inputs[0]->attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  // The first input stands for all of them: once its source is set, the pass changes nothing.
  if (inputs[0]->attributes->input_source != kInputSourceNotSet) return;

  static const struct {
    const char* word;
    int32_t code;
  } kSources[] = {{"ddr", kInputFromDdr}, {"resizer", kInputFromResizer}, {"pyramid", kInputFromPyramid}};
  CompilerOptions& options = *pm.compiler_options_;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor& input = *inputs[i];
    // Only elements of whole bytes can be model inputs; a 4-bit type, for example, is refused
    // here.
    if (input.GetElementBitSize() % 8 != 0) {
      RefuseByRule(SupportRuleId::kModelInputType, "Model input \"", input.name, "\" cannot be ",
                   ElementTypeText(input.GetElementType()));
    }
    if (input.attributes->input_source == kInputSourceNotSet) ++pm.num_changes_;
    const std::string& word = options.input_sources.at(i);
    for (const auto& source : kSources) {
      if (word != source.word) continue;
      // A lone input needs no label to tell it apart, so the message appears only from two inputs
      // on.
      if (inputs.size() >= 2) {
        std::ostringstream label;
        FormatInputLabel(label, static_cast<uint32_t>(i), input.name, "\") type is set as [" + word + "].");
        QXDK_INFO(label.str());
      }
      if (input.attributes->input_source != source.code) {
        input.SetInputSource(source.code);
        ++pm.num_changes_;
      }
      // The scale and stride rules below concern pyramid inputs alone.
      if (source.code != kInputFromPyramid) break;
      if (input.attributes->use_scale) {
        const std::vector<float> scales = input.GetScales();
        for (float scale : scales) {
          if (!IsPowerOfTwoScale(scale)) {
            RefuseByRule(SupportRuleId::kPyramidInputScale, "input[", i, "] (\"", input.name,
                         "\") type is set as [pyramid], but scale is not power of two (",
                         static_cast<double>(scales.front()), ").");
          }
        }
      }
      // A reference into the options, so the computed stride is stored for later readers. Zero
      // means that no stride was given; any other value is kept. A width of 1000 with an alignment
      // of 16 would give 1008.
      uint32_t& stride = options.pyramid_strides.at(i);
      if (stride == 0) {
        if (input.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
        stride = AlignCeil(input.GetRealDim().w, InputWidthAlignment(*pm.march_config_));
        ++pm.num_changes_;
      }
      break;
    }
  }
}

void PassSetInputIndex::Run(PassManager& pm) {
  // Every input keeps its mode, also one that no result reads any more.
  const size_t count = std::max(GetModelInputTensors(pm.insts_).size(), pm.model_inputs_.size());
  std::vector<uint32_t>& modes = pm.compiler_options_->input_native_mode;
  // The padding below repeats the last mode, so there must be one to repeat. Modes {a, b} become
  // {a, b, b, b} for four inputs and {a} for one.
  if (modes.empty()) QXDK_INTERNAL_ERROR("input_native_mode should never be empty");
  if (modes.size() > count) modes.resize(count);
  while (modes.size() < count) modes.push_back(modes.back());
}

void PassHandleResizerInput::Run(PassManager& pm) {
  if (HasHardwareResizer(*pm.march_config_)) return;
  // Keyed by tensor id, so the copies are made in the order the list first reads the inputs.
  std::map<const Tensor*, std::shared_ptr<Tensor>, TensorIdLess> copies;
  // A null entry marks a resizer input whose resized copy is not made yet; its first reader fills
  // it in below.
  for (Tensor* input : GetModelInputTensors(pm.insts_)) {
    if (input->attributes->input_source == kInputFromResizer) copies.emplace(input, nullptr);
  }
  if (copies.empty()) return;

  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size() + copies.size());
  for (const auto& inst : pm.insts_) {
    // An instruction that already resizes must go on reading the raw input, so its inputs are not
    // redirected.
    if (inst->GetType() != RESIZE_INPUT) {
      for (size_t k = 0; k < inst->inputs.size(); ++k) {
        // Holds its own pointer, because the slot it comes from is overwritten at the end of the
        // loop body.
        const std::shared_ptr<Tensor> input = inst->inputs[k];
        auto found = copies.find(input.get());
        if (found == copies.end()) continue;
        if (found->second == nullptr) {
          // The clone starts with the name and role of the model input. It is detached before
          // these are changed, so that the raw input keeps its own and remains the model input.
          std::shared_ptr<Tensor> resized = input->Clone();
          resized->DetachFromParent();
          resized->name = "resized_" + input->name;
          resized->SetInputSource(kInputFromDdr);
          resized->ResetFeatureType();
          auto resize = MakeResizeInputInst("resize_" + input->name, {input}, {resized});
          LinkToOrigin(*resize, *inst);
          ++pm.num_changes_;
          // The resize goes into the list just before the first reader, so the resized tensor is
          // written before anything reads it; later readers find the copy and share it.
          rebuilt.push_back(std::move(resize));
          found->second = std::move(resized);
        }
        inst->inputs[k] = found->second;
      }
    }
    rebuilt.push_back(inst);
  }
  pm.insts_ = std::move(rebuilt);
}

// Removes the quantising instruction by moving the model input role from the raw tensor to the
// quantised one, which keeps its identity, so its readers need no change.
void PassRemoveQuantiInput::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != QUANTI_INPUT) {
      rebuilt.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    // The layer IR's quantised input reads the raw input alone; the MXNet form adds a second
    // input, dropped with the instruction.
    if (inst->inputs.size() != 1 && inst->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    Tensor& raw = *inst->inputs[0];
    if (raw.attributes->region != kFeatureModelInput) continue;
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR("inst ", inst->name, " has ", inst->outputs.size(), " outputs");
    const std::shared_ptr<Tensor> quantised = inst->outputs[0];
    // A tensor has one region and cannot be model input and model output at once. The clone, taken
    // before the reset, keeps the output role, and a move instruction fills it from the quantised
    // tensor.
    if (quantised->attributes->region == kFeatureModelOutput) {
      std::shared_ptr<Tensor> copy = quantised->Clone();
      copy->DetachFromParent();
      quantised->ResetFeatureType();
      auto move = std::make_shared<MoveTensorInst>("copy_" + quantised->name, quantised, copy);
      LinkToOrigin(*move, *inst);
      rebuilt.push_back(std::move(move));
    }
    // Holds for a former model output too, since its role was reset just above.
    if (quantised->GetTensorType() != kTensorFeature || quantised->attributes->region != kFeatureNormal) {
      QXDK_INTERNAL_ERROR();
    }
    if (!quantised->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
    if (raw.GetInputIndex() == -1) QXDK_INTERNAL_ERROR();
    TensorAttributes& role = *quantised->attributes;
    role.region = kFeatureModelInput;
    role.output_index = -1;
    // The source and index are read from the raw tensor before its own role is reset below; in the
    // other order they could be lost.
    role.input_source = raw.attributes->input_source;
    role.input_index = raw.GetInputIndex();
    raw.ResetFeatureType();
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
