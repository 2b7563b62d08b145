// The second-generation layer group's flags, preparation, residency slots and tiling: which
// instructions it holds, the use counts and recorded alignments of its tensors, the inputs of large
// kernels, how far it can be cut and the region each tile produces in its outputs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_tile_helpers.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/layer_group/layer_group_trial_answers.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"
#include "march/march_config_common.h"

namespace qxdk {

using tile_detail::FindDefiners;
using tile_detail::kUnlimited;
using tile_detail::Min;

namespace {

void SetBit(uint8_t& byte, uint8_t bit, bool on) { byte = static_cast<uint8_t>(on ? (byte | bit) : (byte & ~bit)); }

// A RESHAPE of these modes changes the view of its data.
bool IsViewChangingReshape(const Inst& inst) {
  if (inst.GetType() != RESHAPE) return false;
  const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
  if (reshape == nullptr) QXDK_INTERNAL_ERROR();
  return reshape->reshape_mode_ == 11 || reshape->reshape_mode_ == 12;
}

// The SRAM bytes of the constant tensors an instruction touches, once per use.
uint64_t ConstantSramBytes(const Inst& inst) {
  uint64_t bytes = 0;
  for (const auto* operands : {&inst.inputs, &inst.outputs}) {
    for (const std::shared_ptr<Tensor>& tensor : *operands) {
      if (tensor->GetTensorType() != kTensorFeature && tensor->IsSramNeeded()) bytes += tensor->GetBypeSizeInSram();
    }
  }
  return bytes;
}

// Whether `inst` is a CONV or CONV3D whose kernel the march reads in more than one pass.
bool HasLargeKernel(const MarchConfig& march, const Inst& inst) {
  const int32_t type = inst.GetType();
  return (type == CONV && march.IsLargeConvKernel(inst)) || (type == CONV3D && march.IsLargeConv3dKernel(inst));
}

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool HasReducedAxes(const Tensor& tensor) {
  const T4<uint32_t>& axes = tensor.attributes->reduced_axes;
  return axes.n != 0 || axes.h != 0 || axes.w != 0 || axes.c != 0;
}

void CheckDimVectorSet(const Tensor& tensor) {
  if (tensor.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// The limit a large global pooling sets: the blocks of its output, with the axes the pooling
// reduces to 1 taken from its input when `from_input` holds. `not_feature` names an output that
// is not a feature.
T4<uint32_t> LargeGlobalPoolingBlocks(const Inst& inst, bool from_input, const char* not_feature) {
  if (inst.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& output = *inst.outputs[0];
  if (!output.IsFeature()) QXDK_INTERNAL_ERROR(not_feature);
  CheckDimVectorSet(output);
  T4<uint32_t> limit = TensorBlockCount(output);
  if (from_input) {
    if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> input_blocks = TensorBlockCount(*inst.inputs[0]);
    const T4<uint32_t>& dims = output.GetRealDim();
    for (uint32_t d = 0; d < 4; ++d) {
      if (dims.dim(d) == 1) limit.dim(d) = input_blocks.dim(d);
    }
  }
  return limit;
}

constexpr LayerGroup::status_t kOddSplittingNumber[4] = {
    LayerGroup::ODD_SPLITTING_NUMBER_N, LayerGroup::ODD_SPLITTING_NUMBER_H, LayerGroup::ODD_SPLITTING_NUMBER_W,
    LayerGroup::ODD_SPLITTING_NUMBER_C};

}  // namespace

// ---- Flags and preparation ----

void V31LayerGroup::ComputeFlags(const std::vector<std::shared_ptr<Inst>>&) {
  SetBit(flags2_, kLgFlag2AllSupported, true);
  SetBit(flags2_, kLgFlag2NoChangeView, true);
  if (insts_.empty()) {
    flags_ &= static_cast<uint8_t>(
        ~(kLgFlagDdrLayer | kLgFlagChangesView | kLgFlagMixedConcatSplit | kLgFlagMixedChangeView));
    flags2_ &= static_cast<uint8_t>(~(kLgFlag2TooLargeConstants | kLgFlag2Cleared | kLgFlag2BroadcastEligible));
    return;
  }
  SetBit(flags2_, kLgFlag2Cleared, false);
  const bool dual_units = march_config_->conv_config.module_num == 2;
  uint64_t views = 0;
  uint64_t changes = 0;
  uint64_t compatible = 0;
  uint64_t convs = 0;
  uint64_t constant_bytes = 0;
  for (const std::shared_ptr<Inst>& inst_ptr : insts_) {
    const Inst& inst = *inst_ptr;
    if (!inst.IsSupportedByMarch(*march_config_)) SetBit(flags2_, kLgFlag2AllSupported, false);
    const int32_t type = inst.GetType();
    if (inst.GetViewMode()) {
      ++views;
    } else if (inst.IsGlobalPooling()) {
      flags_ |= kLgFlagGlobalPooling;
    } else if (type == FILTER) {
      SetBit(flags2_, kLgFlag2MultipleFilter, (flags_ & kLgFlagNotSplittable) != 0);
      flags_ |= kLgFlagNotSplittable;
    } else if (type == CONV) {
      ++convs;
      if (dual_units && inst.GetOutputNumber() != 0 && TensorBlockCount(*inst.outputs[0]).c > 1) {
        SetBit(flags2_, kLgFlag2Cleared, true);
      }
    } else if (type == CHANGE_VIEW || type == TRANSPOSE || IsViewChangingReshape(inst)) {
      ++changes;
      SetBit(flags2_, kLgFlag2NoChangeView, false);
    } else if (type == CORRELATION || type == WARPING) {
      SetBit(flags2_, kLgFlag2NoChangeView, false);
    }
    if (HasDisjointWindows(inst)) ++compatible;
    constant_bytes += ConstantSramBytes(inst);
  }
  const uint64_t count = insts_.size();
  SetBit(flags_, kLgFlagDdrLayer, views > 0);
  SetBit(flags_, kLgFlagMixedConcatSplit, views > 0 && views != count);
  SetBit(flags_, kLgFlagChangesView, changes > 0);
  SetBit(flags_, kLgFlagMixedChangeView, changes > 0 && compatible != count);
  if (convs < 4) {
    SetBit(flags2_, kLgFlag2TooLargeConstants, false);
    SetBit(flags2_, kLgFlag2BroadcastEligible, false);
    if (convs == 0) return;
  } else {
    SetBit(flags2_, kLgFlag2TooLargeConstants, constant_bytes >= march_config_->GetSramByteSize());
    SetBit(flags2_, kLgFlag2BroadcastEligible, false);
  }
  const auto* conv = count == 1 ? dynamic_cast<const ConvInst*>(insts_[0].get()) : nullptr;
  // A convolution with a fast table is not spread over both modules: they would read the one
  // table from the same slices.
  if (conv != nullptr && conv->lut_attr == nullptr) {
    SetBit(flags2_, kLgFlag2BroadcastEligible, conv->GetGroupNumber() == 1 || conv->conv_type == ConvKind::DEPTHWISE);
  }
}

void V31LayerGroup::Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  ComputeFlags(all_insts);
  if (GetPrepareStatus() == SUCCESS) PrepareTensors(all_insts);
  SetPrefreeTensor(nullptr);
  SetKeepInSramTensor(nullptr);
  // Without a buffer width no tensor can take a buffer: the placeholders would stay unmade.
  if (march_config_->aux_limit != 0xFFFFFFFFu) CreateBufferPlaceholders();

  for (uint32_t i = first_index_; i < all_insts.size(); ++i) {
    const Inst& inst = *all_insts[i];
    const auto* conv = inst.GetType() == CONV ? dynamic_cast<const ConvInst*>(&inst) : nullptr;
    if (conv == nullptr) continue;
    const Tensor* linked = inst.FindLastKind45Input();
    const uint32_t from = conv->GetGroupNumber() < 2 ? 1 : 0;
    for (uint32_t j = from; j < inst.GetInputOutputNumber(); ++j) {
      const Tensor* t = inst.GetInputOutput(j);
      if (t != linked) ++conv_use_counts_[t];
    }
  }

  // Per tensor the alignment its tiles are rounded to when it differs from its own.
  for (const auto& [tensor, a] : march_config_->DetermineTensorAlignments(insts_)) {
    if (a == tensor->attributes->min_sram_layout_alignment) continue;
    extra_alignments_[tensor] = Max(tensor->attributes->min_loadstore_alignment, a);
  }
  for (const auto& [tensor, a] : CollectExtraTensorAlignments(*march_config_, insts_)) {
    const auto recorded = extra_alignments_.find(tensor);
    const T4<uint32_t> base =
        recorded != extra_alignments_.end() ? recorded->second : tensor->attributes->min_sram_layout_alignment;
    const T4<uint32_t> v = Max(base, a);
    if (v != tensor->attributes->stage_dim_a) extra_alignments_[tensor] = v;
  }
  own_extra_alignments_ = extra_alignments_;

  // What the later groups reading an output ask of it: kept in SRAM, it must already hold the
  // blocks their instructions read (a reorder into 2H x 16W x 8C blocks reads whole ones).
  later_read_alignments_.clear();
  for (const Tensor* output : output_tensors_) {
    std::vector<std::shared_ptr<Inst>> readers;
    for (size_t i = size_t{last_index_} + 1; i < all_insts.size(); ++i) {
      const std::vector<std::shared_ptr<Tensor>>& inputs = all_insts[i]->inputs;
      if (std::any_of(inputs.begin(), inputs.end(),
                      [&](const std::shared_ptr<Tensor>& t) { return t.get() == output; }))
        readers.push_back(all_insts[i]);
    }
    if (readers.empty()) continue;
    const TensorAlignmentMap asked = march_config_->DetermineTensorAlignments(readers);
    const auto it = asked.find(output);
    if (it == asked.end() || it->second == output->attributes->min_sram_layout_alignment) continue;
    later_read_alignments_[output] = Max(output->attributes->min_loadstore_alignment, it->second);
  }
  ApplyKeptOutputAlignments();
}

void V31LayerGroup::ApplyKeptOutputAlignments() {
  extra_alignments_ = own_extra_alignments_;
  for (const Tensor* kept : contained_tensors_) {
    const auto asked = later_read_alignments_.find(kept);
    if (asked == later_read_alignments_.end()) continue;
    const auto own = own_extra_alignments_.find(kept);
    const T4<uint32_t> base =
        own != own_extra_alignments_.end() ? own->second : kept->attributes->min_sram_layout_alignment;
    extra_alignments_[kept] = Max(base, asked->second);
  }
}

bool V31LayerGroup::IsGroupTensor(const Tensor* tensor, const layer_group_choices_t&) const {
  return tensor->IsFeature() && fixed_tensors_.count(tensor) != 0;
}

void V31LayerGroup::SetPrefreeTensor(const Tensor* tensor) {
  LayerGroup::SetPrefreeTensor(tensor);
  if (load_buffer_tensor_ != nullptr) {
    if (load_buffer_list_.empty()) QXDK_INTERNAL_ERROR();
    nonresident_tensors_.push_back(load_buffer_tensor_.get());
    repr_tensors_.push_back(load_buffer_tensor_.get());
  }
  if (store_buffer_tensor_ != nullptr) {
    if (store_buffer_list_.empty()) QXDK_INTERNAL_ERROR();
    nonresident_tensors_.push_back(store_buffer_tensor_.get());
    repr_tensors_.push_back(store_buffer_tensor_.get());
  }
}

void V31LayerGroup::SetKeepInSramTensor(const Tensor* tensor) {
  LayerGroup::SetKeepInSramTensor(tensor);
  ApplyKeptOutputAlignments();
  if (load_buffer_tensor_ != nullptr) {
    if (load_buffer_list_.empty()) QXDK_INTERNAL_ERROR();
    transient_candidates_.insert(load_buffer_tensor_.get());
    transient_tensors_.insert(load_buffer_tensor_.get());
  }
  if (store_buffer_tensor_ != nullptr) {
    if (store_buffer_list_.empty()) QXDK_INTERNAL_ERROR();
    transient_candidates_.insert(store_buffer_tensor_.get());
    transient_tensors_.insert(store_buffer_tensor_.get());
  }
}

void V31LayerGroup::PrepareConvInsts() {
  large_kernel_conv_inputs_.clear();
  for (const Tensor* tensor : tensors_) {
    if (!tensor->IsFeature()) continue;
    for (const std::shared_ptr<Inst>& inst : insts_) {
      const bool reads = std::any_of(inst->inputs.begin(), inst->inputs.end(),
                                     [&](const std::shared_ptr<Tensor>& t) { return t.get() == tensor; });
      if (!reads || !HasLargeKernel(*march_config_, *inst)) continue;
      if (inst->GetInputNumber() == 0 || !inst->inputs[0]->IsFeature()) QXDK_INTERNAL_ERROR();
      if (inst->inputs[0].get() == tensor) {
        large_kernel_conv_inputs_.insert(tensor);
        break;
      }
    }
  }
}

// ---- Tile limits ----

namespace {

// Whether an axis other than N lies outside H in `tensor`'s layout order and spans two or more of
// its blocks.
bool RowsAreSplitByOuterBlocks(const Tensor& tensor) {
  const uint32_t outside = tile_detail::DirectionsOutsideRows(tensor.GetLayout());
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  const T4<uint32_t> real = tensor.GetRealDim();
  for (uint32_t d : {2u, 3u}) {
    if ((outside >> d & 1u) != 0 && block.dim(d) != 0 && real.dim(d) > block.dim(d)) return true;
  }
  return false;
}

// The fewest rows of a map that plain convolutions, poolings, elementwise layers, joins along C and
// the interleaves of a transposed convolution's phases write which the group may cut along H
// though its layout keeps several blocks of C or W outside its rows. Cut along W and C alone, a
// map of a few hundred rows (U-Net's 256 x 256 levels of 64 channels) moves its rows in short runs,
// and H cuts of it take much DDR time off; on doraq's 6 MB of SRAM, maps of up to 112 rows (the
// zoo's 224 x 224 networks) gained little from them and made each group's tile search two to five
// times as long. doraq-e's 2 MB hold a third of that, and a group over its maps of 64 to 127 rows
// cut along W and C alone stores and loads them in short runs, which a cut along H takes off
// (U-Net's 64 x 64 level of 256 channels, the YOLO-style detector's 104 x 104 one, DeepLab-v3's 65 x
// 65 blocks), while 56-row maps keep the group whole along H (GoogLeNet's inception blocks over
// them ran slower cut). A group that also reorders a map keeps doraq's floor there: the stems of
// SE-ResNet-50 and GoogLeNet, which reorder the input into the first convolution's blocks, cut along
// H over their 112-row output, ran one 5 us slower and the other 5 us faster.
constexpr uint32_t kFewestRowsCutAcrossOuterBlocks = 128;
constexpr uint32_t kFewestRowsCutAcrossOuterBlocksInSmallSram = 64;

uint32_t FewestRowsCutAcrossOuterBlocks(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  const bool reorders = std::any_of(insts.begin(), insts.end(),
                                    [](const std::shared_ptr<Inst>& inst) { return inst->GetType() == REORDER; });
  return march.march == kMarchV3E && !reorders ? kFewestRowsCutAcrossOuterBlocksInSmallSram
                                               : kFewestRowsCutAcrossOuterBlocks;
}

// The fewest rows of such a map instead in a group whose layers keep the rows of their maps (no
// stride or pooling along H) and that holds a feature of at least 40% of the march's SRAM. Cut
// along W and C alone, such a group keeps a map that large and the next in SRAM only by turns:
// DeepLab-v3's residual blocks over 65- and 33-row maps of 512 to 2,048 channels loaded a block's
// input twice, for its first convolution and for the addition, or stored and loaded its output
// for the next block. Below 40% (the 56-row maps of ResNet-50 on doraq and of GoogLeNet on
// doraq-e), and in groups that halve their rows (Xception's 74-row entry flow on doraq-e), the cut
// took the search to chains that ran slower than those it made without it. doraq-e's 2 MB take
// such a group from 35%: ResNet-50's second stage over 56 x 56 maps of 256 channels (38% there),
// kept whole along H, stored a block's output and loaded it again for the next; from 35% on
// doraq-k317-03 DeepLab-v3 ran 0.6% slower, and from 25% on doraq-e the zoo ran as from 35%.
constexpr uint32_t kFewestRowsBesideAMapOfMuchOfTheSram = 32;
constexpr uint64_t kMapPercentOfTheSram = 40;
constexpr uint64_t kMapPercentOfTheSmallSram = 35;

// The share of the SRAM from which a map lets the group be cut from kFewestRowsBesideAMapOfMuchOfTheSram.
uint64_t MapPercentOfTheSram(const MarchConfig& march) {
  return march.march == kMarchV3E ? kMapPercentOfTheSmallSram : kMapPercentOfTheSram;
}

// Whether one of the features `tensors` takes at least MapPercentOfTheSram of the SRAM.
bool HoldsAMapOfMuchOfTheSram(const MarchConfig& march, const std::vector<const Tensor*>& tensors) {
  const uint64_t percent = MapPercentOfTheSram(march);
  return std::any_of(tensors.begin(), tensors.end(), [&](const Tensor* t) {
    return t->IsFeature() && uint64_t{t->GetBypeSizeInSram()} * 100 >= percent * march.GetSramByteSize();
  });
}

// Whether every instruction of `insts` that reads a feature first writes as many rows as it reads.
bool KeepsTheRowsOfItsMaps(const std::vector<std::shared_ptr<Inst>>& insts) {
  return std::all_of(insts.begin(), insts.end(), [](const std::shared_ptr<Inst>& inst) {
    if (inst->inputs.empty() || inst->outputs.empty() || inst->inputs[0] == nullptr || inst->outputs[0] == nullptr ||
        !inst->inputs[0]->IsFeature()) {
      return true;
    }
    return inst->outputs[0]->GetRealDim().h == inst->inputs[0]->GetRealDim().h;
  });
}

// The most layers of a group cut along H through such a map (the phases of a transposed
// convolution and their interleave counting as the one layer they were lowered from), and the most
// tiles along H it is cut into. A trial of a sliding window costs about its layers times its
// tiles: U-Net's and the YOLO-style detector's gains came from groups of two to five layers in 16
// tiles or fewer, while DeepLab-v3's groups of up to 24 layers over its 129- and 257-row maps,
// tried in as many as 260 tiles, took its -O3 compile on doraq from 43 s to 117 s of processor time
// for 5% of latency; within these limits it takes 45 s and keeps 2%.
constexpr size_t kMostLayersCutAcrossOuterBlocks = 5;
constexpr uint32_t kMostTilesAcrossOuterBlocks = 16;

// The most tiles along H instead on doraq. A group that pools 148 rows to 74 cuts its output into
// whole two-row blocks in 7, 8, 10, 13 or 19 tiles only: Xception's first entry block, cut into 10,
// stored one of its 74-row maps (0.76 MB) and loaded it again for the addition, and in 19 keeps it
// in SRAM (the network's DDR traffic 13.8 MB instead of 15.3); DeepLab-v3's groups over its 129-row
// maps are cut finer too. Cut into up to 20, Xception runs in 2,498 us instead of 2,580 and
// DeepLab-v3 in 21,020 instead of 21,313, for 1% and 5% more processor time to compile. The
// finer cut does not pay on the smaller SRAMs, where the search keeps one chain a position: on
// doraq-k317-03 the 19 tiles keep Xception's 147-row map in SRAM beside the shortcut's output (13
// do not fit the 4 MB), but the best chain through them leaves the entry flow's later blocks to
// store their maps, and the network ran in 3,580 us instead of 3,056 (DeepLab-v3 26,589 instead of
// 26,086); on doraq-e it took the middle flow to a chain 250 us slower.
constexpr uint32_t kMostTilesAcrossOuterBlocksOnDoraq = 20;

uint32_t MostTilesAcrossOuterBlocks(const MarchConfig& march) {
  const bool doraq = march.march == kMarchV31 && march.requested_march == kMarchV31;
  return doraq ? kMostTilesAcrossOuterBlocksOnDoraq : kMostTilesAcrossOuterBlocks;
}

// The most layers of such a group instead when one of its layers cannot hold its largest input map
// and its output whole in the SRAM at once, and when one of its maps alone outgrows the SRAM. Kept
// to five layers, Xception's entry flow on doraq-k317-03 (its 147-row maps of 128 channels take 2.8
// MB each, a separable layer's input and output 5.5 MB: more than the 4.2 MB of SRAM there, less
// than doraq's 6 MB) ran conv2 .. entry1_pool in two groups and stored and loaded the map between
// them: in one group of up to eight layers it runs in 3,203 us instead of 3,446, the YOLO-style
// detector in 930 instead of 950 (2,594 instead of 2,608 on doraq-e), DeepLab-v3 on doraq-e in
// 52,180 instead of 53,229. DeepLab-v3's 129-row maps of 256 channels (4.3 MB) outgrow
// doraq-k317-03's SRAM alone, and groups of up to 12 layers over its residual blocks there run
// stage 2 in 1.1 ms less: the network in 27,642 us instead of 28,733, for 16% more processor time
// to compile. Eight layers on every group took doraq's Xception from 2,758 us to
// 2,902, whose maps fit whole beside each other there; twelve wherever a layer's maps outgrow the
// SRAM took doraq's DeepLab-v3 to groups over its 33-row stage-5 maps that ran 1 ms slower; and
// counting both inputs of an addition took SE-ResNet-50 on doraq-e (two 56-row maps of 256 channels
// and their sum, 2.4 MB) to a chain 1% slower.
constexpr size_t kMostLayersCutAcrossOuterBlocksBesideAnOutgrownLayer = 8;
constexpr size_t kMostLayersCutAcrossOuterBlocksOverAMapOutgrowingTheSram = 12;

// Whether a layer of `insts` reads a feature whose bytes in SRAM, with those of its output features,
// are more than the march's SRAM.
bool HasALayerOutgrowingTheSram(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  const uint64_t sram = march.GetSramByteSize();
  return std::any_of(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& inst) {
    uint64_t largest_input = 0;
    for (const auto& t : inst->inputs) {
      if (t != nullptr && t->IsFeature()) largest_input = std::max<uint64_t>(largest_input, t->GetBypeSizeInSram());
    }
    if (largest_input == 0) return false;
    uint64_t outputs = 0;
    for (const auto& t : inst->outputs) {
      if (t != nullptr && t->IsFeature()) outputs += t->GetBypeSizeInSram();
    }
    return largest_input + outputs > sram;
  });
}

// The most layers of a group of `insts` over `tensors` cut along H through such a map.
size_t MostLayersCutAcrossOuterBlocks(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                      const std::vector<const Tensor*>& tensors) {
  const uint64_t sram = march.GetSramByteSize();
  if (std::any_of(tensors.begin(), tensors.end(),
                  [&](const Tensor* t) { return t->IsFeature() && uint64_t{t->GetBypeSizeInSram()} > sram; })) {
    return kMostLayersCutAcrossOuterBlocksOverAMapOutgrowingTheSram;
  }
  return HasALayerOutgrowingTheSram(march, insts) ? kMostLayersCutAcrossOuterBlocksBesideAnOutgrownLayer
                                                  : kMostLayersCutAcrossOuterBlocks;
}

// A convolution other than a depthwise, grouped or fully connected one.
bool IsPlainConv(const Inst& inst) {
  const auto* conv = inst.GetType() == CONV ? dynamic_cast<const ConvInst*>(&inst) : nullptr;
  return conv != nullptr && conv->conv_type == NORMAL;
}

// A depthwise convolution: each output channel from its own input channel.
bool IsDepthwiseConv(const Inst& inst) {
  const auto* conv = inst.GetType() == CONV ? dynamic_cast<const ConvInst*>(&inst) : nullptr;
  return conv != nullptr && conv->conv_type == ConvKind::DEPTHWISE;
}

// Whether `inst` interleaves the phases of a transposed convolution that `insts` compute: a
// composite of two or more pieces, each written in `insts` by one plain convolution, all of one and
// the same input. Each output row is then a row of one phase. The phases of a dilated convolution
// read slices of their own and are left out.
bool InterleavesUpsamplingPhases(const std::vector<std::shared_ptr<Inst>>& insts, const Inst& inst) {
  if (inst.GetType() != COMPOSITE || inst.inputs.size() < 2 || inst.outputs.size() != 1) return false;
  const Tensor* source = nullptr;
  for (const auto& piece : inst.inputs) {
    const std::vector<const Inst*> definers = FindDefiners(insts, piece.get());
    if (definers.size() != 1 || !IsPlainConv(*definers[0]) || definers[0]->inputs.empty()) return false;
    const Tensor* input = definers[0]->inputs[0].get();
    if (source != nullptr && input != source) return false;
    source = input;
  }
  return true;
}

// Whether `inst` computes each row of its output from rows of its inputs in the way the tiles of a
// group cut along H take it: a plain convolution (the transposed ones are lowered to such and an
// interleave of their phases), a pooling other than a large global one, an elementwise operation,
// a join along C in SRAM (each row of its output is the same row of every input, one input's
// channels after the other's). Depthwise and grouped convolutions are left out (the grouped ones
// that sum blocks of a large global average gave other values at -O0 in tiles cut along H).
bool ComputesRowsFromRows(const std::vector<std::shared_ptr<Inst>>& insts, const Inst& inst) {
  switch (inst.GetType()) {
    case CONV:
      return IsPlainConv(inst);
    case POOLING:
      return !inst.IsLargeGlobalPooling();
    case ELEMENTWISE:
      return true;
    case COMPOSITE:
      return InterleavesUpsamplingPhases(insts, inst);
    case CONCAT_SPLIT: {
      const auto* join = dynamic_cast<const ConcatSplitInst*>(&inst);
      return join != nullptr && !join->GetViewMode() && join->direction == 3 && join->inputs.size() >= 2 &&
             join->outputs.size() == 1;
    }
    default:
      return false;
  }
}

// The rows of the map `tensor` stands for: when `insts` interleave it as a phase of a transposed
// convolution, those of the upsampled map, one row of which in every stride it holds.
uint32_t MapRows(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor) {
  uint32_t rows = tensor.GetRealDim().h;
  for (const auto& inst : insts) {
    if (std::none_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& in) { return in.get() == &tensor; })) {
      continue;
    }
    if (InterleavesUpsamplingPhases(insts, *inst)) rows = std::max(rows, inst->outputs[0]->GetRealDim().h);
  }
  return rows;
}

// The layers of the model that `insts` hold: the phases of a transposed convolution and their
// interleave are the one layer they were lowered from.
size_t ModelLayerCount(const std::vector<std::shared_ptr<Inst>>& insts) {
  size_t count = insts.size();
  for (const auto& inst : insts) {
    if (InterleavesUpsamplingPhases(insts, *inst)) count -= inst->inputs.size();
  }
  return count;
}

// Whether `tensor` is a map of at least `fewest_rows` rows that `insts` write only through
// instructions that compute its rows from rows of their inputs: such an instruction writes a
// tile's rows into each of the runs the layout keeps, as a load fills them. A view, a transpose, a
// reorder or a concatenation along another axis that writes it may lay the runs out by the whole
// map's rows. A depthwise convolution writes each channel's rows from the rows of its own channel,
// and so writes such a map of doraq's floor of 128 rows or more on every march: Xception's entry
// flow over its 147-row maps of 64 and 128 channels, kept whole along H, stored a block's input
// and loaded it again around the block. Below that floor (the 112-row maps of MobileNet-v2 and
// EfficientNet-Lite0 on doraq-e, whose own floor is 64) the cut took the search to slower chains.
bool LargeAndWrittenRowByRow(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor,
                             uint32_t fewest_rows) {
  const uint32_t rows = MapRows(insts, tensor);
  if (tensor.GetParent() != nullptr || rows < fewest_rows) return false;
  const std::vector<const Inst*> definers = FindDefiners(insts, &tensor);
  return !definers.empty() && std::all_of(definers.begin(), definers.end(), [&](const Inst* inst) {
    return ComputesRowsFromRows(insts, *inst) || (IsDepthwiseConv(*inst) && rows >= kFewestRowsCutAcrossOuterBlocks);
  });
}

// Whether `tensor` is a map below the floor that a pooling of `insts` writes from such a large map
// of `insts`: the pooling computes each tile's rows from the tile's rows of that map, so the group
// that writes the map may end in the pooling and keep the pooled map, not the large one, for the
// next group. Without it U-Net's first levels on doraq stored the 128-row map of 128 channels of
// the second level for its skip and loaded it again for the pooling's group of its own, which ran
// 250 us with the multiply-accumulate units idle: with the pooling in the group the network runs
// in 8,948 us instead of 9,075 there and in 30,806 instead of 30,872 on doraq-e, and every other
// network of the zoo as before.
bool PooledFromALargeMap(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor, uint32_t fewest_rows) {
  if (tensor.GetParent() != nullptr) return false;
  const std::vector<const Inst*> definers = FindDefiners(insts, &tensor);
  return definers.size() == 1 && definers[0]->GetType() == POOLING && !definers[0]->IsLargeGlobalPooling() &&
         !definers[0]->inputs.empty() && definers[0]->inputs[0] != nullptr &&
         LargeAndWrittenRowByRow(insts, *definers[0]->inputs[0], fewest_rows);
}

}  // namespace

T4<uint32_t> V31LayerGroup::GetMaxTileDim(const layer_group_choices_t& choices) const {
  T4<uint32_t> result = kUnlimited;
  for (const Tensor* t : independent_outputs_) {
    if (!t->IsFeature()) QXDK_INTERNAL_ERROR();
    if (!HasReducedAxes(*t)) result = Min(result, TensorBlockCount(*t));
  }
  uint32_t slice_fills = 0;
  for (const std::shared_ptr<Inst>& inst : insts_) {
    if (inst->GetType() == SLICE_FILL && inst->GetInputNumber() >= 2) ++slice_fills;
    if (!inst->IsLargeGlobalPooling()) {
      result = Min(result, inst->GetComputeDim());
      continue;
    }
    if (inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
    const bool independent = InList(independent_outputs_, inst->outputs[0].get());
    result = Min(result, LargeGlobalPoolingBlocks(*inst, independent, ""));
  }
  if (choices.slide_window != 0) {
    // A sliding window walks every row of the group, however few rows a tile would take.
    for (const std::shared_ptr<Inst>& inst : insts_) {
      const Tensor* output = inst->GetOutputNumber() != 0 ? inst->outputs[0].get() : nullptr;
      if (output == nullptr || !output->IsFeature()) {
        QXDK_INTERNAL_ERROR("the output of layer(", inst->name, ") is not a feature?");
      }
      result.h = std::max(result.h, std::min(inst->GetComputeDim().h, TensorBlockCount(*output).h));
    }
    for (const Tensor* t : tensors_) result.h = std::max(result.h, TensorBlockCount(*t).h);
    for (const std::shared_ptr<Inst>& inst : insts_) {
      if (!inst->IsLargeGlobalPooling()) continue;
      const Tensor* output = inst->outputs[0].get();
      if (!InList(independent_outputs_, output) && output->GetRealDim().h == 1) result.h = 1;
    }
  }
  // A tensor whose layout keeps more than one block of C or W outside its rows holds the rows of a
  // tile in as many separate runs. A group input that none of the group's instructions writes is
  // loaded run by run into a clone of the tile's rows, which it does not outgrow, and so is a large
  // map that plain and depthwise convolutions, poolings, elementwise operations, joins along C or
  // the interleave of a transposed convolution's phases write, in a sliding window scheduled in
  // full (-O3), and only in a group of a few layers, into a few tiles along H. The levels scheduled
  // coarsely (-O0 to -O2) keep such a group whole along H, as before: their tiles gave other values
  // while the second unit of a shared convolution wrote its H tile at a rolled-on place (U-Net,
  // Xception and DeepLab-v3 at -O0 on doraq), which PlaceInstOperands now places at the tile's
  // origin, and what cutting them costs there is not measured yet. The runs of a tensor the group
  // writes through the views and transposes that make such layouts are not kept to a tile's rows,
  // and the group is not cut along H.
  const bool may_cut_written_maps =
      choices.slide_window != 0 && choices.is_fast_and_simple == 0 &&
      ModelLayerCount(insts_) <= MostLayersCutAcrossOuterBlocks(*march_config_, insts_, tensors_);
  const uint32_t fewest_rows = HoldsAMapOfMuchOfTheSram(*march_config_, tensors_) && KeepsTheRowsOfItsMaps(insts_)
                                   ? kFewestRowsBesideAMapOfMuchOfTheSram
                                   : FewestRowsCutAcrossOuterBlocks(*march_config_, insts_);
  bool cuts_written_maps = false;
  for (const Tensor* t : tensors_) {
    if (!(t->IsFeature() || t->IsSramBuffer()) || !RowsAreSplitByOuterBlocks(*t)) continue;
    if (InList(input_tensors_, t) && FindDefiners(insts_, t).empty()) continue;
    if (may_cut_written_maps &&
        (LargeAndWrittenRowByRow(insts_, *t, fewest_rows) || PooledFromALargeMap(insts_, *t, fewest_rows))) {
      cuts_written_maps = true;
      continue;
    }
    result.h = 1;
  }
  if (cuts_written_maps) result.h = std::min(result.h, MostTilesAcrossOuterBlocks(*march_config_));
  if (slice_fills > 1) return {1, 1, 1, 1};
  return result;
}

T4<uint32_t> V31LayerGroup::GetOutputTileLimit() const {
  T4<uint32_t> result = kUnlimited;
  for (const Tensor* t : independent_outputs_) {
    if (!t->IsFeature()) QXDK_INTERNAL_ERROR("independent output is not a feature?");
    if (!HasReducedAxes(*t)) result = Min(result, TensorBlockCount(*t));
    const std::vector<const Inst*> definers = FindDefiners(insts_, t);
    if (definers.size() != 1) QXDK_INTERNAL_ERROR("tensor ", t->name, " has multi definers?");
    const Inst& inst = *definers[0];
    result = Min(result, inst.IsLargeGlobalPooling()
                             ? LargeGlobalPoolingBlocks(inst, true, "independent output is not a feature?")
                             : inst.GetComputeDim());
  }
  return result;
}

// ---- Tiling ----

TilingResult V31LayerGroup::ComputeTiling(const layer_group_choices_t& choices, const T4<uint32_t>& tile_index) const {
  T4<uint32_t> sn = choices.sn;
  if (!(tile_index.n < sn.n && tile_index.h < sn.h && tile_index.w < sn.w && tile_index.c < sn.c)) {
    QXDK_INTERNAL_ERROR();
  }
  if (choices.slide_window != 0) {
    const T4<uint32_t> limit = Min(GetOutputTileLimit(), sn);
    if (limit.n != sn.n || limit.w != sn.w || limit.c != sn.c) {
      QXDK_INTERNAL_ERROR(
          "not equal except H between independant output max splitting number and max splitting number of choice?");
    }
    if (tile_index.h >= limit.h) return TilingResult{{}, H_CALCULATION_DONE};
    sn = limit;
  }

  std::vector<std::pair<const Tensor*, Roi>> written;
  for (const Tensor* t : output_tensors_) {
    const std::vector<const Inst*> definers = FindDefiners(insts_, t);
    if (definers.size() != 1) QXDK_INTERNAL_ERROR();
    const Inst& definer = *definers[0];
    for (uint32_t d = 0; d < 4; ++d) {
      if (static_cast<int64_t>(definer.written_margin_begin.dim(d)) + definer.written_margin_end.dim(d) != 0) {
        QXDK_INTERNAL_ERROR();
      }
    }
    written.emplace_back(t, definer.GetOutputWrittenRoi());
  }

  TilingResult result;
  for (const auto& [t, region] : written) {
    const T4<uint32_t>& reduced = t->attributes->reduced_axes;
    T4<uint32_t> extent = region.size;
    if (HasReducedAxes(*t) && InList(independent_outputs_, t)) {
      // A reduced output that leaves the group is cut as the first input of its writer is.
      const std::vector<const Inst*> definers = FindDefiners(insts_, t);
      if (definers.size() != 1 || definers[0]->GetInputNumber() == 0) QXDK_INTERNAL_ERROR();
      const Tensor& input = *definers[0]->inputs[0];
      CheckDimVectorSet(input);
      extent = input.GetRealDim();
    }
    const T4<uint32_t> tile = extent.DivCeil(sn).AlignCeil(t->attributes->stage_dim_a);
    const T4<uint32_t> count = extent.DivCeil(tile);
    for (uint32_t d = 0; d < 4; ++d) {
      if (count.dim(d) != sn.dim(d)) return TilingResult{{}, kOddSplittingNumber[d]};
    }
    Roi piece = region;
    for (uint32_t d = 0; d < 4; ++d) {
      if (reduced.dim(d) != 0) continue;
      const int64_t offset = int64_t{tile.dim(d)} * tile_index.dim(d);
      const int64_t rest = int64_t{extent.dim(d)} - offset;
      piece.coord.dim(d) = CheckedCast<int32_t>(int64_t{region.coord.dim(d)} + offset);
      piece.size.dim(d) = static_cast<uint32_t>(std::clamp<int64_t>(rest, 0, tile.dim(d)));
    }
    result.rois.emplace(t, piece);
  }
  return result;
}

// What one trial asks of its group's tiles: the part of their key the group's residency makes,
// the same for every tile of the trial, and the H split limits of its tensors.
struct V31TrialTiles {
  std::string group_key;
  std::unordered_map<const Tensor*, uint32_t> h_limits;
};

const std::string* V31LayerGroup::TrialTilesGroupKey() const {
  return trial_tiles_ != nullptr ? &trial_tiles_->group_key : nullptr;
}

V31LayerGroup::ScopedTrialTiles::ScopedTrialTiles(const V31LayerGroup& group) : group_(group) {
  if (group_.trial_tiles_ != nullptr) return;
  group_.trial_tiles_ = std::make_shared<V31TrialTiles>();
  group_.trial_tiles_->group_key = TileRequirementsGroupKey(group_);
  group_.trial_h_limits_ = &group_.trial_tiles_->h_limits;
  owner_ = true;
}

V31LayerGroup::ScopedTrialTiles::~ScopedTrialTiles() {
  if (!owner_) return;
  group_.trial_h_limits_ = nullptr;
  group_.trial_tiles_.reset();
}

TileRequirements V31LayerGroup::CollectTileRequirements(const layer_group_choices_t& choices,
                                                        const T4<uint32_t>& tile_index) const {
  if (trial_tiles_ == nullptr) return ComputeTileRequirements(choices, tile_index);
  TileRequirements scratch;
  return TileRequirementsOf(choices, tile_index, scratch);
}

const TileRequirements& V31LayerGroup::TileRequirementsOf(const layer_group_choices_t& choices,
                                                          const T4<uint32_t>& tile_index,
                                                          TileRequirements& scratch) const {
  if (trial_tiles_ == nullptr) {
    scratch = ComputeTileRequirements(choices, tile_index);
    return scratch;
  }
  // The peak analysis of a trial and the code of its tiles ask for the same tiles (and both for
  // each whole column along H), and the trials of other residency or scheduling choices, or of
  // another H split, ask again for many of them (each whole column among them); the debug flag
  // the code is generated under does not enter the requirements.
  std::string key = TileRequirementsKey(trial_tiles_->group_key, choices, tile_index);
  if (trial_answers_ == nullptr) trial_answers_ = std::make_unique<LayerGroupTrialAnswers>();
  if (const TileRequirements* known = trial_answers_->FindTile(key)) return *known;
  return trial_answers_->RememberTile(std::move(key), ComputeTileRequirements(choices, tile_index));
}

TileRequirements V31LayerGroup::ComputeTileRequirements(const layer_group_choices_t& choices,
                                                        const T4<uint32_t>& tile_index) const {
  // The shared body tiles, infers both passes and sizes every tensor; the second generation then
  // rounds the tensors it recorded an alignment for to that alignment instead.
  TileRequirements req = LayerGroup::CollectTileRequirements(choices, tile_index);
  if (req.status != SUCCESS) return req;
  for (const auto& [t, r] : req.touching_rois) {
    const auto recorded = extra_alignments_.find(t);
    if (recorded == extra_alignments_.end()) continue;
    T4<uint32_t>& extent = req.sram_dims[t];
    extent = Max(extent, r.AlignOutward(recorded->second).size);
  }

  if ((choices.sn.h > 1 || choices.sn.w > 1) && (flags_ & kLgFlagGlobalPooling) != 0) {
    // The running sum of a cut global pooling takes as much SRAM as its output.
    for (const std::shared_ptr<Inst>& inst : insts_) {
      if (!inst->IsGlobalPooling()) continue;
      const Tensor* output = inst->OutputAt()->GetParentOrSelf();
      const std::shared_ptr<Tensor>& partial = output->attributes->temp_tensor;
      if (partial == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
      const auto extent = req.sram_dims.find(output);
      if (extent == req.sram_dims.end()) QXDK_INTERNAL_ERROR("output sram size of GAP should not be 0");
      const T4<uint32_t> output_extent = extent->second;  // read before the insert moves the entries
      req.sram_dims[partial.get()] = output_extent;
    }
  }
  UpdateInPlaceTensors(req.sram_dims);
  return req;
}

}  // namespace qxdk
