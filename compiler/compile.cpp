// Compiler::Compile: the pass lists, the lowering, layout, layer-group and code-generation steps
// and the writer, in their fixed order, with the step markers later steps rely on.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <unordered_set>

#include "backend/input_kind_tensors.h"
#include "common/report.h"
#include "common/startup.h"
#include "compiler/codegen/shared_lookup_tables.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "pass/lists/compile_pass_lists.h"

namespace qxdk {
namespace {

// Flag words of the pass lists: check mode with timing, check mode alone, and 256, which the
// runner clears unless --execute is given and behaves like no flag otherwise.
constexpr uint32_t kCheckAndTime = 3;
constexpr uint32_t kCheckOnly = 1;
constexpr uint32_t kDumpGroup = 256;

// The value the DDR allocator reads as "no offset assigned".
constexpr int32_t kUnassignedDdrOffset = 2147483647;

// The special kind of the magic outputs of --dev-magic-output.
constexpr int32_t kMagicOutputKind = 3;

// In Compile this gates the channel-max buffers and both Conv3d steps.
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

}  // namespace

// The letter is cast straight to CompilePassList, so it must be the value of one of its
// enumerators. Without `with_execution_map` the runner gets a null map.
void Compiler::RunPassList(pass::PassManager& pm, char list, uint32_t flags, bool with_execution_map) {
  pass::PassList passes = pass::MakeCompilePassList(static_cast<pass::CompilePassList>(list));
  steps_.run_passes(pm, flags, passes, with_execution_map ? &execution_map : nullptr);
}

// Runs the whole pipeline on the Insts of this object, which are consumed on the way. The graph is
// held either by `insts` or by the pass manager, and each hand-over below decides which steps can
// see it. Failures surface through the checks and error reports, so the only value returned is 0.
int Compiler::Compile() {
  QXDK_CHECK(march_config->march != kMarchV3S);
  CheckSplitByInputDims();

  // From here until the graph is moved back, it lives in `pm.insts_` and `insts` must not be read.
  // CheckSplitByInputDims reads `insts`, so it has to come before this move.
  pass::PassManager pm(march_config.get(), &options, std::move(insts), &execution_map);
  pm.model_output_names_ = output_names;
  RunPassList(pm, 'A', kCheckAndTime, false);
  RunPassList(pm, 'B', kDumpGroup, false);
  steps_.check_model_restrictions(pm, 0);
  if (options.dev_dump_graph)
    steps_.dump_inst_graph_to_dot(pm.insts_, OutputPath("001_after_mapper.dot"), *march_config);
  RunPassList(pm, 'C', kDumpGroup, true);
  if (options.detailed_optimizations[kSortLayer].enabled) RunPassList(pm, 'D', kCheckOnly, false);
  RunPassList(pm, 'E', kDumpGroup, true);
  if (options.dev_dump_graph) {
    steps_.dump_inst_graph_to_dot(pm.insts_, OutputPath("002_after_stage1_5_graph_optimize.dot"), *march_config);
  }
  RunPassList(pm, 'F', kDumpGroup, true);
  // The following steps take the Compiler itself and so need the graph in `insts`. Clearing the
  // moved-from vector leaves it in a known empty state.
  insts = std::move(pm.insts_);
  pm.insts_.clear();
  steps_.collect_layer_summary(*this, "after_group_conv");

  steps_.determine_conv_kinds(*this);
  steps_.pad_conv_left(*this);
  steps_.fold_convolutions(*this);
  // Determined again because folding has run since the first call, and the bundling below should
  // see kinds that match the folded graph.
  steps_.determine_conv_kinds(*this);
  steps_.bundle_convolutions(*this, true);
  steps_.pad_conv_inputs(*this);

  NumberSegments();
  completed_steps.insert(7);
  steps_.require_tensor_forms(*this);
  steps_.bundle_convolutions(*this, false);
  steps_.collect_layer_summary(*this, "after_sparsity");
  // Compile does not set marker 9 itself, so an earlier step must have recorded it by now, or the
  // run stops here.
  QXDK_CHECK(completed_steps.count(9), "folding may generate sparse weight");
  PipelineHook();

  for (const auto& inst : insts) {
    // An Inst gets past this line only if both predicates hold.
    if (!inst->IsLargeGlobalPooling() || !inst->IsGlobalPooling()) continue;
    Tensor* output = inst->GetOutput();
    QXDK_CHECK(output->IsRoot(), "attributes must be set from root tensors");
    // The attributes belong to the root tensor, which is why a non-root output is refused above.
    // The value sets the second and third of the four entries.
    output->attributes->reduced_axes = T4<uint32_t>(0, 1, 1, 0);
  }

  completed_steps.insert(13);
  steps_.determine_compression(*this);
  steps_.prepare_data_layouts(*this);
  steps_.apply_data_layouts(*this);
  QXDK_CHECK(completed_steps.count(6), "weight layout dim is prerequisite before weight reorder");
  // Reordering depends on marker 6, checked just above, and runs only if the march configuration
  // switches it on.
  if (march_config->conv_config.conv_switches_b[1]) ReorderWeights();
  steps_.lower_concat_layers(*this);
  if (IsSecondGeneration(march_config->march)) {
    AddChannelMaxBuffers();
    steps_.preprocess_conv3d(*this);
    ConvertConv3dSumins();
  }
  // Prepared a second time because the concat lowering and, on some marches, the Conv3d steps have
  // run since the layouts were applied.
  steps_.prepare_data_layouts(*this);

  // The graph goes back to the pass manager for the last two lists. Until it returns, `insts` is
  // empty, so the restriction check and ReportPlacement work from the pass manager's copy.
  pm.insts_ = std::move(insts);
  insts.clear();
  RunPassList(pm, 'G', kDumpGroup, true);
  steps_.check_model_restrictions(pm, 1);
  ReportPlacement(pm.insts_);
  RunPassList(pm, 'H', kCheckOnly, false);
  insts = std::move(pm.insts_);
  pm.insts_.clear();
  model_inputs = std::move(pm.model_inputs_);

  ShareEqualLookupTables(*march_config, insts);
  steps_.prepare_code_generation(*this);
  steps_.determine_layer_groups(*this);
  RunCodegenSteps();

  // With execution requested, DDR is first allocated in mode 0 for the hook, then wiped so that
  // the allocation in mode 1 starts with no offsets assigned.
  if (options.execute_flag) {
    DdrAllocation preliminary = steps_.allocate_ddr(*this, 0);
    PipelineHook();
    DiscardPreliminaryDdr(preliminary);
  }
  steps_.allocate_ddr(*this, 1);
  steps_.compress_weights(*this);
  steps_.check_sumin_convs(*this);
  CheckMagicOutputStores();
  steps_.place_outputs(*this);
  steps_.fix_store_instructions(*this);
  steps_.build_cpu_segments(*this);
  steps_.write_packed_model(*this);
  if (options.enable_debug_json) WriteDebugJson();
  return 0;
}

// Checks that there is one entry list per model input, that the dims within a list never shrink on
// any axis, and that all lists are equally long. An empty option skips everything.
void Compiler::CheckSplitByInputDims() {
  const auto& entries = options.split_dims;
  if (entries.empty()) return;
  std::vector<Tensor*> inputs = CollectInputKindTensors(insts);
  // Entry i belongs to the i-th input by index, so the inputs are put in that order first. Inputs
  // with equal indices keep the order in which they were collected.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const Tensor* a, const Tensor* b) { return a->GetInputIndex() < b->GetInputIndex(); });
  if (inputs.size() != entries.size()) {
    ReportErrorAndExit("The model actually has ", inputs.size(), " inputs, but only ", entries.size(),
                       " specified in --split-by-input-dims");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    T4<uint32_t> previous;
    for (size_t j = 0; j < entries[i].size(); ++j) {
      const T4<uint32_t> dims = steps_.split_by_input_dims(*inputs[i], entries[i][j]);
      if (j > 0) {
        // Each axis is compared separately and equal values pass. For example, 1x128x128x3
        // followed by 1x256x64x3 is refused, because the third axis falls from 128 to 64 even
        // though the second grows.
        for (uint32_t d = 0; d < 4; ++d) {
          if (previous.dim(d) > dims.dim(d)) {
            ReportErrorAndExit(
                "Extra dims should be sorted in increasing order, but this is not followed for model index ",
                inputs[i]->GetInputIndex());
          }
        }
      }
      previous = dims;
    }
    // The first list sets the expected length, and the next input's list is compared with it
    // before its dims are examined. Lists of 2, 2 and 3 entries stop the run at i = 1.
    if (i + 1 < inputs.size() && entries[i + 1].size() != entries[0].size()) {
      ReportErrorAndExit("All inputs should have specify same number of dims for --split-by-input-dims");
    }
  }
}

void Compiler::NumberSegments() {
  // Every Inst run off the accelerator is a segment of its own; each run of accelerator Insts
  // in between shares one.
  uint32_t counter = 0;
  // Starting as true makes the first Inst open a segment whatever its target, so `counter - 1`
  // below cannot wrap around. With A on the accelerator and C off it, the sequence A A C C A gets
  // segments 0 0 1 2 3.
  bool previous_off_accelerator = true;
  const uint32_t accelerator_pe = std::min<uint32_t>(options.pe_num, march_config->pe_num);
  for (const auto& inst : insts) {
    const bool off_accelerator = march_config->IsHeterogeneousInst(*inst);
    if (previous_off_accelerator || off_accelerator) ++counter;
    // The 16-bit segment index numbers at most 65536 segments.
    if (counter > 65536) ReportErrorAndExit("the model needs more than 65536 segments");
    // The index is stored as a 16-bit pattern in a signed field: segment 40000 reads back as
    // -25536. Code that needs the number must convert it to uint16_t first.
    inst->segment_id = static_cast<int16_t>(static_cast<uint16_t>(counter - 1));
    uint32_t pe = accelerator_pe;
    // An off-accelerator Inst gets no processing elements, except ROI_ALIGN, which keeps the
    // accelerator's count.
    if (off_accelerator && inst->GetType() != ROI_ALIGN) pe = 0;
    inst->pe_number = static_cast<uint8_t>(pe);
    previous_off_accelerator = off_accelerator;
  }
}

// Target 1 is the normal case and stays silent. A target other than 1, 2 or 3 is an internal
// error, so a new one needs a case here.
void Compiler::ReportPlacement(const std::vector<std::shared_ptr<Inst>>& graph) const {
  for (const auto& inst : graph) {
    switch (march_config->GetExecutionTarget(*inst)) {
      case 1:
        break;
      case 3:
        QXDK_INFO("Layer \"", inst->name, "\" will be JUST-IN-TIME compiled by runtime.");
        break;
      case 2:
        QXDK_WARN("Layer \"", inst->name, "\" will be executed on CPU");
        break;
      default:
        QXDK_INTERNAL_ERROR("can not determine target machine for layer: ", inst->name);
    }
  }
}

// Runs the steps strictly in list order, checking the state once before the first and again after
// each, so a broken state is reported right after the step that caused it.
void Compiler::RunCodegenSteps() {
  Compiler& self = *this;
  const std::function<void()> codegen_steps[] = {
      [&] { steps_.prepare_segment_insts(self); },
      [&] { steps_.split_input_segments(self); },
      [&] { steps_.check_special_region_rois(self); },
      [&] { completed_steps.insert(39); },
      [&] { steps_.check_sumin_convs(self); },
      [&] { steps_.build_dynamic_n_segments(self); },
      [&] { steps_.split_bundle_insts(self, true); },
      [&] { steps_.emit_cpu_operators(self); },
      [&] { steps_.codegen_step9(self); },
      [&] { steps_.split_fetch_roi(self); },
      [&] { steps_.decide_load_store_compression(self); },
      [&] { steps_.record_tensor_splits(self); },
      [&] { steps_.split_rois_for_sram(self); },
      [&] { steps_.split_bundle_insts(self, false); },
      [&] { steps_.check_hardware_group_convs(self); },
      [&] { steps_.split_dfconv_warping_groups(self); },
      [&] { steps_.check_t4_remainders(self); },
      [&] {
        completed_steps.insert(53);
        workaround_buffers = assembler->GetWorkaroundBuffers(*march_config, options);
        completed_steps.insert(53);
      },
      [&] { steps_.add_magic_output(self); },
      [&] { steps_.check_filter_interleaving(self); },
      [&] { steps_.assign_funccalls(self); },
      [&] { steps_.schedule_insts(self); },
      [&] { steps_.codegen_step23(self); },
      [&] { steps_.add_check_insts(self); },
      [&] {
        if (!codegen_step25_list.empty()) completed_steps.insert(46);
      },
      [&] { steps_.add_extra_checks(self); },
  };
  // Catches a step dropped or added by accident at compile time; change the number together with
  // the list.
  static_assert(std::size(codegen_steps) == 26);
  steps_.check_codegen_state(self);
  for (const auto& step : codegen_steps) {
    step();
    steps_.check_codegen_state(self);
  }
}

// Resets the offset in each place the preliminary allocation reports: root tensors, placement
// records and load/store Insts. An offset left behind would look already assigned to the next
// allocation. The Compiler's own DDR lists are emptied for the same reason.
void Compiler::DiscardPreliminaryDdr(DdrAllocation& allocation) {
  for (const auto& tensor : allocation.tensors) {
    QXDK_CHECK(tensor->IsRoot());
    tensor->attributes->ddr_index = kUnassignedDdrOffset;
  }
  for (DdrPlacementRecord& record : allocation.placements) record.offset = kUnassignedDdrOffset;
  for (const auto& load_store : allocation.load_stores) load_store->first_ddr_offset_in_root = kUnassignedDdrOffset;
  ddr_records.clear();
  ddr_tensors.clear();
}

// For every accelerator segment, requires that the last STORE on each core writes a magic output.
void Compiler::CheckMagicOutputStores() const {
  if (options.magic_output.empty() || segments.empty()) return;
  for (const CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::unordered_set<uint8_t> settled;  // membership only
    // Walking backwards makes the first STORE met for a core its last one. A call without a STORE
    // does not settle its core, so the search goes on into that core's earlier calls.
    for (auto call = segment.funccalls.rbegin(); call != segment.funccalls.rend(); ++call) {
      if (settled.count(call->core)) continue;
      auto store = std::find_if(call->insts.rbegin(), call->insts.rend(),
                                [](const std::shared_ptr<Inst>& inst) { return inst->GetType() == STORE; });
      if (store == call->insts.rend()) continue;
      // The role is read from the parent when the stored tensor has one, so storing a part of a
      // magic output also counts.
      const Tensor* stored = (*store)->GetInput(0)->GetParentOrSelf();
      if (stored->attributes->special_ddr_role != kMagicOutputKind) {
        // An internal-error report that ends with status 2 like a user error, and an extra line end.
        RaiseUserError(FormatToString(QXDK_SOURCE_ID, ":", __LINE__, ", in <>, internal error: "),
                       "Invalid store instruction. Must be the last one\n", 2);
      }
      // Earlier stores on this core are no longer looked at and may write anything.
      settled.insert(call->core);
    }
  }
}

void Compiler::WriteDebugJson() const {
  std::ofstream out(OutputPath("qxdk-cc-debug.json"), std::ios::out | std::ios::trunc);
  if (!out.good()) {
    // Saved at once, because building the message may itself change errno.
    const int error_number = errno;
    ReportErrorAndExit("cannot create file. Does ", options.output_dir, " exist? ", StreamErrorText(out, error_number));
  }
  out << "{\"sim_skip_nobatch_test\":" << (options.sim_skip_nobatch_test ? "true" : "false") << "}";
}

}  // namespace qxdk
