// PassPreProcessChannelMax and its steps: channel-max outputs are marked, grouped outputs take
// the unit's layout, output types are made legal, what the march cannot do natively is
// decomposed, and second-generation model outputs may be run-length encoded.
#include "pass/legalize/channel_max_preprocess.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/softmax_builders.h"
#include "pass/graph/wide_channel_max.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Runs a fixed series of steps over the instruction list, with Run at the end setting their order
// by generation. Most steps rebuild the list and swap it in, appending helper instructions around
// a channel maximum so that execution order holds; others only edit tensors and attributes in
// place. The steps talk through tensor marks such as channel_max_output and hw_layout_formatted,
// and through the group number, so one step's result decides what the next one touches. Inserted
// instructions point back to the originating layer, and each change is counted.
constexpr uint32_t kChannelsPerGroup = 64;
constexpr int32_t kAxisC = 3;

// For the steps that take a pointer and can be called on their own; they dereference it right
// after this check.
void RequireContext(const PassManager* pm) {
  if (pm == nullptr) QXDK_INTERNAL_ERROR("Invalid PassContext pointer.");
}

// Null means the instruction is no channel maximum and callers skip it. A CHANNEL_MAX type on an
// object of another class is an internal error instead, so it can't slip through as a skip.
ChannelMaxInst* AsChannelMax(Inst& inst) {
  if (inst.GetType() != CHANNEL_MAX) return nullptr;
  auto* channel_max = dynamic_cast<ChannelMaxInst*>(&inst);
  if (channel_max == nullptr) QXDK_INTERNAL_ERROR();
  return channel_max;
}

void RequireRoot(const Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// A copy of `t` that stands on its own.
std::shared_ptr<Tensor> DetachedClone(Tensor& t) {
  std::shared_ptr<Tensor> clone = t.Clone();
  clone->DetachFromParent();
  return clone;
}

// The one shift of a tensor whose shifts must all be equal.
int8_t UniformShift(const Tensor& t) {
  // The shifts are read from the root, since a view has its parent's. A tensor without shifts
  // counts as shift 0. Callers use this before changing a channel count, when a per-channel list
  // would no longer fit.
  if (!t.HasUniformShift()) QXDK_INTERNAL_ERROR("Tensor ", t.name, "'s shift are not all the same");
  const std::vector<int8_t>& shifts = t.GetParentOrSelf()->attributes->shifts;
  return shifts.empty() ? 0 : shifts[0];
}

// The data runs kernel by kernel, dims.n kernels of h * w * c entries. With shift 0 an entry of 1
// copies its input channel and an entry of 0 ignores it.
std::shared_ptr<Tensor> MakeInt8Weight(const std::string& name, const T4<uint32_t>& dims, std::vector<int8_t> data) {
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->SetData(std::move(data));
  weight->SetShift(0);
  return weight;
}

// An int32 bias of one entry per output channel, its dim vector mapped to N.
std::shared_ptr<Tensor> MakeInt32Bias(const std::string& name, std::vector<int32_t> data, int8_t shift) {
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(name);
  bias->SetRealDimMapper({0});
  bias->SetRealDimVector({static_cast<uint32_t>(data.size())});
  bias->SetData(std::move(data));
  bias->SetShift(shift);
  return bias;
}

// An empty list stays empty. Existing entries are kept and only the added ones take the first
// value: {3, 4} extended to 4 becomes {3, 4, 3, 3}. The size must not be below the current one, as
// resize would then drop entries.
template <typename T>
void ExtendWithFirst(std::vector<T>& values, size_t size) {
  if (!values.empty()) values.resize(size, values.front());
}

template <typename T>
void ExtendWithZero(std::vector<T>& values, size_t size) {
  if (!values.empty()) values.resize(size, T{0});
}

// Whether any Inst of `insts` reads `t`.
bool IsRead(const InstList& insts, const Tensor* t) {
  // Compares tensor addresses, so a reader that goes through another Tensor object, such as a
  // view, is not found.
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) {
      if (in.get() == t) return true;
    }
  }
  return false;
}

// ---- Grouped outputs ----

void ReshapeGroupedOutputs(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const bool first_generation = IsFirstGenerationMarch(march.march);
  for (const auto& inst : pm.insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    if (channel_max == nullptr || channel_max->group_number <= 1) continue;
    Tensor& old_output = *channel_max->OutputAt();
    // Marks tensors already reshaped, so a second run of the pass does not multiply their
    // dimensions again.
    if (old_output.attributes->hw_layout_formatted) continue;
    ++pm.num_changes_;
    std::shared_ptr<Tensor> output = DetachedClone(old_output);
    RequireRoot(*output);
    output->attributes->hw_layout_formatted = true;
    const uint32_t groups = channel_max->group_number;
    const T4<uint32_t> d = output->GetRealDim();
    if (d.c % groups != 0) QXDK_INTERNAL_ERROR("channelmax's output channel num is not a multiple of group num.");
    const int8_t shift = UniformShift(old_output);
    T4<uint32_t> dims;
    if (first_generation) {
      // The first generation stacks the groups along the height: 3 groups in {1, 10, 20, 6} become
      // {1, 30, 20, 2}.
      dims = {d.n, d.h * groups, d.w, d.c / groups};
    } else {
      // The second generation keeps the groups in the channels, with as many per group as the
      // march reports. The total may exceed the layer's channel count but not fall below it, or
      // results would be lost.
      const uint32_t channels = groups * march.GetChannelMaxOutputsPerGroup(*channel_max);
      if (channels < d.c) QXDK_INTERNAL_ERROR("channelmax's output channel num is incorrect.");
      dims = {d.n, d.h, d.w, channels};
    }
    output->SetRealDim(dims);
    // One shift replaces the list, because the channel count it was made for may have changed.
    // UniformShift has made sure that no channel's shift differs.
    output->attributes->shifts = {shift};
    const Tensor* old = &old_output;
    channel_max->SetOutput(output);
    // The channel maximum now writes the new tensor, so readers left on the old one would read
    // something nobody writes.
    for (const auto& reader : pm.insts_) reader->ReplaceInput(old, output);
  }
}

// ---- Output element types ----

void CastOutputTypes(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  InstList rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    // The instruction goes in before its casts, which read what it writes.
    rebuilt.push_back(inst);
    if (channel_max == nullptr) continue;
    const std::set<int32_t>& types = ChannelMaxElementTypes(march);
    if (types.empty()) QXDK_INTERNAL_ERROR("channelmax's output type is incorrect.");
    if (channel_max->GetOutputNumber() != 1) {
      QXDK_INTERNAL_ERROR("inst ", channel_max->name, " has ", channel_max->GetOutputNumber(), " outputs");
    }
    const std::shared_ptr<Tensor> output = channel_max->outputs[0];
    const uint32_t type = output->GetElementType();
    if (types.count(static_cast<int32_t>(type)) != 0) continue;
    ++pm.num_changes_;
    // With several legal types the choice of target would be open, as the cast below simply takes
    // the first of the set.
    if (types.size() != 1) QXDK_INTERNAL_ERROR("The number of channelmax's supported output types should be 1.");
    InstList casts = march.CreateElementTypeCast(static_cast<uint32_t>(*types.begin()), type, output);
    // The channel maximum is redirected to the input of the first cast, so the chain runs from a
    // legal type back to the type the layer asked for. An empty chain makes at() throw.
    const std::shared_ptr<Tensor> written = casts.at(0)->inputs.at(0);
    // This tensor sits between two instructions and must not keep the role of the layer's output.
    written->ResetFeatureType();
    channel_max->SetOutput(written);
    Inst* origin = OriginOf(*channel_max);
    for (auto& cast : casts) {
      cast->SetOriginalInst(origin);
      rebuilt.push_back(std::move(cast));
    }
  }
  pm.insts_ = std::move(rebuilt);
}

// ---- Run-length encoding ----

// The encoded form of a model output: marked as the RLE layer marks the outputs it delivers
// (stored encoded, of a length the data decide), with the encoder's header in front.
bool RleEncoded(const Tensor& t) { return t.attributes->special_output; }
void MarkRleEncoded(Tensor& t, uint32_t header_bytes) {
  t.attributes->special_output = true;
  t.attributes->rle_encoded = true;
  t.attributes->has_variable_output = true;
  t.attributes->header_size = header_bytes;
}

// Bytes of SRAM an encoded output of `channel_max` needs while it is written.
uint64_t RleBytesNeeded(const MarchConfig& march, const ChannelMaxInst& channel_max) {
  const T4<uint32_t>& in = channel_max.InputAt(0)->GetRealDim();
  const Tensor& out = *channel_max.OutputAt();
  const uint64_t e = out.GetElementBitSize() / 8;
  const bool int16 = out.GetElementType() == ELEMENT_TYPE_INT16;
  const bool v = march.march == kMarchV3E;
  uint32_t x = int16 ? 128 : 256;
  if (v) x /= 2;
  const uint64_t r = uint64_t{v ? 16u : 32u} * march.slice_height * march.slice_word;
  // Both shapes leave the batch size out: a covers the whole input and b a single channel of it,
  // each aligned to the unit passed to vol.
  const T4<uint32_t> a(1, in.h, in.w, in.c);
  const T4<uint32_t> b(1, in.h, in.w, 1);
  auto vol = [](const T4<uint32_t>& t, const T4<uint32_t>& unit) {
    // Aligns each dimension before multiplying: for an int8 index with x = 256, an input of 10 x
    // 300 x 20 counts as 10 x 512 x 20 = 102400 elements.
    return uint64_t{t.AlignCeil(unit).reduceMultiply()};
  };
  // Rounds up to a multiple of r: if r were 1000, 1001 bytes would take 2000 and 1000 would stay
  // 1000.
  auto up = [r](uint64_t bytes) { return (bytes + r - 1) / r * r; };
  if (channel_max.return_choice == ChannelMaxInst::INDEX_ONLY) {
    return up(vol(a, {1, 1, x, 1}) * e) + up(vol(b, {1, 1, x, 1}) * e);
  }
  if (channel_max.return_choice == ChannelMaxInst::VALUE_ONLY) {
    const uint32_t w = v ? 8 : 16;
    const uint32_t cv = int16 ? 4 : 8;
    const uint64_t p1 = vol(a, {1, 2, w, cv}) * e;
    const uint64_t p2 = vol(b, {1, 2, x, 1}) * e * (int16 ? 8 : 16);
    const uint64_t p3 = vol(b, {1, 1, x, 1}) * e;
    const uint64_t p4 = vol(b, {1, 2, w, 1}) * e * (int16 ? 4 : 8);
    // The parts are summed in pairs before rounding, unlike the index case above, where each part
    // is rounded alone.
    return up(p1 + p2) + up(p3 + p4);
  }
  // EncodeModelOutputs skips outputs with both index and value, so only the two choices above
  // arrive.
  QXDK_UNREACHABLE("new channel max return choice");
}

void EncodeModelOutputs(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const uint64_t budget = uint64_t{march.slice_num} * march.slice_height * march.slice_word * march.pe_num;
  for (const auto& inst : pm.insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    if (channel_max == nullptr || channel_max->return_choice == ChannelMaxInst::INDEX_AND_VALUE) continue;
    Tensor& output = *channel_max->OutputAt();
    if (output.attributes->region != kFeatureModelOutput) continue;
    // The test comes after the region check, so inner tensors may have more channels, while a
    // model output with several stops the compilation.
    if (output.GetRealDim().c != 1) {
      QXDK_INTERNAL_ERROR("Channelmax's output tensor ", output.name,
                          "'s channel num should be 1 since it will be encoded.");
    }
    // An output that another instruction also reads stays plain, since that reader would meet
    // encoded bytes.
    if (IsRead(pm.insts_, &output)) continue;
    // An output already marked is not counted again, but its size is still checked below.
    if (!RleEncoded(output)) {
      ++pm.num_changes_;
      RequireRoot(output);
      const int32_t kind = output.GetTensorType();
      if (kind != kTensorFeature && kind != kTensorLiteralFeature) QXDK_INTERNAL_ERROR();
      MarkRleEncoded(output, RleHeaderBytes(march));
    }
    if (RleBytesNeeded(march, *channel_max) > budget) {
      const char* what = channel_max->return_choice == ChannelMaxInst::INDEX_ONLY
                             ? " output (index) using RLE, the feature size is too big."
                             : " output (value) using RLE, the feature size is too big.";
      RefuseByRule(SupportRuleId::kRleChannelMaxSize, "ChannelMax layer ", OriginOf(*channel_max)->name, what);
    }
  }
}

// ---- Value-only fold ----

void FoldOne(ChannelMaxInst& channel_max, InstList& out) {
  const std::shared_ptr<Tensor> in = channel_max.inputs.at(0);
  const std::shared_ptr<Tensor> o = channel_max.outputs.at(0);
  const T4<uint32_t> d = in->GetRealDim();
  const T4<uint32_t> od = o->GetRealDim();
  // With width 5 and 100 channels, f2 is 5 wide with 2 channels, f3 is 3 wide with 4, f4 is 3 wide
  // with 8, and the unfolding returns to the 5 columns and one channel of o.
  const uint32_t w2 = (d.w + 1) / 2;
  const uint32_t f = d.w < 2 ? 2 : 4;
  // out already holds earlier instructions; this index marks where the ones built here begin, so
  // only they get the new origin.
  const size_t first = out.size();

  std::shared_ptr<Tensor> f2 = MakeInt8TensorWithShiftFrom(*o, "F2_", {od.n, od.h, od.w, 2});
  if (d.c <= kChannelsPerGroup) {
    out.push_back(MakeChannelMaxInst(in, f2));
  } else {
    const uint32_t k = AlignCeil(d.c, kChannelsPerGroup) / kChannelsPerGroup;
    std::shared_ptr<Tensor> maxima = MakeInt8TensorWithShiftFrom(*o, "F2_prev", {od.n, od.h, od.w, k});
    // The group maxima are input values passed on unchanged, so they carry the input's shift and
    // not the output's.
    maxima->SetShift(in->GetShifts().at(0));
    // The call may replace maxima by another tensor, so the second maximum below must be built
    // after it.
    for (auto& inst : LowerWideChannelMax(in, maxima)) out.push_back(std::move(inst));
    out.push_back(MakeChannelMaxInst(maxima, f2));
  }
  std::shared_ptr<Tensor> f3 = MakeInt8TensorWithShiftFrom(*o, "F3_", {od.n, od.h, w2, f});
  out.push_back(MakeFoldArgmaxResultInst(f2, f3));
  if (d.w < 2) {
    out.push_back(MakeRemoveIndexConv(f3, o, false));
  } else {
    // 8 channels are two halves of 4: the wide convolution puts the first column's value in
    // channel 0 and the second column's in channel 4, and the rest are zero padding for the
    // unfolding.
    std::shared_ptr<Tensor> f4 = MakeInt8TensorWithShiftFrom(*o, "F4_", {od.n, od.h, w2, 8});
    out.push_back(MakeRemoveIndexConv(f3, f4, true));
    out.push_back(MakeUnfoldWidthReshapeInst(f4, o));
  }
  RequireRoot(*o);
  // o is now written by a convolution or a reshape. Clearing the mark keeps it from being treated
  // as a channel maximum's output; Run marks the outputs of the new channel maxima afterwards.
  o->attributes->channel_max_output = false;
  Inst* origin = OriginOf(channel_max);
  for (size_t i = first; i < out.size(); ++i) out[i]->SetOriginalInst(origin);
}

// ---- Wide channel max ----

// Gives the producer `conv` of `in` cp output channels: zero kernels and biases of -128, so
// that the added channels never win the maximum.
void WidenProducer(ConvInst& conv, Tensor& in, uint32_t cp) {
  const T4<uint32_t> d = in.GetRealDim();
  // Copied before the shape changes, then extended so that the list, if there is one, has an entry
  // per channel again.
  std::vector<int8_t> shifts = in.GetParentOrSelf()->attributes->shifts;
  ExtendWithFirst(shifts, cp);
  in.SetRealDim({d.n, d.h, d.w, cp});
  in.GetParentOrSelf()->attributes->shifts = shifts;

  Tensor& w = *conv.GetWeightInputStrict();
  if (w.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> wd = w.GetRealDim();
  const size_t per_kernel = static_cast<size_t>(wd.h) * wd.w * wd.c;
  std::vector<int8_t> data = w.GetData<int8_t>();
  // Kernels are stored one after the other, so appending zeros adds whole kernels at the end and
  // leaves the first ones where they were.
  data.resize(per_kernel * cp, 0);
  auto weight = MakeInt8Weight(w.name + "_expanded_for_channelmax", {cp, wd.h, wd.w, wd.c}, std::move(data));
  std::vector<int8_t> weight_shifts = w.GetParentOrSelf()->attributes->shifts;
  ExtendWithFirst(weight_shifts, cp);
  weight->attributes->shifts = weight_shifts;
  // The convolution gets new weight and bias tensors; the old ones are left unchanged for whoever
  // else may hold them.
  conv.SetWeightInput(weight);

  Tensor& b = *conv.GetBiasInputStrict();
  if (b.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  std::vector<int32_t> values = b.GetData<int32_t>();
  values.resize(cp, -128);
  auto bias = MakeInt32Bias(b.name + "_expanded_for_channelmax", std::move(values), 0);
  std::vector<int8_t> bias_shifts = b.GetParentOrSelf()->attributes->shifts;
  ExtendWithFirst(bias_shifts, cp);
  bias->attributes->shifts = bias_shifts;
  conv.SetInput(2, bias);

  // Each per-channel list grows with the output channels. A list that is empty stays empty, so a
  // parameter the layer does not use does not appear here.
  if (conv.sq_param != nullptr) {
    kernel::SQuantiParam& p = *conv.sq_param;
    ExtendWithZero(p.accu_right_shift, cp);
    ExtendWithZero(p.output_scale, cp);
    ExtendWithZero(p.output_right_shift, cp);
    ExtendWithZero(p.sumin_scale, cp);
    ExtendWithZero(p.sumin_left_shift, cp);
    ExtendWithZero(p.bias_left_shift, cp);
    ExtendWithZero(p.input_scale, cp);
    ExtendWithZero(p.input_left_shift, cp);
  }
}

// A 1x1 convolution that copies `in` into cp channels, the added ones at -128.
std::shared_ptr<ConvInst> MakePaddingConv(const ChannelMaxInst& channel_max, Tensor& in, uint32_t cp) {
  const std::string name = channel_max.name + "_conv_for_pad";
  const int8_t s = UniformShift(in);
  const T4<uint32_t> d = in.GetRealDim();
  const uint32_t c = d.c;
  std::vector<int8_t> copy(static_cast<size_t>(cp) * c, 0);
  // Writes an identity matrix with cp rows of c entries: j / c is the row and j % c the column.
  // With c = 65 and cp = 66, row 65 matches no column and stays zero, so its output comes from the
  // bias alone.
  for (size_t j = 0; j < copy.size(); ++j) copy[j] = j / c == j % c ? 1 : 0;
  auto weight = MakeInt8Weight(name + "_weight", {cp, 1, 1, c}, std::move(copy));
  // Zeros for the copied channels, so their values pass through, and -128 for the added ones, the
  // lowest int8 value.
  std::vector<int32_t> values(c, 0);
  values.resize(cp, -128);
  auto bias = MakeInt32Bias(name + "_bias", std::move(values), s);
  std::shared_ptr<Tensor> output = DetachedClone(in);
  output->name = name + "_output";
  output->SetRealDim({d.n, d.h, d.w, cp});
  output->attributes->shifts = {s};
  output->ResetFeatureType();
  return MakeConvInst(name, in.shared_from_this(), weight, bias, nullptr, output, {1, 1}, {0, 0}, {1, 1}, 1);
}

void ExpandOne(PassManager& pm, ChannelMaxInst& channel_max, InstList& out) {
  ++pm.num_changes_;
  const std::shared_ptr<Tensor> in = channel_max.inputs.at(0);
  const uint32_t c = in->GetRealDim().c;
  // 130 channels give 3 groups, padded to 132 with 44 channels each; 128 channels give 2 groups of
  // 64 and no padding. A group can't exceed 64 channels, since g groups of 64 already cover c.
  const uint32_t g = AlignCeil(c, kChannelsPerGroup) / kChannelsPerGroup;
  const uint32_t cp = AlignCeil(c, g);
  Inst* origin = OriginOf(channel_max);
  if (cp > c) {
    Inst* producer = nullptr;
    // The whole list is searched for the instruction that writes this very tensor. If none does,
    // as for a model input, producer stays null and the padding convolution is used.
    for (const auto& inst : pm.insts_) {
      for (const auto& o : inst->outputs) {
        if (o == in) producer = inst.get();
      }
    }
    uint32_t readers = 0;
    // Counts reading instructions, not inputs: one that reads the tensor twice counts once.
    for (const auto& inst : pm.insts_) readers += IsRead({inst}, in.get()) ? 1 : 0;
    auto* conv = producer != nullptr && producer->GetType() == CONV ? dynamic_cast<ConvInst*>(producer) : nullptr;
    if (producer != nullptr && producer->GetType() == CONV && conv == nullptr) QXDK_INTERNAL_ERROR();
    // A model output widened in place would show the added channels to the user.
    const bool widen = conv != nullptr && conv->GetSuminInput() == nullptr && readers == 1 &&
                       conv->GetGroupNumber() == 1 && in->attributes->region != kFeatureModelOutput;
    // Widening the producer saves an instruction but changes the tensor for everybody, so it needs
    // a sole reader. A sum input would still have the old channel count, and a grouped
    // convolution's kernels don't see all input channels.
    if (widen) {
      WidenProducer(*conv, *in, cp);
    } else {
      std::shared_ptr<ConvInst> pad = MakePaddingConv(channel_max, *in, cp);
      pad->SetOriginalInst(origin);
      channel_max.SetFirstInput(pad->outputs[0]);
      // The padding goes into the list ahead of the channel maximum that reads it.
      out.push_back(std::move(pad));
    }
  }
  const std::shared_ptr<Tensor> o = channel_max.outputs.at(0);
  const T4<uint32_t> od = o->GetRealDim();
  const uint32_t cpg = cp / g;
  // The unit writes one result per group into this copy, and the post-processing step reduces them
  // to o, which stays the layer's output.
  std::shared_ptr<Tensor> grouped = DetachedClone(*o);
  grouped->ResetFeatureType();
  grouped->name = o->name + "_group" + std::to_string(g) + "_cpg" + std::to_string(cpg);
  const int8_t s = UniformShift(*grouped);
  channel_max.group_number = g;
  // One set of output channels per group. As the group number is now above 1,
  // ReshapeGroupedOutputs later moves the groups into the height.
  grouped->SetRealDim({od.n, od.h, od.w, g * od.c});
  grouped->attributes->shifts = {s};
  // Read through the instruction again, because its input is either the widened tensor or the
  // padding convolution's output.
  if (channel_max.InputAt(0)->GetRealDim().c != cp) {
    QXDK_INTERNAL_ERROR("Tensor ", channel_max.InputAt(0)->name, "is not padded correctly.");
  }
  channel_max.channel_per_group = cpg;
  channel_max.reserved = static_cast<int32_t>(g);
  channel_max.SetOutput(grouped);
  // Has to follow the clone and the reading of s above, since grouped keeps the shift that o had
  // before.
  o->attributes->shifts = {0};
  auto post = std::make_shared<ChannelMaxPostProcessInst>(channel_max.name + "_post_process",
                                                          std::vector<std::shared_ptr<Tensor>>{grouped},
                                                          std::vector<std::shared_ptr<Tensor>>{o});
  post->SetOutputKind();
  post->SetOriginalInst(origin);
  post->height_divisor = g;
  post->second_param = static_cast<int32_t>(cpg);
  out.push_back(channel_max.shared_from_this());
  out.push_back(std::move(post));
}

// ---- Split outputs ----

void SplitOne(PassManager& pm, ChannelMaxInst& channel_max, InstList& out) {
  ++pm.num_changes_;
  const std::shared_ptr<Tensor> o = channel_max.outputs.at(0);
  const int8_t s = o->GetShifts().at(0);
  std::shared_ptr<Tensor> both = DetachedClone(*o);
  both->ResetFeatureType();
  both->name = o->name + "_before_split";
  RequireRoot(*both);
  both->attributes->layout = LAYOUT_NHWC_16W2C;
  both->attributes->stage_flags[kLayoutDetermined] = true;
  channel_max.SetOutput(both);
  // The instruction now yields index and value together, even when the layer wants just one; the
  // split instruction that follows writes o from the pair.
  channel_max.return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  const T4<uint32_t> d = o->GetRealDim();
  both->SetRealDim({d.n, d.h, d.w, 2});
  both->attributes->shifts = {s};

  // Kernels 0 to 7 take (width position, channel) (0, 0), (0, 2), (1, 0), (1, 2), (0, 1), (0, 3),
  // (1, 1), (1, 3) of the 3 x 4 window.
  std::vector<int8_t> data(96, 0);
  // A kernel has 12 entries, so a position is 12 * kernel + 4 * width + channel: 42 = 36 + 4 + 2
  // is kernel 3, width position 1, channel 2. The first four kernels pick the even channels and
  // the last four the odd ones. The third width position stays zero in all of them.
  for (size_t i : {0, 14, 28, 42, 49, 63, 77, 91}) data[i] = 1;
  auto weight = MakeInt8Weight(channel_max.name + "_split_output_weight", {8, 1, 3, 4}, std::move(data));
  auto bias = MakeInt32Bias(channel_max.name + "_split_output_bias", std::vector<int32_t>(8, 0), 0);
  auto split = std::make_shared<SplitChannelMaxOutInst>(channel_max.name + "_split_output",
                                                        std::vector<std::shared_ptr<Tensor>>{both, weight, bias},
                                                        std::vector<std::shared_ptr<Tensor>>{o});
  split->SetOutputKind();
  split->SetOriginalInst(OriginOf(channel_max));
  // The marking loop in Run must come before this step. The copy above was taken while the mark
  // was set, so the channel maximum's new output keeps it while o loses it.
  if (!o->attributes->channel_max_output) QXDK_INTERNAL_ERROR("must be channel_max output before");
  RequireRoot(*o);
  o->attributes->channel_max_output = false;
  o->attributes->channel_max_split_output = true;
  // The split writes the index rows and then the value rows of each batch item one after the
  // other, and its store copies them byte for byte into the model output: a store of a piece of
  // the output would take the bytes at the piece's place in the output's own layout.
  o->attributes->unsplittable = true;
  out.push_back(channel_max.shared_from_this());
  out.push_back(std::move(split));
}

}  // namespace

// ---- The steps ----

std::shared_ptr<Inst> MakeRemoveIndexConv(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, bool wide) {
  // Builds a 1 x 1 convolution that keeps the odd channels, where the values sit, and drops the
  // indices. out must have at least cin / 2 channels, or in the wide form cin / 4 in each half,
  // since the ones are written without a bounds check of their own.
  const uint32_t cin = in->GetRealDim().c;
  if (cin % 2 != 0) QXDK_INTERNAL_ERROR("argmax result shape.c must be divided 2 after fold");
  const uint32_t k = out->GetRealDim().c;
  std::vector<int8_t> data(static_cast<size_t>(k) * cin, 0);
  if (!wide) {
    // For 2 input channels and one output channel, the single kernel is {0, 1}.
    for (uint32_t i = 0; i < cin / 2; ++i) data[static_cast<size_t>(i) * cin + 2 * i + 1] = 1;
  } else {
    // For 4 input and 8 output channels, kernel 0 takes channel 1 at entry 1 and kernel 4 takes
    // channel 3 at entry 19; the other six kernels are zero.
    for (uint32_t i = 0; i < cin / 4; ++i) {
      data[static_cast<size_t>(i) * cin + 4 * i + 1] = 1;
      data[static_cast<size_t>(k / 2 + i) * cin + 4 * i + 3] = 1;
    }
  }
  auto weight = MakeInt8Weight("W_" + out->name, {k, 1, 1, cin}, std::move(data));
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("B_" + out->name);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({k, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(k, 0));
  bias->SetShift(out->GetShifts().at(0));
  return MakeConvInst("REMOVE_INDEX_" + in->name + "_", in, weight, bias, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
}

void FoldValueOnlyChannelMax(PassManager* pm) {
  RequireContext(pm);
  if (!IsFirstGenerationMarch(pm->march_config_->march)) return;
  InstList rebuilt;
  rebuilt.reserve(pm->insts_.size());
  for (auto& inst : pm->insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    // FoldOne builds fresh channel maxima without groups or a class offset, so layers that have
    // either are left as they are rather than losing it.
    if (channel_max == nullptr || channel_max->return_choice != ChannelMaxInst::VALUE_ONLY ||
        channel_max->group_number != 1 || channel_max->class_offset != 0) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    ++pm->num_changes_;
    FoldOne(*channel_max, rebuilt);
  }
  pm->insts_ = std::move(rebuilt);
}

void DecomposeClassOffset(PassManager* pm) {
  RequireContext(pm);
  if (ChannelMaxAddsClassOffset(*pm->march_config_)) return;
  InstList rebuilt;
  rebuilt.reserve(pm->insts_.size());
  for (auto& inst : pm->insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    // Pushed before the addition, which reads its output. The entry is copied, not moved, because
    // inst is still used below.
    rebuilt.push_back(inst);
    if (channel_max == nullptr || channel_max->class_offset == 0) continue;
    ++pm->num_changes_;
    const int32_t offset = channel_max->class_offset;
    // Cleared so that the offset is applied once, by the addition, and a second run finds nothing
    // to do.
    channel_max->class_offset = 0;
    const std::shared_ptr<Tensor> o = channel_max->outputs.at(0);
    std::shared_ptr<Tensor> without = DetachedClone(*o);
    without->ResetFeatureType();
    without->name = o->name + "_without_class_offset";
    channel_max->SetOutput(without);

    const uint32_t type = o->GetElementType();
    auto constant = Tensor::CreateLiteral(o->name + "_class_offset_constant", type);
    const uint32_t c = o->GetRealDim().c;
    // The constant has the channel axis alone, so one row of c values serves all positions.
    constant->SetRealDimMapper({3});
    constant->SetRealDimVector({c});
    // Called for its check only: it stops on a tensor with differing shifts, and the list is then
    // copied as it is. Equal shifts on both addends and the result keep the addition a plain one.
    UniformShift(*o);
    constant->attributes->shifts = o->GetParentOrSelf()->attributes->shifts;
    // Only channel 0, the index, is offset.
    if (type == ELEMENT_TYPE_INT8) {
      // A constant of the output's type can't hold a larger offset; the cast below would change
      // 300 to 44.
      if (offset < -128 || offset > 127) QXDK_INTERNAL_ERROR(" ");
      std::vector<int8_t> data(c, 0);
      data[0] = static_cast<int8_t>(offset);
      constant->SetData(std::move(data));
    } else if (type == ELEMENT_TYPE_INT16) {
      if (offset < -32768 || offset > 32767) QXDK_INTERNAL_ERROR(" ");
      std::vector<int16_t> data(c, 0);
      data[0] = static_cast<int16_t>(offset);
      constant->SetData(std::move(data));
    } else {
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
    }
    auto add = MakeElementwiseInst(o->name + "_add_class_offset", ElementwiseInst::ADD, {without, constant}, o);
    add->SetOriginalInst(OriginOf(*channel_max));
    rebuilt.push_back(std::move(add));
  }
  pm->insts_ = std::move(rebuilt);
}

// The unit writes an index and its value side by side in blocks of two channels, which a model
// output laid out as NCHW planes or as NHWC pixels cannot hold: such an output is written by an
// index-only and a value-only channel max and a concatenation, as the merge of argmax and amax
// leaves it.
bool IsNativeModelOutput(const PassManager& pm, const Tensor& t) {
  // A negative index has to be ruled out before the conversion to size_t, which would turn it into
  // a huge number.
  if (!t.IsModelOutput() || t.GetOutputIndex() < 0) return false;
  const std::vector<uint32_t>& modes = pm.compiler_options_->output_native_mode;
  const auto index = static_cast<size_t>(t.GetOutputIndex());
  return index < modes.size() && (modes[index] == NCHW || modes[index] == NHWC);
}

void SplitIndexAndValue(PassManager* pm) {
  RequireContext(pm);
  InstList rebuilt;
  rebuilt.reserve(pm->insts_.size());
  // Stays complete during the loop, because entries are copied into rebuilt; the search for
  // readers depends on that.
  const InstList& insts = pm->insts_;
  for (const auto& inst : insts) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    if (channel_max == nullptr || channel_max->return_choice != ChannelMaxInst::INDEX_AND_VALUE) {
      rebuilt.push_back(inst);
      continue;
    }
    const std::shared_ptr<Tensor> o = channel_max->outputs.at(0);
    std::vector<Inst*> filters;
    bool other_reader = false;
    for (const auto& reader : insts) {
      if (!IsRead({reader}, o.get())) continue;
      // FILTER instructions are kept apart, since they can go on reading the pair as the unit
      // writes it. Any other reader forces the split.
      if (reader->GetType() == FILTER) {
        filters.push_back(reader.get());
      } else {
        other_reader = true;
      }
    }
    // The unit writes the index and the value of one group side by side; several groups in one
    // output it lays out in no order of the layer's channels.
    const uint32_t groups = std::max<uint32_t>(channel_max->group_number, 1);
    // Without another reader, a native output layout or several groups, the combined form stays.
    // An output that only filters read therefore passes unchanged.
    if (!other_reader && !IsNativeModelOutput(*pm, *o) && groups == 1) {
      rebuilt.push_back(inst);
      continue;
    }
    Inst* origin = OriginOf(*channel_max);
    const TensorAttributes& oa = *o->GetParentOrSelf()->attributes;
    const T4<uint32_t> d = o->GetRealDim();
    // Entry 0 belongs to the index and entry 1 to the value; a list with a single entry serves
    // both. The callers check that the list is not empty.
    auto one_of = [](const auto& values, size_t index) { return values[values.size() > index ? index : 0]; };
    // A result of `channels` channels in O's place, named O's name + `suffix`.
    auto result_like_o = [&](const std::string& suffix, uint32_t channels, size_t quanti_index) {
      std::shared_ptr<Tensor> result = DetachedClone(*o);
      result->ResetFeatureType();
      result->name = o->name + suffix;
      result->SetRealDim({d.n, d.h, d.w, channels});
      if (!oa.scales.empty()) result->attributes->scales = {one_of(oa.scales, quanti_index)};
      if (!oa.shifts.empty()) result->attributes->shifts = {one_of(oa.shifts, quanti_index)};
      return result;
    };
    auto part = [&](const std::string& suffix, int32_t choice, size_t quanti_index) {
      // Cloned so that both halves keep the layer's other settings, such as its group number, and
      // differ only in what they return.
      std::shared_ptr<Inst> copy = channel_max->Clone();
      copy->name = channel_max->name + suffix;
      copy->SetOriginalInst(origin);
      static_cast<ChannelMaxInst&>(*copy).return_choice = choice;
      copy->SetOutput(result_like_o(suffix, groups, quanti_index));
      return copy;
    };
    std::shared_ptr<Inst> index = part("_split_index", ChannelMaxInst::INDEX_ONLY, 0);
    std::shared_ptr<Inst> value = part("_split_value", ChannelMaxInst::VALUE_ONLY, 1);
    rebuilt.push_back(index);
    rebuilt.push_back(value);
    std::vector<std::shared_ptr<Tensor>> joined = {index->outputs[0], value->outputs[0]};
    if (groups > 1) {
      // Each group's index and then its value, group after group, as the layer lays them out.
      std::vector<std::shared_ptr<Tensor>> indices;
      std::vector<std::shared_ptr<Tensor>> values;
      for (uint32_t g = 0; g < groups; ++g) {
        const std::string group = "_g" + std::to_string(g);
        indices.push_back(result_like_o("_split_index" + group, 1, 0));
        values.push_back(result_like_o("_split_value" + group, 1, 1));
      }
      // One size per group, as each piece below has a single channel.
      const std::vector<int32_t> ones(groups, 1);
      for (const auto& [from, pieces] : {std::pair{index, indices}, std::pair{value, values}}) {
        auto split = MakeConcatSplitInst(from->name + "_by_group", kAxisC, {from->outputs[0]}, pieces, ones);
        split->SetOriginalInst(origin);
        rebuilt.push_back(std::move(split));
      }
      // The concatenation takes the pieces in this order: for two groups, index 0, value 0, index
      // 1, value 1.
      joined.clear();
      for (uint32_t g = 0; g < groups; ++g) {
        joined.push_back(indices[g]);
        joined.push_back(values[g]);
      }
    }
    auto concat = MakeConcatSplitInst(channel_max->name + "_concat_index_value", kAxisC, joined, {o}, {0});
    concat->SetOriginalInst(origin);
    rebuilt.push_back(concat);
    // The filters still need the combined form, so the original instruction is kept for them and
    // writes a copy, because o is now written by the concatenation. Without filters the original
    // leaves the list.
    if (!filters.empty()) {
      std::shared_ptr<Tensor> kept = DetachedClone(*o);
      kept->name = o->name + "_clone";
      channel_max->SetOutput(kept);
      for (Inst* filter : filters) filter->ReplaceInput(o.get(), kept);
      rebuilt.push_back(inst);
    }
  }
  pm->insts_ = std::move(rebuilt);
}

void ExpandWideChannelMax(PassManager* pm) {
  RequireContext(pm);
  if (!IsFirstGenerationMarch(pm->march_config_->march)) return;
  InstList rebuilt;
  rebuilt.reserve(pm->insts_.size());
  // Entries are copied rather than moved out: ExpandOne searches pm->insts_ for the producer and
  // the readers, and would meet null pointers in a list already emptied.
  for (const auto& inst : pm->insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    // An instruction that already has groups is not regrouped, which also keeps a second run from
    // expanding the same one.
    if (channel_max == nullptr || channel_max->group_number != 1 ||
        channel_max->InputAt(0)->GetRealDim().c <= kChannelsPerGroup) {
      rebuilt.push_back(inst);
      continue;
    }
    ExpandOne(*pm, *channel_max, rebuilt);
  }
  pm->insts_ = std::move(rebuilt);
}

void SplitChannelMaxOutputs(PassManager* pm) {
  RequireContext(pm);
  if (!IsFirstGenerationMarch(pm->march_config_->march)) return;
  InstList rebuilt;
  rebuilt.reserve(pm->insts_.size());
  for (const auto& inst : pm->insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    // Outputs that already hold the pair need no split. SplitOne sets the same choice on those it
    // handles, so a repeated run leaves them alone.
    if (channel_max == nullptr || channel_max->return_choice == ChannelMaxInst::INDEX_AND_VALUE) {
      rebuilt.push_back(inst);
      continue;
    }
    SplitOne(*pm, *channel_max, rebuilt);
  }
  pm->insts_ = std::move(rebuilt);
}

void PassPreProcessChannelMax::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const bool first_generation = IsFirstGenerationMarch(march.march);
  const bool second_generation = IsSecondGenerationMarch(march.march);
  // Comes before the marking loop, because it creates channel maxima whose outputs still need the
  // mark.
  if (first_generation) FoldValueOnlyChannelMax(&pm);
  for (const auto& inst : pm.insts_) {
    ChannelMaxInst* channel_max = AsChannelMax(*inst);
    if (channel_max == nullptr) continue;
    Tensor& output = *channel_max->OutputAt();
    if (output.attributes->channel_max_output) continue;
    ++pm.num_changes_;
    RequireRoot(output);
    output.attributes->channel_max_output = true;
  }
  // Comes before ReshapeGroupedOutputs, which reshapes the grouped outputs made here, and after
  // the marking, which the copied outputs inherit.
  if (first_generation) ExpandWideChannelMax(&pm);
  ReshapeGroupedOutputs(pm);
  if (first_generation) SplitChannelMaxOutputs(&pm);
  CastOutputTypes(pm);
  // Follows the casts, so the offset is added in the type the channel maximum itself writes.
  DecomposeClassOffset(&pm);
  if (second_generation) SplitIndexAndValue(&pm);
  // Runs last, because whether an output may be encoded depends on who reads it, and the steps
  // before can add readers.
  if (second_generation && pm.compiler_options_->channel_max_rle != 0) EncodeModelOutputs(pm);
}

}  // namespace qxdk::pass
