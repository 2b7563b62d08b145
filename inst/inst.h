// Inst, the node of the instruction IR: its base record, identity, accessors, mutators, graph
// utilities and the 44 virtual operations with their defaults; the instruction kinds and the
// convolution enumerations. Each instruction class lives in a header of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "inst/roi_infer_options.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"

namespace qxdk {

class InstVisitor;
class MarchConfig;

/// The number of rows of the instruction-kind table; the kinds are numbered 0 to this - 1.
inline constexpr int32_t kInstKindRowCount = 0
#define QXDK_INST_KIND(id, name, cls) +1
#include "inst/inst_kinds.def"
    ;

/// Instruction kinds: the value that Inst::GetType returns (fixed; passes switch on them).
enum inst_type_t : int32_t {
#define QXDK_INST_KIND(id, name, cls) name = id,
#include "inst/inst_kinds.def"
  INST_TYPE_NUM = kInstKindRowCount,
};
// The count that the released kinds give; a row added to the table changes it here on purpose.
static_assert(INST_TYPE_NUM == 80, "the instruction-kind table has changed its row count");

/// Convolution-unit selectors of ConvInst::conv_selector.
enum conv_selector_t : int32_t {
#define QXDK_CONV_SELECTOR(value, name) name = value,
#include "inst/inst_kinds.def"
};

/// How two tensors of one instruction may share SRAM.
enum sram_sharing_category_t : int32_t {
  IN_PLACE = 0,
  SHARING_SLICES = 1,
  NON_SHARING_SLICES = 2,
};

/// The name of an instruction kind ("CONV", "TOP_K", ...); std::out_of_range above 79.
const std::string& GetInstTypeName(int32_t type);
/// The name of a convolution type; std::out_of_range outside 0 to 6.
const std::string& GetConvTypeName(int32_t conv_type);
/// The name of a convolution selector; std::out_of_range for a value without one.
const std::string& GetConvSelectorName(int32_t selector);

/// A height and width pair of a window, padding, stride or factor.
template <typename T>
using HwPair = std::array<T, 2>;

/// Tensor index pairs (a, b), a < b, counted over the inputs then the outputs.
using TensorIndexPairs = std::set<std::pair<uint32_t, uint32_t>>;

/// One operation of the compiled model with its ordered input and output tensors. Lives in a
/// shared pointer (made with make_shared) and can hand out shared pointers to itself. Accessors
/// return raw pointers; the Inst keeps the ownership.
class Inst : public std::enable_shared_from_this<Inst> {
 public:
  /// The default index of the accessors: the single input or output.
  static constexpr uint32_t kOnly = 0xFFFFFFFFu;

  // ---- Fields, in declaration order ----
  int32_t id = 0;  ///< unique, increasing in creation order (clones included)
  std::string name;
  std::vector<std::shared_ptr<Tensor>> inputs;
  std::vector<std::shared_ptr<Tensor>> outputs;
  uint8_t pe_number = 255;  ///< 255: not yet determined
  bool is_batched = false;
  uint8_t core_id = 255;  ///< 0 or 1 once scheduled; 255 not assigned
  int16_t segment_id = -1;
  int16_t layer_group_id = -1;
  int32_t reserved_a = -1;
  int32_t reserved_b = -1;
  std::vector<std::shared_ptr<Inst>> inner_insts;  ///< the Insts of a bundle; empty otherwise
  Roi written_roi;                                 ///< all dims zero: the whole output
  T4<int32_t> written_margin_begin;
  T4<int32_t> written_margin_end;
  std::shared_ptr<Inst> original_inst;  ///< the Inst this one was cloned or derived from
  T4<uint32_t> split_count;             ///< pieces per axis of a split global pooling
  T4<uint32_t> split_index;
  int32_t dynamic_n_index = -1;  ///< the dynamic N index of the tensors it works on; -1 none
  int32_t n_start = 0;           ///< the first N it works on
  int32_t n_offset = 0;          ///< added to the N coordinate of its region
  /// The user's layer it computes, when a conversion named it otherwise (empty: its own name).
  std::string layer_name;

  Inst(std::string inst_name, std::vector<std::shared_ptr<Tensor>> inst_inputs,
       std::vector<std::shared_ptr<Tensor>> inst_outputs);
  Inst& operator=(const Inst&) = delete;

  // ---- Virtual operations, in declaration order ----
  virtual ~Inst();
  /// A shared copy with a new id and original_inst set.
  virtual std::shared_ptr<Inst> Clone() const = 0;
  /// Calls the visitor operation of the class with this Inst and `arguments`.
  virtual void Accept(InstVisitor& visitor, void* arguments) = 0;
  /// Gives every root output the output kind of the first input's root.
  virtual void SetOutputKind();
  virtual int32_t GetType() const = 0;
  virtual TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const;
  /// The input that must sit in place with the output on `march`, or -1.
  virtual int32_t GetMustInPlaceInputIndex(const MarchConfig& march) const;
  virtual void InferShape();
  virtual std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                const RoiInferOptions& options) const = 0;
  virtual T4<uint32_t> GetTensorRoi(const MarchConfig* march, const Tensor* tensor) const;
  virtual std::vector<Roi> InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                    const RoiInferOptions& options) const;
  virtual std::vector<Roi> InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                   const RoiInferOptions& options) const;
  virtual bool CanInferRoi() const;
  virtual std::vector<Roi> InferMathRoiForward(const std::vector<Roi>& input_rois,
                                               const RoiInferOptions& options) const;
  /// Four flags, one per dimension N, H, W, C.
  virtual std::array<int32_t, 4> GetDirectionFlags() const;
  virtual bool IsGlobalPooling() const;
  virtual bool IsInt16PoolingMode() const;
  virtual bool QueryFlagA() const;
  virtual bool IsLargeGlobalPooling() const;
  /// Whether the Inst works as a DDR layer (a view realised in DDR).
  virtual bool GetViewMode() const;
  virtual bool IsCpuOnly() const;
  virtual bool IsStepwiseFitIdentity() const;
  virtual bool IsPointwise(uint32_t input) const;
  virtual bool IsPointwiseStyleInput(uint32_t input) const;
  /// Same type and equal attributes (the tensors are not compared).
  virtual bool IsEqual(const Inst& other) const = 0;
  virtual std::string DescribeRestrictions() const;
  virtual bool QueryFlagB() const;
  virtual bool IsShapePreserving() const;
  virtual bool CheckDimConsistency() const;
  /// The mappers the Inst wants its tensors to have when they must change: one per tensor,
  /// inputs then outputs; empty for no preference.
  virtual std::vector<std::vector<int32_t>> GetPreferredDimVectorMappers() const;
  virtual bool QueryFlagC() const;
  virtual bool IsLayoutFlexible() const;
  virtual bool HasComputation() const;
  virtual Roi GetInputRoiForTensor(const Tensor* tensor) const;
  virtual Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const;
  virtual bool ValidateQuiet() const;
  virtual bool ValidateStrict() const;
  /// With `report`, a failure is reported instead of returned.
  virtual bool Validate(bool report) const;
  virtual T4<uint32_t> GetComputeDim() const;
  virtual T4<uint32_t> GetBlockUnit() const;
  virtual uint64_t Hash() const = 0;
  virtual uint64_t HashInputsOutputs() const;
  /// Tiling flags for the first-generation marches, one per axis n, h, w, c: 1 when the tile
  /// `tile` of `tensor`, placed from SRAM row `first_row`, must be cut further along that axis.
  virtual std::array<int32_t, 4> GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                                  const MarchConfig& march) const;
  virtual bool IsSupportedByMarch(const MarchConfig& march) const;

  // ---- Identity ----
  /// The next value of the process-wide Inst counter (the first Inst gets 1).
  void AssignId();
  /// Links to `original`; null or this Inst clears the link.
  void SetOriginalInst(Inst* original);
  void ClearOriginalInst() { original_inst.reset(); }
  /// The name of the user's layer it computes: that of the Inst it was made from, when it was,
  /// else its layer name, else its own name.
  const std::string& GetLayerName() const;

  // ---- Accessors ----
  uint32_t GetInputNumber() const;
  uint32_t GetOutputNumber() const;
  /// Input i; a bad index is an internal error.
  Tensor* GetInput(uint32_t i = kOnly) const;
  Tensor* GetOutput(uint32_t i = kOnly) const;
  /// Input i; an index past the end throws std::out_of_range.
  Tensor* InputAt(uint32_t i = kOnly) const;
  Tensor* OutputAt(uint32_t i = kOnly) const;
  /// Tensor i counted over the inputs first, then the outputs.
  Tensor* GetInputOutput(uint32_t i) const;
  Tensor* GetFeatureInput() const;
  Tensor* GetWeightInput() const;
  Tensor* GetBiasInput() const;
  Tensor* GetWeightInputStrict() const;
  Tensor* GetBiasInputStrict() const;
  Tensor* GetSuminInput() const;
  bool IsLastInputEncoded() const;
  bool HasTensor(const Tensor* tensor) const;
  /// i for input i, number of inputs + j for output j.
  uint32_t FindInputIndex(const Tensor* tensor) const;
  bool TensorIsInput(const Tensor* tensor) const;
  int32_t FindInputSharingOutputSram() const;
  bool IsLoadStore() const;
  Roi GetOutputWrittenRoi() const;

  const std::string& GetTypeName() const { return GetInstTypeName(GetType()); }

  // ---- Mutators ----
  void SetInput(uint32_t n, std::shared_ptr<Tensor> tensor);
  void SetFirstInput(std::shared_ptr<Tensor> tensor);
  void SetSecondInput(std::shared_ptr<Tensor> tensor);
  void SetWeightInput(std::shared_ptr<Tensor> tensor);
  /// Replaces input 2, which must exist; `tensor` must be a bias.
  void SetBiasInput(std::shared_ptr<Tensor> tensor);
  void SetOutput(std::shared_ptr<Tensor> tensor);
  void SetFirstOutput(std::shared_ptr<Tensor> tensor);
  /// Every input that is `old` becomes `new_t`.
  void ReplaceInput(const Tensor* old, const std::shared_ptr<Tensor>& new_t);
  void ReplaceInput(const Tensor* old, const std::weak_ptr<Tensor>& new_t);
  void ReplaceOutput(const Tensor* old, std::shared_ptr<Tensor> new_t);

  // ---- Input removal ----
  /// Removes the first input that is `tensor` itself; true when there was one.
  bool RemoveInput(const Tensor* tensor);
  void ReplaceOutputLocked(const Tensor* old, const std::weak_ptr<Tensor>& new_t);
  /// The unset reference: keep the margins (the dimensions that have margins must not change).
  static Roi UnsetRoi();
  void SetOutputWrittenRoi(const Roi& roi, const Roi& reference = UnsetRoi());

  /// Pairs of tensors with valid SRAM ranges whose slice intervals overlap, ascending.
  TensorIndexPairs GetSramOverlapPairs() const;

  // ---- Cloning through a tensor map ----
  /// The tensor map of CloneWithTensorMap: a source tensor (by identity) to its copy. Hashed on
  /// the address, for lookups only: nothing may iterate it to produce output, since its order
  /// follows where the tensors happen to live.
  using TensorMap = std::unordered_map<const Tensor*, std::shared_ptr<Tensor>>;
  /// A clone of `inst` whose inputs and outputs are the copies `map` holds for its tensors; a
  /// tensor without one gets a new Tensor::Clone, stored in `map`. Cloning a sequence of Insts
  /// with one map reproduces their connections among the copies.
  static std::shared_ptr<Inst> CloneWithTensorMap(const Inst& inst, TensorMap& map);
  // ---- SRAM sharing and PE placement ----
  /// Adds `pair` to `results` when `category` is among `allowed`, else removes it; then checks the
  /// in-place pair against the category.
  void SetPairSharing(sram_sharing_category_t category, const MarchConfig* march, TensorIndexPairs* results,
                      const std::pair<uint32_t, uint32_t>& pair,
                      const std::set<sram_sharing_category_t>& allowed) const;
  /// True when the inputs and the outputs differ in PE count or first PE.
  bool GetPeRange() const;
  /// The number of inputs plus the number of outputs.
  uint32_t GetInputOutputNumber() const { return GetInputNumber() + GetOutputNumber(); }

  // ---- ROI inference: checking wrappers and the ROI of one tensor ----
  /// The math ROIs (inputs, then outputs) for `output_rois`, without a march; a store passes its
  /// one given ROI through, and GATHER, TOP_K and RCNN_POST_PROCESS take any number of ROIs.
  std::vector<Roi> InferInputRoisBackward(const std::vector<Roi>& output_rois) const;
  /// InferMathRoiBackward with the counts of the given and of the returned lists checked.
  std::vector<Roi> InferAllRoisBackward(const std::vector<Roi>& output_rois, const RoiInferOptions& options) const;
  /// The touching ROIs, each non-empty one clipped to its tensor's root extent.
  std::vector<Roi> AlignTouchingRois(const std::vector<Roi>& output_rois, const RoiInferOptions& options) const;
  /// The math ROI of one of this Inst's tensors for the output written ROI, in root coordinates.
  Roi InferTensorRoi(const Tensor* tensor) const;
  /// InferTensorRoi in the tensor's own coordinates, clipped to the tensor.
  Roi GetClippedInputRoi(const Tensor* tensor) const;
  /// Where GetInputRoiForTensor starts relative to the inferred ROI of the tensor.
  T4<int32_t> GetInputRoiOffset(const Tensor* tensor) const;
  /// The aligned ROI of one of this Inst's tensors on `march` for the output written ROI (root
  /// coordinates); a bundle's inner Insts are inferred one by one; all zero for a foreign tensor.
  Roi GetAlignedTensorRoi(const Tensor* tensor, const MarchConfig* march) const;
  /// The last input of tensor kind 3, or null.
  Tensor* FindLastKind3Input() const;
  /// For a convolution with a merged lookup table, its last literal or literal-feature input;
  /// null otherwise.
  Tensor* FindLastKind45Input() const;
  /// The first input that is `old` becomes `new_t`; later occurrences stay.
  void ReplaceInputOnce(const Tensor* old, std::shared_ptr<Tensor> new_t);

  // ---- SRAM regions ----
  /// ComputeSramRoi (inst/sram_regions.h) in the tensor's own coordinates.
  static Roi GetClippedSramRoi(bool is_load, const std::array<uint8_t, 4>& end_flags, const Tensor& tensor,
                               const Roi& root_region, const MarchConfig* march);

 protected:
  /// The copy used by every clone: shares the tensors and inner Insts, keeps the id (the clone
  /// operation assigns a new one) and leaves the self reference empty.
  Inst(const Inst& other);

  /// The common body of Clone: a copy of the concrete class with a new id, linked to this Inst
  /// (or to the Inst this one was itself cloned from).
  template <typename Derived>
  std::shared_ptr<Inst> CloneAs() const {
    auto clone = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    clone->AssignId();
    if (clone->original_inst == nullptr) {
      clone->original_inst = std::const_pointer_cast<Inst>(shared_from_this());
    }
    return clone;
  }

  /// The body of the default SetOutputKind, also run once by the constructor.
  void CopyOutputKindFromFirstInput();
};

/// The maker of an instruction class without a maker of its own: the class constructed in one
/// allocation with its reference counts, its self reference linked.
template <typename Class, typename... Args>
std::shared_ptr<Class> MakeInst(Args&&... args) {
  return std::make_shared<Class>(std::forward<Args>(args)...);
}

/// The tensors of a range of Insts (inputs then outputs of each), each once, in first-seen order.
/// Short lists are searched directly; past that a set of the tensors seen keeps the walk linear.
template <typename It>
std::vector<Tensor*> CollectUniqueTensors(It first, It last) {
  constexpr size_t kDirectSearchLimit = 16;
  std::vector<Tensor*> result;
  std::unordered_set<const Tensor*> seen;
  for (; first != last; ++first) {
    const Inst& inst = **first;
    const uint32_t count = inst.GetInputNumber() + inst.GetOutputNumber();
    for (uint32_t i = 0; i < count; ++i) {
      Tensor* t = inst.GetInputOutput(i);
      if (seen.empty()) {
        bool found = false;
        for (Tensor* r : result) found = found || r == t;
        if (found) continue;
        result.push_back(t);
        if (result.size() > kDirectSearchLimit) seen.insert(result.begin(), result.end());
      } else if (seen.insert(t).second) {
        result.push_back(t);
      }
    }
  }
  return result;
}

/// Appends to `out` each tensor of [first, last) mapped through `map`; a tensor not in the map
/// (or mapped to null) is mapped to a new Tensor::Clone of it, so a shared tensor is copied once.
template <typename It>
void MapTensorsThroughMap(It first, It last, std::vector<std::shared_ptr<Tensor>>& out, Inst::TensorMap& map) {
  for (; first != last; ++first) {
    std::shared_ptr<Tensor>& mapped = map[first->get()];
    if (mapped == nullptr) mapped = (*first)->Clone();
    out.push_back(mapped);
  }
}

}  // namespace qxdk
