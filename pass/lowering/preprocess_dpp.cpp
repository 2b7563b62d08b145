// PassPreProcessDpp: detection post-process Insts get their result tensors formatted, their
// tables encoded and, on the second generation, their feature channels regrouped by anchor and a
// filter in front of each feature.
#include "pass/lowering/preprocess_dpp.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/regroup_rows.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Feature input kinds of a detection post-process.
enum FeatureKind : uint32_t {
  // The second generation moves a feature on by one state per run: raw becomes reordered, and
  // reordered becomes filtered. Ready and filtered features are left as they are.
  kRawFeature = 0,  // channels still in per-anchor order
  kReadyFeature = 1,
  kReordered = 2,  // a filter is still to be inserted
  kFiltered = 3,
};

// Null means another Inst type, which callers skip; a type tag that disagrees with the class is an
// internal error.
DetectionPostProcessInst* AsDpp(Inst& inst) {
  if (inst.GetType() != DETECTION_POST_PROCESS) return nullptr;
  auto* dpp = dynamic_cast<DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr) QXDK_INTERNAL_ERROR();
  return dpp;
}

void RequireRoot(const Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// Cutting the clone from its parent makes it a root, the kind of tensor on which attributes may be
// set.
std::shared_ptr<Tensor> DetachedClone(Tensor& t) {
  std::shared_ptr<Tensor> clone = t.Clone();
  clone->DetachFromParent();
  return clone;
}

// `values` cut to `size` entries, or extended with copies of its last one.
template <typename T>
std::vector<T> Fit(std::vector<T> values, size_t size) {
  // An empty list has no last value to repeat, so it stays empty. Otherwise {3, 5} fitted to 4
  // entries gives {3, 5, 5, 5}, and fitted to 1 gives {3}.
  if (values.empty()) return values;
  values.resize(size, values.back());
  return values;
}

// ---- Step 1: result formatting ----

void FormatResults(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const uint32_t type = DppResultElementType(march);
  const uint32_t record = DppResultRecordSize(march);
  const int32_t max_boxes = DppMaxBoxes(march);
  for (const auto& inst : pm.insts_) {
    DetectionPostProcessInst* dpp = AsDpp(*inst);
    if (dpp == nullptr) continue;
    for (uint32_t i = 0; i < dpp->GetOutputNumber(); ++i) {
      Tensor& out = *dpp->outputs.at(i);
      // The element type doubles as the mark of a formatted output: it is set just below, so a
      // later run skips the output and does not count a change again.
      if (out.GetElementType() == type) continue;
      ++pm.num_changes_;
      dpp->tail_flag_a = 1;
      RequireRoot(out);
      out.attributes->element_type = type;
      const T4<uint32_t> d = out.GetRealDim();
      // An output with fewer values than a record repeats its last one, shifts as scales.
      if (!out.attributes->use_scale) {
        std::vector<int8_t> shifts = Fit(out.GetShifts(), record);
        out.SetRealDim({d.n, d.h, d.w, record});
        out.attributes->shifts = std::move(shifts);
      } else {
        std::vector<float> scales = Fit(out.GetScales(), record);
        out.SetRealDim({d.n, d.h, d.w, record});
        out.attributes->scales = std::move(scales);
      }
      // The result gets max_boxes + 1 positions along W, so a larger configured box count must
      // stop here, before W is set and before the first generation's count is overwritten with
      // max_boxes.
      if (dpp->attributes.nms_output_bbox_num > max_boxes) QXDK_INTERNAL_ERROR();
      out.DetachFromParent();
      RequireRoot(out);
      out.attributes->hw_layout_formatted = true;
      const T4<uint32_t> r = out.GetRealDim();
      out.SetRealDim({r.n, r.h, static_cast<uint32_t>(max_boxes) + 1, r.c});
      out.attributes->endianness = DppResultEndianness(march);
      if (out.attributes->fold_partner != nullptr) QXDK_INTERNAL_ERROR("fold twice?");
      out.attributes->is_dpp_output = true;

      DetectionPostProcessAttr attr = dpp->attributes;
      if (!IsSecondGenerationMarch(march.march)) attr.nms_output_bbox_num = max_boxes;
      std::vector<Roi> rois;
      for (const auto& feature : dpp->GetFeatureInputs()) {
        const T4<uint32_t>& f = feature->GetRealDim();
        // Each region starts at 0 and spans the whole feature, so a feature of H 40 and W 60 gives
        // the size (0, 40, 60, 0). The list follows the order of the feature inputs.
        rois.emplace_back(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(0, f.h, f.w, 0));
      }
      dpp->SetRoisInOriginalFeature(std::move(rois));
      // Block sizes of zero or less count as unset and become 64, while a size such as 32 is kept.
      for (int32_t& size : attr.__h_block_size_list__) size = size < 1 ? 64 : size;
      for (int32_t& size : attr.__w_block_size_list__) size = size < 1 ? 64 : size;
      dpp->attributes = std::move(attr);
    }
  }
}

// ---- Step 3: table encoding ----

void EncodeTables(PassManager& pm, DppImageInfoMap& image_info) {
  for (const auto& inst : pm.insts_) {
    DetectionPostProcessInst* dpp = AsDpp(*inst);
    if (dpp == nullptr || dpp->GetIsTableEncoded()) continue;
    ++pm.num_changes_;
    std::shared_ptr<Tensor> info;
    if (!dpp->attributes.image_size_fixed) {
      // With a variable image size the last input holds the image information. It has to be picked
      // up before the encoding, which takes it off the inputs; the map then keeps it reachable by
      // Inst id for the first generation's split per batch.
      info = dpp->inputs.back();
      RequireRoot(*info);
      info->attributes->element_type = ELEMENT_TYPE_INT32;
      image_info[dpp->id] = info;
    }
    pm.march_config_->EncodeDppTable(*dpp);
    // After encoding, the last input must no longer be the image information. With a fixed image
    // size `info` is null, and the check then asks that the last input is not null.
    QXDK_CHECK(dpp->GetInput(dpp->GetInputNumber() - 1U) != info.get(),
               "inst->GetInput(inst->GetInputNumber() - 1U) != iminfo.get()");
  }
}

// ---- Step 4: the second generation's channel regrouping and filters ----

InstList Producers(const InstList& insts, const Tensor* t) {
  InstList found;
  for (const auto& inst : insts) {
    for (const auto& out : inst->outputs) {
      if (out.get() == t) {
        // One match is enough: an Inst is listed once even if the tensor appears in several of its
        // outputs.
        found.push_back(inst);
        break;
      }
    }
  }
  return found;
}

InstList Consumers(const InstList& insts, const Tensor* t) {
  InstList found;
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) {
      if (in.get() == t) {
        // Each Inst is listed once however often it reads the tensor, so the size of the result
        // counts reading Insts, not uses.
        found.push_back(inst);
        break;
      }
    }
  }
  return found;
}

template <typename T>
void RegroupData(Tensor& t, uint32_t classes) {
  t.SetData(RegroupAnchorRows(t.GetData<T>(), t.GetRealDim(), classes));
}

// The per-output-channel shifts of `t` regrouped, when it has one per row.
void RegroupShifts(Tensor& t, uint32_t rows, uint32_t classes) {
  std::vector<int8_t>& shifts = t.attributes->shifts;
  // A list of another length, such as one shift shared by all channels, does not depend on the
  // channel order and stays as it is.
  if (shifts.size() != rows) return;
  shifts = RegroupAnchorRows(shifts, T4<uint32_t>(rows, 1, 1, 1), classes);
}

std::shared_ptr<Tensor> RegroupedConstant(Tensor& source, uint32_t classes) {
  // The regrouping works on a copy, so anything else that holds the source constant keeps the old
  // row order.
  std::shared_ptr<Tensor> t = DetachedClone(source);
  switch (t->GetElementType()) {
    case ELEMENT_TYPE_INT4:
      RegroupData<int4>(*t, classes);
      break;
    case ELEMENT_TYPE_INT8:
      RegroupData<int8_t>(*t, classes);
      break;
    case ELEMENT_TYPE_INT16:
      RegroupData<int16_t>(*t, classes);
      break;
    case ELEMENT_TYPE_INT32:
      RegroupData<int32_t>(*t, classes);
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", t->GetElementType());
  }
  RegroupShifts(*t, t->GetRealDim().n, classes);
  return t;
}

template <typename T>
void RegroupList(std::vector<T>& values, uint32_t rows, uint32_t classes) {
  // The list is treated as rows of one value each, so it takes the same reordering as the weight.
  // Lists without one entry per channel are left alone.
  if (values.size() == rows) values = RegroupAnchorRows(values, T4<uint32_t>(rows, 1, 1, 1), classes);
}

void ReorderConv(ConvInst& conv, DetectionPostProcessInst& clone, const DetectionPostProcessInst& dpp,
                 const std::shared_ptr<Tensor>& o) {
  // The index comes from the original post-process, whose inputs are unchanged; it selects both
  // the class count and the input to replace on the clone.
  const uint32_t x = dpp.FindInputIndex(o.get());
  const uint32_t classes = static_cast<uint32_t>(clone.attributes.class_num_list.at(x));
  std::shared_ptr<Tensor> reordered = DetachedClone(*o);
  reordered->name = "reorder_weight_" + o->name;
  conv.name = "reorder_weight_" + conv.name;
  // Weight, bias and the per-channel quantization values must all be regrouped with the same class
  // count. If one kept the old order, a channel would be computed with another channel's values.
  conv.SetWeightInput(RegroupedConstant(*conv.GetWeightInputStrict(), classes));
  conv.SetInput(2, RegroupedConstant(*conv.GetBiasInputStrict(), classes));
  const uint32_t channels = reordered->GetRealDim().c;
  if (conv.sq_param == nullptr) {
    RegroupShifts(*reordered, channels, classes);
  } else {
    kernel::SQuantiParam p = *conv.sq_param;
    RegroupList(p.accu_right_shift, channels, classes);
    RegroupList(p.output_scale, channels, classes);
    RegroupList(p.output_right_shift, channels, classes);
    RegroupList(p.sumin_scale, channels, classes);
    RegroupList(p.sumin_left_shift, channels, classes);
    RegroupList(p.bias_left_shift, channels, classes);
    conv.SetSQuantiParam(p);
  }
  // The convolution is changed in place and now writes the reordered tensor, so nothing produces
  // the old one any more. This holds only while the post-process is its sole reader, which
  // ReorderChannels checks first.
  conv.SetOutput(reordered);
  clone.SetInput(x, reordered);
}

// The permutation that puts the 4 box channels of every anchor first, then the class channels.
std::vector<int32_t> AnchorPermutation(uint32_t c, uint32_t anchors) {
  // Channels per anchor: 4 for the box, the rest for the classes. The channel count must be a
  // multiple of the anchor count.
  const uint32_t d = c / anchors;
  std::vector<int32_t> p(c, 0);
  for (uint32_t k = 0; k < c; ++k) {
    const uint32_t g = k / d;
    const uint32_t r = k % d;
    // With 12 channels and 2 anchors, d is 6. Channel 7 is box channel 1 of anchor 1 and goes to 4
    // * 1 + 1 = 5; channel 4 is the first class channel of anchor 0 and goes to 8 + 0 + 0 = 8. The
    // table is indexed by destination and holds the source: 0 1 2 3 6 7 8 9 4 5 10 11.
    const uint32_t destination = r < 4 ? 4 * g + r : 4 * anchors + g * (d - 4) + (r - 4);
    p[destination] = static_cast<int32_t>(k);
  }
  return p;
}

void InsertFilter(PassManager& pm, DetectionPostProcessInst& clone, uint32_t i, const std::shared_ptr<Tensor>& t,
                  uint32_t anchors, const InstList& producers, InstList& rebuilt) {
  ++pm.num_changes_;
  const T4<uint32_t> d = t->GetRealDim();
  if (d.n != 1) QXDK_INTERNAL_ERROR("input dim n is only support 1.");
  if (t->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("dpp input feature support int8 only");
  std::shared_ptr<Tensor> filtered = DetachedClone(*t);
  filtered->ResetFeatureType();
  filtered->name = "filter_" + t->name;
  filtered->attributes->element_type = ELEMENT_TYPE_INT8;
  filtered->SetRealDim({1, d.h, d.w, d.c + 8});
  filtered->attributes->shifts = {t->GetShifts().at(0)};
  auto filter = std::make_shared<FilterInst>("filter_" + std::to_string(i) + "_input_" + clone.name,
                                             std::vector<std::shared_ptr<Tensor>>{t}, filtered, true);
  // The filter only preselects: it keeps a position whose best score reaches the lowest
  // threshold any class can have, and the detection post-process tests each class's own.
  int32_t threshold = clone.attributes.box_filter_threshold;
  for (int32_t own : clone.attributes.class_threshold_values) threshold = std::min(threshold, own);
  filter->threshold = threshold;
  // The scored range relies on the regrouped order, with all box channels in front, which is why
  // reordering precedes filtering. For 12 channels and 2 anchors it runs from 8 to 11, the end
  // included.
  filter->channel_begin = static_cast<int32_t>(4 * anchors);
  filter->channel_end = static_cast<int32_t>(d.c) - 1;
  filter->SetOriginalInst(OriginOf(clone));
  clone.SetInput(i, filtered);
  clone.extra_values.at(i) = kFiltered;
  // The filter goes directly behind the feature's producer, which must already be in the rebuilt
  // list. A feature without a producer, or one whose producer is not found there, stops the pass.
  const std::shared_ptr<Inst>& producer = producers.at(0);
  for (size_t k = 0; k < rebuilt.size(); ++k) {
    if (rebuilt[k] == producer) {
      rebuilt.insert(rebuilt.begin() + static_cast<std::ptrdiff_t>(k) + 1, filter);
      return;
    }
  }
  QXDK_INTERNAL_ERROR();
}

void ReorderChannels(PassManager& pm, DetectionPostProcessInst& clone, const DetectionPostProcessInst& dpp, uint32_t i,
                     const std::shared_ptr<Tensor>& t, uint32_t anchors, const InstList& producers, InstList& rebuilt) {
  ++pm.num_changes_;
  const InstList consumers = Consumers(pm.insts_, t.get());
  ConvInst* conv = nullptr;
  // Reordering at the producer costs no extra Inst but needs a single convolution as producer. A
  // sum input rules it out, because that operand would keep the old channel order, and so does a
  // second reader, which would see its channels moved.
  if (producers.size() == 1 && producers[0]->GetType() == CONV) conv = dynamic_cast<ConvInst*>(producers[0].get());
  // A model output must keep the values it is written with, so it is shuffled, not reordered at
  // its producer.
  if (conv != nullptr && conv->GetSuminInput() == nullptr && consumers.size() == 1 &&
      t->attributes->region != kFeatureModelOutput) {
    ReorderConv(*conv, clone, dpp, t);
  } else {
    std::shared_ptr<Tensor> shuffled = DetachedClone(*t);
    shuffled->name = "shuffle_" + t->name;
    shuffled->ResetFeatureType();
    auto shuffle = std::make_shared<ShuffleInst>("shuffle_" + dpp.name + std::to_string(i) + "_input", t, shuffled,
                                                 AnchorPermutation(t->GetRealDim().c, anchors));
    shuffle->SetOriginalInst(OriginOf(const_cast<DetectionPostProcessInst&>(dpp)));
    // Appending is enough here: the producer is already in the list, and the clone that reads the
    // shuffled tensor is pushed after this.
    rebuilt.push_back(std::move(shuffle));
    clone.SetInput(i, shuffled);
  }
  // The filter is not added in the same run: InsertFilter looks up the producer in `pm.insts_`,
  // where a new shuffle appears only once the rebuilt list has replaced it.
  clone.extra_values.at(i) = kReordered;
}

void PrepareSecondGeneration(PassManager& pm) {
  InstList rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    DetectionPostProcessInst* dpp = AsDpp(*inst);
    if (dpp == nullptr) {
      rebuilt.push_back(inst);
      continue;
    }
    bool ready = true;
    for (uint32_t i = 0; i < dpp->GetInputNumber(); ++i) {
      if (!dpp->IsFeatureInput(dpp->inputs[i].get())) continue;
      const uint32_t kind = dpp->extra_values.at(i);
      // One feature that is still raw or reordered is enough to rebuild the post-process; inputs
      // that are not features do not count.
      ready = ready && (kind == kReadyFeature || kind == kFiltered);
    }
    if (ready) {
      rebuilt.push_back(inst);
      continue;
    }
    // Edits go to a clone because `pm.insts_` is still searched during the loop, and the original
    // must keep reading its old tensors for the count of readers to be right.
    std::shared_ptr<DetectionPostProcessInst> clone = std::static_pointer_cast<DetectionPostProcessInst>(dpp->Clone());
    clone->SetOriginalInst(OriginOf(*dpp));
    const std::vector<int32_t> anchors = clone->attributes.num_anchors;
    for (uint32_t i = 0; i < dpp->GetInputNumber(); ++i) {
      const std::shared_ptr<Tensor> t = dpp->inputs[i];
      if (!dpp->IsFeatureInput(t.get())) continue;
      const InstList producers = Producers(pm.insts_, t.get());
      // Anchor counts are indexed by input position, not by a running count of the features.
      const uint32_t a = static_cast<uint32_t>(anchors.at(i));
      (void)DivExactly(t->GetRealDim().c, a);
      // The state is read from the original, so a feature just marked reordered on the clone does
      // not also get its filter in this run.
      const uint32_t kind = dpp->extra_values.at(i);
      if (kind == kReordered) {
        InsertFilter(pm, *clone, i, t, a, producers, rebuilt);
      } else if (kind == kRawFeature) {
        ReorderChannels(pm, *clone, *dpp, i, t, a, producers, rebuilt);
      }
    }
    // The clone is pushed last, so the shuffles and filters made for it stand before it.
    rebuilt.push_back(std::move(clone));
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace

void PassPreProcessDpp::Run(PassManager& pm) {
  // Filled while the tables are encoded and read only by the first generation's split; the second
  // generation drops it on return.
  DppImageInfoMap image_info;
  FormatResults(pm);
  StableSortDpp(&pm);
  EncodeTables(pm, image_info);
  if (IsSecondGenerationMarch(pm.march_config_->march)) {
    PrepareSecondGeneration(pm);
    return;
  }
  SplitFirstGenerationDpps(&pm, image_info);
  // This runs after the split, so it works on the Insts that the split has produced.
  SplitSortingDppStage(&pm);
}

}  // namespace qxdk::pass
