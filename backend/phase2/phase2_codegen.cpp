// Phase-2 code generation of a second-generation layer group: block analysis, pre-free stores,
// the tile instructions, and either the scheduler over their dependence graph (small groups) or
// placement in program order (large groups).
#include "backend/phase2/phase2_codegen.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/depgraph/dep_graph_dump.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_trial_answers.h"
#include "backend/phase2/phase2_alloc.h"
#include "backend/phase2/phase2_dependences.h"
#include "backend/phase2/phase2_peak_dims.h"
#include "backend/phase2/phase2_tile_copies.h"
#include "backend/phase2/v31_layer_group_trial.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

constexpr size_t kLargestScheduledGroup = 127;
// The most tile instructions a group keeps for its later trials, over all its tilings.
constexpr size_t kMostRememberedTileInsts = 50000;

const Tensor* RootOf(const Tensor& tensor) { return tensor.GetParentOrSelf(); }

void Fail(LayerGroup::TryAllocationResult& result, LayerGroup::status_t status) {
  result.status_code = status;
  result.status_set.insert(status);
}

// Whether `path` is relative and has no ".." component, so that the debug file stays below the
// working directory.
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void WriteDebugGraph(const LayerGroup& group, const DepGraph& graph) {
  if (graph.nodes().size() < 2) return;
  const std::string path = group.name_ + "/" + graph.name() + ".dot";
  if (!IsSafeRelativePath(path)) return;
  std::ofstream file(path);
  if (!file) return;
  file << DepGraphToDot(graph);
}

// Whether the cross-check of the SRAM bound runs, and how many refusals it has confirmed.
std::atomic<bool> fit_cross_check{false};
std::atomic<uint64_t> fit_cross_checks{0};
// Whether the cross-check of the remembered tile code runs, and how many answers it has compared.
std::atomic<bool> tile_code_cross_check{false};
std::atomic<uint64_t> tile_code_cross_checks{0};

// The tile instructions of a trial and, where the group keeps them, the code remembered for them
// (whose positions are the list's); `made` when the list was made although the code was known.
struct TrialTiles {
  std::vector<std::shared_ptr<Inst>> list;
  LayerGroupTrialAnswers::TileCode* kept = nullptr;
  bool made = false;
};

// The tile instructions made by `services`, marked, as the debug flag leaves them.
std::vector<std::shared_ptr<Inst>> MakeTiles(LayerGroup& group, const Phase2CodegenServices& services, bool debug_layer,
                                             uint32_t core_count) {
  group.is_debug_layer_ = debug_layer;
  std::vector<std::shared_ptr<Inst>> list = services.generate_tiles(core_count);
  group.is_debug_layer_ = true;
  CheckConvSelectors(list, CONV_ALL);
  for (const auto& inst : list) {
    if (inst->GetType() == LOAD) services.mark_load(*inst);
    if (inst->GetType() == STORE) services.mark_store(*inst);
  }
  return list;
}

// What the tiles of the trial `result` read: its TileCodeKey, its peak dims and the core count.
std::string TileCodeKeyOf(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, uint32_t core_count) {
  std::string key = TileCodeKey(group, result.choices);
  const auto append = [&key](const auto& value) {
    char bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    key.append(bytes, sizeof(value));
  };
  append(core_count);
  append(result.peak_requirements.size());
  for (const auto& [tensor, dims] : result.peak_requirements) {
    append(tensor);
    for (uint32_t d = 0; d < 4; ++d) append(dims.dim(d));
  }
  return key;
}

// The tile instructions of the trial: copies of the ones the group remembers for its tile code,
// else made (and, when the services say so, remembered as copies that no trial schedules).
TrialTiles TakeTiles(LayerGroup& group, const LayerGroup::TryAllocationResult& result,
                     const Phase2CodegenServices& services, bool debug_layer, uint32_t core_count) {
  TrialTiles tiles;
  if (!services.remember_tile_code || debug_layer) {
    tiles.list = MakeTiles(group, services, debug_layer, core_count);
    return tiles;
  }
  if (group.trial_answers_ == nullptr) group.trial_answers_ = std::make_unique<LayerGroupTrialAnswers>();
  std::string key = TileCodeKeyOf(group, result, core_count);
  LayerGroupTrialAnswers::TileCode* kept = group.trial_answers_->FindTileCode(key);
  if (kept != nullptr && !tile_code_cross_check.load(std::memory_order_relaxed)) {
    group.is_debug_layer_ = true;  // as making the tiles leaves it
    tiles.list = CopyTileInsts(kept->insts, kept->first_tensor_id);
    tiles.kept = kept;
    return tiles;
  }
  const uint32_t first_tensor_id = LatestTensorId() + 1;
  tiles.list = MakeTiles(group, services, debug_layer, core_count);
  if (kept != nullptr) {
    const std::string difference =
        DescribeTileInstsDifference(kept->insts, kept->first_tensor_id, tiles.list, first_tensor_id);
    if (!difference.empty()) {
      QXDK_INTERNAL_ERROR("the remembered tile code of layer group ", group.name_, " with splitting ",
                          result.choices.sn.ToShapeString(), " is not what its trial makes: ", difference);
    }
    tile_code_cross_checks.fetch_add(1, std::memory_order_relaxed);
    tiles.kept = kept;
    tiles.made = true;
    return tiles;
  }
  if (!TileInstsCopyable(tiles.list, first_tensor_id)) return tiles;
  LayerGroupTrialAnswers::TileCode code;
  code.first_tensor_id = LatestTensorId() + 1;
  code.insts = CopyTileInsts(tiles.list, first_tensor_id);
  tiles.kept = group.trial_answers_->RememberTileCode(std::move(key), std::move(code), kMostRememberedTileInsts);
  return tiles;
}

// The dependences of the tiles: those the remembered code knows, else found (and then known to
// it; under the cross-check found again and compared).
void TakeDependences(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, const TrialTiles& tiles,
                     InstDependenceMap& def_use, InstDependenceMap& anti_dep) {
  LayerGroupTrialAnswers::TileCode* kept = tiles.kept;
  if (kept != nullptr && kept->dependences_known && !tiles.made) {
    def_use = DependencesOfPositions(tiles.list, kept->def_use);
    anti_dep = DependencesOfPositions(tiles.list, kept->anti_dep);
    return;
  }
  BuildPhase2Dependences(group, def_use, anti_dep, result, tiles.list);
  if (kept == nullptr) return;
  PositionDependences uses = DependencesByPosition(tiles.list, def_use);
  PositionDependences antis = DependencesByPosition(tiles.list, anti_dep);
  if (!kept->dependences_known) {
    kept->def_use = std::move(uses);
    kept->anti_dep = std::move(antis);
    kept->dependences_known = true;
    return;
  }
  if (uses != kept->def_use || antis != kept->anti_dep) {
    QXDK_INTERNAL_ERROR("the remembered tile dependences of layer group ", group.name_, " with splitting ",
                        result.choices.sn.ToShapeString(), " are not what its trial finds");
  }
  tile_code_cross_checks.fetch_add(1, std::memory_order_relaxed);
}

// Whether the bound of `services` refuses the trial's instructions `list`, with the trial's
// allocator and records ready. Under the cross-check a refusal is only noted, to be confirmed by
// the road that goes on (ConfirmRefusal).
bool RefusedBeforePlacing(const Phase2CodegenServices& services, const std::vector<std::shared_ptr<Inst>>& list,
                          const TensorAllocInfoMap& infos, bool representatives, bool& to_confirm) {
  to_confirm = false;
  if (!services.schedule.cannot_fit || !services.schedule.cannot_fit(list, infos, representatives)) return false;
  if (!fit_cross_check.load(std::memory_order_relaxed)) return true;
  to_confirm = true;
  return false;
}

void ConfirmRefusal(const LayerGroup& group, const LayerGroup::TryAllocationResult& result) {
  if (result.status_code != LayerGroup::OUT_OF_SRAM) {
    QXDK_INTERNAL_ERROR("the SRAM bound refused a trial of layer group ", group.name_, " with splitting ",
                        result.choices.sn.ToShapeString(), " that ends ", StatusName(result.status_code));
  }
  fit_cross_checks.fetch_add(1, std::memory_order_relaxed);
}

// The SRAM state a road starts from (the group's first state without the pre-freed tensors) and
// the records of the trial's tensors, made once for the bound before the tiles when it runs:
// neither the tiles nor their marks change what either is made from.
struct RoadStart {
  std::shared_ptr<SramAllocator> allocator;
  TensorAllocInfoMap infos;
  bool ready = false;
};

// Sets the trial's allocator to the road's first SRAM state: the one `start` holds, else a new one.
void StartRoadAllocator(const LayerGroup& group, LayerGroup::TryAllocationResult& result, RoadStart& start) {
  if (start.allocator != nullptr) {
    result.allocator = std::move(start.allocator);
    return;
  }
  result.allocator = group.begin_allocation_->Clone();
  result.allocator->ReleaseTensors(group.prefree_tensors_);
}

// The trial's records: those `start` holds, else built for the trial's allocator.
void TakeRoadInfos(const LayerGroup& group, const LayerGroup::TryAllocationResult& result, RoadStart& start,
                   TensorAllocInfoMap& infos) {
  if (start.ready) {
    infos = std::move(start.infos);
    start.ready = false;
    return;
  }
  BuildTensorAllocInfos(group, infos, result);
}

// Whether the SRAM bound refuses the trial `result` before its tiles are made. Each tile
// instruction is a copy of one of the group's own instructions over parts of the same tensors, so
// the tiles name every tensor those instructions name: the bound over the instructions' tensors
// asks for no more than the bound over the tiles', and what it refuses either road refuses when
// the tiles are made (a group without in-place groups, where both roads count each tensor alone,
// and without a large global pooling, whose tiles place partial sums of their own). Under the
// cross-check the refusal is only noted (`to_confirm`), and the trial goes on to be confirmed.
// A trial the bound lets go keeps the SRAM state and records it made in `start`, for its road.
bool RefusedBeforeTiles(const LayerGroup& group, LayerGroup::TryAllocationResult& result,
                        const Phase2CodegenServices& services, bool debug_layer, bool& to_confirm, RoadStart& start) {
  to_confirm = false;
  if (debug_layer || !services.schedule.cannot_fit || !group.in_place_groups_.empty()) return false;
  for (const std::shared_ptr<Inst>& inst : group.insts_) {
    if (inst->IsLargeGlobalPooling()) return false;
  }
  // The roads' SRAM state and records, made as they make them.
  const std::shared_ptr<SramAllocator> before = result.allocator;
  result.allocator = group.begin_allocation_->Clone();
  result.allocator->ReleaseTensors(group.prefree_tensors_);
  TensorAllocInfoMap infos;
  BuildTensorAllocInfos(group, infos, result);
  if (!services.schedule.cannot_fit(group.insts_, infos, true)) {
    start.allocator = std::move(result.allocator);
    start.infos = std::move(infos);
    start.ready = true;
    result.allocator = before;
    return false;
  }
  if (!fit_cross_check.load(std::memory_order_relaxed)) return true;
  result.allocator = before;
  to_confirm = true;
  return false;
}

// Under the cross-check: the estimates of the remembered code's graph are those of the graph of
// the tiles made again.
void CheckRememberedEstimates(const LayerGroup& group, const LayerGroup::TryAllocationResult& result,
                              const std::vector<DepGNodeEstimate>& kept, const std::vector<DepGNodeEstimate>& made) {
  bool same = kept.size() == made.size();
  for (size_t i = 0; same && i < kept.size(); ++i) {
    const TQFBase& a = *kept[i].estimate;
    const TQFBase& b = *made[i].estimate;
    same = kept[i].overlaps == made[i].overlaps && a.cost == b.cost && a.first_quantity == b.first_quantity &&
           a.second_quantity == b.second_quantity && a.name == b.name && a.time_value == b.time_value &&
           a.record_id == b.record_id && a.first_word == b.first_word && a.second_word == b.second_word &&
           a.second_cost == b.second_cost;
  }
  if (!same) {
    QXDK_INTERNAL_ERROR("the remembered tile estimates of layer group ", group.name_, " with splitting ",
                        result.choices.sn.ToShapeString(), " are not what its graph finds");
  }
  tile_code_cross_checks.fetch_add(1, std::memory_order_relaxed);
}

// Each road takes `timeline`, the record of the groups before with the write-backs placed, as the
// trial's own record.
void SmallRoad(LayerGroup& group, LayerGroup::TryAllocationResult& result, TrialTiles& tiles,
               const std::vector<std::shared_ptr<Inst>>& prefree, LayerGroupRunInfo& timeline, bool debug_layer,
               const Phase2CodegenServices& services, RoadStart& start) {
  std::vector<std::shared_ptr<Inst>>& list = tiles.list;
  // The dependences and the graph read neither the allocator nor the timeline: both are set up
  // first, for the bound below.
  result.choices.allocate_with_schedule = 1;
  StartRoadAllocator(group, result, start);
  result.run_info = std::make_shared<LayerGroupRunInfo>(std::move(timeline));
  bool to_confirm = false;
  // Built for the bound, the records are the scheduler's too: neither the dependences nor the
  // graph change the allocator or the peak dims they are made from.
  TensorAllocInfoMap infos;
  bool infos_built = false;
  if (!debug_layer && services.schedule.cannot_fit) {
    // Nothing the schedule places is given back before the group ends: when the tensors of all
    // the instructions cannot be held at once, no order of them fits and the schedule, its graph
    // and its dependences are not made (the debug group makes them all, for its dumps).
    TakeRoadInfos(group, result, start, infos);
    infos_built = true;
    if (RefusedBeforePlacing(services, list, infos, true, to_confirm)) {
      Fail(result, LayerGroup::OUT_OF_SRAM);
      return;
    }
  }
  InstDependenceMap def_use;
  InstDependenceMap anti_dep;
  TakeDependences(group, result, tiles, def_use, anti_dep);
  // The estimates of the tiles are those the remembered code's first graph found.
  LayerGroupTrialAnswers::TileCode* kept = tiles.kept;
  const bool estimated = kept != nullptr && !kept->estimates.empty() && !tiles.made;
  const DepGraph graph("", group.march_config_, list, def_use, anti_dep, debug_layer,
                       result.choices.share_conv_fin != 0, estimated ? &kept->estimates : nullptr);
  if (kept != nullptr && !estimated) {
    std::vector<DepGNodeEstimate> estimates = graph.InstEstimates();
    if (kept->estimates.empty()) {
      kept->estimates = std::move(estimates);
    } else {
      CheckRememberedEstimates(group, result, kept->estimates, estimates);
    }
  }
  if (graph.nodes().size() != list.size() + 1) QXDK_INTERNAL_ERROR("Expected same size.");
  list.clear();
  if (debug_layer) WriteDebugGraph(group, graph);

  std::vector<std::shared_ptr<Inst>> final_list =
      ScheduleAndAllocate(group, result, graph, services.schedule, infos_built ? &infos : nullptr);
  CheckConvSelectors(final_list, CONV_ANY);
  if (to_confirm) ConfirmRefusal(group, result);
  if (result.status_code != LayerGroup::SUCCESS) return;
  if (final_list.empty()) QXDK_INTERNAL_ERROR("invalid generated insts.");
  for (const auto& inst : final_list) {
    if (inst->GetType() == LOAD && dynamic_cast<const LoadInst*>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
    if (inst->GetType() == STORE && dynamic_cast<const StoreInst*>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
  }
  std::vector<std::shared_ptr<Inst>> generated;
  for (const auto& store : prefree) {
    auto* as_store = dynamic_cast<StoreInst*>(store.get());
    if (as_store == nullptr) QXDK_INTERNAL_ERROR("Pre-free inst is not store inst?");
    const std::shared_ptr<TQFBase> estimate = group.march_config_->EvaluateInstPerformance(*store);
    const auto add = [](uint64_t& figure, uint64_t amount) {
      figure = (figure == LayerGroup::TryAllocationResult::kUnset ? 0 : figure) + amount;
    };
    add(result.store_cycles, estimate->cost);
    add(result.cycles, estimate->cost);
    // The write-back moves its feature to DDR like any store of the group.
    add(result.store_ddr_bytes, estimate->second_quantity);
    as_store->fake_compression = 0;
    generated.push_back(store);
  }
  generated.insert(generated.end(), final_list.begin(), final_list.end());
  result.generated_insts = std::move(generated);
  LayerGroupRunInfo& run = *result.run_info;
  for (const uint64_t bytes : {result.load_feature_ddr_bytes, result.load_other_ddr_bytes, result.store_ddr_bytes}) {
    if (bytes != LayerGroup::TryAllocationResult::kUnset) run.ddr_bytes += bytes;
  }
  run.flag = 1;
}

void LargeRoad(LayerGroup& group, LayerGroup::TryAllocationResult& result, std::vector<std::shared_ptr<Inst>>& list,
               const std::vector<std::shared_ptr<Inst>>& prefree, LayerGroupRunInfo& timeline,
               const Phase2CodegenServices& services, RoadStart& start) {
  result.choices.allocate_with_schedule = 0;
  result.choices.start_from_end_cycle = 1;
  StartRoadAllocator(group, result, start);
  CheckConvSelectors(list, CONV_ALL);
  TensorAllocInfoMap infos;
  TakeRoadInfos(group, result, start, infos);
  bool to_confirm = false;
  if (RefusedBeforePlacing(services, list, infos, false, to_confirm)) {
    Fail(result, LayerGroup::OUT_OF_SRAM);
    return;
  }
  const bool w_reversed = result.choices.aligned_split != 0 && !group.contained_tensors_.empty();

  const bool shared = result.choices.share_conv_fin != 0;
  std::vector<std::shared_ptr<Inst>> final_list;
  TileTensorMap state;
  const BusyRanges no_busy;
  SramTensorList tensors;
  for (const auto& inst : list) {
    Phase2TensorsToPlace(group, *inst, w_reversed, false, tensors);
    bool placed = services.schedule.allocate(tensors, infos, no_busy);
    if (!placed && shared && !tensors.empty()) {
      const size_t n = tensors.size();
      if (ClearSharedConvCandidates(infos, tensors, 0, n - 1))
        placed = services.schedule.allocate(tensors, infos, no_busy);
      if (!placed && ClearSharedConvCandidates(infos, tensors, n - 1, n)) {
        placed = services.schedule.allocate(tensors, infos, no_busy);
      }
    }
    if (!placed) {
      Fail(result, LayerGroup::OUT_OF_SRAM);
      if (to_confirm) ConfirmRefusal(group, result);
      return;
    }
    for (auto& generated : services.schedule.generate(inst, state)) final_list.push_back(std::move(generated));
  }
  if (to_confirm) ConfirmRefusal(group, result);
  for (const auto& inst : final_list) {
    if (inst->GetType() == CONV) static_cast<ConvInst&>(*inst).SetConvSelectorToAny(CONV_ALL);
  }
  CheckConvSelectors(final_list, CONV_ANY);
  if (result.status_code != LayerGroup::SUCCESS) return;
  if (final_list.empty()) QXDK_INTERNAL_ERROR("invalid generated insts.");
  result.status_set.insert(LayerGroup::SUCCESS);
  result.run_info = std::make_shared<LayerGroupRunInfo>(std::move(timeline));
  final_list.insert(final_list.begin(), prefree.begin(), prefree.end());
  result.generated_insts = final_list;
  // In program order the group takes the sum of its instructions' cycles from the end of what the
  // groups before it claimed.
  uint64_t cycles = 0;
  std::vector<std::shared_ptr<TQFBase>> estimates;
  estimates.reserve(final_list.size());
  for (const auto& inst : final_list) {
    estimates.push_back(group.march_config_->EvaluateInstPerformance(*inst));
    cycles += estimates.back()->cost;
  }
  result.cycles = cycles;
  services.schedule.account(final_list, estimates);
  // The next group reads its start, its slices' owners and its features' last uses from this
  // record: left as the group found it, every later group would start as if this one took no time.
  uint64_t bytes = 0;
  for (const uint64_t figure : {result.load_feature_ddr_bytes, result.load_other_ddr_bytes, result.store_ddr_bytes}) {
    if (figure != LayerGroup::TryAllocationResult::kUnset) bytes += figure;
  }
  // The write-backs were timed when they were scheduled; their features keep those end cycles.
  CloseRunInfoAsOneBlock(*result.run_info, cycles, bytes, group.insts_);
}

}  // namespace

Phase2CodegenServices MakePhase2CodegenServices(LayerGroup& group, LayerGroup::TryAllocationResult& result) {
  Phase2CodegenServices services;
  services.generate_tiles = [&group, &result](uint32_t core_count) {
    return GeneratePhase2TileInsts(group, result, core_count);
  };
  services.prefree_stores = [&group] { return group.CreatePrefreeStores(); };
  services.mark_load = [&group](Inst& load) { MarkLoadFakeCompression(group, load); };
  services.mark_store = [&group, &result](Inst& store) { MarkStoreFakeCompression(group, result, store); };
  services.schedule_prefree = [&group](LayerGroupRunInfo& timeline, const std::shared_ptr<Inst>& store) {
    SchedulePrefreeStore(group, timeline, store);
  };
  services.schedule = MakePhase2ScheduleServices(group, result, result.choices.shared);
  return services;
}

void SetPhase2FitCrossCheck(bool on) { fit_cross_check.store(on, std::memory_order_relaxed); }

uint64_t Phase2FitCrossChecks() { return fit_cross_checks.load(std::memory_order_relaxed); }

void SetPhase2TileCodeCrossCheck(bool on) { tile_code_cross_check.store(on, std::memory_order_relaxed); }

uint64_t Phase2TileCodeCrossChecks() { return tile_code_cross_checks.load(std::memory_order_relaxed); }

void GeneratePhase2Code(LayerGroup& group, LayerGroup::TryAllocationResult& result, LgPeakMap& peak, bool debug_layer,
                        const std::string* group_key) {
  // Most trials of a tile-size search cut C or W so that the first tile already cannot be
  // tiled: that answer needs neither the services nor the walk (which, under its cross-check,
  // finds it all the same and compares).
  const LayerGroup::status_t first =
      Phase2PeakDimsCrossCheckOn() ? LayerGroup::SUCCESS : Phase2FirstColumnStatus(group, result.choices);
  if (first != LayerGroup::SUCCESS) {
    Fail(result, first);
    return;
  }
  Phase2CodegenServices services = MakePhase2CodegenServices(group, result);
  if (group_key != nullptr) {
    services.peak_dims = [&group, &result, group_key](LgPeakMap& analysed) {
      return RememberedPhase2PeakDims(group, analysed, result.choices, *group_key);
    };
    services.remember_tile_code = true;
  }
  GeneratePhase2Code(group, result, peak, debug_layer, services);
}

void GeneratePhase2Code(LayerGroup& group, LayerGroup::TryAllocationResult& result, LgPeakMap& peak, bool debug_layer,
                        const Phase2CodegenServices& services) {
  LgPeakMap analysed;
  const LayerGroup::status_t analysis =
      services.peak_dims ? services.peak_dims(analysed) : ComputePhase2PeakDims(group, analysed, result.choices);
  if (analysis != LayerGroup::SUCCESS) {
    Fail(result, analysis);
    return;
  }
  for (const auto& [tensor, dims] : analysed) {
    T4<uint32_t>& entry = peak[tensor];
    entry = T4<uint32_t>(std::max(entry.n, dims.n), std::max(entry.h, dims.h), std::max(entry.w, dims.w),
                         std::max(entry.c, dims.c));
  }
  result.peak_requirements = peak;
  LayerGroupRunInfo timeline = *group.run_info_;

  std::vector<std::shared_ptr<Inst>> prefree = services.prefree_stores();
  for (const auto& store : prefree) {
    if (store->inputs.size() != 1) QXDK_INTERNAL_ERROR();
    const auto user = group.first_user_.find(RootOf(*store->inputs[0]));
    if (user != group.first_user_.end()) store->SetOriginalInst(const_cast<Inst*>(user->second));
    services.mark_store(*store);
    services.schedule_prefree(timeline, store);
  }
  const T4<uint32_t>& sn = result.choices.sn;
  const uint32_t core_count =
      group.IsSplittable() ? std::min<uint32_t>(sn.h, static_cast<uint32_t>(std::max(group.core_count_, 0))) : 1;
  if (!prefree.empty() && core_count != 1) QXDK_INTERNAL_ERROR("only 1 core can generate pre-free insts");
  for (const auto& store : prefree) store->core_id = 0;
  if (result.status_code != LayerGroup::SUCCESS || result.choices.slide_window == 0) QXDK_INTERNAL_ERROR();

  bool to_confirm = false;
  RoadStart start;
  if (RefusedBeforeTiles(group, result, services, debug_layer, to_confirm, start)) {
    group.is_debug_layer_ = true;  // as making the tiles leaves it
    Fail(result, LayerGroup::OUT_OF_SRAM);
    return;
  }
  // The statuses the trial ends with when the bound is right.
  std::unordered_set<int> refused_statuses = result.status_set;
  refused_statuses.insert(LayerGroup::OUT_OF_SRAM);

  TrialTiles tiles = TakeTiles(group, result, services, debug_layer, core_count);
  if (tiles.list.size() <= kLargestScheduledGroup) {
    SmallRoad(group, result, tiles, prefree, timeline, debug_layer, services, start);
  } else {
    LargeRoad(group, result, tiles.list, prefree, timeline, services, start);
  }
  if (to_confirm) {
    if (result.status_code != LayerGroup::OUT_OF_SRAM || result.status_set != refused_statuses) {
      QXDK_INTERNAL_ERROR("the SRAM bound refused a trial of layer group ", group.name_, " with splitting ",
                          result.choices.sn.ToShapeString(), " before its tiles, which ends ",
                          StatusName(result.status_code));
    }
    fit_cross_checks.fetch_add(1, std::memory_order_relaxed);
  }
  if (result.status_code != LayerGroup::SUCCESS) return;
  for (const Tensor* tensor : group.no_sram_tensors_) result.allocations.try_emplace(tensor);
}

}  // namespace qxdk
