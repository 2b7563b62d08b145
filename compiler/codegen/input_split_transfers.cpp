// The transfers between input-split pieces: loads and broadcasts that serve nothing in their
// piece are dropped and copied into the pieces that read through them; results that cross from
// one piece to a later one are stored in the first and loaded in the second, through a new DDR
// tensor when the region is not block aligned or covers only part of the tensor. A transfer is a
// load or a broadcast: it only moves data that something else computes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/codegen_list_helpers.h"
#include "common/report.h"
#include "compiler/codegen/input_split_segments.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/tensor_spills.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Takes a single step up: a tensor without a parent counts as its own root. The result keys the
// graph's uses, so stores and results must both be looked up through it.
const Tensor* RootOf(const Tensor& tensor) {
  const Tensor* parent = tensor.GetParent();
  return parent != nullptr ? parent : &tensor;
}

bool IsBlockAligned(const T4<int32_t>& coord, const T4<uint32_t>& block) {
  for (uint32_t d = 0; d < 4; ++d) {
    // The block size is cast to signed so that negative coordinates divide correctly: -3 % 3 is 0,
    // while in unsigned arithmetic it would be 1. Every block dimension must be nonzero.
    if (coord.dim(d) % static_cast<int32_t>(block.dim(d)) != 0) return false;
  }
  return true;
}

bool HasMargins(const Inst& inst) {
  return !(inst.written_margin_begin == T4<int32_t>(0, 0, 0, 0) && inst.written_margin_end == T4<int32_t>(0, 0, 0, 0));
}

T4<int32_t> FloorToBlock(const T4<int32_t>& coord, const T4<uint32_t>& block) {
  return IsBlockAligned(coord, block) ? coord : coord.AlignFloor(block);
}

// Whether an earlier or the same piece already stores `region` of `tensor`'s root.
class RegionAlreadyStored {
 public:
  RegionAlreadyStored(const InputSplitGraph& graph, const PieceOf& piece_of) : graph_(graph), piece_of_(piece_of) {}

  // Asks whether one single store covers the region. Two stores that cover it only together do not
  // count: with rows 0..8 wanted, a store of rows 0..16 answers true, but stores of 0..4 and 4..8
  // answer false. Both regions must be in the coordinates of the same root.
  bool operator()(const Tensor& tensor, const Roi& region, uint32_t piece) const {
    const Tensor* root = RootOf(tensor);
    const RootUses* uses = graph_.FindUses(*root);
    if (uses == nullptr) return false;
    for (const Inst* store : uses->store_readers) {
      const uint32_t placed = piece_of_.Find(*store);
      // Every store listed for a root must already have a piece, which is why AddStore enters a
      // new store in both tables together.
      if (placed == PieceOf::kNone) QXDK_INTERNAL_ERROR();
      if (store->GetType() != STORE) QXDK_INTERNAL_ERROR();
      const bool reads_root = std::any_of(store->inputs.begin(), store->inputs.end(),
                                          [&](const auto& input) { return RootOf(*input) == root; });
      if (!reads_root) QXDK_INTERNAL_ERROR();
      // A store in a later piece comes too late for the pieces before it, so it does not count.
      if (placed > piece) continue;
      const Roi written = store->GetOutputWrittenRoi();
      // The intersection equals the region exactly when the region lies inside what the store
      // writes. An empty region counts as not stored.
      if (!written.Empty() && !region.Empty() && written.Intersect(region) == region) return true;
    }
    return false;
  }

 private:
  const InputSplitGraph& graph_;
  const PieceOf& piece_of_;
};

// The loads and stores that carry results between pieces.
class PieceTransferInserter {
 public:
  PieceTransferInserter(std::vector<CodegenState>& pieces, InputSplitGraph& graph, PieceOf& piece_of,
                        const MarchConfig& march)
      : pieces_(pieces), graph_(graph), piece_of_(piece_of), march_(march), stored_(graph, piece_of) {}

  // Merges each piece with its extras by position; the extras must be sorted that way. Pieces are
  // handled in ascending order, so the store of a result, made in its producer's piece, exists
  // before a later piece asks for the load. AddLoad relies on this to find the replacement tensor.
  void Run(const std::vector<std::vector<Inst*>>& extras) {
    for (uint32_t n = 0; n < pieces_.size(); ++n) {
      CodegenState& piece = pieces_[n];
      // CollectPieceTransfers leaves the list of a CPU piece empty, so there is nothing to merge.
      if (piece.IsCpuSegment()) continue;
      const std::vector<Inst*>& extra = extras.at(n);
      InstList merged;
      merged.reserve(piece.insts.size() + extra.size());
      size_t e = 0;
      for (const std::shared_ptr<Inst>& inst : piece.insts) {
        if (e < extra.size()) {
          // The comparison is strict, so an extra with the same position as an instruction follows
          // it, and a store comes after the producer whose result it reads. Instructions at 3, 7,
          // 9 with extras at 5, 7 give 3, extra 5, 7, extra 7, 9.
          const uint32_t at = graph_.PositionOf(*inst);
          while (e < extra.size() && graph_.PositionOf(*extra[e]) < at) Handle(*extra[e++], n, merged);
        }
        merged.push_back(inst);
      }
      while (e < extra.size()) Handle(*extra[e++], n, merged);
      piece.insts = std::move(merged);
    }
    // One set of marks spans all pieces, so an instruction that stands in two different pieces is
    // caught as well as one repeated within a piece.
    InstMarks placed(graph_);
    for (CodegenState& piece : pieces_) {
      const auto by_core = [](const auto& a, const auto& b) { return a->core_id < b->core_id; };
      if (!std::is_sorted(piece.insts.begin(), piece.insts.end(), by_core)) {
        // Stability matters: within one core the merged order, with stores after producers and
        // loads before readers, must survive.
        std::stable_sort(piece.insts.begin(), piece.insts.end(), by_core);
      }
      for (const std::shared_ptr<Inst>& inst : piece.insts) {
        if (!placed.Mark(*inst)) QXDK_INTERNAL_ERROR("Duplicate inst?");
      }
    }
  }

 private:
  // Turns one extra into instructions appended to `out`. A transfer is cloned; for any other
  // instruction the piece m that computes it decides: m equal to n means store here, m below n
  // means load here, and m above n would be a read before the result exists.
  void Handle(Inst& extra, uint32_t n, InstList& out) {
    const std::string piece_number = std::to_string(n);
    if (IsLoadOrBroadcast(extra)) {
      std::shared_ptr<Inst> copy = extra.Clone();
      copy->name = "extra_" + copy->GetTypeName() + "_for_input_split_segment_" + piece_number + "_" + extra.name;
      // The clone is a new instruction, so it gets a piece entry of its own while the original
      // keeps its place.
      piece_of_.Set(*copy, n);
      out.push_back(std::move(copy));
      return;
    }
    const uint32_t m = piece_of_.Find(extra);
    if (m == PieceOf::kNone) QXDK_INTERNAL_ERROR();
    if (m > n) QXDK_INTERNAL_ERROR();
    // A bundle is moved member by member, each with its own load or store.
    for (const Inst* member : MembersOf(extra)) {
      if (member->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
      const std::shared_ptr<Tensor>& output = member->outputs[0];
      if (output->IsRoot()) QXDK_INTERNAL_ERROR("Should load/store from ddr, not sram");
      if (output->GetTensorType() != kTensorFeature) QXDK_INTERNAL_ERROR();
      if (m < n) {
        AddLoad(*member, output, n, out);
      } else {
        AddStore(*member, output, n, out);
      }
    }
  }

  // The written region moved down to the load/store alignment of H, growing by as much.
  static Roi FloorToRowAlignment(const Tensor& output, Roi written) {
    const uint32_t alignment = output.attributes->min_loadstore_alignment.h;
    if (alignment <= 1) return written;
    const Roi local = output.RoiFromParent(written);
    // The excess is measured in the output's own coordinates but subtracted in the root's. With
    // alignment 4 and local rows starting at 6 with size 10, the excess is 2: the start becomes 4
    // and the size 12, so the end stays at 16.
    const int32_t excess = local.coord.h % static_cast<int32_t>(alignment);
    if (excess == 0) return written;
    // The remainder of a negative coordinate is negative in C++, so a region starting before the
    // output ends up here.
    if (excess < 1) QXDK_INTERNAL_ERROR("wrong aligned floor coord h");
    written.coord.h -= excess;
    written.size.h += static_cast<uint32_t>(excess);
    return written;
  }

  void AddLoad(const Inst& producer, const std::shared_ptr<Tensor>& output, uint32_t n, InstList& out) {
    if (producer.GetType() == LOAD) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> block = output->GetAlignmentDim();
    std::shared_ptr<LoadInst> load =
        MakeTensorLoad("extra_load_for_input_split_segment_" + std::to_string(n), producer, output, march_);
    load->SetOutputWrittenRoi(FloorToRowAlignment(*output, producer.GetOutputWrittenRoi()));
    const Roi v = load->GetOutputWrittenRoi();
    // This must be the same test on the same region as in AddStore, so that the load reads from
    // the place the store wrote to.
    if (!IsBlockAligned(v.coord, block) || HasMargins(producer)) {
      auto replaced = new_roots_.find(output.get());
      if (replaced == new_roots_.end()) QXDK_INTERNAL_ERROR();
      load->SetFirstOutput(replaced->second);
      // Subtracting the output's offset turns root coordinates into those of the replacement
      // tensor, which holds this output alone: row 40 with offset 32 becomes row 8.
      load->SetOutputWrittenRoi(Roi(FloorToBlock(v.coord - output->root_offset, block), v.size));
    }
    piece_of_.Set(*load, n);
    out.push_back(std::move(load));
  }

  // Stores in place when the region starts on a block and the producer has no margins, otherwise
  // through a replacement tensor. Either way the store is built first and discarded if an earlier
  // or the same piece already stores the region.
  void AddStore(const Inst& producer, const std::shared_ptr<Tensor>& output, uint32_t n, InstList& out) {
    if (producer.GetType() == STORE) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> block = output->GetAlignmentDim();
    std::shared_ptr<StoreInst> store =
        MakeTensorStore("extra_store_for_input_split_segment_" + std::to_string(n), producer, output, march_);
    const Roi w = FloorToRowAlignment(*output, producer.GetOutputWrittenRoi());
    store->SetOutputWrittenRoi(w);
    Roi v = store->GetOutputWrittenRoi();
    bool needed = false;
    if (IsBlockAligned(v.coord, block) && !HasMargins(producer)) {
      needed = !stored_(*output, w, n);
    } else {
      // The entry is created at the first store of this output and shared by its later stores and
      // loads, so all of them meet in one tensor. A fresh tensor has no recorded stores, so the
      // first one is kept.
      std::shared_ptr<Tensor>& child = new_roots_[output.get()];
      if (child == nullptr) child = MakeNewRoot(*output);
      store->SetFirstInput(child);
      v.coord = v.coord - output->root_offset;
      const bool stored = stored_(*child, v, n);
      v.coord = FloorToBlock(v.coord, block);
      store->SetOutputWrittenRoi(v);
      needed = !stored;
    }
    if (!needed) return;
    // The root is taken from the store's current input, which may have been replaced above.
    // Recording it lets the next query find this store; the record is a raw pointer, so it is made
    // only for a store that the piece's list will own.
    graph_.UsesOf(*RootOf(*store->inputs[0])).store_readers.push_back(store.get());
    piece_of_.Set(*store, n);
    out.push_back(std::move(store));
  }

  // A DDR tensor of its own for a result whose region cannot be stored in place, and the view of
  // all of it that the store writes and the loads of later pieces read.
  static std::shared_ptr<Tensor> MakeNewRoot(Tensor& output) {
    std::shared_ptr<Tensor> root = output.Clone();
    root->DetachFromParent();
    root->ResetFeatureType();
    if (!root->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    root->attributes->located_region = 4;
    root->name = output.name + "_new_root_for_unaligned_or_bad";
    // The view starts at offset zero and spans the whole tensor, so its coordinates equal the
    // root's and regions can be compared without a shift.
    std::shared_ptr<Tensor> child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), root->real_dim));
    child->extra_alignment = output.extra_alignment;
    child->name = output.name + "_new_child_for_unaligned_or_bad";
    return child;
  }

  std::vector<CodegenState>& pieces_;
  InputSplitGraph& graph_;
  PieceOf& piece_of_;
  const MarchConfig& march_;
  // Refers to the same graph and piece table that AddStore updates, so each new store is visible
  // to the next query.
  RegionAlreadyStored stored_;
  /// Per result tensor stored through a new DDR tensor, the view of that tensor; lookups only.
  std::unordered_map<const Tensor*, std::shared_ptr<Tensor>> new_roots_;
};

}  // namespace

// Must run before pieces are numbered by CollectPieceTransfers, since removing an empty piece
// shifts the indices of those after it. All instructions must be graph nodes at this point.
void DropIdleTransfers(std::vector<CodegenState>& pieces, const InputSplitGraph& graph) {
  std::vector<CodegenState> kept_pieces;
  kept_pieces.reserve(pieces.size());
  InstMarks placed(graph);
  // Per node: the piece (plus one) that holds it, and what became of it as a transfer there.
  enum Decision : uint8_t { kUndecided, kKept, kDropped };
  std::vector<uint32_t> in_piece(graph.nodes.size(), 0);
  std::vector<uint8_t> decision(graph.nodes.size(), kUndecided);
  for (uint32_t n = 0; n < pieces.size(); ++n) {
    CodegenState& piece = pieces[n];
    std::vector<uint32_t> nodes;
    nodes.reserve(piece.insts.size());
    for (const std::shared_ptr<Inst>& inst : piece.insts) {
      const uint32_t node = graph.NodeOf(*inst);
      nodes.push_back(node);
      // The whole piece is entered before any decision, because a transfer is judged by successors
      // that stand later in the list. Zero means no piece, hence the plus one.
      in_piece[node] = n + 1;
      decision[node] = kUndecided;
    }
    auto local = [&](uint32_t node) { return in_piece[node] == n + 1; };
    auto transfer = [&](uint32_t node) { return IsLoadOrBroadcast(*graph.nodes[node]); };

    InstList insts;
    insts.reserve(piece.insts.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
      const uint32_t node = nodes[k];
      if (decision[node] == kDropped) continue;
      if (decision[node] == kKept || !transfer(node)) {
        insts.push_back(piece.insts[k]);
        continue;
      }
      // The transfer, the transfers it feeds and the transfers that feed it, inside the piece.
      std::vector<uint32_t> group{node};
      for (uint32_t s : graph.successors[node]) {
        if (local(s) && transfer(s)) group.push_back(s);
      }
      for (uint32_t p : graph.predecessors[node]) {
        if (local(p) && transfer(p)) group.push_back(p);
      }
      // One verdict holds for the whole group. If a load feeds a broadcast that feeds a
      // computation in this piece, both are kept; if that computation lies in another piece, and
      // nothing else here uses them, both are dropped. A local producer feeding the group counts
      // as much as a local reader.
      bool useful = false;
      for (uint32_t member : group) {
        for (uint32_t s : graph.successors[member]) useful = useful || (local(s) && !transfer(s));
        for (uint32_t p : graph.predecessors[member]) useful = useful || (local(p) && !transfer(p));
      }
      for (uint32_t member : group) decision[member] = useful ? kKept : kDropped;
      if (useful) insts.push_back(piece.insts[k]);
    }
    for (const std::shared_ptr<Inst>& inst : insts) {
      if (!placed.Mark(*inst)) QXDK_INTERNAL_ERROR("Duplicate inst?");
    }
    if (insts.empty()) continue;
    piece.insts = std::move(insts);
    kept_pieces.push_back(std::move(piece));
  }
  pieces = std::move(kept_pieces);
}

std::vector<std::vector<Inst*>> CollectPieceTransfers(const std::vector<CodegenState>& pieces,
                                                      const InputSplitGraph& graph, PieceOf& piece_of) {
  for (uint32_t n = 0; n < pieces.size(); ++n) {
    for (const std::shared_ptr<Inst>& inst : pieces[n].insts) {
      if (!piece_of.Set(*inst, n)) QXDK_INTERNAL_ERROR("Same inst appears twice?");
    }
  }
  std::vector<std::unordered_set<const Inst*>> extra_sets(pieces.size());
  std::vector<std::vector<Inst*>> extras(pieces.size());
  // The set removes duplicates when several readers need the same instruction, while the list
  // keeps a deterministic order that does not depend on pointer hashing.
  auto add = [&](uint32_t n, Inst* inst) {
    if (extra_sets[n].insert(inst).second) extras[n].push_back(inst);
  };
  // Per node, the piece (plus one) in which it was seen.
  std::vector<uint32_t> seen_in(graph.nodes.size(), 0);
  for (uint32_t n = 0; n < pieces.size(); ++n) {
    const bool accelerator = !pieces[n].IsCpuSegment();
    auto seen = [&](uint32_t node) { return seen_in[node] == n + 1; };
    for (const std::shared_ptr<Inst>& b : pieces[n].insts) {
      const uint32_t b_node = graph.NodeOf(*b);
      if (seen(b_node)) QXDK_INTERNAL_ERROR("Same inst appears twice?");
      // Marked while walking, so a predecessor counts as seen only if it stands earlier in this
      // piece. A computed result placed after its reader is therefore not taken as available.
      seen_in[b_node] = n + 1;
      for (uint32_t p_node : graph.predecessors[b_node]) {
        Inst* p = graph.nodes[p_node];
        if (seen(p_node) || p->GetViewMode() || graph.on_cpu[p_node]) continue;
        // Transfers are handled before the piece lookup because DropIdleTransfers may have removed
        // them from every piece. Other instructions are not dropped there, so they are expected to
        // have one.
        if (IsLoadOrBroadcast(*p)) {
          // The piece gets its own copy of the transfer and of the transfers feeding it, one level.
          if (!accelerator || extra_sets[n].count(p) != 0) continue;
          add(n, p);
          for (uint32_t q_node : graph.predecessors[p_node]) {
            if (IsLoadOrBroadcast(*graph.nodes[q_node]) && !seen(q_node)) add(n, graph.nodes[q_node]);
          }
          continue;
        }
        const uint32_t m = piece_of.OfNode(p_node);
        if (m == PieceOf::kNone) throw std::out_of_range("piece of an instruction");
        // The result of a store needs no second store. For other producers, m must be below n: a
        // result can only cross to a later piece.
        if (p->GetType() != STORE && !pieces[m].IsCpuSegment()) {
          if (m >= n) QXDK_INTERNAL_ERROR();
          add(m, p);  // stored where it is computed
        }
        // A reader that is itself a load fetches the data on its own, and a CPU piece gets no
        // loads, so in both cases the producer's store is enough.
        if (b->GetType() != LOAD && accelerator) {
          if (m >= n) QXDK_INTERNAL_ERROR();
          add(n, p);  // loaded where it is read
        }
      }
    }
  }
  // Discovery order is not position order: a transfer at 6 is added before its feeder at 4, and
  // later pieces append to the lists of earlier ones. The merge in InsertPieceTransfers needs 4
  // before 6.
  for (std::vector<Inst*>& list : extras) {
    if (list.size() < 2) continue;
    InstRanks positions;
    positions.reserve(list.size());
    for (const Inst* inst : list) positions.emplace(inst, graph.PositionOf(*inst));
    SortInstsByRank(list, positions);
  }
  return extras;
}

// Expects the extras and `piece_of` from CollectPieceTransfers for these same pieces, in unchanged
// order, as both refer to pieces by index.
void InsertPieceTransfers(std::vector<CodegenState>& pieces, const std::vector<std::vector<Inst*>>& extras,
                          InputSplitGraph& graph, PieceOf& piece_of, const MarchConfig& march) {
  PieceTransferInserter(pieces, graph, piece_of, march).Run(extras);
}

}  // namespace qxdk
