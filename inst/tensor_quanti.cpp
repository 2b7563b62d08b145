// Tensor quantisation (shifts and scales), model roles and their indices, DDR and encoding
// marks, derived-tensor links, the model-input marking and the content hash of a tensor.
#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/hash_mix.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

constexpr const char* kQuantiOnChild = "shift/scale must be handled on root tensors";
constexpr const char* kRoleOnChild = "feature type should be set from root";
constexpr const char* kRoleChange = "must set from normal, or reset to normal, or set to the same type as before";

// The quantisation vector expanded to `size` entries when it holds one value.
template <typename T>
std::vector<T> Expanded(const std::vector<T>& stored, uint32_t size) {
  // A size of 0 means that no axes are set, and the stored vector is returned as it is. With size
  // 4, {3} becomes {3, 3, 3, 3}, while a vector of two values is an internal error.
  if (size == 0 || stored.empty()) return stored;
  if (stored.size() == 1) return std::vector<T>(size, stored.front());
  if (stored.size() != size) QXDK_INTERNAL_ERROR();
  return stored;
}

// The dim vectors and paddings enter as sequences of 32-bit values widened with zeros.
template <typename T>
uint64_t VectorHash(const std::vector<T>& values) {
  static_assert(sizeof(T) == 4, "the vector hash is over 32-bit values");
  // The cast through uint32_t is what prevents sign extension: -1 enters the hash as 4294967295
  // and not as 64 set bits.
  return HashSequence(values, [](T v) { return WidenUnsigned(static_cast<uint32_t>(v)); });
}

}  // namespace

// ---- Quantisation ----

uint32_t Tensor::GetShiftScaleSize() const {
  // Multiplies the real extents along the shift/scale axes. Two axes with extents 8 and 16 give
  // 128 entries; no axes give 0, which SetShifts and SetScales then match only with an empty
  // vector.
  if (!IsRoot()) QXDK_INTERNAL_ERROR(kQuantiOnChild);
  const std::vector<int32_t>& axes = attributes->shift_scale_axes;
  if (axes.empty()) return 0;
  uint64_t size = 1;
  for (int32_t d : axes) {
    if (d < 0 || d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
    // The running size is cut back to 32 bits with a check after each axis, so the next 64-bit
    // product of two 32-bit values cannot overflow.
    size = CheckedCast<uint32_t>(size * real_dim.dim(static_cast<uint32_t>(d)));
  }
  return static_cast<uint32_t>(size);
}

// Stores one value whatever the axes are; GetShifts repeats it to the full size when asked.
void Tensor::SetShift(int8_t shift) { RootAttributes(kQuantiOnChild).shifts = {shift}; }

void Tensor::SetShifts(std::vector<int8_t> shifts) {
  TensorAttributes& a = RootAttributes(kQuantiOnChild);
  // The size is checked against the real dims and axes of this moment, so both must be set before
  // the shifts. A later change to either is noticed only when GetShifts expands the vector.
  if (shifts.size() != GetShiftScaleSize()) QXDK_INTERNAL_ERROR();
  a.shifts = std::move(shifts);
}

void Tensor::SetScale(float scale) {
  TensorAttributes& a = RootAttributes(kQuantiOnChild);
  // Scales exist only on features whose use_scale is already set; shifts have no such condition.
  if (!a.use_scale || !IsFeature()) QXDK_INTERNAL_ERROR();
  a.scales = {scale};
}

void Tensor::SetScales(std::vector<float> scales) {
  TensorAttributes& a = RootAttributes(kQuantiOnChild);
  if (!a.use_scale || !IsFeature()) QXDK_INTERNAL_ERROR();
  if (scales.size() != GetShiftScaleSize()) QXDK_INTERNAL_ERROR();
  a.scales = std::move(scales);
}

std::vector<int8_t> Tensor::GetShifts() const { return Expanded(attributes->shifts, GetShiftScaleSize()); }

std::vector<float> Tensor::GetScales() const { return Expanded(attributes->scales, GetShiftScaleSize()); }

// Looks for the first pair of unequal neighbours, so {2, 2, 3} is not uniform. An empty vector and
// a single stored value both count as uniform. The stored form is examined without expansion, so
// no axes are needed.
bool Tensor::HasUniformShift() const {
  const std::vector<int8_t>& shifts = attributes->shifts;
  return std::adjacent_find(shifts.begin(), shifts.end(), std::not_equal_to<>()) == shifts.end();
}

// ---- Roles ----

void Tensor::SetFeatureType(int32_t type) {
  // A role can only be left by way of kFeatureNormal, which also clears both indices and returns
  // the input source to DDR. Going straight from model input to model output is an internal error.
  TensorAttributes& a = RootAttributes(kRoleOnChild);
  if (type == kFeatureNormal) {
    a.input_source = kInputFromDdr;
    a.region = kFeatureNormal;
    a.input_index = -1;
    a.output_index = -1;
    return;
  }
  if (a.region != kFeatureNormal && a.region != type) QXDK_INTERNAL_ERROR(kRoleChange);
  a.region = type;
  // An index survives only under its own role, so setting the same role again keeps the number
  // already given.
  if (type != kFeatureModelInput) a.input_index = -1;
  if (type != kFeatureModelOutput) a.output_index = -1;
}

void Tensor::SetOutputIndex(int32_t index) {
  TensorAttributes& a = RootAttributes("output index should be set from root");
  // The output role must be set before its index. The value -1 is refused because it stands for no
  // index, as SetFeatureType stores it.
  if (a.region != kFeatureModelOutput || index == -1) QXDK_INTERNAL_ERROR();
  a.output_index = index;
}

// A feature that some Inst reads and none writes is a model input. All Insts are collected before
// any tensor is marked, so their order does not affect which tensors are chosen.
void MarkModelInputs(const std::vector<std::shared_ptr<Inst>>& insts) {
  // Kept in first-seen order, so that the first failing tensor is the same in every run.
  std::vector<Tensor*> read;
  std::vector<Tensor*> written;
  auto add = [](std::vector<Tensor*>& list, Tensor* t) {
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  };
  for (const auto& inst : insts) {
    for (const auto& t : inst->inputs) {
      if (t != nullptr && t->GetTensorType() == kTensorFeature) add(read, t.get());
    }
    // Outputs are taken without a type or null filter. A null entry is harmless to the lookup,
    // since the read list holds no null.
    for (const auto& t : inst->outputs) add(written, t.get());
  }
  for (Tensor* t : read) {
    // Tensors are compared by pointer, so a child and its root are different entries here.
    if (std::find(written.begin(), written.end(), t) != written.end()) continue;
    if (!t->IsRoot()) QXDK_INTERNAL_ERROR(kRoleOnChild);
    TensorAttributes& a = *t->attributes;
    // The model names as an output a tensor that no layer writes: the user's model, not ours.
    if (a.region == kFeatureModelOutput) {
      RefuseByRule(SupportRuleId::kModelInputAsOutput, "tensor \"", t->name,
                   "\" is a model input and a model output at once: a model output must be written by a layer");
    }
    // A tensor already marked as a model input passes, so marking the same Insts again changes
    // nothing and keeps its input index.
    if (a.region != kFeatureNormal && a.region != kFeatureModelInput) QXDK_INTERNAL_ERROR(kRoleChange);
    a.region = kFeatureModelInput;
    a.output_index = -1;
  }
}

// ---- Marks and links ----

void Tensor::SetReducedAlignment(uint32_t layout) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  // A pending native layout excludes a reduced alignment; ResetReducedAlignment clears the pending
  // flag and so makes this call possible again.
  if (!IsFeature() || a.native_layout_pending) QXDK_INTERNAL_ERROR();
  a.reduced_alignment_set = true;
  a.reduced_alignment_layout = layout;
}

void Tensor::ResetReducedAlignment() {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  if (!IsFeature()) QXDK_INTERNAL_ERROR();
  a.native_layout_pending = false;
  a.reduced_alignment_set = false;
}

void Tensor::SetEncoded() {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  // A tensor that SetFoldedFrom has already given a partner cannot be marked as encoded
  // afterwards.
  if (a.fold_partner != nullptr) QXDK_INTERNAL_ERROR("fold twice?");
  a.stage_flags[kEncoded] = true;
}

// The links differ in strength: the derived tensor holds its source through source_tensor, while
// the source only has a weak link to the derived tensor's root. The pair therefore does not keep
// itself alive. Both tensors must be owned by a shared_ptr, or shared_from_this throws.
void Tensor::LinkDerivedTensor(Tensor* derived) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  auto check_linkable = [](const Tensor& t) {
    if (t.HasLinkedTensor()) QXDK_INTERNAL_ERROR();
    if (t.attributes->source_tensor != nullptr) {
      t.RequireMapper();
      if (t.real_dim.c == 1 || t.real_dim.c == 2) QXDK_INTERNAL_ERROR();
    }
  };
  // The checks on this tensor run even when derived is null, so such a call only validates. Both
  // tensors are checked before either link is stored.
  check_linkable(*this);
  if (derived == nullptr) return;
  check_linkable(*derived);
  derived->attributes->source_tensor = shared_from_this();
  a.derived_tensor = derived->GetParentOrSelf()->shared_from_this();
}

void Tensor::LinkYuvPlanes(Tensor* y, Tensor* uv) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  // A back link to a joined tensor is only acceptable on a tensor that is no plane itself.
  auto check_back_link = [](const Tensor& t) {
    if (t.attributes->source_tensor != nullptr) {
      t.RequireMapper();
      // The unsigned subtraction tests for 1 or 2 channels in one comparison; 0 wraps to
      // 4294967295 and does not match.
      if (t.real_dim.c - 1u < 2u) QXDK_INTERNAL_ERROR();
    }
  };
  // Each plane has its own slot, derived_tensor for y and stage_weak_link for uv, so the planes
  // may be linked in separate calls. A slot counts as free when it was never set or when its plane
  // has been destroyed.
  if ((y != nullptr && !a.derived_tensor.expired()) || (uv != nullptr && !a.stage_weak_link.expired())) {
    QXDK_INTERNAL_ERROR();
  }
  check_back_link(*this);
  // Both planes are checked before the first link is written, so a refused uv does not leave y
  // already linked.
  for (Tensor* plane : {y, uv}) {
    if (plane == nullptr) continue;
    if (plane->HasLinkedTensor()) QXDK_INTERNAL_ERROR();
    check_back_link(*plane);
  }
  if (y != nullptr) {
    y->attributes->source_tensor = shared_from_this();
    a.derived_tensor = y->GetParentOrSelf()->shared_from_this();
  }
  if (uv != nullptr) {
    uv->attributes->source_tensor = shared_from_this();
    a.stage_weak_link = uv->GetParentOrSelf()->shared_from_this();
  }
}

// ---- Hash ----

uint64_t Tensor::Hash() const {
  // Names, shifts, scales and the input and output indices do not enter the hash, so tensors that
  // differ only in these hash alike.
  std::vector<const Tensor*> walk;
  return HashImpl(walk);
}

// The walk holds the path from the starting tensor to this one, not every tensor visited. Each
// call removes itself at the end, so a tensor reached by two separate branches is hashed in full
// both times.
uint64_t Tensor::HashImpl(std::vector<const Tensor*>& walk) const {
  walk.push_back(this);
  // A link back to a tensor already on the walk (two tensors sharing DDR name each other)
  // contributes 0 instead of recursing forever.
  auto linked = [&](const Tensor* t) -> uint64_t {
    if (t == nullptr || std::find(walk.begin(), walk.end(), t) != walk.end()) return 0;
    return t->HashImpl(walk);
  };
  const TensorAttributes& a = *attributes;
  uint64_t s = HashList({VectorHash(a.real_dim_vector)});
  HashCombine(s, VectorHash(a.real_dim_mapper));
  HashCombine(s, VectorHash(a.aligned_dim_vector));
  HashCombine(s, a.layout);
  HashCombine(s, HashT4(a.min_loadstore_alignment));
  HashCombine(s, HashT4(a.min_sram_layout_alignment));
  HashCombine(s, HashT4(a.stage_dim_a));
  HashCombine(s, a.stage_int_a);
  HashCombine(s, HashT4(a.inplace_alignment));
  HashCombine(s, HashT4(a.broadcast_flags));
  HashCombine(s, WidenSigned(a.tensor_type));
  HashCombine(s, WidenSigned(a.region));
  HashCombine(s, WidenSigned(a.input_source));
  HashCombine(s, a.is_sram_needed);
  HashCombine(s, a.stage_flag_a);
  HashCombine(s, a.stage_flag_b);
  HashCombine(s, a.stage_flag_c);
  HashCombine(s, HashT4(a.ddr_dim));
  HashCombine(s, a.ddr_offset);
  HashCombine(s, WidenSigned(a.ddr_index));
  HashCombine(s, linked(a.ddr_share_target.lock().get()));
  // The count is mixed in as well as the hashes, so a sharer that contributes 0 because it is
  // already on the walk still changes the result.
  HashCombine(s, a.ddr_sharers.size());
  // Combined in sorted order, so the result does not depend on the order of the set.
  std::vector<uint64_t> sharer_hashes;
  for (const auto& sharer : a.ddr_sharers) sharer_hashes.push_back(linked(sharer.get()));
  std::sort(sharer_hashes.begin(), sharer_hashes.end());
  for (uint64_t h : sharer_hashes) HashCombine(s, h);
  HashCombine(s, a.native_layout_pending);
  HashCombine(s, a.reduced_alignment_set);
  HashCombine(s, a.reduced_alignment_layout);
  HashCombine(s, a.packet_compressed);
  HashCombine(s, VectorHash(a.ddr_padding));
  HashCombine(s, a.from_layer);
  HashCombine(s, a.native_layout_mark);
  HashCombine(s, a.native_layout_value);
  for (bool flag : a.stage_flags) HashCombine(s, flag);
  HashCombine(s, a.stage_flag_f);
  HashCombine(s, VectorHash(a.stage_vector));
  HashCombine(s, HashT4(a.stage_dim_c));
  HashCombine(s, linked(a.stage_partner_c.get()));
  HashCombine(s, linked(a.temp_tensor.get()));
  HashCombine(s, a.output_kind);
  HashCombine(s, a.final_mark);
  // Only a tensor with an exemption mixes the marks in, so the hashes of all other tensors stay
  // what they were before the marks existed.
  const bool exemptions[] = {a.native_exemption_a, a.native_exemption_b, a.native_exemption_c, a.native_exemption_d,
                             a.native_exemption_e};
  if (std::find(std::begin(exemptions), std::end(exemptions), true) != std::end(exemptions)) {
    // Once one mark is set all five are mixed in by position, so the hash also tells which of them
    // it was.
    for (bool exemption : exemptions) HashCombine(s, exemption);
  }
  // Likewise the ROI marks enter only when one is set.
  if (a.hw_layout_formatted || a.roi_align_output_mark || a.located_region != 0) {
    HashCombine(s, a.hw_layout_formatted);
    HashCombine(s, a.roi_align_output_mark);
    HashCombine(s, WidenSigned(a.located_region));
  }
  // And the channel-sum mark.
  if (a.channel_sum_output) HashCombine(s, a.channel_sum_output);
  s = HashList({s});
  HashCombine(s, HashT4(real_dim));
  // This must match the push at the top; a tensor left on the walk would wrongly contribute 0 to
  // later branches.
  walk.pop_back();
  return s;
}

}  // namespace qxdk
