// The base of the march classes: the shared bodies of the MarchConfig operations that read Insts
// and tensors, which is why they sit here, above the instruction IR, and not with the interface.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "march/interface/march_config.h"

namespace qxdk {

/// Holds the shared bodies of the MarchConfig operations that read Insts or tensors; the
/// operations are documented on MarchConfig. An operation that was not virtual before is final
/// here, so no march class answers it differently.
class MarchConfigCommon : public MarchConfig {
 public:
  ~MarchConfigCommon() override;

  // ---- march_config_inst.cpp ----
  uint32_t GetExecutionTarget(const Inst& inst) const override;
  bool IsHeterogeneousInst(const Inst& inst) const final;
  /// A LOAD or STORE that CanSplitInst lets the scheduler cut.
  bool IsSimpleLoadStore(const Inst& inst) const override;
  TensorAlignmentMap GetModeTensorAlignments(const Inst& inst) const override;
  T4<uint32_t> GetTensorByteStrides(const Tensor& tensor, bool apply_compression) const override;
  /// The rule both generations share, IsNativeLayoutBlocked.
  bool CannotBeNative(const Tensor& tensor, bool warn) const override;
  uint64_t GetCompressedUnitSize(const Tensor& tensor) const override;
  uint32_t GetDdrByteOffset(const Tensor& tensor, const T4<uint32_t>& coord, bool compression, bool in_block,
                            bool aligned_bound) const final;

  // ---- tensor_sizes.cpp ----
  uint32_t GetTensorSramByteSize(const Tensor& tensor, bool compressed) const override;
  uint32_t GetLoadStoreByteSize(const Inst& load_store) const override;
  bool IsCompressible(const Tensor& tensor, bool honour_ratio, bool explain) const override;
  /// GetTensorLastSramPositionOf with the using alignment; asked by GetTensorLastSramPositions, it
  /// gives the region's last position too, from the same region of the Inst.
  SramPosition GetTensorLastSramPosition(const Inst& inst, const Tensor& tensor, int32_t* wraps) const override;

  // ---- access_patterns.cpp ----
  std::vector<uint32_t> GetTensorAccessBlocks(const Tensor& tensor, const Roi& region) const final;
  bool SramAccessWrapsAround(bool is_load, const Inst& inst, const Tensor& tensor, const Roi& region) const final;
  std::vector<uint64_t> GetTensorBlockSteps(const Inst& inst, bool with_direction, uint32_t direction) const override;

  // ---- tensor_alignments.cpp ----
  TensorAlignmentMap GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const override;
  TensorAlignmentMap DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const override;

  // ---- layout_combinations.cpp ----
  std::set<std::vector<uint32_t>, LCCompare> GetValidLayoutCombinations(
      const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) const final;
  uint32_t CountSramSlices(uint32_t layout, const T4<uint32_t>& dims) const final;
  ReorderCostCallback QueryReorderMap(uint32_t from_layout, uint32_t to_layout,
                                      uint32_t element_bit_size) const override;

  // ---- conv_kinds.cpp ----
  ConvKind GetConvKind(const Inst& conv, bool allow_depthwise, bool allow_fully_connected) const final;
  void SetConvKind(Inst& conv, bool allow_depthwise, bool allow_fully_connected) const final;

  // ---- inst_performance.cpp ----
  /// The march-independent estimate, EvaluateCommonInstPerformance.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override;
  std::shared_ptr<TQFBase> EvaluateCommonInstPerformance(const Inst& inst) const final;

  // ---- required_registers.cpp, inst_check_info.cpp, element_type_cast.cpp ----
  std::set<RegisterRequirement> GetRequiredRegisters(const Inst& inst) const override;
  /// 8 bytes per group: 8 divided exactly by the element byte size of the first output.
  uint32_t GetChannelMaxOutputsPerGroup(const Inst& channel_max) const override;
  void FillInstCheckInfo(const Inst& inst, InstCheckRecord* record) const override;
  std::vector<std::shared_ptr<Inst>> CreateElementTypeCast(uint32_t from_type, uint32_t to_type,
                                                           const std::shared_ptr<Tensor>& tensor) const override;

  // ---- pooling_window_support.cpp ----
  bool IsSupportedPoolingWindow(const WindowParams& window) const final;
  bool IsSupportedPoolingWindowExt(const WindowParams& window) const final;

  // ---- model_checks.cpp ----
  void CheckConvolution(const CompilerOptions& options, const Inst& inst, bool allow_float32_output,
                        bool check_kernel_and_padding) const final;
  void CheckPooling(const Inst& inst) const final;
  void CheckRoiResizeSteps(const Inst& inst) const final;
  void CheckChannelMax(const Inst& inst) const final;
  void CheckDetectionPostProcess(const Inst& inst) const final;
  void CheckLutRanges(const Inst& inst) const final;
  void CheckWarpingSupport(const Inst& inst) const final;

 protected:
  using MarchConfig::MarchConfig;
};

// ---- Free functions over a configuration that read tensors and Insts ----

/// The last coordinate (in the tensor's own space) of the region the instruction touches in an
/// SRAM tensor: its SRAM region, for other than loads and stores rounded up to the alignments it is
/// used and read with (an input to the one it is used with only when `with_using_alignment`).
T4<uint32_t> GetTensorLastCoord(const MarchConfig& march, const Inst& inst, const Tensor& tensor,
                                bool with_using_alignment = true);

/// The SRAM position of the last row of that region, past the workaround rows the region overruns;
/// `wraps` counts the turns round the tensor's range. With `with_using_alignment` it is
/// MarchConfig::GetTensorLastSramPosition.
SramPosition GetTensorLastSramPositionOf(const MarchConfig& march, const Inst& inst, const Tensor& tensor,
                                         bool with_using_alignment, int32_t* wraps);

/// Both last positions of GetTensorLastSramPositionOf, with (`used`) and without (`region`) the
/// alignment the tensor is used with, each with the turns round the tensor's range that lead to it.
struct TensorLastSramPositions {
  SramPosition used;
  int32_t used_wraps = 0;
  SramPosition region;
  int32_t region_wraps = 0;
};

/// Ends the compile with the rule FirstGenerationElementType: the tensor `tensor` of layer `layer`
/// holds elements of `type` (int64, uint64, float64, int1, int2, uint1 or uint2), which no unit or
/// layout of the first generation holds.
[[noreturn]] void RefuseFirstGenerationElementType(const std::string& layer, const std::string& tensor,
                                                   const char* type);

/// GetTensorLastSramPositionOf with and without the using alignment, from one region of the Inst.
TensorLastSramPositions GetTensorLastSramPositionsOf(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// The last positions a window check needs: `used` is the march's own answer,
/// MarchConfig::GetTensorLastSramPosition, and `region` is GetTensorLastSramPositionOf without
/// the using alignment. The march is always asked; where the common body of this family answers
/// for the Inst and tensor, it gives both from one region (GetTensorLastSramPositionsOf), and a
/// march that answers the question itself keeps its own answer.
TensorLastSramPositions GetTensorLastSramPositions(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// GetExtraTensorAlignments merged over `insts` (element-wise maximum per tensor); only features
/// may be aligned so.
TensorAlignmentMap CollectExtraTensorAlignments(const MarchConfig& march,
                                                const std::vector<std::shared_ptr<Inst>>& insts);

/// The SRAM walk of `region` (root coordinates) of `tensor`: rows of one block, then one level
/// per axis of the layout from the innermost, merged. The region may pass the real but not the
/// aligned dimensions, and its size must be a whole number of load/store alignments.
AccessPattern GetSramAccessPattern(const MarchConfig& march, const Tensor& tensor, const Roi& region);

/// The DDR walk of `region` of a root tensor on the first generation, merged.
AccessPattern GetDdrAccessPattern(const MarchConfig& march, const Tensor& root, const Roi& region);

}  // namespace qxdk
