// The march configuration: the object that answers, for one accelerator march, what the
// compiler stages ask about the hardware, and the factory that makes it from a march code.
// Insts and tensors are only named here: an operation whose body reads them is pure virtual here and
// answered by MarchConfigCommon (march/march_config_common.h), above the instruction IR.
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

#include "common/sram_range.h"
#include "common/t4.h"
#include "march/interface/conv_post_process.h"
#include "march/interface/conv_unit_records.h"
#include "march/interface/march_code.h"
#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class Tensor;
class TQFBase;
class BInst;
struct WindowParams;
class CpuCopyFillInst;
struct CompilerOptions;
namespace kernel {
struct SQuantiParam;
}
struct DetectionPostProcessAttr;
struct InstCheckRecord;
namespace conv_kernel {
class PostProcess;
}
namespace lut {
class LutAttrForTnx;
}
namespace kernel {
struct SQuantiParam;
}

/// Root of the configuration classes: the hardware facts that the factory checks against the
/// runtime's own per-march facts, and the first twenty operations. Filled by the shared
/// constructor of MarchConfig.
class MarchConfigBase {
 public:
  MarchConfigBase(const MarchConfigBase&) = delete;
  MarchConfigBase& operator=(const MarchConfigBase&) = delete;

  // ---- Virtual operations, in declaration order ----
  virtual ~MarchConfigBase();
  /// Configuration words (slice words) that one block of `layout` occupies for elements of
  /// `element_bit_size` bits; its low byte is a tensor's block units.
  virtual uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const = 0;
  virtual bool CanReduceLoadStoreAlignment(const Tensor& tensor) const = 0;
  virtual T4<uint32_t> GetLoadStoreAlignedDim(const Tensor& tensor) const = 0;
  /// Whether the hardware runs the groups of a grouped convolution itself.
  virtual bool SupportsGroupByHw(const Inst& conv) const;
  /// The post-process record of a convolution whose bias is not encoded yet.
  virtual std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst& conv) const = 0;
  /// The record of 64-bit encoded bias words; `inst` (a convolution) may be null.
  virtual std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint64_t>& encoded_bias) const = 0;
  /// The record of 32-bit encoded bias words; `inst` (a convolution) may be null.
  virtual std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint32_t>& encoded_bias) const = 0;
  /// Per channel a bias value and its shift that add half an output unit before the final right
  /// shift; with `params` the scaled form (which also replaces the parameters' bias left shifts).
  virtual void ComputeRoundingBias(const std::vector<int8_t>& input_shifts, const std::vector<int8_t>& weight_shifts,
                                   const std::vector<int8_t>& output_shifts, std::vector<int32_t>* values,
                                   std::vector<int8_t>* shifts, kernel::SQuantiParam* params) const = 0;
  /// Pieces of a kernel size that the hardware takes.
  virtual std::vector<uint32_t> SplitKernelSize(uint32_t kernel_size) const = 0;
  virtual void UnimplementedOp11() const = 0;
  /// A new rigid weight holding the KCP image of `weight` in the weight's layout.
  virtual std::shared_ptr<Tensor> CreateReorderedWeightTensor(const std::shared_ptr<Tensor>& weight,
                                                              uint32_t feature_layout, bool feature_4bit,
                                                              bool depthwise) const = 0;
  virtual void ReorderAlignedWeightData(const std::vector<int8_t>& kcp_data, const T4<uint32_t>& kcp_dims,
                                        uint32_t layout, const T4<uint32_t>& dims,
                                        std::vector<int8_t>* natural) const = 0;
  virtual void ReorderWeightData(const std::vector<uint8_t>& kcp_data, const T4<uint32_t>& kcp_dims, uint32_t layout,
                                 const T4<uint32_t>& dims, std::vector<int8_t>* natural) const = 0;
  /// The lists (one to three, each as long as `words`) that an element-wise mode packed.
  virtual std::vector<std::vector<int32_t>> DecodeEncodedScaleShift(const std::vector<int32_t>& words,
                                                                    uint32_t mode) const = 0;
  virtual std::shared_ptr<lut::LutAttrForTnx> DecodeLutTable(const Tensor& table, uint32_t lut_kind) const = 0;
  /// Splits an encoded detection post-process table into its anchor and exp parts; fills
  /// `attr` (when given) from the table's parameters and `image_size` with (h, w).
  virtual std::pair<TableData, TableData> DecodeDppTable(const std::vector<uint16_t>& table,
                                                         const T4<uint32_t>& anchor_dims, const T4<uint32_t>& exp_dims,
                                                         DetectionPostProcessAttr* attr,
                                                         std::vector<int32_t>* image_size) const = 0;
  virtual std::vector<uint32_t> GetConfiguredList() const = 0;
  virtual uint32_t GetConfiguredCount() const = 0;

  // ---- Fields, in declaration order ----
  uint32_t march = kMarchUnset;            ///< march code that every per-march decision reads
  uint32_t requested_march = kMarchUnset;  ///< code the configuration was made for ("V3S" keeps it)
  uint32_t slice_num = 0;                  ///< number of SRAM slices
  uint32_t slice_height = 0;               ///< rows per slice
  uint32_t slice_word = 0;                 ///< bytes per SRAM row word
  uint32_t pe_num = 0;                     ///< processing elements
  uint32_t macs_per_cycle = 0;             ///< multiply-accumulates per cycle per convolution module
  uint32_t frequency_mhz = 0;              ///< clock frequency in MHz
  uint32_t bus_width = 16;                 ///< bytes by which SRAM buffers and byte sizes are rounded
  bool is_second_generation = false;
  uint32_t ddr_prefered_alignment = 64;                                ///< non-zero multiple of bus_width
  std::map<uint32_t, uint32_t> slice_group_map;                        ///< per slice-group width a value
  bool is_big_endian = false;                                          ///< byte order of data in device memory
  std::vector<std::pair<uint32_t, uint32_t>> special_storage_regions;  ///< (count, bytes) pairs
  uint32_t min_slice_group_width = 1;
  uint32_t register_num = 0;  ///< registers of a function-call record

  // ---- Facts the layer groups read ----
  /// Insts after a layer group that its keep-candidate window may span twice over.
  uint32_t look_ahead_count = 1;
  /// Set: the global poolings of a layer group carry no temporary partial-sum root tensor.
  bool skip_reduction_transform = true;
  /// A layer group that reads resizer input may be cut in H and W.
  bool resizer_input_splittable = false;
  /// Pyramid-fed model inputs and tensors with a linked tensor may be tiled.
  bool pyramid_tiling = false;

  /// Bytes of the SRAM: slices x rows per slice x bytes per row word x processing elements.
  uint64_t GetSramByteSize() const { return uint64_t{slice_num} * slice_height * slice_word * pe_num; }

 protected:
  MarchConfigBase() = default;
};

/// Convolution facts of a march.
struct ConvConfig {
  std::array<bool, 2> conv_switches{false, false};  ///< the first is cleared by the compiler's options
  bool fully_connected_enabled = false;
  bool int4_conv_enabled = false;
  std::array<bool, 2> conv_switches_b{false, false};  ///< the second turns on weight reordering
  uint32_t bias_element_type = 0;                     ///< element type of encoded bias words
  bool conv_flag_c = false;
  std::unordered_set<uint32_t> output_element_types;
  bool conv_flag_d = false;
  int64_t conv_limit = 2147483647;
  uint32_t max_group_input_channels = 2048;
  bool relu_high_precision_output = true;
  int32_t conv_value_e = -1;
  bool conv_flag_f = false;
  uint32_t module_num = 1;                 ///< convolution modules
  uint32_t sparse_max_input_channels = 0;  ///< largest input-channel count of a sparse kernel split
};

/// Pooling facts of a march.
struct PoolingConfig {
  PoolingConfig();

  std::unordered_set<uint32_t> kernel_heights;
  std::unordered_set<uint32_t> kernel_widths;
  bool allow_unequal_kernel = false;
  std::set<int32_t> stride_heights;
  std::set<int32_t> stride_widths;
  bool allow_unequal_stride = false;
  std::vector<std::unordered_set<uint32_t>> padding_by_kernel_height;  ///< indexed by kernel height
  std::vector<std::unordered_set<uint32_t>> padding_by_kernel_width;   ///< indexed by kernel width
  bool pooling_flag_a = false;
  bool pooling_flag_b = true;
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> layouts_by_stride;  ///< input layouts per stride
};

/// Element-wise facts of a march.
struct ElementwiseConfig {
  std::array<bool, 2> elementwise_flags{false, false};
  uint32_t elementwise_value_a = 1;
  uint32_t elementwise_value_b = 1;
  uint32_t elements_per_cycle = 1;  ///< per cycle and module
  std::vector<std::array<uint32_t, 3>> allowed_bit_sizes_for_abc;
  bool elementwise_flag_c = false;
  std::set<uint32_t> elementwise_layouts;
};

/// How a march writes a model output that is run-length encoded (a tensor the RLE lowering tagged).
struct RleConfig {
  /// The store unit writes the output as run-length pairs; without it the output is stored plain
  /// and described as a plain feature.
  bool encoded_stores = false;
  bool hwc_encoding = false;   ///< pairs per HWC block (flag 0x20) rather than per line
  bool line_encoding = false;  ///< the line-encoding switch (flag 0x40)
};

/// Image-resizer facts of a march.
struct ResizerConfig {
  uint32_t resizer_value_a = 0;
  uint32_t resizer_value_b = 0;
  uint32_t resizer_min_height = 0xFFFFFFFFu;  ///< smallest resizer height
  uint32_t resizer_min_width = 0xFFFFFFFFu;   ///< smallest resizer width
  uint32_t resizer_max_height = 0;
  uint32_t resizer_max_width = 0;
  uint32_t resizer_max_area = 0;
  std::array<bool, 4> resizer_flags{};
  std::array<uint32_t, 4> resizer_values{};
  uint32_t resizer_value_c = 0;
  std::array<bool, 2> resizer_flags_b{true, true};
};

/// Detection post-process facts of a march.
struct DppConfig {
  bool dpp_checks_enabled = false;
  uint32_t dpp_value_a = 2;
  bool dpp_flag_a = false;
  uint32_t dpp_size_a = 0;
  uint32_t dpp_value_b = 0;
  uint32_t dpp_value_c = 0;
  uint32_t dpp_table_bytes = 0;  ///< byte size an encoded table must have
  bool dpp_table_big_endian = false;
  uint32_t dpp_value_d = 8;
  uint32_t dpp_value_e = 0;
  std::vector<uint32_t> configured_list;
  uint32_t dpp_value_f = 0xFFFFFFFFu;
  uint32_t configured_count = 1;
  bool per_class_threshold_supported = false;
  uint32_t max_class_num = 256;
  bool dpp_flag_c = false;
  bool dpp_flag_d = false;
  bool unstable_sort_supported = true;
  bool special_sort_flag = false;
  uint32_t max_image_height = 4096;
  bool dpp_flag_e = false;
};

/// The configuration of one march; every field is public and read directly by the stages.
/// Made only by MakeMarchConfig and then only read (no mutable state: the layer-group search asks
/// it from several threads). Abstract: MarchConfigCommon, the base of the march classes, answers
/// the operations whose shared bodies read Insts or tensors; each march class answers the others
/// without default.
class MarchConfig : public MarchConfigBase {
 public:
  ~MarchConfig() override;

  // ---- Defaults of the first twenty operations ----
  bool CanReduceLoadStoreAlignment(const Tensor& tensor) const override;
  T4<uint32_t> GetLoadStoreAlignedDim(const Tensor& tensor) const override;
  void ComputeRoundingBias(const std::vector<int8_t>& input_shifts, const std::vector<int8_t>& weight_shifts,
                           const std::vector<int8_t>& output_shifts, std::vector<int32_t>* values,
                           std::vector<int8_t>* shifts, kernel::SQuantiParam* params) const override;
  /// Up to `max_split_kernel_size` one piece; a larger kernel is an unsupported model.
  std::vector<uint32_t> SplitKernelSize(uint32_t kernel_size) const override;
  void UnimplementedOp11() const override;
  std::shared_ptr<Tensor> CreateReorderedWeightTensor(const std::shared_ptr<Tensor>& weight, uint32_t feature_layout,
                                                      bool feature_4bit, bool depthwise) const override;
  void ReorderAlignedWeightData(const std::vector<int8_t>& kcp_data, const T4<uint32_t>& kcp_dims, uint32_t layout,
                                const T4<uint32_t>& dims, std::vector<int8_t>* natural) const override;
  void ReorderWeightData(const std::vector<uint8_t>& kcp_data, const T4<uint32_t>& kcp_dims, uint32_t layout,
                         const T4<uint32_t>& dims, std::vector<int8_t>* natural) const override;
  std::vector<std::vector<int32_t>> DecodeEncodedScaleShift(const std::vector<int32_t>& words,
                                                            uint32_t mode) const override;
  std::shared_ptr<lut::LutAttrForTnx> DecodeLutTable(const Tensor& table, uint32_t lut_kind) const override;
  std::pair<TableData, TableData> DecodeDppTable(const std::vector<uint16_t>& table, const T4<uint32_t>& anchor_dims,
                                                 const T4<uint32_t>& exp_dims, DetectionPostProcessAttr* attr,
                                                 std::vector<int32_t>* image_size) const override;
  /// A copy of `configured_list`.
  std::vector<uint32_t> GetConfiguredList() const override;
  uint32_t GetConfiguredCount() const override;

  // ---- The further ninety-four operations, in declaration order ----
  virtual uint32_t GetActualLayout(const Inst& inst, uint32_t layout) const;
  virtual bool EnableSuminScale(const Inst& conv) const = 0;
  virtual bool EnableOutputScale(const Inst& conv) const = 0;
  virtual void EncodeConvQuantiParams(Inst& conv) const;
  /// Encodes the bias input (input 2) of a three-dimensional convolution.
  virtual void EncodeConvBias(Inst& conv3d) const;
  virtual void EncodeIdentityBias(Inst& inst) const;
  virtual void EncodeConversionBias(Inst& inst) const;
  /// One 32-bit bias word per bias value: bias, bias left, output right and sumin left shifts.
  virtual std::vector<uint32_t> EncodeBiasWords32(const std::vector<int32_t>& bias, int8_t input_shift,
                                                  const std::vector<int8_t>& weight_shifts,
                                                  const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                                  const std::vector<int8_t>& output_shifts,
                                                  const std::string& name) const;
  /// One 64-bit bias word per bias value, with output scale 1; the output shift goes to the
  /// accumulator right shift when `output_shift_to_accumulator` is set.
  virtual std::vector<uint64_t> EncodeBiasAndShifts64(const std::vector<int32_t>& bias, int8_t input_shift,
                                                      const std::vector<int8_t>& weight_shifts,
                                                      const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                                      const std::vector<int8_t>& output_shifts,
                                                      bool output_shift_to_accumulator, const std::string& name) const;
  /// One 64-bit bias word per bias value from quantisation parameters.
  virtual std::vector<uint64_t> PackEncodedBias64(const std::vector<int32_t>& bias,
                                                  const kernel::SQuantiParam& params) const;
  /// Per channel half an output unit before the output scale, as mantissa and shift.
  virtual void ComputeScaledRoundingBias(const kernel::SQuantiParam& params, std::vector<int32_t>* mantissas,
                                         std::vector<int8_t>* shifts) const;
  /// Encodes `bias` from tensor shifts (only the first input shift is read; `sumin_shifts` is
  /// empty without a sum-in); `name` names the Inst in messages.
  virtual void EncodeBiasValues(const std::string& name, Tensor& bias, const std::vector<int8_t>& input_shifts,
                                const std::vector<int8_t>& weight_shifts, const std::vector<int8_t>& sumin_shifts,
                                const std::vector<int8_t>& output_shifts) const;
  /// Encodes `bias` of `inst` from its scale-quantisation parameters.
  virtual void EncodeBiasForInst(const Inst& inst, Tensor& bias, const kernel::SQuantiParam& params) const;
  /// A depthwise convolution whose only non-zero tap is the centre: a reorder by the convolution unit.
  virtual std::shared_ptr<Inst> MakeReorderByDepthwiseConv(const std::shared_ptr<Tensor>& tensor) const;
  virtual void UnimplementedOp34() const;
  virtual bool IsConvKindSupported(ConvKind kind) const;
  virtual uint64_t EstimateDdrAccessCycles(uint64_t consecutive_bytes, uint64_t repetitions,
                                           uint32_t access_type) const = 0;
  /// 1 accelerator, 2 CPU, 3 code that the runtime generates.
  virtual uint32_t GetExecutionTarget(const Inst& inst) const = 0;
  virtual void UnimplementedOp38() const;
  /// The layouts each tensor of `inst` may take; `flag` is the Inst's batch flag that layout
  /// selection keeps, `fixed` the layouts fixed so far and `insts` every Inst of the graph.
  virtual TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t flag, const TensorLayoutMap& fixed,
                                              const std::vector<std::shared_ptr<Inst>>& insts) const = 0;
  virtual TensorLayoutMap GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const = 0;
  virtual ReorderCostCallback QueryReorderMap(uint32_t from_layout, uint32_t to_layout,
                                              uint32_t element_bit_size) const = 0;
  virtual bool IsDdrOnlyInst(const Inst& inst) const;
  virtual bool IsLegalReorder(const Inst& reorder) const = 0;
  /// Bytes between neighbouring blocks along N, H, W and C.
  virtual T4<uint32_t> GetTensorByteStrides(const Tensor& tensor, bool apply_compression) const = 0;
  virtual uint32_t GetTensorSramByteSize(const Tensor& tensor, bool compressed) const = 0;
  virtual uint32_t GetLoadStoreByteSize(const Inst& load_store) const = 0;
  /// Writes the compressed image of `size` plain bytes of `tensor` to `out` (room for `capacity`
  /// bytes) with the compression parameter `parameter`; returns the image's size.
  virtual uint32_t CompressTensorData(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity,
                                      uint32_t parameter, const Tensor& tensor) const;
  virtual TensorAlignmentMap GetConvTensorAlignments(const Inst& conv) const;
  virtual TensorAlignmentMap GetModeTensorAlignments(const Inst& inst) const = 0;
  virtual TensorAlignmentMap GetExtraTensorAlignments(const Inst& inst) const;
  /// The entry of `tensor` in GetExtraTensorAlignments(`inst`), or all zeros when it has none.
  virtual T4<uint32_t> GetExtraTensorAlignment(const Inst& inst, const Tensor& tensor) const;
  /// The blocks in which the Inst's unit reads inputs past the end of their regions: each listed
  /// input is read from its region's start to the end of its region's extent rounded up to the
  /// block, through the rows its strides walk there. Such rows add nothing to the result, so they
  /// widen the Inst's SRAM windows alone (the slices and rows it reads), not its tiles, nor the
  /// sizes or alignments of its tensors. None by default.
  virtual TensorAlignmentMap GetReadPastRegionAlignments(const Inst& inst) const;
  virtual TensorAlignmentMap GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const = 0;
  virtual TensorAlignmentMap DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const = 0;
  virtual std::vector<std::vector<std::shared_ptr<Tensor>>> GetTiedTensorGroups(
      const std::vector<std::shared_ptr<Inst>>& group) const;
  virtual std::set<RegisterRequirement> GetRequiredRegisters(const Inst& inst) const = 0;
  /// Values per group that a channel maximum writes.
  virtual uint32_t GetChannelMaxOutputsPerGroup(const Inst& channel_max) const = 0;
  virtual void FillInstCheckInfo(const Inst& inst, InstCheckRecord* record) const = 0;
  /// Whether a function call of `binsts` may be preempted, `pe_mask` being 1 shifted left by the
  /// PE index `pe`; the base answer is no.
  virtual bool CheckBInstSequence(uint32_t pe_mask, const std::vector<std::shared_ptr<BInst>>& binsts,
                                  uint32_t pe) const;
  /// Puts a REORDER of `tensor` next to Inst `index` of `insts` (before it when `is_input`) and
  /// redirects the Insts after it that need the other layout; records both layouts in `layout_map`.
  virtual void InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>* insts, size_t index, bool is_input,
                                      const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                                      const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const;
  /// The Insts, each legal, that replace a REORDER from `from_layout` to `to_layout` the hardware
  /// cannot perform in one step.
  virtual std::vector<std::shared_ptr<Inst>> LegalizeReorder(const std::shared_ptr<Inst>& reorder, uint32_t from_layout,
                                                             uint32_t to_layout) const;
  virtual void MarkNoSramTensors(Inst& inst) const;
  virtual std::vector<uint32_t> GetUsedRegisters(const Inst& inst) const;
  virtual uint32_t GetConvChannelAlignment(const Inst& conv) const;
  virtual uint32_t GetGroupConvInputChannelAlignment(const Inst& conv) const;
  virtual uint32_t GetGroupConvOutputChannelAlignment(const Inst& conv) const;
  virtual bool HasLargeWeight(const Inst& inst) const;
  virtual bool SupportsFullyConnected(const Inst& conv) const;
  virtual bool IsListedInstType(const Inst& inst) const;
  virtual void UpdateFunccallIndex(std::vector<uint8_t>* instruction, uint32_t index) const;
  virtual void UnimplementedOp68() const;
  virtual std::vector<std::shared_ptr<Inst>> CreateElementTypeCast(uint32_t from_type, uint32_t to_type,
                                                                   const std::shared_ptr<Tensor>& tensor) const = 0;
  virtual std::vector<ScratchBuffer> GetScratchBuffers(const Inst& inst) const;
  virtual std::vector<std::shared_ptr<Tensor>> GetRoiWorkaroundTensors(const Inst& inst) const;
  virtual std::vector<uint32_t> GetTnxModuleId(const Inst& inst) const = 0;
  virtual void UnimplementedOp73() const;
  virtual std::vector<uint32_t> GetExtraRegisters(const Inst& inst) const;
  /// SRAM row steps the Inst spends on each tensor, inputs then outputs.
  virtual std::vector<uint64_t> GetTensorBlockSteps(const Inst& inst, bool with_direction,
                                                    uint32_t direction) const = 0;
  /// Working cycles, operations and DDR bytes of one Inst.
  virtual std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const = 0;

  // ---- Largest block step ----
  /// The largest entry of GetTensorBlockSteps; an empty list is an internal error.
  uint64_t GetMaxTensorBlockStep(const Inst& inst, bool with_direction, uint32_t direction) const;

  // ---- Transfers that the slot scheduler may cut along H ----
  /// True for the loads and stores whose long transfers SplitLongLoadStores may split.
  virtual bool IsSimpleLoadStore(const Inst& inst) const = 0;
  virtual void EncodeDppTable(Inst& dpp) const;
  virtual std::shared_ptr<CpuCopyFillInst> SplitDppImInfo(Inst& dpp, uint32_t batch,
                                                          const std::shared_ptr<Tensor>& im_info) const;
  /// Packs the scale and shift parameter inputs of an element-wise Inst into one encoded input.
  virtual void EncodeElementwiseShift(Inst& inst) const;
  /// One mask bit per byte, rounded up to the bus width.
  virtual uint32_t GetCompressionMaskByteSize(uint32_t bytes) const;
  /// (plain unit bytes, compressed unit bytes), the compressed size in the high half.
  virtual uint64_t GetCompressedUnitSize(const Tensor& tensor) const = 0;
  virtual uint32_t GetVariableOutputByteSize(const T4<uint32_t>& dims, uint32_t element_bytes) const;
  virtual bool SupportsLayoutInDdr(const Tensor& tensor) const;
  virtual bool DefaultTrueOp84() const;
  virtual bool DefaultTrueOp85() const;
  virtual bool DefaultTrueOp86() const;
  virtual std::vector<std::shared_ptr<Inst>> TransformSliceFill(const std::shared_ptr<Inst>& slice_fill) const;
  virtual std::vector<std::shared_ptr<Inst>> SplitSliceFill(const std::shared_ptr<Inst>& slice_fill) const;
  virtual Roi DetermineMaxOutputRoi(const Inst& inst) const;
  virtual void InitLut(Inst& lut) const;
  virtual std::vector<std::shared_ptr<Inst>> TransformInsts(const std::vector<std::shared_ptr<Inst>>& insts) const;
  virtual std::vector<std::shared_ptr<Inst>> AddPadTensorBuffers(const std::vector<std::shared_ptr<Inst>>& insts) const;
  virtual void MarkUsedSlots(const Inst& inst, std::vector<bool>* slots, uint32_t slot_count,
                             uint32_t slices_per_slot) const;
  /// Supported paddings of one side (0 top, 1 left, 2 bottom, 3 right) for a kernel size.
  virtual std::set<int32_t> GetConvKernelAlignment(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                   bool flag) const = 0;
  /// Whether GetConvKernelAlignment's set of one side is non-empty and holds `padding`, with the
  /// same checks, without making the set (whose ranges run to thousands of values). The base
  /// answers from the set; the marches answer from the same rules directly.
  virtual KernelPaddingSupport GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side, bool flag,
                                                           int32_t padding) const;
  virtual ConvPaddingCheck GetConvFeatureAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w, int32_t top,
                                                   int32_t left, bool flag) const;
  virtual bool IsCompressible(const Tensor& tensor, bool honour_ratio, bool explain) const = 0;
  virtual std::vector<std::shared_ptr<Inst>> TransformScaleRelu(const std::shared_ptr<Inst>& scale_relu) const;
  /// Whether value << shift fits the bias field, with its mantissa and exponent.
  virtual bool EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const = 0;
  /// Whether value << shift is exactly a bias part plus a sumin part, each mantissa x 2^exponent.
  virtual bool DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                                      int64_t* sumin_mantissa, int32_t* sumin_exponent) const = 0;
  virtual std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions& options,
                                                     const std::vector<std::shared_ptr<Inst>>& insts) const;
  virtual bool DetermineNativeLayout(Tensor& tensor, const CompilerOptions& options) const;
  virtual void NoOpHook102(uint32_t value) const;
  /// The LOADs that initialise the SRAM: zeros, a table-sized block of `pattern`, then `pattern`.
  virtual std::vector<std::shared_ptr<Inst>> CreateInitInsts(const std::vector<uint8_t>& pattern,
                                                             int32_t pe_count) const;
  /// Whether a function call may be pre-empted: `mask` (1 << `bit`) names the PE it runs on and
  /// `instructions` holds the encoded words of its hardware instructions.
  virtual bool CanEnablePreemption(uint32_t mask, const std::vector<std::vector<uint8_t>>& instructions,
                                   uint32_t bit) const;
  virtual SramPosition GetTensorLastSramPosition(const Inst& inst, const Tensor& tensor, int32_t* wraps) const = 0;
  virtual bool SupportsInt4FeatureInput(const Inst& conv) const;
  virtual bool SupportsInt4SuminInput(const Inst& conv) const;
  virtual bool SupportsInt4Output(const Inst& conv) const;
  virtual bool IsDsuPooling(const Inst& pooling) const;
  /// Whether the pooling unit runs `window` unchanged: kernel, top and left padding and stride
  /// from `pooling_config`. Bottom and right padding and the sizes are not looked at.
  virtual bool IsSupportedPoolingWindow(const WindowParams& window) const = 0;
  /// IsSupportedPoolingWindow, also accepting the small windows the pooling unit runs directly:
  /// kernel 1x2 with stride 1x2, 2x1 with stride 2x1, and 2x2 with stride 1x2 or 2x1.
  virtual bool IsSupportedPoolingWindowExt(const WindowParams& window) const = 0;
  virtual bool CanSplitInst(const Inst& inst) const = 0;
  /// True when `tensor` must not take a native layout in DDR; with `warn` the reason is printed.
  virtual bool CannotBeNative(const Tensor& tensor, bool warn) const = 0;
  virtual bool IsLargeConvKernel(const Inst& conv) const;
  virtual bool IsLargeConv3dKernel(const Inst& conv3d) const;

  // The first generation's folding of output scales into a bias (its body is the march's).
  /// Folds the output scales of `param` into the per-channel `bias` values and their `shifts`,
  /// both updated in place.
  virtual void ComputeOutputScale(const kernel::SQuantiParam& param, std::vector<int32_t>* bias,
                                  std::vector<int8_t>* shifts) const;

  // ---- Read by the layer groups ----
  /// The sets of tensors of the instructions that an int8/uint8 conversion links, whose members must agree
  /// in W and C; sets that share a member are one set. None by default (the second generation).
  virtual std::vector<std::unordered_set<const Tensor*>> ExpandInt8Uint8Conversion(
      const std::vector<std::shared_ptr<Inst>>& /*insts*/) const {
    return {};
  }

  // ---- Operations that no march class overrides ----
  // The virtual ones read Insts or tensors: their one body is MarchConfigCommon's, final there.
  /// True for the second-generation codes "V31", "V3E" and "V3S".
  bool IsV31Family() const;
  /// Compares the configuration with the runtime's facts for its march; returns only when all
  /// agree (a disagreement is an internal error).
  void CheckRuntimeGeometry() const;
  /// True when GetExecutionTarget does not answer 1 (the accelerator).
  virtual bool IsHeterogeneousInst(const Inst& inst) const = 0;
  /// Whether the paddings and kernel are supported as they are (all checks false).
  ConvPaddingCheck GetConvInputAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w, const ConvPadding& padding,
                                         bool flag) const;
  /// The smallest larger kernel with shifted paddings the hardware takes; all zero when none.
  KernelAndPadding FindSupportedKernelAndPadding(ConvKind kind, int32_t kernel_h, int32_t kernel_w,
                                                 const ConvPadding& padding, bool flag) const;
  /// Byte offset of a root coordinate in the tensor's DDR data.
  virtual uint32_t GetDdrByteOffset(const Tensor& tensor, const T4<uint32_t>& coord, bool compression, bool in_block,
                                    bool aligned_bound) const = 0;
  /// SRAM offsets that one block of `layout` fills.
  uint32_t GetBlockOffsetCount(uint32_t layout, uint32_t element_bit_size) const;
  /// The layout of layout series `series` for elements of `element_bit_size` bits, which the
  /// hardware model's units read their operands in; only the second generation has series.
  virtual uint32_t GetLayoutBySeries(uint32_t series, uint32_t element_bit_size) const;
  /// GetLayoutBySeries at the bit size of `element_type`, in the variant of `order_type`.
  virtual uint32_t GetLayoutBySeriesAndElementType(uint32_t series, uint32_t element_type, uint32_t order_type) const;

  // ---- Read by the hardware model's units; only the second generation answers them ----
  /// Cycles and bytes of a DDR access of `consecutive_bytes` repeated through the nested loops of
  /// `times` and `strides`.
  virtual std::pair<uint64_t, uint32_t> GetDdrAccessCyclesAndBytes(uint32_t consecutive_bytes,
                                                                   const std::vector<int32_t>& times,
                                                                   const std::vector<uint32_t>& strides,
                                                                   uint32_t access_type) const;
  /// Cycles (`cost`) and operations (`first_quantity`) of the context's option combination.
  virtual TQFBase EstimateConvCycles(const ConvPerfContext& context) const;
  /// The post-process record of 32-bit encoded bias words; `conv` may be null;
  /// `disable_sumin_scale` keeps the sum-in scale off whatever the words hold.
  virtual std::shared_ptr<V31ConvPostProcess> BuildV31PostProcessFromInt32Bias(const Inst* conv,
                                                                               const std::vector<uint32_t>& words,
                                                                               bool disable_sumin_scale) const;
  /// A post-process record with nothing set: no channels, the widest saturation bounds.
  virtual std::shared_ptr<V31ConvPostProcess> MakeEmptyV31PostProcess() const;
  /// The least wait count a convolution instruction with these register values needs for its
  /// sub-kernels; a combination the unit cannot run, or fewer sub-kernels than announced, ends
  /// the run with a user error.
  virtual uint32_t CountConvSubKernels(const ConvWaitInput& input) const;
  /// Directions along which an SRAM access of `region` must be cut.
  virtual std::vector<uint32_t> GetTensorAccessBlocks(const Tensor& tensor, const Roi& region) const = 0;
  /// Whether the SRAM access of `region` (in `tensor`'s own coordinates) by `inst` runs past the end
  /// of the tensor's circular SRAM range: the range is taken to end with its last slice group.
  virtual bool SramAccessWrapsAround(bool is_load, const Inst& inst, const Tensor& tensor, const Roi& region) const = 0;

  // ---- Performance estimate shared by both generations (MarchConfigCommon's, final) ----
  /// Cycles (`cost`), operations (`first_quantity`) and DDR bytes (`second_quantity`) of an Inst
  /// before the march's own refinements; the empty record for CPU work and NOPs.
  virtual std::shared_ptr<TQFBase> EvaluateCommonInstPerformance(const Inst& inst) const = 0;

  // ---- Convolution kinds (MarchConfigCommon's, final) ----
  /// Classifies a convolution: fully connected (when allowed), normal, depthwise (when allowed),
  /// grouped by the hardware or grouped in software.
  virtual ConvKind GetConvKind(const Inst& conv, bool allow_depthwise, bool allow_fully_connected) const = 0;
  /// Stores GetConvKind's answer in the convolution and marks its output as a fully-connected
  /// output or not.
  virtual void SetConvKind(Inst& conv, bool allow_depthwise, bool allow_fully_connected) const = 0;

  // ---- Layout combinations (MarchConfigCommon's, final) ----
  /// Every combination of candidate layouts of `inst` (inputs then outputs) that its conditional
  /// layouts accept.
  virtual std::set<std::vector<uint32_t>, LCCompare> GetValidLayoutCombinations(
      const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) const = 0;
  /// Slices that a tensor of `dims` takes in `layout` at 8 bits, in whole blocks of slices.
  virtual uint32_t CountSramSlices(uint32_t layout, const T4<uint32_t>& dims) const = 0;

  // ---- Fields, in declaration order ----
  uint32_t sram_index_bytes = 0;  ///< 1 + bytes of (slice_num - 1) + bytes of (slice_height - 1)
  std::array<uint32_t, 10> aux_limits{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                      0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t aux_count = 1;
  std::array<bool, 4> enable_switches{false, false, false, false};  ///< cleared by the compiler's options
  uint32_t aux_layout = 531;
  uint32_t aux_limit = 0xFFFFFFFFu;
  uint32_t delay_slot = 0;  ///< must be 0
  uint64_t frequency_10khz = 1;
  uint64_t aux_u64_a = 1;
  uint8_t ddr_bytes_per_cycle = 255;
  double aux_scale = 1.0;
  uint64_t aux_u64_b = 1;
  std::map<uint32_t, T4<uint32_t>> block_shape_by_bits;  ///< feature block (N, H, W, C) per element bit size
  uint32_t ddr_bandwidth_gib = 10;
  int32_t max_split_kernel_size = 0;
  uint32_t conv_alignment_factor = 0;  ///< the largest padding of the kernel and padding search
  std::array<bool, 3> conv_flags{false, false, false};
  std::set<int32_t> depthwise_sumin_element_types;
  std::set<int32_t> depthwise_output_element_types;
  ConvConfig conv_config;
  PoolingConfig pooling_config;
  uint32_t roi_resize_step_bits = 0;
  uint32_t roi_resize_precision_bits = 0;
  uint32_t roi_resize_weight_bits = 0;
  std::set<int32_t> roi_resize_values;
  int32_t aux_sram_offset = 0;
  uint32_t aux_sram_step = 0;
  bool aux_sram_flag = false;
  std::vector<uint32_t> sram_stride_limits;  ///< hardware levels of the SRAM side of a transfer
  std::vector<uint32_t> ddr_stride_limits;   ///< hardware levels of the DDR side of a transfer
  /// The second is the DDR overlap flag of load/store splitting.
  std::array<bool, 5> compression_flags{false, false, false, false, false};
  uint32_t compression_layout = 531;
  uint32_t compression_mode = 0;  ///< 0 none; 1 mask per slice, 2 mask and data, 3 four-lane, 4 fixed units
  uint32_t compression_lane_bytes = 16;
  uint32_t compression_header_lanes = 3;
  uint32_t compression_limit = 0xFFFFFFFFu;
  bool skip_wrap_split = false;     ///< load/store splitting leaves accesses that wrap SRAM whole
  bool keep_s2d_fetch_roi = false;  ///< region fetches stay in their space-to-depth layouts
  std::set<uint32_t> aux_layouts_a;
  bool compress_weights_enabled = true;
  ElementwiseConfig elementwise_config;
  ResizerConfig resizer_config;
  RleConfig rle_config;
  std::set<std::pair<int32_t, int32_t>> aux_pairs;
  std::set<uint32_t> aux_layouts_b;
  uint32_t max_pyramid_stride = 0;       ///< largest pyramid input stride
  bool pyramid_extra_registers = false;  ///< pyramid inputs need the extra registers 10, 11, 12
  /// The first: the march ignores user-given pyramid strides (it takes the aligned width).
  std::array<bool, 2> aux_flags_b{false, false};
  uint32_t channel_max_max_channels = 0;
  bool channel_max_flag = false;
  std::set<int32_t> channel_max_element_types;
  bool aux_flag_b = false;
  bool warping_supported = false;
  std::array<bool, 4> warping_flags{};
  std::set<int32_t> warping_values_a;
  std::set<int32_t> warping_values_b;
  uint32_t warping_limit = 0;
  bool lut_supported = false;
  bool lut_any_idx_bits = false;
  uint32_t lut_idx_bits = 4;
  uint32_t lut_table_entries = 0;
  uint32_t lut_elements_per_cycle = 1;
  DppConfig dpp_config;
  std::set<uint32_t> aux_layouts_c;
  uint32_t aux_factor = 0;
  std::array<bool, 2> aux_flags_c{false, false};
  uint32_t max_roi_reserve = 0;
  std::unordered_set<uint32_t> available_pe_nums;

  // ---- Read by the native-layout checks ----
  /// Left plus right DDR padding of a second-generation model tensor is a multiple of this.
  uint32_t ddr_padding_width_granule = 16;

  // ---- Read by the split lowering ----
  /// The work mode a new slice fill starts with; the first-generation marches have only mode 3.
  int32_t default_slice_fill_work_mode = 0;

  // ---- Layout selection: the image-unit layouts ----
  /// Layouts a model input read through the resizer, or from the pyramid, may take.
  std::set<uint32_t> resizer_input_layouts;
  std::set<uint32_t> pyramid_input_layouts;
  /// Layouts in which a ConcatSplit along H, W or C moves its pieces rather than working as a
  /// view in DDR.
  std::set<uint32_t> non_view_concat_layouts;

  // ---- Per-instruction legality checks of the model check (march/model_checks.cpp) ----
  // Each returns when the instruction is acceptable and otherwise ends the compile with its
  // message. Those that check the type return at once for an instruction of another kind. The
  // bodies are MarchConfigCommon's, final there.
  /// Checks the type. `allow_float32_output` adds float32 to the allowed output types;
  /// `check_kernel_and_padding` enables the kernel-and-padding support test.
  virtual void CheckConvolution(const CompilerOptions& options, const Inst& inst, bool allow_float32_output,
                                bool check_kernel_and_padding) const = 0;
  /// Checks the type; only a global pooling is held to a rule (its kernel covers its input): a
  /// pooling that is not global passes.
  virtual void CheckPooling(const Inst& inst) const = 0;
  virtual void CheckRoiResizeSteps(const Inst& inst) const = 0;
  virtual void CheckChannelMax(const Inst& inst) const = 0;
  /// Checks the type.
  virtual void CheckDetectionPostProcess(const Inst& inst) const = 0;
  virtual void CheckLutRanges(const Inst& inst) const = 0;
  virtual void CheckWarpingSupport(const Inst& inst) const = 0;

 protected:
  /// The shared constructor, called only through MarchConfigCommon by the march classes.
  MarchConfig(uint32_t march_code, uint32_t slice_num, uint32_t slice_height, uint32_t slice_word, uint32_t pe_num,
              uint32_t macs_per_cycle, uint32_t frequency_mhz, uint32_t register_num, bool is_second_generation);

  /// Worst-case bytes of one compressed lane group: the larger of G + 1 and G / 8 + G + 1 - S.
  uint32_t CompressedGroupBytes() const;

  /// "need implement this in " + display name + "Config", reported as not implemented.
  [[noreturn]] void FailNeedImplementInMarch() const;
};

/// 1 + bytes of (slice_num - 1), at least 2, plus bytes of (slice_height - 1), at least 1.
uint32_t ComputeSramIndexBytes(uint32_t slice_num, uint32_t slice_height);

/// The runtime's total SRAM bytes of a march (0 for an unknown code).
uint32_t GetRuntimeSramBytes(uint32_t march_code);

/// Every layout (ascending) whose block description equals that of `layout`, `layout` included.
std::vector<uint32_t> FindEquivalentLayouts(uint32_t layout);

}  // namespace qxdk
