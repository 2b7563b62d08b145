// The first-generation march configuration, for "Q7 " (velna) and "Q7A" (velna2).
#pragma once

#include "march/interface/conv_post_process.h"
#include "march/march_config_common.h"

namespace qxdk {

// Gathers what the compiler asks about the first chip generation: the layouts, alignments and
// paddings it takes, how bias and shifts are encoded, and how an Inst is lowered to others that do
// its work. The constructor fills the settings inherited from MarchConfigCommon, and the methods
// are const, so a query leaves them as they were. TransformInsts chooses among the lowerings,
// which share one signature so that a rule row can point to any of them. The nested record models
// the arithmetic applied to a convolution's accumulator value.
class BInst;

// One object stands for one chip revision, fixed when it is built. A method that takes an Inst by
// plain reference and returns nothing, such as EncodeConvQuantiParams, does its work on that Inst,
// whereas a lowering hands back a new list that the caller has to put in place. The class may be
// derived from: GetConvKernelPaddingSupport checks the dynamic type and uses its shortcut only for
// objects of exactly this class.
class Q7Q7AConfig : public MarchConfigCommon {
 public:
  /// Builds "Q7A" when `second_revision` is set, "Q7 " otherwise.
  explicit Q7Q7AConfig(bool second_revision);
  ~Q7Q7AConfig() override;

  /// Fixed per layout; an element size the layout does not take is an internal error.
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override;
  // Gives the supported paddings of one kernel side in ascending order, not an alignment. A
  // derived class with other paddings overrides this method, and the single-padding query below
  // then leaves its own table and goes to the base class version.
  std::set<int32_t> GetConvKernelAlignment(ConvKind kind, int32_t kernel_size, uint32_t side, bool flag) const override;
  // Answers for one padding without building the set. The first part of the result tells whether
  // the kernel size has any supported padding, the second whether this one is among them: a normal
  // kernel of 3 with padding 2 gives true and false at the top, but true and true at the bottom.
  KernelPaddingSupport GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side, bool flag,
                                                   int32_t padding) const override;
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(const Inst& conv) const override;
  // This overload and the next differ only in the width of the encoded bias words, 64 bits here
  // and 32 there, the two widths the constructor chooses between for the bias element type. An
  // empty braced list as second argument fits both and does not compile, so pass a typed vector.
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint64_t>& encoded_bias) const override;
  std::shared_ptr<conv_kernel::PostProcess> GetConvPostProcess(
      const Inst* inst, const std::vector<uint32_t>& encoded_bias) const override;
  // The three shift lists are read only and nothing is returned, so values, shifts and params are
  // the way the result gets out.
  void ComputeRoundingBias(const std::vector<int8_t>& input_shifts, const std::vector<int8_t>& weight_shifts,
                           const std::vector<int8_t>& output_shifts, std::vector<int32_t>* values,
                           std::vector<int8_t>* shifts, kernel::SQuantiParam* params) const override;
  // Besides the returned pair, attr and image_size are writable, so a caller has to treat both as
  // possibly changed by the call.
  std::pair<TableData, TableData> DecodeDppTable(const std::vector<uint16_t>& table, const T4<uint32_t>& anchor_dims,
                                                 const T4<uint32_t>& exp_dims, DetectionPostProcessAttr* attr,
                                                 std::vector<int32_t>* image_size) const override;
  bool EnableSuminScale(const Inst& conv) const override;
  bool EnableOutputScale(const Inst& conv) const override;
  // This and the next two encoders return nothing and work on the Inst they are given; a caller
  // that still needs the Inst as it was has to copy it first.
  void EncodeConvQuantiParams(Inst& conv) const override;
  void EncodeIdentityBias(Inst& inst) const override;
  void EncodeConversionBias(Inst& inst) const override;
  // One input shift and one sum-in shift serve the whole bias list, while the weight, bias and
  // output shifts come as lists. The 32-bit words have the width of the bias element set for Q7.
  std::vector<uint32_t> EncodeBiasWords32(const std::vector<int32_t>& bias, int8_t input_shift,
                                          const std::vector<int8_t>& weight_shifts,
                                          const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                          const std::vector<int8_t>& output_shifts,
                                          const std::string& name) const override;
  // The words have the width of the bias element set for Q7A. output_shift_to_accumulator has no
  // counterpart in the 32-bit form, so moving a call between the two takes more than changing the
  // word type.
  std::vector<uint64_t> EncodeBiasAndShifts64(const std::vector<int32_t>& bias, int8_t input_shift,
                                              const std::vector<int8_t>& weight_shifts,
                                              const std::vector<int8_t>& bias_shifts, int8_t sumin_shift,
                                              const std::vector<int8_t>& output_shifts,
                                              bool output_shift_to_accumulator, const std::string& name) const override;
  std::vector<uint64_t> PackEncodedBias64(const std::vector<int32_t>& bias,
                                          const kernel::SQuantiParam& params) const override;
  void ComputeScaledRoundingBias(const kernel::SQuantiParam& params, std::vector<int32_t>* mantissas,
                                 std::vector<int8_t>* shifts) const override;
  void ComputeOutputScale(const kernel::SQuantiParam& param, std::vector<int32_t>* bias,
                          std::vector<int8_t>* shifts) const override;
  // Depthwise kernels have supported paddings only at sizes 3, 5 and 7, so a convolution made here
  // cannot use a 1 by 1 kernel, the obvious choice for a plain copy.
  std::shared_ptr<Inst> MakeReorderByDepthwiseConv(const std::shared_ptr<Tensor>& tensor) const override;
  uint64_t EstimateDdrAccessCycles(uint64_t consecutive_bytes, uint64_t repetitions,
                                   uint32_t access_type) const override;
  uint32_t GetExecutionTarget(const Inst& inst) const override;
  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t flag, const TensorLayoutMap& fixed,
                                      const std::vector<std::shared_ptr<Inst>>& insts) const override;
  TensorLayoutMap GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const override;
  bool IsLegalReorder(const Inst& reorder) const override;
  TensorAlignmentMap GetConvTensorAlignments(const Inst& conv) const override;
  TensorAlignmentMap GetExtraTensorAlignments(const Inst& inst) const override;
  T4<uint32_t> GetExtraTensorAlignment(const Inst& inst, const Tensor& tensor) const override;
  // The current map comes in by const reference and is not updated; the caller has to keep the
  // returned one.
  TensorAlignmentMap GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const override;
  TensorAlignmentMap DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const override;
  std::vector<std::vector<std::shared_ptr<Tensor>>> GetTiedTensorGroups(
      const std::vector<std::shared_ptr<Inst>>& group) const override;
  /// A convolution's sum-in with its int8 output; a conversion's data, output and fifth input.
  std::vector<std::unordered_set<const Tensor*>> ExpandInt8Uint8Conversion(
      const std::vector<std::shared_ptr<Inst>>& insts) const override;
  void FillInstCheckInfo(const Inst& inst, InstCheckRecord* record) const override;
  // Works on the list and the layout map in place. An insertion moves the later entries and can
  // invalidate iterators and references into the vector, so a caller walking the list should go by
  // index and read the size again after the call.
  void InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>* insts, size_t index, bool is_input,
                              const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                              const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const override;
  std::vector<std::shared_ptr<Inst>> LegalizeReorder(const std::shared_ptr<Inst>& reorder, uint32_t from_layout,
                                                     uint32_t to_layout) const override;
  void MarkNoSramTensors(Inst& inst) const override;
  std::vector<uint32_t> GetUsedRegisters(const Inst& inst) const override;
  uint32_t GetConvChannelAlignment(const Inst& conv) const override;
  uint32_t GetGroupConvInputChannelAlignment(const Inst& conv) const override;
  uint32_t GetGroupConvOutputChannelAlignment(const Inst& conv) const override;
  bool HasLargeWeight(const Inst& inst) const override;
  bool SupportsFullyConnected(const Inst& conv) const override;
  bool IsListedInstType(const Inst& inst) const override;
  std::vector<ScratchBuffer> GetScratchBuffers(const Inst& inst) const override;
  std::vector<std::shared_ptr<Tensor>> GetRoiWorkaroundTensors(const Inst& inst) const override;
  std::vector<uint32_t> GetTnxModuleId(const Inst& inst) const override;
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override;
  void EncodeDppTable(Inst& dpp) const override;
  std::shared_ptr<CpuCopyFillInst> SplitDppImInfo(Inst& dpp, uint32_t batch,
                                                  const std::shared_ptr<Tensor>& im_info) const override;
  bool SupportsLayoutInDdr(const Tensor& tensor) const override;
  std::vector<std::shared_ptr<Inst>> TransformSliceFill(const std::shared_ptr<Inst>& slice_fill) const override;
  std::vector<std::shared_ptr<Inst>> SplitSliceFill(const std::shared_ptr<Inst>& slice_fill) const override;
  Roi DetermineMaxOutputRoi(const Inst& inst) const override;
  // The first rule in table order that takes an Inst decides whether it is lowered, kept or
  // failed, and an Inst no rule takes is kept. Order matters: an early rule with kAnyInstType can
  // hide a later one meant for a single type. Conditions are given the whole list being
  // transformed, not just the one Inst.
  std::vector<std::shared_ptr<Inst>> TransformInsts(const std::vector<std::shared_ptr<Inst>>& insts) const override;
  std::vector<std::shared_ptr<Inst>> AddPadTensorBuffers(
      const std::vector<std::shared_ptr<Inst>>& insts) const override;
  void MarkUsedSlots(const Inst& inst, std::vector<bool>* slots, uint32_t slot_count,
                     uint32_t slices_per_slot) const override;
  // In the result a true kernel_h or kernel_w marks a refused size: a depthwise kernel 1 high and
  // 3 wide gives true and false.
  ConvPaddingCheck GetConvFeatureAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w, int32_t top, int32_t left,
                                           bool flag) const override;
  // Has the signature of the lowerings further down but is an override, so a call through a
  // Q7Transform pointer to it would reach a derived class's version.
  std::vector<std::shared_ptr<Inst>> TransformScaleRelu(const std::shared_ptr<Inst>& scale_relu) const override;
  bool EncodeBiasValue(int64_t value, int32_t shift, int64_t* mantissa, int32_t* exponent) const override;
  // Gives two mantissa and exponent pairs, one for the bias and one for the sum-in, where
  // EncodeBiasValue gives a single pair.
  bool DecomposeBiasIntoSumin(int64_t value, int32_t shift, int64_t* bias_mantissa, int32_t* bias_exponent,
                              int64_t* sumin_mantissa, int32_t* sumin_exponent) const override;
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions& options,
                                             const std::vector<std::shared_ptr<Inst>>& insts) const override;
  bool DetermineNativeLayout(Tensor& tensor, const CompilerOptions& options) const override;
  std::vector<std::shared_ptr<Inst>> CreateInitInsts(const std::vector<uint8_t>& pattern,
                                                     int32_t pe_count) const override;
  /// Reads only the list: each entry the 8-byte word of one hardware instruction, an empty entry
  /// skipped; the words are decoded and answered by the overload below.
  bool CanEnablePreemption(uint32_t mask, const std::vector<std::vector<uint8_t>>& instructions,
                           uint32_t bit) const override;
  /// Whether the function call of the hardware instructions `instructions` may be pre-empted; a
  /// null entry is skipped. The chip's own classes are read ("Q7A" the second revision's), and an
  /// instruction of the other chip is an internal error.
  bool CanEnablePreemption(const std::vector<std::shared_ptr<const BInst>>& instructions) const;
  /// The same walk over a function call's hardware instructions as code generation holds them;
  /// the PE is not looked at.
  bool CheckBInstSequence(uint32_t pe_mask, const std::vector<std::shared_ptr<BInst>>& binsts,
                          uint32_t pe) const override;
  bool CanSplitInst(const Inst& inst) const override;
  bool CannotBeNative(const Tensor& tensor, bool warn) const override;

  // ---- Lowerings that TransformInsts chooses (march/q7_transform_rules.def) ----
  // Each gives the Insts that together do the work of one Inst on the first generation.
  std::vector<std::shared_ptr<Inst>> TransformReshapeUnfold(const std::shared_ptr<Inst>& inst) const;
  // The signature, const included, has to stay that of Q7Transform, or a rule row that points here
  // no longer compiles. A lowering need not copy the scheduling fields, since ApplyInstTransform
  // gives them to each Inst in the answer. An empty answer removes the Inst, so it must not be
  // used to mean that nothing changed.
  std::vector<std::shared_ptr<Inst>> TransformReshape(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformComposite(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformPadTensor(const std::shared_ptr<Inst>& inst) const;
  // GetBlockSizeInWords takes only 1-byte elements for the target layout and gives it blocks of 64
  // words, against 8 for 8W4C.
  std::vector<std::shared_ptr<Inst>> TransformReorderToNHCW16W32C(const std::shared_ptr<Inst>& inst) const;
  // Both layouts of this lowering and of its inverse below take 1- and 2-byte elements and have
  // blocks of 8 words.
  std::vector<std::shared_ptr<Inst>> TransformReorderNHCW8W4CToNHWC32C(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformReorderNHWC32CToNHCW8W4C(const std::shared_ptr<Inst>& inst) const;
  // Unlike the pair above, these two layouts take 1- and 4-byte elements but not 2-byte ones.
  std::vector<std::shared_ptr<Inst>> TransformReorderNCHW8CToNCHW8W(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformShuffle(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformConvertEndian(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformConvertGradient(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformSplitChannelMax(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformConvertBetweenInt8AndUint8(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformBorderInterpolate(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformBroadcastMul(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformMul(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformStepwiseFit(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformSliceFillInt32(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformRoiResize(const std::shared_ptr<Inst>& inst) const;
  // The pooling settings list kernels of 2 and 3 only, while a fully connected kernel of any size
  // from 1 up is supported with padding 0.
  std::vector<std::shared_ptr<Inst>> TransformGlobalAveragePoolingToFc(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformFoldArgmaxResult(const std::shared_ptr<Inst>& inst) const;
  std::vector<std::shared_ptr<Inst>> TransformMatrixMultiply(const std::shared_ptr<Inst>& inst) const;

  // ---- Convolution post-process ----
  /// The first generation's post-process record: bias in 32-bit arithmetic, sum-in shifted left
  /// and scaled, an optional 16-bit output-scale stage, the final right shift and saturation.
  /// The shift lists other than bias_lshift are read as unsigned bytes.
  class Q7Q7AConvPostProcess : public conv_kernel::PostProcess {
   public:
    // Being const and without a result, it can refuse a record but not repair it.
    void Check(const T4<uint32_t>& fout_dim) const override;
    // The fields below have to be filled first, because a fresh record has empty lists and both
    // optional stages off.
    int64_t Compute(const T4<uint32_t>& coord, int32_t accumulator) const override;

    // The one list whose sign counts: 2 takes a value of 20 to 80, and -2 takes it to 5.
    std::vector<int8_t> bias_lshift;  ///< negative: arithmetic right shift
    // Read as an unsigned byte, so a stored -1 means 255 and not a right shift by one.
    std::vector<int8_t> sumin_lshift;
    // A factor of up to 65535 can carry a product past 32 bits: 40000 * 65535 is 2621400000, above
    // the largest int32.
    std::vector<uint16_t> sumin_scale;
    // Kept apart from the scale list, so code that fills sumin_scale has to set this as well.
    bool enable_sumin_scale = false;
    bool enable_out_scale = false;
    std::vector<int8_t> accu_rshift;
    std::vector<uint16_t> out_scale;
    std::vector<int8_t> out_rshift;
  };
};

}  // namespace qxdk
