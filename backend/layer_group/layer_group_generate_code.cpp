// Group code generation: the walk over a group's tiles (C, then N, then W in its direction, H
// innermost), the cores the H tiles of a column run on, what each core remembers about SRAM from
// tile to tile and when it forgets, the names of a tile's instructions, and the normal and
// sliding-window tile generators it hands each tile to.
#include <functional>
#include <set>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// Turns a successful trial result into the group's instruction list: prefree stores first, then
// either plain clones or the instructions of each tile. Each tile's requirements come from the
// trial's choices and go to the normal or the sliding-window generator; both append to the one
// list, and core numbers are stamped on afterwards. Two maps per core, tile tensors and held SRAM
// regions, carry state from tile to tile, and entries are dropped where a new C step or column
// makes them stale.
bool IsConstantKind(const Tensor* tensor) {
  const int32_t kind = tensor->GetTensorType();
  return kind >= kTensorWeight && kind <= kTensorLiteral;
}

// "_LG<first>_<last>", the core when there are several, then N, C, W and H when split.
std::string IterationSuffix(const LayerGroup& group, uint32_t core_number, uint32_t core, const T4<uint32_t>& sn,
                            const T4<uint32_t>& tile) {
  // Instructions 3 to 5 on two cores, split into 4 in H and 2 in C, give "_LG3_5_core1_C1/2_H2/4"
  // for tile h = 2, c = 1; the unsplit N and W are left out.
  std::string suffix = "_LG" + std::to_string(group.first_index_) + "_" + std::to_string(group.last_index_);
  if (core_number > 1) suffix += "_core" + std::to_string(core);
  static constexpr struct {
    uint32_t axis;
    const char* letter;
  } kOrder[] = {{0, "_N"}, {3, "_C"}, {2, "_W"}, {1, "_H"}};
  for (const auto& [axis, letter] : kOrder) {
    if (sn.dim(axis) > 1) suffix += letter + std::to_string(tile.dim(axis)) + "/" + std::to_string(sn.dim(axis));
  }
  return suffix;
}

// The position of the only SRAM copy of a buffer placeholder, as its row in the buffer's range.
uint32_t BufferPosition(const LayerGroup::TryAllocationResult& result, const std::shared_ptr<Tensor>& placeholder) {
  // A group without this placeholder has no position to pass on, which is not an error; a
  // placeholder the trial did not place makes at() throw.
  if (placeholder == nullptr) return kNoBufferPosition;
  const TensorSramAllocation& allocation = result.allocations.at(placeholder.get());
  if (allocation.sram_positions.size() != 1 || allocation.sram_ranges.empty()) QXDK_INTERNAL_ERROR();
  return allocation.sram_positions[0].GetOffsetInRange(allocation.sram_ranges[0]);
}

}  // namespace

std::vector<std::shared_ptr<Inst>> LayerGroup::GenerateCode(const TryAllocationResult& result, uint32_t core_number,
                                                            bool debug_layer) {
  if (result.status_code != SUCCESS) QXDK_INTERNAL_ERROR();
  // Cores divide the H tiles among themselves, so a group that cannot be split must run on one.
  if (!IsSplittable() && core_number != 1) QXDK_INTERNAL_ERROR();
  // The caller's value holds during generation only; both returns below leave the member true.
  is_debug_layer_ = debug_layer;
  std::vector<std::shared_ptr<Inst>> out;

  for (std::shared_ptr<Inst>& store : CreatePrefreeStores()) {
    if (store->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    // A prefree store has no instruction of the group behind it, so it is attributed to the first
    // user of the tensor it stores; at() throws if that root has no recorded user.
    store->SetOriginalInst(const_cast<Inst*>(first_user_.at(store->GetInput()->GetParentOrSelf())));
    out.push_back(std::move(store));
  }
  // This kind of group is not tiled: each instruction is cloned once, the choices are not read,
  // and the prefree stores ahead of the clones get core 0 too.
  if ((flags_ & kLgFlagDdrLayer) != 0) {
    for (const auto& inst : insts_) out.push_back(inst->Clone());
    for (const auto& inst : out) inst->core_id = 0;
    is_debug_layer_ = true;
    return out;
  }

  const layer_group_choices_t& choices = result.choices;
  const T4<uint32_t>& sn = choices.sn;
  // With no more cores than H tiles, the switch points below are distinct and lie between 1 and
  // sn.h - 1, so every core gets a tile and the core index stays inside the per-core vectors.
  if (core_number < 1 || core_number > sn.h) QXDK_INTERNAL_ERROR();
  std::set<uint32_t> core_switches;
  // Each entry is the first H tile of the next core. For sn.h = 10 and 4 cores they are 2, 5 and
  // 7, so the cores run 2, 3, 2 and 3 tiles. The product is taken in 64 bits so that it cannot
  // wrap.
  for (uint32_t i = 1; i < core_number; ++i)
    core_switches.insert(static_cast<uint32_t>(uint64_t{sn.h} * i / core_number));
  if (!out.empty()) {
    if (core_number != 1) QXDK_INTERNAL_ERROR();
    for (const auto& store : out) store->core_id = 0;
  }
  std::vector<TileTensorMap> tile_tensors(core_number);
  std::vector<LgRoiMap> sram_rois(core_number);

  const bool sliding = choices.slide_window != 0;
  uint32_t load_buffer_position = kNoBufferPosition;
  uint32_t store_buffer_position = kNoBufferPosition;
  if (sliding && choices.load_store_buffer != 0) {
    load_buffer_position = BufferPosition(result, load_buffer_tensor_);
    store_buffer_position = BufferPosition(result, store_buffer_tensor_);
  }
  // The W direction is chosen once for the whole group, and reverse_axes tells the generators the
  // same choice as the loop follows.
  const bool backward_w = choices.aligned_split != 0 && !contained_tensors_.empty();
  const T4<uint32_t> reverse_axes{0, 0, backward_w ? 1u : 0u, 0};

  // Forgets, on every core, the held region of `tensor` when `keep` says no, and its child.
  const auto forget = [&](const Tensor* tensor, const std::function<bool(const Roi&)>& keep) {
    for (uint32_t core = 0; core < core_number; ++core) {
      const auto held = sram_rois[core].find(tensor);
      if (held == sram_rois[core].end()) {
        // Without a held region the tile tensor goes as well, so the two maps agree on this tensor
        // when the column starts.
        tile_tensors[core].erase(tensor);
      } else if (!keep(held->second)) {
        RemoveTensorSramRoi(tensor, "new column", sram_rois[core]);
        tile_tensors[core].erase(tensor);
      }
    }
  };

  for (uint32_t c = 0; c < sn.c; ++c) {
    if (c > 0) {
      // The constant slices of the previous C step; a constant held whole stays.
      for (const Tensor* tensor : nonresident_tensors_) {
        // Features are left to the check at the first tile of each column, where the region needed
        // next is known.
        if (!IsConstantKind(tensor) || complete_in_sram_.count(tensor) != 0) continue;
        for (uint32_t core = 0; core < core_number; ++core) {
          const auto held = sram_rois[core].find(tensor);
          if (held == sram_rois[core].end() || held->second.size == tensor->GetRealDim()) continue;
          RemoveTensorSramRoi(tensor, "new C step", sram_rois[core]);
          tile_tensors[core].erase(tensor);
        }
      }
    }
    for (uint32_t n = 0; n < sn.n; ++n) {
      // Going backward, w - 1 wraps at zero to the largest 32-bit value, which fails w < sn.w and
      // ends the loop: sn.w = 3 visits 2, 1, 0.
      for (uint32_t w = backward_w ? sn.w - 1 : 0; w < sn.w; w = backward_w ? w - 1 : w + 1) {
        // Every column starts again on core 0 with empty row and region records, while the
        // per-core maps live on across columns.
        uint32_t core = 0;
        StoredRowsMap stored_rows;
        LgRoiMap column_rois;
        for (uint32_t h = 0; h < sn.h; ++h) {
          const T4<uint32_t> tile{n, h, w, c};
          TileRequirements scratch;
          const TileRequirements& requirements = TileRequirementsOf(choices, tile, scratch);
          // A sliding column may need fewer than sn.h tiles; this status ends the column only, and
          // without sliding it is an error.
          if (sliding && requirements.status == H_CALCULATION_DONE) break;
          if (requirements.status != SUCCESS) QXDK_INTERNAL_ERROR();
          if (h == 0) {
            // A new N/W column: features whose held rows are not what its first tile touches.
            for (const Tensor* tensor : nonresident_tensors_) {
              if (!(tensor->IsFeature() || (sliding && tensor->IsSramBuffer()))) continue;
              // Every core's region is compared with what tile h = 0 touches, even on cores that
              // start at a later H. Only an exact match is kept, and each tensor checked here
              // needs an entry in touching_rois.
              forget(tensor, [&](const Roi& held) { return held == requirements.touching_rois.at(tensor); });
            }
            for (const Tensor* tensor : no_sram_tensors_) {
              // These tensors have no held region to compare, so their tile tensors are dropped at
              // every column.
              for (auto& map : tile_tensors) map.erase(tensor);
            }
          }
          if (h > 0 && core_switches.count(h) != 0) ++core;
          // The generators append to the shared list, so this index marks where the current tile's
          // instructions begin for the stamping loop.
          const size_t first_new = out.size();
          if (!sliding) {
            const std::string suffix = IterationSuffix(*this, core_number, core, sn, tile);
            GenerateTileBody(*this, result, tile, requirements, tile_tensors[core], sram_rois[core], stored_rows,
                             suffix, reverse_axes, out);
          } else {
            std::vector<std::pair<const Tensor*, Roi>> requests;
            // Requests follow instruction order, not the order of the map; an output without a
            // region is not needed by this tile.
            for (const auto& inst : insts_) {
              for (const auto& output : inst->outputs) {
                const Tensor* root = output->GetParentOrSelf();
                const auto roi = requirements.output_rois.find(root);
                if (roi != requirements.output_rois.end()) requests.emplace_back(root, roi->second);
              }
            }
            // Equal counts show that every required output was found among the instructions; a
            // root written by two of them would break the match as well.
            if (requests.size() != requirements.output_rois.size())
              QXDK_INTERNAL_ERROR("Some output using rois missing?");
            SlideWindowState state;
            state.out = &out;
            state.touching_rois = &requirements.touching_rois;
            state.using_rois = &requirements.using_rois;
            state.column_rois = &column_rois;
            state.choices = &choices;
            state.split_index = tile;
            state.reverse_axes = reverse_axes;
            state.allocated = true;
            // The state points at this core's maps, so what the generator records there is still
            // known at the core's next tile.
            state.tile_tensors = &tile_tensors[core];
            state.sram_rois = &sram_rois[core];
            state.result = &result;
            state.load_buffer_position = load_buffer_position;
            state.store_buffer_position = store_buffer_position;
            state.stored_rows = &stored_rows;
            if (GenerateSlideWindowTileCode(requests, state) != 0) {
              QXDK_INTERNAL_ERROR("code generation is not successful after allocation?");
            }
          }
          const uint8_t core_id = CheckedCast<uint8_t>(core);
          for (size_t i = first_new; i < out.size(); ++i) {
            out[i]->core_id = core_id;
            // Sliding-window instructions take only the core here; their split fields stay as the
            // generator left them.
            if (sliding) continue;
            out[i]->split_count = sn;
            out[i]->split_index = tile;
          }
        }
      }
    }
  }
  is_debug_layer_ = true;
  return out;
}

}  // namespace qxdk
