// PassModifyGroupConvolution: a convolution grouped in software whose channels per group miss the
// march's group alignments is made legal, first by widening cheap groups with zero channels (the
// producing and the consuming convolutions' parameters widen with them), then by merging adjacent
// groups into one with a block-diagonal weight.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "march/interface/compiler_options.h"
#include "pass/legalize/performance_advice.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Missing compiler options count as depthwise being off.
bool DepthwiseEnabled(const PassManager& pm) {
  return pm.compiler_options_ != nullptr && pm.compiler_options_->detailed_optimizations.at(kDepthwise).enabled != 0;
}

// Run, PaddingStep and MergeGroups' caller classify through this one helper, so they agree on
// which convolutions are grouped in software.
ConvKind KindOf(const PassManager& pm, const Inst& conv) {
  return pm.march_config_->GetConvKind(conv, DepthwiseEnabled(pm), true);
}

bool AdviceOn(const PassManager& pm) { return pm.compiler_options_ != nullptr && pm.compiler_options_->advice_us != 0; }

// The cycles are only ever compared by the advice, so they are not estimated without it.
uint64_t CyclesIfAdvised(const PassManager& pm, const Inst& inst) {
  if (!AdviceOn(pm)) return 0;
  return pm.march_config_->EvaluateInstPerformance(inst)->cost;
}

// Does nothing without advice, so the placeholder 0 from CyclesIfAdvised never reaches the printed
// text as a cycle count.
void Advise(const PassManager& pm, const Inst& inst, uint64_t old_cycles, const std::string& text) {
  if (!AdviceOn(pm)) return;
  PrintPerformanceAdvice(*pm.march_config_, *pm.compiler_options_, inst, old_cycles, text);
}

// An ungrouped convolution keeps both per-group fields at 0, so its count comes from the feature's
// channels instead. A nonzero field there means some step set group_number to 1 without clearing
// them, and ends in an internal error.
uint32_t InputChannelsPerGroup(const ConvInst& conv) {
  if (conv.group_number != 1) return conv.group_input_channel;
  if (conv.group_input_channel != 0) {
    QXDK_INTERNAL_ERROR("input channel per group must be internally set to 0 for normal conv");
  }
  if (conv.group_output_channel != 0) {
    QXDK_INTERNAL_ERROR("output channel per group must be internally set to 0 for normal conv");
  }
  return conv.inputs.at(0)->GetRealDim().c;
}

// An alignment of 0 means no constraint, and testing for it first also avoids a modulo by zero.
// With 6 input channels per group and an alignment of 4, 6 % 4 is 2, so the convolution is
// misaligned.
bool IsMisaligned(const PassManager& pm, const ConvInst& conv) {
  const uint32_t e = pm.march_config_->GetGroupConvInputChannelAlignment(conv);
  const uint32_t f = pm.march_config_->GetGroupConvOutputChannelAlignment(conv);
  const uint32_t ci = InputChannelsPerGroup(conv);
  const uint32_t co = conv.GetChannelPerGroup(false).first;
  return (e != 0 && ci % e != 0) || (f != 0 && co % f != 0);
}

// `data` read as outer x groups x old x inner becomes outer x groups x new x inner, each group's
// old entries followed by `filler`.
template <typename T>
std::vector<T> PadGroups(const std::vector<T>& data, size_t outer, size_t groups, size_t old_count, size_t new_count,
                         size_t inner, T filler) {
  // Shrinking is refused, and the data must fill the stated shape exactly, since the block offsets
  // below rely on it. For example {1,2,3,4} with outer 1, 2 groups, 2 to 3 entries, inner 1 and
  // filler 0 becomes {1,2,0,3,4,0}.
  if (new_count < old_count) QXDK_INTERNAL_ERROR();
  if (data.size() != outer * groups * old_count * inner) QXDK_INTERNAL_ERROR();
  std::vector<T> out;
  out.reserve(outer * groups * new_count * inner);
  const size_t old_block = old_count * inner;
  for (size_t b = 0; b < outer * groups; ++b) {
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(b * old_block),
               data.begin() + static_cast<std::ptrdiff_t>((b + 1) * old_block));
    out.insert(out.end(), (new_count - old_count) * inner, filler);
  }
  return out;
}

// Pads the shift vector of `t` (of `old_c` channels before the change) from c0 to p per group:
// per-channel shifts group-wise with the first as filler, otherwise the first shift for all.
void PadShifts(Tensor& t, uint32_t old_c, uint32_t c0, uint32_t p) {
  std::vector<int8_t>& shifts = t.attributes->shifts;
  // Copied by value, because the vector it comes from is replaced below.
  const int8_t first = shifts.empty() ? 0 : shifts[0];
  if (t.attributes->per_channel_quanti && shifts.size() == old_c && old_c % c0 == 0) {
    shifts = PadGroups(shifts, 1, old_c / c0, c0, p, 1, first);
  } else {
    t.SetShift(first);
  }
}

template <typename T>
void PadDataAlongN(Tensor& t, uint32_t groups, uint32_t c0, uint32_t p, size_t inner) {
  t.SetData(PadGroups(t.GetData<T>(), 1, groups, c0, p, inner, T{0}));
}

// The producer's weight or bias: n goes from k x c0 to k x p.
void PadProducerParameter(Tensor& t, uint32_t c0, uint32_t p) {
  // The old dimensions are read before SetRealDim overwrites them, since the group count, the
  // block size and the shift padding depend on the old n. With n 6, c0 3 and p 4 there are 2
  // groups and n becomes 8; the added kernels or bias entries are zero.
  const T4<uint32_t> d = t.GetRealDim();
  const uint32_t groups = DivExactly(d.n, c0);
  const size_t inner = static_cast<size_t>(d.h) * d.w * d.c;
  const uint32_t type = t.GetElementType();
  t.name += "_n" + std::to_string(c0) + "_to_n" + std::to_string(p);
  t.SetRealDim({groups * p, d.h, d.w, d.c});
  PadShifts(t, d.n, c0, p);
  if (type == ELEMENT_TYPE_INT8) {
    PadDataAlongN<int8_t>(t, groups, c0, p, inner);
  } else if (type == ELEMENT_TYPE_INT32) {
    PadDataAlongN<int32_t>(t, groups, c0, p, inner);
  } else if (type == ELEMENT_TYPE_INT64) {
    PadDataAlongN<int64_t>(t, groups, c0, p, inner);
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

template <typename T>
void PadQuantiVector(std::vector<T>& v, uint32_t c0, uint32_t p) {
  // A vector whose length is not a multiple of c0 does not hold values per unit of c0 channels and
  // stays as it is. Otherwise the added channels take the first entry.
  if (v.empty() || v.size() % c0 != 0) return;
  v = PadGroups(v, 1, v.size() / c0, c0, p, 1, v[0]);
}

void PadSQuantiParam(ConvInst& conv, uint32_t c0, uint32_t p) {
  if (conv.sq_param == nullptr) return;
  // The vectors below are edited in place, so the parameters must belong to this convolution alone
  // first.
  conv.UnshareSQuantiParam();
  kernel::SQuantiParam& q = *conv.sq_param;
  PadQuantiVector(q.accu_right_shift, c0, p);
  PadQuantiVector(q.output_scale, c0, p);
  PadQuantiVector(q.output_right_shift, c0, p);
  PadQuantiVector(q.sumin_scale, c0, p);
  PadQuantiVector(q.sumin_left_shift, c0, p);
  PadQuantiVector(q.bias_left_shift, c0, p);
  PadQuantiVector(q.input_scale, c0, p);
  PadQuantiVector(q.input_left_shift, c0, p);
}

struct Requirements {
  std::map<uint32_t, uint32_t> alignment_by_channels;  // channels per group -> required alignment
};

void AddRequirement(std::map<Tensor*, Requirements, TensorIdLess>& map, Tensor* t, uint32_t channels,
                    uint32_t alignment) {
  auto& by_channels = map[t].alignment_by_channels;
  auto [it, inserted] = by_channels.emplace(channels, alignment);
  // Convolutions that see the tensor with the same channels per group must all be satisfied at
  // once, so alignments 4 and 6 combine to 12.
  if (!inserted) it->second = std::lcm(it->second, alignment);
}

// Input `index` of `conv` as a tensor no other instruction reads: a parameter shared with an
// instruction that keeps its channels (the two convolutions of a minimum share one weight) is
// widened in a copy of its own, which takes its place in `conv` alone.
Tensor& OwnParameter(ConvInst& conv, size_t index,
                     const std::unordered_map<const Tensor*, std::vector<Inst*>>& readers) {
  // The shared_ptr copy keeps the old parameter alive while ReplaceInput drops it from the
  // convolution. `readers` is not updated after a clone, so a clone made earlier is not found
  // there and counts as unshared, which lets a later call widen it directly.
  const std::shared_ptr<Tensor> parameter = conv.inputs.at(index);
  const auto it = readers.find(parameter.get());
  const bool shared = it != readers.end() && std::any_of(it->second.begin(), it->second.end(),
                                                         [&](const Inst* reader) { return reader != &conv; });
  if (!shared) return *parameter;
  std::shared_ptr<Tensor> own = parameter->Clone();
  own->DetachFromParent();
  conv.ReplaceInput(parameter.get(), own);
  return *own;
}

// A reader of the tensor being widened, with its cycles and group count recorded before any shape
// changes.
struct Consumer {
  ConvInst* conv;
  uint64_t cycles;
  uint32_t group;
};

// Widens one feature tensor from c0 to p channels per unit, together with the parameters of its
// one producer and of its readers. The plain returns all come before the first modification, so a
// tensor that is turned down is left untouched for MergingStep; past them, a broken expectation is
// an internal error.
void PadTensor(PassManager& pm, Tensor* t, const Requirements& req, const std::set<Tensor*>& conv_inputs,
               const std::unordered_map<const Tensor*, std::vector<Inst*>>& readers,
               const std::unordered_map<const Tensor*, std::vector<Inst*>>& writers) {
  const auto& pairs = req.alignment_by_channels;
  // The map is sorted by channels per group, so its first entry is the smallest count, which
  // serves as the unit to pad.
  const uint32_t c0 = pairs.begin()->first;
  const uint32_t a0 = pairs.begin()->second;
  if (c0 == 0) QXDK_INTERNAL_ERROR();
  const uint32_t p = AlignCeil(c0, a0);
  // Each larger group must consist of whole units and be aligned once they are widened. With 3
  // channels needing 4 and 6 needing 8, c0 is 3 and p is 4; the group of 6 becomes 2 * 4 = 8,
  // which fits.
  for (const auto& [ci, ai] : pairs) {
    if (ci % c0 != 0 || (ci / c0) * p % ai != 0) return;
  }
  const uint32_t old_c = t->GetRealDim().c;
  const uint32_t k = DivExactly(old_c, c0);
  const uint32_t ch_new = k * p;
  if (conv_inputs.count(t) != 0 && ch_new > pm.march_config_->conv_config.max_group_input_channels) return;
  uint32_t recommended = 2;
  uint64_t merge_size = 0;
  // Sums, over the misaligned counts, how many groups merging would have to join: 3 channels with
  // alignment 4 give lcm 12, so 4 groups.
  for (const auto& [ci, ai] : pairs) {
    recommended = std::max(recommended, ai);
    if (ci % ai != 0) merge_size += std::lcm(ci, ai) / ci;
  }
  // Widening must at most double the channels and stay below the merged size. 3 channels to 4
  // passes (4 <= 6 and 4 < 12), while 1 to 4 fails the first test and 2 to 4 the second (4 < 2 * 2
  // is false). If nothing is misaligned, merge_size is 0 and the function returns here.
  if (!(p <= 2 * c0 && p < merge_size * c0)) return;

  std::vector<Consumer> consumers;
  if (auto it = readers.find(t); it != readers.end()) {
    for (Inst* reader : it->second) {
      // PaddingStep marks the features of other instruction types as fixed, so only convolutions
      // can read a tensor that gets this far.
      if (reader->GetType() != CONV) QXDK_INTERNAL_ERROR();
      auto* conv = dynamic_cast<ConvInst*>(reader);
      if (conv == nullptr) QXDK_INTERNAL_ERROR();
      consumers.push_back({conv, CyclesIfAdvised(pm, *conv), conv->GetGroupNumber()});
    }
  }
  // Ordering by instruction id fixes the order in which weights change and advice is printed.
  std::sort(consumers.begin(), consumers.end(),
            [](const Consumer& a, const Consumer& b) { return a.conv->id < b.conv->id; });

  auto wit = writers.find(t);
  if (wit == writers.end() || wit->second.size() != 1) QXDK_INTERNAL_ERROR();
  Inst* writer = wit->second[0];
  if (writer->GetType() != CONV) QXDK_INTERNAL_ERROR();
  auto* producer = dynamic_cast<ConvInst*>(writer);
  // A producer with a sum input cannot occur, because PaddingStep fixes its output; widening that
  // output alone would leave it out of step with the sum input.
  if (producer == nullptr || producer->GetSuminInput() != nullptr) QXDK_INTERNAL_ERROR();
  const uint64_t producer_cycles = CyclesIfAdvised(pm, *producer);
  // Taken before any dimension changes; the new count per group is derived from it below.
  const uint32_t old_out_per_group = producer->GetChannelPerGroup(true).first;
  if (old_out_per_group % c0 != 0) QXDK_INTERNAL_ERROR("A conv's group must contain a few old units");
  const uint32_t producer_groups = producer->GetGroupNumber();

  // Output channels correspond to the n dimension of the weight and of the optional bias, so both
  // grow along n.
  PadProducerParameter(OwnParameter(*producer, 1, readers), c0, p);
  if (producer->inputs.size() > 2 && producer->inputs[2] != nullptr) {
    PadProducerParameter(OwnParameter(*producer, 2, readers), c0, p);
  }
  PadSQuantiParam(*producer, c0, p);

  const T4<uint32_t> td = t->GetRealDim();
  t->SetRealDim({td.n, td.h, td.w, ch_new});
  PadShifts(*t, old_c, c0, p);
  t->name += "_c" + std::to_string(c0) + "_to_c" + std::to_string(p);

  // A producer group may span several units: with 6 old channels, c0 3 and p 4, it becomes 2 * 4 =
  // 8.
  const uint32_t q = old_out_per_group / c0 * p;
  if (q == 0) QXDK_INTERNAL_ERROR("output_c_per_group must be positive");
  if (producer->group_number != 1) {
    producer->group_output_channel = q;
    producer->Validate(true);
  } else {
    // Called only for its check that an ungrouped producer still has zero per-group fields; the
    // result is dropped.
    InputChannelsPerGroup(*producer);
    if (q != producer->outputs.at(0)->GetRealDim().c) {
      QXDK_INTERNAL_ERROR("the updated output_c_per_group should equal to output c");
    }
  }
  const std::string tail = ", recommend multiples of " + std::to_string(recommended);
  Advise(pm, *producer, producer_cycles,
         "output channels per group is " + std::to_string(old_c / producer_groups) + tail);

  for (const Consumer& consumer : consumers) {
    Tensor& w = OwnParameter(*consumer.conv, 1, readers);
    if (w.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> wd = w.GetRealDim();
    // The readers keep their number of kernels and grow along c, with zeros at the added channels.
    // An ungrouped reader's weight spans all units of the tensor, a grouped one only those of its
    // own group.
    const uint32_t groups = DivExactly(wd.c, c0);
    std::vector<int8_t> data =
        PadGroups(w.GetData<int8_t>(), static_cast<size_t>(wd.n) * wd.h * wd.w, groups, c0, p, 1, int8_t{0});
    w.SetRealDim({wd.n, wd.h, wd.w, groups * p});
    w.SetData(std::move(data));
    w.name += "_c" + std::to_string(c0) + "_to_c" + std::to_string(p);
    // Passes back the group count recorded before widening, now that the feature and the weight
    // have their new channels.
    consumer.conv->SetGroupNumber(consumer.group);
    Advise(pm, *consumer.conv, consumer.cycles,
           "input channels per group is " + std::to_string(old_c / consumer.group) + tail);
  }
  ++pm.num_changes_;
}

// Scans the whole list first and pads afterwards, since any instruction, even the last, can fix a
// tensor's width or add a requirement to it.
void PaddingStep(PassManager& pm) {
  if (pm.DetermineConvKinds()) ++pm.num_changes_;
  const MarchConfig& march = *pm.march_config_;
  // Ordered by tensor id rather than by address, so the padding order does not vary between runs.
  std::map<Tensor*, Requirements, TensorIdLess> requirements;
  std::set<Tensor*> fixed;
  std::set<Tensor*> conv_inputs;
  // Lookups only: who reads and who writes each tensor, in list order.
  std::unordered_map<const Tensor*, std::vector<Inst*>> readers;
  std::unordered_map<const Tensor*, std::vector<Inst*>> writers;
  for (const auto& inst : pm.insts_) {
    for (const auto& in : inst->inputs) {
      if (in != nullptr) readers[in.get()].push_back(inst.get());
    }
    for (const auto& out : inst->outputs) {
      if (out != nullptr) writers[out.get()].push_back(inst.get());
    }
    // Starts as true so that an instruction fixes the width of its features unless a case below
    // clears it. Only software-grouped, normal and fully connected convolutions do, as their
    // weights can be widened along with the feature.
    bool own_features_fixed = true;
    if (inst->GetType() == CONV) {
      auto* conv = dynamic_cast<ConvInst*>(inst.get());
      if (conv == nullptr) QXDK_INTERNAL_ERROR();
      Tensor* feature = conv->inputs.at(0).get();
      if (feature->GetElementType() == ELEMENT_TYPE_INT16 ||
          conv->inputs.at(1)->GetElementType() == ELEMENT_TYPE_INT16) {
        // One 16-bit convolution postpones widening for the whole model: padding runs only after
        // the scan, so no tensor has been changed yet. Run still goes on to MergingStep.
        ++pm.num_postponed_changes_;
        return;
      }
      if (Tensor* sumin = conv->GetSuminInput(); sumin != nullptr) {
        // The sum input is added to the output, so neither may change its channels without the
        // other.
        fixed.insert(sumin);
        fixed.insert(conv->outputs.at(0).get());
      }
      const ConvKind kind = KindOf(pm, *conv);
      switch (kind) {
        case ConvKind::DEPTHWISE:
        case ConvKind::GROUP_BY_HW:
          conv_inputs.insert(feature);
          break;
        case ConvKind::GROUP_BY_SW: {
          const uint32_t g = conv->GetGroupNumber();
          Tensor* output = conv->outputs.at(0).get();
          // A convolution merged before whose last group is short (its groups span more channels
          // than its feature holds) has no whole groups to widen: its features stay as they are.
          if (feature->GetRealDim().c != g * InputChannelsPerGroup(*conv) ||
              output->GetRealDim().c != g * conv->GetChannelPerGroup(false).first) {
            // For example, 3 groups of 3 channels merged in pairs give 2 groups of 6, which span
            // 12 channels over a feature of 9. Leaving own_features_fixed true keeps both features
            // at their width.
            conv_inputs.insert(feature);
            break;
          }
          AddRequirement(requirements, feature, feature->GetRealDim().c / g,
                         march.GetGroupConvInputChannelAlignment(*conv));
          AddRequirement(requirements, output, output->GetRealDim().c / g,
                         march.GetGroupConvOutputChannelAlignment(*conv));
          conv_inputs.insert(feature);
          own_features_fixed = false;
          break;
        }
        // Adds no requirement of its own, but its feature is still held to
        // max_group_input_channels when another convolution asks for widening.
        case ConvKind::NORMAL:
          conv_inputs.insert(feature);
          own_features_fixed = false;
          break;
        // Its feature is not entered in conv_inputs, so that channel limit does not apply on its
        // account.
        case ConvKind::FULLY_CONNECTED:
          own_features_fixed = false;
          break;
        default:
          QXDK_UNREACHABLE("invalid conv type");
      }
    }
    for (const auto* list : {&inst->inputs, &inst->outputs}) {
      for (const auto& t : *list) {
        if (t == nullptr || !t->IsFeature()) continue;
        // Model inputs and outputs keep their shape whatever instruction uses them.
        if (own_features_fixed || t->IsModelInput() || t->IsModelOutput()) fixed.insert(t.get());
      }
    }
  }
  // One fixing use outweighs any number of requirements; such a tensor keeps its width and its
  // convolutions are left to merging.
  for (const auto& [t, req] : requirements) {
    if (fixed.count(t) != 0) continue;
    PadTensor(pm, t, req, conv_inputs, readers, writers);
  }
}

// "a", or "a & b" when b differs from a.
std::string JoinDistinct(const std::vector<std::string>& values) {
  if (values.size() >= 3) QXDK_INTERNAL_ERROR("cannot correctly handle 3+ elements");
  if (values.empty()) return "";
  if (values.size() == 1 || values[1] == values[0]) return values[0];
  return values[0] + " & " + values[1];
}

// Joins m neighbouring groups by rewriting only the convolution's weight and group counts. The
// features keep their shape, so neighbouring instructions are unaffected.
void MergeGroups(PassManager& pm, ConvInst& conv) {
  const MarchConfig& march = *pm.march_config_;
  if (march.SupportsGroupByHw(conv)) {
    QXDK_INTERNAL_ERROR("group conv supported by hardware should be correctly set as GROUP_BY_HW");
  }
  const uint64_t cycles = CyclesIfAdvised(pm, conv);
  const uint32_t g = conv.GetGroupNumber();
  // The convolution's own counts per group: one merged before may have a short last group, whose
  // missing channels its weight holds as zero kernels.
  const uint32_t ci = InputChannelsPerGroup(conv);
  const uint32_t co = conv.GetChannelPerGroup(false).first;
  const uint32_t e = march.GetGroupConvInputChannelAlignment(conv);
  const uint32_t f = march.GetGroupConvOutputChannelAlignment(conv);
  // Finds the smallest number of groups whose joint input and output channels are both aligned.
  // With ci 3, co 2, e 4, f 8 and g 6: l1 is 12, l2 is 12 / 3 * 2 = 8, l3 is 8 and m is 4.
  const uint64_t l1 = e == 0 ? 0 : std::lcm<uint64_t>(ci, e);
  const uint64_t l2 = l1 / ci * co;
  const uint64_t l3 = f == 0 ? 0 : std::lcm<uint64_t>(l2, f);
  // Capping at g yields a single group, that is, an ungrouped convolution. Channels that are
  // already aligned give m = 1, which keeps the group count and is not counted as a change.
  const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(g, l3 / co));
  if (m == 0) QXDK_INTERNAL_ERROR("group_number_to_be_merged must be positive");
  if (m > conv.group_number) QXDK_INTERNAL_ERROR("not enough group for merging");
  // Rounded up: 6 groups joined by 4 give 2, the second holding only 2 old groups.
  const uint32_t merged_groups = (g + m - 1) / m;
  if (m != 1) ++pm.num_changes_;

  const std::shared_ptr<Tensor> weight = conv.inputs.at(1);
  if (weight->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> wd = weight->GetRealDim();
  const std::vector<int8_t>& old_data = weight->GetData<int8_t>();
  // Built in a clone, so another instruction that reads the same weight keeps the old one.
  std::shared_ptr<Tensor> merged = weight->Clone();
  merged->DetachFromParent();
  merged->name = "padded_" + weight->name;
  const T4<uint32_t> md{merged_groups * m * co, wd.h, wd.w, m * ci};
  // Starts as zeros, so entries outside the diagonal blocks keep the joined groups from mixing
  // their channels.
  std::vector<int8_t> data(static_cast<size_t>(md.n) * md.h * md.w * md.c, 0);
  const size_t hw = static_cast<size_t>(wd.h) * wd.w;
  for (uint32_t j = 0; j < merged_groups; ++j) {
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t old_group = j * m + k;
      // The last merged group may run past the old kernels; its remaining rows stay zero. In the
      // example n grows from 12 to 16.
      if (static_cast<uint64_t>(old_group) * co >= wd.n) break;
      for (uint32_t r = old_group * co; r < old_group * co + co; ++r) {
        for (size_t s = 0; s < hw; ++s) {
          // A kernel keeps its row index r, because j * m + k is its old group number; only its
          // channels move, by k * ci. With ci 3, the second old group of a merged one lands in
          // channels 3 to 5.
          const int8_t* from = &old_data[(r * hw + s) * wd.c];
          std::copy(from, from + ci, &data[(r * hw + s) * md.c + k * ci]);
        }
      }
    }
  }
  merged->SetRealDim(md);
  merged->SetData(std::move(data));
  std::vector<int8_t>& shifts = merged->attributes->shifts;
  // Per-kernel shifts grow with n, the added zero kernels taking the first shift; a single shared
  // shift needs no change.
  if (shifts.size() > 1) shifts.resize(md.n, shifts[0]);
  conv.ReplaceInput(weight.get(), merged);

  conv.group_number = merged_groups;
  // An ungrouped convolution must carry zeros here, which InputChannelsPerGroup enforces.
  if (merged_groups == 1) {
    conv.group_input_channel = 0;
    conv.group_output_channel = 0;
  } else {
    // These are the counts of a full group, even if the last one is short; PaddingStep recognises
    // that case by comparing them with the feature's channels.
    conv.group_input_channel = ci * m;
    conv.group_output_channel = co * m;
  }
  conv.Validate(true);

  std::vector<std::string> labels, counts, alignments;
  // ci and co still hold the counts from before the merge, which are the ones the advice is about.
  if (e != 0 && ci % e != 0) {
    labels.push_back("input");
    counts.push_back(std::to_string(ci));
    alignments.push_back(std::to_string(e));
  }
  if (f != 0 && co % f != 0) {
    labels.push_back("output");
    counts.push_back(std::to_string(co));
    alignments.push_back(std::to_string(f));
  }
  Advise(pm, conv, cycles,
         JoinDistinct(labels) + " channels per group is " + JoinDistinct(counts) + ", recommend multiples of " +
             JoinDistinct(alignments));
}

// Runs after PaddingStep, so a convolution whose channels were widened there is judged by its new
// counts and comes out with m = 1 if they are now aligned.
void MergingStep(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv == nullptr) QXDK_INTERNAL_ERROR();
    if (!conv->inputs.at(1)->IsWeight()) QXDK_INTERNAL_ERROR();
    if (KindOf(pm, *conv) != ConvKind::GROUP_BY_SW) continue;
    MergeGroups(pm, *conv);
  }
}

}  // namespace

// The loop only looks for a trigger. The first misaligned software-grouped convolution starts both
// steps, which walk the whole list themselves, hence the return; without one the graph is left as
// it is.
void PassModifyGroupConvolution::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
    if (conv == nullptr || KindOf(pm, *conv) != ConvKind::GROUP_BY_SW) continue;
    if (IsMisaligned(pm, *conv)) {
      PaddingStep(pm);
      MergingStep(pm);
      return;
    }
  }
}

}  // namespace qxdk::pass
