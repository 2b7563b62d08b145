// Phase 2's sliding-window generation of one H step.
#include "backend/phase2/phase2_sliding_window.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/layer_group/layer_group_tiling.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_infer_options.h"
#include "inst/roi_inference.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

constexpr int32_t kUnsetReference = 2147483647;

// Membership goes by address: a child tensor or a copy of a listed tensor does not match.
bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

// "_N<i>/<s>" and the same for W (before the H part) and C (after it), each only when its axis
// is split.
std::string AxisPart(char axis, uint32_t index, uint32_t count) {
  return count > 1 ? "_" + std::string(1, axis) + std::to_string(index) + "/" + std::to_string(count) : "";
}

// With sn of 2 along N, 1 along W and 3 along C, tile n = 0 and c = 2 and an H part of "_H1/4"
// give "_N0/2_H1/4_C2/3"; the unsplit W leaves no trace.
std::string Suffix(const T4<uint32_t>& sn, const T4<uint32_t>& tile, const std::string& h_part) {
  return AxisPart('N', tile.n, sn.n) + AxisPart('W', tile.w, sn.w) + h_part + AxisPart('C', tile.c, sn.c);
}

// The region comes in by value, so the caller's own keeps its rows; N, W and C pass through
// unchanged.
Roi WithRows(Roi roi, int32_t coord, uint32_t size) {
  roi.coord.h = coord;
  roi.size.h = size;
  return roi;
}

// The H blocks of `root` that `region` meets: every block whose rows overlap the region's.
void AppendUse(const SlidingWindowWalk& walk, uint32_t sn_h, const Tensor* root, const Roi& region, bool defines,
               bool reduction, Phase2ColumnRecord& record) {
  // The use starts as the empty block range 0 to 0 and is recorded even if it stays so, which
  // keeps an entry for an operand whose region is empty or lies outside the tensor.
  Phase2BlockUse use{root, 0, 0, record.count, defines, reduction};
  if (!region.Empty()) {
    const int64_t step = walk.HStep(root, sn_h);
    const int64_t rows = root->GetRealDim().h;
    const int64_t low = std::max<int64_t>(region.coord.h, 0);
    // The sum is taken in 64 bits and then cut to the tensor's rows, so a region reaching above
    // row 0 or past the last row names no block that does not exist.
    const int64_t high = std::min<int64_t>(int64_t{region.coord.h} + region.size.h, rows);
    if (low < high) {
      // The range is half open. With a step of 16, rows 10 to 35 (end excluded) give first = 0 and
      // end = 34 / 16 + 1 = 3, that is blocks 0, 1 and 2.
      use.first = static_cast<uint32_t>(low / step);
      use.end = static_cast<uint32_t>((high - 1) / step + 1);
    }
  }
  record.uses.push_back(use);
}

// Where a store of the finished rows `band` of an output goes, when it stores anything: the
// rows aligned inwards to the tensor's load-store alignment, except at the tensor's far ends.
std::optional<Roi> StoredRegion(const Tensor& output, const T4<int32_t>& offset, const Roi& band) {
  const Tensor& root = *output.GetParentOrSelf();
  const T4<uint32_t>& align = output.attributes->min_loadstore_alignment;
  for (uint32_t d = 0; d < 4; ++d) {
    if (offset.dim(d) % static_cast<int32_t>(align.dim(d)) != 0) QXDK_INTERNAL_ERROR("store roi coord is not aligned?");
  }
  // With an alignment of 8 and 30 real rows, a band of rows 4 to 20 stores rows 8 to 16, while a
  // band of rows 16 to 30 keeps its end at 30 because that is where the tensor ends.
  const T4<int32_t> start = band.coord.AlignCeil(align);
  T4<int32_t> end = band.OuterEndCoord();
  const T4<uint32_t>& real = root.GetRealDim();
  for (uint32_t d = 0; d < 4; ++d) {
    if (end.dim(d) > static_cast<int32_t>(real.dim(d))) QXDK_INTERNAL_ERROR("store roi can not exceed root real dim");
  }
  for (uint32_t d = 0; d < 4; ++d) {
    if (end.dim(d) < static_cast<int32_t>(real.dim(d))) {
      end.dim(d) = static_cast<int32_t>(AlignFloor<uint32_t>(static_cast<uint32_t>(end.dim(d)), align.dim(d)));
    }
  }
  // An end below the start is an error, an end equal to it just means nothing to store. With an
  // alignment of 8 away from the tensor's end, rows 9 to 16 give 16 to 16 and no store, but rows 9
  // to 15 give 16 to 8 and stop here.
  for (uint32_t d = 0; d < 4; ++d) {
    if (end.dim(d) < start.dim(d)) QXDK_INTERNAL_ERROR("store roi can not be empty");
  }
  for (uint32_t d = 0; d < 4; ++d) {
    if (end.dim(d) == start.dim(d)) return std::nullopt;
  }
  return Roi(start, (end - start).ToUnsigned());
}

// Generates backwards from demand. Run finds which rows of a requested tensor are still undone and
// passes them to Load for a group input or to Calculate otherwise; Calculate runs a copy of the
// generator on the definer's inputs before it keeps its own instruction, so producers come ahead
// of consumers. The copies share the output list, the done map and the record by reference, so
// rows made on one branch of the recursion are not made again on another. The referenced objects
// must outlive the generator.
class StepGenerator {
 public:
  StepGenerator(const SlidingWindowWalk& walk, LayerGroup& group, std::vector<std::shared_ptr<Inst>>& out,
                const LgRoiMap& touching, const LgRoiMap& using_rois, LgRoiMap& done,
                const layer_group_choices_t& choices, const T4<uint32_t>& tile_index, const T4<uint32_t>& reverse_axes,
                Phase2ColumnRecord* record = nullptr)
      : walk_(walk),
        group_(group),
        out_(out),
        touching_(touching),
        using_(using_rois),
        done_(done),
        choices_(choices),
        tile_(tile_index),
        reverse_(reverse_axes),
        record_(record) {}

  // Stops at the first status other than SUCCESS. Nothing is rolled back then: instructions
  // already kept and rows already marked done stay, so the results of a failed run are incomplete.
  LayerGroup::status_t Run(const SlidingWindowRequests& requests);

 private:
  LayerGroup::status_t Calculate(const Tensor* tensor, const Roi& doing, uint32_t step, const T4<uint32_t>& split);
  void Load(const Tensor* tensor, const Roi& doing, uint32_t step, uint32_t h_count);
  void Store(const Inst& clone, const Roi& band);
  // Keeps `inst` as the next instruction: in the list, or measured in the record.
  void Keep(const std::shared_ptr<Inst>& inst) {
    if (record_ == nullptr) {
      out_.push_back(inst);
    } else {
      AppendInstBlockUses(group_, *inst, choices_, {tile_.n, 0, tile_.w, tile_.c}, *record_);
    }
  }
  // Dereferences the record, so it may be called in measuring mode only. The use carries the
  // current instruction number; the caller raises the count once all uses of that instruction are
  // in.
  void RecordUse(const Tensor* root, const Roi& region, bool defines, bool reduction) {
    AppendUse(walk_, choices_.sn.h, root, region, defines, reduction, *record_);
  }
  // A tensor missing from the map yields a default region, which callers recognise by Empty() and
  // replace with the region at hand.
  Roi Entry(const LgRoiMap& map, const Tensor* tensor) const {
    const auto it = map.find(tensor);
    return it == map.end() ? Roi() : it->second;
  }

  const SlidingWindowWalk& walk_;
  LayerGroup& group_;
  std::vector<std::shared_ptr<Inst>>& out_;
  const LgRoiMap& touching_;
  const LgRoiMap& using_;
  // The region of each tensor finished so far, read by Run to find what is missing and extended by
  // Calculate and Load. It outlives a single step's recursion, being the caller's map.
  LgRoiMap& done_;
  const layer_group_choices_t& choices_;
  T4<uint32_t> tile_;
  T4<uint32_t> reverse_;
  // When set, instructions are measured into it instead of kept, and made only when measuring
  // needs them.
  Phase2ColumnRecord* record_;
};

LayerGroup::status_t StepGenerator::Run(const SlidingWindowRequests& requests) {
  if (choices_.slide_window == 0) QXDK_INTERNAL_ERROR("invaild choices to call this CodeGen for slide window");
  for (const auto& [tensor, request] : requests) {
    if (request.Empty()) continue;
    const uint32_t step = walk_.HStep(tensor, choices_.sn.h);
    const uint32_t h_count = group_.GetMaxSplitH(tensor, choices_.sn.h);
    T4<uint32_t> split = choices_.sn;
    // The split counts differ between tensors in H alone: the requested H count gives way to the
    // number of H tiles this tensor can really have.
    split.h = h_count;
    const Roi whole = WholeTensorRoi(*tensor);
    Roi doing;
    const auto existing = done_.find(tensor);
    if (existing == done_.end()) {
      const auto used = using_.find(tensor);
      if (used == using_.end()) QXDK_INTERNAL_ERROR("tensor is not used in this iteration but to be calculated?");
      doing = request;
      const Roi& u = used->second;
      if (u.coord.h < request.coord.h && FindInPlaceTensorGroup(tensor, group_.in_place_groups_) == nullptr) {
        // The window reaches back to the start of the first tile the consumers need.
        const int32_t start = static_cast<int32_t>(AlignFloor<uint32_t>(static_cast<uint32_t>(u.coord.h), step));
        // With a step of 16, a use starting at row 20 and a request for rows 40 to 56, start
        // becomes 16 and the 40 rows up to 56 are rounded up to 48, so rows 16 to 64 are made, cut
        // to the tensor's size. Members of an in-place group keep the plain request.
        const int32_t end = request.OuterEndCoord().h;
        doing = WithRows(doing, start, AlignCeil<uint32_t>(static_cast<uint32_t>(end - start), step)).Intersect(whole);
      }
    } else {
      const Roi& e = existing->second;
      // Everything asked for is done already, the usual end of the recursion when several
      // consumers share a tensor.
      if (e.Intersect(request) == request) continue;
      const Roi u = request.Union(e);
      // The window goes on along H alone: a request reaching past the done rows' N, W or C (a
      // consumer whose whole H tile reads channels of another tile than the one the tensor's
      // other consumers use) cannot be met by more rows, so the trial's tiling is refused.
      if (!e.Empty() && (!T4<int32_t>::EqualExceptDirection(u.coord, 1, e.coord) ||
                         !T4<uint32_t>::EqualExceptDirection(u.size, 1, e.size))) {
        return LayerGroup::DIFFERENT_USAGE;
      }
      // The done region may grow at one end only; growth at both would leave two separate pieces
      // after the subtraction. With rows 0 to 32 done and 16 to 48 requested, the union is 0 to 48
      // and rows 32 to 48 remain to be made.
      if (!(u.coord == e.coord) && !(u.OuterEndCoord() == e.OuterEndCoord())) {
        QXDK_INTERNAL_ERROR("using roi include existing roi?");
      }
      doing = SubtractRoi(u, e, true);
    }
    if (doing.Empty()) continue;
    const int32_t doing_end = doing.OuterEndCoord().h;
    // The missing rows must begin on a tile boundary and fill whole tiles, except for a short last
    // tile at the tensor's end. Calculate and Load rely on this when they divide the row by the
    // step exactly.
    if (doing.coord.h % static_cast<int32_t>(step) != 0 ||
        (doing.size.h % step != 0 && doing_end != static_cast<int32_t>(tensor->GetRealDim().h))) {
      QXDK_INTERNAL_ERROR("invaild doing using roi for slide window");
    }
    if (InList(group_.input_tensors_, tensor)) {
      Load(tensor, doing, step, h_count);
    } else {
      const LayerGroup::status_t status = Calculate(tensor, doing, step, split);
      if (status != LayerGroup::SUCCESS) return status;
    }
  }
  return LayerGroup::SUCCESS;
}

LayerGroup::status_t StepGenerator::Calculate(const Tensor* tensor, const Roi& doing, uint32_t step,
                                              const T4<uint32_t>& split) {
  const MarchConfig* march = group_.march_config_;
  const uint32_t real_h = tensor->GetRealDim().h;
  const T4<uint32_t>& reduced = tensor->attributes->reduced_axes;
  // One instruction is made per H tile, the last one cut to what is left: 40 rows with a step of
  // 16 give pieces of 16, 16 and 8.
  for (int32_t h = doing.coord.h; h < doing.OuterEndCoord().h; h += static_cast<int32_t>(step)) {
    const Roi piece = WithRows(doing, h, std::min<uint32_t>(step, real_h - static_cast<uint32_t>(h)));
    T4<uint32_t> index = tile_;
    // For an output reduced along H the row says nothing about which tile is being worked on, so
    // the index of the current H step stays. Otherwise the index follows from the row: row 32 with
    // a step of 16 is tile 2.
    if (reduced.h != 0) {
      if (!InList(group_.output_tensors_, tensor) && !(split.h == 1 && tile_.h == 0)) {
        QXDK_INTERNAL_ERROR(
            "tensor: ", tensor->GetDescription(),
            " is output of reduction inst, and is not the output of layer group, but splitting number is ",
            split.ToShapeString(), " and splitting index is", tile_.ToShapeString());
      }
    } else {
      index.h = DivExactly<uint32_t>(static_cast<uint32_t>(h), step);
    }
    const std::shared_ptr<Inst>& definer = walk_.DefinerOf(tensor);
    RoiInferOptions options;
    options.march_config = march;
    options.align_touching = choices_.aligned_split != 0;
    options.bloat_to_alignment = choices_.aligned_split != 0;
    options.split_count = split;
    options.split_index = index;
    const Roi used = Entry(using_, tensor);
    // The rows come from the piece, while N, W and C come from the tensor's recorded use, so that
    // one instruction covers what all its consumers take.
    const Roi band = used.Empty() ? piece : WithRows(used, piece.coord.h, piece.size.h);
    const std::vector<Roi> bands{band};
    // The result holds one region per operand, inputs first and the output last; touching.back()
    // below is therefore the region the instruction writes.
    const std::vector<Roi> touching = BloatRoisToAlignment(*definer, bands, options);
    if (touching.size() != definer->GetInputOutputNumber()) {
      QXDK_INTERNAL_ERROR("the number of touching roi and operands are not equal?");
    }
    // Without aligned splitting nothing may be widened, so an output region that differs from the
    // band refuses the tiling instead of computing extra rows.
    if (choices_.aligned_split == 0 && !(touching.back() == band)) return LayerGroup::CALCULATE_WRONG;
    const LayerGroup::status_t status = group_.CheckInstRoiLimits(touching, *definer);
    if (status != LayerGroup::SUCCESS) return status;
    // The same options serve both queries, so this must come after the touching regions are taken:
    // they describe what the instruction accesses, the regions asked for next what it really needs
    // from its inputs.
    options.align_touching = false;
    const std::vector<Roi> using_rois = definer->AlignTouchingRois(bands, options);
    if (using_rois.size() != definer->GetInputOutputNumber()) {
      QXDK_INTERNAL_ERROR("the number of using roi and operands are not equal?");
    }

    // The widest inputs first, each input's width asked once rather than at every comparison (and
    // not at all for a single input, which has nothing to be ordered against).
    // An instruction has a few inputs: a stable insertion sort orders them in place, with their
    // widths beside them on the stack.
    const size_t input_count = definer->inputs.size();
    const bool ordered = input_count > 1;
    std::array<uint32_t, 8> few_widths{};
    std::vector<uint32_t> many_widths(input_count > few_widths.size() ? input_count : 0);
    uint32_t* widths = many_widths.empty() ? few_widths.data() : many_widths.data();
    SlidingWindowRequests inputs;
    inputs.reserve(input_count);
    for (size_t k = 0; k < input_count; ++k) {
      Roi r = using_rois[k];
      // The request is widened to the input's own H tiles before it is passed on, since Run
      // rejects missing rows that do not start on a tile boundary.
      group_.ExpandRoiToHTilesOfStep(definer->inputs[k].get(), r, walk_.HStep(definer->inputs[k].get(), choices_.sn.h),
                                     using_);
      const uint32_t units = ordered ? TensorBlockUnits(*definer->inputs[k], *march) : 0;
      size_t at = k;
      inputs.emplace_back();
      // The strict comparison keeps inputs of equal width in operand order: widths 2, 5, 2 end as
      // 5, 2, 2 with the first input still ahead of the third.
      for (; at > 0 && widths[at - 1] < units; --at) {
        widths[at] = widths[at - 1];
        inputs[at] = inputs[at - 1];
      }
      widths[at] = units;
      inputs[at] = std::make_pair(definer->inputs[k].get(), r);
    }
    // The inputs must be complete before this instruction is kept, because the order of the list
    // is the order of generation. The copied generator works on the same done map, which the later
    // pieces of this loop then see.
    const LayerGroup::status_t inner = StepGenerator(*this).Run(inputs);
    if (inner != LayerGroup::SUCCESS) return inner;

    const Roi touched = Entry(touching_, tensor);
    // The child tensor spans the written rows but takes N, W and C from the recorded touching
    // region, so it can be larger than the band in those axes.
    const Roi child_region = WithRows(touched.Empty() ? band : touched, touching.back().coord.h, touching.back().size.h)
                                 .Intersect(WholeTensorRoi(*tensor));
    // The transformation below works on an actual copy of the definer, so a group that needs it
    // cannot take the measuring shortcut.
    const bool transforms = (group_.flags_ & kLgFlagGlobalPooling) != 0 && !march->skip_reduction_transform;
    // A copy of the definer would touch what the definer's own regions above say: a root's rows
    // cut at the H index of the band (or a reduction's step), with the written rows non-empty.
    // Only such copies are measured without being made.
    const bool reduction = definer->IsLargeGlobalPooling();
    const bool measured = record_ != nullptr && !transforms && tensor->GetParent() == nullptr &&
                          (reduced.h == 0 || reduction) && !touching.back().Empty();
    std::shared_ptr<Inst> clone;
    if (!measured) {
      std::shared_ptr<Tensor> child = walk_.SharedOf(tensor)->CreateChild(child_region);
      clone = definer->Clone();
      clone->SetOutput(child);
      // Names are built only for a walk that asks for them, which spares the string work when many
      // tilings are tried.
      if (walk_.named()) {
        const uint32_t h_count = split.h;
        const std::string h_part =
            h_count > 1 ? "_H" + std::to_string(index.h) + "/" + std::to_string(h_count) : std::string();
        const std::string suffix = Suffix(choices_.sn, index, h_part);
        child->name = tensor->name + suffix;
        clone->name = definer->name + suffix;
      }
      clone->SetOutputWrittenRoi(touching.back(), band);
      clone->split_count = split;
      clone->split_index = index;
    }

    // A reduction's result is finished at the last tile along its reduced axes. With 4 tiles along
    // H, index 3 is final, or index 0 if the axis runs in reverse; earlier pieces are neither
    // marked done nor stored.
    bool final_piece = true;
    if (!(reduced == T4<uint32_t>(0, 0, 0, 0))) {
      const T4<uint32_t>& real = tensor->GetRealDim();
      for (uint32_t d = 0; d < 4; ++d) {
        if (real.dim(d) != 1) continue;
        const uint32_t last = reverse_.dim(d) != 0 ? 0 : split.dim(d) - 1;
        if (index.dim(d) != last) final_piece = false;
      }
    }
    if (transforms) group_.TransformBeforeCodegen(clone, nullptr, split, index, reverse_);
    // Marking an unfinished reduction as done would make Run skip the tiles that still have to be
    // added to it.
    if (final_piece) RecordDoneRoi(tensor, band, done_);
    if (measured) {
      // The uses follow operand order and share one instruction number, the same layout
      // AppendInstBlockUses gives for an instruction that was really made.
      for (size_t k = 0; k < definer->inputs.size(); ++k) {
        RecordUse(definer->inputs[k]->GetParentOrSelf(), touching[k], false, false);
      }
      if (definer->outputs.size() != 1) QXDK_INTERNAL_ERROR();
      RecordUse(tensor, touching.back(), true, reduction);
      ++record_->count;
    } else {
      Keep(clone);
    }
    const bool filter_output = tensor->attributes->is_filter_output && IsSecondGenerationMarch(march->march);
    if (InList(group_.output_tensors_, tensor) && !group_.ContainsTensor(tensor) && final_piece && !filter_output) {
      if (measured) {
        // The copy's output would sit at the child region's place in the root.
        const T4<int32_t> offset = walk_.SharedOf(tensor)->root_offset + child_region.coord;
        // The store counts as an instruction of its own, after the one that computes the rows, and
        // takes no number when alignment leaves nothing to store. This must agree with Store, or
        // the numbering would drift from the generated list.
        if (const std::optional<Roi> stored = StoredRegion(*tensor, offset, band)) {
          RecordUse(tensor, *stored, false, false);
          ++record_->count;
        }
      } else {
        Store(*clone, band);
      }
    }
  }
  return LayerGroup::SUCCESS;
}

// Called right after the clone was kept, so the store follows the instruction that produces its
// data.
void StepGenerator::Store(const Inst& clone, const Roi& band) {
  const std::shared_ptr<Tensor>& output = clone.outputs.at(0);
  const std::optional<Roi> stored = StoredRegion(*output, output->root_offset, band);
  if (!stored.has_value()) return;
  auto store = std::make_shared<StoreInst>(walk_.named() ? "store_" + output->name : std::string(), output);
  store->SetOutputWrittenRoi(*stored);
  Keep(store);
}

// Unlike Calculate, brings in all missing rows with a single load, however many H tiles they span.
void StepGenerator::Load(const Tensor* tensor, const Roi& doing, uint32_t step, uint32_t h_count) {
  const Roi whole = WholeTensorRoi(*tensor);
  // The two tile numbers serve the name alone. Rows 16 to 60 with a step of 16 are tiles 1 to 3,
  // giving "_H(1to3)/4" when there are 4 tiles.
  const uint32_t first = DivExactly<uint32_t>(static_cast<uint32_t>(doing.coord.h), step);
  const uint32_t last = AlignCeil<uint32_t>(static_cast<uint32_t>(doing.OuterEndCoord().h), step) / step - 1;
  std::string suffix;
  if (walk_.named()) {
    std::string h_part;
    if (h_count > 1) {
      h_part = first < last
                   ? "_H(" + std::to_string(first) + "to" + std::to_string(last) + ")/" + std::to_string(h_count)
                   : "_H" + std::to_string(first) + "/" + std::to_string(h_count);
    }
    suffix = Suffix(choices_.sn, tile_, h_part);
  }
  const std::shared_ptr<Tensor>& shared = walk_.SharedOf(tensor);
  // A load of the child at `region` writing `written`; measured without being made unless an
  // empty written region leaves the load's extent to its child.
  const auto load_of = [&](const Roi& region, const Roi& written, const char* child_suffix) {
    if (record_ != nullptr && !written.Empty()) {
      RecordUse(tensor->GetParentOrSelf(), written, true, false);
      ++record_->count;
      return;
    }
    std::shared_ptr<Tensor> child = shared->CreateChild(region);
    if (walk_.named() && child_suffix != nullptr) child->name = tensor->name + suffix + child_suffix;
    auto load = MakeLoadInst(walk_.named() ? "load_" + tensor->name + suffix : std::string(), child);
    load->SetOutputWrittenRoi(written);
    if (tensor == group_.kept_input_) load->is_group_io = 1;
    Keep(load);
  };
  // Such a tensor is loaded whole, and marking it done makes Run skip later requests for it.
  if (tensor->attributes->special_region_id != 255) {
    if (tensor->IsSramNeeded()) QXDK_INTERNAL_ERROR("tensor using special region is marked sram needed?");
    const T4<int32_t> end = doing.OuterEndCoord();
    const T4<uint32_t>& real = tensor->GetRealDim();
    for (uint32_t d = 0; d < 4; ++d) {
      if (end.dim(d) > static_cast<int32_t>(real.dim(d))) QXDK_INTERNAL_ERROR("can not exceed root real dim");
    }
    if (!(doing == whole)) QXDK_INTERNAL_ERROR("currently assuming tensor in special region always use full roi");
    load_of(whole, whole, nullptr);
    RecordDoneRoi(tensor, doing, done_);
    return;
  }
  // Nothing is marked done here, so a later request comes back to this point and again produces no
  // load.
  if (!tensor->IsSramNeeded()) return;
  // The data is in SRAM from the start, so the whole tensor counts as done without a load. A
  // tensor on the prefree list goes on to be loaded like any other.
  if (walk_.PlacedAtBeginning(tensor) && !InList(group_.prefree_tensors_, tensor)) {
    RecordDoneRoi(tensor, whole, done_);
    return;
  }
  const Roi touched = Entry(touching_, tensor);
  Roi window = (touched.Empty() ? doing : WithRows(touched, doing.coord.h, doing.size.h)).Intersect(whole);
  // Replaces the window even if few rows were requested; the whole tensor is then marked done, so
  // it is loaded once.
  if (group_.complete_in_sram_.count(tensor) != 0) window = whole;
  if (window.Empty()) QXDK_INTERNAL_ERROR("touching ROI should not be empty, modify other code to avoid this");
  if (tensor->GetTensorType() == kTensorSramBuffer) {
    load_of(window, window, nullptr);
    RecordDoneRoi(tensor, window, done_);
    return;
  }
  // The load is widened to the alignment, but only the window is marked done. With an alignment of
  // 8, a window of rows 20 to 40 loads rows 16 to 40 and records 20 to 40, so the extra rows never
  // pass for requested ones.
  const Roi aligned = window.AlignOutward(tensor->attributes->min_loadstore_alignment).Intersect(whole);
  load_of(aligned, aligned, "_before_clip");
  RecordDoneRoi(tensor, window, done_);
}

}  // namespace

// Indexes the group's operands and definers once so that lookups need no search through the
// instructions. The maps hold the addresses of shared pointers inside the group, so the
// instruction list and its operand lists must not change while the walk is in use.
SlidingWindowWalk::SlidingWindowWalk(const LayerGroup& group, bool named) : group_(group), named_(named) {
  for (const auto& inst : group.insts_) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const std::shared_ptr<Tensor>& operand =
          i < inst->inputs.size() ? inst->inputs[i] : inst->outputs[i - inst->inputs.size()];
      operands_.try_emplace(operand.get(), &operand);
    }
    for (const auto& output : inst->outputs) {
      auto& [definer, count] = definers_[output.get()];
      definer = &inst;
      // The count lets DefinerOf reject a tensor written by several instructions; the stored
      // definer alone would be just the last one seen.
      ++count;
    }
  }
}

const std::shared_ptr<Tensor>& SlidingWindowWalk::SharedOf(const Tensor* tensor) const {
  const auto it = operands_.find(tensor);
  if (it == operands_.end()) QXDK_INTERNAL_ERROR();
  return *it->second;
}

// Stops with an error for a tensor that nothing in the group defines as well as for one with
// several definers, so it must not be asked about group inputs without one.
const std::shared_ptr<Inst>& SlidingWindowWalk::DefinerOf(const Tensor* tensor) const {
  const auto it = definers_.find(tensor);
  if (it == definers_.end() || it->second.second != 1) QXDK_INTERNAL_ERROR("More than one definer?");
  return *it->second.first;
}

bool SlidingWindowWalk::PlacedAtBeginning(const Tensor* tensor) const {
  // Computed at the first question and kept for the walk's lifetime; allocations added to the
  // group's beginning afterwards are not noticed.
  if (!placed_.has_value()) placed_ = group_.begin_allocation_->ComputeAllocatedDims();
  return placed_->count(tensor) != 0;
}

// The general way to measure an instruction that exists, used where the uses cannot be derived
// from the definer's regions alone. It adds the uses of all operands under one number and then
// raises the count by one.
void AppendInstBlockUses(const LayerGroup& group, const Inst& inst, const layer_group_choices_t& choices,
                         const T4<uint32_t>& tile_index, Phase2ColumnRecord& record) {
  const std::vector<std::vector<uint32_t>> blocks = group.SplitRoisByHTile(inst, choices, tile_index);
  const bool store_form = inst.GetType() == STORE && inst.inputs.size() == 1;
  if (blocks.size() != inst.GetInputOutputNumber() || !(inst.outputs.size() == 1 || store_form)) {
    QXDK_INTERNAL_ERROR();
  }
  const bool reduction = inst.IsLargeGlobalPooling();
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    const Tensor* root = inst.GetInputOutput(i)->GetParentOrSelf();
    const bool defines = i >= inst.inputs.size();
    const std::vector<uint32_t>& list = blocks[i];
    // An operand that meets no block still leaves an empty use, as AppendUse does.
    if (list.empty()) record.uses.push_back({root, 0, 0, record.count, defines, reduction});
    // Each run of consecutive blocks becomes one use.
    for (size_t at = 0; at < list.size();) {
      // Blocks 2, 3, 4 and 7 become two uses, 2 to 5 and 7 to 8 with the ends excluded, both under
      // the same instruction number.
      size_t next = at + 1;
      while (next < list.size() && list[next] == list[next - 1] + 1) ++next;
      record.uses.push_back({root, list[at], list[next - 1] + 1, record.count, defines, reduction});
      at = next;
    }
  }
  ++record.count;
}

uint32_t SlidingWindowWalk::HStep(const Tensor* tensor, uint32_t requested) const {
  // The id picks the slot: a group's tensors have consecutive ids, which take consecutive slots.
  KnownStep& recent = recent_[tensor->id % recent_.size()];
  // Tensor and requested count are both compared, so two tensors falling on one slot merely
  // displace each other and cost a search. The lookup writes its caches although it is const, so a
  // walk must not be shared between threads without a lock.
  if (recent.tensor == tensor && recent.requested == requested) return recent.step;
  recent = {tensor, requested, SearchedHStep(tensor, requested)};
  return recent.step;
}

uint32_t SlidingWindowWalk::SearchedHStep(const Tensor* tensor, uint32_t requested) const {
  // Orders by tensor address and then by requested count. std::less is used because the built-in
  // comparison of unrelated pointers has no guaranteed order, and the binary search needs one.
  const auto before = [](const KnownStep& known, const std::pair<const Tensor*, uint32_t>& key) {
    return known.tensor != key.first ? std::less<const Tensor*>()(known.tensor, key.first)
                                     : known.requested < key.second;
  };
  const auto at = std::lower_bound(steps_.begin(), steps_.end(), std::make_pair(tensor, requested), before);
  if (at != steps_.end() && at->tensor == tensor && at->requested == requested) return at->step;
  const uint32_t step = group_.GetHStep(tensor, requested);
  // Inserting at the position found keeps the list sorted for the next search. The step is taken
  // from the group once per key, so it must not change during the walk's life.
  steps_.insert(at, {tensor, requested, step});
  return step;
}

LayerGroup::status_t GenerateSlidingWindowStep(LayerGroup& group, std::vector<std::shared_ptr<Inst>>& out,
                                               const SlidingWindowRequests& requests, const LgRoiMap& touching,
                                               const LgRoiMap& using_rois, LgRoiMap& done,
                                               const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                               const T4<uint32_t>& reverse_axes, const SlidingWindowWalk* walk) {
  // Without a walk, a named one is built for this call alone and its indexes and cached steps are
  // lost afterwards; callers generating many steps of one group save that work by passing theirs,
  // which also decides whether names are made.
  if (walk == nullptr) {
    const SlidingWindowWalk own(group, true);
    return StepGenerator(own, group, out, touching, using_rois, done, choices, tile_index, reverse_axes).Run(requests);
  }
  return StepGenerator(*walk, group, out, touching, using_rois, done, choices, tile_index, reverse_axes).Run(requests);
}

LayerGroup::status_t RecordSlidingWindowStep(LayerGroup& group, Phase2ColumnRecord& record,
                                             const SlidingWindowRequests& requests, const LgRoiMap& touching,
                                             const LgRoiMap& using_rois, LgRoiMap& done,
                                             const layer_group_choices_t& choices, const T4<uint32_t>& tile_index,
                                             const SlidingWindowWalk& walk) {
  // The generator needs a list to refer to, but with a record set Keep measures instead of
  // appending, so this one stays empty. The zero reverse axes make the highest index the final
  // piece of a reduction.
  std::vector<std::shared_ptr<Inst>> none;
  return StepGenerator(walk, group, none, touching, using_rois, done, choices, tile_index, {0, 0, 0, 0}, &record)
      .Run(requests);
}

}  // namespace qxdk
