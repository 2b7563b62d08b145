// The first-generation layout candidates of every Inst type, the conditional layouts that a
// choice allows on the other tensors, and the reorders the hardware performs directly.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/support_rules.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using LayoutSet = std::set<uint32_t>;

// The layer of the user's model an Inst was made from, which a refusal names.
const Inst& LayerOf(const Inst& inst) { return inst.original_inst != nullptr ? *inst.original_inst : inst; }

// The block layouts a normal convolution may write and its sum-in may have. Built on the first
// call and shared afterwards, so callers get a reference and must copy it to extend it.
const LayoutSet& FeatureLayoutGroupA() {
  static const LayoutSet group{LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D};
  return group;
}

// Holds all of group A and seven further layouts. LAYOUT_NHWC_NATIVE is left out on purpose of the
// set's users: those that accept it go through SetGroupBAndNative or add it themselves.
const LayoutSet& FeatureLayoutGroupB() {
  static const LayoutSet group{LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D,
                               LAYOUT_NHWC_32C,  LAYOUT_NCHW_8C,       LAYOUT_NHWC_4W8C,   LAYOUT_NCHW_8W,
                               LAYOUT_NCHW_32W,  LAYOUT_NHWC_32W2C,    LAYOUT_NHWC_16W2C};
  return group;
}

// Shares LAYOUT_NHWC_NATIVE with Int32ConcatGroup, so the sets of 8-bit and 32-bit tensors always
// have a layout in common.
const LayoutSet& Int8ConcatGroup() {
  static const LayoutSet group{LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_8W4C};
  return group;
}

const LayoutSet& Int32ConcatGroup() {
  static const LayoutSet group{LAYOUT_NHWC_NATIVE, LAYOUT_NCHW_8C};
  return group;
}

const LayoutSet& DetectionOutputGroup() {
  static const LayoutSet group{LAYOUT_NHWC_4W8C};
  return group;
}

// A sumin and the convolution output that it is added to share one of these block forms.
const std::vector<std::pair<uint32_t, LayoutSet>>& ConvSuminLayoutRule() {
  // The key is a layout held on one side and the set is what it then permits on the other;
  // GetConditionalLayouts applies the pairs in both directions. LAYOUT_NHCW_8W4C_S2D has no key,
  // so a side that holds nothing else places no limit on its partner.
  static const std::vector<std::pair<uint32_t, LayoutSet>> rule{
      {LAYOUT_NHCW_8W4C, {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D}},
      {LAYOUT_NHCW_16W16C, {LAYOUT_NHCW_16W16C}},
      {LAYOUT_NHCW_16W16C_S2D, {LAYOUT_NHCW_16W16C_S2D}},
  };
  return rule;
}

// Collects the candidate sets of one Inst, keyed by tensor pointer, so a tensor that appears in
// several operand positions has a single merged set. It keeps a reference to the Inst and must not
// outlive it.
class CandidateBuilder {
 public:
  explicit CandidateBuilder(const Inst& inst) : inst_(inst) {}

  // Extends what the tensor already has, so repeated calls form a union.
  void Add(const Tensor* tensor, const LayoutSet& layouts) { map_[tensor].insert(layouts.begin(), layouts.end()); }
  // Replaces what was there, so order matters: an Add before it is lost, while one after it still
  // extends the set.
  void Set(const Tensor* tensor, const LayoutSet& layouts) { map_[tensor] = layouts; }
  void AddEveryTensor(const LayoutSet& layouts) {
    for (uint32_t i = 0; i < inst_.GetInputOutputNumber(); ++i) Add(inst_.GetInputOutput(i), layouts);
  }
  void AddEveryInput(const LayoutSet& layouts) {
    for (const auto& input : inst_.inputs) Add(input.get(), layouts);
  }
  void AddEveryOutput(const LayoutSet& layouts) {
    for (const auto& output : inst_.outputs) Add(output.get(), layouts);
  }
  // "Group B + NHWC_NATIVE".
  void SetGroupBAndNative(const Tensor* tensor) {
    Set(tensor, FeatureLayoutGroupB());
    map_[tensor].insert(LAYOUT_NHWC_NATIVE);
  }
  // Matches sets to inputs by position. A list longer than the inputs throws in at(), while inputs
  // beyond the end of the list get no candidates from this call.
  void AddInputs(const std::vector<LayoutSet>& layouts) {
    for (size_t i = 0; i < layouts.size(); ++i) Add(inst_.inputs.at(i).get(), layouts[i]);
  }
  TensorLayoutMap& map() { return map_; }

 private:
  const Inst& inst_;
  TensorLayoutMap map_;
};

// An exact match is needed because the callers assign layouts by position, and a missing or extra
// operand would shift their meaning.
void RequireCounts(const Inst& inst, size_t inputs, size_t outputs) {
  if (inst.inputs.size() != inputs || inst.outputs.size() != outputs) QXDK_INTERNAL_ERROR();
}

uint32_t AlignUp(uint32_t value, uint32_t multiple) { return AlignCeil(value, multiple); }

// Gives the bias its layout, then treats the other tensors by convolution kind. For a normal or
// software-grouped convolution the output choice also depends on whether 16W16C blocks fit the
// groups and the SRAM.
void AddConvCandidates(const Q7Q7AConfig& march, const ConvInst& conv, CandidateBuilder& b) {
  const Tensor* feature = conv.inputs.at(0).get();
  const Tensor* weight = conv.inputs.at(1).get();
  const Tensor* bias = conv.inputs.at(2).get();
  if (!bias->IsBias() && !bias->IsSramBuffer()) QXDK_INTERNAL_ERROR();
  b.Add(bias, {LAYOUT_NHWC_4N});
  const Tensor* sumin = conv.GetSuminInput();
  const Tensor* output = conv.outputs.at(0).get();
  // stride[1] is the stride along W, as its use with the feature width below shows. A stride of 2
  // makes the feature use the S2D form of its layout.
  const bool w_stride_2 = conv.stride[1] == 2;
  switch (static_cast<ConvKind>(conv.conv_type)) {
    case ConvKind::NORMAL:
    case ConvKind::GROUP_BY_SW: {
      b.Add(feature, {w_stride_2 ? LAYOUT_NHCW_8W4C_S2D : LAYOUT_NHCW_8W4C});
      b.Add(weight, {LAYOUT_NCHW_8N4C});
      // A group whose channels do not fill whole 16-channel blocks, such as 24, which leaves 8
      // over, cannot use the 16W16C output forms.
      bool tight = conv.conv_type == ConvKind::GROUP_BY_SW && conv.GetChannelPerGroup(false).first % 16 != 0;
      const T4<uint32_t>& k = weight->GetRealDim();
      const T4<uint32_t>& f = feature->GetRealDim();
      const uint32_t s = conv.stride[1];
      // The input width counted for one output block, at most 24 columns per stride step. With
      // stride 2 a feature 100 wide counts as 48, and one 30 wide is rounded up to 32.
      const uint32_t wc = f.w >= 24 * s ? 24 * s : AlignUp(f.w, 8 * s);
      // Adds up the SRAM slices of one small piece of work: one batch of input rows as high as the
      // kernel, 16 kernels, their 16 bias entries, and one 16 x 16 output block. The first operand
      // is widened so that the sum is formed in 64 bits.
      const uint64_t slices =
          static_cast<uint64_t>(
              march.CountSramSlices(LAYOUT_NHCW_8W4C_S2D, {1, AlignUp(k.h, 2), wc, AlignUp(k.c, 8)})) +
          march.CountSramSlices(LAYOUT_NCHW_8N4C, {16, AlignUp(k.h, 2), AlignUp(k.w, 2), AlignUp(k.c, 8)}) +
          march.CountSramSlices(LAYOUT_NHWC_4N, {16, 1, 1, 1}) +
          march.CountSramSlices(LAYOUT_NHCW_16W16C, {1, 1, 16, 16});
      // If even this piece exceeds the slices of the march, the 16W16C outputs are ruled out and
      // the 8W4C forms remain.
      if (slices > march.slice_num) tight = true;
      // The sum-in gets the full group even when the output is restricted next;
      // GetConditionalLayouts brings the two into agreement once choices are made.
      if (sumin != nullptr) b.Set(sumin, FeatureLayoutGroupA());
      // Tested before the reduced alignment flags, so a convolution for which 16W16C is ruled out
      // never gets it through them.
      if (tight) {
        b.Set(output, {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D});
      } else if (output->attributes->reduced_alignment_set || output->attributes->alternate_reduced_alignment) {
        b.Set(output, {LAYOUT_NHCW_16W16C});
      } else {
        // These sets are not final for an int32 output: the output type step in
        // GetCandidateLayouts adds LAYOUT_NCHW_8C to them.
        b.Set(output, FeatureLayoutGroupA());
      }
      return;
    }
    case ConvKind::FULLY_CONNECTED:
      b.Add(feature, {LAYOUT_NHWC_32C});
      b.Add(weight, {LAYOUT_NHWC_8N32C});
      b.Add(output, {LAYOUT_NHWC_32C});
      if (sumin != nullptr) QXDK_INTERNAL_ERROR("fully connected convolution cannot have resnet");
      return;
    case ConvKind::DEPTHWISE:
      b.Add(feature, {w_stride_2 ? LAYOUT_NHCW_16W16C_S2D : LAYOUT_NHCW_16W16C});
      b.Add(weight, {LAYOUT_NCHW_16N});
      // Refused here because the output type step would otherwise give an int32 output
      // LAYOUT_NCHW_8C as if the unit could write it.
      if (output->GetElementType() != ELEMENT_TYPE_INT8)
        RefuseByRule(SupportRuleId::kFirstGenerationInt8OutputOnly, "dws conv only supports int8 output");
      b.Add(output, {LAYOUT_NHCW_8W4C});
      if (sumin != nullptr) QXDK_INTERNAL_ERROR("depthwise convolution cannot have resnet");
      return;
    default:
      QXDK_NOT_IMPLEMENTED(("determine layout for " + conv.GetConvTypeName() + " convolution").c_str());
  }
}

// True when the output-type step follows.
bool AddPoolingCandidates(const Inst& pooling, CandidateBuilder& b) {
  const T4<uint32_t>& dims = pooling.inputs.at(0)->GetRealDim();
  // A global pooling over 7 x 7 stays on the pooling path below, while 8 x 7 or 7 x 8 takes this
  // one.
  if (pooling.IsGlobalPooling() && (dims.h > 7 || dims.w > 7)) {
    // Runs as a fully-connected convolution over its weight and bias inputs.
    if (pooling.inputs.size() != 4) QXDK_INTERNAL_ERROR("input should be exactly 4 in fc conv GAP");
    if (pooling.outputs.size() != 1) QXDK_INTERNAL_ERROR("output should be exactly 1 in fc conv GAP");
    // By position: two tensors in 8W4C, then the weight and bias of the fully-connected form. The
    // input count checked above makes this list complete.
    b.AddInputs({{LAYOUT_NHCW_8W4C}, {LAYOUT_NHCW_8W4C}, {LAYOUT_NHWC_8N32C}, {LAYOUT_NHWC_4N}});
    b.Add(pooling.outputs[0].get(), {LAYOUT_NHCW_8W4C});
    return true;
  }
  b.Add(pooling.inputs[0].get(), {LAYOUT_NHCW_8W4C});
  b.Add(pooling.OutputAt(), {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C});
  const Inst& layer = pooling.original_inst != nullptr ? *pooling.original_inst : pooling;
  // Both ends are tested, and a pooling that passes has an int8 output, which is why the output
  // type step can be skipped by returning false.
  for (const Tensor* t : {pooling.inputs[0].get(), pooling.outputs.at(0).get()}) {
    if (t->GetElementType() == ELEMENT_TYPE_INT8) continue;
    RefuseByRule(SupportRuleId::kFirstGenerationPoolingInt8Only, "layer \"", layer.name, "\": a pooling of ",
                 GetElementTypeName(t->GetElementType()),
                 " values is not supported on the first generation, whose poolings read and write int8 "
                 "values only");
  }
  return false;
}

// Sorts the inputs into three roles: features, found by pointer among GetFeatureInputs, a table in
// the last position, and between them the result of earlier blocks. The feature test comes first,
// so a feature in the last position is not taken for the table.
void AddDppCandidates(const DetectionPostProcessInst& dpp, CandidateBuilder& b) {
  const std::vector<std::shared_ptr<Tensor>> features = dpp.GetFeatureInputs();
  for (size_t i = 0; i < dpp.inputs.size(); ++i) {
    const Tensor* input = dpp.inputs[i].get();
    const bool is_feature = std::any_of(features.begin(), features.end(),
                                        [input](const std::shared_ptr<Tensor>& f) { return f.get() == input; });
    if (is_feature) {
      b.Add(input, {LAYOUT_NHCW_8W4C});
      continue;
    }
    // Inputs other than features are accepted just when flag_d is set.
    if (dpp.flag_d == 0) QXDK_INTERNAL_ERROR();
    if (i + 1 == dpp.inputs.size()) {
      b.Add(input, {LAYOUT_NHWC_32C});
      continue;
    }
    // Between the features and the table only the result of the earlier blocks: a block that is
    // not the first reads it, whether the image size is fixed or not.
    if (dpp.GetImInfoInput().get() != input) QXDK_INTERNAL_ERROR();
    b.Add(input, {LAYOUT_NHCW_8W4C});
    const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NHCW_8W4C);
    const T4<uint32_t>& dims = input->GetRealDim();
    // The intermediate has to consist of whole blocks in all four dimensions, since it is passed
    // from block to block. For a block 8 wide, a width of 24 passes and 20 is an internal error.
    for (uint32_t d = 0; d < 4; ++d) {
      if (dims.dim(d) % block.dim(d) != 0)
        QXDK_INTERNAL_ERROR("The dimension of intermediate must be aligned to its layout");
    }
  }
  // flag_c: the Inst gives the final detection output.
  b.Add(dpp.OutputAt(), {dpp.flag_c != 0 ? LAYOUT_NHWC_4W8C : LAYOUT_NHCW_8W4C});
}

// Fills the sets tensor by tensor according to element size. Agreement on one common layout is not
// settled here but in the CONCAT_SPLIT case of GetConditionalLayouts.
void AddConcatCandidates(const Inst& concat, CandidateBuilder& b) {
  size_t detection_outputs = 0;
  // Counted over the inputs so that the two tests below can tell all from some: all inputs from a
  // detection post-process take the detection layout, and a mixture is an error.
  for (const auto& input : concat.inputs) detection_outputs += input->attributes->is_dpp_output ? 1 : 0;
  if (!concat.inputs.empty() && detection_outputs == concat.inputs.size()) {
    b.AddEveryTensor(DetectionOutputGroup());
    return;
  }
  if (concat.inputs.empty() || detection_outputs != 0) {
    QXDK_INTERNAL_ERROR("dpp output can only concat with another dpp output");
  }
  for (uint32_t i = 0; i < concat.GetInputOutputNumber(); ++i) {
    const Tensor* t = concat.GetInputOutput(i);
    const uint32_t bytes = t->GetElementByteSize();
    // One-byte and four-byte elements have a group each. Two-byte elements, for instance, fall
    // through to the refusal, which reports them as 16-bit.
    if (bytes == 1) {
      b.Add(t, Int8ConcatGroup());
    } else if (bytes == 4) {
      b.Add(t, Int32ConcatGroup());
    } else {
      // The first generation joins and splits 8-bit and 32-bit maps only.
      RefuseByRule(SupportRuleId::kFirstGenerationConcatElementSize, "layer \"", LayerOf(concat).name,
                   "\": a concatenation or split of ", 8 * bytes,
                   "-bit elements is not supported on the first generation");
    }
  }
}

// The support rule of a layer kind the first generation lays out no form for, where the table
// names one.
std::optional<SupportRuleId> FirstGenerationKindRule(int32_t type) {
  switch (type) {
    case CLAMP:
      return SupportRuleId::kFirstGenerationClamp;
    case TOP_K:
      return SupportRuleId::kFirstGenerationTopK;
    case ONNX_GATHER:
      return SupportRuleId::kFirstGenerationGather;
    case SPACE_TO_BATCH:
      return SupportRuleId::kFirstGenerationSpaceToBatch;
    case BATCH_TO_SPACE:
      return SupportRuleId::kFirstGenerationBatchToSpace;
    default:
      return std::nullopt;
  }
}

// What an elementwise Inst of `mode` computes, in a user's words, and the support rule that
// refuses it on the first generation where the table names one.
struct ElementwiseOperation {
  const char* words = "operation";
  std::optional<SupportRuleId> rule;
};

// The words complete the sentence "an elementwise ... is not supported" in
// AddElementwiseCandidates. Where the rule is empty, that caller falls back to the general rule
// for a missing layout form.
ElementwiseOperation FirstGenerationElementwiseOperation(int32_t mode) {
  switch (mode) {
    case ElementwiseInst::ABS:
    case ElementwiseInst::ABS_WITH_SHIFTS:
      return {"absolute value", SupportRuleId::kFirstGenerationAbsoluteValue};
    case ElementwiseInst::AND:
    case ElementwiseInst::OR:
    case ElementwiseInst::XOR:
      return {"bitwise operation", SupportRuleId::kFirstGenerationBitwise};
    case ElementwiseInst::EQUAL:
    case ElementwiseInst::NOT_EQUAL:
    case ElementwiseInst::GREATER:
    case ElementwiseInst::LESS:
    case ElementwiseInst::GREATER_EQUAL:
    case ElementwiseInst::LESS_EQUAL:
      return {"comparison", SupportRuleId::kFirstGenerationComparison};
    case ElementwiseInst::LOGICAL_SHIFT:
    case ElementwiseInst::ARITHMETIC_SHIFT:
    case ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS:
    case ElementwiseInst::ARITH_SHIFT_WITH_SHIFTS:
      return {"shift", SupportRuleId::kFirstGenerationElementwiseShift};
    case ElementwiseInst::DIV:
      return {"division", SupportRuleId::kElementwiseDivision};
    case ElementwiseInst::S_ADD:
      return {"scale-quantised addition", std::nullopt};
    case ElementwiseInst::S_SUB:
      return {"scale-quantised subtraction", std::nullopt};
    case ElementwiseInst::S_MUL:
      return {"scale-quantised multiplication", std::nullopt};
    case ElementwiseInst::S_DIV:
      return {"scale-quantised division", SupportRuleId::kFirstGenerationScaledDivision};
    // Keeps the defaults of the struct: the word "operation" and no rule.
    default:
      return {};
  }
}

// The two axes a fake-swap view kind exchanges; none for every other kind of view.
const char* ExchangedAxesText(int32_t kind) {
  switch (kind) {
    case 1:
      return "H and C";
    case 2:
      return "H and W";
    case 3:
      return "W and C";
    case 4:
      return "N and H";
    case 5:
      return "N and W";
    case 6:
      return "N and C";
    default:
      return nullptr;
  }
}

// Refuses modes that neither the units nor the CPU operator run, then assigns layouts by operand
// position for the two special groups of modes, and group B to all tensors for the rest.
void AddElementwiseCandidates(const ElementwiseInst& eltwise, CandidateBuilder& b) {
  // What the units do not run goes to the CPU, whose elementwise operator computes the
  // multiply-add forms with their shifts alone: any other mode would be refused when the model runs.
  const bool on_units =
      eltwise.mode >= ElementwiseInst::Q7_BROADCAST_MUL && eltwise.mode <= ElementwiseInst::Q7_BUFFERED_MUL_SQUANTI;
  // Only these two modes outside the unit range pass. The range test above relies on the
  // enumerators between its two ends being consecutive unit modes.
  const bool on_cpu =
      eltwise.mode == ElementwiseInst::MUL_ADD_WITH_SHIFTS || eltwise.mode == ElementwiseInst::SQUARE_ADD_WITH_SHIFTS;
  if (!on_units && !on_cpu) {
    const std::string layer = LayerOf(eltwise).name;
    const ElementwiseOperation operation = FirstGenerationElementwiseOperation(eltwise.mode);
    const std::string message =
        "layer \"" + layer + "\": an elementwise " + operation.words + " is not supported on the first generation";
    // RefuseByRule does not return, so the general rule below is reached only when the mode has no
    // rule of its own.
    if (operation.rule) RefuseByRule(*operation.rule, message);
    RefuseByRule(SupportRuleId::kFirstGenerationNoLayoutForm, message, ", which lays out no form of it");
  }
  // Clearing bit 1 treats modes that differ by 2 alike: 8 and 10 both give 8, and 9 and 11 both
  // give 9.
  const int32_t m = eltwise.mode & ~2;
  if (m == 8) {
    if (eltwise.inputs.size() != 4) QXDK_INTERNAL_ERROR("input number error");
    b.AddInputs({{LAYOUT_NHCW_16W16C}, {LAYOUT_NHCW_8W4C}, {LAYOUT_NHCW_8W4C}, {LAYOUT_NHWC_4N}});
    b.Add(eltwise.outputs.at(0).get(), {LAYOUT_NHCW_8W4C});
  } else if (m == 9) {
    if (eltwise.inputs.size() != 6) QXDK_INTERNAL_ERROR();
    // The mode group with six inputs differs from the one with four in where its 16W16C operand
    // sits: position 3 here, position 0 there. The bias is last in both.
    b.AddInputs({{LAYOUT_NHCW_8W4C},
                 {LAYOUT_NHCW_8W4C},
                 {LAYOUT_NHCW_8W4C},
                 {LAYOUT_NHCW_16W16C},
                 {LAYOUT_NHCW_8W4C},
                 {LAYOUT_NHWC_4N}});
    b.Add(eltwise.outputs.at(0).get(), {LAYOUT_NHCW_8W4C});
  } else {
    b.AddEveryTensor(FeatureLayoutGroupB());
    // An int32 operand is a convolution's accumulator, which the unit writes as 32-bit words
    // in the one layout that holds them.
    for (const auto& input : eltwise.inputs) {
      // Set rather than Add, because the group B layouts given just above must not remain for this
      // operand.
      if (input->GetElementType() == ELEMENT_TYPE_INT32) b.Set(input.get(), {LAYOUT_NCHW_8C});
    }
  }
}

}  // namespace

// The switch fills a set of layouts per tensor by Inst type, the output type step then extends the
// set of output 0, and the finished map is moved out. The unnamed parameters are not used. Several
// layouts in a set are alternatives; GetConditionalLayouts relates the choices of one tensor to
// those of another.
TensorLayoutMap Q7Q7AConfig::GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                                 const std::vector<std::shared_ptr<Inst>>&) const {
  CandidateBuilder b(inst);
  // Output 0 is looked up first whatever the type: it must be there.
  const Tensor* output0 = inst.outputs.at(0).get();
  // Cleared by the cases that accept nothing but an int8 output and check that themselves, namely
  // ROI_RESIZE and the plain pooling path.
  bool output_type_step = true;
  switch (inst.GetType()) {
    case CONV:
      AddConvCandidates(*this, dynamic_cast<const ConvInst&>(inst), b);
      break;
    case POOLING:
      output_type_step = AddPoolingCandidates(inst, b);
      break;
    case ROI_RESIZE:
      b.Add(inst.inputs.at(0).get(), {LAYOUT_NHCW_8W4C});
      b.Add(inst.OutputAt(), {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C});
      if (output0->GetElementType() != ELEMENT_TYPE_INT8)
        RefuseByRule(SupportRuleId::kFirstGenerationInt8OutputOnly, LayerOf(inst).name, " only supports int8 output");
      output_type_step = false;
      break;
    case ROI_ALIGN: {
      const auto& align = dynamic_cast<const RoiAlignInst&>(inst);
      // Written as i + 1 < size because size() - 1 would wrap around for an empty list. The last
      // input holds the ROIs and is handled apart.
      for (size_t i = 0; i + 1 < inst.inputs.size(); ++i) b.Add(inst.inputs[i].get(), {LAYOUT_NHCW_8W4C});
      const Tensor* rois = inst.inputs.back().get();
      // ROIs of a model input are read as boxes; ROIs of a post-process come in its layouts.
      if (align.attr_.roi_source == 2) {
        b.Add(rois, {LAYOUT_NHWC_4W8C});
      } else {
        b.Add(rois, FeatureLayoutGroupB());
      }
      // Adds to whichever set was given above, so the native layout is allowed for both sources of
      // ROIs.
      b.Add(rois, {LAYOUT_NHWC_NATIVE});
      b.Add(inst.OutputAt(), {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C});
      break;
    }
    case RCNN_POST_PROCESS:
      for (const auto& input : inst.inputs) b.SetGroupBAndNative(input.get());
      b.AddEveryOutput({LAYOUT_NHWC_NATIVE});
      break;
    case DETECTION_POST_PROCESS:
      AddDppCandidates(dynamic_cast<const DetectionPostProcessInst&>(inst), b);
      break;
    case FETCH_ROI:
    case SLICE_FILL:
      b.AddEveryTensor({LAYOUT_NCHW_8C, LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C});
      break;
    case REORDER:
      // Four-byte elements have two layouts to move between. For other sizes the input and output
      // sets differ: 32W2C can only be read, while 16W2C and 16W32C can only be written. Not all
      // combinations are direct moves; IsLegalReorder holds the pairs that are.
      if (inst.inputs.at(0)->GetElementByteSize() == 4) {
        b.AddEveryTensor({LAYOUT_NCHW_8C, LAYOUT_NCHW_8W});
      } else {
        b.AddEveryInput({LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D,
                         LAYOUT_NHWC_32C, LAYOUT_NCHW_32W, LAYOUT_NHWC_32W2C});
        b.AddEveryOutput({LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D,
                          LAYOUT_NHWC_32C, LAYOUT_NCHW_32W, LAYOUT_NHWC_16W2C, LAYOUT_NHCW_16W32C});
      }
      break;
    case SOFTMAX_OUTPUT:
    case CPU_COPY_FILL:
      for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) b.SetGroupBAndNative(inst.GetInputOutput(i));
      break;
    case ELEMENTWISE:
      AddElementwiseCandidates(dynamic_cast<const ElementwiseInst&>(inst), b);
      break;
    case CHANNEL_MAX:
      b.AddEveryInput({LAYOUT_NHCW_8W4C});
      // The 32W2C result is what CHANGE_VIEW, CHANNEL_MAX_POST_PROCESS and HEATMAP_POST_PROCESS
      // accept as input.
      b.AddEveryOutput({LAYOUT_NHWC_32W2C});
      break;
    case CONCAT_SPLIT:
      AddConcatCandidates(inst, b);
      break;
    case MOVE_TENSOR:
      b.AddEveryTensor({LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C});
      break;
    case POST_PROCESS_DPP_RESULT:
    case DPP_STABLE_SORT:
      b.AddEveryTensor({LAYOUT_NHWC_4W8C});
      break;
    case CHANGE_VIEW: {
      // The one view the first generation lays out reads 32W2C blocks as 16W2C blocks. A view
      // that exchanges two axes would move data across them, which none of its units does (an
      // exchange of H and W has been cut into rows and joined as columns before this).
      const auto* view = dynamic_cast<const ChangeViewInst*>(&inst);
      // A failed cast counts as a view without an exchange of axes and goes on to the one
      // supported form.
      const char* exchanged = view != nullptr ? ExchangedAxesText(view->change_kind) : nullptr;
      if (exchanged != nullptr) {
        const Inst& layer = inst.original_inst != nullptr ? *inst.original_inst : inst;
        RefuseByRule(SupportRuleId::kFirstGenerationTransposeExchange, "layer \"", layer.name,
                     "\": a transpose that exchanges ", exchanged, " is not supported on the first generation");
      }
      b.Add(inst.InputAt(), {LAYOUT_NHWC_32W2C});
      b.Add(inst.OutputAt(), {LAYOUT_NHWC_16W2C});
      break;
    }
    // The mode alone decides the pair of input and output layouts. Modes 2 to 4 turn 8W4C into its
    // S2D form, mode 5 goes to 32W, and the others keep the layout they read.
    case RESHAPE: {
      const int32_t mode = dynamic_cast<const ReshapeInst&>(inst).reshape_mode_;
      std::pair<uint32_t, uint32_t> in_out;
      switch (mode) {
        case 0:
        case 1:
        case 7:
        case 8:
          in_out = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C};
          break;
        case 2:
        case 3:
        case 4:
          in_out = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};
          break;
        case 5:
          RequireCounts(inst, 1, 1);
          in_out = {LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W};
          break;
        case 6:
          in_out = {LAYOUT_NCHW_32W, LAYOUT_NCHW_32W};
          break;
        case 9:
          in_out = {LAYOUT_NHWC_32C, LAYOUT_NHWC_32C};
          break;
        default:
          QXDK_NOT_IMPLEMENTED("reshape mode");
      }
      b.Add(inst.InputAt(), {in_out.first});
      b.Add(inst.OutputAt(), {in_out.second});
      break;
    }
    case COMPOSITE: {
      const int32_t mode = dynamic_cast<const CompositeInst&>(inst).mode;
      if (mode != 0 && mode != 1) QXDK_NOT_IMPLEMENTED("composite mode");
      b.AddEveryInput({LAYOUT_NHCW_8W4C});
      b.Add(inst.OutputAt(), {LAYOUT_NHCW_8W4C_S2D});
      break;
    }
    case PAD_TENSOR:
      b.AddEveryTensor({LAYOUT_NHCW_8W4C});
      break;
    case SHUFFLE:
      // With one input the shuffle works on 8W4C data directly. Otherwise it is two convolutions
      // with weights at positions 3 and 5 and biases at 4 and 6, the same positions
      // EncodeIdentityBias reads.
      if (inst.inputs.size() == 1) {
        b.AddEveryTensor({LAYOUT_NHCW_8W4C});
      } else {
        b.AddInputs({{LAYOUT_NHCW_8W4C},
                     {LAYOUT_NHCW_8W4C},
                     {LAYOUT_NHCW_8W4C},
                     {LAYOUT_NCHW_8N4C},
                     {LAYOUT_NHWC_4N},
                     {LAYOUT_NCHW_8N4C},
                     {LAYOUT_NHWC_4N}});
        b.Add(inst.OutputAt(), {LAYOUT_NHCW_8W4C});
      }
      break;
    case CONVERT_ENDIAN:
      RequireCounts(inst, 3, 1);
      b.AddInputs({{LAYOUT_NCHW_8C}, {LAYOUT_NCHW_8N4C}, {LAYOUT_NHWC_4N}});
      b.Add(output0, {LAYOUT_NCHW_8C});
      break;
    case CONVERT_GRADIENT:
      RequireCounts(inst, 4, 1);
      b.AddInputs({{LAYOUT_NCHW_8C}, {LAYOUT_NCHW_8N4C}, {LAYOUT_NHWC_4N}, {LAYOUT_NHCW_8W4C}});
      b.Add(output0, {LAYOUT_NHCW_8W4C});
      break;
    case SPLIT_CHANNEL_MAX:
      RequireCounts(inst, 3, 1);
      // Takes the 16W2C blocks that CHANGE_VIEW produces. Its 32W output is in turn one of the two
      // inputs accepted by the post-process cases below.
      b.AddInputs({{LAYOUT_NHWC_16W2C}, {LAYOUT_NCHW_8N4C}, {LAYOUT_NHWC_4N}});
      b.Add(output0, {LAYOUT_NHCW_32W});
      break;
    case CHANNEL_MAX_POST_PROCESS:
    case HEATMAP_POST_PROCESS:
      RequireCounts(inst, 1, 1);
      b.Add(inst.inputs[0].get(), {LAYOUT_NHWC_32W2C, LAYOUT_NHCW_32W});
      b.Add(output0, {LAYOUT_NHWC_NATIVE});
      break;
    case CONVERT_BETWEEN_INT8_AND_UINT8:
      RequireCounts(inst, 6, 1);
      // Data, then weight and bias of the first convolution, weight and bias of the second, and
      // last the buffer between them, which needs the same layout as the data.
      b.AddInputs({{LAYOUT_NHCW_8W4C},
                   {LAYOUT_NCHW_8N4C},
                   {LAYOUT_NHWC_4N},
                   {LAYOUT_NCHW_8N4C},
                   {LAYOUT_NHWC_4N},
                   {LAYOUT_NHCW_8W4C}});
      b.Add(output0, {LAYOUT_NHCW_8W4C});
      break;
    case BORDER_INTERPOLATE:
      // Two weights, at positions 1 and 3, with a single bias at 2, which matches how
      // EncodeIdentityBias treats this type. Fewer than six inputs throw inside AddInputs.
      b.AddInputs({{LAYOUT_NHCW_8W4C},
                   {LAYOUT_NCHW_8N4C},
                   {LAYOUT_NHWC_4N},
                   {LAYOUT_NCHW_8N4C},
                   {LAYOUT_NHCW_8W4C},
                   {LAYOUT_NHCW_8W4C}});
      b.Add(output0, {LAYOUT_NHCW_8W4C});
      break;
    case STEPWISE_FIT: {
      const uint32_t mode = dynamic_cast<const StepwiseFitInst&>(inst).fit_mode_;
      // Mode 0 leaves the choice wide open, and GetConditionalLayouts then ties input 0 to the
      // output. Mode 1 runs as a convolution, with its weight and bias as the last two inputs.
      if (mode == 0) {
        for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) b.SetGroupBAndNative(inst.GetInputOutput(i));
      } else if (mode == 1) {
        if (inst.inputs.size() != 6) QXDK_INTERNAL_ERROR("Q7CONV mode stepwise fit input number error");
        b.AddInputs({{LAYOUT_NHCW_8W4C},
                     {LAYOUT_NHCW_8W4C},
                     {LAYOUT_NHCW_8W4C},
                     {LAYOUT_NHCW_8W4C},
                     {LAYOUT_NCHW_8N4C},
                     {LAYOUT_NHWC_4N}});
        b.Add(output0, {LAYOUT_NHCW_8W4C});
      } else {
        QXDK_UNREACHABLE("is there a new mode?");
      }
      break;
    }
    case FOLD_ARGMAX_RESULT:
      b.Add(inst.inputs.at(0).get(), {LAYOUT_NHWC_32W2C});
      b.Add(output0, {LAYOUT_NHCW_8W4C});
      break;
    case SOFTMAX_DIV_SUM: {
      // With the flag set, input 0 is read in 32W2C, the layout that CHANNEL_MAX writes, instead
      // of plain 8W4C.
      const bool flag = dynamic_cast<const SoftmaxDivSumInst&>(inst).max_value_only_;
      b.Add(inst.inputs.at(0).get(), {flag ? LAYOUT_NHWC_32W2C : LAYOUT_NHCW_8W4C});
      const Tensor* sum = inst.inputs.at(1).get();
      // The sum comes from a convolution, so its layout follows the element type: 8W4C for int8
      // and 8C for 32-bit words.
      if (sum->GetElementType() == ELEMENT_TYPE_INT8) {
        b.Add(sum, {LAYOUT_NHCW_8W4C});
      } else if (sum->GetElementType() == ELEMENT_TYPE_INT32) {
        b.Add(sum, {LAYOUT_NCHW_8C});
      } else {
        QXDK_UNREACHABLE("conv output int8/int32 only");
      }
      b.Add(output0, {LAYOUT_NHWC_NATIVE});
      break;
    }
    case MATRIX_MULTIPLY:
      b.AddEveryTensor({LAYOUT_NHCW_8W4C});
      // The bias holds 32-bit words, which a block of 8 columns by 4 channels cannot.
      b.Set(inst.inputs.at(3).get(), {LAYOUT_NHWC_4N});
      break;
    default: {
      // The first generation lays out what its units and its CPU operators compute, and nothing
      // else: a clamp, a sum, a gather, a top-k or a move between space and batch has no form on it.
      if (const std::optional<SupportRuleId> rule = FirstGenerationKindRule(inst.GetType())) {
        RefuseByRule(*rule, "layer \"", LayerOf(inst).name, "\": ", inst.GetTypeName(),
                     " is not supported on the first generation");
      }
      RefuseByRule(SupportRuleId::kFirstGenerationNoLayoutForm, "layer \"", LayerOf(inst).name,
                   "\": ", inst.GetTypeName(),
                   " is not supported on the first generation, which lays out no form of it");
    }
  }

  // Looks at output 0 alone and adds to its set without removing what the switch put there.
  if (output_type_step) {
    switch (output0->GetElementType()) {
      case ELEMENT_TYPE_INT8:
      case ELEMENT_TYPE_INT16:
        break;
      case ELEMENT_TYPE_INT32:
        // REORDER is left out because its own case already gives four-byte tensors their layouts,
        // LAYOUT_NCHW_8C included.
        if (inst.GetType() != REORDER) b.Add(output0, {LAYOUT_NCHW_8C});
        break;
      case ELEMENT_TYPE_FLOAT32:
      case ELEMENT_TYPE_UINT16:
        // These element types are accepted just for heterogeneous Insts, whose output is then also
        // allowed in the native layout.
        if (!IsHeterogeneousInst(inst)) QXDK_INTERNAL_ERROR();
        b.Add(output0, {LAYOUT_NHWC_NATIVE});
        break;
      case ELEMENT_TYPE_INT64:
        // The one type of the rule's table that the conversion into instructions holds.
        RefuseFirstGenerationElementType(LayerOf(inst).name, output0->name, "int64");
      default:
        QXDK_UNREACHABLE("q7 does not support layout type ");
    }
  }
  // map() returns a reference to a member, so without the move the return would copy the whole
  // map.
  return std::move(b.map());
}

// Given the layouts currently chosen, returns what these choices permit on the tensors tied to
// them. A tensor missing from the result is not restricted by this Inst. The chosen map is only
// read, and at() throws if it lacks a tensor that is needed.
TensorLayoutMap Q7Q7AConfig::GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& chosen) const {
  TensorLayoutMap result;
  switch (inst.GetType()) {
    case CONV: {
      const Tensor* sumin = dynamic_cast<const ConvInst&>(inst).GetSuminInput();
      if (sumin == nullptr) break;
      const Tensor* output = inst.outputs.at(0).get();
      // An int32 output does not tie the two tensors together: the sum-in is limited to the 8W4C
      // forms whatever the output has, and the output gets no entry.
      if (output->GetElementType() == ELEMENT_TYPE_INT32) {
        result[sumin].insert({LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D});
        break;
      }
      const LayoutSet& sumin_chosen = chosen.at(sumin);
      const LayoutSet& output_chosen = chosen.at(output);
      // Works in both directions in one pass. If the output holds just 16W16C, the sum-in gets
      // {16W16C}; if the sum-in holds 8W4C, the output gets 8W4C and its S2D form. Several matches
      // form a union, and without a match no entry is created.
      for (const auto& [layout, allowed] : ConvSuminLayoutRule()) {
        if (sumin_chosen.count(layout) != 0) result[output].insert(allowed.begin(), allowed.end());
        if (output_chosen.count(layout) != 0) result[sumin].insert(allowed.begin(), allowed.end());
      }
      break;
    }
    case CONCAT_SPLIT: {
      // Inputs and outputs must share one layout: the layouts every tensor holds, or else the one
      // most inputs hold (the lowest on a tie).
      const auto count_layouts = [&](bool with_outputs) {
        std::map<uint32_t, size_t> counts;
        for (const auto& t : inst.inputs) {
          // The choices are sets, so a tensor counts once per layout, and a count equal to the
          // number of tensors means that all of them hold it.
          for (uint32_t l : chosen.at(t.get())) ++counts[l];
        }
        if (with_outputs) {
          for (const auto& t : inst.outputs) {
            for (uint32_t l : chosen.at(t.get())) ++counts[l];
          }
        }
        if (counts.empty()) QXDK_INTERNAL_ERROR("all inputs have no candidate layouts?");
        return counts;
      };
      const size_t tensors = inst.GetInputOutputNumber();
      LayoutSet common;
      for (const auto& [layout, count] : count_layouts(true)) {
        if (count == tensors) common.insert(layout);
      }
      // With nothing in common the outputs lose their say, and all tensors are given the layout
      // found among the inputs.
      if (common.empty()) {
        uint32_t best = LAYOUT_NUM;
        size_t best_count = 0;
        for (const auto& [layout, count] : count_layouts(false)) {
          // The map is visited in ascending order and only a strictly larger count replaces the
          // best, so the lowest layout wins a tie: if layouts 3 and 7 are both held by two inputs,
          // 3 stays. The first entry always replaces LAYOUT_NUM, as counts start at 1.
          if (count > best_count) {
            best = layout;
            best_count = count;
          }
        }
        common = {best};
      }
      for (uint32_t i = 0; i < tensors; ++i) result[inst.GetInputOutput(i)] = common;
      break;
    }
    case REORDER:
      // Nothing is derived for a reorder, whose two sides are meant to differ. Both must already
      // be down to a single layout.
      if (chosen.at(inst.InputAt()).size() != 1 || chosen.at(inst.OutputAt()).size() != 1) QXDK_INTERNAL_ERROR();
      break;
    case MOVE_TENSOR:
    case PAD_TENSOR:
    case SLICE_FILL:
    case STEPWISE_FIT: {
      const Tensor* input = inst.inputs.at(0).get();
      const Tensor* output = inst.OutputAt();
      // Each side receives the set of the other, which steers both towards the same layout. With
      // input {8W4C} and output {8W4C, 16W16C}, the output is limited to 8W4C while the input is
      // offered both. Both sets come from chosen, so the order of the two assignments has no
      // effect.
      result[output] = chosen.at(input);
      result[input] = chosen.at(output);
      break;
    }
    default:
      break;
  }
  return result;
}

// Looks at the layouts the two tensors have at the time of the call, so these must be assigned
// beforehand. Anything but a REORDER with one input is an internal error, not a false.
bool Q7Q7AConfig::IsLegalReorder(const Inst& reorder) const {
  if (reorder.GetType() != REORDER) QXDK_INTERNAL_ERROR();
  if (reorder.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  // The pairs are ordered, input first, and some have no reverse: 16W16C goes to 16W32C and 8C to
  // 8W, but not back.
  static const std::set<std::pair<uint32_t, uint32_t>> kLegal{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},     {LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D}, {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C},     {LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C},
      {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C},          {LAYOUT_NCHW_8C, LAYOUT_NCHW_8W},
  };
  // Equal layouts on both sides are not in the table either, so a reorder that changes nothing
  // yields false.
  return kLegal.count({reorder.inputs[0]->GetLayout(), reorder.outputs.at(0)->GetLayout()}) != 0;
}

}  // namespace qxdk
