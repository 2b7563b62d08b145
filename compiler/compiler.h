// The Compiler: the object that compiles one model for one march, the stages it calls through
// CompileSteps, and MakeCompiler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "common/t4.h"
#include "compiler/debug/ddr_write_executor.h"
#include "compiler/splitting/compressed_feature_splits.h"
#include "hwmodel/layer_summary.h"
#include "isa/assembler.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"
#include "pass/pass_manager.h"

namespace qxdk {

class Compiler;
class Inst;
class LoadStoreInst;
class Tensor;

/// One placement record of a DDR allocation.
struct DdrPlacementRecord {
  uint32_t offset = 0;
};

/// What a DDR allocation found unplaced when it began: the root tensors without an offset and
/// the loads and stores without their offset in the root, in order of first sight.
struct DdrAllocation {
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<DdrPlacementRecord> placements;
  std::vector<std::shared_ptr<LoadStoreInst>> load_stores;
};

/// Every stage that the Compiler calls but does not own: the passes, the model check, the
/// Compiler's lowering, layout, layer-group and code-generation steps, DDR and the writer.
/// MakeCompiler gives the production stages; a test gives its own.
struct CompileSteps {
  using Step = std::function<void(Compiler&)>;
#define QXDK_COMPILE_STEP(member, Name) Step member;
#include "compiler/compile_steps.def"
  std::function<void(Compiler&, bool)> bundle_convolutions;
  /// true: the first form (code-generation step 7), false: the second (step 14).
  std::function<void(Compiler&, bool)> split_bundle_insts;
  std::function<void(Compiler&, const std::string&)> collect_layer_summary;
  std::function<void(const std::vector<std::shared_ptr<Inst>>&, const std::string&, const MarchConfig&)>
      dump_inst_graph_to_dot;
  std::function<void(pass::PassManager&, uint32_t flags, pass::PassList&, const pass::TensorMap*)> run_passes;
  std::function<void(pass::PassManager&, uint32_t phase)> check_model_restrictions;
  /// The four dimensions that one `--split-by-input-dims` split selects for a model input.
  std::function<T4<uint32_t>(const Tensor&, const std::vector<double>&)> split_by_input_dims;
  /// The weight of a convolution in the reordered (KCP) layout of the second generation.
  std::function<std::shared_ptr<Tensor>(const MarchConfig&, const std::shared_ptr<Tensor>& weight,
                                        uint32_t feature_layout, bool feature_4bit, bool depthwise)>
      create_reordered_weight;
  /// The Insts that bring a Conv3d sum-in into the layout of the Conv3d output of `dims`.
  std::function<std::vector<std::shared_ptr<Inst>>(const MarchConfig&, const std::shared_ptr<Tensor>& sumin,
                                                   const std::vector<uint32_t>& dims)>
      build_conv3d_sumin_conversion;
  /// mode 0: the preliminary allocation of `--execute`; 1: the final one.
  std::function<DdrAllocation(Compiler&, uint32_t mode)> allocate_ddr;
};

/// The production stages.
CompileSteps ProductionCompileSteps();

/// What the driver sees of a Compiler.
class CompilerInterface {
 public:
  virtual ~CompilerInterface();
  /// Runs the whole pipeline; 0 after the packed model is written.
  virtual int Compile() = 0;
  virtual int VerifyRootTensors() = 0;
  virtual int PipelineHook() = 0;
};

class Compiler : public CompilerInterface {
 public:
  /// Reconciles the options with the march, checks and copies the graph and makes the
  /// assembler. `options` and `insts` are moved in.
  Compiler(CompilerOptions&& options, std::vector<std::shared_ptr<Inst>>&& insts, CompileSteps steps);
  ~Compiler() override;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  int Compile() override;
  /// Runs the root checks of the model-input and model-output collectors; returns 0.
  int VerifyRootTensors() override;
  /// Does nothing here; Compile calls it at two points.
  int PipelineHook() override;

  // ---- Members, in order ----
  CompilerOptions options;
  std::unique_ptr<MarchConfig> march_config;
  std::unique_ptr<Assembler> assembler;
  std::vector<std::shared_ptr<Inst>> insts;
  pass::TensorMap execution_map;
  std::vector<std::string> output_names;
  std::set<int> completed_steps;
  std::vector<CodegenState> segments;
  WorkaroundBuffers workaround_buffers;
  std::vector<DdrPlacementRecord> ddr_records;
  /// The list that code-generation step 25 tests; nothing fills it yet.
  std::vector<std::string> codegen_step25_list;
  std::vector<std::shared_ptr<Inst>> input_graph_copy;
  std::vector<LayerSummary> summaries;  ///< the layer summaries, in the order taken

  // ---- DDR placement state ----
  /// Byte size of each DDR region so far, by region kind (compiler/memory/ddr_allocation.h).
  std::array<int32_t, 13> region_sizes{};
  /// Capacity of the ram region; 0 for models with more than one core.
  int32_t ram_region_capacity = 0;
  /// Tensors alive for the whole model.
  std::vector<std::shared_ptr<Tensor>> always_alive_tensors;
  /// The DDR root tensors in first-touch order, without duplicates.
  std::vector<std::shared_ptr<Tensor>> ddr_tensors;
  /// The model inputs by input index, as the passes last saw them, read or not.
  std::map<int32_t, std::shared_ptr<Tensor>> model_inputs;
  /// The parameter region's bytes and their count (at least the march's DDR alignment).
  std::vector<uint8_t> param_image;
  uint32_t param_image_size = 0;
  /// The layout conversion behind the DDR images of the parameters.
  NativeRoiConversion param_layout_conversion = &ConvertLayoutRoiFromNative;
  /// The no-operations put around every Inst of a function call; no option sets it yet.
  uint32_t funccall_nop_count = 0;
  /// The performance counter takes registers of the function calls; no option sets it yet.
  bool pmu_enabled = false;
  /// The check-instruction step also cuts the function calls at check groups; no option sets it yet.
  bool split_at_checks = false;
  /// Function calls are assembled again whole with the assembler's workaround buffers
  /// (`--vmin-workaround`).
  bool vmin_workaround = false;
  /// The compressed-tensor choice made before the layer groups: `decided` holds every tensor it
  /// judged, `chosen` those it stores compressed (lookups only).
  CompressionChoices compression_choices;

  // ---- Stages of other owners, forwarded to them ----
#define QXDK_COMPILE_STEP(member, Name) void Name();
#include "compiler/compile_steps.def"
  /// true: kernels too large for the hardware are cut into pieces; false: sparse kernels are split.
  void BundleConvolutions(bool large_kernels);
  /// Cuts the Insts of every accelerator segment into pieces whose output region and SRAM steps
  /// the hardware takes; with `stepwise_only` only the stepwise fits of the first generation.
  void SplitBundleInsts(bool stepwise_only);
  void CollectLayerSummary(const std::string& label);
  /// Cuts the instructions the layer-group search generated into one record per segment.
  std::vector<CodegenState> CreateSegmentRecords(const std::vector<std::shared_ptr<Inst>>& list) const;
  void AddFunccallNops();
  /// Marks the Filter Insts that end a run writing one output root and the Stores of their
  /// outputs; interleaved runs stop the compile. Bound to CheckFilterInterleaving.
  void MarkFilterGroupEnds();

  // ---- The check around every code-generation step ----
  /// Writes each Inst's segment index (and the core of its function call) and places every tensor
  /// of the heap or intermediate region by how many segments use it, with the parts and wholes of
  /// its DDR layers following an intermediate feature.
  void RefreshSegmentInfo();

  // ---- Code-generation steps over the slice fills ----
  /// Drops from every accelerator segment each Inst that needs nothing of its input for the
  /// region it writes (in practice slice fills that read nothing); stage 55.
  void RemoveInstsWithoutRoi();
  /// Lets the march replace or remove each slice fill of the accelerator segments; needs stage 1,
  /// must come before stage 3; stage 25.
  void ReplaceSliceFills();

  // ---- Code-generation step over the loads and stores ----
  /// Cuts every Load and Store of the first generation's accelerator segments into the pieces one
  /// transfer performs, model tensors kept native in DDR by their layout's rules; needs stage 1,
  /// must come before stage 35; stage 30 on every march.
  void SplitLoadStores();

  // ---- Lowering steps after scheduling ----
  /// Copies the dynamic N index and the first N onto every Inst of the segments and, on the
  /// first generation, marks the segments and layer groups that depend on the batch; stage 11.
  void MarkDynamicBatchSegments();
  /// With `--dev-magic-output`: one magic output per core, written at the start and the end of
  /// every accelerator segment on that core; the model outputs move up by the core count.
  void AddMagicOutputs();
  /// Gives every parameter its final offset in the parameter region and returns the region's
  /// bytes, an identical parameter reusing the earlier copy; sets param_image_size; stage 54.
  std::vector<uint8_t> BuildParameterImage();

  // ---- The packed model ----
  /// Writes the compiled model with `params` as its parameter region into the output file as a
  /// packed model; does nothing for options that did not come from the qxdk-cc command line.
  void WritePackedModel(std::vector<uint8_t> params);

  // ---- The graph rewrites of Compile on the second generation ----
  void ReorderWeights();
  void AddChannelMaxBuffers();
  void ConvertConv3dSumins();

 private:
  void ReconcileWithMarch();
  void ConfigureSram();
  void PrepareInputGraph();
  void CheckSplitByInputDims();
  void NumberSegments();
  void RunCodegenSteps();
  void ReportPlacement(const std::vector<std::shared_ptr<Inst>>& graph) const;
  void DiscardPreliminaryDdr(DdrAllocation& allocation);
  void CheckMagicOutputStores() const;
  void WriteDebugJson() const;
  /// Runs `list` with `flags` on `pm`, with the execution map for the lists that take it.
  void RunPassList(pass::PassManager& pm, char list, uint32_t flags, bool with_execution_map);
  /// The output directory followed directly by `name`.
  std::string OutputPath(const std::string& name) const { return options.output_dir + name; }

  CompileSteps steps_;
};

/// A new Compiler over copies of `options` and `insts` (the Insts themselves are shared), with
/// the production stages.
std::unique_ptr<Compiler> MakeCompiler(const CompilerOptions& options, const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
