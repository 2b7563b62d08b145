// DDR allocation by instruction access: the bytes every load and store touches are recorded,
// overlapping accesses are grouped, and each group takes a place of its own with reuse.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/dense_index.h"
#include "common/t4.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/tensor.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// Where an access starts in its root tensor's DDR bytes, and how many it covers.
struct DdrByteRange {
  uint32_t start = 0;
  uint32_t size = 0;
};

/// Inst -> the Inst it was united with; a root maps to itself.
using AccessUnionFind = std::unordered_map<const Inst*, const Inst*>;

/// Sets a's parent to the root of b's class (adding a when absent); only a's own link changes.
void UnionAccess(AccessUnionFind& union_find, const Inst* a, const Inst* b);

inline constexpr uint32_t kNoDdrNumber = 0xFFFFFFFFu;

/// What one allocation call knows of a tensor it has met.
struct DdrTensorInfo {
  Tensor* tensor = nullptr;
  // The tensor's, which the allocation never changes (a child shares its root's).
  uint32_t id = 0;
  int32_t located_region = 0;
  int32_t tensor_type = 0;
  int32_t role = 0;  ///< the feature type: model input, output, intermediate or other
  uint32_t ddr_alignment = 0;
  uint32_t whole = kNoDdrNumber;  ///< of a part of a view: its whole's number
  T4<uint32_t> coord;             ///< of a part: its place in the whole
  AliveRange range;
  bool alive = false;           ///< has an alive range
  bool whole_access = false;    ///< every access covers the whole tensor
  bool format_checked = false;  ///< its special formats were read
  bool in_ddr = false;          ///< among the DDR tensors when the accesses are grouped
  bool collected = false;       ///< listed as unplaced when the call began
  bool placed_aligned = false;  ///< placed by first fit at an offset that honours its alignment
  uint32_t read_segment = 0;    ///< the last segment that reads it (valid once `segment_read`)
  bool segment_read = false;
  uint32_t first_user = kNoDdrNumber;  ///< its access records that later loads check, linked
  uint32_t last_user = kNoDdrNumber;
};

/// The tensors of one allocation call, numbered in the order the call meets them; looked up by
/// the tensor's id, never ordered by it.
class DdrTensorTable {
 public:
  explicit DdrTensorTable(size_t expected = 0) : numbers_(expected) { info_.reserve(expected); }

  void Reserve(size_t expected) {
    numbers_.Reserve(expected);
    info_.reserve(expected);
  }

  uint32_t Find(const Tensor& tensor) const { return numbers_.Find(tensor.id); }
  /// The tensor's number, a new one when it has none.
  uint32_t Number(Tensor& tensor) {
    bool added = false;
    const uint32_t number = numbers_.Insert(tensor.id, static_cast<uint32_t>(info_.size()), &added);
    if (added) {
      Add(tensor);
    } else if (info_[number].tensor != &tensor) {
      ReportSharedId(tensor, number);
    }
    return number;
  }
  DdrTensorInfo& operator[](uint32_t number) { return info_[number]; }
  const DdrTensorInfo& operator[](uint32_t number) const { return info_[number]; }
  size_t size() const { return info_.size(); }
  /// The number of the whole that the root numbered `number` is a part of, or `number`.
  uint32_t WholeOf(uint32_t number) const { return info_[number].whole == kNoDdrNumber ? number : info_[number].whole; }

 private:
  void Add(Tensor& tensor);
  [[noreturn]] void ReportSharedId(const Tensor& tensor, uint32_t number) const;

  DenseIdIndex numbers_;
  std::vector<DdrTensorInfo> info_;
};

/// What the allocation reads of the Inst at a position of the global order, gathered in one walk
/// so that later steps touch the Inst (and its tensors) again only where they must.
struct DdrInstFacts {
  int32_t type = 0;
  int32_t id = 0;
  uint32_t operands_begin = 0;  ///< its operand roots' numbers, inputs first (kNoDdrNumber: absent)
  uint32_t inputs = 0;
  uint32_t operands_end = 0;
  int16_t segment = 0;
  uint8_t core = 0;
  bool view = false;
  bool identity = false;
  bool in_ram = false;      ///< of a load or store: its ram-region mark
  bool offset_set = false;  ///< of a load or store: its offset in its DDR tensor was set already
  /// A load of one feature output or a store of one feature input: recorded by instruction
  /// through that tensor.
  bool feature_transfer = false;
};

/// The access of one Inst (by position in the global order) to one tensor (by number).
struct DdrAccessRecord {
  uint32_t position = 0;
  uint32_t tensor = 0;
  DdrByteRange bytes;
  uint32_t parent = 0;                   ///< the union-find link: a record of the same tensor
  uint32_t next_of_inst = kNoDdrNumber;  ///< the Inst's other records
  uint32_t next_user = kNoDdrNumber;     ///< the tensor's next user record
  bool user = false;                     ///< linked into the tensor's users
  bool reads = false;                    ///< the Inst reads the tensor
};

/// The records of one allocation call, filled by RecordDdrAccess.
struct DdrAccessContext {
  const MarchConfig* march = nullptr;
  bool use_compressed_size = false;
  bool second_generation = false;
  // Read only here: the global order, and by its positions whether an Inst runs in a host
  // segment; the segment ends by segment index.
  const std::vector<Inst*>* order = nullptr;
  const std::vector<DdrInstFacts>* facts = nullptr;      ///< by position
  const std::vector<uint32_t>* operand_roots = nullptr;  ///< what the operand ranges of `facts` index
  const std::vector<uint8_t>* host = nullptr;
  const std::vector<int32_t>* segment_end = nullptr;
  DdrTensorTable* tensors = nullptr;

  // By position (sized by Prepare): the range of a recorded Inst, its first record, and the
  // region a load or store moves (shifted into the whole of a view part).
  std::vector<AliveRange> ranges;
  std::vector<uint32_t> first_record;
  std::vector<Roi> load_store_regions;
  /// By position, filled while the order is gathered (left empty otherwise, and kept by
  /// Prepare): of a load or store that is sure to be recorded, its SRAM region and SRAM-side
  /// tensor, so that recording does not visit the Inst again.
  std::vector<Roi> sram_regions;
  std::vector<const Tensor*> sram_tensors;
  std::vector<uint32_t> recorded;  ///< the recorded positions in recording order
  std::vector<DdrAccessRecord> records;
  /// The bytes of recent uncompressed accesses, in a slot per number (modulo the table size) of
  /// the tensor a load or store names: the next transfer of the same region through the same
  /// operand to the same tensor reuses them (tensors read several times read the same tiles).
  /// Valid for one call only: the tensors' layouts and dimensions do not change while the
  /// accesses are recorded.
  struct TransferBytes {
    const Tensor* operand = nullptr;
    uint32_t named = kNoDdrNumber;  ///< the number of the tensor the transfer names
    Roi region;
    uint64_t start = 0;
    uint64_t size = 0;
  };
  static constexpr uint32_t kTransferBytesSlots = 256;
  std::vector<TransferBytes> last_transfer_bytes;
  // By position of a recorded Inst: the numbers of the distinct wholes of its operands in operand
  // order (a range of `operands`).
  std::vector<uint32_t> operands_begin;
  std::vector<uint32_t> operands_end;
  std::vector<uint32_t> operands;

  /// Sizes the per-position tables for the global order.
  void Prepare();
  /// The record of the Inst at `position` for tensor `tensor`, or kNoDdrNumber.
  uint32_t FindRecord(uint32_t position, uint32_t tensor) const {
    for (uint32_t r = first_record[position]; r != kNoDdrNumber; r = records[r].next_of_inst) {
      if (records[r].tensor == tensor) return r;
    }
    return kNoDdrNumber;
  }
};

/// Records the access of `inst`, at `position` of the global order, to the root tensor numbered
/// `root` in the context's table over the positions `range`.
void RecordDdrAccess(DdrAccessContext& context, Inst& inst, uint32_t position, uint32_t root, const AliveRange& range);

/// One placement unit: accesses of one tensor that overlap in time and bytes.
struct DdrAccessGroup {
  int32_t first = 0;
  int32_t last = 0;
  uint32_t number = 0;  ///< its tensor's
  uint32_t base = 0;
  uint32_t span = 0;
  std::vector<uint32_t> records;  ///< the access records of its Insts, by first position
  uint8_t core = 0;
  int32_t offset = INT32_MAX;
};

/// The groups of the recorded accesses to the tensors marked `in_ddr`, sorted by first position.
std::vector<DdrAccessGroup> GroupDdrAccesses(DdrAccessContext& context);

/// Places `groups` in their regions, growing `region_sizes`, and gives every tensor its offset,
/// every load and store its offset in the tensor and a tensor its span when it differs.
void PlaceAccessGroups(DdrAccessContext& context, std::vector<DdrAccessGroup>& groups,
                       std::array<int32_t, kDdrRegionKindCount>& region_sizes);

}  // namespace qxdk
