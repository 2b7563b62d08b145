// Compiler::SplitInputSegments: with --split-by-input-dims every instruction gets the first
// input part in which the model-input rows it depends on have arrived, and every segment is cut
// into pieces of one part each, ordered by part, with a nop segment for every part left empty;
// without the option every segment only records that each model input is available whole.
#include "compiler/codegen/input_split_segments.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/input_kind_tensors.h"
#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/roi_infer_options.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/critical_ranges.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using RegionList = std::vector<std::pair<Tensor*, Roi>>;

// Goes up one level; a tensor without a parent is its own root. Dependences and input regions are
// kept per root, so views of the same memory meet in one entry.
Tensor* RootOf(const Tensor& tensor) {
  Tensor* parent = tensor.GetParent();
  return parent != nullptr ? parent : const_cast<Tensor*>(&tensor);
}

// Regions from the touching inference may be empty; an empty region meets nothing.
uint64_t OverlapVolume(const Roi& a, const Roi& b) {
  if (a.Empty() || b.Empty()) return 0;
  const Roi common = a.Intersect(b);
  return uint64_t{common.size.n} * common.size.h * common.size.w * common.size.c;
}

// The region from the origin to the real dimensions of the tensor.
Roi WholeOf(const Tensor& root) { return Roi(T4<int32_t>(0, 0, 0, 0), root.GetRealDim()); }

// The working state of one run of the step.
class InputSplit {
 public:
  /// `order`: the instructions of all segments in segment order.
  InputSplit(Compiler& compiler, InstList order, std::vector<Tensor*> model_inputs)
      : compiler_(compiler),
        march_(*compiler.march_config),
        model_inputs_(std::move(model_inputs)),
        order_(std::move(order)) {}

  // The outer index of the argument is the input and the inner one the part. Each step uses what
  // the earlier ones left in the members: dependences need the relations, needed regions need the
  // dependences, and cutting needs the final part of every instruction.
  void Run(std::vector<std::vector<T4<uint32_t>>> required) {
    required_ = std::move(required);
    // With two splits, parts 0 and 1 are the given dimensions and part 2 stands for the whole
    // inputs, so part numbers run from 0 to parts_ inclusive.
    parts_ = static_cast<uint32_t>(required_.empty() ? 0 : required_[0].size());
    BuildOrder();
    BuildRelations();
    BuildDependences();
    BuildNeededRegions();
    ChooseFirstParts();
    PropagateParts();
    std::vector<CodegenState> pieces = CutPieces();
    DropIdleTransfers(pieces, graph_);
    AddNopSegments(pieces, /*after_drop=*/true);
    PieceOf piece_of(graph_);
    // Built after the second round of nop segments, when those nops are already in the graph.
    const std::vector<std::vector<Inst*>> extras = CollectPieceTransfers(pieces, graph_, piece_of);
    InsertPieceTransfers(pieces, extras, graph_, piece_of, march_);
    Finish(pieces);
  }

 private:
  // Makes one CPU flag per instruction, in the same segment order as order_. It has to run while
  // the compiler still holds its segments, because CutPieces moves them out.
  void BuildOrder() {
    std::vector<bool> cpu;
    cpu.reserve(order_.size());
    for (const CodegenState& segment : compiler_.segments)
      cpu.insert(cpu.end(), segment.insts.size(), segment.IsCpuSegment());
    graph_.AddModelInsts(order_, cpu);
  }

  // Records for each root tensor which instructions produce it and which stores read it. A first
  // pass finds the range of root ids and an upper bound on their number, so the table can be
  // prepared before it is filled.
  void BuildRelations() {
    int64_t min_id = std::numeric_limits<int64_t>::max();
    int64_t max_id = std::numeric_limits<int64_t>::min();
    size_t references = 0;
    for (Inst* inst : graph_.nodes) {
      for (uint32_t t = 0; t < inst->GetInputOutputNumber(); ++t) {
        const int64_t id = RootOf(*inst->GetInputOutput(t))->id;
        min_id = std::min(min_id, id);
        max_id = std::max(max_id, id);
      }
      references += inst->GetInputOutputNumber();
    }
    graph_.PrepareRoots(min_id, max_id, references);
    // Nodes are visited in instruction order, which keeps both lists ascending; the early break in
    // BuildDependences relies on that.
    for (uint32_t node = 0; node < graph_.nodes.size(); ++node) {
      Inst* inst = graph_.nodes[node];
      const bool store = inst->GetType() == STORE;
      for (const std::shared_ptr<Tensor>& input : inst->inputs) {
        // Asking for the entry creates it, so an input that nothing produces still has one, and
        // the later lookup for inputs finds an empty producer list instead of failing.
        RootUses& uses = graph_.UsesOf(*RootOf(*input));
        if (store) uses.store_readers.push_back(inst);
      }
      for (const std::shared_ptr<Tensor>& output : inst->outputs)
        graph_.UsesOf(*RootOf(*output)).producers.push_back(node);
    }
  }

  // Links an instruction to the earlier ones whose written region overlaps a region it touches of
  // the same root. Sharing a tensor without overlap makes no dependence.
  void BuildDependences() {
    const size_t count = order_.size();
    std::vector<Roi> written;
    written.reserve(count);
    // Computed once up front, because a producer's written region is compared with those of many
    // consumers.
    for (const std::shared_ptr<Inst>& inst : order_) written.push_back(inst->GetOutputWrittenRoi());
    own_regions_.resize(count);
    // The instruction that last took a node as a predecessor: a node is added to a list once.
    std::vector<uint32_t> taken_by(count, InputSplitGraph::kNoPosition);
    for (uint32_t i = 0; i < count; ++i) {
      const Inst& inst = *order_[i];
      const TouchedRois touched = CollectTouchedRoisByTensor(march_, inst);
      std::vector<uint32_t>& predecessors = graph_.predecessors[i];
      auto consider = [&](const Tensor* root, const std::vector<uint32_t>& candidates) {
        auto regions = touched.find(const_cast<Tensor*>(root));
        // A root named by the instruction must show up in its touched regions; a gap here would
        // silently lose a dependence.
        if (regions == touched.end()) QXDK_INTERNAL_ERROR();
        for (const Roi& region : regions->second) {
          for (uint32_t node : candidates) {
            // The candidate lists follow the instruction order: none after this one can be earlier.
            if (node >= i) break;
            if (taken_by[node] == i || OverlapVolume(written[node], region) == 0) continue;
            taken_by[node] = i;
            predecessors.push_back(node);
            graph_.successors[node].push_back(i);
          }
        }
      };
      if (inst.GetType() == LOAD) {
        // A load reads what earlier stores wrote into DDR.
        for (const std::shared_ptr<Tensor>& output : inst.outputs) {
          const Tensor* root = RootOf(*output);
          const RootUses* uses = graph_.FindUses(*root);
          if (uses == nullptr || uses->store_readers.empty()) continue;
          std::vector<uint32_t> stores;
          stores.reserve(uses->store_readers.size());
          for (const Inst* store : uses->store_readers) stores.push_back(graph_.NodeOf(*store));
          consider(root, stores);
        }
      } else {
        for (const std::shared_ptr<Tensor>& input : inst.inputs) {
          const Tensor* root = RootOf(*input);
          const RootUses* uses = graph_.FindUses(*root);
          if (uses == nullptr) QXDK_INTERNAL_ERROR();
          consider(root, uses->producers);
        }
      }
      // Predecessors were gathered tensor by tensor, so they are put into instruction order here.
      // The successor lists need no sort, as they grow with i.
      std::stable_sort(predecessors.begin(), predecessors.end());
      // What the instruction itself reads of the model inputs.
      RegionList& own = own_regions_[i];
      // Covers inputs and outputs alike, as a load has the model input on one side or the other of
      // its tensors.
      for (uint32_t t = 0; t < inst.GetInputOutputNumber(); ++t) {
        Tensor* root = RootOf(*inst.GetInputOutput(t));
        if (!root->IsModelInput()) continue;
        auto regions = touched.find(root);
        if (regions == touched.end()) continue;
        for (const Roi& region : regions->second) {
          if (!region.Empty()) Merge(own, root, region);
        }
      }
    }
  }

  // Keeps one entry per root by growing its region to the union. Views must be resolved to their
  // root before the call, or the same memory would get several entries.
  static void Merge(RegionList& list, Tensor* root, const Roi& region) {
    if (!root->IsRoot()) QXDK_INTERNAL_ERROR();
    for (auto& [tensor, roi] : list) {
      if (tensor == root) {
        roi = roi.Union(region);
        return;
      }
    }
    list.emplace_back(root, region);
  }

  // The needed regions of an instruction are its own and those of all its predecessors. Along a
  // chain most instructions read nothing of the inputs themselves and have one predecessor: they
  // share its list instead of copying it.
  void BuildNeededRegions() {
    const size_t count = order_.size();
    needed_index_.assign(count, 0);
    needed_lists_.assign(1, RegionList{});  // list 0: nothing needed
    for (uint32_t i = 0; i < count; ++i) {
      const std::vector<uint32_t>& predecessors = graph_.predecessors[i];
      // A predecessor always comes earlier, so its list is complete when it is used; otherwise an
      // unset index would read as "nothing needed".
      for (uint32_t predecessor : predecessors) {
        if (predecessor >= i) QXDK_INTERNAL_ERROR();
      }
      if (own_regions_[i].empty()) {
        // Equal indices mean the very same list. Lists with equal content but different indices
        // are merged into a new one.
        const bool one_list = std::all_of(predecessors.begin(), predecessors.end(), [&](uint32_t p) {
          return needed_index_[p] == needed_index_[predecessors.front()];
        });
        // For example, if instruction 4 reads no input and its predecessors 2 and 3 both use list
        // 1, it uses list 1 as well. Without predecessors it gets the empty list 0.
        if (predecessors.empty() || one_list) {
          needed_index_[i] = predecessors.empty() ? 0 : needed_index_[predecessors.front()];
          continue;
        }
      }
      // The own regions are moved out, as they are not needed again; the list is then complete
      // before it is added to needed_lists_, so no reference into that vector is held while it
      // grows.
      RegionList list = std::move(own_regions_[i]);
      for (uint32_t predecessor : predecessors) {
        for (const auto& [root, region] : needed_lists_[needed_index_[predecessor]]) Merge(list, root, region);
      }
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first->GetInputIndex() < b.first->GetInputIndex();
      });
      needed_index_[i] = static_cast<uint32_t>(needed_lists_.size());
      needed_lists_.push_back(std::move(list));
    }
    own_regions_.clear();
    own_regions_.shrink_to_fit();
  }

  const RegionList& NeededOf(size_t i) const { return needed_lists_[needed_index_[i]]; }

  // Picks the lowest part whose dimensions cover the needed regions. With parts of 100 and 200
  // rows, a region ending at row 150 gets part 1, and one ending at row 300 gets part 2, the whole
  // input.
  void ChooseFirstParts() {
    part_.assign(order_.size(), 0);
    // Without splits part 0 is already the whole input, so the zeros stand.
    if (parts_ == 0) return;
    for (size_t i = 0; i < order_.size(); ++i) {
      // Starts at the last part, which remains if no split fits. An instruction that needs nothing
      // of the inputs fits at once and gets part 0.
      uint32_t part = parts_;
      for (uint32_t s = 0; s < parts_ && part == parts_; ++s) {
        bool fits = true;
        for (const auto& [root, region] : NeededOf(i)) {
          const int32_t input = root->GetInputIndex();
          if (input < 0 || static_cast<size_t>(input) >= required_.size()) QXDK_INTERNAL_ERROR();
          const T4<uint32_t>& available = required_[input].at(s);
          const T4<int32_t> end = region.OuterEndCoord();
          // Available data starts at the origin, so comparing the end coordinate in all four
          // dimensions is enough.
          for (uint32_t d = 0; d < 4 && fits; ++d) fits = end.dim(d) <= static_cast<int64_t>(available.dim(d));
          if (!fits) break;
        }
        if (fits) part = s;
      }
      part_[i] = part;
    }
  }

  // Raises parts until no instruction is earlier than one it depends on and the members of a group
  // share one part. Parts grow and are bounded by parts_, so the loop ends.
  void PropagateParts() {
    // Chains of instructions that must share a part, each a group of nodes.
    const RawCriticalRanges links = FindCriticalRanges(march_, order_.cbegin(), order_.cend(), 1);
    std::vector<uint32_t> link(order_.size(), InputSplitGraph::kNoPosition);
    // Turns iterator pairs into positions, leaving kNoPosition where no link starts.
    for (const auto& [from, to] : links) {
      link[static_cast<size_t>(from - order_.cbegin())] = static_cast<uint32_t>(to - order_.cbegin());
    }
    std::vector<int32_t> group_of(order_.size(), -1);
    std::vector<std::vector<uint32_t>> groups;
    std::vector<bool> visited(order_.size(), false);
    for (uint32_t i = 0; i < order_.size(); ++i) {
      if (visited[i]) continue;
      visited[i] = true;
      std::vector<uint32_t> group;
      const int32_t id = static_cast<int32_t>(groups.size());
      // Follows the links from the first unvisited instruction: links 2 to 5 and 5 to 7 make one
      // group of 5, 7 and 2. Marking 5 and 7 as visited stops them from starting groups of their
      // own.
      for (uint32_t next = link[i]; next != InputSplitGraph::kNoPosition; next = link[next]) {
        visited[next] = true;
        group.push_back(next);
        group_of[next] = id;
      }
      // An instruction without a link keeps group -1 and is governed by its dependences alone.
      if (group.empty()) continue;
      group.push_back(i);
      group_of[i] = id;
      groups.push_back(std::move(group));
    }

    // Smallest position first; an instruction raised again goes back in.
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> work;
    // Everything starts in the queue, and the flag prevents a node from being queued twice.
    std::vector<bool> queued(order_.size(), true);
    for (uint32_t i = 0; i < order_.size(); ++i) work.push(i);
    auto requeue = [&](uint32_t node) {
      if (queued[node]) return;
      queued[node] = true;
      work.push(node);
    };
    while (!work.empty()) {
      const uint32_t i = work.top();
      work.pop();
      queued[i] = false;
      if (group_of[i] >= 0) {
        const std::vector<uint32_t>& members = groups[group_of[i]];
        // Takes the highest part in the group, then lifts the others to it. This may raise a
        // member earlier than i, which is why raised nodes are queued again for their successors.
        for (uint32_t member : members) part_[i] = std::max(part_[i], part_[member]);
        for (uint32_t member : members) {
          if (part_[member] < part_[i]) {
            part_[member] = part_[i];
            requeue(member);
          }
        }
      }
      for (uint32_t successor : graph_.successors[i]) {
        if (successor <= i) QXDK_INTERNAL_ERROR();
        // A result cannot exist before its sources: if instruction 3 is in part 2 and its
        // successor 8 in part 0, 8 moves to part 2 and is queued.
        if (part_[successor] < part_[i]) {
          part_[successor] = part_[i];
          requeue(successor);
        }
      }
    }
  }

  // Gives one region per model input, also for inputs the piece does not read. The part equal to
  // parts_ gets the whole input, the others their split dimensions from the origin.
  RegionList RegionsOfPart(uint32_t part) const {
    if (part > parts_) QXDK_INTERNAL_ERROR();
    RegionList regions;
    regions.reserve(model_inputs_.size());
    for (Tensor* input : model_inputs_) {
      const int32_t index = input->GetInputIndex();
      if (index < 0 || static_cast<size_t>(index) >= required_.size()) QXDK_INTERNAL_ERROR();
      regions.emplace_back(input,
                           part < parts_ ? Roi(T4<int32_t>(0, 0, 0, 0), required_[index].at(part)) : WholeOf(*input));
    }
    return regions;
  }

  // Works for instructions of the model; a nop made by this step has no position and fails in
  // PositionOf.
  uint32_t PartOf(const Inst& inst) const { return part_[graph_.PositionOf(inst)]; }

  // Takes the segments out of the compiler, cuts each where the part changes and returns the
  // pieces sorted by part. Until Finish puts the result back, the compiler has no segments.
  std::vector<CodegenState> CutPieces() {
    std::vector<CodegenState> sources = std::move(compiler_.segments);
    compiler_.segments.clear();
    std::vector<CodegenState> pieces;
    pieces.reserve(sources.size() + parts_ + 1);
    used_.assign(parts_ + 1, false);
    size_t start = 0;  // the position of the segment's first instruction
    for (CodegenState& source : sources) {
      InstList insts = std::move(source.insts);
      source.insts.clear();
      if (insts.empty()) QXDK_INTERNAL_ERROR("Empty segment?");
      // The segment's share of part_; this lookup by offset works because order_ was built from
      // the segments in the same sequence.
      std::vector<uint32_t> parts(part_.begin() + static_cast<std::ptrdiff_t>(start),
                                  part_.begin() + static_cast<std::ptrdiff_t>(start + insts.size()));
      start += insts.size();
      // A segment's instructions are in position order; most already are in part order too.
      if (!std::is_sorted(parts.begin(), parts.end())) {
        // Sorting uses the part first and the position second, so instructions of the same part
        // keep their relative order. Dependences hold, since a predecessor never has a later part
        // than its successor.
        InstRanks part_ranks;
        InstRanks position_ranks;
        part_ranks.reserve(insts.size());
        position_ranks.reserve(insts.size());
        for (const std::shared_ptr<Inst>& inst : insts) {
          part_ranks.emplace(inst.get(), PartOf(*inst));
          position_ranks.emplace(inst.get(), graph_.PositionOf(*inst));
        }
        SortInstsByRanks(insts, part_ranks, position_ranks);
        for (size_t k = 0; k < insts.size(); ++k) parts[k] = PartOf(*insts[k]);
      }
      // The instructions were moved out of the source, so this copies its remaining settings into
      // an empty piece; the same copy starts each further piece.
      CodegenState piece = source;
      uint32_t part = 0;
      // Parts 0 0 1 1 1 give two pieces of 2 and 3 instructions. Parts 0 0 1 give one piece with
      // part 1, because the last instruction joins the open piece and raises its part.
      for (size_t k = 0; k + 1 < insts.size(); ++k) {
        if (k > 0 && parts[k] != parts[k - 1]) {
          // After the sort parts cannot fall, so a drop means that the ranks and parts disagree.
          if (parts[k] < parts[k - 1]) QXDK_INTERNAL_ERROR();
          ClosePiece(piece, part, pieces);
          piece = source;
        }
        piece.insts.push_back(std::move(insts[k]));
        part = std::max(part, parts[k]);
      }
      // The last instruction never opens a piece of its own.
      piece.insts.push_back(std::move(insts.back()));
      // The piece must wait for the highest part among its instructions, so the last one counts
      // even where it differs from the rest.
      part = std::max(part, parts.back());
      ClosePiece(piece, part, pieces);
    }
    AddNopSegments(pieces, /*after_drop=*/false);
    // Indices are set before the sort and again after it, so that they match the final places in
    // the list.
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i].index = static_cast<uint32_t>(i);
    SortSegmentsByPart(pieces);
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i].index = static_cast<uint32_t>(i);
    return pieces;
  }

  // Stores the finished piece by moving it, so the caller has to assign a fresh copy before
  // filling it again. Marking the part as used tells the first AddNopSegments which parts still
  // lack a segment.
  void ClosePiece(CodegenState& piece, uint32_t part, std::vector<CodegenState>& pieces) {
    if (piece.insts.empty() || part > parts_) QXDK_INTERNAL_ERROR();
    used_[part] = true;
    piece.input_regions = RegionsOfPart(part);
    piece.part_index = static_cast<int32_t>(part);
    pieces.push_back(std::move(piece));
  }

  // Before the transfers are dropped a nop goes in front of the first piece of its part or a
  // later one; afterwards in front of the first piece of a later part.
  void AddNopSegments(std::vector<CodegenState>& pieces, bool after_drop) {
    std::vector<bool> present(parts_ + 1, false);
    if (after_drop) {
      for (const CodegenState& piece : pieces) present.at(static_cast<uint32_t>(piece.part_index)) = true;
    } else {
      present = used_;
    }
    // Parts are handled in ascending order, and a part with no later piece goes to the end. With
    // pieces of parts 0 and 2 and parts_ at 3, part 1 lands between them and part 3 at the end.
    for (uint32_t k = 0; k <= parts_; ++k) {
      if (present[k]) continue;
      auto place = std::find_if(pieces.begin(), pieces.end(), [&](const CodegenState& piece) {
        return after_drop ? piece.part_index > static_cast<int32_t>(k) : piece.part_index >= static_cast<int32_t>(k);
      });
      pieces.insert(place, MakeNopSegment(k));
    }
  }

  // Makes a segment with one nop that still asks for the input regions of its part, so that part
  // is represented though it has no work.
  CodegenState MakeNopSegment(uint32_t part) {
    auto nop = MakeInst<NopInst>("partial_input_new_nop_" + std::to_string(part),
                                 std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
    nop->core_id = 0;
    nop->pe_number = CheckedCast<uint8_t>(march_.pe_num);
    // The graph keeps a plain pointer; the segment made below owns the nop.
    graph_.AddNop(*nop);
    CodegenState segment;
    segment.pe_number = static_cast<int32_t>(march_.pe_num);
    segment.insts.push_back(std::move(nop));
    segment.part_index = static_cast<int32_t>(part);
    segment.input_regions = RegionsOfPart(part);
    return segment;
  }

  // Renumbers the pieces, writes their number into the instructions and hands them back to the
  // compiler. An empty piece or an instruction placed twice is an error here.
  void Finish(std::vector<CodegenState>& pieces) {
    InstMarks placed(graph_);
    for (size_t l = 0; l < pieces.size(); ++l) {
      CodegenState& piece = pieces[l];
      piece.index = static_cast<uint32_t>(l);
      const uint16_t index = CheckedCast<uint16_t>(l);
      if (piece.insts.empty()) QXDK_INTERNAL_ERROR("Empty segment?");
      for (const std::shared_ptr<Inst>& inst : piece.insts) {
        inst->segment_id = static_cast<int16_t>(index);
        if (!placed.Mark(*inst)) QXDK_INTERNAL_ERROR("Duplicate inst?");
      }
      // The lists were copied from the source segment and describe all of it, so they are emptied
      // before the piece's tensors are checked.
      piece.inputs.clear();
      piece.outputs.clear();
      piece.CheckSegmentTensors();
    }
    compiler_.segments = std::move(pieces);
  }

  Compiler& compiler_;
  const MarchConfig& march_;
  std::vector<Tensor*> model_inputs_;  ///< roots, by input index
  // Indexed by input index, then by part; the entries are the dimensions available from the
  // origin.
  std::vector<std::vector<T4<uint32_t>>> required_;
  uint32_t parts_ = 0;  ///< the number of extra parts; the last part is this number
  // Owns the instructions for the whole run, which keeps the plain pointers in the graph valid
  // even after a transfer is taken out of its piece.
  InstList order_;
  InputSplitGraph graph_;
  std::vector<RegionList> own_regions_;  ///< per instruction, what it reads of the model inputs
  // Several instructions may share a list, so an entry must not be changed once it has been added.
  std::vector<RegionList> needed_lists_;
  std::vector<uint32_t> needed_index_;  ///< per instruction, its list among needed_lists_
  // Indexed by position in order_, not by node lookup; it has no entries for nops.
  std::vector<uint32_t> part_;
  // Per part, whether CutPieces made a piece for it.
  std::vector<bool> used_;
};

}  // namespace

// A bundle is opened into its inner instructions, and any other instruction stands for itself. The
// pointers are borrowed from the argument.
std::vector<const Inst*> MembersOf(const Inst& inst) {
  if (inst.GetType() != BUNDLE) return {&inst};
  const auto& bundle = static_cast<const BundleInst&>(inst);
  std::vector<const Inst*> members;
  for (uint32_t i = 0; i < bundle.GetInstNumber(); ++i) {
    if (i >= bundle.inner_insts.size()) QXDK_INTERNAL_ERROR("invalid input instruction index.");
    members.push_back(bundle.inner_insts[i].get());
  }
  return members;
}

// Collects regions per root tensor; a root used several times gets several regions, and some may
// be empty.
TouchedRois CollectTouchedRoisByTensor(const MarchConfig& march, const Inst& inst) {
  TouchedRois touched;
  RoiInferOptions options;
  options.march_config = &march;
  for (const Inst* member : MembersOf(inst)) {
    const Roi written = member->GetOutputWrittenRoi();
    const uint32_t outputs = member->GetOutputNumber();
    // Without outputs there is nothing to infer from, so the written region itself is taken for
    // each input.
    if (outputs == 0) {
      for (const std::shared_ptr<Tensor>& input : member->inputs) touched[RootOf(*input)].push_back(written);
      continue;
    }
    // The inference takes one region per output and its results are matched to the tensors by
    // their input-output number.
    const std::vector<Roi> rois = member->AlignTouchingRois(std::vector<Roi>(outputs, written), options);
    for (uint32_t n = 0; n < rois.size(); ++n) touched[RootOf(*member->GetInputOutput(n))].push_back(rois[n]);
  }
  return touched;
}

// For model instructions the node number equals the position in the order, which lets the
// dependence lists be indexed by position. An instruction listed twice is rejected.
void InputSplitGraph::AddModelInsts(const InstList& order, const std::vector<bool>& cpu) {
  int64_t min_id = std::numeric_limits<int64_t>::max();
  int64_t max_id = std::numeric_limits<int64_t>::min();
  for (const std::shared_ptr<Inst>& inst : order) {
    min_id = std::min<int64_t>(min_id, inst->id);
    max_id = std::max<int64_t>(max_id, inst->id);
  }
  node_index_.Prepare(min_id, max_id, order.size());
  nodes.reserve(order.size());
  positions.reserve(order.size());
  for (uint32_t node = 0; node < order.size(); ++node) {
    if (!node_index_.Insert(*order[node], node)) QXDK_INTERNAL_ERROR("Duplicate inst?");
    nodes.push_back(order[node].get());
    positions.push_back(node);
  }
  successors.resize(order.size());
  predecessors.resize(order.size());
  on_cpu = cpu;
}

// Appends to all per-node lists together so that they stay the same length. The nop has no
// position and no dependences.
void InputSplitGraph::AddNop(Inst& inst) {
  const uint32_t node = static_cast<uint32_t>(nodes.size());
  if (!node_index_.Insert(inst, node)) QXDK_INTERNAL_ERROR();
  nodes.push_back(&inst);
  positions.push_back(kNoPosition);
  successors.emplace_back();
  predecessors.emplace_back();
  on_cpu.push_back(false);
}

// For instructions that must be known; callers that can meet unknown ones use FindNode and test
// for kNone.
uint32_t InputSplitGraph::NodeOf(const Inst& inst) const {
  const uint32_t node = node_index_.Find(inst);
  if (node == IdTable<Inst>::kNone) QXDK_INTERNAL_ERROR();
  return node;
}

uint32_t InputSplitGraph::PositionOf(const Inst& inst) const {
  const uint32_t position = positions[NodeOf(inst)];
  if (position == kNoPosition) QXDK_INTERNAL_ERROR();
  return position;
}

// Creates an empty entry on the first request, unlike FindUses, which returns null for an unknown
// root.
RootUses& InputSplitGraph::UsesOf(const Tensor& root) {
  const uint32_t found = root_index_.Find(root);
  if (found != IdTable<Tensor>::kNone) return roots[found];
  root_index_.Insert(root, static_cast<uint32_t>(roots.size()));
  return roots.emplace_back();
}

const RootUses* InputSplitGraph::FindUses(const Tensor& root) const {
  const uint32_t found = root_index_.Find(root);
  return found == IdTable<Tensor>::kNone ? nullptr : &roots[found];
}

// Returns true the first time an instruction is seen. Known nodes use a flag; an instruction the
// graph lacks, or one added after the flags were sized, is remembered by its address.
bool InstMarks::Mark(const Inst& inst) {
  const uint32_t node = graph_.FindNode(inst);
  if (node == IdTable<Inst>::kNone || node >= by_node_.size()) return made_.insert(&inst).second;
  if (by_node_[node]) return false;
  by_node_[node] = true;
  return true;
}

// Looks in the same two places that Set writes to, and returns kNone for an instruction without a
// piece.
uint32_t PieceOf::Find(const Inst& inst) const {
  const uint32_t node = graph_.FindNode(inst);
  if (node != IdTable<Inst>::kNone && node < by_node_.size()) return by_node_[node];
  auto made = made_.find(&inst);
  return made == made_.end() ? kNone : made->second;
}

// The first piece wins: a second call for the same instruction changes nothing and returns false.
bool PieceOf::Set(const Inst& inst, uint32_t piece) {
  const uint32_t node = graph_.FindNode(inst);
  if (node != IdTable<Inst>::kNone && node < by_node_.size()) {
    if (by_node_[node] != kNone) return false;
    by_node_[node] = piece;
    return true;
  }
  return made_.emplace(&inst, piece).second;
}

// Gathers the instructions and the root inputs, then either records whole inputs or checks the
// split dimensions and runs the cutting.
void Compiler::SplitInputSegments() {
  InstList order;
  size_t count = 0;
  for (const CodegenState& segment : segments) count += segment.insts.size();
  order.reserve(count);
  for (const CodegenState& segment : segments) order.insert(order.end(), segment.insts.begin(), segment.insts.end());
  std::vector<Tensor*> inputs;
  std::unordered_set<const Tensor*> seen;
  for (Tensor* tensor : CollectInputKindTensors(order)) {
    Tensor* root = RootOf(*tensor);
    // Several tensors can lead to the same root, which must be listed once.
    if (seen.insert(root).second) inputs.push_back(root);
  }
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const Tensor* a, const Tensor* b) { return a->GetInputIndex() < b->GetInputIndex(); });
  // A model whose results read none of its inputs still takes them from the application: its
  // segments require them whole, as they would if the instructions still read them.
  if (inputs.empty()) {
    for (const auto& [index, input] : model_inputs) inputs.push_back(input.get());
  }

  const auto& entries = options.split_dims;
  if (entries.empty()) {
    for (CodegenState& segment : segments) {
      for (Tensor* input : inputs) segment.input_regions.emplace_back(input, WholeOf(*input));
    }
    return;
  }
  // The option must give one entry for each input that was found, as entries are matched by place.
  if (inputs.size() != entries.size()) QXDK_INTERNAL_ERROR();
  std::vector<std::vector<T4<uint32_t>>> required(inputs.size());
  for (size_t n = 0; n < inputs.size(); ++n) {
    const Tensor& input = *inputs[n];
    // The sorted inputs must be numbered 0, 1, 2 and so on without gaps, because the later steps
    // use the input index to look into the required dimensions.
    if (!input.IsModelInput() || input.GetInputIndex() != static_cast<int32_t>(n)) QXDK_INTERNAL_ERROR();
    for (const std::vector<double>& split : entries[n]) {
      const T4<uint32_t> dims = steps_.split_by_input_dims(input, split);
      // A split larger than the input in some dimension is refused.
      if (!(dims <= input.GetRealDim())) QXDK_INTERNAL_ERROR();
      required[n].push_back(dims);
    }
  }
  // The order is moved in, while the segments still share ownership of their instructions until
  // CutPieces takes them over.
  InputSplit(*this, std::move(order), std::move(inputs)).Run(std::move(required));
}

}  // namespace qxdk
