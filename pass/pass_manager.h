// The pass interface and the pass manager: the context every pass runs on, and the runner that
// sweeps a pass list over the instruction list until a sweep changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "hwmodel/perf_summary.h"
#include "inst/inst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

class PassManager;

/// A graph pass: a name, a description and one run over the pass manager's instruction list.
/// Passes keep nothing between runs and report through the pass manager.
class Pass {
 public:
  virtual ~Pass();
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual void Run(PassManager& pm) = 0;
};

using PassList = std::vector<std::shared_ptr<Pass>>;

/// The bits of the flags word of PassManager::RunPasses.
enum PassRunFlags : uint32_t {
  kPassVerbose = 0x1,
  kPassTime = 0x2,      ///< one line per pass run that counted something
  kPassSweepLog = 0x4,  ///< one line per sweep that changed something
  kPassReverse = 0x8,
  kPassShuffle = 0x10,
  kPassRunTwice = 0x20,
  kPassDumpBits = 0x40 | 0x80 | 0x100,
  kPassReestimatePerf = 0x200,
};

/// Orders tensor-keyed maps by tensor id, so that walking them never follows addresses.
struct TensorIdLess {
  using is_transparent = void;
  bool operator()(const Tensor* a, const Tensor* b) const { return a->id < b->id; }
  bool operator()(const std::shared_ptr<Tensor>& a, const std::shared_ptr<Tensor>& b) const { return a->id < b->id; }
  bool operator()(const std::shared_ptr<Tensor>& a, const Tensor* b) const { return a->id < b->id; }
  bool operator()(const Tensor* a, const std::shared_ptr<Tensor>& b) const { return a->id < b->id; }
};

/// The bytes one executed run produced for a tensor.
using ExecutionRecord = std::vector<uint8_t>;
/// The compiler's execution map: the recorded runs of each tensor, ordered by tensor id.
using TensorMap = std::map<std::shared_ptr<Tensor>, std::vector<ExecutionRecord>, TensorIdLess>;

/// The number of sweeps after which a pass list that still changes something is an error.
inline constexpr uint32_t kMaxSweeps = 1002;

/// The context of one compilation's passes.
class PassManager {
 public:
  /// `insts` is moved in (the caller's vector is left empty).
  PassManager(const MarchConfig* march, CompilerOptions* options, std::vector<std::shared_ptr<Inst>>&& insts,
              TensorMap* tensor_map);
  PassManager(const PassManager&) = delete;
  PassManager& operator=(const PassManager&) = delete;

  /// Appends the text of `values`, printed one after another, to errors_ unless it is empty.
  template <typename... Ts>
  void AddError(const Ts&... values) {
    std::string text = FormatToString(values...);
    if (!text.empty()) errors_.push_back(std::move(text));
  }

  /// Runs `passes` over insts_ until one sweep counts no change and no postponed change. A pass
  /// with errors ends the program after its run ("ERROR: <name> has <n> error(s):" and the
  /// messages, status 2), so does a list still changing after kMaxSweeps sweeps. `tensor_map`
  /// (may be null) only decides whether the dump bits survive; `perf_summaries` (may be null)
  /// receives the re-estimates of bit 0x200.
  void RunPasses(uint32_t flags, PassList& passes, const TensorMap* tensor_map, PerfSummaryList* perf_summaries);

  /// Classifies every convolution of insts_ again and stores its kind, withdrawing the fully
  /// connected kind where the march cannot run it; true when a stored kind changed.
  bool DetermineConvKinds();

  /// Notes in model_inputs_ the model input roots insts_ reads, each under its input index.
  void NoteModelInputs();

  // ---- Fields ----
  const MarchConfig* march_;
  const MarchConfig* march_config_;
  CompilerOptions* compiler_options_;
  std::vector<std::shared_ptr<Inst>> insts_;
  bool verbose_ = false;
  TensorMap* tensor_map_;
  std::vector<std::string> model_output_names_;
  std::vector<std::string> specified_output_names_;
  uint64_t num_changes_ = 0;
  uint64_t num_postponed_changes_ = 0;
  uint64_t num_runs_ = 0;
  std::vector<std::string> errors_;
  /// The last root that held each model input index, noted before the first pass and after every
  /// pass run: a pass may put another tensor in an input's place, or leave out an input that no
  /// result reads, which still is one of the model's inputs.
  std::map<int32_t, std::shared_ptr<Tensor>> model_inputs_;

  /// Whether the runner checks the graph after every pass run: no null or repeated Inst, and no
  /// feature read ahead of the first Inst that writes it. On by default in builds with assertions.
  bool check_graph_after_each_pass_ = kCheckGraphByDefault;

#ifdef NDEBUG
  static constexpr bool kCheckGraphByDefault = false;
#else
  static constexpr bool kCheckGraphByDefault = true;
#endif

 private:
  void ShufflePasses(PassList& passes) const;
  void CheckGraphAfter(const Pass& pass) const;
  [[noreturn]] void ReportPassErrors(const Pass& pass) const;
  void ReestimatePerf(const Pass& pass, PerfSummaryList& perf_summaries) const;
};

}  // namespace qxdk::pass
