// The access recorder, the grouping of accesses and the placement of the groups.
#include "compiler/memory/ddr_access_groups.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "backend/transfer_registers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// Marks a ddr_index that has no offset yet. PlaceAccessGroups refuses a group whose end passes
// INT32_MAX, and a group spans at least one byte, so a real offset stays below this value and
// cannot be mistaken for it.
constexpr int32_t kUnplaced = INT32_MAX;

// Follows the parent links to the Inst that is its own parent. The links are left as they are, so
// the cost grows with the length of the chain.
const Inst* FindRoot(const AccessUnionFind& union_find, const Inst* inst) {
  const Inst* at = inst;
  while (true) {
    const Inst* parent = union_find.at(at);
    if (parent == at) return at;
    at = parent;
  }
}

// The same walk over record numbers. It ends because a new record starts as its own parent and
// RecordDdrAccess and GroupDdrAccesses link a record only to the end of a chain, which cannot
// close a loop.
uint32_t FindRoot(const std::vector<DdrAccessRecord>& records, uint32_t record) {
  uint32_t at = record;
  while (records[at].parent != at) at = records[at].parent;
  return at;
}

// Coordinates must not be negative here: -1 would turn into 4294967295 and give a meaningless byte
// offset.
T4<uint32_t> Unsigned(const T4<int32_t>& v) {
  return T4<uint32_t>(static_cast<uint32_t>(v.n), static_cast<uint32_t>(v.h), static_cast<uint32_t>(v.w),
                      static_cast<uint32_t>(v.c));
}

/// Whether the Inst with facts `f` reads the whole numbered `whole`.
bool Reads(const DdrAccessContext& context, const DdrInstFacts& f, uint32_t whole) {
  // Looks at the first f.inputs operands alone, so a tensor that is merely an output does not
  // count as read. `whole` must already be the number of a whole, since a part's number would not
  // match what WholeOf returns.
  const std::vector<uint32_t>& roots = *context.operand_roots;
  for (uint32_t k = f.operands_begin; k < f.operands_begin + f.inputs; ++k) {
    if (roots[k] != kNoDdrNumber && context.tensors->WholeOf(roots[k]) == whole) return true;
  }
  return false;
}

bool IsSecondGenerationFilter(const DdrAccessContext& context, int32_t type) {
  return context.second_generation && type == FILTER;
}

// Regions are half-open in each dimension and must meet in all four. Rows 0 to 4 and rows 4 to 8
// give begin 4 and end 4, so they do not overlap; a region with a zero size overlaps nothing. The
// sums are taken in 64 bits so that coordinate plus size cannot wrap.
bool RegionsOverlap(const Roi& a, const Roi& b) {
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t begin = std::max<int64_t>(a.coord.dim(d), b.coord.dim(d));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(a.coord.dim(d)) + a.size.dim(d),
                                          static_cast<int64_t>(b.coord.dim(d)) + b.size.dim(d));
    if (begin >= end) return false;
  }
  return true;
}

/// Stable bucket order: the indices 0..keys.size()-1 grouped by key (keys below `buckets`), in
/// their own order within a bucket; `starts` receives each bucket's first index in the result.
std::vector<uint32_t> BucketOrder(const std::vector<uint32_t>& keys, uint32_t buckets, std::vector<uint32_t>& starts) {
  // One entry more than there are buckets, so bucket b runs from starts[b] to starts[b + 1], the
  // last one included. Keys {1, 0, 1} with two buckets give starts {0, 1, 3} and the order {1, 0,
  // 2}.
  starts.assign(buckets + 1, 0);
  for (uint32_t key : keys) ++starts[key + 1];
  for (uint32_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
  // The filling loop moves these cursors forward; they are a copy so that `starts` keeps the
  // bucket bounds for the caller.
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) order[next[keys[i]]++] = i;
  return order;
}

/// A stable sort that leaves sorted input alone and sorts short runs in place: a group holds a
/// few records, and std::stable_sort takes a buffer from the heap every time.
template <typename T, typename Less>
void StableSortFew(std::vector<T>& items, Less less) {
  constexpr size_t kInPlaceLimit = 32;
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  if (items.size() > kInPlaceLimit) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    size_t j = i;
    // An item moves left past strictly greater ones and stops at an equal one, which keeps the
    // sort stable like the std::stable_sort branch.
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(item);
  }
}

/// Orders access records by their Inst's first position, equal ones kept in place.
void SortByFirstPosition(const DdrAccessContext& context, std::vector<uint32_t>& group_records) {
  StableSortFew(group_records, [&](uint32_t a, uint32_t b) {
    return context.ranges[context.records[a].position].first < context.ranges[context.records[b].position].first;
  });
}

}  // namespace

// The root of b is looked up before the entry of a is touched, so b must already be in the
// structure while a may be new. The link written is that of a itself, not that of its root.
void UnionAccess(AccessUnionFind& union_find, const Inst* a, const Inst* b) { union_find[a] = FindRoot(union_find, b); }

// Takes a copy of the attributes, so a later change to them is not seen through the table.
// ddr_index is left out because placement changes it; it is read from the tensor itself.
void DdrTensorTable::Add(Tensor& tensor) {
  DdrTensorInfo& info = info_.emplace_back();
  info.tensor = &tensor;
  info.id = tensor.id;
  const TensorAttributes& a = *tensor.attributes;
  info.ddr_alignment = a.ddr_alignment;
  info.located_region = a.located_region;
  info.tensor_type = a.tensor_type;
  info.role = a.region;
}

void DdrTensorTable::ReportSharedId(const Tensor& tensor, uint32_t number) const {
  QXDK_INTERNAL_ERROR(tensor.GetDescription(), " shares its id with ", info_[number].tensor->GetDescription());
}

// Must run before the first RecordDdrAccess, which indexes these arrays by position in the order.
// first_user and last_user in the tensor table are record numbers too and are not reset here, so
// the table has to be fresh as well.
void DdrAccessContext::Prepare() {
  const size_t count = order->size();
  ranges.assign(count, AliveRange{});
  first_record.assign(count, kNoDdrNumber);
  load_store_regions.assign(count, Roi{});
  recorded.clear();
  recorded.reserve(count);
  records.clear();
  records.reserve(count);
  // Entries are matched by the operand's address, so one left from an earlier run could answer for
  // a different state of that tensor.
  last_transfer_bytes.clear();
  operands_begin.assign(count, 0);
  operands_end.assign(count, 0);
  operands.clear();
  operands.reserve(count);
}

// Notes the bytes one Inst touches in one DDR tensor, then links that access to the earlier users
// of the same tensor that it depends on. A reader looks back only at users already listed, and a
// STORE does not look back for readers, so a tensor's writers must be recorded before its readers.
void RecordDdrAccess(DdrAccessContext& context, Inst& inst, uint32_t position, uint32_t root, const AliveRange& range) {
  const MarchConfig& march = *context.march;
  DdrTensorTable& tensors = *context.tensors;
  const bool compressed_sizes = context.use_compressed_size;
  uint32_t number = root;  // the whole, once a part of a view is resolved
  T4<uint32_t> coord(0, 0, 0, 0);
  uint64_t base = 0;
  // An access through a view is booked on the whole, so that accesses through different views of
  // one tensor can be compared. `base` is where the part begins in the whole and is added to the
  // offsets found within the part.
  if (tensors[number].whole != kNoDdrNumber) {
    coord = tensors[number].coord;
    number = tensors[number].whole;
    base = march.GetDdrByteOffset(*tensors[number].tensor, coord, compressed_sizes, false, false);
  }
  Tensor* t = tensors[number].tensor;
  const DdrInstFacts& own = (*context.facts)[position];
  const int32_t type = own.type;
  const bool load_store = type == LOAD || type == STORE;
  const bool whole = tensors[number].whole_access;
  // Partial access is possible for LOAD and STORE alone, as no other Inst has a region here to
  // derive a byte range from.
  if (!load_store && !whole) QXDK_INTERNAL_ERROR();
  Roi sram_region;
  // sram_tensors may be shorter than the order or hold null for a position; the tensor and region
  // are then asked of the Inst itself.
  const bool gathered = position < context.sram_tensors.size() && context.sram_tensors[position] != nullptr;
  if (load_store) {
    sram_region = gathered ? context.sram_regions[position] : static_cast<const LoadStoreInst&>(inst).GetSramRoi(march);
    Roi shifted = sram_region;
    // Moved into the coordinates of the whole for RegionsOverlap: a region at row 2 of a part that
    // begins at row 8 is kept as row 10. sram_region itself stays unshifted, because `base`
    // already accounts for the part's place in the byte offsets.
    for (uint32_t d = 0; d < 4; ++d) shifted.coord.dim(d) += static_cast<int32_t>(coord.dim(d));
    context.load_store_regions[position] = shifted;
  }
  // Must be read before the record is added below, which sets first_record and would make each
  // Inst look already known.
  const bool fresh_inst = context.first_record[position] == kNoDdrNumber;
  uint32_t record = context.FindRecord(position, number);
  if (record == kNoDdrNumber) {
    record = static_cast<uint32_t>(context.records.size());
    DdrAccessRecord added;
    added.position = position;
    added.tensor = number;
    // Every record begins as a class of its own and joins others through the links made below and
    // in GroupDdrAccesses.
    added.parent = record;
    // The records of one Inst form a chain with the newest at its head.
    added.next_of_inst = context.first_record[position];
    context.records.push_back(added);
    context.first_record[position] = record;
  }

  uint64_t start = base;
  uint64_t size = 0;
  if (whole) {
    size = march.GetTensorSramByteSize(*t, compressed_sizes);
  } else {
    auto& transfer = static_cast<LoadStoreInst&>(inst);
    if (own.offset_set) QXDK_INTERNAL_ERROR("load/store OffsetInRootDdr should not be set at this point;");
    const Tensor& sram_tensor = gathered ? *context.sram_tensors[position] : *transfer.GetSramTensor();
    const Tensor& sram_root = *sram_tensor.GetParentOrSelf();
    const bool packed = compressed_sizes && MovesPacketCompressed(sram_tensor);
    // The bytes depend on the operand (its extent and root), the named tensor (the whole and the
    // part's place in it) and the region only.
    if (context.last_transfer_bytes.empty()) context.last_transfer_bytes.resize(DdrAccessContext::kTransferBytesSlots);
    DdrAccessContext::TransferBytes& cached = context.last_transfer_bytes[root % DdrAccessContext::kTransferBytesSlots];
    // Each slot holds the latest result for the numbers that share its remainder, so all three
    // keys are compared, and a miss overwrites the slot. Compressed sizes neither read nor fill
    // it.
    if (!compressed_sizes && cached.named == root && cached.operand == &sram_tensor && cached.region == sram_region) {
      start = cached.start;
      size = cached.size;
    } else {
      // The offset of the region's first element, when the size is measured in the DDR tensor
      // from that same element (the usual case): the start needs no second look-up.
      std::optional<uint64_t> region_start;
      // Only a transfer that moves packet-compressed lands at its compressed piece's own offset; a
      // compressed feature moves plain through the plain strides and spans the plain extent.
      if (packed) {
        size = march.GetLoadStoreByteSize(inst);
      } else {
        const Roi extent(T4<int32_t>(0, 0, 0, 0), sram_tensor.attributes->ddr_dim);
        // The region may reach past the tensor's stored extent, and the part outside it must not
        // count towards the size. The intersection must not be empty, as it would have no last
        // element to measure.
        const Roi g = sram_region.Intersect(extent);
        const T4<uint32_t> first = Unsigned(g.coord);
        const T4<uint32_t> last = Unsigned(g.OuterEndCoord() - T4<int32_t>(1, 1, 1, 1));
        const uint64_t first_offset = march.GetDdrByteOffset(sram_root, first, false, false, false);
        // Both offsets belong to the range, hence the 1: a first offset of 256 and a last of 511
        // make 256 bytes. The span also takes in any bytes lying between elements of the region.
        size = static_cast<uint64_t>(march.GetDdrByteOffset(sram_root, last, false, true, true)) - first_offset + 1;
        // Reusable only when the look-up was made in the same tensor at the same coordinate; a
        // region whose beginning was moved by the clipping needs its own look-up.
        if (&sram_root == t && g.coord == sram_region.coord) region_start = first_offset;
      }
      if (packed) {
        const auto& pieces = sram_root.attributes->ddr_offsets;
        // Pieces are found by their exact region. A transfer whose region differs from the one
        // stored, even if contained in it, is an error.
        auto piece = pieces.find(sram_region);
        if (piece == pieces.end()) {
          QXDK_INTERNAL_ERROR("compressed feature offset_from_root_begin is not set when assembling.");
        }
        start = base + piece->second;
      } else {
        start = base + (region_start.has_value()
                            ? *region_start
                            : march.GetDdrByteOffset(*t, Unsigned(sram_region.coord), false, false, false));
      }
      if (!compressed_sizes) cached = DdrAccessContext::TransferBytes{&sram_tensor, root, sram_region, start, size};
    }
  }
  context.records[record].bytes = DdrByteRange{static_cast<uint32_t>(start), static_cast<uint32_t>(size)};

  if (fresh_inst) {
    context.ranges[position] = range;
    // Lists each Inst once, however many tensors it touches, so that GroupDdrAccesses visits it
    // once.
    context.recorded.push_back(position);
    const uint32_t begin = static_cast<uint32_t>(context.operands.size());
    context.operands_begin[position] = begin;
    const std::vector<uint32_t>& roots = *context.operand_roots;
    for (uint32_t k = own.operands_begin; k < own.operands_end; ++k) {
      if (roots[k] == kNoDdrNumber) continue;
      const uint32_t w = tensors.WholeOf(roots[k]);
      // Two operands may be views of one whole. It is listed once, or GroupDdrAccesses would put
      // the same record into a group twice.
      if (std::find(context.operands.begin() + begin, context.operands.end(), w) == context.operands.end()) {
        context.operands.push_back(w);
      }
    }
    context.operands_end[position] = static_cast<uint32_t>(context.operands.size());
  } else if (context.ranges[position].first != range.first || context.ranges[position].last != range.last) {
    // One Inst has one alive range, whichever tensor it is recorded for. A later reader can
    // stretch the stored range, so all the records of an Inst have to be made before that happens.
    QXDK_INTERNAL_ERROR();
  }

  // Whether the Inst reads the tensor: fixed per record, and asked again when it is a user.
  const bool reads = Reads(context, own, number);
  context.records[record].reads = reads;
  DdrTensorInfo& info = tensors[number];
  if (type == LOAD || (type != STORE && reads)) {
    const bool heap = info.located_region == kHeapRegion;
    const bool host_intermediate = (*context.host)[position] != 0 && info.located_region == kIntermediateRegion;
    for (uint32_t u = info.first_user; u != kNoDdrNumber; u = context.records[u].next_user) {
      const uint32_t user_position = context.records[u].position;
      if (user_position == position) continue;
      const DdrInstFacts& user = (*context.facts)[user_position];
      const int32_t user_type = user.type;
      // A LOAD is not added to the user list at the end of this function, so meeting one means the
      // list is corrupt.
      if (user_type == LOAD) QXDK_INTERNAL_ERROR();
      if (user_type != STORE && !IsSecondGenerationFilter(context, user_type) && !context.records[u].reads) {
        QXDK_INTERNAL_ERROR();
      }
      if (heap) {
        if (own.core > 1) QXDK_INTERNAL_ERROR("Bad core index for insts in heap");
        // Each core has its own heap space, as the pools in PlaceAccessGroups show, so equal
        // offsets on two cores are different memory.
        if (user.core != own.core) continue;
      }
      // Inside one segment, an access on another core is not treated as a dependency.
      if (user.segment == own.segment && user.core != own.core) continue;
      bool overlap = false;
      if (type == LOAD && user_type == STORE) {
        // Two transfers are compared by coordinates, because a byte range runs from the first to
        // the last byte and may cover elements outside the region: slices lying side by side can
        // overlap in bytes without sharing an element.
        overlap = RegionsOverlap(context.load_store_regions[position], context.load_store_regions[user_position]);
      } else {
        const DdrByteRange& theirs = context.records[u].bytes;
        // Half-open ranges, summed in 64 bits: bytes 0 to 256 and bytes 256 to 512 only touch and
        // do not overlap.
        overlap = theirs.start < start + size && start < static_cast<uint64_t>(theirs.start) + theirs.size;
      }
      AliveRange& user_range = context.ranges[user_position];
      if (overlap) {
        // What the user left in DDR must last until this reader is done. A STORE alive over 3 to 5
        // that is read by a LOAD alive over 9 to 12 becomes alive over 3 to 12, and its bytes are
        // not given away in between.
        user_range.last = std::max(user_range.last, range.last);
        // Links to the root of the reader's class, not to the reader. If the reader's chain
        // already passes through the user, the root is the user itself or lies beyond it, so no
        // loop arises.
        context.records[u].parent = FindRoot(context.records, record);
      }
      if (host_intermediate) {
        // Applies to every user that passed the checks above, even one whose bytes do not overlap:
        // it stays alive to the end of the reader's segment.
        user_range.last = std::max(user_range.last, context.segment_end->at(static_cast<uint16_t>(own.segment)));
      }
    }
  }
  // A user recorded twice for one tensor is checked once: a second visit changes nothing.
  if ((type == STORE || IsSecondGenerationFilter(context, type) || (type != LOAD && reads)) &&
      !context.records[record].user) {
    context.records[record].user = true;
    // Appended at the end, so a tensor's users are visited in the order they were recorded.
    if (info.last_user == kNoDdrNumber) {
      info.first_user = record;
    } else {
      context.records[info.last_user].next_user = record;
    }
    info.last_user = record;
  }
}

// Turns the links into groups that are placed as one block each. It needs every access recorded,
// since alive ranges and links may change until then. Accesses are sorted and bucketed by tensor,
// each class becomes a group, and groups of one tensor that still conflict are joined. The result
// is ordered by first position, as PlaceAccessGroups requires.
std::vector<DdrAccessGroup> GroupDdrAccesses(DdrAccessContext& context) {
  DdrTensorTable& tensors = *context.tensors;
  std::vector<DdrAccessRecord>& records = context.records;
  // Sorted with their ranges beside them, so that the comparisons look nothing up.
  std::vector<std::pair<AliveRange, uint32_t>> keyed;
  keyed.reserve(context.recorded.size());
  for (uint32_t position : context.recorded) keyed.emplace_back(context.ranges[position], position);
  auto by_range = [](const auto& a, const auto& b) {
    return std::tie(a.first.first, a.first.last) < std::tie(b.first.first, b.first.last);
  };
  // Recorded in the global order, the Insts are usually sorted already.
  if (!std::is_sorted(keyed.begin(), keyed.end(), by_range)) std::stable_sort(keyed.begin(), keyed.end(), by_range);
  // Every access of the placed tensors, with the rank of its tensor in order of first access.
  std::vector<uint32_t> rank_of(tensors.size(), kNoDdrNumber);
  std::vector<uint32_t> ranked;        // tensor numbers by rank
  std::vector<uint32_t> first_access;  // by rank: its first access record
  std::vector<uint32_t> access_rank;
  std::vector<uint32_t> access_record;
  access_rank.reserve(records.size());
  access_record.reserve(records.size());
  for (const auto& [range, position] : keyed) {
    for (uint32_t k = context.operands_begin[position]; k < context.operands_end[position]; ++k) {
      const uint32_t t = context.operands[k];
      const DdrTensorInfo& info = tensors[t];
      if (!info.in_ddr) continue;
      // Tensors of the other regions get no group and so no offset from PlaceAccessGroups.
      if (info.located_region != kIntermediateRegion && info.located_region != kHeapRegion) continue;
      const bool whole = info.whole_access;
      uint32_t& rank = rank_of[t];
      // The offset is the same at every access: checked at the first.
      if (rank == kNoDdrNumber && !whole && info.tensor->attributes->ddr_index != kUnplaced) {
        QXDK_INTERNAL_ERROR("located offset should not be determined at this point");
      }
      const uint32_t record = context.FindRecord(position, t);
      // The operand list holds all the wholes an Inst names, and each one that is placed here must
      // have had its own RecordDdrAccess call.
      if (record == kNoDdrNumber) QXDK_INTERNAL_ERROR("Inst root offset and size not computed?");
      if (rank == kNoDdrNumber) {
        rank = static_cast<uint32_t>(ranked.size());
        ranked.push_back(t);
        first_access.push_back(record);
      }
      access_rank.push_back(rank);
      access_record.push_back(record);
      // Ties every access of such a tensor to its first one, so that it ends up in a single group
      // and moves as one block.
      if (whole) records[record].parent = FindRoot(records, first_access[rank]);
    }
  }

  // The links no longer change: each access's class is looked up once.
  std::vector<uint32_t> access_root(access_record.size());
  for (size_t a = 0; a < access_record.size(); ++a) access_root[a] = FindRoot(records, access_record[a]);
  std::vector<uint32_t> starts;
  // The buckets keep the order of the sorted walk, so the accesses of one tensor still go by first
  // position.
  const std::vector<uint32_t> by_rank = BucketOrder(access_rank, static_cast<uint32_t>(ranked.size()), starts);
  std::vector<uint32_t> group_of(records.size(), kNoDdrNumber);  // by class root, while its tensor is grouped
  std::vector<DdrAccessGroup> groups;
  groups.reserve(ranked.size());
  std::vector<uint32_t> group_sizes;  // of the groups of one tensor
  for (uint32_t rank = 0; rank < ranked.size(); ++rank) {
    const size_t first_group = groups.size();
    // Counted first, so that every group takes its records' storage from the heap once.
    group_sizes.clear();
    for (uint32_t k = starts[rank]; k < starts[rank + 1]; ++k) {
      const uint32_t root = access_root[by_rank[k]];
      if (group_of[root] == kNoDdrNumber) {
        group_of[root] = static_cast<uint32_t>(groups.size());
        groups.emplace_back();
        groups.back().number = ranked[rank];
        group_sizes.push_back(0);
      }
      ++group_sizes[group_of[root] - first_group];
    }
    for (size_t index = first_group; index < groups.size(); ++index) {
      groups[index].records.reserve(group_sizes[index - first_group]);
    }
    for (uint32_t k = starts[rank]; k < starts[rank + 1]; ++k) {
      groups[group_of[access_root[by_rank[k]]]].records.push_back(access_record[by_rank[k]]);
    }
    for (uint32_t k = starts[rank]; k < starts[rank + 1]; ++k) group_of[access_root[by_rank[k]]] = kNoDdrNumber;
    for (size_t index = first_group; index < groups.size(); ++index) {
      DdrAccessGroup& group = groups[index];
      SortByFirstPosition(context, group.records);
      // An inverted range, so that the first record sets both ends; the check after the loop
      // catches a group left inverted.
      group.first = INT32_MAX;
      group.last = INT32_MIN;
      uint64_t base = UINT64_MAX;
      uint64_t end = 0;
      for (uint32_t record : group.records) {
        const AliveRange& range = context.ranges[records[record].position];
        group.first = std::min(group.first, range.first);
        group.last = std::max(group.last, range.last);
        const DdrByteRange& bytes = records[record].bytes;
        base = std::min<uint64_t>(base, bytes.start);
        end = std::max<uint64_t>(end, static_cast<uint64_t>(bytes.start) + bytes.size);
        group.core = static_cast<uint8_t>(group.core | (*context.facts)[records[record].position].core);
      }
      if (group.last < group.first) QXDK_INTERNAL_ERROR("Bad alive range");
      if (base >= end) QXDK_INTERNAL_ERROR("Bad offset range");
      // The span covers gaps too: bytes 256 to 384 and 512 to 640 give base 256 and span 384.
      // Records keep these distances when the group is placed.
      group.base = static_cast<uint32_t>(base);
      group.span = static_cast<uint32_t>(end - base);
    }
  }
  // Equal first positions go by tensor id, then by the id of the group's first Inst.
  auto front_id = [&](const DdrAccessGroup& g) { return (*context.facts)[records[g.records.front()].position].id; };
  // The ids break ties, so the placement does not hang on the order in which groups were built.
  auto group_order = [&](const DdrAccessGroup& a, const DdrAccessGroup& b) {
    return std::make_tuple(a.first, tensors[a.number].id, front_id(a)) <
           std::make_tuple(b.first, tensors[b.number].id, front_id(b));
  };
  if (!std::is_sorted(groups.begin(), groups.end(), group_order)) {
    std::stable_sort(groups.begin(), groups.end(), group_order);
  }

  // Only groups of one tensor join, and a join leaves the groups of other tensors and the order
  // of the survivors alone: each tensor's groups are joined until none join, in their order.
  std::vector<uint32_t> first_of_rank(ranked.size(), kNoDdrNumber);
  // Chains each tensor's groups through their indices, which is why nothing may move in `groups`
  // until the joining is over.
  std::vector<uint32_t> next_of_rank(groups.size(), kNoDdrNumber);
  {
    std::vector<uint32_t> last_of_rank(ranked.size(), kNoDdrNumber);
    for (uint32_t index = 0; index < groups.size(); ++index) {
      const uint32_t rank = rank_of[groups[index].number];
      if (first_of_rank[rank] == kNoDdrNumber) {
        first_of_rank[rank] = index;
      } else {
        next_of_rank[last_of_rank[rank]] = index;
      }
      last_of_rank[rank] = index;
    }
  }
  std::vector<uint8_t> joined_away(groups.size(), 0);
  bool any_joined = false;
  std::vector<uint32_t> kept;  // of one tensor: its surviving groups in order
  for (uint32_t rank = 0; rank < ranked.size(); ++rank) {
    if (first_of_rank[rank] == kNoDdrNumber || next_of_rank[first_of_rank[rank]] == kNoDdrNumber) continue;
    // A join widens a group, which may then reach one it did not touch before, so passes are
    // repeated until one makes no join. Each join removes a group, so this ends.
    bool joined = true;
    while (joined) {
      joined = false;
      kept.clear();
      for (uint32_t q_index = first_of_rank[rank]; q_index != kNoDdrNumber; q_index = next_of_rank[q_index]) {
        if (joined_away[q_index] != 0) continue;
        DdrAccessGroup& q = groups[q_index];
        DdrAccessGroup* into = nullptr;
        for (uint32_t p_index : kept) {
          DdrAccessGroup& g = groups[p_index];
          // Groups come in order of first position, so g begins no later than q and this first
          // comparison is enough to tell whether their alive ranges meet.
          if (g.last >= q.first && g.core == q.core &&
              !(static_cast<uint64_t>(g.base) >= static_cast<uint64_t>(q.base) + q.span)) {
            into = &g;
            break;
          }
        }
        if (into == nullptr) {
          kept.push_back(q_index);
          continue;
        }
        // Taken before base and span are overwritten below. Base 0 with span 256 joined with base
        // 128 with span 256 ends at 384, and so gets base 0 and span 384.
        const uint64_t end =
            std::max<uint64_t>(static_cast<uint64_t>(into->base) + into->span, static_cast<uint64_t>(q.base) + q.span);
        into->first = std::min(into->first, q.first);
        into->last = std::max(into->last, q.last);
        into->base = std::min(into->base, q.base);
        if (end <= into->base) QXDK_INTERNAL_ERROR();
        into->span = static_cast<uint32_t>(end - into->base);
        into->records.insert(into->records.end(), q.records.begin(), q.records.end());
        // Marked instead of erased, because the chains refer to groups by index.
        joined_away[q_index] = 1;
        joined = true;
        any_joined = true;
      }
    }
  }
  if (any_joined) {
    size_t out = 0;
    for (size_t index = 0; index < groups.size(); ++index) {
      if (joined_away[index] != 0) continue;
      // Survivors shift down in their order. The test avoids moving a group onto itself, which
      // could empty its record list.
      if (out != index) groups[out] = std::move(groups[index]);
      ++out;
    }
    groups.resize(out);
  }
  for (DdrAccessGroup& group : groups) {
    // A join appends the records of one group after those of the other, which can break their
    // order.
    SortByFirstPosition(context, group.records);
  }
  return groups;
}

// Gives each group the lowest free place in its region, then writes the offsets to the tensors and
// transfers. The groups must come by rising first position: places that have expired are dropped
// for good, so an earlier group coming later would not see them. region_sizes is only ever raised,
// so what the caller passes in acts as a minimum.
void PlaceAccessGroups(DdrAccessContext& context, std::vector<DdrAccessGroup>& groups,
                       std::array<int32_t, kDdrRegionKindCount>& region_sizes) {
  const MarchConfig& march = *context.march;
  const DdrTensorTable& tensor_table = *context.tensors;
  const std::vector<DdrAccessRecord>& records = context.records;
  const auto& order = *context.order;
  // The places still alive, per region and (in the heap) per core; their order does not matter,
  // the free places are found over them sorted by offset.
  struct PoolEntry {
    int32_t last;
    uint64_t offset;
    uint64_t size;
  };
  // Two slots per region, of which the heap uses both, one per core; the other regions use the
  // even one whatever the core.
  std::array<std::vector<PoolEntry>, 2 * kDdrRegionKindCount> pools;
  std::vector<uint32_t> tensors;  // numbers, in order of first placement
  std::vector<uint32_t> rank_of(tensor_table.size(), kNoDdrNumber);
  std::vector<uint32_t> piece_rank;  // per piece: the rank of its tensor
  struct Piece {
    int32_t offset;
    uint32_t record;
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<uint64_t, uint64_t>> used;
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  const uint64_t march_alignment = march.ddr_prefered_alignment;
  for (DdrAccessGroup& g : groups) {
    const int32_t region = tensor_table[g.number].located_region;
    if (region == kHeapRegion && g.core > 1) QXDK_INTERNAL_ERROR("Heap region group should only use one TNX");
    std::vector<PoolEntry>& pool = pools[2 * region + (region == kHeapRegion ? g.core : 0u)];
    // `last` is inclusive: a place last used at position 7 is still taken for a group that begins
    // at 7 and free for one that begins at 8.
    std::erase_if(pool, [&](const PoolEntry& entry) { return entry.last < g.first; });
    used.clear();
    for (const PoolEntry& entry : pool) used.emplace_back(entry.offset, entry.size);
    std::sort(used.begin(), used.end());
    joined.clear();
    for (const auto& range : used) {
      // Merges overlapping places. Places 0 to 256, 128 to 192 and 192 to 448 become 0 to 448; the
      // maximum keeps a place nested in a larger one from shortening it.
      if (!joined.empty() && range.first < joined.back().first + joined.back().second) {
        auto& back = joined.back();
        back.second = std::max(back.first + back.second, range.first + range.second) - back.first;
      } else {
        joined.push_back(range);
      }
    }
    // Every candidate place honours the tensor's own alignment as well as the march's.
    const uint64_t own = tensor_table[g.number].ddr_alignment;
    // The least common multiple satisfies both: 64 and 48 give 192. A tensor alignment of 0 stands
    // for no demand of its own.
    const uint64_t alignment = own == 0 ? march_alignment : std::lcm(march_alignment, own);
    uint64_t offset = 0;
    // With nothing alive, or enough room before the first place in use, the group goes to offset
    // 0.
    if (!joined.empty() && joined.front().first < g.span) {
      for (size_t i = 0; i < joined.size(); ++i) {
        offset = AlignCeil<uint64_t>(joined[i].first + joined[i].second, alignment);
        // Takes the first gap that fits, or the end of the last place. With 0 to 256 and 512 to
        // 768 in use and an alignment of 64, a span of 200 goes to 256, while a span of 300 would
        // end at 556 and goes to 768.
        if (i + 1 == joined.size() || joined[i + 1].first >= offset + g.span) break;
      }
    }
    const uint64_t end = AlignCeil<uint64_t>(offset + g.span, march_alignment);
    // Checked before the casts below, which would otherwise turn a large offset negative.
    if (end > static_cast<uint64_t>(INT32_MAX)) {
      RefuseByRule(SupportRuleId::kDdrRegionSize, tensor_table[g.number].tensor->GetDescription(),
                   " does not fit in DDR region ", GetDdrRegionName(region));
    }
    region_sizes[region] = std::max(region_sizes[region], static_cast<int32_t>(end));
    g.offset = static_cast<int32_t>(offset);
    uint32_t& rank = rank_of[g.number];
    if (rank == kNoDdrNumber) {
      rank = static_cast<uint32_t>(tensors.size());
      tensors.push_back(g.number);
    }
    for (uint32_t record : g.records) {
      const DdrByteRange& bytes = records[record].bytes;
      if (bytes.start < g.base) QXDK_INTERNAL_ERROR("Bad offset");
      // Keeps the record's distance from the start of its group: a group of base 256 placed at
      // 1024 puts a record that starts at 512 at 1280.
      const int32_t piece = static_cast<int32_t>(offset + bytes.start - g.base);
      pieces.push_back(Piece{piece, record});
      piece_rank.push_back(rank);
      // The pool receives the single records, each with its own last position, and not the group
      // as a block. Gaps inside a group, and records that expire before the rest, are therefore
      // open to later groups.
      pool.push_back(
          PoolEntry{context.ranges[records[record].position].last, static_cast<uint64_t>(piece), bytes.size});
    }
  }

  std::vector<uint32_t> starts;
  const std::vector<uint32_t> by_rank = BucketOrder(piece_rank, static_cast<uint32_t>(tensors.size()), starts);
  std::vector<Piece> own_pieces;
  const std::vector<DdrInstFacts>& facts = *context.facts;
  const std::vector<uint32_t>& roots = *context.operand_roots;
  std::vector<uint8_t> offset_placed(order.size(), 0);
  for (uint32_t rank = 0; rank < tensors.size(); ++rank) {
    const uint32_t number = tensors[rank];
    Tensor* t = tensor_table[number].tensor;
    own_pieces.clear();
    for (uint32_t k = starts[rank]; k < starts[rank + 1]; ++k) own_pieces.push_back(pieces[by_rank[k]]);
    // The lowest offset comes first and becomes the tensor's ddr_index, from which the other
    // pieces are measured.
    StableSortFew(own_pieces, [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    if (own_pieces.empty()) QXDK_INTERNAL_ERROR("Empty offsets and insts?");
    if (t->attributes->ddr_index != kUnplaced) {
      QXDK_INTERNAL_ERROR("Located Offset should not be determined at this point");
    }
    if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    const int32_t located = own_pieces.front().offset;
    // The groups of one tensor may lie far apart; this is the lowest offset over all of them.
    t->attributes->ddr_index = located;
    uint64_t end = 0;
    const bool whole = tensor_table[number].whole_access;
    for (const Piece& p : own_pieces) {
      const uint32_t position = records[p.record].position;
      Inst* inst = order[position];
      const DdrInstFacts& f = facts[position];
      const uint32_t size = records[p.record].bytes.size;
      const uint64_t piece_end = static_cast<uint64_t>(p.offset) + size;
      if (piece_end > 4294967294ull) {
        const Inst& named = inst->original_inst != nullptr ? *inst->original_inst : *inst;
        QXDK_INTERNAL_ERROR(named.name, " has too large tensor in model, tensor size aligned to ", size, ", offset is ",
                            p.offset, ", The sum exceeds UINT32_MAX, which is not supported");
      }
      end = std::max(end, piece_end);
      // Such a tensor needs its ddr_index and extent alone; its Insts are given no offset of their
      // own.
      if (whole) continue;
      if (f.type != LOAD && f.type != STORE) QXDK_INTERNAL_ERROR("Only load store can use this allocation method");
      auto& transfer = static_cast<LoadStoreInst&>(*inst);
      // Checked on the facts, so that the Inst is only written here: unplaced when the walk
      // met it, and placed once in this loop.
      if (f.offset_set || offset_placed[position] != 0) {
        QXDK_INTERNAL_ERROR("First ddr offset in root should not be determined at this point");
      }
      offset_placed[position] = 1;
      // A transfer's first operand is its DDR tensor.
      const uint32_t first_root = f.operands_end > f.operands_begin ? roots[f.operands_begin] : kNoDdrNumber;
      if (first_root == kNoDdrNumber || tensor_table.WholeOf(first_root) != number) {
        QXDK_INTERNAL_ERROR("Bad root tensor");
      }
      if (p.offset < located) QXDK_INTERNAL_ERROR("Bad offset");
      // Relative to the tensor's place: a piece at 1280 in a tensor located at 1024 gets 256. The
      // check above keeps it from being negative.
      transfer.first_ddr_offset_in_root = p.offset - located;
    }
    if (end <= static_cast<uint64_t>(located)) QXDK_INTERNAL_ERROR("Bad offset");
    const uint64_t span = end - static_cast<uint64_t>(located);
    // The size is written only if the pieces cover a different span than the tensor's normal size,
    // as when its groups lie apart or reuse one another's bytes.
    if (span != march.GetTensorSramByteSize(*t, context.use_compressed_size)) {
      t->attributes->ddr_byte_size = static_cast<uint32_t>(span);
    }
  }
}

}  // namespace qxdk
