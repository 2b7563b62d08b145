// The second-generation march configuration, for "V31" (doraq), "V3E" (doraq-e) and
// "V3S" (doraq-k317-03).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "march/interface/conv_post_process.h"
#include "march/march_config_common.h"

namespace qxdk {

class V31Config : public MarchConfigCommon {
 public:
  /// The second generation's post-process record (march/interface/conv_post_process.h).
  using V31ConvPostProcess = qxdk::V31ConvPostProcess;

  /// Builds the configuration of `march_code`; its SRAM geometry is the runtime's for that code.
  explicit V31Config(uint32_t march_code);
  ~V31Config() override;

  /// The block shape (without the PE spreading) in bytes, divided by the slice word.
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override;
  /// Larger kernels are cut into even pieces of at most `max_split_kernel_size`.
  std::vector<uint32_t> SplitKernelSize(uint32_t kernel_size) const override;
  bool IsConvKindSupported(ConvKind kind) const override;
  uint32_t GetGroupConvInputChannelAlignment(const Inst& conv) const override;
  std::vector<ScratchBuffer> GetScratchBuffers(const Inst& inst) const override;
  std::set<int32_t> GetConvKernelAlignment(ConvKind kind, int32_t kernel_size, uint32_t side, bool flag) const override;
  KernelPaddingSupport GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side, bool flag,
                                                   int32_t padding) const override;
  bool CanEnablePreemption(uint32_t mask, const std::vector<std::vector<uint8_t>>& instructions,
                           uint32_t bit) const override;
  bool CanReduceLoadStoreAlignment(const Tensor& tensor) const override;
  T4<uint32_t> GetLoadStoreAlignedDim(const Tensor& tensor) const override;
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst& conv) const override;
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint64_t>& encoded_bias) const override;
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint32_t>& encoded_bias) const override;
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
  uint32_t GetActualLayout(const Inst& inst, uint32_t layout) const override;
  bool EnableSuminScale(const Inst& conv) const override;
  bool EnableOutputScale(const Inst& conv) const override;
  void EncodeConvQuantiParams(Inst& conv) const override;
  void EncodeConvBias(Inst& conv3d) const override;
  void EncodeBiasValues(const std::string& name, Tensor& bias, const std::vector<int8_t>& input_shifts,
                        const std::vector<int8_t>& weight_shifts, const std::vector<int8_t>& sumin_shifts,
                        const std::vector<int8_t>& output_shifts) const override;
  void EncodeBiasForInst(const Inst& inst, Tensor& bias, const kernel::SQuantiParam& params) const override;
  uint64_t EstimateDdrAccessCycles(uint64_t consecutive_bytes, uint64_t repetitions,
                                   uint32_t access_type) const override;
  uint32_t GetExecutionTarget(const Inst& inst) const override;
  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t flag, const TensorLayoutMap& fixed,
                                      const std::vector<std::shared_ptr<Inst>>& insts) const override;
  TensorLayoutMap GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const override;
  ReorderCostCallback QueryReorderMap(uint32_t from_layout, uint32_t to_layout,
                                      uint32_t element_bit_size) const override;
  bool IsDdrOnlyInst(const Inst& inst) const override;
  bool IsLegalReorder(const Inst& reorder) const override;
  T4<uint32_t> GetTensorByteStrides(const Tensor& tensor, bool apply_compression) const override;
  uint32_t GetTensorSramByteSize(const Tensor& tensor, bool compressed) const override;
  uint32_t GetLoadStoreByteSize(const Inst& load_store) const override;
  uint32_t CompressTensorData(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity, uint32_t parameter,
                              const Tensor& tensor) const override;
  TensorAlignmentMap GetConvTensorAlignments(const Inst& conv) const override;
  TensorAlignmentMap GetExtraTensorAlignments(const Inst& inst) const override;
  TensorAlignmentMap GetReadPastRegionAlignments(const Inst& inst) const override;
  TensorAlignmentMap GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const override;
  std::set<RegisterRequirement> GetRequiredRegisters(const Inst& inst) const override;
  uint32_t GetChannelMaxOutputsPerGroup(const Inst& channel_max) const override;
  void InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>* insts, size_t index, bool is_input,
                              const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                              const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const override;
  std::vector<std::shared_ptr<Inst>> LegalizeReorder(const std::shared_ptr<Inst>& reorder, uint32_t from_layout,
                                                     uint32_t to_layout) const override;
  void MarkNoSramTensors(Inst& inst) const override;
  std::vector<uint32_t> GetUsedRegisters(const Inst& inst) const override;
  uint32_t GetGroupConvOutputChannelAlignment(const Inst& conv) const override;
  void UpdateFunccallIndex(std::vector<uint8_t>* instruction, uint32_t index) const override;
  std::vector<std::shared_ptr<Inst>> CreateElementTypeCast(uint32_t from_type, uint32_t to_type,
                                                           const std::shared_ptr<Tensor>& tensor) const override;
  std::vector<uint32_t> GetTnxModuleId(const Inst& inst) const override;
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override;
  /// The second generation can always be preempted between function calls.
  bool CheckBInstSequence(uint32_t, const std::vector<std::shared_ptr<BInst>>&, uint32_t) const override {
    return true;
  }
  void EncodeDppTable(Inst& dpp) const override;
  void EncodeElementwiseShift(Inst& inst) const override;
  std::vector<std::shared_ptr<Inst>> TransformSliceFill(const std::shared_ptr<Inst>& slice_fill) const override;
  std::vector<std::shared_ptr<Inst>> SplitSliceFill(const std::shared_ptr<Inst>& slice_fill) const override;
  Roi DetermineMaxOutputRoi(const Inst& inst) const override;
  void InitLut(Inst& lut) const override;
  std::vector<std::shared_ptr<Inst>> TransformInsts(const std::vector<std::shared_ptr<Inst>>& insts) const override;
  bool IsCompressible(const Tensor& tensor, bool honour_ratio, bool explain) const override;
  bool EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const override;
  bool DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                              int64_t* sumin_mantissa, int32_t* sumin_exponent) const override;
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions& options,
                                             const std::vector<std::shared_ptr<Inst>>& insts) const override;
  bool DetermineNativeLayout(Tensor& tensor, const CompilerOptions& options) const override;
  std::vector<std::shared_ptr<Inst>> CreateInitInsts(const std::vector<uint8_t>& pattern,
                                                     int32_t pe_count) const override;
  bool SupportsInt4FeatureInput(const Inst& conv) const override;
  bool SupportsInt4SuminInput(const Inst& conv) const override;
  bool SupportsInt4Output(const Inst& conv) const override;
  bool IsDsuPooling(const Inst& pooling) const override;
  bool CanSplitInst(const Inst& inst) const override;
  bool CannotBeNative(const Tensor& tensor, bool warn) const override;
  bool IsLargeConvKernel(const Inst& conv) const override;
  bool IsLargeConv3dKernel(const Inst& conv3d) const override;
  /// Refused with the march's need-implement report: only the first generation folds output
  /// scales into a bias.
  void ComputeOutputScale(const kernel::SQuantiParam& param, std::vector<int32_t>* bias,
                          std::vector<int8_t>* shifts) const override;

  // ---- Layout series, asked by the native-layout checks ----
  /// The layout series of a feature layout (1: the series whose native layout depends on the
  /// element size).
  virtual uint32_t GetFeatureLayoutSeries(uint32_t layout) const;
  /// The layout of `series` (0 to 13) for elements of `element_bit_size` bits (4, 8, 16 or 32).
  uint32_t GetLayoutBySeries(uint32_t series, uint32_t element_bit_size) const override;

  // ---- Layout series, estimates and per-instruction facts of the second generation ----
  /// The feature and weight layout families; 14 stands for no series.
  enum layout_series : uint32_t {
    L_2H_16W_8C = 0,
    L_2H_32W_4C = 1,
    L_2H_2W_64C = 2,
    L_ALL_C = 3,
    L_ALL_W = 4,
    L_8W_8C = 5,
    L_128W_2C = 6,
    L_16N_8C = 7,
    L_32N_4C = 8,
    L_4G_8N_4C = 9,
    L_2G_16N_4C = 10,
    L_4G_8N = 11,
    L_8G_4N = 12,
    L_32N_8C = 13,
    L_SERIES_NUM = 14,
  };
  /// Whether a layout has a series (GetFeatureLayoutSeries answers for it).
  bool HasFeatureLayoutSeries(uint32_t layout) const;
  /// GetLayoutBySeries at the element type's bit size, in the variant of `order_type`.
  uint32_t GetLayoutBySeriesAndElementType(uint32_t series, uint32_t element_type, uint32_t order_type) const override;

  /// GetActualLayout for one tensor: a ROI_ALIGN reads all but its last input in the NHCW variant.
  uint32_t GetActualLayoutForTensor(const Inst& inst, uint32_t layout, const Tensor& tensor) const;
  /// Adds the layout of a tensor at the boundary between accelerator and CPU work.
  void AddBoundaryTensorLayout(const Tensor& tensor, std::set<uint32_t>* candidates) const;
  /// The module (`module_selector_t` number) that runs an Inst.
  uint32_t GetTnxModule(const Inst& inst) const;
  /// Whether a weight holds at most `v31_value_b` non-zero values in every run of `v31_value_a`.
  bool IsWeightSparse(const Tensor& weight) const;
  /// Cycles and bytes of a DDR access of `consecutive_bytes` repeated through nested loops.
  std::pair<uint64_t, uint32_t> GetDdrAccessCyclesAndBytes(uint32_t consecutive_bytes,
                                                           const std::vector<int32_t>& times,
                                                           const std::vector<uint32_t>& strides,
                                                           uint32_t access_type) const override;
  /// The cost model of march/conv_perf.h.
  TQFBase EstimateConvCycles(const ConvPerfContext& context) const override;
  /// The record of march/v31_post_process_from_int32.h.
  std::shared_ptr<V31ConvPostProcess> BuildV31PostProcessFromInt32Bias(const Inst* conv,
                                                                       const std::vector<uint32_t>& words,
                                                                       bool disable_sumin_scale) const override;
  std::shared_ptr<V31ConvPostProcess> MakeEmptyV31PostProcess() const override;
  /// ConvMinimumWaitCycles (march/conv_wait_cycles.h).
  uint32_t CountConvSubKernels(const ConvWaitInput& input) const override;

  // ---- Layout order combinations ----
  /// The combinations of order variants of its tensors' layouts (inputs then outputs) that an Inst
  /// accepts; LAYOUT_NUM puts no requirement on a tensor, an empty set none on any.
  virtual std::set<std::vector<uint32_t>, LCCompare> GetValidOrderCombinations(const Inst& inst) const;

  // ---- Lookup tables ----
  /// Entries of an encoded int8 or int16 lookup table: 512 on doraq, 448 otherwise.
  uint32_t GetLutTableEntryCount() const;
  /// The first entry of an int16 table's parameter block: 448 on doraq, 416 otherwise.
  uint32_t GetLutParameterBlockEntry() const;
  /// The 16-bit entries of a lookup-table attribute of kind 1, 2 or 3.
  std::vector<int16_t> EncodeLutAttr(const lut::LutAttrForTnx& attr) const;
  /// A copy of `templ` filled from encoded `entries` of its kind.
  std::shared_ptr<lut::LutAttrForTnx> DecodeLutEntries(const std::vector<int16_t>& entries,
                                                       const lut::LutAttrForTnx& templ) const;

  // ---- Initialisation instructions ----
  /// Appends to `result` the load of a block holding `init_values` repeated and the slice fills
  /// that copy its first row over every slice group; `mode` must be 1.
  void AppendSramInitInsts(std::vector<std::shared_ptr<Inst>>* result, int32_t mode, const std::string& name,
                           const std::vector<uint8_t>& init_values) const;

  // ---- Lowering transforms of the second generation, chosen by TransformInsts ----
  /// A lowering function: the Insts that replace `inst`, in execution order; empty keeps it.
  using InstTransform = std::vector<std::shared_ptr<Inst>> (*)(const V31Config& config,
                                                               const std::shared_ptr<Inst>& inst);
  /// Runs `transform` on `inst` and appends either `inst` (empty result) or its replacements,
  /// each given `inst`'s core, segment and layer group and linked to `inst`'s origin.
  void ApplyInstTransform(InstTransform transform, const std::shared_ptr<Inst>& inst,
                          std::vector<std::shared_ptr<Inst>>* result) const;
  static std::vector<std::shared_ptr<Inst>> TransformPadTensor(const V31Config& config,
                                                               const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformConcatSplit(const V31Config& config,
                                                                 const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformMoveTensor(const V31Config& config,
                                                                const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformTranspose(const V31Config& config,
                                                               const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformFetchRoi(const V31Config& config,
                                                              const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformComposite(const V31Config& config,
                                                               const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformCorrelation(const V31Config& config,
                                                                 const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformMatrixMultiply(const V31Config& config,
                                                                    const std::shared_ptr<Inst>& inst);
  /// The lowering of one single-batch matrix multiply (TransformMatrixMultiply's per-batch step).
  static std::vector<std::shared_ptr<Inst>> TransformMatrixMultiplyToConv(const V31Config& config,
                                                                          const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformConv3d(const V31Config& config, const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformShuffle(const V31Config& config,
                                                             const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformLoadStoreAlignment(const V31Config& config,
                                                                        const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformReshape(const V31Config& config,
                                                             const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformSpaceToBatch(const V31Config& config,
                                                                  const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformBatchToSpace(const V31Config& config,
                                                                  const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformInt16MaxPooling(const V31Config& config,
                                                                     const std::shared_ptr<Inst>& inst);
  static std::vector<std::shared_ptr<Inst>> TransformChannelMax(const V31Config& config,
                                                                const std::shared_ptr<Inst>& inst);

  // ---- SRAM sizes and reduced alignment ----
  /// The unit into which a reduced axis is cut: 256 bytes, 128 on "V3E".
  uint32_t GetReducedAlignmentUnit() const;
  /// The native DDR layout of model inputs and outputs for an element size of 1, 2 or 4 bytes;
  /// LAYOUT_NUM for any other size.
  uint32_t GetNativeDdrLayout(uint32_t element_bytes) const;

  // ---- Fields, in declaration order ----
  /// The group size and the most non-zero values per group of a sparse weight.
  uint32_t v31_value_a = 4;
  uint32_t v31_value_b = 2;
  std::set<int32_t> v31_value_set_a;  ///< -8192 to 0
  std::set<int32_t> v31_value_set_b;  ///< -8192 to 1
  std::set<int32_t> v31_value_set_c;  ///< -8192 to 2

  // ---- Slices the conv3d lowering shares between the convolutions of one compile ----
  // Keyed by the source tensor, which the cache holds so that no later tensor can take its
  // address while its slices are cached; looked up only, never walked.
  /// Per source weight: its slices by (weight n coordinate, window offset).
  mutable std::map<std::shared_ptr<Tensor>, std::map<std::pair<int32_t, int32_t>, std::shared_ptr<Tensor>>>
      conv3d_weight_slices;
  /// Per source bias: its slices by bias n coordinate.
  mutable std::map<std::shared_ptr<Tensor>, std::map<int32_t, std::shared_ptr<Tensor>>> conv3d_bias_slices;
};

/// The NHWC-order layout that stores a native NHWC tensor of series L_2H_32W_4C, by element
/// size: LAYOUT_NUM for sizes other than 1, 2 and 4 bytes.
uint32_t GetNhwcOrderStoreLayout(uint32_t march, uint32_t element_bytes);

/// One layout of a set by series priority (L_2H_16W_8C 100, L_2H_32W_4C 50, L_ALL_C 30, L_ALL_W
/// 20, L_2H_2W_64C 10), the lowest first and the CNHW order winning among equals.
uint32_t PickPreferredLayout(const V31Config& march, const std::set<uint32_t>& layouts);

// ---- Lowering transforms of the second generation that are not members ----
std::vector<std::shared_ptr<Inst>> TransformChangeView(const V31Config& config, const std::shared_ptr<Inst>& inst);
std::vector<std::shared_ptr<Inst>> TransformSumN(const V31Config& config, const std::shared_ptr<Inst>& inst);

/// Adds the second generation's registers of one Inst (a bundle's members one by one) to `set`.
void AddV31RegisterRequirements(const V31Config& config, std::set<RegisterRequirement>* set, const Inst& inst);

/// One row of the second generation's lowering rules (march/v31_transforms.def).
struct V31TransformRule {
  uint32_t order;
  int32_t type;           ///< the Inst type the rule takes; -1 when a predicate decides
  const char* predicate;  ///< the Inst member that decides, or null
  const char* function;   ///< the lowering function's name
  V31Config::InstTransform transform;
};
/// The rules in the order they are tried.
const std::vector<V31TransformRule>& GetV31TransformRules();
/// The first rule that takes `inst`, or null when it is kept.
const V31TransformRule* SelectV31Transform(const Inst& inst);

/// The candidate layouts of every tensor of a second-generation Inst.
TensorLayoutMap GetV31CandidateLayouts(const V31Config& config, const Inst& inst,
                                       const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
