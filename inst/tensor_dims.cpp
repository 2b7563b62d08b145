// Tensor dimensions: the dimension vector and its mapper, real and aligned extents, alignments,
// the DDR description, byte sizes, strides, SRAM steps and the split of model inputs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/thread_spare.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Keeps a tensor's extents consistent and derives its memory geometry from them. The real extent
// is a dimension vector folded through a mapper onto directions 0 to 3 (n, h, w, c), so a mapper
// must be set before dimensions. The alignment is stored as a difference on top of the real
// extent, and block shapes, byte sizes and strides follow from the layout. SRAM geometry goes
// through a per-thread memo that works only while a SramGeometryMemo object lives; lookups compare
// the stored inputs with the tensor, so setters need not invalidate anything.
constexpr uint32_t kKeepSplitDim = 4294967295u;

// Aligns the entries to the right, so that the last one is c, and folds surplus leading entries
// into n. Size 2 gives {2, 3}, and size 6 gives {0, 0, 0, 1, 2, 3}.
std::vector<int32_t> DefaultMapper(uint32_t size) {
  std::vector<int32_t> mapper(size);
  for (uint32_t i = 0; i < size; ++i) mapper[i] = std::max<int32_t>(0, 3 - static_cast<int32_t>(size - 1 - i));
  return mapper;
}

// Finds mappers such as {0, 0, 1, 2, 3}, where two vector entries multiply into the same
// direction.
bool HasRepeatedDirection(const std::vector<int32_t>& mapper) {
  for (size_t i = 0; i < mapper.size(); ++i) {
    for (size_t j = i + 1; j < mapper.size(); ++j) {
      if (mapper[i] == mapper[j]) return true;
    }
  }
  return false;
}

T4<uint32_t> ElementwiseMax(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return T4<uint32_t>(std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c));
}

// Byte size of `dims` elements of `bits` bits, rounded up to whole bytes; `what` names the query.
uint32_t ByteSize(const Tensor& tensor, const T4<uint32_t>& dims, uint32_t bits, const char* what) {
  // Adding 7 rounds up: three 4-bit elements are 12 bits, and (12 + 7) / 8 gives 2 bytes. The
  // product is widened first so that the range test sees the true size.
  const uint64_t bytes = (static_cast<uint64_t>(dims.reduceMultiply()) * bits + 7) / 8;
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    QXDK_INTERNAL_ERROR(tensor.name, what, " causes overflow for data range uint32_t");
  }
  return static_cast<uint32_t>(bytes);
}

const qxrt_layout_info_t& LayoutRow(uint32_t layout) {
  (void)GetLayoutOrderType(layout);  // the runtime's illegal-layout report for ids above 530
  // The row is taken by direct indexing, so the check of the id has to come before it.
  return LayoutTableRows()[layout];
}

// Layouts whose native DDR form is not a plain software transposition of their block.
bool IsExcludedFromNativeDdr(uint32_t layout) {
  static constexpr uint32_t kExcluded[] = {
      LAYOUT_NHCW_NATIVE,   LAYOUT_NCHW_NATIVE,   LAYOUT_NHCW_2H4W,    LAYOUT_NHCW_2H2W2C, LAYOUT_NHCW_4H4W8C,
      LAYOUT_NHCW_4W8C,     LAYOUT_NHCW_8W8C,     LAYOUT_NCHW_8W8C,    LAYOUT_NHCW_8C,     LAYOUT_NHCW_16C,
      LAYOUT_NHCW_4H4W2C,   LAYOUT_NHCW_4H4W4C,   LAYOUT_NHWC_4W16C,   LAYOUT_NHWC_4C,     LAYOUT_NHCW_4C,
      LAYOUT_NHCW_2C,       LAYOUT_NHWC_4096W8C,  LAYOUT_NHCW_4H4W16C, LAYOUT_NCHW_32C,    LAYOUT_NHCW_2H16W16C,
      LAYOUT_NHCW_2H32W8C,  LAYOUT_NHWC_2H16W16C, LAYOUT_NHWC_2H32W8C, LAYOUT_NHCW_2H16W,  LAYOUT_NHCW_128W2C,
      LAYOUT_NHCW_64W2C,    LAYOUT_NCHW_128W2C,   LAYOUT_NCHW_64W2C,   LAYOUT_HCNW_4H4W8C, LAYOUT_CNHW_2H16W16C,
      LAYOUT_CNHW_2H32W8C,  LAYOUT_NHCW_2H8W16C,  LAYOUT_NHWC_2H8W16C, LAYOUT_NCHW_32W2C,  LAYOUT_CNHW_2H8W16C,
      LAYOUT_CNHW_2H8W8C,   LAYOUT_CNHW_2H8W4C,   LAYOUT_CNHW_2H8W2C,  LAYOUT_HNWC_32C,    LAYOUT_WHNC_32C,
      LAYOUT_CNHW_32W,      LAYOUT_NHWC_32W,      LAYOUT_NCWH_32W,     LAYOUT_NWHC_32C,    LAYOUT_NWHC_2H8W4C,
      LAYOUT_NCHW_2H8W4C,   LAYOUT_WHNC_2H8W8C,   LAYOUT_NWHC_2H8W16C, LAYOUT_NWHC_2H8W8C, LAYOUT_NWHC_2H8W2C,
      LAYOUT_HCNW_32W,      LAYOUT_HNWC_32W,      LAYOUT_HCNW_2H8W16C, LAYOUT_HCNW_2H8W8C, LAYOUT_HCNW_2H8W4C,
      LAYOUT_HCNW_2H8W2C,   LAYOUT_HNWC_2H8W16C,  LAYOUT_HNWC_2H8W8C,  LAYOUT_HNWC_2H8W4C, LAYOUT_HNWC_2H8W2C,
      LAYOUT_HCNW_2H16W16C, LAYOUT_HNWC_2H16W16C, LAYOUT_NWCH_2H8W4C,  LAYOUT_NWCH_2H8W2C, LAYOUT_WHNC_2H16W2C,
      LAYOUT_NHWC_128W2C,   LAYOUT_NHWC_64W2C,
  };
  return std::find(std::begin(kExcluded), std::end(kExcluded), layout) != std::end(kExcluded);
}

}  // namespace

// ---- Dimension vector and mapper ----

void Tensor::SetRealDimVector(std::vector<uint32_t> dims) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const std::vector<int32_t>& mapper = attributes->real_dim_mapper;
  if (mapper.empty()) QXDK_INTERNAL_ERROR("first time setting dim, should use SetRealDimVectorAndMapper");
  if (mapper.size() != dims.size()) QXDK_INTERNAL_ERROR("different dim vector and mapper size");
  // The products are formed in 64 bits and must fit 32: a model dimension that overflows the
  // extent is reported, never wrapped into a small extent.
  uint64_t extent[4] = {1, 1, 1, 1};
  // Dims {2, 3, 4, 5, 6} with mapper {0, 0, 1, 2, 3} give the extent (6, 4, 5, 6). A direction
  // that no entry maps to stays 1.
  for (size_t i = 0; i < dims.size(); ++i) {
    const int32_t direction = mapper[i];
    if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
    extent[direction] *= dims[i];
    // Testing after each factor keeps the running product within 32 bits, so the next
    // multiplication by a 32-bit dimension cannot wrap in 64 bits.
    if (extent[direction] > std::numeric_limits<uint32_t>::max()) {
      (void)T4<uint32_t>::FromUint64(extent[0], extent[1], extent[2], extent[3]);
    }
  }
  real_dim = T4<uint32_t>::FromUint64(extent[0], extent[1], extent[2], extent[3]);
  // Stored only after the extents were accepted, so the vector and real_dim change together.
  attributes->real_dim_vector = std::move(dims);
}

void Tensor::SetDimVectorMapper(std::vector<int32_t> mapper) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  std::vector<int32_t>& current = attributes->real_dim_mapper;
  // The first mapper must not be empty. Later calls may repeat the current one but not change it,
  // because the stored vector is read through it.
  if (current.empty()) {
    if (mapper.empty()) QXDK_INTERNAL_ERROR("must provide a mapper");
  } else if (mapper != current) {
    QXDK_INTERNAL_ERROR("setting a different mapper, should use RemoveRealDimAndVectorAndMapper first");
  }
  current = std::move(mapper);
}

namespace {
// Shared by the setters with preset mappers. An equal mapper passes without force. Only the mapper
// is replaced, even with force: real_dim and the stored vector stay as they are.
void StoreNamedMapper(TensorAttributes& attributes, std::vector<int32_t> mapper, bool force) {
  if (!force && !attributes.real_dim_mapper.empty() && attributes.real_dim_mapper != mapper) {
    QXDK_INTERNAL_ERROR("setting a different mapper, should use ResetRealDimAndVectorAndMapper first");
  }
  attributes.real_dim_mapper = std::move(mapper);
}
}  // namespace

void Tensor::SetDefaultDimVectorMapper(bool force) {
  StoreNamedMapper(RootAttributes("only root tensor has dim vector"), {0, 1, 2, 3}, force);
}

void Tensor::SetDefaultDimVectorMapper(uint32_t size, bool force) {
  TensorAttributes& a = RootAttributes("only root tensor has dim vector");
  if (size == 0) QXDK_INTERNAL_ERROR("dim vector size should not be 0");
  StoreNamedMapper(a, DefaultMapper(size), force);
}

// With the single direction {3}, a vector {64} becomes the extent (1, 1, 1, 64).
void Tensor::SetChannelDimVectorMapper() {
  StoreNamedMapper(RootAttributes("only root tensor has dim vector"), {3}, false);
}

// The three are cleared together because they describe one state: SetRealDimImpl accepts an empty
// vector only when real_dim is zero as well.
void Tensor::ResetRealDimAndVectorAndMapper() {
  TensorAttributes& a = RootAttributes("only root tensor has dim vector");
  a.real_dim_vector.clear();
  a.real_dim_mapper.clear();
  real_dim = T4<uint32_t>(0, 0, 0, 0);
}

void Tensor::SetRealDim(const T4<uint32_t>& dims) { SetRealDimImpl(dims, false); }

void Tensor::ResetRealDim(const T4<uint32_t>& dims) { SetRealDimImpl(dims, true); }

// Sets a 4D extent and, on a root, carries it back into the dimension vector, so that both keep
// describing the same shape.
void Tensor::SetRealDimImpl(const T4<uint32_t>& dims, bool reset) {
  if (attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("first time setting dim, should use SetRealDimVectorAndMapper");
  }
  // A view stores just its own extent; the vector and the mapper describe the root and stay
  // unchanged.
  if (!IsRoot()) {
    if (reset) QXDK_INTERNAL_ERROR("can only reset on root tensors");
    real_dim = dims;
    return;
  }
  const std::vector<int32_t>& mapper = attributes->real_dim_mapper;
  // A direction that several entries fold into cannot be split back into them.
  if (HasRepeatedDirection(mapper)) {
    real_dim = dims;
    return;
  }
  std::vector<uint32_t> vector = attributes->real_dim_vector;
  if (vector.empty()) {
    // An empty vector beside a nonzero extent would mean that the two had already come apart.
    if (!(real_dim == T4<uint32_t>(0, 0, 0, 0))) QXDK_INTERNAL_ERROR();
    vector.assign(mapper.size(), 0);
  }
  // Only the changed directions are written back; the other entries keep their values.
  for (uint32_t a = 0; a < 4; ++a) {
    if (dims.dim(a) == real_dim.dim(a)) continue;
    for (size_t i = 0; i < mapper.size(); ++i) {
      if (mapper[i] == static_cast<int32_t>(a)) vector[i] = dims.dim(a);
    }
  }
  SetRealDimVector(std::move(vector));
  // The fold can miss the requested extent when a direction has no entry. With mapper {3} a
  // request for (2, 1, 1, 64) yields (1, 1, 1, 64), because nothing maps to n. A reset then
  // switches to the plain four-entry mapper, while an ordinary set reports the mismatch.
  if (real_dim == dims) return;
  if (!reset) QXDK_INTERNAL_ERROR("cannot map t4 back to dim vector. Use SetRealDimVector or reset to 4D");
  attributes->real_dim_mapper = {0, 1, 2, 3};
  attributes->real_dim_vector = {dims.n, dims.h, dims.w, dims.c};
  real_dim = dims;
}

// ---- Alignment ----

void Tensor::SetAlignedDim(const T4<uint32_t>& aligned) {
  // The difference below is unsigned, so an aligned extent under the real one would wrap.
  if (!(real_dim <= aligned)) {
    QXDK_INTERNAL_ERROR("aligned dim (", aligned.ToShapeString(), ") should not be smaller than real dim (",
                        real_dim.ToShapeString(), ")");
  }
  // Because a difference is stored, a later change of real_dim moves the aligned extent too. A
  // real w of 13 aligned to 16 stores 3; if w then becomes 10, the aligned w is 13 until this is
  // called again.
  extra_alignment = aligned - real_dim;
}

void Tensor::SetAlignedDimUnitHW(const T4<uint32_t>& aligned) {
  // Only for tensors whose h and w are at most 1; the h and w of the argument are ignored and 1 is
  // used.
  if (real_dim.h > 1 || real_dim.w > 1) QXDK_INTERNAL_ERROR();
  SetAlignedDim(T4<uint32_t>(aligned.n, 1, 1, aligned.c));
}

T4<uint32_t> Tensor::GetAlignedDim() const { return real_dim + extra_alignment; }

// Takes the larger demand in each direction: (1, 1, 8, 4) and (1, 2, 4, 16) give (1, 2, 8, 16).
T4<uint32_t> Tensor::GetMinAlignment() const {
  return ElementwiseMax(attributes->min_loadstore_alignment, attributes->min_sram_layout_alignment);
}

// ---- The memo of SRAM geometry ----

struct SramGeometryMemo::Entry {
  // What the answers are worked out from.
  uint32_t layout = 0;
  uint32_t element_type = 0;
  T4<uint32_t> real_dim;
  T4<uint32_t> extra_alignment;
  T4<uint32_t> sram_step;
  T4<uint32_t> min_loadstore_alignment;
  T4<uint32_t> min_sram_layout_alignment;

  // The block does not depend on the march, so it survives a change of march in For, unlike the
  // answers below.
  bool has_block = false;
  T4<uint32_t> block;
  // The answers that depend on the march, for `march` only.
  const MarchConfig* march = nullptr;
  bool has_units = false;
  uint8_t units = 0;
  bool has_block_bytes = false;
  uint32_t block_bytes = 0;
  bool has_steps = false;
  T4<uint32_t> steps;

  // Asked at every question the memo answers: the fields are compared whole, without a branch
  // per component.
  bool Describes(const Tensor& tensor) const {
    // A tensor property that the kept computations start to read must be added both here and in
    // Describe, or an outdated answer would be returned after it changes.
    const TensorAttributes& a = *tensor.attributes;
    return ((layout ^ a.layout) | (element_type ^ a.element_type)) == 0 &&
           (Same(real_dim, tensor.real_dim) & Same(extra_alignment, tensor.extra_alignment) &
            Same(sram_step, tensor.sram_step) & Same(min_loadstore_alignment, a.min_loadstore_alignment) &
            Same(min_sram_layout_alignment, a.min_sram_layout_alignment));
  }
  // Compares the four components as two 64-bit words. The assertion rules out padding, whose bytes
  // could differ between equal values, and memcpy reads the words without breaking the aliasing
  // rules.
  static bool Same(const T4<uint32_t>& x, const T4<uint32_t>& y) {
    static_assert(sizeof(T4<uint32_t>) == 2 * sizeof(uint64_t), "four components without padding");
    uint64_t a[2];
    uint64_t b[2];
    std::memcpy(a, &x, sizeof a);
    std::memcpy(b, &y, sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
  // Starting from a fresh entry also clears the flags, so no answer worked out for the earlier
  // state survives.
  void Describe(const Tensor& tensor) {
    *this = Entry();
    const TensorAttributes& a = *tensor.attributes;
    layout = a.layout;
    element_type = a.element_type;
    real_dim = tensor.real_dim;
    extra_alignment = tensor.extra_alignment;
    sram_step = tensor.sram_step;
    min_loadstore_alignment = a.min_loadstore_alignment;
    min_sram_layout_alignment = a.min_sram_layout_alignment;
  }
  // The march-dependent answers, kept for `for_march` from now on.
  Entry& For(const MarchConfig& for_march) {
    // The march is recognised by its address, so its settings must stay the same while a memo is
    // in use.
    if (march != &for_march) {
      march = &for_march;
      has_units = has_block_bytes = has_steps = false;
    }
    return *this;
  }
};

// The entries of a scope and the table that finds them by tensor. The table holds no deletions:
// a slot is empty unless it was filled in the current epoch, so a scope that takes over the
// storage of an earlier one starts empty by moving to the next epoch, without clearing anything,
// and the entries of the earlier scope are written anew as they are handed out.
struct SramGeometryMemo::Storage {
  struct Slot {
    const Tensor* tensor = nullptr;
    Entry* entry = nullptr;
    // Storage starts at epoch 1 and only counts up, so a fresh slot with epoch 0 counts as empty.
    uint64_t epoch = 0;
  };
  static constexpr size_t kChunkEntries = 64;
  // The size must remain a power of two, because Find wraps with a mask; Grow keeps this by
  // doubling.
  std::vector<Slot> slots = std::vector<Slot>(256);
  // Growing this vector moves the chunk pointers but not the entries, so entry pointers in the
  // slots and in the recent lists stay valid.
  std::vector<std::unique_ptr<Entry[]>> chunks;
  size_t used = 0;  // entries handed out in this epoch
  uint64_t epoch = 1;

  void Restart() {
    ++epoch;
    used = 0;
  }
  static size_t Hash(const Tensor* tensor) {
    // Tensors lie a few hundred bytes apart: the product's high bits spread them over the table.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(tensor) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  // The slot of `tensor`, or the empty one where it would go.
  Slot& Find(const Tensor* tensor) {
    const size_t mask = slots.size() - 1;
    // Linear probing that wraps at the end of the table. It terminates because Of keeps at least
    // half of the slots empty.
    for (size_t i = Hash(tensor) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.epoch != epoch || slot.tensor == tensor) return slot;
    }
  }
  // A chunk is added only when the existing ones are used up, so a restarted storage reuses its
  // chunks. Entry 130 is at position 2 of chunk 2.
  Entry* NewEntry() {
    if (used == chunks.size() * kChunkEntries) chunks.push_back(std::make_unique<Entry[]>(kChunkEntries));
    Entry* entry = &chunks[used / kChunkEntries][used % kChunkEntries];
    ++used;
    return entry;
  }
  // The entry of `tensor`, made (and described) when it has none in this epoch.
  Entry* Of(const Tensor& tensor) {
    Slot* slot = &Find(&tensor);
    if (slot->epoch == epoch) return slot->entry;
    // At most half the slots filled, so that a probe stays short.
    if (2 * (used + 1) > slots.size()) {
      Grow();
      slot = &Find(&tensor);
    }
    Entry* entry = NewEntry();
    // Needed for reused chunks as well, whose entries still hold data from an earlier epoch.
    entry->Describe(tensor);
    *slot = Slot{&tensor, entry, epoch};
    return entry;
  }
  void Grow() {
    std::vector<Slot> old(slots.size() * 2);
    // After the swap the member is the larger, empty table and the local one holds the filled
    // slots. Only slots of the current epoch are carried over.
    old.swap(slots);
    for (const Slot& slot : old) {
      if (slot.epoch == epoch) Find(slot.tensor) = slot;
    }
  }
};

namespace {

// The innermost live memo of this thread, or null when lookups should compute directly.
thread_local SramGeometryMemo* active_geometry_memo = nullptr;

}  // namespace

// Scopes nest: the constructor remembers the active memo and the destructor puts it back. Memos
// must therefore end in reverse order, on the thread that made them.
SramGeometryMemo::SramGeometryMemo()
    : storage_(ThreadSpare<Storage>::Take([](Storage& storage) { storage.Restart(); })), outer_(active_geometry_memo) {
  active_geometry_memo = this;
}

SramGeometryMemo::~SramGeometryMemo() {
  // The outer memo becomes active before the storage is given away, so no lookup can reach storage
  // that has been handed back.
  active_geometry_memo = outer_;
  ThreadSpare<Storage>::Give(std::move(storage_));
}

// Returns null without an active memo, and callers then compute the answer themselves. Otherwise
// it tries the recent lists first, then the table.
SramGeometryMemo::Entry* SramGeometryMemo::Of(const Tensor& tensor) {
  SramGeometryMemo* memo = active_geometry_memo;
  if (memo == nullptr) return nullptr;
  // The id picks the slot: the tensors of a group, and the tile tensors made from them one after
  // another, have consecutive ids, which take consecutive slots, where a few bits of their
  // addresses (a fixed stride apart) would fold them onto a few.
  const size_t slot = tensor.id % kRecentSlots;
  // Ids that differ by a multiple of kRecentSlots share a slot, so the stored address decides
  // whether it is a hit.
  Entry* entry = memo->recent_tensors_[slot] == &tensor ? memo->recent_entries_[slot] : nullptr;
  if (entry == nullptr) {
    entry = memo->storage_->Of(tensor);
    memo->recent_tensors_[slot] = &tensor;
    memo->recent_entries_[slot] = entry;
  }
  // Catches a tensor that changed since its last lookup, and a new tensor that took the address of
  // a destroyed one.
  if (!entry->Describes(tensor)) entry->Describe(tensor);
  return entry;
}

T4<uint32_t> Tensor::GetAlignmentDim() const {
  SramGeometryMemo::Entry* memo = SramGeometryMemo::Of(*this);
  if (memo == nullptr) return CheckAlignmentDim(false);
  if (!memo->has_block) {
    // Kept only once checked: a tensor whose alignment fails is reported at every question.
    memo->block = CheckAlignmentDim(false);
    memo->has_block = true;
  }
  return memo->block;
}

namespace {

// Whether every component of `value` is a multiple of that of `block`. Blocks are almost always
// powers of two, which a mask answers without a division; a zero component goes to the checked
// remainder, which reports it.
bool IsMultipleOfBlock(const T4<uint32_t>& value, const T4<uint32_t>& block) {
  if (block.n == 0 || block.h == 0 || block.w == 0 || block.c == 0) {
    return value % block == T4<uint32_t>(0, 0, 0, 0);
  }
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t b = block.dim(d);
    // For b = 8 the mask is 7: 24 & 7 is 0, a multiple, while 20 & 7 is 4, not one. For b = 12, b
    // & (b - 1) is 8, so the remainder is used.
    const bool multiple = (b & (b - 1)) == 0 ? (value.dim(d) & (b - 1)) == 0 : value.dim(d) % b == 0;
    if (!multiple) return false;
  }
  return true;
}

}  // namespace

T4<uint32_t> Tensor::CheckAlignmentDim(bool without_pe) const {
  const T4<uint32_t> block = GetLayoutBlockShape(GetLayout(), without_pe);
  // The minimum alignment has to consist of whole layout blocks, otherwise an extent aligned to it
  // could end inside a block.
  if (!IsMultipleOfBlock(GetMinAlignment(), block)) FailTensorAlignmentDim(*this);
  return block;
}

void FailTensorAlignmentDim(const Tensor& tensor) {
  QXDK_INTERNAL_ERROR("Tensor ", tensor.name, "'s alignment dim is not correct.");
}

// ---- DDR ----

void Tensor::SetDdrDim(const T4<uint32_t>& dims) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  // Such tensors store the extent without any of the checks below.
  if (a.skip_alignment_check()) {
    a.ddr_dim = dims;
    return;
  }
  const T4<uint32_t> aligned = GetAlignedDim();
  // The cases are tried in order and the first match decides. A sharer may be larger than its
  // aligned extent but must meet the minimum alignment; reduced alignment asks only for whole DDR
  // blocks; a padded tensor may be larger; the rest must match exactly.
  if (a.ddr_share_target.lock() != nullptr) {
    if (!(aligned <= dims) || !dims.IsAligned(GetMinAlignment())) {
      QXDK_INTERNAL_ERROR("DDR dim must fulfill the alignment");
    }
  } else if (a.reduced_alignment_set) {
    if (!dims.IsAligned(GetDdrBlockDim())) QXDK_INTERNAL_ERROR("DDR dim must fulfill the alignment");
  } else {
    const std::vector<uint32_t>& pad = a.ddr_padding;
    // The padding order is left, top, right, bottom, so indices 1 and 3 belong to h and 0 and 2 to
    // w.
    const bool padded = pad.at(1) + pad.at(3) != 0 || pad.at(0) + pad.at(2) != 0;
    if (padded) {
      if (!(aligned <= dims)) QXDK_INTERNAL_ERROR("DDR dim must be larger than the aligned dim");
    } else if (!(dims == aligned)) {
      QXDK_INTERNAL_ERROR("DDR dim must be exactly the aligned dim");
    }
  }
  a.ddr_dim = dims;
}

T4<uint32_t> Tensor::GetDdrBlockDim() const {
  const TensorAttributes& a = *attributes;
  const T4<uint32_t> unit(1, 1, 1, 1);
  // Pyramid inputs are settled first: they have a unit block, and a pending native layout or a
  // reduced alignment on them is an error.
  if (a.region == kFeatureModelInput && a.input_source == kInputFromPyramid) {
    if (a.native_layout_pending || a.reduced_alignment_set) {
      QXDK_INTERNAL_ERROR("Tensor ", name, "'s layout should not be native in DDR.");
    }
    return unit;
  }
  if (a.native_layout_pending) return unit;
  // Without a reduced alignment, DDR uses the full block shape of the layout.
  if (!a.reduced_alignment_set) return GetLayoutBlockShape(a.layout);

  // These layouts return before the general table checks, each under a condition of its own on
  // origin, channels or element type.
  switch (a.layout) {
    case LAYOUT_NHWC_NATIVE:
      if (a.from_layer) QXDK_INTERNAL_ERROR("Tensor ", name, " should not be generated by TNX layer.");
      return unit;
    case LAYOUT_NHCW_8W4C:
      if (GetAlignedDim().c != 4) QXDK_INTERNAL_ERROR("Tensor ", name, "'s aligned channel num should be 4");
      return T4<uint32_t>(1, 1, 8, 4);
    case LAYOUT_NCHW_8C:
    case LAYOUT_NCHW_8W:
      if (a.element_type != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("Tensor ", name, " should be an int32 output.");
      return a.layout == LAYOUT_NCHW_8C ? T4<uint32_t>(1, 1, 1, 8) : T4<uint32_t>(1, 1, 8, 1);
    default:
      break;
  }
  const qxrt_layout_info_t& row = LayoutRow(a.layout);
  const bool plain = row.block_n == 1 && row.pe_count == 1 && row.s2d_flag == 0 && row.zigzag_dim[0] == 255;
  // The blocks below are valid only for table rows that pass the four tests and are not in the
  // excluded list.
  if (!plain || IsExcludedFromNativeDdr(a.layout)) QXDK_UNREACHABLE("invalid layout for software transposition");
  switch (a.layout) {
    case LAYOUT_NHCW_16W16C:
      return T4<uint32_t>(1, 1, 1, 16);
    case LAYOUT_NHCW_16W32C:
      return T4<uint32_t>(1, 1, 1, 32);
    case LAYOUT_NHWC_32W2C:
      return T4<uint32_t>(1, 1, 8, 2);
    case LAYOUT_NHWC_16W2C:
      return T4<uint32_t>(1, 1, 16, 2);
    default:
      break;
  }
  // The remaining layouts keep their table block, with n forced to 1.
  T4<uint32_t> block = GetLayoutBlockShape(a.layout);
  block.n = 1;
  const std::string_view layout_name = row.name;
  // The match is on the text of the table's layout name, so renaming a row there would change the
  // block returned here.
  if (layout_name.find("2H32W4C") != std::string_view::npos || layout_name.find("2H32W2C") != std::string_view::npos) {
    block.h = 1;
  }
  return block;
}

int32_t Tensor::GetDdrLayoutParam() const {
  const TensorAttributes& a = *attributes;
  if (a.region == kFeatureModelInput && a.input_source == kInputFromPyramid) {
    if (a.native_layout_pending || a.reduced_alignment_set) {
      QXDK_INTERNAL_ERROR("Tensor ", name, "'s layout should not be native in DDR.");
    }
    if (a.compressed) QXDK_INTERNAL_ERROR("Tensor ", name, " should not be compressed.");
    return 2;  // n, c, h, w
  }
  // The order comes from reduced_alignment_layout here, not from the layout itself, and
  // compression is ruled out for this form.
  if (a.native_layout_pending || a.reduced_alignment_set) {
    if (a.compressed) QXDK_INTERNAL_ERROR("Tensor ", name, " should not be compressed.");
    return static_cast<int32_t>(GetLayoutOrderType(a.reduced_alignment_layout));
  }
  // Compressed data carries an order of its own, which takes the place of the one from the layout.
  if (a.compressed) return a.compressed_order;
  return static_cast<int32_t>(GetLayoutOrderType(a.layout));
}

// Measures the extent stored by SetDdrDim, so padding and extra room are counted, while the SRAM
// size below uses the aligned extent.
uint32_t Tensor::GetByteSizeInDdr() const {
  return ByteSize(*this, attributes->ddr_dim, GetElementBitSize(), ".GetByteSizeInDdr()");
}

uint32_t Tensor::GetBypeSizeInSram() const {
  return ByteSize(*this, GetAlignedDim(), GetElementBitSize(), ".GetBypeSizeInSram()");
}

T4<uint32_t> Tensor::GetDdrSteps() const {
  return GetLayoutByteStrides(GetLayoutOrderType(GetLayout()), GetLayoutBlockShape(GetLayout()), GetAlignedDim(),
                              GetElementBitSize());
}

// ---- SRAM ----

namespace {

uint8_t ComputeTensorBlockUnits(const Tensor& tensor, const MarchConfig& march) {
  return static_cast<uint8_t>(march.GetBlockSizeInWords(tensor.GetLayout(), tensor.GetElementBitSize()) & 0xFF);
}

// Spreads the bytes of one block over the PEs, the slice word and the block's units. For a block
// of (1, 1, 8, 4) with 8-bit elements, 256 bits are 32 bytes; with one PE, a slice word of 16 and
// one unit the result is 2.
uint32_t ComputeSramBlockBytes(const Tensor& tensor, const MarchConfig& march) {
  const uint32_t layout = tensor.GetLayout();
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  const uint64_t bits = static_cast<uint64_t>(block.n) * block.h * block.w * block.c * tensor.GetElementBitSize();
  const uint64_t bytes = DivExactly<uint64_t>(bits, 8);
  const uint64_t divisor =
      static_cast<uint64_t>(LayoutRow(layout).pe_count) * march.slice_word * TensorBlockUnits(tensor, march);
  // A march that reports no words for the block would otherwise divide by zero.
  QXDK_CHECK(divisor != 0, "Tensor ", tensor.name, " has no SRAM words per block");
  return CheckedCast<uint32_t>(DivExactly<uint64_t>(bytes, divisor));
}

T4<uint32_t> ComputeSramByteSteps(const Tensor& tensor, const MarchConfig& march) {
  const uint64_t unit = tensor.GetSramBlockBytes(march);
  const uint32_t layout = tensor.GetLayout();
  // Each layout step is scaled by the block bytes and the tensor's own SRAM step: a step of 6 with
  // 16 bytes and an SRAM step of 2 gives 192.
  const T4<uint32_t> steps =
      ComputeLayoutSteps(GetLayoutOrderType(layout), GetLayoutBlockShape(layout), tensor.GetAlignedDim(), true);
  const T4<uint32_t>& sram_step = tensor.sram_step;
  // Checked, so that a huge tensor is reported instead of getting wrapped steps.
  return T4<uint32_t>::FromUint64(steps.n * unit * sram_step.n, steps.h * unit * sram_step.h,
                                  steps.w * unit * sram_step.w, steps.c * unit * sram_step.c);
}

}  // namespace

uint8_t TensorBlockUnits(const Tensor& tensor, const MarchConfig& march) {
  SramGeometryMemo::Entry* memo = SramGeometryMemo::Of(tensor);
  if (memo == nullptr) return ComputeTensorBlockUnits(tensor, march);
  // For drops answers kept for another march, so the flag below can be relied on for this one.
  SramGeometryMemo::Entry& kept = memo->For(march);
  if (!kept.has_units) {
    kept.units = ComputeTensorBlockUnits(tensor, march);
    kept.has_units = true;
  }
  return kept.units;
}

uint32_t Tensor::GetSramBlockBytes(const MarchConfig& march) const {
  SramGeometryMemo::Entry* memo = SramGeometryMemo::Of(*this);
  if (memo == nullptr) return ComputeSramBlockBytes(*this, march);
  SramGeometryMemo::Entry& kept = memo->For(march);
  if (!kept.has_block_bytes) {
    // The computation asks the memo again for the block units of the same tensor and march.
    // Entries do not move, so the reference stays valid across the nested lookup.
    kept.block_bytes = ComputeSramBlockBytes(*this, march);
    kept.has_block_bytes = true;
  }
  return kept.block_bytes;
}

T4<uint32_t> Tensor::GetSramByteSteps(const MarchConfig& march) const {
  SramGeometryMemo::Entry* memo = SramGeometryMemo::Of(*this);
  if (memo == nullptr) return ComputeSramByteSteps(*this, march);
  SramGeometryMemo::Entry& kept = memo->For(march);
  if (!kept.has_steps) {
    // Reaches GetSramBlockBytes and through it the block units, so one question here fills all
    // three march-dependent answers.
    kept.steps = ComputeSramByteSteps(*this, march);
    kept.has_steps = true;
  }
  return kept.steps;
}

// Walks the directions in the layout's order. Full directions pass, the first partial one passes
// too, and after it each direction whose size differs from one block is reported. With aligned
// sizes 8, 16, 32, region sizes 8, 4, 32 and blocks of 4, only the third is reported.
std::vector<int32_t> Tensor::GetNonConsecutiveDirections(const Roi& roi) const {
  const T4<uint32_t> block = GetAlignmentDim();
  // The range checks below apply to the region after widening to whole blocks, not to the region
  // as passed in.
  const Roi r = roi.AlignOutward(block);
  if (r.coord.n < 0 || r.coord.h < 0 || r.coord.w < 0 || r.coord.c < 0) {
    QXDK_INTERNAL_ERROR("ROI's coordinate should not beyond tensor's left border.");
  }
  const T4<uint32_t> aligned = GetAlignedDim();
  for (uint32_t d = 0; d < 4; ++d) {
    // The sum is formed in 64 bits so that a large coordinate plus size cannot wrap and pass.
    if (static_cast<int64_t>(r.coord.dim(d)) + r.size.dim(d) > static_cast<int64_t>(aligned.dim(d))) {
      QXDK_INTERNAL_ERROR("ROI should be within tensor's effective range.");
    }
  }
  std::vector<int32_t> directions;
  bool partial_found = false;
  for (int32_t d : OrderTypeToDimPermutation(GetLayoutOrderType(GetLayout()))) {
    const uint32_t size = r.size.dim(static_cast<uint32_t>(d));
    if (!partial_found) {
      partial_found = size < aligned.dim(static_cast<uint32_t>(d));
    } else if (size != block.dim(static_cast<uint32_t>(d))) {
      directions.push_back(d);
    }
  }
  std::reverse(directions.begin(), directions.end());
  return directions;
}

// ---- Model inputs ----

T4<uint32_t> Tensor::GetSplitDim(const std::vector<double>& values) const {
  RequireMapper();
  const TensorAttributes& a = *attributes;
  if (a.region != kFeatureModelInput) QXDK_INTERNAL_ERROR();
  // Starts from the real extent, so directions that no value addresses keep their full size.
  T4<uint32_t> split = real_dim;
  size_t i = 0;
  for (double v : values) {
    if (v < 0) ReportErrorAndExit("Negative split dim specified for input ", a.input_index);
    // The marker is exactly representable as a double, so the equality is reliable. It consumes a
    // position without changing the extent, and is tested before the check for extra values.
    if (v == kKeepSplitDim) {
      ++i;
      continue;
    }
    if (i >= a.real_dim_mapper.size()) ReportErrorAndExit("Extra split dim specified for input ", a.input_index);
    uint32_t& extent = split.dim(static_cast<uint32_t>(a.real_dim_mapper[i]));
    if (v < 1) {
      // A value below 1 is a fraction of the extent, rounded up: 0.25 of 10 gives 3. Rounding up
      // keeps a positive fraction of a nonempty extent at 1 or more, while 0 gives 0.
      extent = static_cast<uint32_t>(std::ceil(extent * v));
    } else {
      if (v != std::floor(v)) ReportErrorAndExit(">=1 split dim must be integer");
      // From 1 upwards the value is an element count, which must be whole and no larger than the
      // extent.
      if (v > extent) ReportErrorAndExit("Split dim value ", v, "is too big for input ", a.input_index);
      extent = static_cast<uint32_t>(v);
    }
    ++i;
  }
  // One zero direction turns the entire result into zeros, so callers never see a partly zero
  // split.
  if (split.n == 0 || split.h == 0 || split.w == 0 || split.c == 0) return T4<uint32_t>(0, 0, 0, 0);
  return split;
}

}  // namespace qxdk
