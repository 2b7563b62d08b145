// Phase-2 code generation of a second-generation layer group: the sliding-window tiles are
// generated without fixed SRAM addresses, then scheduled and allocated together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/phase2/phase2_schedule.h"

namespace qxdk {

class Inst;
struct LayerGroupRunInfo;

/// The tile instructions of `group` for phase 2: the sliding-window tile walk over `core_count`
/// cores with the phase-2 tile generator, each instruction carrying its core.
std::vector<std::shared_ptr<Inst>> GeneratePhase2TileInsts(LayerGroup& group, LayerGroup::TryAllocationResult& result,
                                                           uint32_t core_count);

/// What phase-2 code generation asks of the code around it, replaceable for tests.
struct Phase2CodegenServices {
  /// The tile instructions (GeneratePhase2TileInsts).
  std::function<std::vector<std::shared_ptr<Inst>>(uint32_t core_count)> generate_tiles;
  /// The stores of the tensors freed before the group (LayerGroup::CreatePrefreeStores).
  std::function<std::vector<std::shared_ptr<Inst>>()> prefree_stores;
  /// The marks of a load and of a store (MarkLoadFakeCompression, MarkStoreFakeCompression).
  std::function<void(Inst& load)> mark_load;
  std::function<void(Inst& store)> mark_store;
  /// Places a pre-free store on the timeline (SchedulePrefreeStore).
  std::function<void(LayerGroupRunInfo& timeline, const std::shared_ptr<Inst>& store)> schedule_prefree;
  /// The generator, the SRAM placement and the statistics of the scheduler and of the large road.
  Phase2ScheduleServices schedule;
  /// The peak analysis of the trial (ComputePhase2PeakDims when empty).
  std::function<LayerGroup::status_t(LgPeakMap& peak)> peak_dims;
  /// Whether the group keeps the tile instructions and their dependences of its trials outside the
  /// debug group by TileCodeKey and the peak dims, for the later trials of the same tile code,
  /// which take copies of them (CopyTileInsts) instead of making them again.
  bool remember_tile_code = false;
};

/// The services of the trial `result` of `group`.
Phase2CodegenServices MakePhase2CodegenServices(LayerGroup& group, LayerGroup::TryAllocationResult& result);

/// The phase-2 road of a second-generation trial (sliding window chosen, no ping-pong broadcast
/// convolution). Raises `peak` to the block analysis's peak dims and writes the outcome into
/// `result`: on success the final instruction list (pre-free stores first), the allocator, the
/// run info, the cycles and the statistics; otherwise `status_code` and `status_set`. Changes
/// only `is_debug_layer_` of `group`. Up to 127 tile instructions are scheduled over their
/// dependence graph with SRAM placed at each launch; more are placed one by one in program order.
/// Either road ends OUT_OF_SRAM at once, outside the debug group, when the instructions' tensors
/// cannot all be held at once (Phase2TilesCannotFit): neither gives a place back before the end.
/// The same bound is asked first of the group's own instructions, whose tensors the tiles all
/// name: in a group without in-place groups or a large global pooling, what it refuses there ends
/// the trial before any tile is made.
/// With `group_key`, the trial's TileRequirementsGroupKey, the peak analysis is remembered by the
/// group for the trials after it (RememberedPhase2PeakDims), and so are the tile instructions and
/// their dependences (`remember_tile_code`).
void GeneratePhase2Code(LayerGroup& group, LayerGroup::TryAllocationResult& result, LgPeakMap& peak, bool debug_layer,
                        const std::string* group_key = nullptr);

/// While on, a trial whose tile instructions (or, before its tiles are made, whose group's
/// instructions) the SRAM bound refuses (Phase2TilesCannotFit) is made and scheduled or placed all
/// the same, and the compilation stops with an internal error naming the group when that does not
/// end OUT_OF_SRAM with the statuses the refusal gives (for tests: the switch is the process's,
/// and a forked compile inherits it).
void SetPhase2FitCrossCheck(bool on);
/// How many refusals the cross-check has confirmed in this process.
uint64_t Phase2FitCrossChecks();

/// While on, a trial whose tile code the group remembers makes its tiles and their dependences all
/// the same, and the compilation stops with an internal error naming the group when the
/// remembered ones are not what it made (for tests: the switch is the process's, and a forked
/// compile inherits it).
void SetPhase2TileCodeCrossCheck(bool on);
/// How many remembered tile lists and dependence relations the cross-check has compared in this
/// process.
uint64_t Phase2TileCodeCrossChecks();

/// The same with the services given.
void GeneratePhase2Code(LayerGroup& group, LayerGroup::TryAllocationResult& result, LgPeakMap& peak, bool debug_layer,
                        const Phase2CodegenServices& services);

}  // namespace qxdk
