// Construction, group and sum-in queries, validation, restrictions, in-place and tiling rules,
// window and selector operations of the convolution instructions.
#include "inst/conv_insts.h"

#include <sstream>

#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

bool IsMapperSet(const Tensor& t) { return !t.attributes->real_dim_mapper.empty(); }

bool IsBroadcastInC(const Tensor& t) { return t.attributes->broadcast_flags.c != 0; }

// Returns a reference into the tensor or its parent, so it is valid only as long as that tensor's
// dims are.
const T4<uint32_t>& DimsOf(const Tensor& t, bool of_root) { return (of_root ? *t.GetParentOrSelf() : t).GetRealDim(); }

// The group count that `total` channels give with `per_group` channels per group.
uint32_t GroupsOf(uint32_t total, uint32_t per_group) { return AlignCeil<uint32_t>(total, per_group) / per_group; }

// A convolution's output kind: a root takes 1, a child must already carry it.
void MarkConvolutionOutput(Tensor& out) {
  // Only a root is written to. A child is just checked, so a parent that was not marked earlier
  // makes the construction fail.
  if (out.IsRoot()) {
    out.SetOutputKind(1);
  } else if (out.attributes->output_kind != 1) {
    QXDK_INTERNAL_ERROR();
  }
}

// The set is ordered, so the names come out in the order of the selector values, whatever order
// they were inserted in.
std::string JoinSelectorNames(const std::set<conv_selector_t>& selectors) {
  std::string text;
  for (conv_selector_t s : selectors) {
    if (!text.empty()) text += ", ";
    text += GetConvSelectorName(s);
  }
  return text;
}

}  // namespace

// ---- ConvInst ----

ConvInst::ConvInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> weight,
                   std::shared_ptr<Tensor> bias, std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
                   const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw,
                   const HwPair<uint32_t>& stride_hw, uint32_t group)
    : Inst(std::move(name), {std::move(feature), std::move(weight), std::move(bias)}, {std::move(out)}),
      Stencil2DInst(kernel_hw, padding_hw, stride_hw),
      group_number(group) {
  // A sum-in is appended only when present, which puts it at index 3, behind feature, weight and
  // bias. GetSuminIndex and the other lookups count on that place.
  if (sumin != nullptr) inputs.push_back(std::move(sumin));
  Tensor& output = *outputs[0];
  MarkConvolutionOutput(output);
  // The per-group counts are derived from the channels, so this has to follow the setup of inputs
  // and outputs. Without a mapper on the output only `group_number` is kept, and SetGroupNumber
  // must be called later before a grouped convolution can answer group queries.
  if (IsMapperSet(output)) SetGroupNumber(group);
}

QXDK_DEFINE_INST_CLASS_BASICS(ConvInst, CONV)

uint32_t ConvInst::InputTotalChannels(bool of_roots) const {
  // A feature broadcast along C does not show the real channel count in its own dims, so the
  // weight's c is used instead. `of_roots` selects between the whole tensors and the views the
  // instruction works on.
  const Tensor& feature = *GetInput(0);
  if (IsBroadcastInC(feature)) return DimsOf(*GetInput(1), of_roots).c;
  return DimsOf(feature, of_roots).c;
}

// The counterpart for the output: when it is broadcast along C, the weight's n gives the channel
// count.
uint32_t ConvInst::OutputTotalChannels(bool of_roots) const {
  const Tensor& out = *GetOutput();
  if (IsBroadcastInC(out)) return DimsOf(*GetInput(1), of_roots).n;
  return DimsOf(out, of_roots).c;
}

// Derives the per-group counts from the root tensors, so they do not depend on how the operands
// are cut into views. 64 input and 128 output channels in 4 groups give 16 and 32 per group. The
// closing Validate then tests the count against the views.
bool ConvInst::SetGroupNumber(uint32_t group) {
  if (group == 0) QXDK_INTERNAL_ERROR("group_number must be positive");
  group_number = group;
  if (group == 1) {
    // An ungrouped convolution keeps both counts at 0 as a marker. The queries check this, so
    // storing the full channel counts here would make them fail.
    group_input_channel = 0;
    group_output_channel = 0;
  } else {
    const uint32_t in_channels = InputTotalChannels(true);
    const uint32_t out_channels = OutputTotalChannels(true);
    if (in_channels % group != 0) QXDK_INTERNAL_ERROR("input total channel must be divisible by group number");
    if (out_channels % group != 0) QXDK_INTERNAL_ERROR("output total channel must be divisible by group number");
    group_input_channel = in_channels / group;
    group_output_channel = out_channels / group;
  }
  return Validate(true);
}

namespace {
void CheckUngroupedCounts(uint32_t in_per_group, uint32_t out_per_group) {
  if (in_per_group != 0) QXDK_INTERNAL_ERROR("input channel per group must be internally set to 0 for normal conv");
  if (out_per_group != 0) QXDK_INTERNAL_ERROR("output channel per group must be internally set to 0 for normal conv");
}
void CheckGroupedCounts(uint32_t in_per_group, uint32_t out_per_group) {
  if (in_per_group == 0) QXDK_INTERNAL_ERROR("input channel per group is not set for grouped conv");
  if (out_per_group == 0) QXDK_INTERNAL_ERROR("output channel per group is not set for grouped conv");
}
}  // namespace

// A grouped convolution whose per-group counts are still 0 (its output had no mapper when it was
// made) has no group count yet: asking for it is an internal error, raised before any division.
uint32_t ConvInst::GetGroupNumber() const {
  if (group_number == 1) {
    CheckUngroupedCounts(group_input_channel, group_output_channel);
    return 1;
  }
  CheckGroupedCounts(group_input_channel, group_output_channel);
  // The count is recomputed from the views and must match the stored one on both sides. Rounding
  // up lets the last group be partly filled: 30 channels at 16 per group still make 2 groups.
  const uint32_t from_input = GroupsOf(InputTotalChannels(false), group_input_channel);
  const uint32_t from_output = GroupsOf(OutputTotalChannels(false), group_output_channel);
  if (from_input != group_number) QXDK_INTERNAL_ERROR("inconsistent group number calculated from input");
  if (from_output != from_input) QXDK_INTERNAL_ERROR("inconsistent group number calculated from output");
  return from_input;
}

// The same comparison as GetGroupNumber, but answered with false where that one raises an internal
// error. Counts that are not set yet also give false, which avoids dividing by 0.
bool ConvInst::ChannelsHoldGroupNumber() const {
  if (group_number == 1) return true;
  if (group_input_channel == 0 || group_output_channel == 0) return false;
  return GroupsOf(InputTotalChannels(false), group_input_channel) == group_number &&
         GroupsOf(OutputTotalChannels(false), group_output_channel) == group_number;
}

// Lowers or raises `group_number` to the groups the views really cover and leaves the per-group
// counts alone. With 16 input and 32 output channels per group and a stored count of 4, views of
// 32 and 64 channels change the count to 2. If it returns false, nothing was modified.
bool ConvInst::FitGroupNumberToViews() {
  if (ChannelsHoldGroupNumber()) return true;
  if (group_number == 1 || group_input_channel == 0 || group_output_channel == 0) return false;
  const uint32_t in_channels = InputTotalChannels(false);
  const uint32_t out_channels = OutputTotalChannels(false);
  // Views that begin or end inside a group, or hold one group alone (which the ungrouped form
  // would have to take), stay as they are.
  if (in_channels % group_input_channel != 0 || out_channels % group_output_channel != 0) return false;
  const Tensor& feature = *GetInput(0);
  const Tensor& out = *GetOutput();
  // A whole number of groups is not enough; the view must also start on a group boundary. At 16
  // per group, 32 channels from offset 16 qualify, but 32 channels from offset 8 would touch three
  // groups. A tensor broadcast in C is exempt.
  if (!IsBroadcastInC(feature) && feature.root_offset.c % static_cast<int32_t>(group_input_channel) != 0) return false;
  if (!IsBroadcastInC(out) && out.root_offset.c % static_cast<int32_t>(group_output_channel) != 0) return false;
  const uint32_t groups = in_channels / group_input_channel;
  // Input and output must cover equally many groups, since one `group_number` describes both.
  if (groups < 2 || groups != out_channels / group_output_channel) return false;
  group_number = groups;
  return true;
}

// The first value is the number of input channels in one group; an ungrouped convolution counts as
// a single group holding all of them. The second is always 0, because a count rounded up to a
// multiple leaves no remainder.
std::pair<uint32_t, uint32_t> ConvInst::GetGroupInputChannel() const {
  if (group_number == 1) {
    CheckUngroupedCounts(group_input_channel, group_output_channel);
    return {InputTotalChannels(false), 0};
  }
  CheckGroupedCounts(group_input_channel, group_output_channel);
  const uint32_t aligned = AlignCeil<uint32_t>(InputTotalChannels(false), group_input_channel);
  if (aligned / group_input_channel != group_number) {
    QXDK_INTERNAL_ERROR("inconsistent group number calculated from input");
  }
  return {group_input_channel, aligned % group_input_channel};
}

std::pair<uint32_t, uint32_t> ConvInst::GetChannelPerGroup(bool check) const {
  const uint32_t out_channels = OutputTotalChannels(false);
  if (group_number == 1) {
    CheckUngroupedCounts(group_input_channel, group_output_channel);
    return {out_channels, 0};
  }
  // With `check` false the stored count is returned as it is, even if it is 0 or does not fit the
  // current view. With `check` true an unset count still comes back as 0, which Validate tests
  // for, and a set one must reproduce `group_number`.
  if (!check || group_output_channel == 0) return {group_output_channel, 0};
  const uint32_t aligned = AlignCeil<uint32_t>(out_channels, group_output_channel);
  if (aligned / group_output_channel != group_number) {
    QXDK_INTERNAL_ERROR("inconsistent group number calculated from output");
  }
  return {group_output_channel, aligned % group_output_channel};
}

// `report` decides only what happens when the tests below give false: stop, or return false. The
// group queries called on the way raise their own internal errors for inconsistent counts in
// either case. To probe views without that, use ChannelsHoldGroupNumber.
bool ConvInst::Validate(bool report) const {
  auto valid = [&] {
    if (GetType() != CONV) return false;
    // Per-group counts not set yet: no group count to validate (the queries would stop).
    if (group_number != 1 && (group_input_channel == 0 || group_output_channel == 0)) return false;
    const uint32_t groups = GetGroupNumber();
    if (groups == 0) return false;
    const uint32_t in_per_group = GetGroupInputChannel().first;
    if (in_per_group == 0) return false;
    const uint32_t out_per_group = GetChannelPerGroup(true).first;
    if (out_per_group == 0) return false;
    const Tensor& feature = *GetInput(0);
    // The view's own c is compared only when it is not broadcast, because a broadcast c says
    // nothing about the number of groups.
    if (!IsBroadcastInC(feature) && GroupsOf(feature.GetRealDim().c, in_per_group) != groups) return false;
    const Tensor& out = *GetOutput();
    if (!IsBroadcastInC(out) && GroupsOf(out.GetRealDim().c, out_per_group) != groups) return false;
    return true;
  };
  if (valid()) return true;
  if (report) QXDK_UNREACHABLE("Instruction validation fails");
  return false;
}

std::string ConvInst::DescribeRestrictions() const {
  std::ostringstream text;
  text << "Stencil 2D: \n"
       << "  kernel = " << kernel[0] << "x" << kernel[1] << "\n"
       << "  padding= " << padding[0] << "x" << padding[1] << "\n"
       << "  stride= " << stride[0] << "x" << stride[1] << "\n"
       << "group number = " << group_number << "\n"
       << "group input channel = " << group_input_channel << "\n"
       << "group output channel = " << group_output_channel << "\n"
       << "conv type = " << conv_type << "\n"
       << "zero left column number = " << zero_left_column_number << "\n"
       << "has relu = " << (has_relu ? 1 : 0) << "\n"
       << "enable rounding = " << (enable_rounding ? 1 : 0) << "\n";
  return text.str();
}

// True when the kernel spans the full height and width of the input and the output is a single
// point, for example a 7x7 kernel on a 7x7 feature. Padding and stride are not looked at.
bool ConvInst::TakesOneWindow() const {
  const T4<uint32_t>& in = inputs.at(0)->GetRealDim();
  const T4<uint32_t>& out = outputs.at(0)->GetRealDim();
  return kernel[0] == in.h && kernel[1] == in.w && out.h == 1 && out.w == 1;
}

int32_t ConvInst::GetSuminIndex() const {
  // A merged table takes one more input, so a sum-in then requires at least five inputs instead of
  // four. With `lut_attr` set, four inputs mean no sum-in and the result is -1; with five it is
  // index 3.
  const size_t past_optional = lut_attr != nullptr ? 4 : 3;
  if (inputs.size() <= past_optional) return -1;
  const int32_t kind = inputs[3]->GetTensorType();
  // With a table present the input count alone decides, whatever the kind of the fourth input.
  // Without one, the fourth input must be a feature, a literal feature or an SRAM buffer.
  if (kind == kTensorFeature || kind == kTensorLiteralFeature || lut_attr != nullptr || kind == kTensorSramBuffer) {
    return 3;
  }
  return -1;
}

Tensor* ConvInst::GetSuminInput() const {
  const int32_t index = GetSuminIndex();
  if (index < 0) return nullptr;
  Tensor* sumin = inputs[static_cast<size_t>(index)].get();
  // A buffer in SRAM is a sum-in too: the first generation's int8/uint8 conversion adds its first
  // convolution's result through one.
  if (!sumin->IsFeature() && !sumin->IsSramBuffer()) QXDK_INTERNAL_ERROR();
  return sumin;
}

// Test the pointer, not the kind, to see whether there is a sum-in: without one the result is
// {nullptr, 0}. A fourth input of another kind, which GetSuminIndex lets through when a table is
// present, is an internal error here.
std::pair<Tensor*, int32_t> ConvInst::GetSuminInputAndKind() const {
  const int32_t index = GetSuminIndex();
  if (index < 0) return {nullptr, 0};
  Tensor* sumin = inputs[static_cast<size_t>(index)].get();
  const int32_t kind = sumin->GetTensorType();
  if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) QXDK_INTERNAL_ERROR("");
  return {sumin, kind};
}

// Returns the input whose memory the result must reuse, or -1 if there is no such duty: no sum-in,
// a later generation, or an output that is not in a 16W16C layout. The plain and the S2D layout
// count as equal here, so either may be paired with the other.
int32_t ConvInst::GetMustInPlaceInputIndex(const MarchConfig& march) const {
  const Tensor* sumin = GetSuminInputAndKind().first;
  if (sumin == nullptr || !IsFirstGeneration(march)) return -1;
  auto is_16w16c = [](uint32_t layout) { return layout == LAYOUT_NHCW_16W16C || layout == LAYOUT_NHCW_16W16C_S2D; };
  if (!is_16w16c(GetOutput()->GetLayout())) return -1;
  // The first generation adds a 16W16C sum-in only where it overwrites it with the result.
  if (is_16w16c(sumin->GetLayout())) return GetSuminIndex();
  // A 16W16C output whose sum-in has another layout cannot be overwritten in place, so it stops
  // here instead of returning -1.
  QXDK_INTERNAL_ERROR();
}

std::array<int32_t, 4> ConvInst::GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                                  const MarchConfig& march) const {
  std::array<int32_t, 4> flags{0, 0, 0, 0};
  // All flags stay 0 unless `tensor` is the feature of a fully-connected convolution on the first
  // generation. The match is by pointer, so another tensor object with the same contents does not
  // qualify.
  if (!IsFirstGeneration(march) || tensor != GetInput(0) || conv_type != FULLY_CONNECTED) return flags;
  // A fully-connected feature tile that does not fit below the slice height is cut along C.
  const uint64_t bytes = DivExactlyBy8(static_cast<uint64_t>(tile.reduceMultiply()) * tensor->GetElementBitSize());
  // The bytes in one row of the tile's blocks; dividing the tile's bytes by it gives the slice
  // rows it takes.
  const uint64_t block_bytes = static_cast<uint64_t>(TensorBlockUnits(*tensor, march)) * march.slice_word;
  const uint64_t rows = DivExactly<uint64_t>(bytes, block_bytes);
  // A tile that ends exactly at the slice height is flagged too: with a height of 16, 10 rows from
  // row 6 set the flag, and 9 rows do not.
  if (rows + first_row >= march.slice_height) flags[3] = 1;
  return flags;
}

void ConvInst::GetWindowParams(WindowParams& params) const { FillWindowParams(*GetInput(0), *GetOutput(), params); }

// `allowed` restricts the selector being replaced, not the new one. An empty set lifts the
// restriction, so the change goes through from whatever state the instruction is in.
void ConvInst::SetConvSelector(conv_selector_t selector, const std::set<conv_selector_t>& allowed) {
  if (!allowed.empty() && allowed.count(conv_selector) == 0) {
    QXDK_INTERNAL_ERROR(name, " old conv selector (", GetConvSelectorName(conv_selector),
                        ") is not allowed when setting to ", GetConvSelectorName(selector), ", old should be {",
                        JoinSelectorNames(allowed), "}");
  }
  conv_selector = selector;
}

void ConvInst::FailSetConvSelector(conv_selector_t selector, conv_selector_t expected) const {
  QXDK_INTERNAL_ERROR(name, " old conv selector (", GetConvSelectorName(conv_selector),
                      ") is not allowed when setting to ", GetConvSelectorName(selector), ", old should be ",
                      GetConvSelectorName(expected), " but get ", GetConvSelectorName(conv_selector));
}

// Stops at the first convolution whose selector differs from `expected`. Instructions of other
// types are skipped, and that type test is also what makes the static_cast to ConvInst valid.
void CheckConvSelectors(const std::vector<std::shared_ptr<Inst>>& insts, conv_selector_t expected) {
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i]->GetType() != CONV) continue;
    const auto& conv = static_cast<const ConvInst&>(*insts[i]);
    if (conv.conv_selector != expected) {
      QXDK_INTERNAL_ERROR("insts[", i, "] ", conv.name, " conv selector (", GetConvSelectorName(conv.conv_selector),
                          ") is invalid, should be ", GetConvSelectorName(expected));
    }
  }
}

// Here an empty `allowed` rejects every convolution, the opposite of its meaning in
// SetConvSelector.
void CheckConvSelectorsIn(const std::vector<std::shared_ptr<Inst>>& insts, const std::set<conv_selector_t>& allowed) {
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i]->GetType() != CONV) continue;
    const auto& conv = static_cast<const ConvInst&>(*insts[i]);
    if (allowed.count(conv.conv_selector) == 0) {
      QXDK_INTERNAL_ERROR("insts[", i, "] ", conv.name, " conv selector (", GetConvSelectorName(conv.conv_selector),
                          ") is invalid, should be {", JoinSelectorNames(allowed), "}");
    }
  }
}

std::shared_ptr<ConvInst> MakeConvInst(std::string name, std::shared_ptr<Tensor> feature,
                                       std::shared_ptr<Tensor> weight, std::shared_ptr<Tensor> bias,
                                       std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
                                       const HwPair<uint32_t>& kernel, const HwPair<int32_t>& padding,
                                       const HwPair<uint32_t>& stride, uint32_t group) {
  return std::make_shared<ConvInst>(std::move(name), std::move(feature), std::move(weight), std::move(bias),
                                    std::move(sumin), std::move(out), kernel, padding, stride, group);
}

// ---- DeconvInst ----

DeconvInst::DeconvInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> weight,
                       std::shared_ptr<Tensor> bias, std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> out,
                       const HwPair<uint32_t>& kernel_hw, const HwPair<int32_t>& padding_hw,
                       const HwPair<int32_t>& adj_hw, const HwPair<uint32_t>& stride_hw, uint32_t filters,
                       uint32_t group, bool relu)
    : Inst(std::move(name), {std::move(feature), std::move(weight), std::move(bias)}, {std::move(out)}),
      kernel(kernel_hw),
      padding(padding_hw),
      stride(stride_hw),
      output_padding(adj_hw),
      filter_number(filters),
      group_number(group),
      option_a(relu ? 1 : 0) {
  // As in ConvInst, the optional sum-in goes behind feature, weight and bias, so it sits at index
  // 3 when present.
  if (sumin != nullptr) inputs.push_back(std::move(sumin));
  outputs[0]->SetOutputKind(1);
}

QXDK_DEFINE_INST_CLASS_BASICS(DeconvInst, DECONV)

// ---- Conv3dInst ----

QXDK_DEFINE_INST_CLASS_BASICS(Conv3dInst, CONV3D)

// ---- CorrelationInst ----

CorrelationInst::CorrelationInst(std::string name, std::shared_ptr<Tensor> in_a, std::shared_ptr<Tensor> in_b,
                                 std::shared_ptr<Tensor> out, const CorrelationParams& params)
    : Inst(std::move(name), {std::move(in_a), std::move(in_b)}, {std::move(out)}),
      kernel_size(static_cast<uint32_t>(params.kernel_size)),
      max_displacement(static_cast<uint32_t>(params.max_displacement)),
      stride1(static_cast<uint32_t>(params.stride1)),
      stride2(static_cast<uint32_t>(params.stride2)),
      pad_size(params.pad_size),
      is_multiply(static_cast<uint8_t>(params.is_multiply & 0xFF) != 0) {}

QXDK_DEFINE_INST_CLASS_BASICS(CorrelationInst, CORRELATION)

Tensor* CorrelationInst::GetBufferInput(uint8_t slot) const {
  // `aux_slot_map` translates a slot into a position in the input list. A slot without an entry
  // gives nullptr, so callers must test the result before using it.
  auto it = aux_slot_map.find(slot);
  if (it == aux_slot_map.end()) return nullptr;
  return InputAt(it->second);
}

}  // namespace qxdk
