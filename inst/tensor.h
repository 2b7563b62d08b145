// Tensor, the value that flows between instructions: a root that owns its TensorAttributes, or a
// child view onto a region of a root that shares the root's attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cache_line.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/tensor_attributes.h"
#include "inst/tensor_data.h"

namespace qxdk {

class Inst;
class MarchConfig;

/// An instruction-level tensor. Held by shared pointers only (made by the factories), so that it
/// can hand out shared pointers to itself. A child is a window onto a root: it records its offset
/// in the root, has its own extents and SRAM placement and shares the root's attributes; the
/// parent of a child is always a root. Every operation that writes the attributes refuses a child.
/// Aligned to a cache line (see kCacheLineBytes): every copy of a tile tensor writes its root's
/// reference count.
class alignas(kCacheLineBytes) Tensor : public std::enable_shared_from_this<Tensor> {
  struct PrivateTag {};

 public:
  // ---- Fields, in declaration order ----
  // The id, the root and the attributes come first: the walks over many tensors read only those,
  // from one cache line.
  uint32_t id = 0;                        ///< unique number from the process-wide tensor counter; printed in labels
  std::shared_ptr<Tensor> parent_tensor;  ///< the root of a child; null for a root
  std::shared_ptr<TensorAttributes> attributes;
  std::string name;
  T4<uint32_t> real_dim;               ///< real extent (of the view, for a child)
  T4<int32_t> root_offset;             ///< a child's first element inside its root
  T4<uint32_t> alignment_override;     ///< block given by the layer groups; a zero element means none
  T4<uint32_t> extra_alignment;        ///< aligned extent minus real extent
  T4<uint32_t> sram_step{1, 1, 1, 1};  ///< multiplier of the distance between neighbouring SRAM blocks
  SramRange sram_range;                ///< SRAM rows allocated to the tensor
  SramPosition sram_position;          ///< SRAM position of the first element

  /// Use the factories; the tag keeps construction inside this class.
  Tensor(PrivateTag, std::string tensor_name);
  Tensor(PrivateTag, const Tensor& source);

  // ---- Creation, cloning and views ----
  /// A new root of `kind` and `element_type` with fresh attributes. Kinds 0 to 6 only.
  static std::shared_ptr<Tensor> Create(std::string name, int32_t kind, uint32_t element_type);
  static std::shared_ptr<Tensor> CreateFeature(std::string name, uint32_t element_type);
  /// An int8 feature.
  static std::shared_ptr<Tensor> CreateDefaultFeature(std::string name);
  static std::shared_ptr<Tensor> CreateBuffer(std::string name, uint32_t element_type);
  static std::shared_ptr<Tensor> CreateLiteral(std::string name, uint32_t element_type);
  static std::shared_ptr<Tensor> CreateBias(std::string name, uint32_t element_type);
  static std::shared_ptr<Tensor> CreateWeight(std::string name, uint32_t element_type);
  /// The fixed-type forms: CreateLiteral<ELEMENT_TYPE_INT8>, CreateLiteral<ELEMENT_TYPE_INT16>,
  /// CreateBias<ELEMENT_TYPE_INT32> and CreateWeight<ELEMENT_TYPE_INT8>.
  template <uint32_t kElementType>
  static std::shared_ptr<Tensor> CreateLiteral(std::string name) {
    static_assert(kElementType == ELEMENT_TYPE_INT8 || kElementType == ELEMENT_TYPE_INT16);
    return CreateLiteral(std::move(name), kElementType);
  }
  template <uint32_t kElementType>
  static std::shared_ptr<Tensor> CreateBias(std::string name) {
    static_assert(kElementType == ELEMENT_TYPE_INT32);
    return CreateBias(std::move(name), kElementType);
  }
  template <uint32_t kElementType>
  static std::shared_ptr<Tensor> CreateWeight(std::string name) {
    static_assert(kElementType == ELEMENT_TYPE_INT8);
    return CreateWeight(std::move(name), kElementType);
  }

  /// Another view of the same root with the same extent and a new id. The clone of a root is a
  /// child covering the whole root; the clone of a child is a sibling view.
  std::shared_ptr<Tensor> Clone();
  /// A view of `roi` (relative to this tensor) of this tensor's root.
  std::shared_ptr<Tensor> CreateChild(const Roi& roi);
  /// Makes this tensor a root with its own copy of the attributes and of the data of its region.
  void DetachFromParent();

  // ---- Root copies with new geometry (the assemblers' and lowerings' operand copies) ----
  /// An independent root copied from `source` (its data cut to its region), named `name`, with
  /// the identity mapper, real dims `dims` and its feature role reset. Negative dims are an
  /// internal error.
  static std::shared_ptr<Tensor> CloneAsRoot(const std::shared_ptr<Tensor>& source, std::string name,
                                             const T4<int32_t>& dims);
  /// A root copy named "MV_" + source's name in `layout`, marked derived, with real dims U x R,
  /// aligned dims U x A and all four alignment records U (element-wise products; one that does not
  /// fit 32 bits is an internal error). A source that is not a feature, literal feature or SRAM
  /// buffer ends in the not-implemented report "maybe need pad data".
  static std::shared_ptr<Tensor> CloneAsMvTensor(const std::shared_ptr<Tensor>& source, uint32_t layout,
                                                 const T4<uint32_t>& unit, const T4<uint32_t>& real_factor,
                                                 const T4<uint32_t>& aligned_factor);
  /// A root feature copy named "pseudo_" + `name` in the source's layout, marked derived, with
  /// the identity mapper, real dims `real`, aligned dims `aligned`, both minimum alignments
  /// `min_alignment` (the other two records kept) and the SRAM placement `range` and `position`.
  static std::shared_ptr<Tensor> CloneAsPseudoTensor(const std::shared_ptr<Tensor>& source, const T4<int32_t>& real,
                                                     const T4<uint32_t>& min_alignment, const T4<uint32_t>& aligned,
                                                     const SramRange& range, const SramPosition& position,
                                                     const std::string& name);
  /// A root copy named "new_" + source's name in `layout`, marked derived, whose real, aligned and
  /// DDR dims and four alignment records are the source's with the width doubled and the channels
  /// halved (rounded down). The source must have its dimension mapper; it is not changed.
  static std::shared_ptr<Tensor> CloneAsDoubleWidth(const std::shared_ptr<Tensor>& source, uint32_t layout);

  // ---- Accessors and tests ----
  bool IsRoot() const { return parent_tensor == nullptr; }
  /// The root of a child, or null for a root. A parent that has a parent is a broken graph.
  Tensor* GetParent() const;
  Tensor* GetParentOrSelf() { return IsRoot() ? this : parent_tensor.get(); }
  const Tensor* GetParentOrSelf() const { return IsRoot() ? this : parent_tensor.get(); }
  /// The real extent; the dimension mapper must be set.
  const T4<uint32_t>& GetRealDim() const;
  /// The root's dimension vector.
  const std::vector<uint32_t>& GetRealDimVector() const;
  uint32_t GetElementType() const { return attributes->element_type; }
  uint32_t GetLayout() const { return attributes->layout; }
  int32_t GetTensorType() const { return attributes->tensor_type; }
  int32_t GetInputIndex() const { return attributes->input_index; }
  int32_t GetOutputIndex() const { return attributes->output_index; }
  int32_t GetFeatureType() const { return attributes->region; }
  bool IsFeature() const { return GetTensorType() == kTensorFeature || GetTensorType() == kTensorLiteralFeature; }
  bool IsLiteral() const { return GetTensorType() == kTensorLiteral || GetTensorType() == kTensorLiteralFeature; }
  bool IsBias() const { return GetTensorType() == kTensorBias; }
  bool IsWeight() const { return GetTensorType() == kTensorWeight; }
  bool IsSramBuffer() const { return GetTensorType() == kTensorSramBuffer; }
  bool IsModelInput() const { return attributes->region == kFeatureModelInput; }
  bool IsModelOutput() const { return attributes->region == kFeatureModelOutput; }
  bool IsSramNeeded() const { return attributes->is_sram_needed; }
  bool IsEncoded() const { return attributes->encoded(); }
  /// True for big endian.
  bool GetEndianness() const;
  uint32_t GetElementBitSize() const;
  /// Bit width / 8; element types below 8 bits are refused.
  uint32_t GetElementByteSize() const;

  /// Kind letter and id, e.g. F12.
  std::string GetKindAndId() const;
  /// Kind letter, id and name, e.g. F12(conv1_out).
  std::string GetDescription() const;
  /// Description, extent, aligned extent, element type, layout and SRAM placement.
  std::string ToString() const;

  // ---- Root-only writes of single attributes ----
  void SetTensorType(int32_t kind);
  void SetEndianness(int32_t endianness);
  void SetInputSource(int32_t source);
  void SetOutputKind(uint32_t output_kind);
  /// The padding value of a kind-3 tensor.
  void SetPaddingValue(const std::array<uint8_t, 8>& value);

  // ---- Typed data ----
  /// Replaces the data of a root; T must be the storage type of the element type.
  template <typename T>
  void SetData(std::vector<T> data);
  /// The stored data of storage type T (empty when none).
  template <typename T>
  const std::vector<T>& GetData() const;
  /// Gives the root an empty data vector of the storage type of `element_type`.
  void ResetTypedData(uint32_t element_type);
  /// Gives the root a data vector of `count` zeros of the storage type of `element_type` (which
  /// must be the tensor's own); element types without storage fail as in ResetTypedData.
  void SetZeroData(uint32_t element_type, size_t count);

  // ---- Dimensions ----
  void SetRealDimVector(std::vector<uint32_t> dims);
  void SetDimVectorMapper(std::vector<int32_t> mapper);

  // ---- Mapper replacement without the consistency checks ----
  /// Replaces the root's dimension mapper by `mapper`, whatever it held; the dimension vector and
  /// the real extent are not recomputed. A child view is an internal error.
  void SetRealDimMapper(std::vector<int32_t> mapper);

  /// {0, 1, 2, 3}; without `force` an existing different mapper is refused.
  void SetDefaultDimVectorMapper(bool force);
  /// Leading 0s then 1, 2, 3 for `size` entries ({3}, {2, 3}, {1, 2, 3}, {0, 1, 2, 3}, {0, 0, 1, 2, 3} ...).
  void SetDefaultDimVectorMapper(uint32_t size, bool force);
  /// {3}: every entry of the dimension vector is channels.
  void SetChannelDimVectorMapper();
  /// Both vectors emptied and the real extent zero.
  void ResetRealDimAndVectorAndMapper();
  /// Sets the real extent; a root rewrites its dimension vector through the mapper.
  void SetRealDim(const T4<uint32_t>& dims);
  /// As SetRealDim on a root, falling back to a four-entry vector when the mapper cannot express it.
  void ResetRealDim(const T4<uint32_t>& dims);
  void SetAlignedDim(const T4<uint32_t>& aligned);
  /// Stores `stride` as the allocated extent of each dimension-vector entry of a root (one entry
  /// per mapper entry).
  void SetDimVectorStride(const std::vector<uint32_t>& stride);
  /// True when some entry mapped onto C after the first such entry is allocated wider than its
  /// real extent (a conv3d tensor whose depth slices carry channel padding).
  bool HasChannelPadding() const;
  /// SetAlignedDim with the aligned h and w fixed to 1.
  void SetAlignedDimUnitHW(const T4<uint32_t>& aligned);
  /// real_dim + extra_alignment.
  T4<uint32_t> GetAlignedDim() const;
  /// Element-wise maximum of the two minimum alignments.
  T4<uint32_t> GetMinAlignment() const;
  /// The layout block (PE count applied), after checking the minimum alignment against it.
  T4<uint32_t> GetAlignmentDim() const;
  T4<uint32_t> CheckAlignmentDim(bool without_pe) const;

  // ---- DDR ----
  void SetDdrDim(const T4<uint32_t>& dims);
  T4<uint32_t> GetDdrBlockDim() const;
  /// Bytes from the start of a padded model output's DDR data to its first real element, for the
  /// aligned extent `aligned`: the left and top padding counted in the rows and blocks of the
  /// tensor's layout (0 for a layout without padded rows).
  int32_t GetDdrPaddingOffset(const T4<uint32_t>& aligned) const;
  int32_t GetDdrLayoutParam() const;
  uint32_t GetByteSizeInDdr() const;
  uint32_t GetBypeSizeInSram() const;
  T4<uint32_t> GetDdrSteps() const;
  /// The byte offset in DDR of a tensor written at `TensorAttributes::output_offset` (column,
  /// row) inside a larger output of DDR dimensions `ddr_dims`; 0 for layouts other than
  /// NHCW_8W4C, NCHW_256W/128W/64W and NHWC_256C/128C/64C. Fewer than two offset entries throw
  /// std::out_of_range.
  int32_t GetOutputOffsetInDdr(const T4<uint32_t>& ddr_dims) const;

  // ---- SRAM ----
  uint32_t GetSramBlockBytes(const MarchConfig& march) const;
  /// Machine words in one block of the tensor's layout at its element width, as `march` counts
  /// them, reduced to the low 8 bits (the width of the instruction fields that carry it).
  uint8_t GetBlockSizeInWords(const MarchConfig& march) const;
  T4<uint32_t> GetSramByteSteps(const MarchConfig& march) const;
  /// Directions (outermost first) in which `roi` is not one consecutive run of SRAM.
  std::vector<int32_t> GetNonConsecutiveDirections(const Roi& roi) const;

  /// The piece of a model input selected by --split-by-input-dims values.
  T4<uint32_t> GetSplitDim(const std::vector<double>& values) const;

  // ---- Quantisation ----
  uint32_t GetShiftScaleSize() const;
  void SetShift(int8_t shift);
  void SetShift() { SetShift(0); }
  void SetShifts(std::vector<int8_t> shifts);
  void SetScale(float scale);
  void SetScales(std::vector<float> scales);
  std::vector<int8_t> GetShifts() const;
  std::vector<float> GetScales() const;
  bool HasUniformShift() const;

  // ---- Roles ----
  void SetFeatureType(int32_t type);
  void SetAsModelOutput() { SetFeatureType(kFeatureModelOutput); }
  void SetAsIntermediate() { SetFeatureType(kFeatureIntermediate); }
  void ResetFeatureType() { SetFeatureType(kFeatureNormal); }
  void SetOutputIndex(int32_t index);

  // ---- Model-input numbering ----
  /// Numbers a root model input; `index` must not be -1.
  void SetInputIndex(int32_t index);

  // ---- Marks and links ----
  /// Marks a root feature (kind 0 or 5) or SRAM buffer as a lowering's intermediate result.
  void MarkIntermediate();
  /// The name the lowering steps of matrix products use for MarkIntermediate: one flag, one set of checks.
  void MarkFeatureOrSramBuffer() { MarkIntermediate(); }
  void SetReducedAlignment(uint32_t layout);
  void ResetReducedAlignment();
  void SetEncoded();

  // ---- Rigid tensors ----
  /// Marks a root rigid: its data is laid out for one layout and must not be rearranged.
  void MarkRigid();
  void LinkDerivedTensor(Tensor* derived);
  /// Links this joined (YUV) root with its one plane `y` both ways: the plane's back link and this
  /// root's first link. The name the YUV plane code uses for LinkDerivedTensor.
  void LinkYuvPlane(Tensor* y) { LinkDerivedTensor(y); }
  /// Links this joined (YUV) root with a Y plane and/or a UV plane (either may be null) both ways:
  /// each plane's back link, this root's first link (y) and second link (uv). A link being set must
  /// be free, so a Y plane linked earlier by LinkYuvPlane may be joined by its UV plane; a plane
  /// must have no links of its own. Tensors not held by a shared pointer throw std::bad_weak_ptr.
  void LinkYuvPlanes(Tensor* y, Tensor* uv);
  /// True when the derived-tensor link, or else the stage weak link, is alive.
  bool HasLinkedTensor() const;

  // ---- Temporary tensors ----
  /// Makes `temp` this root's temporary tensor (owned through the attributes, replacing any
  /// earlier one) and this root its owner (a weak link back). Both must be roots.
  void LinkTempTensor(const std::shared_ptr<Tensor>& temp);

  // ---- Fold link ----
  /// Records on this root that it was folded from `source`, keeping `source` alive. Once per
  /// root; `source` must have another root and be held by a shared pointer (else
  /// std::bad_weak_ptr).
  void SetFoldedFrom(Tensor& source);

  /// A region given in root coordinates, moved into this tensor's own coordinates.
  Roi RoiFromParent(const Roi& roi) const;

  /// Content hash: no address, id or name enters it, so equal content hashes equally in every run.
  uint64_t Hash() const;

  // ---- SRAM placement of split tensors and block offsets of regions ----
  /// True when `range` is exactly this tensor's footprint split into two halves, each starting at
  /// a slice-group boundary of `march`; with `accept`, the halving of the range alone decides.
  bool MatchesSplitSramRange(const SramRange& range, const MarchConfig& march, bool accept) const;
  /// Per direction, how far the start of `roi` (in root coordinates) lies behind the start of its
  /// layout block, in this tensor's own coordinates.
  T4<int32_t> AlignedRoiFromParent(const Roi& roi) const;

  // ---- SRAM position of a coordinate ----
  /// The SRAM position of `coord`, given in the root tensor's space; see GetSramPositionOfCoord.
  SramPosition GetSramPositionOfRootCoord(const MarchConfig& march, const T4<int32_t>& coord) const;
  /// The SRAM position of `coord`, in the root's space when `in_root_space` is set, else in this
  /// tensor's own space.
  SramPosition GetSramPositionOfCoordEx(const MarchConfig& march, const T4<int32_t>& coord, bool in_root_space) const;

  // ---- DDR sharing and DDR paddings ----
  /// Makes this root feature use the DDR of `other`'s root and adds it to that root's sharers.
  /// Sharing never chains: this tensor must neither share nor be shared, `other` must not share.
  /// True when this tensor was added.
  bool ShareDdrWith(Tensor& other);
  /// Undoes ShareDdrWith: this root feature no longer uses the DDR of `other`'s root. Nothing
  /// changes when it does not share that tensor's DDR.
  void StopSharingDdrWith(Tensor& other);
  /// The link to the tensor whose DDR this one uses is set and that tensor is alive.
  bool SharesDdr() const { return !attributes->ddr_share_target.expired(); }
  bool HasDdrSharers() const { return !attributes->ddr_sharers.empty(); }
  /// {0, top + bottom, left + right, 0} of the DDR paddings; fewer than four is std::out_of_range.
  T4<uint32_t> GetDdrPaddingDim() const;
  /// Replaces the four DDR paddings (left, top, right, bottom) of a root.
  void SetDdrPadding(std::vector<uint32_t> padding);

 private:
  static std::shared_ptr<Tensor> MakeWithNewId(std::shared_ptr<Tensor> tensor);
  /// The attributes for writing; a child is the internal error `message`.
  TensorAttributes& RootAttributes(const char* message);
  void CheckCloneable() const;
  /// CheckCloneable with the root held by `root` (this tensor itself, or its parent).
  void CheckCloneable(const std::shared_ptr<Tensor>& root) const;
  void RequireMapper() const;
  void SetRealDimImpl(const T4<uint32_t>& dims, bool reset);
  uint64_t HashImpl(std::vector<const Tensor*>& walk) const;
};

/// The low byte of the march's block size in words for the tensor's layout and element width.
uint8_t TensorBlockUnits(const Tensor& tensor, const MarchConfig& march);

/// Whether the DDR data of `tensor`'s root moves packet-compressed, piece by piece at the offsets
/// the compressed-feature split gave its pieces: a root marked packet-compressed, or a compressed
/// constant. A compressed feature moves plain, laid out in DDR as the plain tensor.
inline bool MovesPacketCompressed(const Tensor& tensor) {
  const Tensor& root = *tensor.GetParentOrSelf();
  const TensorAttributes& a = *root.attributes;
  return a.packet_compressed || (a.compressed && root.GetTensorType() != kTensorFeature);
}

/// The id of the latest tensor made in this process on any thread (0 before the first): every
/// tensor made after the call has a larger one.
uint32_t LatestTensorId();

/// Marks every feature that some instruction reads and none writes as a model input.
void MarkModelInputs(const std::vector<std::shared_ptr<Inst>>& insts);

/// The internal error "should SetRealDimVectorAndMapper first".
[[noreturn]] void ReportMissingDimVectorMapper();

/// The internal error "Tensor " + name + "'s alignment dim is not correct.": the minimum
/// alignment of `tensor` is not a whole number of its layout blocks.
[[noreturn]] void FailTensorAlignmentDim(const Tensor& tensor);

// ---- SRAM position of a coordinate ----
/// The position of `coord` (in the tensor's own space) inside the tensor's SRAM range; when
/// `wrap_count` is given it is reset and then receives the number of wraps around the range.
SramPosition GetSramPositionOfCoord(const Tensor& tensor, const MarchConfig& march, const T4<uint32_t>& coord,
                                    int32_t* wrap_count);

}  // namespace qxdk
