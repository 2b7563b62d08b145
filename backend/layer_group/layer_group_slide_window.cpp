// Sliding-window code generation of one tile: each requested region is produced on demand, the
// rows SRAM does not hold yet loaded (group inputs) or computed one H piece at a time after their
// own inputs, the surviving rows moved to the front of a window that would overflow, and the
// finished rows of group outputs stored once each.
#include "backend/layer_group/layer_group_slide_window.h"

#include <algorithm>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The helpers both sliding-window generators take.
using namespace slide_window;  // NOLINT(google-build-using-namespace)

// Generates the code of one tile by working backwards from the regions asked for.
// WalkSlideWindowTile compares each request with the rows SRAM holds, makes room in the window,
// and either loads the missing rows or computes them in H pieces, calling itself for the
// producer's inputs first. GenerateSlideWindowLoad and GenerateSlideWindowStore handle the
// transfers at the group's borders. Everything is tied together by SlideWindowState: tile_tensors
// has the current view of a tensor, sram_rois the region held, stored_rows the rows already
// written out, and `out` the instructions in execution order. These have to be updated in step
// with the instructions appended.
uint32_t BytesOf(const Roi& roi, const Tensor& tensor) {
  const uint64_t bits = uint64_t{roi.size.reduceMultiply()} * tensor.GetElementBitSize();
  // Sub-byte elements are packed, so the bits are rounded up once for the whole region: 3 elements
  // of 12 bits make 36 bits, which become 5 bytes.
  return CheckedCast<uint32_t>(AlignCeil<uint64_t>(bits, 8) / 8);
}

}  // namespace

namespace slide_window {

std::shared_ptr<LoadInst> MakeSpecialRegionLoad(const Tensor* tensor, const std::shared_ptr<Tensor>& destination,
                                                const Roi& asked, const std::string& suffix,
                                                const std::array<uint8_t, 4>& axis_flags) {
  const Roi full = WholeTensor(*tensor->GetParentOrSelf());
  std::shared_ptr<LoadInst> load = MakeLoadInst("load_" + tensor->name + suffix, destination);
  if (!(asked.OuterEndCoord().ToUnsigned() <= tensor->GetRealDim()))
    QXDK_INTERNAL_ERROR("can not exceed root real dim");
  // The load always writes the root tensor's full region, so a request for a part of it is refused
  // instead of being widened silently.
  if (!(asked == full)) QXDK_INTERNAL_ERROR("currently assuming tensor in special region always use full roi");
  load->SetOutputWrittenRoi(full);
  load->direction_flags = axis_flags;
  return load;
}

// Returns only when both regions are non-empty and `used` lies inside `written`. Containment is
// tested first, and just for non-empty regions, so an empty one gets its own message.
void CheckLoadRegions(const Roi& written, const Roi& used) {
  if (!written.Empty() && !used.Empty() && !(used.Intersect(written) == used)) {
    QXDK_INTERNAL_ERROR("to be used roi is not be included in written roi?");
  }
  if (written.Empty() || used.Empty()) {
    QXDK_INTERNAL_ERROR("touching ROI or using ROI should not be empty, modify other code to avoid this");
  }
}

std::shared_ptr<LoadInst> MakeGroupInputLoad(const LayerGroup& group, const Tensor* tensor,
                                             const std::shared_ptr<Tensor>& target, const Roi& loaded,
                                             const std::string& suffix, const std::array<uint8_t, 4>& axis_flags) {
  std::shared_ptr<LoadInst> load = MakeLoadInst("load_" + tensor->name + suffix, target);
  load->SetOutputWrittenRoi(loaded);
  load->direction_flags = axis_flags;
  // ScheduleInstructions later checks this flag against the same kept_input_, so the two have to
  // agree.
  load->is_group_io = tensor == group.kept_input_ ? 1 : 0;
  return load;
}

void AppendLoadBroadcast(const LayerGroup& group, const Tensor* tensor, const std::shared_ptr<Tensor>& destination,
                         const Roi& written, std::vector<std::shared_ptr<Inst>>& insts) {
  // No broadcast is needed when the destination's layout already spans as many PEs as the group's
  // first instruction uses. `insts_` must not be empty here.
  if (GetLayoutPeNumber(destination->GetLayout()) == group.insts_.front()->pe_number) return;
  const std::vector<std::shared_ptr<Inst>> users = CollectTensorUsers(group.insts_.begin(), group.insts_.end(), tensor);
  if (users.empty()) QXDK_INTERNAL_ERROR("tensor \"", tensor->name, "\" does not have user layer?");
  // Only the first user is looked at: a reorder that has a PE range of its own takes the data
  // without a broadcast.
  if (users.front()->GetType() == REORDER && users.front()->GetPeRange()) return;
  std::shared_ptr<BroadcastInst> broadcast =
      MakeBroadcastInst("broadcast_" + destination->name, destination, destination->Clone());
  broadcast->SetOutputWrittenRoi(written);
  insts.push_back(std::move(broadcast));
}

}  // namespace slide_window

// Returns the instructions that bring the rows of `doing` into SRAM and updates the tensor's view
// and held region on the way. An empty list is a normal result, for instance for a tensor kept
// from before or an SRAM buffer. The caller fills in the original instruction and the split
// position.
std::vector<std::shared_ptr<Inst>> LayerGroup::GenerateSlideWindowLoad(const Tensor* tensor, const Roi& doing,
                                                                       SlideWindowState& state) {
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const T4<uint32_t>& sn = choices.sn;
  const uint32_t h_count = GetMaxSplitH(tensor, sn.h);
  const uint32_t h_step = GetHStep(tensor, sn.h);
  const uint32_t a = CheckedCast<uint32_t>(DivExactly(doing.coord.h, h_step));
  // `a` and `b` are the first and last H piece covered. With a step of 8, rows 8 to 24 give a = 1
  // and b = 2; an end at row 30 is rounded up to 32 and gives b = 3, so a short last piece still
  // counts.
  const uint32_t b = AlignCeil<uint32_t>(static_cast<uint32_t>(doing.coord.h) + doing.size.h, h_step) / h_step - 1;
  std::string suffix;
  if (sn.n > 1) suffix += "_N" + std::to_string(state.split_index.n) + "/" + std::to_string(sn.n);
  if (sn.w > 1) suffix += "_W" + std::to_string(state.split_index.w) + "/" + std::to_string(sn.w);
  if (h_count > 1) {
    suffix += b > a ? "_H(" + std::to_string(a) + "to" + std::to_string(b) + ")/" + std::to_string(h_count)
                    : "_H" + std::to_string(a) + "/" + std::to_string(h_count);
  }
  if (sn.c > 1) suffix += "_C" + std::to_string(state.split_index.c) + "/" + std::to_string(sn.c);
  const std::array<uint8_t, 4> axis_flags = TransferAxisFlags(*this, choices);
  const T4<uint32_t> zero{0, 0, 0, 0};
  const Roi whole = WholeTensor(*tensor);
  std::vector<std::shared_ptr<Inst>> insts;

  // A tensor in a special region: loaded whole.
  if (tensor->attributes->special_region_id != 255) {
    if (tensor->IsSramNeeded()) QXDK_INTERNAL_ERROR("tensor using special region is marked sram needed?");
    std::shared_ptr<Tensor> destination =
        CloneForTile(result, tensor, WholeTensor(*tensor->GetParentOrSelf()), zero, suffix, nullptr, false, false,
                     kNoBufferPosition, kNoBufferPosition);
    insts.push_back(MakeSpecialRegionLoad(tensor, destination, doing, suffix, axis_flags));
    return insts;
  }
  if (!tensor->IsSramNeeded()) return insts;

  // A tensor an earlier group left in SRAM.
  bool kept = result.allocations.count(tensor) == 0;
  // A tensor without an allocation in this trial counts as kept. One that has an allocation is
  // kept too if it was in SRAM at the start and is not freed before the group.
  if (!kept && begin_allocation_ != nullptr && !InList(prefree_tensors_, tensor)) {
    kept = begin_allocation_->IsAllocationMapKey(tensor);
  }
  if (kept) {
    if (state.tile_tensors->count(tensor) == 0) (*state.tile_tensors)[tensor] = CreateKeptInSramTensor(tensor, suffix);
    // The whole tensor is recorded as held, so the walk finds later requests already covered and
    // does not come back to load it.
    state.sram_rois->try_emplace(tensor, whole);
    return insts;
  }

  Roi written = WithRows(state.touching_rois->at(tensor), doing);
  Roi used = WithRows(state.using_rois->at(tensor), doing);
  written = written.ClipToDims(whole);
  used = used.ClipToDims(whole);
  // A tensor that has to be complete in SRAM ignores the requested rows and is loaded in full at
  // once.
  if (complete_in_sram_.count(tensor) != 0) written = used = whole;
  CheckLoadRegions(written, used);
  const T4<uint32_t>& peak = result.peak_requirements.at(tensor);
  // An SRAM buffer only needs a view of the right size. No data is loaded and no held region is
  // recorded, so a later request comes through here again.
  if (tensor->IsSramBuffer()) {
    (*state.tile_tensors)[tensor] = CloneForTile(result, tensor, written, zero, suffix, nullptr, false, false,
                                                 kNoBufferPosition, kNoBufferPosition);
    if (!(written.size <= peak)) QXDK_INTERNAL_ERROR();
    return insts;
  }

  const T4<uint32_t>& alignment = tensor->attributes->min_loadstore_alignment;
  // Transfers work on aligned blocks. With an H alignment of 4, rows 3 to 9 grow to 0 to 12, and a
  // tensor of 10 rows cuts that back to 0 to 10.
  const Roi aligned = written.AlignOutward(alignment).ClipToDims(whole);
  // A region that outgrows its allocation raises an LgException, not an internal error: it depends
  // on the choices being tried.
  if (!(aligned.size <= peak)) throw LgException("Load size more than allocated size.");
  const uint32_t bytes = BytesOf(aligned, *tensor);
  // The load goes through the buffer only if the choice is on, the tensor is in the buffer set and
  // the aligned region fits the buffer.
  const bool use_buffer = choices.load_store_buffer != 0 && load_buffer_set_.count(tensor) != 0 &&
                          bytes <= LoadStoreBufferBytes(*march_config_);
  if (use_buffer && load_buffer_tensor_ == nullptr) QXDK_INTERNAL_ERROR("need load buffer but no placeholder?");
  // Only a moved start counts. When alignment merely extends the end, the region can be loaded
  // straight to its destination.
  const bool clip = !(aligned.coord == written.coord);
  if (result.allocations.at(tensor).roi_h_speed > 0) {
    QXDK_INTERNAL_ERROR("enable slide window but roi h speed of tensor is greater than 0?");
  }
  std::shared_ptr<Tensor> destination =
      NextSlidingWindowTile(result, tensor, written, suffix, *state.tile_tensors, false);
  std::shared_ptr<Tensor> target = destination;
  Roi loaded = written;
  // The buffer takes precedence over clipping. If both apply, the aligned region is loaded into
  // the buffer and the clip below cuts the wanted rows out of it, so no separate "_before_clip"
  // view is needed.
  if (use_buffer) {
    target = CloneForTile(result, tensor, aligned, zero, suffix, nullptr, true, false, state.load_buffer_position,
                          kNoBufferPosition);
    target->SetAlignedDim(aligned.size.AlignCeil(alignment));
    loaded = aligned;
  } else if (clip) {
    // This view is requested while the tensor's entry in tile_tensors has not yet been replaced by
    // `destination`, just as `destination` itself was.
    target = NextSlidingWindowTile(result, tensor, aligned, suffix + "_before_clip", *state.tile_tensors, false);
    loaded = aligned;
  }
  (*state.tile_tensors)[tensor] = destination;

  insts.push_back(MakeGroupInputLoad(*this, tensor, target, loaded, suffix, axis_flags));
  if (clip) {
    std::shared_ptr<FetchRoiInst> fetch = MakeClipFetchRoi(target, destination, written);
    if (fetch == nullptr) QXDK_INTERNAL_ERROR();
    insts.push_back(std::move(fetch));
  } else if (use_buffer) {
    std::shared_ptr<FetchRoiInst> fetch =
        MakeFetchRoiInst("move_from_load_buffer_" + target->name, target, destination);
    fetch->SetOutputWrittenRoi(written);
    insts.push_back(std::move(fetch));
  }
  // The broadcast works on the final destination, so it has to come after the clip or the move out
  // of the buffer.
  AppendLoadBroadcast(*this, tensor, destination, written, insts);
  // Only the used region is recorded. Rows or columns that were written just for alignment must
  // not satisfy a later request.
  RecordSramRoi(result, tensor, used, "load", *state.sram_rois);
  return insts;
}

// Stores the part of a computed band that is aligned and not stored yet, then advances the root's
// row mark. It may append nothing. `computed` has to be in the output list already, since the
// store reads its result.
void LayerGroup::GenerateSlideWindowStore(const Inst& computed, const Roi& band, const std::string& suffix,
                                          const T4<uint32_t>& split_number, const T4<uint32_t>& tile_index,
                                          SlideWindowState& state, bool store_buffer) {
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const std::shared_ptr<Tensor>& output = computed.outputs.at(0);
  const Tensor* root = output->GetParentOrSelf();
  const T4<uint32_t>& alignment = root->attributes->min_loadstore_alignment;
  if (!(output->root_offset % alignment == T4<int32_t>(0, 0, 0, 0))) {
    QXDK_INTERNAL_ERROR("store roi coord is not aligned?");
  }
  // The start is rounded up here and the end rounded down below, so only whole alignment units are
  // stored, except at the tensor's real edge. With an alignment of 4 and 18 rows, rows 2 to 10
  // shrink to 4 to 8, while an end at row 18 stays as it is.
  T4<int32_t> start = band.coord.AlignCeil(alignment);
  T4<int32_t> end = band.OuterEndCoord();
  const T4<uint32_t>& real = root->GetRealDim();
  for (uint32_t d = 0; d < 4; ++d) {
    if (int64_t{end.dim(d)} > int64_t{real.dim(d)}) QXDK_INTERNAL_ERROR("store roi can not exceed root real dim");
  }
  for (uint32_t d = 0; d < 4; ++d) {
    if (int64_t{end.dim(d)} < int64_t{real.dim(d)}) end.dim(d) = AlignDown(end.dim(d), alignment.dim(d));
  }
  for (uint32_t d = 0; d < 4; ++d) {
    // Equal bounds pass this test; they mean that the band holds no complete unit, and the
    // function returns quietly further down.
    if (end.dim(d) < start.dim(d)) QXDK_INTERNAL_ERROR("store roi can not be empty");
  }
  // The mark is the H row up to which this root has been stored. It is a reference into the map,
  // so the update at the end is kept for the next piece.
  int32_t& mark = (*state.stored_rows)[root];
  // Bands may overlap, and this keeps a row from being stored twice. With a mark of 8, a band of
  // rows 4 to 16 stores rows 8 to 16 and moves the mark to 16.
  start.h = std::max(start.h, mark);
  for (uint32_t d = 0; d < 4; ++d) {
    if (!(start.dim(d) < end.dim(d))) return;
  }
  const Roi store_roi(start, (end - start).ToUnsigned());
  if (!(store_roi.AlignOutward(alignment).size <= result.peak_requirements.at(root))) {
    QXDK_INTERNAL_ERROR("the size of store roi can not exceed allocated size");
  }
  const uint32_t bytes = BytesOf(store_roi.AlignOutward(alignment), *root);
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> stored = output;
  // The detour through the store buffer needs the caller's permission, the choice, membership in
  // the set and a region that fits; otherwise the store reads the computed view directly.
  if (store_buffer && choices.load_store_buffer != 0 && store_buffer_set_.count(root) != 0 &&
      bytes <= LoadStoreBufferBytes(*march_config_)) {
    if (store_buffer_tensor_ == nullptr) QXDK_INTERNAL_ERROR("need store buffer but no placeholder?");
    std::shared_ptr<Tensor> buffer = CloneForTile(result, root, store_roi, {0, 0, 0, 0}, suffix, nullptr, false, true,
                                                  kNoBufferPosition, state.store_buffer_position);
    buffer->SetAlignedDim(store_roi.size.AlignCeil(buffer->attributes->min_loadstore_alignment));
    std::shared_ptr<FetchRoiInst> fetch = MakeFetchRoiInst("move_to_store_buffer_" + output->name, output, buffer);
    fetch->SetOutputWrittenRoi(store_roi);
    insts.push_back(std::move(fetch));
    stored = buffer;
  }
  std::shared_ptr<StoreInst> store = MakeStoreInst("store_" + stored->name, stored);
  store->SetOutputWrittenRoi(store_roi);
  // Only the keep candidate can be a group output transfer. ScheduleInstructions tests the flag
  // against the same store_ram choice.
  store->is_group_io = root == keep_candidate_ ? choices.store_ram : 0;
  store->direction_flags = TransferAxisFlags(*this, choices);
  insts.push_back(std::move(store));
  mark = std::max(mark, start.h + static_cast<int32_t>(store_roi.size.h));
  for (auto& inst : insts) {
    if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    // The original instruction is looked up through the input's root tensor, so both the copy to
    // the buffer and the store need exactly one input.
    inst->SetOriginalInst(Original(*this, inst->GetInput()->GetParentOrSelf()));
    inst->split_count = split_number;
    inst->split_index = tile_index;
    state.out->push_back(std::move(inst));
  }
}

int32_t LayerGroup::GenerateSlideWindowTileCode(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                                SlideWindowState& state) {
  SlideWindowWalk walk;
  // With this flag each piece is checked against the instruction's limits, and a piece that breaks
  // them ends the walk with a status code.
  walk.checks_pieces = true;
  walk.throws_when_not_fitting = true;
  return WalkSlideWindowTile(requests, state, walk);
}

// Works depth first: the inputs of a piece are handled completely before the piece itself is
// appended, so definitions precede uses in `out`. Returns 0, or the status of the first piece that
// fails, in which case `out` is left partly filled. `walk` selects between the variants that share
// this code.
int32_t LayerGroup::WalkSlideWindowTile(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                        SlideWindowState& state, const SlideWindowWalk& walk) {
  if (state.choices == nullptr || state.choices->slide_window == 0) {
    QXDK_INTERNAL_ERROR("invaild choices to call this CodeGen for slide window");
  }
  if (state.tile_tensors == nullptr || state.sram_rois == nullptr || state.result == nullptr ||
      (walk.placed_later && state.result->peak_requirements.empty())) {
    QXDK_INTERNAL_ERROR("those pointer should not be nullptr after sram allocation");
  }
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const T4<uint32_t>& sn = choices.sn;
  TileTensorMap& tile_tensors = *state.tile_tensors;
  LgRoiMap& sram_rois = *state.sram_rois;
  // The SRAM view of `roi` of `tensor`.
  const auto next_view = [&](const Tensor* tensor, const Roi& roi, const std::string& suffix, bool move) {
    return walk.placed_later ? PrepareSlidingWindow(result, tensor, roi, suffix, tile_tensors, move, nullptr)
                             : NextSlidingWindowTile(result, tensor, roi, suffix, tile_tensors, move);
  };
  // The entry of `tensor` in `map` with the H rows of `rows`.
  const auto region_of = [&](const LgRoiMap& map, const Tensor* tensor, const Roi& fallback, const Roi& rows) {
    return walk.column_regions ? ColumnRoiOr(map, tensor, fallback, rows) : WithRows(map.at(tensor), rows);
  };
  const auto not_fitting = [&](const char* thrown, const char* internal) {
    // The same misfit is an LgException for a walk that may fail and an internal error for one
    // whose choices should already fit.
    if (walk.throws_when_not_fitting) throw LgException(thrown);
    QXDK_INTERNAL_ERROR(internal);
  };

  for (const auto& [tensor, request] : requests) {
    const Roi whole = WholeTensor(*tensor);
    // An empty request needs no data, but the instruction still needs an operand. An existing view
    // is left alone, a kept tensor gets its SRAM view, and anything else gets an empty child.
    if (request.Empty()) {
      if (tile_tensors.count(tensor) != 0 || !tensor->IsSramNeeded()) continue;
      const bool kept = begin_allocation_ != nullptr && begin_allocation_->IsAllocationMapKey(tensor) &&
                        !InList(prefree_tensors_, tensor);
      if (kept) {
        tile_tensors[tensor] = CreateKeptInSramTensor(tensor, "_kept_before");
        continue;
      }
      std::shared_ptr<Tensor> child = const_cast<Tensor*>(tensor)->CreateChild(request);
      if (const auto extra = extra_alignments_.find(tensor); walk.placed_later && extra != extra_alignments_.end()) {
        child->SetAlignedDim(request.size.AlignCeil(extra->second));
        child->alignment_override = extra->second;
      }
      tile_tensors[tensor] = std::move(child);
      continue;
    }
    const uint32_t h_count = GetMaxSplitH(tensor, sn.h);
    const T4<uint32_t> split_number{sn.n, h_count, sn.w, sn.c};
    const uint32_t h_step = GetHStep(tensor, sn.h);
    const T4<uint32_t>& real = tensor->GetRealDim();
    const T4<uint32_t>& peak = result.peak_requirements.at(tensor);
    Roi doing;

    const auto held_entry = sram_rois.find(tensor);
    if (held_entry != sram_rois.end()) {
      // A copy is taken because the entry may be removed from sram_rois below while these rows are
      // still needed.
      const Roi held = held_entry->second;
      if (request.Intersect(held) == request) continue;
      const auto stored = state.stored_rows->find(tensor);
      // Rows below the stored mark are finished and are not produced again, even if they have left
      // the window.
      if (stored != state.stored_rows->end() && int64_t{request.coord.h} + request.size.h <= int64_t{stored->second}) {
        continue;
      }
      // The window only moves towards higher coordinates. A request that starts before the held
      // region on any axis therefore drops the old content, and the request is produced from
      // scratch.
      const bool before = request.coord.n < held.coord.n || request.coord.h < held.coord.h ||
                          request.coord.w < held.coord.w || request.coord.c < held.coord.c;
      if (before) {
        RemoveTensorSramRoi(tensor, "new feature at first position", sram_rois);
        tile_tensors.erase(tensor);
        doing = request;
      } else {
        Roi window = request.Union(held);
        if ((!walk.group_tensors_overflow || IsGroupTensor(tensor, choices)) && window.size.h > peak.h) {
          // The window overflows: its first rows leave it, whole H pieces at a time.
          uint32_t s = window.size.h - peak.h;
          const int64_t end = int64_t{window.coord.h} + window.size.h;
          // At the tensor's bottom the last piece may be short, so the surplus need not be a
          // multiple of the step. With 30 rows, a step of 8 and a peak of 16, rows 8 to 24 held
          // and 16 to 30 requested make a window of 22; the surplus of 6 becomes 8 and the window
          // becomes rows 16 to 30.
          if (end == int64_t{tensor->GetParentOrSelf()->GetRealDim().h}) s = AlignCeil<uint32_t>(s, h_step);
          if (s % h_step != 0) QXDK_INTERNAL_ERROR("not shrink a complete block?");
          if (walk.group_tensors_overflow || result.allocations.at(tensor).fixed_at_first_position) {
            // If the surplus covers all held rows nothing survives, and the view and the held
            // region are simply dropped. In the example above 8 of 16 held rows stay, so rows 16
            // to 24 are moved.
            if (s < held.size.h) {
              // The surviving rows move to the front of the window.
              const Roi& touching = state.touching_rois->at(tensor);
              Roi rows = touching;
              rows.coord.h = held.coord.h + static_cast<int32_t>(s);
              rows.size.h = held.size.h - s;
              const Roi kept_written = rows.ClipToDims(whole);
              // Written and used regions are tracked separately for the survivors, because the
              // move copies both but only the used part may count as held afterwards.
              const Roi kept_used = WithRows(state.using_rois->at(tensor), kept_written).ClipToDims(whole);
              if (!kept_used.Empty() && !kept_written.Empty() && !(kept_used.Intersect(kept_written) == kept_used)) {
                QXDK_INTERNAL_ERROR("tensor: ", tensor->GetDescription(),
                                    " reused_correct_roi:", kept_used.ToString(real),
                                    " is not included by reused_written_roi:", kept_written.ToString(real));
              }
              const Roi moved_to = WithRows(touching, kept_written).ClipToDims(whole);
              std::shared_ptr<Tensor> destination = next_view(tensor, moved_to, "_after_move", true);
              RemoveTensorSramRoi(tensor, "new feature at first position", sram_rois);
              // The old view is the source of the move, so it has to stay in tile_tensors until
              // the instruction has been made.
              const auto current = tile_tensors.find(tensor);
              if (current == tile_tensors.end()) QXDK_INTERNAL_ERROR("there is roi in sram but no child tensor?");
              if (!walk.group_tensors_overflow && result.allocations.at(tensor).roi_h_speed != 0) {
                QXDK_INTERNAL_ERROR("Is the h speed of tensor which need move explicitly not 0?");
              }
              std::shared_ptr<Inst> move =
                  MakeMoveTensorInst("move_existing_" + tensor->GetKindAndId(), current->second, destination);
              move->SetOutputWrittenRoi(kept_written, kept_used);
              move->SetOriginalInst(Original(*this, tensor->GetParentOrSelf()));
              state.out->push_back(std::move(move));
              Roi recorded = kept_used;
              RecordSramRoi(result, tensor, recorded, "move to the first position", sram_rois);
              tile_tensors[tensor] = std::move(destination);
            } else {
              RemoveTensorSramRoi(tensor, "new feature at first position", sram_rois);
              tile_tensors.erase(tensor);
            }
          }
          window.coord.h += static_cast<int32_t>(s);
          window.size.h -= s;
          // Dropping rows from the front must not cut into what is being asked for now.
          if (!(window.Intersect(request) == request)) QXDK_INTERNAL_ERROR("using roi not to be contained?");
        }
        // The entry is looked up again because the move or the removal above has changed it. What
        // remains to be produced is the window without the rows still held: rows 24 to 30 in the
        // example.
        const auto now_held = sram_rois.find(tensor);
        doing = now_held != sram_rois.end() ? SubtractRoi(window, now_held->second, true) : window;
      }
    } else {
      doing = request;
      const auto used = state.using_rois->find(tensor);
      if (used == state.using_rois->end()) {
        QXDK_INTERNAL_ERROR("tensor is not used in this iteration but to be calculated?");
      }
      const Roi& q = used->second;
      const bool rows_above = walk.rows_above_of_sram_tensors ? tensor->IsSramNeeded() : !tensor->IsSramBuffer();
      // Without this, a later request for the rows above would start before the held region and
      // throw the window away. If the tile uses rows from 5 on, the step is 4 and rows 8 to 12 are
      // requested, rows 4 to 12 are produced.
      if (request.coord.h > q.coord.h && rows_above && FindInPlaceTensorGroup(tensor, in_place_groups_) == nullptr) {
        // The rows the tile touches above the request are produced with it.
        doing.coord.h = AlignDown(q.coord.h, h_step);
        doing.size.h =
            AlignCeil<uint32_t>(static_cast<uint32_t>(request.coord.h - doing.coord.h) + request.size.h, h_step);
        doing = doing.Intersect(whole);
        if (!(doing.size <= peak)) not_fitting("calculate size exceed peak dim?", "calculate size excced peak dim?");
      }
    }
    if (doing.Empty()) continue;
    // Production works in whole H pieces: the start has to lie on a piece boundary, and so does
    // the end unless it is the tensor's last row.
    if (static_cast<uint32_t>(doing.coord.h) % h_step != 0 ||
        (doing.size.h % h_step != 0 && int64_t{doing.coord.h} + doing.size.h != int64_t{real.h})) {
      not_fitting("invaild doing using roi for slide window", "invaild doing using roi for slide window");
    }

    if (InList(input_tensors_, tensor)) {
      if (walk.placed_later) {
        // When placement follows later, the loading is left to the phase 2 generator, which
        // receives the state and handles its own output.
        GenerateSlideWindowLoadPhase2(tensor, doing, state);
        continue;
      }
      // A load can cover several H pieces; it is labelled with the index of the first.
      const T4<uint32_t> tile_index{state.split_index.n, CheckedCast<uint32_t>(DivExactly(doing.coord.h, h_step)),
                                    state.split_index.w, state.split_index.c};
      for (auto& inst : GenerateSlideWindowLoad(tensor, doing, state)) {
        inst->SetOriginalInst(Original(*this, inst->OutputAt()->GetParentOrSelf()));
        inst->split_count = split_number;
        inst->split_index = tile_index;
        state.out->push_back(std::move(inst));
      }
      continue;
    }

    // The rows are computed, one H piece at a time.
    const int64_t doing_end = int64_t{doing.coord.h} + doing.size.h;
    for (int64_t cur = doing.coord.h; cur < doing_end; cur += h_step) {
      T4<uint32_t> tile_index = state.split_index;
      // Where H is reduced, the output's rows say nothing about the position of the split, so the
      // tile's own index is kept. In other cases the row gives the piece: row 16 with a step of 8
      // is piece 2.
      if (tensor->attributes->reduced_axes.h != 0) {
        if (!InList(output_tensors_, tensor) && (h_count != 1 || state.split_index.h != 0)) {
          QXDK_INTERNAL_ERROR("tensor: ", tensor->GetDescription(),
                              " is output of reduction inst, and is not the output of layer group, but splitting "
                              "number is ",
                              split_number.ToShapeString(), " and splitting index is",
                              state.split_index.ToShapeString());
        }
      } else {
        tile_index.h = DivExactly(CheckedCast<uint32_t>(cur), h_step);
      }
      const std::vector<const Inst*> producers = tile_detail::FindDefiners(insts_, tensor);
      if (producers.size() != 1) QXDK_INTERNAL_ERROR("one tensor has multiple definers?");
      const Inst& producer = *producers[0];
      RoiInferOptions options = tile_detail::MakeTileInferOptions(march_config_, choices, tile_index);
      options.split_count = split_number;
      Roi piece = doing;
      piece.coord.h = CheckedCast<int32_t>(cur);
      // The last piece is cut at the tensor's height: with 30 rows and a step of 8, the piece at
      // row 24 has 6 rows.
      piece.size.h = std::min<uint32_t>(h_step, real.h - static_cast<uint32_t>(cur));
      const Roi band = region_of(*state.using_rois, tensor, doing, piece);
      // One region per operand comes back, inputs first and the output last, which is why
      // `touching.back()` stands for the output from here on.
      const std::vector<Roi> touching = BloatRoisToAlignment(producer, {band}, options);
      if (touching.size() != producer.GetInputOutputNumber()) {
        QXDK_INTERNAL_ERROR("the number of touching roi and operands are not equal?");
      }
      if (walk.checks_pieces) {
        // Without aligned splitting the instruction must write exactly the band; any widening
        // makes the trial fail.
        if (choices.aligned_split == 0 && !(touching.back() == band)) return CALCULATE_WRONG;
        const status_t status = CheckInstRoiLimits(touching, producer);
        if (status != SUCCESS) return status;
      }
      // The first inference gave what the instruction touches with alignment; the second, without
      // it, gives the values it really needs. The requests to the inputs are built from the
      // latter.
      options.align_touching = false;
      const std::vector<Roi> using_rois = producer.AlignTouchingRois({band}, options);
      if (using_rois.size() != producer.GetInputOutputNumber()) {
        QXDK_INTERNAL_ERROR("the number of using roi and operands are not equal?");
      }
      std::vector<std::pair<const Tensor*, Roi>> inputs;
      for (uint32_t i = 0; i < producer.GetInputNumber(); ++i) {
        const Tensor* input = producer.GetInput(i);
        Roi r = using_rois[i];
        // An input none of whose values the piece uses may still be read where the producer is
        // widened to its output's alignment (a pad whose region lies wholly in its padding reads
        // the columns of its input that the widening adds). Phase 2 orders the instructions by the
        // blocks they read, so those columns are produced too: every block read has a definer.
        if (walk.placed_later && r.Empty() && !touching[i].Empty() && input->IsSramNeeded() && !input->IsSramBuffer()) {
          r = touching[i].ClipToDims(WholeTensor(*input));
        }
        ExpandRoiToHTiles(input, r, choices, *state.using_rois);
        inputs.emplace_back(input, r);
      }
      // Inputs that take more blocks are produced first, and the stable sort keeps operand order
      // among equals, so the instruction order is reproducible.
      std::stable_sort(inputs.begin(), inputs.end(), [&](const auto& x, const auto& y) {
        return TensorBlockUnits(*x.first, *march_config_) > TensorBlockUnits(*y.first, *march_config_);
      });
      // The recursion may replace views in tile_tensors, so the output's view and the operand map
      // are made only after it returns.
      if (const int32_t status_of_inputs = WalkSlideWindowTile(inputs, state, walk); status_of_inputs != 0) {
        return status_of_inputs;
      }

      const std::string suffix = PieceSuffix(sn, state.split_index, h_count, static_cast<uint32_t>(cur / h_step));
      const Roi output_region = region_of(*state.touching_rois, tensor, band, touching.back()).ClipToDims(whole);
      tile_tensors[tensor] = next_view(tensor, output_region, suffix, false);

      Inst::TensorMap map;
      for (uint32_t j = 0; j < producer.GetInputOutputNumber(); ++j) {
        Tensor* t = producer.GetInputOutput(j);
        const auto child = tile_tensors.find(t->GetParentOrSelf());
        // An operand without a tile view is used as the original tensor.
        map[t] = child != tile_tensors.end() ? child->second : t->shared_from_this();
      }
      std::shared_ptr<Inst> computed = Inst::CloneWithTensorMap(producer, map);
      computed->name = producer.name + suffix;
      // The written region may include alignment padding around the band; both are passed so that
      // the correct part remains known.
      computed->SetOutputWrittenRoi(touching.back(), band);
      computed->split_count = split_number;
      computed->split_index = tile_index;
      bool final_piece = true;
      if (!(tensor->attributes->reduced_axes == T4<uint32_t>(0, 0, 0, 0))) {
        for (uint32_t d = 0; d < 4; ++d) {
          const uint32_t last = state.reverse_axes.dim(d) != 0 ? 0 : split_number.dim(d) - 1;
          // On a reduced axis of size 1, each split adds a partial result and only the last one
          // completes it. With three splits that is index 2, or index 0 when the axis runs in
          // reverse.
          if (real.dim(d) == 1 && tile_index.dim(d) != last) final_piece = false;
        }
      }
      if ((flags_ & kLgFlagGlobalPooling) != 0) {
        TransformBeforeCodegen(computed, &result, split_number, tile_index, state.reverse_axes);
      }
      if (final_piece) {
        // The transformation above receives the pointer itself, so the instruction's output is
        // checked again before its rows are recorded as held.
        if (computed->OutputAt()->GetParentOrSelf() != tensor) {
          QXDK_INTERNAL_ERROR("reduction final output is not old tensor");
        }
        Roi recorded = touching.back();
        // Partial results of a reduction are not recorded, so the next split's request is not
        // taken as already covered.
        RecordSramRoi(result, tensor, recorded, "calculate", sram_rois);
      }
      state.out->push_back(computed);
      // A filter's output on the second generation is written by the filter itself.
      const bool filter_output =
          walk.placed_later && tensor->attributes->is_filter_output && IsSecondGenerationMarch(march_config_->march);
      // The store follows its computation at once, before a later piece can push these rows out of
      // the window. Partial results are not stored.
      if (InList(output_tensors_, tensor) && !ContainsTensor(tensor) && final_piece && !filter_output) {
        GenerateSlideWindowStore(*computed, band, suffix, split_number, tile_index, state, !walk.placed_later);
      }
    }
  }
  return 0;
}

}  // namespace qxdk
