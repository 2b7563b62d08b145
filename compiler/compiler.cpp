// Construction of the Compiler: options reconciled with the march, SRAM configuration, the
// checked and copied input graph, the first summary and dump, the assembler; and MakeCompiler.
#include "compiler/compiler.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "backend/assembler/q7_assembler.h"
#include "backend/assembler/v31_assembler.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"
#include "march/interface/march_name.h"
#include "march/interface/runtime_march_facts.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

bool SwitchOn(const CompilerOptions& options, DetailedOptimizationRow row) {
  return options.detailed_optimizations[row].enabled != 0;
}

void SwitchOff(CompilerOptions& options, DetailedOptimizationRow row) {
  options.detailed_optimizations[row].enabled = 0;
}

// Which configuration field holds each capability the options are reconciled with.
bool& SparseConvCapability(MarchConfig& march) { return march.conv_config.conv_switches[0]; }
bool& AlignedSplittingCapability(MarchConfig& march) { return march.enable_switches[0]; }
bool& FixedSramCapability(MarchConfig& march) { return march.enable_switches[1]; }
bool& ShareSliceDiffWidthCapability(MarchConfig& march) { return march.enable_switches[2]; }
bool& SlideWindowCapability(MarchConfig& march) { return march.enable_switches[3]; }
bool& BroadcastConvCapability(MarchConfig& march) { return march.conv_config.conv_flag_f; }
bool& DepthwiseCapability(MarchConfig& march) { return march.conv_flags[2]; }
// Separate from compression_mode: parameters can be left uncompressed while the mode itself stays
// on.
bool& ParameterCompression(MarchConfig& march) { return march.compress_weights_enabled; }

// Sets the shape only. The row bits depend on the slice count, so RecomputeSramRowBits has to
// follow when that count changes.
void SetSram(MarchConfig& march, uint32_t slices, uint32_t height) {
  march.slice_num = slices;
  march.slice_height = height;
}

// The bits of one SRAM row across all slices.
void RecomputeSramRowBits(MarchConfig& march) { march.dpp_config.dpp_size_a = march.slice_num * march.slice_word * 8; }

}  // namespace

CompilerInterface::~CompilerInterface() = default;
Compiler::~Compiler() = default;

// The order of the calls matters. ReconcileWithMarch reads march_config and then replaces the
// whole object, so ConfigureSram must come after it or its SRAM shape would be lost.
// PrepareInputGraph checks the Insts before the summary and the dump look at them.
Compiler::Compiler(CompilerOptions&& options_in, std::vector<std::shared_ptr<Inst>>&& insts_in, CompileSteps steps)
    : options(std::move(options_in)), insts(std::move(insts_in)), steps_(std::move(steps)) {
  march_config = MakeMarchConfig(options.march);
  vmin_workaround = options.vmin_workaround != 0;
  ReconcileWithMarch();
  ConfigureSram();
  PrepareInputGraph();
  steps_.collect_layer_summary(*this, "original");
  if (options.dev_dump_graph) steps_.dump_inst_graph_to_dot(insts, OutputPath("000_original.dot"), *march_config);

  // Chosen by the march of the options, not by march_config->march, which ConfigureSram may have
  // rewritten. A march without a case leaves `assembler` null.
  switch (options.march) {
    case kMarchQ7:
    case kMarchQ7A:
      assembler = std::make_unique<Q7Assembler>();
      break;
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      assembler = std::make_unique<V31Assembler>();
      break;
    case kMarchUnset:
      QXDK_UNREACHABLE("Invalid march");
    default:
      break;
  }
}

// Makes the options and the march configuration agree: a feature stays on only when the march has
// it and its option row is enabled, otherwise both sides are cleared. Later code can therefore ask
// either side. For example, a march with sparse convolution and a kSparse row of 0 ends with the
// capability false too.
void Compiler::ReconcileWithMarch() {
  // The first configuration is only read; the fresh one takes the changes and replaces it.
  MarchConfig& first = *march_config;
  std::unique_ptr<MarchConfig> reconciled = MakeMarchConfig(first.march);
  if (options.parsed != 1) options.execute_flag = 0;
  // Only ever lowers the module count; a march with one module keeps its value.
  if (options.single_conv && first.conv_config.module_num > 1) reconciled->conv_config.module_num = 1;

  struct Row {
    bool& (*capability)(MarchConfig&);
    DetailedOptimizationRow row;
  };
  const Row kPlainRows[] = {
      {&SparseConvCapability, kSparse},
      {&AlignedSplittingCapability, kAlignedSplitting},
      {&FixedSramCapability, kFixedSram},
      {&ShareSliceDiffWidthCapability, kShareSliceDiffWidth},
  };
  for (const Row& r : kPlainRows) {
    if (!r.capability(first) || !SwitchOn(options, r.row)) {
      r.capability(*reconciled) = false;
      SwitchOff(options, r.row);
    }
  }
  if (!SlideWindowCapability(first) || !SwitchOn(options, kSlideWindow)) {
    SlideWindowCapability(*reconciled) = false;
    SwitchOff(options, kSlideWindow);
    // These two rows go off only when the march itself lacks the sliding window. If just the
    // kSlideWindow option was off, they keep the values they came with.
    if (!SlideWindowCapability(first)) {
      SwitchOff(options, kLoadStoreBuffer);
      SwitchOff(options, kStartFromEndCycle);
    }
  }
  // Single-convolution mode rules out broadcasting even when march and option both allow it, and
  // the ping-pong row never outlives the broadcast row.
  if (options.single_conv || !BroadcastConvCapability(first) || !SwitchOn(options, kBroadcastConv)) {
    BroadcastConvCapability(*reconciled) = false;
    SwitchOff(options, kBroadcastConv);
    SwitchOff(options, kPingPongSingleBroadcastConv);
  }
  if (!DepthwiseCapability(first) || !SwitchOn(options, kDepthwise)) {
    DepthwiseCapability(*reconciled) = false;
    SwitchOff(options, kDepthwise);
  }
  // Three outcomes: no compression at all, compression with plain parameters (kCompress on,
  // kCompressParam off), or both left as the march gives them.
  if (first.compression_mode == 0 || !SwitchOn(options, kCompress)) {
    reconciled->compression_mode = 0;
    ParameterCompression(*reconciled) = false;
    SwitchOff(options, kCompress);
  } else if (!SwitchOn(options, kCompressParam)) {
    ParameterCompression(*reconciled) = false;
  }
  // Must stay last: the assignment destroys the configuration that `first` refers to.
  march_config = std::move(reconciled);
}

void Compiler::ConfigureSram() {
  MarchConfig& march = *march_config;
  // From here on this march is compiled as kMarchV31, so the later tests of march.march see that
  // value. Only march_copy and requested_march still tell the two apart.
  if (options.march_copy == kMarchV3S) {
    march.march = kMarchV31;
    march.requested_march = kMarchV3S;
    SetSram(march, 512, 1024);
    // The text must match exactly; "2m" or an empty value ends the run. With the variable unset,
    // the 512 by 1024 shape above stays.
    if (const char* cfg = std::getenv("QXDK_V313_SRAM_CFG"); cfg != nullptr) {
      const std::string size(cfg);
      if (size == "2M") {
        QXDK_INFO("config compile for 2M sram");
        SetSram(march, 512, 512);
      } else if (size == "4M") {
        QXDK_INFO("config compile for 4M sram");
        SetSram(march, 512, 1024);
      } else if (size == "6M") {
        QXDK_INFO("config compile for 6M sram");
        SetSram(march, 768, 1024);
      } else {
        ReportErrorAndExit("QXDK_V313_SRAM_CFG support 2M,4M,6M only");
      }
      RecomputeSramRowBits(march);
    }
  }
  // -1 stands for no requested size; the shape set so far is kept and none of the checks below
  // run.
  if (options.sram_size_mb == -1) return;
  // The SRAM the packed model runs on: doraq-k317-03's as QXDK_V313_SRAM_CFG chose it above, which
  // is what the runtime's facts take from the same setting, the other marches' fixed.
  RuntimeMarchFacts facts = GetRuntimeMarchFacts(options.march_copy);
  // Has to be read before the switch below overwrites the shape. Taken afterwards, the request
  // would be compared with itself and always match.
  if (options.march_copy == kMarchV3S) {
    facts.slice_num = march.slice_num;
    facts.slice_height = march.slice_height;
  }
  if (march.march != kMarchV31 && march.march != kMarchV3E && march.march != kMarchV3S) {
    ReportErrorAndExit("--sram-size is taken on doraq, doraq-e and doraq-k317-03 only: ",
                       GetMarchName(options.march_copy), " has one SRAM, which its packed models run on");
  }
  switch (options.sram_size_mb) {
    case 2:
      // Both shapes hold 2 MB (512 * 512 * 8 and 256 * 1024 * 8 bytes are each 2097152) but differ
      // in slices and rows.
      if (march.march == kMarchV31) {
        SetSram(march, 512, 512);
      } else {
        SetSram(march, 256, 1024);
      }
      break;
    case 4:
      SetSram(march, 512, 1024);
      break;
    case 6:
      SetSram(march, 768, 1024);
      break;
    default:
      ReportErrorAndExit("--sram-size only support 2, 4, 6M");
  }
  // The packed model does not say which SRAM it was compiled for: the simulator and the runtime
  // address every model of a march in the SRAM they hold for it (fixed on doraq and doraq-e, chosen
  // by QXDK_V313_SRAM_CFG in their process on doraq-k317-03), so the size must name that SRAM.
  if (march.slice_num != facts.slice_num || march.slice_height != facts.slice_height) {
    const auto text = [](uint32_t slices, uint32_t height) {
      // The product is formed before the shift: 768 * 1024 * 8 = 6291456, and shifted right by 20
      // that gives 6.
      return FormatToString(slices * height * 8 >> 20, " MB (", slices, " slices of ", height, " rows)");
    };
    const bool k317 = options.march_copy == kMarchV3S;
    ReportErrorAndExit(
        "--sram-size ", options.sram_size_mb, " asks for ", text(march.slice_num, march.slice_height),
        ", but the SRAM that ", GetMarchName(options.march_copy), "'s packed models run on",
        k317 ? " as QXDK_V313_SRAM_CFG chooses it here" : "", " is ", text(facts.slice_num, facts.slice_height),
        ": give --sram-size ", facts.slice_num * facts.slice_height * 8 >> 20,
        k317 ? FormatToString(", or compile and run under QXDK_V313_SRAM_CFG=", options.sram_size_mb, "M")
             : std::string(" or leave it out"));
  }
  QXDK_INFO("custom sram size set");
  RecomputeSramRowBits(march);
}

// Checks and stamps the caller's Insts first and clones them afterwards, so input_graph_copy is
// taken from a graph that passed the checks.
void Compiler::PrepareInputGraph() {
  // pe_number holds 8 bits; a larger --pe-num cannot be given to any Inst.
  if (options.pe_num > 255)
    ReportErrorAndExit("--pe-num ", options.pe_num, " does not fit an instruction (at most 255)");
  for (const auto& inst : insts) {
    inst->ClearOriginalInst();
    Tensor* output = inst->GetOutput(0);
    const T4<uint32_t>& dims = output->GetRealDim();
    for (uint32_t i = 0; i < 4; ++i) QXDK_CHECK(dims.dim(i) > 0, "output real dim must be greater than 0");
    inst->pe_number = static_cast<uint8_t>(options.pe_num);
  }
  // One map serves all the clones, so what cloning one Inst records is there for the next.
  Inst::TensorMap tensor_map;
  input_graph_copy.reserve(insts.size());
  for (const auto& inst : insts) input_graph_copy.push_back(Inst::CloneWithTensorMap(*inst, tensor_map));
}

// Works on `insts` while it has entries, otherwise on the Insts gathered from the segments in
// segment order. A CPU segment holds its Insts directly, the others hold them in their function
// calls. The collectors are called for their checks alone and their results dropped, so the
// returned 0 carries no verdict.
int Compiler::VerifyRootTensors() {
  std::vector<std::shared_ptr<Inst>> gathered;
  for (const CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) {
      gathered.insert(gathered.end(), segment.insts.begin(), segment.insts.end());
      continue;
    }
    for (const FunccallRecord& call : segment.funccalls)
      gathered.insert(gathered.end(), call.insts.begin(), call.insts.end());
  }
  const std::vector<std::shared_ptr<Inst>>& graph = insts.empty() ? gathered : insts;
  (void)CollectReadModelInputRoots(graph, model_inputs.size());
  (void)CollectModelOutputRoots(graph);
  return 0;
}

int Compiler::PipelineHook() { return 0; }

// The vector copy is shallow. The constructor clears the original Inst and sets pe_number on the
// very Insts the caller still holds, so those changes show outside; the caller's options and list
// stay as they were.
std::unique_ptr<Compiler> MakeCompiler(const CompilerOptions& options,
                                       const std::vector<std::shared_ptr<Inst>>& insts) {
  CompilerOptions options_copy = options;
  std::vector<std::shared_ptr<Inst>> insts_copy = insts;
  return std::make_unique<Compiler>(std::move(options_copy), std::move(insts_copy), ProductionCompileSteps());
}

}  // namespace qxdk
