// The native layout of model inputs and outputs in DDR: conversions, the hand-over of execution
// records, the march's decisions, the checks, and the second generation's DDR-layer fixes.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/model_io_tensors.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "pass/graph/native_layout.h"
#include "pass/graph/reduce_alignment_move.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }
bool IsKnownMarch(uint32_t march) {
  return IsFirstGeneration(march) || march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
}

// Either mark is enough: a tensor still waiting for its native layout counts the same as one whose
// reduced alignment is set.
bool IsNative(const Tensor& t) { return t.attributes->native_layout_pending || t.attributes->reduced_alignment_set; }

bool HasAnyExemption(const TensorAttributes& a) {
  return a.native_exemption_a || a.native_exemption_b || a.native_exemption_c || a.native_exemption_d ||
         a.native_exemption_e;
}

// The mode requested for one model tensor: by input index or by output index; ANY when the list
// has no entry for it.
uint32_t RequestedMode(const CompilerOptions& options, const Tensor& t) {
  // Inputs and outputs have separate lists and separate indices. With a single entry in the list,
  // the tensor of index 1 gets ANY, as does one with a negative index.
  const std::vector<uint32_t>& modes = t.IsModelInput() ? options.input_native_mode : options.output_native_mode;
  const int32_t index = t.IsModelInput() ? t.GetInputIndex() : t.GetOutputIndex();
  if (index < 0 || static_cast<size_t>(index) >= modes.size()) return ANY;
  return modes[static_cast<size_t>(index)];
}

// Linking to the existing origin keeps the links of repeated rewrites from forming a chain through
// intermediate instructions.
Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

std::string ExtraAlignmentMessage(const Tensor& t, const T4<uint32_t>& aligned, const char* label,
                                  const T4<uint32_t>& alignment) {
  return FormatToString(t.GetDescription(), " has extra alignment, real_dim=", t.GetRealDim().ToShapeString(),
                        ", aligned_dim=", aligned.ToShapeString(), label, alignment.ToShapeString());
}

// The native layout a second-generation NHWC tensor of the element-size series must have.
uint32_t ExpectedSeriesOneLayout(uint32_t march, uint32_t element_bytes) {
  // Larger elements leave here, which keeps the table index within 0 to 3. Zero bytes would wrap
  // the index, so the caller has to reject that first. Two-byte elements give 333 on kMarchV31 and
  // 200 otherwise.
  if (element_bytes > 4) return 531;
  static constexpr uint32_t kV31[] = {202, 333, 531, 334};
  static constexpr uint32_t kV3E[] = {199, 200, 531, 448};
  return march == kMarchV31 ? kV31[element_bytes - 1] : kV3E[element_bytes - 1];
}

}  // namespace

// The early returns leave the tensor untouched. Once the move exists, the tensor gives up its
// model role, the copy holds it, and the pair is recorded for the pass to hand over execution
// records.
std::shared_ptr<Inst> MakeNativeLayoutConversion(Inst& inst, const std::shared_ptr<Tensor>& tensor,
                                                 NativePairMap& pairs, PassManager& pm) {
  Tensor& t = *tensor;
  if (!t.IsModelInput() && !t.IsModelOutput()) QXDK_INTERNAL_ERROR();
  const uint32_t march = pm.march_config_->march;
  const TensorAttributes& a = *t.attributes;
  // A tensor a RoiAlign reads (CPU operator 4) stays as the RoiAlign expects it.
  if (a.cpu_op_flag && a.cpu_op_code == 4) return nullptr;
  if (inst.GetType() == RESHAPE && inst.GetViewMode()) return nullptr;
  // The first three exemptions hold whatever was requested; the fourth counts just when the
  // requested mode is 4.
  if (a.native_exemption_a || a.native_exemption_b || a.native_exemption_c) return nullptr;
  if (a.native_exemption_d && RequestedMode(*pm.compiler_options_, t) == 4) return nullptr;
  if (inst.GetType() == CHANNEL_MAX && IsNative(t)) return nullptr;
  if (!IsKnownMarch(march)) return nullptr;
  // First-generation layouts fall into three groups: kept as they are, converted by the move
  // below, or rejected as an internal error. A new layout must be put in one of the two sets
  // before it can reach this point.
  if (IsFirstGeneration(march)) {
    static const std::set<uint32_t> kKept = {130, 134, 136, 185};
    static const std::set<uint32_t> kConverted = {14, 16, 18, 172, 186, 187};
    if (kKept.count(t.GetLayout()) != 0) return nullptr;
    if (kConverted.count(t.GetLayout()) == 0) {
      QXDK_INTERNAL_ERROR("invalid layout to be converted to native by software");
    }
  }
  std::shared_ptr<MoveTensorInst> move = MakeReduceAlignmentMove(tensor);
  if (move == nullptr) return nullptr;
  // The move takes over the origin, PE number and segment of the instruction it serves, so that it
  // is placed along with it.
  move->SetOriginalInst(OriginOf(inst));
  move->pe_number = inst.pe_number;
  move->segment_id = inst.segment_id;
  // Taken before the loop below resets the feature type, after which the former tensor no longer
  // tells its side. For an input the copy is what the move reads; for an output it is what the
  // move writes.
  const bool for_input = t.IsModelInput();
  const std::shared_ptr<Tensor> replacement = for_input ? move->inputs[0] : move->outputs[0];
  for (const auto& other : for_input ? move->outputs : move->inputs) {
    // The accelerator keeps reading or writing `other`, which stops being a model tensor.
    if (!other->IsRoot()) QXDK_INTERNAL_ERROR("input source should be set from root");
    other->ResetFeatureType();
    other->SetInputSource(kInputFromDdr);
  }
  // A second conversion of the same tensor would give one model tensor two replacements. The input
  // and output runs share the map, so this also catches a repeat between them.
  if (pairs.count(tensor) != 0) QXDK_INTERNAL_ERROR();
  pairs.emplace(tensor, replacement);
  return move;
}

// Runs in two steps: the input run first collects its conversions by the tensor they write, then
// the list is rebuilt around them. The output run collects nothing and places each conversion
// right after the instruction that writes the tensor.
std::vector<std::shared_ptr<Inst>> MakeNativeConversions(std::vector<std::shared_ptr<Inst>>&& insts, bool inputs,
                                                         NativePairMap& pairs, PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(insts.size());
  // An input's conversion writes the tensor every reader goes on reading, so it goes before the
  // first of them, which may be a CPU operator ahead of the accelerator layer it was made for.
  std::unordered_map<const Tensor*, std::vector<std::shared_ptr<Inst>>> conversions;
  if (inputs) {
    const std::vector<uint32_t>& modes = pm.compiler_options_->input_native_mode;
    // The NCHW restriction matters for accelerated layers alone, so a model that runs wholly on
    // other targets is not refused.
    const bool accelerated =
        std::any_of(insts.begin(), insts.end(), [&](const auto& inst) { return march.GetExecutionTarget(*inst) == 1; });
    if (accelerated && IsFirstGeneration(march.march) && std::find(modes.begin(), modes.end(), NCHW) != modes.end()) {
      ReportErrorAndExit(MarchDisplayName(march.march), " does not support --", "input", "-layout NCHW");
    }
    for (const auto& inst : insts) {
      // Execution target 1 marks the layers that this function converts for; a CPU operator does
      // not ask for a conversion itself.
      if (march.GetExecutionTarget(*inst) != 1) continue;
      // Read again after each conversion: a conversion may replace an input.
      for (size_t i = 0; i < inst->inputs.size(); ++i) {
        // Held by value, since the conversion may change the entry in the list. When two
        // accelerator layers read one input, the first makes the conversion and the second finds
        // that the tensor is no longer a model input.
        const std::shared_ptr<Tensor> in = inst->inputs[i];
        if (!in->IsModelInput() || in->attributes->input_source != kInputFromDdr) continue;
        if (auto conversion = MakeNativeLayoutConversion(*inst, in, pairs, pm)) {
          conversions[conversion->outputs.at(0).get()].push_back(std::move(conversion));
        }
      }
    }
  }
  // Each conversion is inserted ahead of the first reader and then erased, so a later reader does
  // not insert it again. If layers A and B both read the tensor, the list becomes conversion, A,
  // B.
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) {
      const auto found = conversions.find(in.get());
      if (found == conversions.end()) continue;
      result.insert(result.end(), found->second.begin(), found->second.end());
      conversions.erase(found);
    }
    result.push_back(inst);
    if (inputs || march.GetExecutionTarget(*inst) != 1) continue;
    for (size_t i = 0; i < inst->outputs.size(); ++i) {
      // A copy of the pointer keeps the former output alive and unchanged in this loop even if the
      // conversion replaces the list entry.
      const std::shared_ptr<Tensor> out = inst->outputs[i];
      if (!out->IsModelOutput()) continue;
      if (auto conversion = MakeNativeLayoutConversion(*inst, out, pairs, pm)) result.push_back(std::move(conversion));
    }
  }
  // A leftover entry means that no instruction reads the tensor the move writes, so the move would
  // have been lost without a sign.
  if (!conversions.empty()) QXDK_INTERNAL_ERROR("a native layout conversion of a model input that no inst reads");
  // Lists of equal length are compared by the ids at each position; the length test comes first,
  // which keeps insts[i] in range.
  bool changed = result.size() != insts.size();
  for (size_t i = 0; !changed && i < result.size(); ++i) changed = result[i]->id != insts[i]->id;
  if (changed) ++pm.num_changes_;
  // The rvalue reference merely binds to the caller's list, so that list stays whole until here;
  // the caller then assigns the result to it.
  insts.clear();
  return result;
}

void CheckNativeLayouts(PassManager& pm, const std::vector<Tensor*>& tensors, const std::vector<uint32_t>& modes) {
  const MarchConfig& march = *pm.march_config_;
  const bool first_generation = IsFirstGeneration(march.march);
  for (Tensor* t : tensors) {
    const TensorAttributes& a = *t->attributes;
    // A tensor that does not come from DDR has no DDR layout to check, and a model input is the
    // one kind allowed to be so.
    if (a.input_source != kInputFromDdr) {
      if (!t->IsModelInput()) QXDK_INTERNAL_ERROR();
      continue;
    }
    // Unlike in the conversion, any of the five exemptions skips the checks here, whatever the
    // requested mode.
    if (HasAnyExemption(a)) continue;
    uint32_t mode = ANY;
    if (t->IsModelInput()) {
      // The first entry stands for every model input.
      if (!modes.empty()) mode = modes.front();
    } else if (t->IsModelOutput()) {
      const int32_t index = t->GetOutputIndex();
      // A model output without an entry is an error here, whereas RequestedMode reads a missing
      // entry as ANY.
      if (index < 0 || static_cast<size_t>(index) >= modes.size()) {
        QXDK_INTERNAL_ERROR("no requested layout for model output ", t->GetDescription());
      }
      mode = modes[static_cast<size_t>(index)];
    } else {
      QXDK_INTERNAL_ERROR();
    }
    if (march.CannotBeNative(*t, false)) continue;

    const T4<uint32_t> aligned = t->GetAlignedDim();
    // The first generation must find its stored DDR dims equal to the aligned dims plus the
    // padding rounded up to the minimum alignment. The others need just the sum of two padding
    // entries to fit the granule: with a granule of 8, entries 3 and 5 pass though neither does
    // alone.
    if (first_generation) {
      if (aligned + t->GetDdrPaddingDim().AlignCeil(t->GetMinAlignment()) != a.ddr_dim) QXDK_INTERNAL_ERROR();
    } else if ((a.ddr_padding.at(0) + a.ddr_padding.at(2)) % march.ddr_padding_width_granule != 0) {
      QXDK_INTERNAL_ERROR();
    }

    const T4<uint32_t> block = GetLayoutBlockShape(t->GetLayout());
    switch (mode) {
      case NHWC: {
        if (a.real_dim_mapper.empty()) ReportMissingDimVectorMapper();
        // The dims may be rounded up to the layout's own block and no further: 30 elements on a
        // block side of 16 must become 32, and 48 would be reported as extra alignment.
        if (aligned != t->GetRealDim().AlignCeil(block)) {
          QXDK_INTERNAL_ERROR(ExtraAlignmentMessage(*t, aligned, ", min_sram_layout_alignment=", block));
        }
        // Layout 0 passes without a native mark; every other layout needs one.
        if (t->GetLayout() == 0) break;
        if (!IsNative(*t)) QXDK_INTERNAL_ERROR(t->GetDescription(), " should be NHWC native layout in DDR");
        if (first_generation) {
          if (a.reduced_alignment_layout != 0) QXDK_INTERNAL_ERROR();
          break;
        }
        const auto* v31 = dynamic_cast<const V31Config*>(&march);
        // Feature layouts outside series 1, and marches that are not a V31Config, have no fixed
        // layout to compare with and end their checks here.
        if (v31 == nullptr || v31->GetFeatureLayoutSeries(t->GetLayout()) != 1) break;
        if (march.march != kMarchV31 && march.march != kMarchV3E)
          QXDK_INTERNAL_ERROR("consider add new v31 march here");
        const uint32_t bytes = t->GetElementByteSize();
        // Must come before ExpectedSeriesOneLayout, whose table index is the byte count minus one.
        if (bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
        if (a.reduced_alignment_layout != ExpectedSeriesOneLayout(march.march, bytes)) {
          QXDK_INTERNAL_ERROR("wrong native layout in ddr");
        }
        break;
      }
      case NCHW:
        // Of the NCHW requests, just the model outputs of kMarchQ7A are checked further; for the
        // rest the padding checks above are all there is.
        if (march.march != kMarchQ7A || !t->IsModelOutput()) break;
        if (aligned != t->GetRealDim().AlignCeil(block)) {
          QXDK_INTERNAL_ERROR(ExtraAlignmentMessage(*t, aligned, ", min_sram_layout_alignment=", block));
        }
        if (t->GetLayout() == 2) break;
        if (!IsNative(*t)) QXDK_INTERNAL_ERROR(t->GetDescription(), " should be NCHW native layout in DDR");
        if (a.reduced_alignment_layout != 2) QXDK_INTERNAL_ERROR();
        break;
      case ANY: {
        if (first_generation && aligned != t->GetRealDim().AlignCeil(a.min_loadstore_alignment)) {
          QXDK_INTERNAL_ERROR(
              ExtraAlignmentMessage(*t, aligned, ", min_loadstore_alignment=", a.min_loadstore_alignment));
        }
        // The march names the layouts it accepts. An empty set means that it sets no restriction,
        // not that it refuses every layout.
        const std::set<uint32_t> allowed = march.DetermineModelIOLayouts(*t, *pm.compiler_options_, pm.insts_);
        if (!allowed.empty() && allowed.count(t->GetLayout()) == 0) {
          QXDK_INTERNAL_ERROR(t->GetDescription(), " has invalid layout as DDR input");
        }
        break;
      }
      default:
        break;
    }
  }
}

// The order matters: conversions settle which tensors are the model's, the march then decides on
// those tensors, and the checks look at the outcome. The fixes for the V31 family come last and
// change the list again after the checks.
void PassDetermineNativeLayoutInDDR::Run(PassManager& pm) {
  NativePairMap pairs;
  pm.insts_ = MakeNativeConversions(std::move(pm.insts_), true, pairs, pm);
  pm.insts_ = MakeNativeConversions(std::move(pm.insts_), false, pairs, pm);

  for (const auto& [former, replacement] : pairs) {
    // After both runs the roles must have moved completely: the former tensor is out of the
    // model's inputs and outputs, and its replacement is in.
    if (former->IsModelInput() || former->IsModelOutput()) QXDK_INTERNAL_ERROR();
    if (!replacement->IsModelInput() && !replacement->IsModelOutput()) QXDK_INTERNAL_ERROR();
    if (!replacement->IsModelInput() || pm.tensor_map_ == nullptr) continue;
    // The copy that took the model input's place also takes its execution records.
    std::vector<ExecutionRecord> records = (*pm.tensor_map_)[former];
    // The records were copied out before the former entry is erased. Outputs have been skipped
    // above, so the map keeps their entries as they were.
    pm.tensor_map_->emplace(replacement, std::move(records));
    pm.tensor_map_->erase(former);
  }

  const MarchConfig& march = *pm.march_config_;
  bool decided = false;
  for (Tensor* t : CollectUniqueTensors(pm.insts_.begin(), pm.insts_.end())) {
    const bool offered = (t->IsModelInput() && t->attributes->input_source == kInputFromDdr) || t->IsModelOutput();
    // The loop goes on after the first decision, because the march has to be asked about each
    // offered tensor; however many it decides, one change is counted.
    if (offered && march.DetermineNativeLayout(*t, *pm.compiler_options_)) decided = true;
  }
  if (decided) ++pm.num_changes_;

  CheckNativeLayouts(pm, GetModelInputTensors(pm.insts_), pm.compiler_options_->input_native_mode);
  CheckNativeLayouts(pm, GetModelOutputTensors(pm.insts_), pm.compiler_options_->output_native_mode);

  // Other marches are finished here. The loop below turns views that cannot stand on native DDR
  // data into executed steps or gives them a copy to view.
  if (!march.IsV31Family()) return;
  std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    const std::shared_ptr<Inst> x = insts[i];
    if (x->GetViewMode() && x->GetType() == CONCAT_SPLIT && x->GetInputNumber() >= 2) {
      const Tensor* out = x->OutputAt(0);
      // A concat writing a native model output is executed instead of being a view of DDR.
      if (out->IsModelOutput() && IsNative(*out)) static_cast<ConcatSplitInst&>(*x).view_mode = 0;
    } else if (x->GetViewMode() && x->GetType() == CHANGE_VIEW && IsNative(*x->InputAt(0))) {
      const std::shared_ptr<Tensor> input = x->inputs.at(0);
      if (!input->IsModelInput()) QXDK_INTERNAL_ERROR("must be model input");
      if (input->HasDdrSharers()) QXDK_INTERNAL_ERROR("model input not sharing ddr to others");
      // The copy drops the model role and the reduced alignment, so the view works on an ordinary
      // tensor while the model input keeps its native layout.
      std::shared_ptr<Tensor> copy = input->Clone();
      copy->DetachFromParent();
      copy->ResetFeatureType();
      copy->ResetReducedAlignment();
      auto move = MakeMoveTensorInst("MV_" + input->name, input, copy);
      move->SetOriginalInst(OriginOf(*x));
      // Starts at x itself, so the view and all later readers switch to the copy. Earlier
      // instructions go on reading the model input, since the copy is not written yet when they
      // run.
      for (size_t j = i; j < insts.size(); ++j) insts[j]->ReplaceInput(input.get(), copy);
      // Added before x, which follows at the end of the loop body, so that the move fills the copy
      // before its first reader.
      rebuilt.push_back(move);
      ++pm.num_changes_;
      // A second walk, after all inputs have been switched, so that DDR sharing is set up on the
      // final connections.
      for (size_t j = i; j < insts.size(); ++j) {
        Inst& reader = *insts[j];
        if (std::none_of(reader.inputs.begin(), reader.inputs.end(), [&](const auto& in) { return in == copy; })) {
          continue;
        }
        // Only the DDR layers among the readers alias the copy; the others load it.
        auto* ddr = dynamic_cast<DdrInst*>(&reader);
        if (ddr == nullptr || !ddr->GetViewMode()) continue;
        // A view that touches a model input or output is left out of the sharing.
        if (!ddr->TouchesModelIo(march)) ddr->ShareDdrOfViewParts(march);
      }
    }
    rebuilt.push_back(x);
  }
  // Replaced at the end because the loop indexes `insts` and searches it ahead of i.
  insts = std::move(rebuilt);
}

}  // namespace qxdk::pass
