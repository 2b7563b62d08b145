// Tensor creation, cloning, views and detaching; labels and text; typed data; the consistency
// check of an attribute record.
#include "inst/tensor.h"

#include <algorithm>
#include <atomic>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "march/interface/march_types.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

namespace {

// Tensors are created and cloned by the parallel layer-group search, so ids come from one
// counter that the worker threads draw from without waiting for each other.
std::atomic<uint32_t> tensor_id_counter{0};

// fetch_add returns the value before the addition, so the + 1 makes the first id 1 and keeps it
// equal to what LatestTensorId then reads. Relaxed order is enough because only the uniqueness of
// the number matters; no other data is published through the counter.
uint32_t NextTensorId() { return tensor_id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// The reference points at the runtime's own record, not at a copy. `info` is filled by the call,
// so the status has to be checked before it is dereferenced.
const qxrt_layout_info_t& LayoutInfo(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return *info;
}

const char* ElementTypeName(uint32_t element_type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, element_type);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return name;
}

bool IsAllZero(const T4<uint32_t>& value) { return value == T4<uint32_t>(0, 0, 0, 0); }

// The storage type of each element type with data, and the vector of the record that holds it.
template <typename T>
struct DataSlot;
// The primary template has no definition, so using a type outside this list fails to compile.
// SetData compares kElementType with the tensor's element type at run time, and the two Get
// overloads lead writers and readers to the same vector.
#define QXDK_DATA_SLOT(T, field, code)                                              \
  template <>                                                                       \
  struct DataSlot<T> {                                                              \
    static constexpr uint32_t kElementType = code;                                  \
    static std::vector<T>& Get(TensorAttributes& a) { return a.field; }             \
    static const std::vector<T>& Get(const TensorAttributes& a) { return a.field; } \
  };
QXDK_DATA_SLOT(int4, int4_data, ELEMENT_TYPE_INT4)
QXDK_DATA_SLOT(uint4, uint4_data, ELEMENT_TYPE_UINT4)
QXDK_DATA_SLOT(int8_t, int8_data, ELEMENT_TYPE_INT8)
QXDK_DATA_SLOT(uint8_t, uint8_data, ELEMENT_TYPE_UINT8)
QXDK_DATA_SLOT(int16_t, int16_data, ELEMENT_TYPE_INT16)
QXDK_DATA_SLOT(uint16_t, uint16_data, ELEMENT_TYPE_UINT16)
QXDK_DATA_SLOT(int32_t, int32_data, ELEMENT_TYPE_INT32)
QXDK_DATA_SLOT(uint32_t, uint32_data, ELEMENT_TYPE_UINT32)
QXDK_DATA_SLOT(int64_t, int64_data, ELEMENT_TYPE_INT64)
QXDK_DATA_SLOT(float, float_data, ELEMENT_TYPE_FLOAT32)
#undef QXDK_DATA_SLOT

// Calls `f` with a value of the storage type of `element_type` (for the types that have one).
// float64 and uint64 have no storage; anything else is not a data type at all.
template <typename F>
void VisitStorageType(uint32_t element_type, F&& f) {
  // The value handed to `f` only carries a type; callers take decltype of it and ignore its
  // content. A generic lambda passed here is instantiated for all ten storage types, so its body
  // must compile for each of them.
  switch (element_type) {
    case ELEMENT_TYPE_INT8:
      return f(int8_t{});
    case ELEMENT_TYPE_INT16:
      return f(int16_t{});
    case ELEMENT_TYPE_INT32:
      return f(int32_t{});
    case ELEMENT_TYPE_INT64:
      return f(int64_t{});
    case ELEMENT_TYPE_FLOAT32:
      return f(float{});
    case ELEMENT_TYPE_UINT8:
      return f(uint8_t{});
    case ELEMENT_TYPE_UINT16:
      return f(uint16_t{});
    case ELEMENT_TYPE_UINT32:
      return f(uint32_t{});
    case ELEMENT_TYPE_INT4:
      return f(int4{});
    case ELEMENT_TYPE_UINT4:
      return f(uint4{});
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT64:
      QXDK_UNREACHABLE("should not come here, need specialization");
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

}  // namespace

// ---- TensorSet ----

bool TensorSet::insert(const std::shared_ptr<Tensor>& tensor) {
  // Tensors are told apart by address, not by id or name, and the items keep their insertion
  // order. Each call scans the whole list until it finds a match, so the cost grows with the size
  // of the set.
  if (contains(tensor.get())) return false;
  items_.push_back(tensor);
  return true;
}

bool TensorSet::erase(const Tensor* tensor) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return item.get() == tensor; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

bool TensorSet::contains(const Tensor* tensor) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.get() == tensor; });
}

// ---- Creation ----

Tensor::Tensor(PrivateTag, std::string tensor_name) : name(std::move(tensor_name)) {}

// The attribute record is shared with the source, not duplicated, while dimensions, offset and
// SRAM placement become the new tensor's own. The id is copied too, and MakeWithNewId replaces it.
// Copying parent_tensor makes the clone of a view point at the same root as the view does.
Tensor::Tensor(PrivateTag, const Tensor& source)
    : enable_shared_from_this(),
      id(source.id),
      parent_tensor(source.parent_tensor),
      attributes(source.attributes),
      name(source.name),
      real_dim(source.real_dim),
      root_offset(source.root_offset),
      alignment_override(source.alignment_override),
      extra_alignment(source.extra_alignment),
      sram_step(source.sram_step),
      sram_range(source.sram_range),
      sram_position(source.sram_position) {}

// Reads the last id drawn, or 0 before the first tensor. It is a snapshot: other threads may
// already have drawn more.
uint32_t LatestTensorId() { return tensor_id_counter.load(std::memory_order_relaxed); }

std::shared_ptr<Tensor> Tensor::MakeWithNewId(std::shared_ptr<Tensor> tensor) {
  tensor->id = NextTensorId();
  return tensor;
}

std::shared_ptr<Tensor> Tensor::Create(std::string name, int32_t kind, uint32_t element_type) {
  std::shared_ptr<Tensor> tensor = MakeWithNewId(std::make_shared<Tensor>(PrivateTag{}, std::move(name)));
  auto attributes = std::make_shared<TensorAttributes>();
  // The owner link is weak, so the tensor and its record do not keep each other alive. The
  // consistency checks need it to name the root that holds this record.
  attributes->owner = tensor;
  tensor->attributes = attributes;
  attributes->shift_history = tensor->name + "_shift_history";
  attributes->element_type = element_type;
  attributes->tensor_type = kind;
  attributes->batch_mark = -1;
  switch (kind) {
    case kTensorFeature:
    case kTensorPadded:
    case kTensorLiteral:
    case kTensorLiteralFeature:
    case kTensorSramBuffer:
      attributes->shift_scale_axes = {3};
      break;
    case kTensorWeight:
    case kTensorBias:
      // The n direction of weights and biases is the output channel.
      attributes->shift_scale_axes = {0};
      break;
    default:
      QXDK_UNREACHABLE(nullptr);
  }
  if (kind == kTensorPadded) attributes->padding_value.fill(0x70);
  return tensor;
}

std::shared_ptr<Tensor> Tensor::CreateFeature(std::string name, uint32_t element_type) {
  return Create(std::move(name), kTensorFeature, element_type);
}
std::shared_ptr<Tensor> Tensor::CreateDefaultFeature(std::string name) {
  return Create(std::move(name), kTensorFeature, ELEMENT_TYPE_INT8);
}
std::shared_ptr<Tensor> Tensor::CreateBuffer(std::string name, uint32_t element_type) {
  return Create(std::move(name), kTensorSramBuffer, element_type);
}
std::shared_ptr<Tensor> Tensor::CreateLiteral(std::string name, uint32_t element_type) {
  return Create(std::move(name), kTensorLiteral, element_type);
}
std::shared_ptr<Tensor> Tensor::CreateBias(std::string name, uint32_t element_type) {
  return Create(std::move(name), kTensorBias, element_type);
}
std::shared_ptr<Tensor> Tensor::CreateWeight(std::string name, uint32_t element_type) {
  return Create(std::move(name), kTensorWeight, element_type);
}

// ---- Cloning and views ----

void Tensor::CheckCloneable() const {
  // Compares the record pointers, not their contents: a view must use the very record of its root.
  // For a root this holds by itself, and only the check of the record remains.
  const Tensor* root = GetParentOrSelf();
  if (root->attributes != attributes) {
    QXDK_INTERNAL_ERROR("Tensor ", name, "'s attributes is inconsistent with its parent tensor");
  }
  if (!attributes->IsConsistentWithOwner()) QXDK_INTERNAL_ERROR("Tensor ", name, " is an invalid tensor.");
}

// The same two checks for a caller that already holds the root. That pointer keeps the owner
// alive, so the weak link is not locked.
void Tensor::CheckCloneable(const std::shared_ptr<Tensor>& root) const {
  if (root->attributes != attributes) {
    QXDK_INTERNAL_ERROR("Tensor ", name, "'s attributes is inconsistent with its parent tensor");
  }
  if (!attributes->IsConsistentWithOwner(root)) QXDK_INTERNAL_ERROR("Tensor ", name, " is an invalid tensor.");
}

std::shared_ptr<Tensor> Tensor::Clone() {
  // The root the clone will point to. The search's workers clone the tiles of the same roots at
  // once, so the checks take no reference of their own to it (each would write the root's count).
  // shared_from_this throws bad_weak_ptr for a root that no shared pointer owns.
  std::shared_ptr<Tensor> self = IsRoot() ? shared_from_this() : nullptr;
  // Checking comes before the copy, so a refused clone draws no id.
  CheckCloneable(IsRoot() ? self : parent_tensor);
  std::shared_ptr<Tensor> clone = MakeWithNewId(std::make_shared<Tensor>(PrivateTag{}, *this));
  // Cloning a root yields a child of that root; cloning a view yields a sibling, whose parent was
  // copied already. Chains thus stay one level deep, as GetParent demands.
  if (self != nullptr) clone->parent_tensor = std::move(self);
  return clone;
}

std::shared_ptr<Tensor> Tensor::CreateChild(const Roi& roi) {
  std::shared_ptr<Tensor> child = Clone();  // which checks that the tensor may be cloned
  // roi.coord is relative to this tensor, whereas root_offset counts from the root, so nested
  // views add up: a view at h 4 and a child at h 2 within it give h 6.
  child->root_offset = child->root_offset + roi.coord;
  child->SetRealDim(roi.size);
  const T4<uint32_t> alignment = GetMinAlignment();
  // Rounding up needs a nonzero alignment in every direction; with a zero in one of them the
  // aligned dimensions stay as SetRealDim left them. Otherwise a size of 5 with an alignment of 4
  // becomes 8.
  if (alignment.n != 0 && alignment.h != 0 && alignment.w != 0 && alignment.c != 0) {
    child->SetAlignedDim(roi.size.AlignCeil(alignment));
  }
  return child;
}

// Turns a view into a root with a record of its own, cut down to the view's region. A root gets a
// fresh record as well, so clones made from it earlier no longer share its record and would be
// refused by CheckCloneable.
void Tensor::DetachFromParent() {
  // These copies are needed because the members are overwritten below. Holding `parent` also keeps
  // the old root alive once parent_tensor is cleared, as its dimensions are still read.
  const std::shared_ptr<Tensor> parent = parent_tensor;
  const T4<int32_t> offset = root_offset;
  const T4<uint32_t> dims = real_dim;
  // Taken before anything changes, so that a tensor no shared pointer owns is refused untouched.
  std::shared_ptr<Tensor> self = shared_from_this();
  parent_tensor = nullptr;
  root_offset = T4<int32_t>(0, 0, 0, 0);

  // Copies the whole record, typed data included, so that later writes leave the former root and
  // its other views alone. The owner must be replaced before CheckCloneable, which rejects a
  // record that names another tensor.
  auto copy = std::make_shared<TensorAttributes>(*attributes);
  copy->owner = self;
  copy->ddr_share_target.reset();
  copy->ddr_sharers.clear();
  // A copy is bound to no view: the links belong to the tensors the view Inst names.
  copy->view_root.reset();
  copy->view_pieces.clear();
  attributes = copy;
  CheckCloneable();

  // A former root keeps its shape and data as they are. Zero dimensions mean there is no region to
  // cut out, so this return also comes before the mapper is required.
  if (parent == nullptr || IsAllZero(dims)) return;
  if (parent->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  // The copied dim vector still describes the parent's full shape, so real_dim is first set to
  // match it; SetRealDim then shrinks the tensor to the view's size.
  real_dim = parent->real_dim;
  SetRealDim(dims);

  // The element type must have a storage type even when there is no data, because the visitor
  // reports the others before the emptiness test is reached.
  VisitStorageType(attributes->element_type, [&](auto storage) {
    using T = decltype(storage);
    std::vector<T>& data = DataSlot<T>::Get(*attributes);
    if (data.empty()) return;
    // A view of the whole parent needs no cutting, since the copied data already fits.
    if (offset == T4<int32_t>(0, 0, 0, 0) && dims == parent->real_dim) return;
    // The offset is measured in the parent, so the region is read with the parent's dimensions:
    // from a parent of 4 rows, a view of the last 2 keeps half of the elements. SetData accepts
    // the result only because parent_tensor was cleared above.
    std::vector<T> region = GetRoiData(data, parent->real_dim, Roi(offset, dims));
    SetData(std::move(region));
  });
}

namespace {

// The checks of IsConsistentWithOwner past the owner's own, `root` being the live owner.
bool IsConsistentWithLiveOwner(const TensorAttributes& a, const Tensor& root) {
  // The link must hold both ways: the record names the root as owner, and the root uses this very
  // record.
  if (!root.IsRoot() || root.attributes.get() != &a) return false;
  if (a.real_dim_vector.size() != a.real_dim_mapper.size()) return false;
  // The root's layout block, worked out once for both alignments.
  const T4<uint32_t> block = root.GetAlignmentDim();
  // skip_alignment_check waives only the load/store alignment; the SRAM layout alignment is tested
  // regardless.
  if (!a.skip_alignment_check() && !a.min_loadstore_alignment.IsAligned(block)) return false;
  if (!a.min_sram_layout_alignment.IsAligned(block)) return false;
  // Tensors other than features must have the normal region and come from DDR. A feature may have
  // another input source only if its region is the model input.
  if (a.tensor_type != kTensorFeature) {
    if (a.region != kFeatureNormal || a.input_source != kInputFromDdr) return false;
  } else if (a.region != kFeatureModelInput && a.input_source != kInputFromDdr) {
    return false;
  }
  const int marks =
      int{a.native_layout_pending} + int{a.reduced_alignment_set} + int{a.packet_compressed} + int{a.compressed};
  // The four marks exclude one another: none or one set passes, while two give a sum of 2 and
  // fail.
  if (marks > 1) return false;
  // A record with sharers must not itself have a live share target, which keeps sharing one level
  // deep. A target that has died no longer counts.
  if (!a.ddr_sharers.empty() && !a.ddr_share_target.expired()) return false;
  if (a.fold_partner.get() == &root) return false;
  return true;
}

}  // namespace

bool TensorAttributes::IsConsistentWithOwner() const {
  // Locking keeps the root alive during the checks. An expired owner makes the record inconsistent
  // rather than raising an error.
  const std::shared_ptr<Tensor> root = owner.lock();
  return root != nullptr && IsConsistentWithLiveOwner(*this, *root);
}

bool TensorAttributes::IsConsistentWithOwner(const std::shared_ptr<Tensor>& root) const {
  // The owner is `root` where both share its control block (tensors are made by make_shared, one
  // block each); held by `root`, it is then alive.
  if (root == nullptr || owner.owner_before(root) || root.owner_before(owner)) return false;
  return IsConsistentWithLiveOwner(*this, *root);
}

// ---- Accessors ----

Tensor* Tensor::GetParent() const {
  // Returns null for a root. A parent that has a parent itself is an error, because offsets and
  // shared records assume that every view hangs directly from its root.
  Tensor* parent = parent_tensor.get();
  if (parent != nullptr && parent->parent_tensor != nullptr) {
    QXDK_INTERNAL_ERROR("parent ", parent->GetDescription(), " also has parent ",
                        parent->parent_tensor->GetDescription());
  }
  return parent;
}

void ReportMissingDimVectorMapper() { QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first"); }

void Tensor::RequireMapper() const {
  if (attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
}

const T4<uint32_t>& Tensor::GetRealDim() const {
  RequireMapper();
  return real_dim;
}

uint8_t Tensor::GetBlockSizeInWords(const MarchConfig& march) const { return TensorBlockUnits(*this, march); }

const std::vector<uint32_t>& Tensor::GetRealDimVector() const {
  // The dim vector lies in the shared record and describes the root's full shape, so for a view it
  // would give the wrong size.
  if (!IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  return attributes->real_dim_vector;
}

bool Tensor::GetEndianness() const {
  // Only 0 and 1 are valid. SetEndianness stores its argument as given, so another value is
  // reported here, when it is read.
  switch (attributes->endianness) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      QXDK_UNREACHABLE(nullptr);
  }
}

uint32_t Tensor::GetElementBitSize() const {
  uint32_t bits = 0;
  const int32_t status = qxrtGetElementBitSize(&bits, attributes->element_type);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return bits;
}

uint32_t Tensor::GetElementByteSize() const {
  const uint32_t bits = GetElementBitSize();
  // Types below 8 bits have no whole byte size: 4 / 8 would give 0. A 16-bit type gives 2.
  if (bits < 8) QXDK_INTERNAL_ERROR("should use GetElementBitSize instead");
  return bits / 8;
}

std::string Tensor::GetKindAndId() const {
  static constexpr char kLetters[] = "FWBMLFTD";
  const int32_t kind = GetTensorType();
  // The kind indexes kLetters directly, so the letters must stay in the numeric order of the
  // kinds, and a new kind needs both a letter and a wider bound. F occurs twice, so the letter
  // alone does not identify the kind. Kind 0 with id 12 gives "F12".
  if (kind < 0 || kind > kTensorAssemblerBuffer) QXDK_UNREACHABLE(nullptr);
  return std::string(1, kLetters[kind]) + std::to_string(id);
}

std::string Tensor::GetDescription() const { return GetKindAndId() + "(" + name + ")"; }

// Goes through GetRealDim and therefore needs the dimension mapper; GetDescription works without
// it. The aligned shape appears only with extra alignment, and the element type only when it is
// not INT8.
std::string Tensor::ToString() const {
  std::string text = GetDescription();
  text += ", " + GetRealDim().ToShapeString();
  if (!IsAllZero(extra_alignment)) text += " (" + GetAlignedDim().ToShapeString() + ")";
  if (GetElementType() != ELEMENT_TYPE_INT8) text += std::string(", ") + ElementTypeName(GetElementType());
  text += std::string(", ") + LayoutInfo(GetLayout()).name;
  if (sram_range.IsValid()) text += ", sram_range=" + sram_range.ToString();
  if (sram_position.IsValid()) text += ", first_sram_position=" + sram_position.ToString();
  return text;
}

// Converts root coordinates to this tensor's own, the reverse of the addition in CreateChild: h 10
// in the root is h 4 in a view at h 6. A region that starts before the view gets a negative
// coordinate.
Roi Tensor::RoiFromParent(const Roi& roi) const { return Roi(roi.coord - root_offset, roi.size); }

bool Tensor::HasLinkedTensor() const {
  // Both links are weak, so a link counts only while its tensor is alive.
  return !attributes->derived_tensor.expired() || !attributes->stage_weak_link.expired();
}

// ---- Root-only writes ----

TensorAttributes& Tensor::RootAttributes(const char* message) {
  // Root and views share one record, so a write through a view would change the root and all its
  // other views. The setters below and SetData pass through this test, each with its own message.
  if (!IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *attributes;
}

void Tensor::SetTensorType(int32_t kind) { RootAttributes("tensor type should be set from root").tensor_type = kind; }
void Tensor::SetEndianness(int32_t endianness) {
  RootAttributes("endianness should be set from root").endianness = endianness;
}
void Tensor::SetInputSource(int32_t source) {
  RootAttributes("input source should be set from root").input_source = source;
}
void Tensor::SetOutputKind(uint32_t output_kind) {
  RootAttributes("attributes must be set from root tensors").output_kind = output_kind;
}
void Tensor::SetPaddingValue(const std::array<uint8_t, 8>& value) {
  RootAttributes("only root tensor has padding value").padding_value = value;
}

// ---- Typed data ----

template <typename T>
void Tensor::SetData(std::vector<T> data) {
  TensorAttributes& a = RootAttributes("data must be set from root tensors");
  // The element type is fixed by the record, and T must match it exactly; signed and unsigned
  // types of one width are not interchangeable. The branches below only choose the message.
  if (a.element_type != DataSlot<T>::kElementType) {
    if constexpr (std::is_same_v<T, int4>) {
      QXDK_INTERNAL_ERROR("cannot get int4 data from tensor ", name, ", wrong element type ", a.element_type);
    } else if constexpr (std::is_same_v<T, uint4>) {
      QXDK_INTERNAL_ERROR("cannot get uint4 data from tensor ", name, ", wrong element type ", a.element_type);
    } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
      QXDK_INTERNAL_ERROR("cannot get int8 data from tensor ", name, ", wrong element type ", a.element_type);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      QXDK_INTERNAL_ERROR("cannot set int32 data to tensor ", name, ", wrong element type ", a.element_type);
    } else {
      QXDK_INTERNAL_ERROR();
    }
  }
  // Swapping with a temporary frees the previous storage, not just its contents.
  std::vector<T>(std::move(data)).swap(DataSlot<T>::Get(a));
}

template <typename T>
const std::vector<T>& Tensor::GetData() const {
  // Works on views too, but returns the root's whole data, not the view's region. T is not
  // compared with the element type here.
  return DataSlot<T>::Get(*attributes);
}

#define QXDK_INSTANTIATE_TENSOR_DATA(T)             \
  template void Tensor::SetData<T>(std::vector<T>); \
  template const std::vector<T>& Tensor::GetData<T>() const;
// The templates are defined in this source file, so other files can link only the types
// instantiated here. A new storage type needs an entry in this list, in the DataSlot list and in
// VisitStorageType.
QXDK_INSTANTIATE_TENSOR_DATA(int4)
QXDK_INSTANTIATE_TENSOR_DATA(uint4)
QXDK_INSTANTIATE_TENSOR_DATA(int8_t)
QXDK_INSTANTIATE_TENSOR_DATA(uint8_t)
QXDK_INSTANTIATE_TENSOR_DATA(int16_t)
QXDK_INSTANTIATE_TENSOR_DATA(uint16_t)
QXDK_INSTANTIATE_TENSOR_DATA(int32_t)
QXDK_INSTANTIATE_TENSOR_DATA(uint32_t)
QXDK_INSTANTIATE_TENSOR_DATA(int64_t)
QXDK_INSTANTIATE_TENSOR_DATA(float)
#undef QXDK_INSTANTIATE_TENSOR_DATA

void Tensor::ResetTypedData(uint32_t element_type) {
  // Storing an empty vector releases the old storage. As this runs through SetData, the tensor
  // must be a root and `element_type` must equal its own.
  VisitStorageType(element_type, [&](auto storage) { SetData(std::vector<decltype(storage)>{}); });
}

void Tensor::SetZeroData(uint32_t element_type, size_t count) {
  // `count` is in storage values, not bytes: 6 with INT16 stores six zeros, 12 bytes in all.
  VisitStorageType(element_type, [&](auto storage) { SetData(std::vector<decltype(storage)>(count)); });
}

}  // namespace qxdk
