// The Inst base: construction, identity, accessors and mutators with their two failure forms,
// the written region, SRAM overlap pairs, the default virtual operations and the kind names.
#include "inst/inst.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Turns numeric kinds into names and gives the IR node its shared behaviour: making and copying
// Insts, reaching tensors by position, replacing them, and answering questions about regions and
// SRAM. Position in the tensor lists carries meaning: slot 0 is the feature, 1 the weight, 2 the
// bias and 3 an optional extra feature, while joint indices run over the inputs and then on into
// the outputs. A wrong tensor kind is an internal error, whereas a missing slot may instead throw
// std::out_of_range, depending on the accessor. The virtual operations at the end are defaults for
// instruction classes to override; some only raise an error when a class lacks its own.
template <typename Value>
struct NamedValue {
  Value value;
  std::string name;
};

// Built once, on first use, and never changed.
const std::vector<NamedValue<int32_t>>& InstTypeNames() {
  // Each row of the included list expands to a braced pair of the id and the name as text.
  // Initialisation of a function-local static is thread-safe, and the table lives until the
  // program ends, so references to its names stay valid.
  static const std::vector<NamedValue<int32_t>> table = {
#define QXDK_INST_KIND(id, name, cls) {id, #name},
#include "inst/inst_kinds.def"
  };
  return table;
}

const std::vector<NamedValue<int32_t>>& ConvTypeNames() {
  static const std::vector<NamedValue<int32_t>> table = {
#define QXDK_CONV_TYPE(value, name) {value, #name},
#include "march/interface/conv_kinds.def"
  };
  return table;
}

const std::map<int32_t, std::string>& ConvSelectorNames() {
  // A map rather than a list indexed by position, so selector values need not be consecutive or
  // start at 0.
  static const std::map<int32_t, std::string> table = {
#define QXDK_CONV_SELECTOR(value, name) {value, #name},
#include "inst/inst_kinds.def"
  };
  return table;
}

// A negative value indexes past every table, which vector::at reports as out of range.
size_t TableIndex(int32_t value) { return static_cast<size_t>(static_cast<uint32_t>(value)); }

bool IsInSram(const Tensor& t) { return t.sram_range.IsValid(); }

}  // namespace

// The kind serves as the row position, and the id stored in that row must then match it. This
// catches a list whose rows are out of order: kind 5 reads row 5, which must carry id 5. A kind of
// -1 becomes 4294967295 in TableIndex, so at() throws before the comparison.
const std::string& GetInstTypeName(int32_t type) {
  const NamedValue<int32_t>& entry = InstTypeNames().at(TableIndex(type));
  if (entry.value != type) QXDK_INTERNAL_ERROR();
  return entry.name;
}

const std::string& GetConvTypeName(int32_t conv_type) {
  const NamedValue<int32_t>& entry = ConvTypeNames().at(TableIndex(conv_type));
  if (entry.value != conv_type) QXDK_INTERNAL_ERROR("Unsupported convolution type");
  return entry.name;
}

const std::string& GetConvSelectorName(int32_t selector) { return ConvSelectorNames().at(selector); }

// ---- Construction and identity ----

Inst::Inst(std::string inst_name, std::vector<std::shared_ptr<Tensor>> inst_inputs,
           std::vector<std::shared_ptr<Tensor>> inst_outputs)
    : name(std::move(inst_name)), inputs(std::move(inst_inputs)), outputs(std::move(inst_outputs)) {
  AssignId();
  // Calls the plain helper, not the virtual SetOutputKind, because an override in a derived class
  // cannot be reached while the base is being constructed. Input 0 and the outputs are
  // dereferenced here, so they must not be null.
  CopyOutputKindFromFirstInput();
}

// The base is default-constructed so that the copy does not take over the source's self reference;
// make_shared links a fresh one. The tensor lists copy shared pointers, so both Insts refer to the
// same tensors. The fields are listed by hand: a new field left out here would silently have its
// default value in clones. The copied original_inst is what makes a clone of a clone point to the
// first source.
Inst::Inst(const Inst& other)
    : enable_shared_from_this(),
      id(other.id),
      name(other.name),
      inputs(other.inputs),
      outputs(other.outputs),
      pe_number(other.pe_number),
      is_batched(other.is_batched),
      core_id(other.core_id),
      segment_id(other.segment_id),
      layer_group_id(other.layer_group_id),
      reserved_a(other.reserved_a),
      reserved_b(other.reserved_b),
      inner_insts(other.inner_insts),
      written_roi(other.written_roi),
      written_margin_begin(other.written_margin_begin),
      written_margin_end(other.written_margin_end),
      original_inst(other.original_inst),
      split_count(other.split_count),
      split_index(other.split_index),
      dynamic_n_index(other.dynamic_n_index),
      n_start(other.n_start),
      n_offset(other.n_offset),
      layer_name(other.layer_name) {}

Inst::~Inst() {
  // Released in this order: the link, the inner Insts, the outputs, the inputs.
  original_inst.reset();
  inner_insts.clear();
  outputs.clear();
  inputs.clear();
}

void Inst::AssignId() {
  // Insts are created and cloned on the layer-group search's worker threads, which draw their
  // ids from one counter without waiting for each other.
  static std::atomic<int32_t> counter{0};
  // fetch_add returns the value before the addition, hence the + 1 that makes the first id 1.
  // Relaxed order is enough because only the uniqueness of the number matters; no other data is
  // handed between threads through the counter.
  id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Follows a single link. A clone therefore reports the names of the Inst it came from, even when
// its own name or layer_name has since been changed.
const std::string& Inst::GetLayerName() const {
  const Inst& layer = original_inst != nullptr ? *original_inst : *this;
  return layer.layer_name.empty() ? layer.name : layer.layer_name;
}

void Inst::SetOriginalInst(Inst* original) {
  // A link to itself would be a shared pointer cycle that keeps the Inst alive for ever, so it is
  // treated like null.
  if (original == nullptr || original == this) {
    original_inst.reset();
    return;
  }
  // Setting the same original again is allowed; moving to a different one requires
  // ClearOriginalInst first. An original that is itself linked is refused, since GetLayerName
  // looks only one link up.
  if (original_inst != nullptr && original_inst.get() != original) QXDK_INTERNAL_ERROR();
  if (original->original_inst != nullptr) QXDK_INTERNAL_ERROR();
  // The original must already be owned by a shared pointer, otherwise shared_from_this throws
  // std::bad_weak_ptr.
  original_inst = original->shared_from_this();
}

void Inst::CopyOutputKindFromFirstInput() {
  if (inputs.empty()) return;
  const Tensor* first = inputs[0].get();
  // For an input that is a view, the kind is read from its parent. Outputs that are views
  // themselves are left as they are by the IsRoot test below.
  const Tensor* root = first->GetParent() != nullptr ? first->GetParent() : first;
  for (const auto& output : outputs) {
    if (output->IsRoot()) output->SetOutputKind(root->attributes->output_kind);
  }
}

// ---- Accessors ----

uint32_t Inst::GetInputNumber() const { return CheckedCast<uint32_t>(inputs.size()); }
uint32_t Inst::GetOutputNumber() const { return CheckedCast<uint32_t>(outputs.size()); }

Tensor* Inst::GetInput(uint32_t i) const {
  // Tested before the range check, because kOnly is itself a huge index. A call without an
  // argument thus demands exactly one input: none or two are both an internal error.
  if (i == kOnly) {
    if (inputs.size() != 1) QXDK_INTERNAL_ERROR();
    return inputs[0].get();
  }
  if (i >= inputs.size()) QXDK_INTERNAL_ERROR();
  return inputs[i].get();
}

Tensor* Inst::GetOutput(uint32_t i) const {
  if (i == kOnly) {
    if (outputs.size() != 1) QXDK_INTERNAL_ERROR();
    return outputs[0].get();
  }
  if (i >= outputs.size()) QXDK_INTERNAL_ERROR();
  return outputs[i].get();
}

Tensor* Inst::InputAt(uint32_t i) const {
  if (i == kOnly) {
    if (inputs.size() != 1) QXDK_INTERNAL_ERROR();
    return inputs[0].get();
  }
  // Unlike GetInput, a bad explicit index here throws an exception the caller can catch; only the
  // kOnly case is an internal error.
  return inputs.at(i).get();
}

Tensor* Inst::OutputAt(uint32_t i) const {
  if (i == kOnly) {
    if (outputs.size() != 1) QXDK_INTERNAL_ERROR("inst ", name, " has ", outputs.size(), " outputs");
    return outputs[0].get();
  }
  return outputs.at(i).get();
}

// With two inputs and one output, index 2 gives outputs.at(0) and index 3 throws
// std::out_of_range.
Tensor* Inst::GetInputOutput(uint32_t i) const {
  if (i < inputs.size()) return inputs[i].get();
  return outputs.at(i - inputs.size()).get();
}

Tensor* Inst::GetFeatureInput() const {
  Tensor* t = inputs.at(0).get();
  if (!t->IsFeature()) QXDK_INTERNAL_ERROR();
  return t;
}

// An SRAM buffer may stand in the weight slot, so callers that need a real weight tensor use the
// strict form. The bias accessors follow the same pattern.
Tensor* Inst::GetWeightInput() const {
  Tensor* t = inputs.at(1).get();
  if (!t->IsWeight() && !t->IsSramBuffer()) QXDK_INTERNAL_ERROR();
  return t;
}

Tensor* Inst::GetBiasInput() const {
  Tensor* t = inputs.at(2).get();
  if (!t->IsBias() && !t->IsSramBuffer()) QXDK_INTERNAL_ERROR();
  return t;
}

Tensor* Inst::GetWeightInputStrict() const {
  Tensor* t = inputs.at(1).get();
  if (!t->IsWeight()) QXDK_INTERNAL_ERROR();
  return t;
}

Tensor* Inst::GetBiasInputStrict() const {
  Tensor* t = inputs.at(2).get();
  if (!t->IsBias()) QXDK_INTERNAL_ERROR();
  return t;
}

// This slot is optional, so its absence is answered with null. The kind is tested as well, because
// input 3 may be something other than a feature.
Tensor* Inst::GetSuminInput() const {
  if (inputs.size() > 3 && inputs[3]->IsFeature()) return inputs[3].get();
  return nullptr;
}

// Without inputs the subtraction wraps to 0xFFFFFFFF, which equals kOnly, and GetInput then
// reports an internal error because the count is not one.
bool Inst::IsLastInputEncoded() const { return GetInput(GetInputNumber() - 1)->IsEncoded(); }

bool Inst::HasTensor(const Tensor* tensor) const {
  auto same = [&](const auto& t) { return t.get() == tensor; };
  return std::any_of(inputs.begin(), inputs.end(), same) || std::any_of(outputs.begin(), outputs.end(), same);
}

// Inputs are searched first, so a tensor that is both input and output gets its input index. With
// two inputs, the first output gives 2.
uint32_t Inst::FindInputIndex(const Tensor* tensor) const {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].get() == tensor) return static_cast<uint32_t>(i);
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    if (outputs[j].get() == tensor) return GetInputNumber() + static_cast<uint32_t>(j);
  }
  QXDK_UNREACHABLE("tensor in the argument is not one of input or output tensor of the instruction");
}

// A tensor foreign to the Inst does not give false but ends in the unreachable report of
// FindInputIndex; ask HasTensor first when unsure.
bool Inst::TensorIsInput(const Tensor* tensor) const { return FindInputIndex(tensor) < GetInputNumber(); }

int32_t Inst::FindInputSharingOutputSram() const {
  if (outputs.empty()) return -1;
  if (outputs.size() > 1) QXDK_INTERNAL_ERROR();
  const Tensor& out = *outputs[0];
  if (!out.sram_range.IsValid() || !out.sram_position.IsValid()) return -1;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& in = *inputs[i];
    // First slice, last slice and position must all agree. For an output in slices 4 to 7, an
    // input in slices 4 to 6 does not match even at the same position.
    if (in.sram_range.slice_id == out.sram_range.slice_id &&
        in.sram_range.GetLastSlice() == out.sram_range.GetLastSlice() && in.sram_position == out.sram_position) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

bool Inst::IsLoadStore() const { return GetType() == LOAD || GetType() == STORE; }

Roi Inst::GetOutputWrittenRoi() const {
  const T4<uint32_t>& size = written_roi.size;
  // One zero dimension is enough to make the stored region count as unset, and the whole first
  // output is returned, starting at coordinate 0.
  if (size.n != 0 && size.h != 0 && size.w != 0 && size.c != 0) return written_roi;
  if (!outputs.empty()) return Roi(T4<int32_t>(0, 0, 0, 0), outputs[0]->GetRealDim());
  return written_roi;
}

// ---- Mutators ----

void Inst::SetInput(uint32_t n, std::shared_ptr<Tensor> tensor) { inputs.at(n) = std::move(tensor); }
void Inst::SetFirstInput(std::shared_ptr<Tensor> tensor) { inputs.at(0) = std::move(tensor); }
void Inst::SetSecondInput(std::shared_ptr<Tensor> tensor) { inputs.at(1) = std::move(tensor); }

// Stricter than GetWeightInput: an SRAM buffer is refused. The slot must already exist, as the
// setters replace entries and do not lengthen the list.
void Inst::SetWeightInput(std::shared_ptr<Tensor> tensor) {
  if (!tensor->IsWeight()) QXDK_INTERNAL_ERROR();
  if (inputs.size() < 2) QXDK_INTERNAL_ERROR();
  inputs[1] = std::move(tensor);
}

void Inst::SetBiasInput(std::shared_ptr<Tensor> tensor) {
  if (!tensor->IsBias()) QXDK_INTERNAL_ERROR();
  if (inputs.size() < 3) QXDK_INTERNAL_ERROR();
  inputs[2] = std::move(tensor);
}

void Inst::SetOutput(std::shared_ptr<Tensor> tensor) {
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR();
  outputs[0] = std::move(tensor);
}

void Inst::SetFirstOutput(std::shared_ptr<Tensor> tensor) { outputs.at(0) = std::move(tensor); }

void Inst::ReplaceInput(const Tensor* old, const std::shared_ptr<Tensor>& new_t) {
  QXDK_ASSERT(new_t);
  for (auto& input : inputs) {
    // The assignment may release the last share of the old tensor. That is harmless to the loop,
    // which only compares the address and does not dereference it.
    if (input.get() == old) input = new_t;
  }
}

void Inst::ReplaceInput(const Tensor* old, const std::weak_ptr<Tensor>& new_t) {
  ReplaceInput(old, std::shared_ptr<Tensor>(new_t));  // throws std::bad_weak_ptr when expired
}

void Inst::ReplaceOutput(const Tensor* old, std::shared_ptr<Tensor> new_t) {
  QXDK_ASSERT(new_t);
  for (auto& output : outputs) {
    if (output.get() == old) {
      output = std::move(new_t);
      // Must stop at the first match: new_t has been moved from, so a second match would be given
      // a null pointer.
      return;
    }
  }
}

void Inst::ReplaceOutputLocked(const Tensor* old, const std::weak_ptr<Tensor>& new_t) {
  ReplaceOutput(old, std::shared_ptr<Tensor>(new_t));
}

Roi Inst::UnsetRoi() {
  // The largest int32_t in every coordinate and size marks "no reference given";
  // SetOutputWrittenRoi compares the whole region with it.
  constexpr int32_t kUnset = std::numeric_limits<int32_t>::max();
  return Roi(T4<int32_t>(kUnset, kUnset, kUnset, kUnset), T4<uint32_t>(kUnset, kUnset, kUnset, kUnset));
}

void Inst::SetOutputWrittenRoi(const Roi& roi, const Roi& reference) {
  // Without a reference the old margins stay in force, so a dimension that has one must keep its
  // coordinate and size. With margins in h only, a new w is accepted but a new h is an error.
  if (reference == UnsetRoi()) {
    for (uint32_t d = 0; d < 4; ++d) {
      if (written_margin_begin.dim(d) == 0 && written_margin_end.dim(d) == 0) continue;
      if (roi.coord.dim(d) != written_roi.coord.dim(d) || roi.size.dim(d) != written_roi.size.dim(d)) {
        QXDK_INTERNAL_ERROR("must explicitly specify correct ROI, because written ROI changed in this direction");
      }
    }
    written_roi = roi;
    return;
  }
  written_roi = roi;
  // The margins tell how far the written region reaches beyond the reference on each side. If the
  // reference covers rows 10 to 19 and roi covers rows 8 to 20, the begin margin is 2 and the end
  // margin 1. A negative margin means that roi does not contain the reference, which the checks
  // below reject.
  written_margin_begin = reference.coord - roi.coord;
  written_margin_end = roi.OuterEndCoord() - reference.OuterEndCoord();
  const T4<int32_t>& b = written_margin_begin;
  const T4<int32_t>& e = written_margin_end;
  if (b.n < 0 || b.h < 0 || b.w < 0 || b.c < 0) QXDK_INTERNAL_ERROR();
  if (e.n < 0 || e.h < 0 || e.w < 0 || e.c < 0) QXDK_INTERNAL_ERROR();
}

TensorIndexPairs Inst::GetSramOverlapPairs() const {
  TensorIndexPairs pairs;
  const uint32_t count = GetInputNumber() + GetOutputNumber();
  for (uint32_t i = 0; i < count; ++i) {
    const Tensor& a = *GetInputOutput(i);
    if (!IsInSram(a)) continue;
    for (uint32_t j = i + 1; j < count; ++j) {
      const Tensor& b = *GetInputOutput(j);
      if (!IsInSram(b)) continue;
      const uint32_t a_first = a.sram_range.slice_id;
      const uint32_t b_first = b.sram_range.slice_id;
      // Both ends are inclusive: slices 0 to 3 and 3 to 5 overlap, 0 to 3 and 4 to 5 do not. Only
      // slices are compared, not sram_position, so a pair need not share actual bytes.
      if (a.sram_range.GetLastSlice() >= b_first && b.sram_range.GetLastSlice() >= a_first) pairs.emplace(i, j);
    }
  }
  return pairs;
}

// ---- Default virtual operations ----

void Inst::SetOutputKind() { CopyOutputKindFromFirstInput(); }

int32_t Inst::GetMustInPlaceInputIndex(const MarchConfig&) const { return -1; }

// Not pure virtual, so a class without its own version still compiles and fails only when called;
// InferMathRoiForward behaves likewise.
void Inst::InferShape() { QXDK_INTERNAL_ERROR("should not come here, consider implementing this in derived class?"); }

bool Inst::CanInferRoi() const { return true; }

std::vector<Roi> Inst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_UNREACHABLE("should not come here, override this function in derived class");
}

// In the order N, H, W, C, so only the H flag is set by default.
std::array<int32_t, 4> Inst::GetDirectionFlags() const { return {0, 1, 0, 0}; }
bool Inst::IsGlobalPooling() const { return false; }
bool Inst::IsInt16PoolingMode() const { return false; }
bool Inst::QueryFlagA() const { return false; }
bool Inst::IsLargeGlobalPooling() const { return false; }
bool Inst::GetViewMode() const { return false; }
bool Inst::IsCpuOnly() const { return false; }
bool Inst::IsStepwiseFitIdentity() const { return false; }
bool Inst::IsPointwise(uint32_t) const { return false; }
bool Inst::IsPointwiseStyleInput(uint32_t) const { return false; }
std::string Inst::DescribeRestrictions() const { return std::string(); }
bool Inst::QueryFlagB() const { return true; }
bool Inst::IsShapePreserving() const { return false; }

bool Inst::QueryFlagC() const { return true; }

bool Inst::IsLayoutFlexible() const {
  switch (GetType()) {
    case ELEMENTWISE:
    case ROI_RESIZE:
    case POOLING:
    case MOVE_TENSOR:
    case WARPING:
    case RESCALE:
      return false;
    // A newly added kind lands here and counts as flexible unless it is listed above or its class
    // overrides the method.
    default:
      return true;
  }
}

bool Inst::HasComputation() const { return true; }

// Both forms go through the virtual Validate, so a class that overrides only that one changes
// both.
bool Inst::ValidateQuiet() const { return Validate(false); }
bool Inst::ValidateStrict() const { return Validate(true); }
bool Inst::Validate(bool) const { return true; }

// Takes the first output even when there are several, and its full real size rather than the
// written region; an Inst without outputs throws std::out_of_range.
T4<uint32_t> Inst::GetComputeDim() const { return outputs.at(0)->GetRealDim(); }

T4<uint32_t> Inst::GetBlockUnit() const { return T4<uint32_t>(1, 1, 1, 1); }

std::array<int32_t, 4> Inst::GetQ7TilingFlags(const Tensor*, const T4<uint32_t>&, uint32_t, const MarchConfig&) const {
  return {0, 0, 0, 0};
}

bool Inst::IsSupportedByMarch(const MarchConfig&) const { return true; }

}  // namespace qxdk
