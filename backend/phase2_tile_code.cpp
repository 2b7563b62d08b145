// Phase-2 tile code of a second-generation group: the sliding-window walk over the tiles with
// SRAM views that are placed later, by the scheduler. Each requested region is produced on
// demand as in the sliding-window generator, with one load per H piece, no load or store buffer,
// the whole W column's regions as the reference and every inconsistency an internal error.
#include <algorithm>
#include <functional>
#include <set>

#include "backend/layer_group_codegen.h"
#include "backend/layer_group_tile_helpers.h"
#include "backend/layer_group_tiling.h"
#include "backend/phase2_codegen.h"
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

Roi WholeTensor(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// `roi` with the H rows of `rows`.
Roi WithRows(Roi roi, const Roi& rows) {
  roi.coord.h = rows.coord.h;
  roi.size.h = rows.size.h;
  return roi;
}

// The column's entry of `tensor` when it has a non-empty one, else `fallback`; the H rows are
// those of `rows` either way.
Roi ColumnRoiOr(const LgRoiMap& column, const Tensor* tensor, const Roi& fallback, const Roi& rows) {
  const auto entry = column.find(tensor);
  const Roi& base = entry != column.end() && !entry->second.Empty() ? entry->second : fallback;
  return WithRows(base, rows);
}

// `first_user_` is keyed by root tensor and read with `at`, so callers pass the parent of a tile
// view, never the view itself.
Inst* Original(const LayerGroup& group, const Tensor* root) { return const_cast<Inst*>(group.first_user_.at(root)); }

// W is the one axis that can run backwards, and only under the aligned split in a group with
// contained tensors. `GeneratePhase2TileInsts` derives its walking direction from the same
// condition, so the two must change together, or the transfers would be flagged for a direction
// the tiles are not walked in.
std::array<uint8_t, 4> TransferAxisFlags(const LayerGroup& group, const layer_group_choices_t& choices) {
  const bool reverse_w = choices.aligned_split != 0 && !group.contained_tensors_.empty();
  return ToAxisMask({0, 0, reverse_w ? 1u : 0u, 0});
}

// The order is N, W, H, C, and an axis with a single piece adds nothing. With `sn.n` = 1, `sn.w` =
// 2, W index 1, `h_count` = 4, `piece` = 2 and `sn.c` = 1 the suffix is "_W1/2_H2/4". H uses the
// tensor's own piece count and index, which may differ from `sn.h` and the tile's H index.
std::string PieceSuffix(const T4<uint32_t>& sn, const T4<uint32_t>& split_index, uint32_t h_count, uint32_t piece) {
  std::string suffix;
  if (sn.n > 1) suffix += "_N" + std::to_string(split_index.n) + "/" + std::to_string(sn.n);
  if (sn.w > 1) suffix += "_W" + std::to_string(split_index.w) + "/" + std::to_string(sn.w);
  if (h_count > 1) suffix += "_H" + std::to_string(piece) + "/" + std::to_string(h_count);
  if (sn.c > 1) suffix += "_C" + std::to_string(split_index.c) + "/" + std::to_string(sn.c);
  return suffix;
}

// The test is an inclusive range over the tensor kinds, so it depends on the numeric order of the
// enumerators from weight to literal.
bool IsConstantKind(const Tensor* tensor) {
  const int32_t kind = tensor->GetTensorType();
  return kind >= kTensorWeight && kind <= kTensorLiteral;
}

}  // namespace

// Walks `doing` one H piece at a time. A piece may give a whole-tensor load, nothing, a view of
// data already in SRAM, a bare buffer view, or a load with an optional clip and broadcast behind
// it. Instructions gather in `insts` so that the loop at the end can stamp the whole piece alike
// before they move to `state.out`.
void LayerGroup::GenerateSlideWindowLoadPhase2(const Tensor* tensor, const Roi& doing, SlideWindowState& state) {
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const T4<uint32_t>& sn = choices.sn;
  const uint32_t h_count = GetMaxSplitH(tensor, sn.h);
  const T4<uint32_t> split_number{sn.n, h_count, sn.w, sn.c};
  const uint32_t h_step = GetHStep(tensor, sn.h);
  const T4<uint32_t>& real = tensor->GetRealDim();
  const Roi whole = WholeTensor(*tensor);
  const std::array<uint8_t, 4> axis_flags = TransferAxisFlags(*this, choices);
  const int64_t doing_end = int64_t{doing.coord.h} + doing.size.h;

  // The caller has checked that `doing` starts on a multiple of `h_step`, so the division below is
  // exact and names the right piece. With a tensor of 10 rows, a step of 4 and `doing` covering
  // rows 4 to 9, `cur` takes 4 and 8, giving piece 1 with 4 rows and piece 2 with min(4, 2) = 2
  // rows.
  for (int64_t cur = doing.coord.h; cur < doing_end; cur += h_step) {
    const uint32_t piece = CheckedCast<uint32_t>(cur / h_step);
    Roi band = doing;
    band.coord.h = CheckedCast<int32_t>(cur);
    band.size.h = std::min<uint32_t>(h_step, real.h - static_cast<uint32_t>(cur));
    const std::string suffix = PieceSuffix(sn, state.split_index, h_count, piece);
    const T4<uint32_t> tile_index{state.split_index.n, piece, state.split_index.w, state.split_index.c};
    std::vector<std::shared_ptr<Inst>> insts;

    if (tensor->attributes->special_region_id != 255) {
      // A tensor in a special region is loaded whole, so it must be produced in one piece.
      if (tensor->IsSramNeeded()) QXDK_INTERNAL_ERROR("tensor using special region is marked sram needed?");
      const Roi full = WholeTensor(*tensor->GetParentOrSelf());
      std::shared_ptr<Tensor> destination =
          PrepareSlidingWindow(result, tensor, full, suffix, *state.tile_tensors, false, nullptr);
      std::shared_ptr<LoadInst> load = MakeLoadInst("load_" + tensor->name + suffix, destination);
      if (!(band.OuterEndCoord().ToUnsigned() <= tensor->GetRealDim()))
        QXDK_INTERNAL_ERROR("can not exceed root real dim");
      // The band has to equal the whole tensor, which also means that a special-region tensor cut
      // into several H pieces ends in the internal error here.
      if (!(band == full)) QXDK_INTERNAL_ERROR("currently assuming tensor in special region always use full roi");
      load->SetOutputWrittenRoi(full);
      load->direction_flags = axis_flags;
      insts.push_back(std::move(load));
    } else if (!tensor->IsSramNeeded()) {
      // No child is registered for such a tensor. When a consumer is cloned later, an operand
      // without a child maps to the tensor itself.
      continue;
    } else if (begin_allocation_ != nullptr && !InList(prefree_tensors_, tensor) &&
               begin_allocation_->ComputeAllocatedDims().count(tensor) != 0) {
      // Left in SRAM by an earlier group.
      if (state.tile_tensors->count(tensor) == 0)
        (*state.tile_tensors)[tensor] = CreateKeptInSramTensor(tensor, suffix);
      // Recording the whole tensor as held makes the coverage test in
      // `GenerateSlideWindowTileCodePhase2` skip later requests for it, so no load is emitted for
      // data that is already there.
      state.sram_rois->try_emplace(tensor, whole);
      continue;
    } else {
      // Both regions take N, W and C from the column's maps and H from the band. `written` is what
      // the load fills and `used` is what consumers read; `used` has to lie inside `written`, or a
      // consumer would read rows or channels that were never filled.
      const Roi written = ColumnRoiOr(*state.touching_rois, tensor, band, band).ClipToDims(whole);
      const Roi used = ColumnRoiOr(*state.using_rois, tensor, band, band).ClipToDims(whole);
      if (!written.Empty() && !used.Empty() && !(used.Intersect(written) == used)) {
        QXDK_INTERNAL_ERROR("to be used roi is not be included in written roi?");
      }
      if (written.Empty() || used.Empty()) {
        QXDK_INTERNAL_ERROR("touching ROI or using ROI should not be empty, modify other code to avoid this");
      }
      const T4<uint32_t>& peak = result.peak_requirements.at(tensor);
      if (tensor->IsSramBuffer()) {
        (*state.tile_tensors)[tensor] =
            PrepareSlidingWindow(result, tensor, written, suffix, *state.tile_tensors, false, nullptr);
        // A buffer has no contents to fetch: it gets a view and is marked as held in full, and the
        // loop moves on without emitting an instruction.
        state.sram_rois->try_emplace(tensor, whole);
        if (!(written.size <= peak)) QXDK_INTERNAL_ERROR();
        continue;
      }
      const T4<uint32_t>& alignment = tensor->attributes->min_loadstore_alignment;
      const Roi aligned = written.AlignOutward(alignment).ClipToDims(whole);
      if (!(aligned.size <= peak)) QXDK_INTERNAL_ERROR();
      // Only a moved start forces a clip. If aligning shifts the start, say from C 8 to C 0 under
      // an alignment of 16, the load fills a separate "_before_clip" view and a fetch then copies
      // `written` into the real destination. If only the end grows, the load goes straight into
      // the destination.
      const bool clip = !(aligned.coord == written.coord);
      std::shared_ptr<Tensor> destination =
          PrepareSlidingWindow(result, tensor, written, suffix, *state.tile_tensors, false, nullptr);
      std::shared_ptr<Tensor> target = destination;
      if (clip) {
        target = PrepareSlidingWindow(result, tensor, aligned, suffix + "_before_clip", *state.tile_tensors, true,
                                      destination.get());
      }
      (*state.tile_tensors)[tensor] = destination;
      std::shared_ptr<LoadInst> load = MakeLoadInst("load_" + tensor->name + suffix, target);
      load->SetOutputWrittenRoi(clip ? aligned : written);
      load->direction_flags = axis_flags;
      load->is_group_io = tensor == kept_input_ ? 1 : 0;
      insts.push_back(load);
      if (clip) {
        std::shared_ptr<FetchRoiInst> fetch = MakeClipFetchRoi(target, destination, written);
        if (fetch == nullptr) QXDK_INTERNAL_ERROR();
        insts.push_back(std::move(fetch));
      }
      // When the destination's layout spans a different number of PEs than the group's
      // instructions use, a broadcast follows the load. It is left out when the first user is a
      // reorder that carries its own PE range.
      if (GetLayoutPeNumber(destination->GetLayout()) != insts_.front()->pe_number) {
        const std::vector<std::shared_ptr<Inst>> users = CollectTensorUsers(insts_.begin(), insts_.end(), tensor);
        if (users.empty()) QXDK_INTERNAL_ERROR("tensor \"", tensor->name, "\" does not have user layer?");
        if (!(users.front()->GetType() == REORDER && users.front()->GetPeRange())) {
          std::shared_ptr<BroadcastInst> broadcast =
              MakeBroadcastInst("broadcast_" + destination->name, destination, destination->Clone());
          broadcast->SetOutputWrittenRoi(written);
          insts.push_back(std::move(broadcast));
        }
      }
      // The used region is recorded, not the wider written one, so a later request that reaches
      // into the alignment margin is not mistaken for rows already held.
      Roi recorded = used;
      RecordSramRoi(result, tensor, recorded, "load", *state.sram_rois);
    }
    // Every instruction of the piece, including clip and broadcast, gets the same split count and
    // index. The original instruction is found through the root of the output, since the outputs
    // here are tile views.
    for (auto& inst : insts) {
      inst->SetOriginalInst(Original(*this, inst->OutputAt()->GetParentOrSelf()));
      inst->split_count = split_number;
      inst->split_index = tile_index;
      state.out->push_back(std::move(inst));
    }
  }
}

// Serves the requests in order. Each is first compared with what SRAM already holds; what is
// missing becomes `doing`, which is loaded for a group input or computed piece by piece otherwise.
// Computing calls this method again for the producer's inputs, so their instructions reach
// `state.out` before the one that reads them. `tile_tensors` and `sram_rois` must stay in step:
// the first names the current view of a tensor, the second the region valid in it.
void LayerGroup::GenerateSlideWindowTileCodePhase2(const std::vector<std::pair<const Tensor*, Roi>>& requests,
                                                   SlideWindowState& state) {
  if (state.choices == nullptr || state.choices->slide_window == 0) {
    QXDK_INTERNAL_ERROR("invaild choices to call this CodeGen for slide window");
  }
  if (state.tile_tensors == nullptr || state.sram_rois == nullptr || state.result == nullptr ||
      state.result->peak_requirements.empty()) {
    QXDK_INTERNAL_ERROR("those pointer should not be nullptr after sram allocation");
  }
  const TryAllocationResult& result = *state.result;
  const layer_group_choices_t& choices = *state.choices;
  const T4<uint32_t>& sn = choices.sn;
  TileTensorMap& tile_tensors = *state.tile_tensors;
  LgRoiMap& sram_rois = *state.sram_rois;
  const bool second_generation = IsSecondGenerationMarch(march_config_->march);

  for (const auto& [tensor, request] : requests) {
    const Roi whole = WholeTensor(*tensor);
    if (request.Empty()) {
      // An empty request needs no data, but the consumer's clone still needs an operand view. One
      // is made only if the tensor lives in SRAM and has none yet, so an existing view is never
      // replaced by an empty one.
      if (tile_tensors.count(tensor) != 0 || !tensor->IsSramNeeded()) continue;
      const bool kept = begin_allocation_ != nullptr && begin_allocation_->ComputeAllocatedDims().count(tensor) != 0 &&
                        !InList(prefree_tensors_, tensor);
      if (kept) {
        tile_tensors[tensor] = CreateKeptInSramTensor(tensor, "_kept_before");
        continue;
      }
      std::shared_ptr<Tensor> child = const_cast<Tensor*>(tensor)->CreateChild(request);
      if (const auto extra = extra_alignments_.find(tensor); extra != extra_alignments_.end()) {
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
      // Taken by value because the entry may be removed from `sram_rois` below while `held` is
      // still being read.
      const Roi held = held_entry->second;
      if (request.Intersect(held) == request) continue;
      const auto stored = state.stored_rows->find(tensor);
      // `stored_rows` holds an exclusive end row. With a mark of 8, a request for rows 4 to 7 ends
      // at 8 and is skipped, even if those rows have since left the window.
      if (stored != state.stored_rows->end() && int64_t{request.coord.h} + request.size.h <= int64_t{stored->second}) {
        continue;
      }
      // The window only grows forward. A request that starts before the held region on any axis
      // cannot be appended to it, so the held region and its view are dropped and the request is
      // produced from scratch.
      const bool before = request.coord.n < held.coord.n || request.coord.h < held.coord.h ||
                          request.coord.w < held.coord.w || request.coord.c < held.coord.c;
      if (before) {
        RemoveTensorSramRoi(tensor, "new feature at first position", sram_rois);
        tile_tensors.erase(tensor);
        doing = request;
      } else {
        // The window spans the held rows and the request. With a step of 4, a peak height of 8,
        // rows 0 to 7 held and rows 8 to 11 requested, it is 12 rows high and `s` = 4. Rows 4 to 7
        // move to the front, the window becomes rows 4 to 11, and only rows 8 to 11 are left to
        // produce.
        Roi window = request.Union(held);
        if (IsGroupTensor(tensor, choices) && window.size.h > peak.h) {
          // The window overflows: its first rows leave it, whole H pieces at a time, and the
          // surviving rows move to the front.
          uint32_t s = window.size.h - peak.h;
          const int64_t end = int64_t{window.coord.h} + window.size.h;
          // At the tensor's bottom the last piece may be short, so the excess need not be a whole
          // number of steps. For a tensor of 10 rows with rows 0 to 7 held, a peak of 8 and a step
          // of 4, the window is 10 rows and the excess 2, rounded up to 4 so that the window
          // restarts on a piece boundary.
          if (end == int64_t{tensor->GetParentOrSelf()->GetRealDim().h}) s = AlignCeil<uint32_t>(s, h_step);
          if (s % h_step != 0) QXDK_INTERNAL_ERROR("not shrink a complete block?");
          // Some held rows survive only if fewer rows leave than are held. Otherwise nothing is
          // worth moving, and the view and its record are simply dropped.
          if (s < held.size.h) {
            const Roi& touching = state.touching_rois->at(tensor);
            Roi rows = touching;
            rows.coord.h = held.coord.h + static_cast<int32_t>(s);
            rows.size.h = held.size.h - s;
            const Roi kept_written = rows.ClipToDims(whole);
            const Roi kept_used = WithRows(state.using_rois->at(tensor), kept_written).ClipToDims(whole);
            if (!kept_used.Empty() && !kept_written.Empty() && !(kept_used.Intersect(kept_written) == kept_used)) {
              QXDK_INTERNAL_ERROR("tensor: ", tensor->GetDescription(),
                                  " reused_correct_roi:", kept_used.ToString(real),
                                  " is not included by reused_written_roi:", kept_written.ToString(real));
            }
            const Roi moved_to = WithRows(touching, kept_written).ClipToDims(whole);
            std::shared_ptr<Tensor> destination =
                PrepareSlidingWindow(result, tensor, moved_to, "_after_move", tile_tensors, true, nullptr);
            RemoveTensorSramRoi(tensor, "new feature at first position", sram_rois);
            const auto current = tile_tensors.find(tensor);
            if (current == tile_tensors.end()) QXDK_INTERNAL_ERROR("there is roi in sram but no child tensor?");
            // The move reads the old view, so the map entry may be replaced only after this
            // instruction is built. The record is likewise removed first and then written again
            // with the surviving rows.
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
          window.coord.h += static_cast<int32_t>(s);
          window.size.h -= s;
          // Dropping rows from the top must not cut into the request itself; this catches a peak
          // height too small for what the step asks.
          if (!(window.Intersect(request) == request)) QXDK_INTERNAL_ERROR("using roi not to be contained?");
        }
        // The record is looked up again because the shift above may have replaced or removed it.
        // With a record left, only the rows beyond it are produced; with none, the whole remaining
        // window is.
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
      // On the first request in a column, production starts at the column's first used row rather
      // than at the request. If use begins at row 2, the request covers rows 8 to 11 and the step
      // is 4, `doing` starts at row 0 and has (8 + 4) = 12 rows, then is cut to the tensor.
      // Members of in-place groups and tensors outside SRAM keep the plain request.
      if (request.coord.h > q.coord.h && FindInPlaceTensorGroup(tensor, in_place_groups_) == nullptr &&
          tensor->IsSramNeeded()) {
        // The rows the column touches above the request are produced with it.
        doing.coord.h = AlignDown(q.coord.h, h_step);
        doing.size.h =
            AlignCeil<uint32_t>(static_cast<uint32_t>(request.coord.h - doing.coord.h) + request.size.h, h_step);
        doing = doing.Intersect(whole);
        if (!(doing.size <= peak)) QXDK_INTERNAL_ERROR("calculate size excced peak dim?");
      }
    }
    if (doing.Empty()) continue;
    // `doing` must start on an H step and end on one or at the tensor's last row. The loops below
    // and in the load method divide by `h_step` to number the pieces and rely on this.
    if (static_cast<uint32_t>(doing.coord.h) % h_step != 0 ||
        (doing.size.h % h_step != 0 && int64_t{doing.coord.h} + doing.size.h != int64_t{real.h})) {
      QXDK_INTERNAL_ERROR("invaild doing using roi for slide window");
    }

    if (InList(input_tensors_, tensor)) {
      GenerateSlideWindowLoadPhase2(tensor, doing, state);
      continue;
    }

    // The rows are computed, one H piece at a time.
    const int64_t doing_end = int64_t{doing.coord.h} + doing.size.h;
    for (int64_t cur = doing.coord.h; cur < doing_end; cur += h_step) {
      T4<uint32_t> tile_index = state.split_index;
      // With H reduced away, a row position no longer tells which H tile is at work, so the tile's
      // own index is kept. A tensor consumed inside the group must then come from a single H piece
      // at H tile 0, because its reader would otherwise see a partial result. Without H reduction
      // the index is the piece number.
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
      piece.size.h = std::min<uint32_t>(h_step, real.h - static_cast<uint32_t>(cur));
      const Roi band = ColumnRoiOr(*state.using_rois, tensor, doing, piece);
      // The regions are inferred twice, both lists holding the inputs first and the output last.
      // This aligned pass gives the region the clone writes; the second pass, with alignment off,
      // gives the input regions that are requested in the recursion.
      const std::vector<Roi> touching = BloatRoisToAlignment(producer, {band}, options);
      if (touching.size() != producer.GetInputOutputNumber()) {
        QXDK_INTERNAL_ERROR("the number of touching roi and operands are not equal?");
      }
      options.align_touching = false;
      const std::vector<Roi> using_rois = producer.AlignTouchingRois({band}, options);
      if (using_rois.size() != producer.GetInputOutputNumber()) {
        QXDK_INTERNAL_ERROR("the number of using roi and operands are not equal?");
      }
      std::vector<std::pair<const Tensor*, Roi>> inputs;
      for (uint32_t i = 0; i < producer.GetInputNumber(); ++i) {
        const Tensor* input = producer.GetInput(i);
        Roi r = using_rois[i];
        // Input regions are widened to whole H tiles because the nested call rejects a region that
        // does not begin on an H step.
        ExpandRoiToHTiles(input, r, choices, *state.using_rois);
        inputs.emplace_back(input, r);
      }
      // Inputs with more block units are produced first; the stable sort keeps operand order among
      // equals.
      std::stable_sort(inputs.begin(), inputs.end(), [&](const auto& x, const auto& y) {
        return TensorBlockUnits(*x.first, *march_config_) > TensorBlockUnits(*y.first, *march_config_);
      });
      // The inputs must be finished before the operand map is built: this call may create their
      // views or replace them through a move, and the clone has to address the latest ones.
      GenerateSlideWindowTileCodePhase2(inputs, state);

      const std::string suffix = PieceSuffix(sn, state.split_index, h_count, static_cast<uint32_t>(cur / h_step));
      const Roi output_region = ColumnRoiOr(*state.touching_rois, tensor, band, touching.back()).ClipToDims(whole);
      tile_tensors[tensor] = PrepareSlidingWindow(result, tensor, output_region, suffix, tile_tensors, false, nullptr);

      Inst::TensorMap map;
      for (uint32_t j = 0; j < producer.GetInputOutputNumber(); ++j) {
        Tensor* t = producer.GetInputOutput(j);
        const auto child = tile_tensors.find(t->GetParentOrSelf());
        map[t] = child != tile_tensors.end() ? child->second : t->shared_from_this();
      }
      std::shared_ptr<Inst> computed = Inst::CloneWithTensorMap(producer, map);
      computed->name = producer.name + suffix;
      computed->SetOutputWrittenRoi(touching.back(), band);
      computed->split_count = split_number;
      computed->split_index = tile_index;
      // A reduction over a split axis gives only a partial result until its last tile. With the
      // output's C equal to 1 and four C pieces, pieces 0 to 2 are partial and piece 3 is final;
      // on an axis walked backwards the final piece is index 0. Only the final one is recorded as
      // held and may be stored.
      bool final_piece = true;
      if (!(tensor->attributes->reduced_axes == T4<uint32_t>(0, 0, 0, 0))) {
        for (uint32_t d = 0; d < 4; ++d) {
          const uint32_t last = state.reverse_axes.dim(d) != 0 ? 0 : split_number.dim(d) - 1;
          if (real.dim(d) == 1 && tile_index.dim(d) != last) final_piece = false;
        }
      }
      if ((flags_ & kLgFlagGlobalPooling) != 0) {
        // This runs before the output check below, which therefore sees the instruction as the
        // transformation left it.
        TransformBeforeCodegen(computed, &result, split_number, tile_index, state.reverse_axes);
      }
      if (final_piece) {
        if (computed->OutputAt()->GetParentOrSelf() != tensor) {
          QXDK_INTERNAL_ERROR("reduction final output is not old tensor");
        }
        Roi recorded = touching.back();
        RecordSramRoi(result, tensor, recorded, "calculate", sram_rois);
      }
      state.out->push_back(computed);
      // A filter's output on the second generation is written by the filter itself.
      const bool filter_output = tensor->attributes->is_filter_output && second_generation;
      if (InList(output_tensors_, tensor) && !ContainsTensor(tensor) && final_piece && !filter_output) {
        GenerateSlideWindowStore(*computed, band, suffix, split_number, tile_index, state, false);
      }
    }
  }
}

// Walks the tiles with C outermost, then N, W and H, and returns one flat list. Each core has its
// own views and held regions, which live across columns and C steps, so data still valid is reused
// and everything stale has to be dropped explicitly at the points below.
std::vector<std::shared_ptr<Inst>> GeneratePhase2TileInsts(LayerGroup& group, LayerGroup::TryAllocationResult& result,
                                                           uint32_t core_count) {
  const layer_group_choices_t& choices = result.choices;
  const T4<uint32_t>& sn = choices.sn;
  if (core_count < 1 || core_count > sn.h) QXDK_INTERNAL_ERROR();
  // The H indices at which the next core takes over. For `sn.h` = 10 and three cores they are 10 /
  // 3 = 3 and 20 / 3 = 6, so the cores get H tiles 0 to 2, 3 to 5 and 6 to 9. Since there are no
  // more cores than H tiles, the switches are distinct and above 0.
  std::set<uint32_t> core_switches;
  for (uint32_t i = 1; i < core_count; ++i)
    core_switches.insert(static_cast<uint32_t>(uint64_t{sn.h} * i / core_count));
  std::vector<TileTensorMap> tile_tensors(core_count);
  std::vector<LgRoiMap> sram_rois(core_count);
  const bool backward_w = choices.aligned_split != 0 && !group.contained_tensors_.empty();
  const T4<uint32_t> reverse_axes{0, 0, backward_w ? 1u : 0u, 0};
  std::vector<std::shared_ptr<Inst>> out;

  // Forgets, on every core, the held region of `tensor` when `keep` says no, and its child.
  const auto forget = [&](const Tensor* tensor, const std::function<bool(const Roi&)>& keep) {
    for (uint32_t core = 0; core < core_count; ++core) {
      const auto held = sram_rois[core].find(tensor);
      if (held == sram_rois[core].end()) {
        tile_tensors[core].erase(tensor);
      } else if (!keep(held->second)) {
        RemoveTensorSramRoi(tensor, "new column", sram_rois[core]);
        tile_tensors[core].erase(tensor);
      }
    }
  };
  const auto iteration_error = [] {
    QXDK_INTERNAL_ERROR("occur iteration error when phase 2 code generation of slideing window ?");
  };

  for (uint32_t c = 0; c < sn.c; ++c) {
    if (c > 0) {
      // The constant slices of the previous C step; a constant held whole stays.
      for (const Tensor* tensor : group.nonresident_tensors_) {
        if (!IsConstantKind(tensor) || group.complete_in_sram_.count(tensor) != 0) continue;
        for (uint32_t core = 0; core < core_count; ++core) {
          const auto held = sram_rois[core].find(tensor);
          // A constant held at full size serves any C step, so it stays even if it is not listed
          // in `complete_in_sram_`.
          if (held == sram_rois[core].end() || held->second.size == tensor->GetRealDim()) continue;
          RemoveTensorSramRoi(tensor, "new C step", sram_rois[core]);
          tile_tensors[core].erase(tensor);
        }
      }
    }
    for (uint32_t n = 0; n < sn.n; ++n) {
      // The backward walk ends through unsigned wrap-around: after index 0, `w - 1` becomes the
      // largest 32-bit value and fails `w < sn.w`.
      for (uint32_t w = backward_w ? sn.w - 1 : 0; w < sn.w; w = backward_w ? w - 1 : w + 1) {
        // The core index, stored rows and column regions start afresh for each N/W column, unlike
        // the per-core maps declared outside the loops.
        uint32_t core = 0;
        StoredRowsMap stored_rows;
        LgRoiMap column_using;
        LgRoiMap column_touching;
        if (sn.h != 1) {
          // The whole column's regions, asked as one tile along H.
          layer_group_choices_t column_choices = choices;
          column_choices.sn.h = 1;
          const TileRequirements column = group.CollectTileRequirements(column_choices, {n, 0, w, c});
          if (column.status != LayerGroup::SUCCESS) iteration_error();
          column_using = column.using_rois;
          column_touching = column.touching_rois;
        }
        for (uint32_t h = 0; h < sn.h; ++h) {
          const T4<uint32_t> tile{n, h, w, c};
          const TileRequirements requirements = group.CollectTileRequirements(choices, tile);
          // The column's rows can be finished before all `sn.h` tiles are used up; this status
          // ends the column and is not an error.
          if (requirements.status == LayerGroup::H_CALCULATION_DONE) break;
          if (requirements.status != LayerGroup::SUCCESS) iteration_error();
          if (sn.h == 1) {
            column_using = requirements.using_rois;
            column_touching = requirements.touching_rois;
          }
          if (column_using.empty() || column_touching.empty()) {
            QXDK_INTERNAL_ERROR("layer group using or touching rois of tensors is empty ?");
          }
          if (h == 0) {
            // A new N/W column: features and SRAM buffers whose held rows are not what it touches.
            for (const Tensor* tensor : group.nonresident_tensors_) {
              if (!(tensor->IsFeature() || tensor->IsSramBuffer())) continue;
              // Held rows survive into the new column only if they match exactly what it touches;
              // a mere overlap is dropped.
              forget(tensor, [&](const Roi& held) { return held == column_touching.at(tensor); });
            }
            for (const Tensor* tensor : group.no_sram_tensors_) {
              for (auto& map : tile_tensors) map.erase(tensor);
            }
          } else if (core_switches.count(h) != 0) {
            // The next core starts with its own maps, so rows held by the previous core do not
            // count as present for it.
            ++core;
          }
          // Requests follow instruction order rather than the order of the region map. The size
          // check afterwards catches a requested root that no instruction outputs, or one
          // collected twice.
          std::vector<std::pair<const Tensor*, Roi>> requests;
          for (const auto& inst : group.insts_) {
            for (const auto& output : inst->outputs) {
              const Tensor* root = output->GetParentOrSelf();
              const auto roi = requirements.output_rois.find(root);
              if (roi != requirements.output_rois.end()) requests.emplace_back(root, roi->second);
            }
          }
          if (requests.size() != requirements.output_rois.size())
            QXDK_INTERNAL_ERROR("Some output using rois missing?");
          const size_t first_new = out.size();
          // The state is rebuilt for every tile but mostly points at storage that outlives it,
          // which is how held rows and stored rows carry over from one H tile to the next.
          SlideWindowState state;
          state.out = &out;
          state.touching_rois = &column_touching;
          state.using_rois = &column_using;
          state.choices = &choices;
          state.split_index = tile;
          state.reverse_axes = reverse_axes;
          state.tile_tensors = &tile_tensors[core];
          state.sram_rois = &sram_rois[core];
          state.result = &result;
          state.stored_rows = &stored_rows;
          group.GenerateSlideWindowTileCodePhase2(requests, state);
          const uint8_t core_id = CheckedCast<uint8_t>(core);
          // Everything appended since `first_new` belongs to this tile, including the loads, moves
          // and stores made in nested calls, and so goes to the same core.
          for (size_t i = first_new; i < out.size(); ++i) out[i]->core_id = core_id;
        }
      }
    }
  }
  return out;
}

}  // namespace qxdk
