// Compressed-feature split records: collecting accesses, deciding each tensor by the cycles of its
// pieces, rewriting the loads and stores, and the offsets and compressed data of the pieces.
#include "compiler/splitting/compressed_feature_splits.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "common/parallel_indices.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/splitting/region_limits.h"
#include "compiler/splitting/region_splitting.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"

namespace qxdk {

namespace {

// Split records, cycle totals and DDR offsets are all kept per root, so parts of one tensor that
// different Insts move end up sharing one record and one offset table.
Tensor* RootOf(Tensor* t) { return t->GetParentOrSelf(); }

// The root a LOAD writes or a STORE reads; null for other Insts.
Tensor* MovedRoot(const Inst& inst) {
  if (inst.GetType() == LOAD) return RootOf(inst.OutputAt());
  if (inst.GetType() == STORE) return RootOf(inst.InputAt());
  return nullptr;
}

bool IsIntermediateFeature(const Tensor& t) {
  return t.GetTensorType() == kTensorFeature && t.GetFeatureType() == kFeatureNormal;
}

int64_t Cycles(const MarchConfig& march, const Inst& inst) {
  return static_cast<int64_t>(march.EvaluateInstPerformance(inst)->cost);
}

// Starts the record of a root that has no accesses yet. A decision already made in choices wins: a
// tensor in decided is compressed exactly when it is also in chosen, and the march is asked only
// about undecided ones.
TensorSplitInfo NewRecord(const MarchConfig& march, Tensor& t, const CompressionChoices& choices) {
  TensorSplitInfo r;
  r.tensor = &t;
  r.compressed = choices.decided.count(&t) != 0 ? choices.chosen.count(&t) != 0 : march.IsCompressible(t, true, false);
  // The layout's dimension list is stored reversed, so order[3] is its first entry and order[0]
  // its last. The other arrays of the record are indexed by this position i, not by dimension
  // number; order[i] converts.
  const std::array<int32_t, 4> inner_first = GetLayoutDimOrder(t.GetLayout());
  for (int i = 0; i < 4; ++i) r.order[i] = inner_first[3 - i];
  const T4<uint32_t> real = t.GetRealDim();
  // One mark per index of the real dimension, all set at first; RecordAccess clears those that a
  // partial access covers.
  for (int i = 0; i < 4; ++i) r.untouched[i].assign(real.dim(r.order[i]), 1);
  return r;
}

// Folds one access into the record. An access that is partial along position i rules out every
// position before i as a split candidate and clears the marks it covers there. Partial along
// order[2], for example, it clears candidates 0 and 1 and its own index ranges along order[0] and
// order[1].
void RecordAccess(TensorSplitInfo& r, const Roi& sram, const T4<uint32_t>& ddr_dim) {
  for (int i = 0; i < 4; ++i) {
    const int32_t d = r.order[i];
    // The flag only goes from true to false. Once one access has been partial along i, later
    // accesses clear marks as well, even those that cover i completely.
    if (r.full_extent[i] && (sram.coord.dim(d) > 0 || sram.size.dim(d) < ddr_dim.dim(d))) r.full_extent[i] = false;
    if (!r.full_extent[i] && i >= 1) {
      for (int j = 0; j < i; ++j) {
        r.split_candidate[j] = false;
        const int32_t dj = r.order[j];
        std::vector<uint8_t>& marks = r.untouched[j];
        const int64_t begin = sram.coord.dim(dj);
        const int64_t end = begin + sram.size.dim(dj);
        // The SRAM region can reach outside the real dimension, which sizes the marks, so the
        // range is clipped to them at both ends.
        for (int64_t x = std::max<int64_t>(begin, 0); x < end && x < static_cast<int64_t>(marks.size()); ++x) {
          marks[x] = 0;
        }
      }
    }
  }
  // Both ends of every access are kept, full or partial, without clipping. SplitRoiAtRecord cuts
  // at them later.
  for (int i = 0; i < 4; ++i) {
    const int32_t d = r.order[i];
    r.boundaries[i].insert(sram.coord.dim(d));
    r.boundaries[i].insert(static_cast<int32_t>(static_cast<int64_t>(sram.coord.dim(d)) + sram.size.dim(d)));
  }
}

// Picks the dimension just before the first remaining candidate. If accesses were partial along
// order[2] but never along order[3], candidates 0 and 1 are cleared, and a set candidate 2 gives
// order[1]. Position 0 is not tested, as nothing lies before it.
int32_t SplitDirection(const TensorSplitInfo& r) {
  for (int k = 1; k <= 3; ++k) {
    if (r.split_candidate[k]) return r.order[k - 1];
  }
  return r.order[3];
}

// Callers pass Insts whose type is LOAD or STORE; one that is not a LoadStoreInst stops the
// compile here instead of being misread.
const LoadStoreInst& AsLoadStore(const Inst& inst) {
  const auto* ls = dynamic_cast<const LoadStoreInst*>(&inst);
  if (ls == nullptr) QXDK_INTERNAL_ERROR();
  return *ls;
}

// The original Inst is left as it was, so the cost pass can try pieces and throw them away without
// touching the segment.
std::shared_ptr<LoadStoreInst> PieceClone(const LoadStoreInst& inst, const Roi& piece, bool compressed_access) {
  auto clone = std::dynamic_pointer_cast<LoadStoreInst>(inst.Clone());
  QXDK_ASSERT(clone != nullptr);
  clone->compressed_access = compressed_access;
  clone->SetOutputWrittenRoi(piece);
  return clone;
}

struct Pieces {
  std::vector<Roi> regions;
  bool cut_at_record = false;  ///< a boundary lay strictly inside the written region
};

// The regions that replace one load or store, cut by the record, then by the hardware limits. It
// must run after every access is recorded, since a later access can add boundaries. The cost pass
// and the rewrite both call it with the same finished record, so the rewrite produces the regions
// that were priced.
Pieces PiecesOf(const MarchConfig& march, const LoadStoreInst& inst, const TensorSplitInfo& r) {
  Pieces p;
  const Roi region = inst.GetOutputWrittenRoi();
  for (int i = 0; i < 4 && !p.cut_at_record; ++i) {
    const int32_t d = r.order[i];
    const int64_t begin = region.coord.dim(d);
    const int64_t end = begin + region.size.dim(d);
    // The first boundary after begin decides. For a region from 0 to 64, boundaries 0, 32, 64 give
    // 32, which is below 64, so it is cut; boundaries 0 and 64 give 64, which is not inside, so it
    // stays whole.
    const auto next = r.boundaries[i].upper_bound(static_cast<int32_t>(begin));
    p.cut_at_record = next != r.boundaries[i].end() && *next < end;
  }
  p.regions = p.cut_at_record ? SplitRoiAtRecord(region, r) : std::vector<Roi>{region};
  const Tensor& sram_tensor = *inst.GetSramTensor();
  const T4<uint32_t> alignment = sram_tensor.attributes->min_loadstore_alignment;
  const Tensor& t = *r.tensor;
  if (IsIntermediateFeature(t)) {
    const T4<uint32_t> block = t.CheckAlignmentDim(false);
    p.regions = SplitRoisAlongN(p.regions, alignment, block);
  }
  p.regions = SplitRoisByByteBudget(p.regions, march.bus_width, march.compression_limit, alignment, r);
  // Each part of a constant is compressed on its own, and one load reads it whole, finding it by
  // its region: no later cut into the regions that one load writes may divide it, so each part is
  // cut to them here.
  if (t.GetTensorType() != kTensorFeature) {
    std::vector<Roi> loaded;
    for (const Roi& region : p.regions) {
      // The limit is worked out on a clone already marked as compressed, because that is how the
      // piece will be loaded.
      const std::shared_ptr<LoadStoreInst> whole = PieceClone(inst, region, true);
      for (const auto& part : SplitInstToRoiLimit(march, whole, LargestWrittenRegion(march, *whole))) {
        loaded.push_back(part->GetOutputWrittenRoi());
      }
    }
    p.regions = std::move(loaded);
  }
  return p;
}

// Whether a constant's pieces can be compressed: its data has dimensions and is int8.
void CheckCompressedConstant(const Tensor& root) {
  if (root.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  if (root.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
}

// The compressed bytes of one constant piece, written into `out`'s compressed size; the root has
// passed CheckCompressedConstant.
uint32_t CompressConstantPiece(const MarchConfig& march, const Tensor& root, const LoadStoreInst& piece,
                               const Roi& sram, NativeRoiConversion convert) {
  const T4<uint32_t> real = root.GetRealDim();
  // The SRAM region may extend past the tensor's real dimensions, where there is no data to read,
  // so only the overlap is fetched.
  const Roi region = sram.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), real));
  const std::vector<int8_t> values = GetRoiData<int8_t>(root.GetData<int8_t>(), real, region);
  // The piece's values inside its block-aligned SRAM region; the rest stays zero.
  std::vector<int8_t> native(sram.size.reduceMultiply(), 0);
  // The values go in at their distance from the SRAM region's start, as native covers that region
  // and not the whole tensor.
  SetRoiData<int8_t>(native, values, sram.size, Roi(region.coord - sram.coord, region.size));
  std::vector<uint8_t> laid_out(native.size(), 0);
  const int32_t status = convert(laid_out.data(), root.GetLayout(), native.data(), ELEMENT_TYPE_INT8, sram.size,
                                 T4<uint32_t>(0, 0, 0, 0), sram.size);
  if (status != 0) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  // The Inst's load size serves as the capacity of the output buffer. The buffer is dropped on
  // return; only the compressed size is kept.
  const uint32_t capacity = march.GetLoadStoreByteSize(piece);
  std::vector<uint8_t> out(capacity, 0);
  return march.CompressTensorData(laid_out.data(), static_cast<uint32_t>(laid_out.size()), out.data(), capacity,
                                  march.compression_header_lanes, root);
}

// The SRAM region is computed once, when the piece is made, and then serves as sort key, as the
// area to compress and as key into ddr_offsets.
struct PieceEntry {
  std::shared_ptr<LoadStoreInst> inst;
  Roi sram;
};

}  // namespace

// Cuts one position after another, each pass splitting every piece of the pass before. Two parts
// along one dimension and three along another make six pieces. A region of size zero in some
// dimension yields no pieces.
std::vector<Roi> SplitRoiAtRecord(const Roi& region, const TensorSplitInfo& record) {
  std::vector<Roi> list{region};
  for (int i = 0; i < 4; ++i) {
    const int32_t d = record.order[i];
    const std::vector<uint8_t>& marks = record.untouched[i];
    // Indices outside the marks give -1, which differs from both mark values, so a region reaching
    // past the real dimension is also cut at its edge.
    auto mark = [&](int64_t x) -> int { return x >= 0 && x < static_cast<int64_t>(marks.size()) ? marks[x] : -1; };
    std::vector<Roi> next;
    for (const Roi& r : list) {
      const int64_t begin = r.coord.dim(d);
      const int64_t end = begin + r.size.dim(d);
      int64_t first = begin;
      // The loop includes end so that the last piece is closed too. For a region from 0 to 8 with
      // a boundary at 4 and equal marks, x = 4 emits 0 to 4 and x = 8 emits 4 to 8.
      for (int64_t x = begin + 1; x <= end; ++x) {
        const bool ends =
            x == end || mark(first) != mark(x) || record.boundaries[i].count(static_cast<int32_t>(x)) != 0;
        if (!ends) continue;
        Roi piece = r;
        piece.coord.dim(d) = static_cast<int32_t>(first);
        piece.size.dim(d) = static_cast<uint32_t>(x - first);
        next.push_back(piece);
        first = x;
      }
    }
    list = std::move(next);
  }
  return list;
}

// Works in passes that depend on each other: record every access, decide each tensor and mark it
// compressed, rewrite its loads and stores into pieces, then sort the pieces, measure the constant
// ones and hand out offsets. No piece may be cut before all accesses of its tensor are known.
void SplitCompressedFeatures(const MarchConfig& march, bool compress, std::vector<CodegenState>& segments,
                             const CompressionChoices& choices, std::set<int>& finished_stages,
                             NativeRoiConversion convert, uint32_t threads) {
  if (!compress || march.compression_mode == 0) {
    // The stage counts as finished even when there is nothing to do, as it does at the end of the
    // full run.
    finished_stages.insert(kCompressedFeatureSplitStage);
    return;
  }
  // Keyed by tensor id, so that every walk over the tables follows creation order.
  std::map<uint32_t, TensorSplitInfo> records;
  std::map<uint32_t, std::vector<std::shared_ptr<Inst>>> accesses;
  std::map<uint32_t, int64_t> cost;

  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    for (const auto& inst : segment.insts) {
      Tensor* t = MovedRoot(*inst);
      if (t == nullptr) continue;
      auto found = records.find(t->id);
      // Tensors that will not be compressed get a record too, so the question is settled once per
      // root; the next pass erases those records.
      if (found == records.end()) found = records.emplace(t->id, NewRecord(march, *t, choices)).first;
      TensorSplitInfo& r = found->second;
      if (!r.compressed) continue;
      accesses[t->id].push_back(inst);
      cost[t->id] += Cycles(march, *inst);
      RecordAccess(r, AsLoadStore(*inst).GetSramRoi(march), t->attributes->ddr_dim);
    }
  }

  // The iterator moves on either through erase or at the loop's end, so that erasing a record does
  // not invalidate the walk.
  for (auto it = records.begin(); it != records.end();) {
    TensorSplitInfo& r = it->second;
    const uint32_t id = it->first;
    if (!r.compressed) {
      it = records.erase(it);
      continue;
    }
    const int32_t direction = SplitDirection(r);
    // A compressed record is created together with its first access, so a missing access or a
    // total of zero cycles means the tables disagree.
    if (accesses.count(id) == 0 || cost[id] == 0) QXDK_INTERNAL_ERROR("invalid tensor split info record.");
    int64_t pieces_cost = 0;
    for (const auto& inst : accesses[id]) {
      const LoadStoreInst& ls = AsLoadStore(*inst);
      for (const Roi& piece : PiecesOf(march, ls, r).regions)
        pieces_cost += Cycles(march, *PieceClone(ls, piece, true));
    }
    // A tie still compresses: with 1000 cycles before, pieces costing 1000 are accepted and 1001
    // rejected. A rejected tensor loses its record and is not marked, so the rewrite leaves its
    // loads and stores alone.
    if (pieces_cost > cost[id]) {
      it = records.erase(it);
      continue;
    }
    Tensor& t = *r.tensor;
    if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    t.attributes->compressed = true;
    t.attributes->compression_direction = direction;
    t.attributes->compressed_order = static_cast<int32_t>(GetLayoutOrderType(t.GetLayout()));
    ++it;
  }

  std::vector<PieceEntry> piece_list;
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> rewritten;
    for (const auto& inst : segment.insts) {
      Tensor* t = MovedRoot(*inst);
      if (t == nullptr || !t->attributes->compressed) {
        rewritten.push_back(inst);
        continue;
      }
      const LoadStoreInst& ls = AsLoadStore(*inst);
      if (!RootOf(ls.GetSramTensor())->attributes->compressed) QXDK_INTERNAL_ERROR();
      const auto record = records.find(t->id);
      if (record == records.end()) QXDK_INTERNAL_ERROR("invalid tensor split info record.");
      const TensorSplitInfo& r = record->second;
      const Pieces pieces = PiecesOf(march, ls, r);
      for (const Roi& piece : pieces.regions) {
        bool compressed_access = true;
        // Only in modes other than 2 to 4 can a cut piece be accessed uncompressed, namely when
        // its start along order[1] has a cleared mark or lies outside the marks. One index is
        // enough, because SplitRoiAtRecord cuts wherever the mark changes.
        if (pieces.cut_at_record && !(march.compression_mode >= 2 && march.compression_mode <= 4)) {
          const int64_t x = piece.coord.dim(r.order[1]);
          compressed_access = x >= 0 && x < static_cast<int64_t>(r.untouched[1].size()) && r.untouched[1][x] != 0;
        }
        auto clone = PieceClone(ls, piece, compressed_access);
        rewritten.push_back(clone);
        piece_list.push_back({clone, clone->GetSramRoi(march)});
      }
    }
    segment.insts = std::move(rewritten);
  }

  // Offsets are handed out in this order, and the pass below starts again at zero whenever the
  // root changes, so pieces of one root must be adjacent. The sort must be stable: a store and a
  // load at the same coordinates keep their program order, so the store has set the offset by the
  // time the load looks for it.
  std::stable_sort(piece_list.begin(), piece_list.end(), [](const PieceEntry& a, const PieceEntry& b) {
    const Tensor* ra = RootOf(a.inst->GetSramTensor());
    const Tensor* rb = RootOf(b.inst->GetSramTensor());
    if (ra->id != rb->id) return ra->id < rb->id;
    for (int32_t d : GetLayoutDimOrder(ra->GetLayout())) {
      if (a.sram.coord.dim(d) != b.sram.coord.dim(d)) return a.sram.coord.dim(d) < b.sram.coord.dim(d);
    }
    return false;
  });

  // The constant pieces' compressed sizes: each piece is compressed alone from its root's data,
  // so the pieces are compressed on the compile's threads and the sizes are those of one thread.
  std::vector<uint32_t> compressed_sizes(piece_list.size(), 0);
  std::vector<size_t> constant_pieces;
  for (size_t i = 0; i < piece_list.size(); ++i) {
    const Tensor& root = *RootOf(piece_list[i].inst->GetSramTensor());
    if (root.GetTensorType() == kTensorFeature) continue;
    // Checked here, before the threads start, so the parallel part can rely on int8 data with
    // known dimensions.
    CheckCompressedConstant(root);
    constant_pieces.push_back(i);
  }
  // Each task writes only the entry of its own piece in a vector that was sized beforehand, so no
  // lock is needed and the order of completion does not matter.
  RunIndicesInParallel(constant_pieces.size(), threads, [&](size_t k) {
    const PieceEntry& entry = piece_list[constant_pieces[k]];
    compressed_sizes[constant_pieces[k]] =
        CompressConstantPiece(march, *RootOf(entry.inst->GetSramTensor()), *entry.inst, entry.sram, convert);
  });

  Tensor* current = nullptr;
  uint32_t offset = 0;
  std::vector<T4<uint32_t>> parts;
  // Each piece of a constant is compressed on its own, in four lane slots of its own: pieces that
  // together need more than the whole tensor's worst case have the parameter image reserve the
  // worst case of every piece instead, or their data would run past the tensor's place.
  const auto close_constant = [&] {
    if (current == nullptr || current->GetTensorType() == kTensorFeature) return;
    if (offset > march.GetTensorSramByteSize(*current, true)) current->attributes->compressed_parts = parts;
  };
  for (size_t i = 0; i < piece_list.size(); ++i) {
    const PieceEntry& entry = piece_list[i];
    LoadStoreInst& piece = *entry.inst;
    const int32_t type = piece.GetType();
    if (type != LOAD && type != STORE) QXDK_INTERNAL_ERROR("only load store should come here");
    Tensor& root = *RootOf(piece.GetSramTensor());
    if (&root != current) {
      // The previous root is closed while offset and parts still describe it, before they are
      // reset.
      close_constant();
      current = &root;
      offset = 0;
      parts.clear();
    }
    const bool constant = root.GetTensorType() != kTensorFeature;
    // Set before the check for a known region, so a repeated load of the same region gets its size
    // as well.
    if (constant) piece.compressed_byte_size = compressed_sizes[i];
    auto& offsets = root.attributes->ddr_offsets;
    // Pieces with the same SRAM region share one offset, and the repeat takes no further space.
    if (offsets.count(entry.sram) != 0) continue;
    if (type == STORE) {
      offsets[entry.sram] = offset;
      offset += march.GetLoadStoreByteSize(piece);
      continue;
    }
    // A normal feature gets its offsets from its stores, so reaching this point means no store of
    // exactly this region came earlier in the sorted list.
    if (IsIntermediateFeature(root)) QXDK_INTERNAL_ERROR("load a normal feature that is not stored?");
    offsets[entry.sram] = offset;
    // Constants are packed by their compressed size: pieces of 300 and 200 bytes get offsets 0 and
    // 300 and leave offset at 500. Other loads advance by the Inst's load size.
    offset += constant ? piece.compressed_byte_size : march.GetLoadStoreByteSize(piece);
    if (constant) parts.push_back(entry.sram.size);
  }
  // The loop closes a constant only when another root follows, so the last one is closed here.
  close_constant();
  finished_stages.insert(kCompressedFeatureSplitStage);
}

}  // namespace qxdk
