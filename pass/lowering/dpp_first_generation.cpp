// The first generation's detection post-process splitting: per-anchor channels padded to the
// unit's alignment, one Inst per batch, one per feature input and one per block of the feature,
// each stage reading the previous stage's intermediate result.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/legality_march_facts.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/dpp_support.h"
#include "pass/lowering/preprocess_dpp.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Null means that the Inst is of another type. An Inst tagged DETECTION_POST_PROCESS that is not
// of that class stops the compile, so callers can treat null as "nothing to do here".
DetectionPostProcessInst* AsDpp(Inst& inst) {
  if (inst.GetType() != DETECTION_POST_PROCESS) return nullptr;
  auto* dpp = dynamic_cast<DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr) QXDK_INTERNAL_ERROR();
  return dpp;
}

// Used where a step needs a tensor of its own next to the source, with other dims, data or region,
// while the source keeps its readers.
std::shared_ptr<Tensor> DetachedClone(Tensor& t) {
  std::shared_ptr<Tensor> clone = t.Clone();
  clone->DetachFromParent();
  return clone;
}

// The static cast relies on Clone returning the same dynamic type as its source.
std::shared_ptr<DetectionPostProcessInst> CloneDpp(const DetectionPostProcessInst& dpp) {
  return std::static_pointer_cast<DetectionPostProcessInst>(dpp.Clone());
}

// Only h and w are filled; n and c stay 0. A 4x20x20x264 feature gives offset (0, 0, 0, 0) and
// size (0, 20, 20, 0), the same form that PassSetDppHwRoisInOriginFeature records.
Roi FeatureRoi(const Tensor& t) {
  const T4<uint32_t>& d = t.GetRealDim();
  return Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(0, d.h, d.w, 0));
}

// The new Inst list of a step, built in one walk: each Inst is kept unless the step replaces it.
// Replacing in place would shift the rest of the list at every replacement.
class RebuiltList {
 public:
  // The reserve covers the unchanged case; replacements may still grow the list.
  explicit RebuiltList(const InstList& insts) { out_.reserve(insts.size()); }
  void Keep(const std::shared_ptr<Inst>& inst) { out_.push_back(inst); }
  /// Puts `replacement` where the Inst kept last stands.
  void ReplaceLast(InstList replacement) {
    // Needs a Keep before it, because pop_back on an empty vector is undefined. An Inst that a
    // step leaves alone simply stays where Keep put it.
    out_.pop_back();
    out_.insert(out_.end(), std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
  }
  // Ends the use of this object, as the list is moved out. The steps assign the result to
  // pm.insts_ only after their walk, so the raw Inst pointers they hold stay owned by the old list
  // until then.
  InstList Take() { return std::move(out_); }

 private:
  InstList out_;
};

// ---- Step 1: input channel padding ----

// Writers and readers of each tensor, in list order, for lookups only; rebuilt after a step
// inserts an Inst.
struct Links {
  void Build(const InstList& insts) {
    producers.clear();
    readers.clear();
    for (const auto& inst : insts) {
      for (const auto& o : inst->outputs) {
        InstList& list = producers[o.get()];
        // An Inst's entries for one tensor are added back to back, so comparing with the last one
        // is enough to list an Inst once when it names the same tensor twice.
        if (list.empty() || list.back() != inst) list.push_back(inst);
      }
      for (const auto& in : inst->inputs) {
        InstList& list = readers[in.get()];
        if (list.empty() || list.back() != inst) list.push_back(inst);
      }
    }
    valid = true;
  }
  // Returns a reference into the map, or to a static empty list for an unknown tensor. Build
  // clears the maps and ends the life of such a reference, so callers that go on to rebuild must
  // copy the list.
  const InstList& Of(const std::unordered_map<const Tensor*, InstList>& map, const Tensor* t) const {
    static const InstList kNone;
    auto it = map.find(t);
    return it == map.end() ? kNone : it->second;
  }

  // False before the first Build and again after PadConv has inserted an Inst. PadInputChannels
  // rebuilds only when it next needs a lookup, so a list with nothing to pad costs no build.
  bool valid = false;
  std::unordered_map<const Tensor*, InstList> producers;
  std::unordered_map<const Tensor*, InstList> readers;
};

// Puts a 1x1 convolution that passes its input through between `t` and the post-processes, giving
// PadConv a convolution whose output channels it can widen. The output still has the c channels of
// `t` here; the padding comes afterwards.
std::shared_ptr<ConvInst> InsertIdentityConv(InstList& insts, size_t& at, DetectionPostProcessInst& dpp,
                                             const std::shared_ptr<Tensor>& t) {
  const uint32_t c = t->GetRealDim().c;
  std::shared_ptr<Tensor> u = DetachedClone(*t);
  // The clone takes over the region of `t`. It is now written by the convolution, so it must not
  // stay marked as a model input.
  if (u->attributes->region == kFeatureModelInput) u->ResetFeatureType();
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(t->name + "1x1_weight_for_dpp_padding");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, c});
  std::vector<int8_t> identity(static_cast<size_t>(c) * c, 0);
  // Sets the diagonal of the c x c matrix: row k, column k lies at k * c + k. For c = 3 the ones
  // are at 0, 4 and 8. With shift 0 and a zero bias, each output channel takes just its own input
  // channel.
  for (uint32_t k = 0; k < c; ++k) identity[static_cast<size_t>(k) * (c + 1)] = 1;
  weight->SetData(std::move(identity));
  weight->SetShift(0);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(t->name + "zero_bias_for_dpp_padding");
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({c, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(c, 0));
  bias->SetShift(0);
  auto conv =
      MakeConvInst("conv_1x1_for_dpp_padding_" + t->name, t, weight, bias, nullptr, u, {1, 1}, {0, 0}, {1, 1}, 1);
  conv->SetOriginalInst(&dpp);
  insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(at), conv);
  // The convolution went in at the place of the post-process, which moved up by one; `at` must
  // follow it, or the caller's walk would meet the same Inst again.
  ++at;
  // Every post-process in the list that reads `t` is moved to `u`, so they share one inserted
  // convolution. Readers of other types stay on `t`.
  for (const auto& inst : insts) {
    if (inst->GetType() == DETECTION_POST_PROCESS) inst->ReplaceInput(t.get(), u);
  }
  return conv;
}

// Returns whether it inserted an Inst.
bool PadConv(InstList& insts, size_t& at, ConvInst& conv, const Tensor& feature, uint32_t padded, uint32_t anchors,
             const InstList& readers) {
  const std::shared_ptr<Tensor> o = conv.outputs.at(0);
  // The caller must pass the tensor that this convolution writes; after InsertIdentityConv that is
  // the new tensor, not the old one.
  if (o.get() != &feature) QXDK_INTERNAL_ERROR();
  const DppPaddingContext pad{padded, anchors};
  bool other_reader = false;
  for (const auto& reader : readers) other_reader = other_reader || reader->GetType() != DETECTION_POST_PROCESS;
  // Padding changes the channel count that each reader sees. A model output, or a tensor that some
  // other Inst type reads, must keep its shape, so the post-processes get a padded copy of the
  // convolution and the original stays as it was.
  if (o->attributes->region == kFeatureModelOutput || other_reader) {
    auto copy = std::static_pointer_cast<ConvInst>(conv.Clone());
    copy->name = "dpp_padded" + conv.name;
    // The copy needs its own weight and bias before the padding below, or the original convolution
    // would be widened along with it.
    std::shared_ptr<Tensor> weight = DetachedClone(*copy->GetWeightInputStrict());
    std::shared_ptr<Tensor> bias = DetachedClone(*copy->GetBiasInputStrict());
    copy->ReplaceInput(copy->GetWeightInputStrict(), weight);
    copy->ReplaceInput(copy->GetBiasInputStrict(), bias);
    std::shared_ptr<Tensor> out = DetachedClone(*o);
    out->ResetFeatureType();
    copy->ReplaceOutput(o.get(), out);
    pad.PadTensor(*weight);
    pad.PadTensor(*bias);
    pad.PadTensor(*out);
    if (copy->sq_param != nullptr) {
      // The clone still shares these parameters with the original convolution, so they are
      // unshared before they are padded.
      copy->UnshareSQuantiParam();
      pad.PadSQuantiParam(copy->sq_param.get());
    }
    for (const auto& reader : readers) {
      // Only post-processes move to the padded output; the other readers stay on `o`.
      if (reader->GetType() == DETECTION_POST_PROCESS) reader->ReplaceInput(o.get(), out);
    }
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(at), copy);
    // As in InsertIdentityConv, `at` follows the post-process past the new Inst.
    ++at;
    return true;
  }
  // Only post-processes read the output here, so the convolution is widened in place. No Inst is
  // added and no edge changes, which is why the links stay valid.
  pad.PadTensor(*conv.GetWeightInputStrict());
  pad.PadTensor(*conv.GetBiasInputStrict());
  pad.PadTensor(*o);
  pad.PadSQuantiParam(conv.sq_param.get());
  return false;
}

// Widens each anchor's channel group by padding the convolution that writes the feature, inserting
// one where there is none that can be padded. The walk goes by index because both helpers insert
// into the list and move `at` along.
void PadInputChannels(PassManager& pm) {
  InstList& insts = pm.insts_;
  const uint32_t alignment = DppChannelAlignment(*pm.march_config_);
  Links links;
  for (size_t at = 0; at < insts.size(); ++at) {
    DetectionPostProcessInst* dpp = AsDpp(*insts[at]);
    if (dpp == nullptr) continue;
    const std::shared_ptr<Inst> keep = insts[at];
    const size_t features = dpp->GetFeatureInputs().size();
    // The first `features` inputs line up with the per-feature attribute lists, so index i below
    // names the same feature in all of them.
    if (features != dpp->attributes.class_num_list.size()) QXDK_INTERNAL_ERROR();
    for (size_t i = 0; i < features; ++i) {
      const uint32_t classes = static_cast<uint32_t>(dpp->attributes.class_num_list.at(i));
      const uint32_t anchors = static_cast<uint32_t>(dpp->attributes.num_anchors.at(i));
      std::shared_ptr<Tensor> t = dpp->inputs[i];
      const uint32_t c = t->GetRealDim().c;
      if (anchors == 0 || c % anchors != 0) QXDK_INTERNAL_ERROR();
      // The post-process unit reads each anchor's group as ceil((C + 5) / 4) words: four box
      // values and C scores with room for one more, so a group of C + 4 channels that fills its
      // words exactly is one word short.
      if ((c / anchors) % alignment == 0 && c / anchors >= classes + 5) continue;
      ++pm.num_changes_;
      // A group that still needs padding must hold exactly four box values and the class scores.
      // Any other width is a layout this step does not know.
      if (c / anchors != classes + 4) QXDK_INTERNAL_ERROR();
      if (!links.valid) links.Build(insts);
      // Copied, not referenced: links.Build below clears the map while `conv` may still come from
      // this list.
      const InstList producers = links.Of(links.producers, t.get());
      if (producers.size() > 1) QXDK_INTERNAL_ERROR();
      ConvInst* conv = nullptr;
      if (producers.size() == 1 && producers[0]->GetType() == CONV) {
        conv = dynamic_cast<ConvInst*>(producers[0].get());
        // A convolution with a sum input would need that second tensor padded too, and a grouped
        // one ties output channels to input groups. Both are treated like a missing convolution
        // and get the identity convolution behind them.
        if (conv != nullptr && (conv->GetSuminInput() != nullptr || conv->GetGroupNumber() > 1)) conv = nullptr;
      }
      std::shared_ptr<ConvInst> inserted;
      if (conv == nullptr) {
        QXDK_WARN("DetectionPostProcess layer \"", dpp->name,
                  "\" input channel does not meet alignment requirement (input_c/num_anchor % ", alignment,
                  " != 0) and previous layer is not normal convolution. Insert a 1x1 normal convolution to align "
                  "input");
        inserted = InsertIdentityConv(insts, at, *dpp, t);
        conv = inserted.get();
        // InsertIdentityConv has replaced this input, and PadConv checks its feature against the
        // convolution's output, so both the tensor and the links must be read anew.
        t = dpp->inputs[i];
        links.Build(insts);
      }
      const InstList readers = links.Of(links.readers, t.get());
      // With 80 classes, 3 anchors and an alignment of 4, a group grows from 84 to AlignCeil(85,
      // 4) = 88 channels and the tensor from 252 to 264. With 4 classes a group of 8 is aligned
      // but lacks the extra score, so it becomes 12.
      if (PadConv(insts, at, *conv, *t, AlignCeil(classes + 5, alignment) * anchors, anchors, readers)) {
        links.valid = false;
      }
    }
  }
}

// ---- Step 2: batch split and the per-batch image info ----

void SplitBatches(PassManager& pm, const DppImageInfoMap& image_info) {
  const MarchConfig& march = *pm.march_config_;
  InstList& insts = pm.insts_;
  // Outputs of the copy-fill Insts met so far, those added by this step included. It is complete
  // for a post-process because the walk goes in list order.
  std::set<const Tensor*> copy_filled;
  RebuiltList rebuilt(insts);
  for (size_t at = 0; at < insts.size(); ++at) {
    rebuilt.Keep(insts[at]);
    if (insts[at]->GetType() == CPU_COPY_FILL) copy_filled.insert(insts[at]->outputs.at(0).get());
    DetectionPostProcessInst* p = AsDpp(*insts[at]);
    if (p == nullptr) continue;
    const std::shared_ptr<Inst> keep = insts[at];
    const std::vector<std::shared_ptr<Tensor>> features = p->GetFeatureInputs();
    const uint32_t n = features.at(0)->GetRealDim().n;
    // Batches per Inst. When the unit works by pe_num, that number is used only if it divides n:
    // with pe_num 4, n = 8 gives two Insts of 4 batches, n = 4 stays whole, and n = 6 falls back
    // to six Insts of 1.
    uint32_t step = 1;
    if (DppBatchByPeNum(march)) {
      step = pm.compiler_options_->pe_num;
      if (step == 0 || n % step != 0) step = 1;
    }
    InstList l = {keep};
    if (step < n) {
      ++pm.num_changes_;
      for (const auto& f : features) {
        if (f->GetRealDim().n != n) {
          QXDK_INTERNAL_ERROR(
              "The number of batch of all input tensors must be the same. This should also have been checked by the "
              "predictor.");
        }
      }
      // Both flags must still be set, meaning that this Inst starts and ends its own chain.
      // SplitChains clears them on its stages, so it has to run after this step.
      if (p->flag_a == 0 || p->flag_c == 0) {
        QXDK_INTERNAL_ERROR("Dpp instruction should not be splitted into multiple insts at this point");
      }
      l.clear();
      std::vector<int32_t> counts(AlignCeil(n, step) / step, static_cast<int32_t>(step));
      if (n % step != 0) counts.back() = static_cast<int32_t>(n % step);
      int64_t sum = 0;
      for (int32_t count : counts) sum += count;
      if (sum != n) QXDK_INTERNAL_ERROR();
      Inst* origin = OriginOf(*p);
      std::vector<std::shared_ptr<ConcatSplitInst>> splits;
      // One split per feature along axis 0; output j of each split feeds batch Inst j. The splits
      // enter `l` before the batch Insts, and the concat after them, so each tensor is written
      // before it is read.
      for (const auto& f : features) {
        auto split = MakeSplitInst("split_" + f->name, 0, f, counts);
        split->InferShape();
        split->SetOriginalInst(origin);
        for (uint32_t k = 0; k < split->GetInputOutputNumber(); ++k) {
          QXDK_CHECK(split->GetInputOutput(k) != nullptr, "split_inst->GetInputOutput(i) != nullptr");
        }
        splits.push_back(split);
        l.push_back(split);
      }
      if (!p->GetIsTableEncoded()) QXDK_INTERNAL_ERROR();
      const std::shared_ptr<Tensor> out = p->outputs.at(0);
      const T4<uint32_t> od = out->GetRealDim();
      std::vector<std::shared_ptr<Tensor>> parts;
      for (size_t j = 0; j < counts.size(); ++j) {
        std::vector<std::shared_ptr<Tensor>> inputs;
        std::vector<Roi> rois;
        for (const auto& split : splits) {
          inputs.push_back(split->outputs.at(j));
          rois.push_back(FeatureRoi(*inputs.back()));
        }
        // The encoded table is shared by the batch Insts and must stay the last input; the later
        // steps find it with inputs.back().
        inputs.push_back(p->inputs.back());
        std::shared_ptr<Tensor> part = DetachedClone(*out);
        part->name = out->name + "_batch_" + std::to_string(j);
        part->ResetFeatureType();
        // Only n changes: an output of 8 x h x w x c in two batches of 4 becomes two parts of 4 x
        // h x w x c.
        part->ResetRealDim({static_cast<uint32_t>(counts[j]), od.h, od.w, od.c});
        std::shared_ptr<DetectionPostProcessInst> batch = CloneDpp(*p);
        batch->inputs = std::move(inputs);
        batch->SetOutput(part);
        batch->name = p->name + "_batch_" + std::to_string(j);
        batch->SetRoisInOriginalFeature(std::move(rois));
        parts.push_back(part);
        l.push_back(batch);
      }
      // The concat writes the output tensors of the old Inst, so the readers of the result need no
      // change.
      auto concat = std::make_shared<ConcatSplitInst>("concat_" + out->name, 0, parts, p->outputs,
                                                      std::vector<int32_t>{static_cast<int32_t>(n)});
      concat->SetOriginalInst(origin);
      Tensor& joined = *concat->outputs.at(0);
      if (!joined.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      if (joined.attributes->fold_partner != nullptr) QXDK_INTERNAL_ERROR("fold twice?");
      joined.attributes->is_dpp_output = true;
      for (uint32_t k = 0; k < concat->GetInputOutputNumber(); ++k) {
        QXDK_CHECK(concat->GetInputOutput(k) != nullptr, "concat_inst->GetInputOutput(i) != nullptr");
      }
      l.push_back(concat);
    }
    // With an image size that is not fixed, each post-process needs the image info of its own
    // batches.
    if (!p->attributes.image_size_fixed) {
      bool needed = true;
      if (l.size() == 1) {
        if (!p->GetIsTableEncoded()) QXDK_INTERNAL_ERROR();
        // An unsplit Inst whose last input already comes from a copy-fill is left alone, so it
        // does not get a second one.
        needed = copy_filled.count(p->inputs.back().get()) == 0;
      }
      if (needed) {
        ++pm.num_changes_;
        // Looked up under the id of the Inst as it was before the split, not under those of the
        // batch clones.
        const std::shared_ptr<Tensor>& info = image_info.at(p->id);
        uint32_t batch = 0;
        for (size_t k = 0; k < l.size(); ++k) {
          if (l[k]->GetType() != DETECTION_POST_PROCESS) continue;
          std::shared_ptr<CpuCopyFillInst> fill = march.SplitDppImInfo(*l[k], batch, info);
          if (fill != nullptr) {
            copy_filled.insert(fill->outputs.at(0).get());
            l.insert(l.begin() + static_cast<std::ptrdiff_t>(k), fill);
            // The fill now stands at k and the post-process at k + 1. Without this step the loop
            // would meet the same post-process again.
            ++k;
          }
          // The first batch of the next Inst, advanced whether or not a fill was made. Two Insts
          // of 4 batches get 0 and 4.
          batch += step;
        }
      }
    }
    rebuilt.ReplaceLast(std::move(l));
  }
  insts = rebuilt.Take();
}

// ---- Step 3: chain split ----

void SplitChains(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  InstList& insts = pm.insts_;
  RebuiltList rebuilt(insts);
  for (size_t at = 0; at < insts.size(); ++at) {
    rebuilt.Keep(insts[at]);
    DetectionPostProcessInst* p = AsDpp(*insts[at]);
    if (p == nullptr) continue;
    const std::vector<std::shared_ptr<Tensor>> features = p->GetFeatureInputs();
    const size_t m = features.size();
    if (m <= 1) continue;
    ++pm.num_changes_;
    if (!p->GetIsTableEncoded()) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> table = p->inputs.back();
    std::shared_ptr<Tensor> prev;
    InstList l;
    for (size_t i = 0; i < m; ++i) {
      // flag_a marks a stage that reads no earlier result, flag_c the one that ends the chain. The
      // flags of `p` take part, so an Inst cannot start or end a chain that it did not start or
      // end before.
      const bool first = i == 0 && p->flag_a != 0;
      const bool last = i + 1 == m && p->flag_c != 0;
      std::vector<std::shared_ptr<Tensor>> inputs = {features[i]};
      if (!first) {
        // Reached with no earlier result if `p` has several features but flag_a is 0; this step
        // cannot chain such an Inst.
        if (prev == nullptr) QXDK_INTERNAL_ERROR();
        inputs.push_back(prev);
      }
      inputs.push_back(table);
      const std::string name = p->name + "_" + std::to_string(i);
      std::shared_ptr<Tensor> out =
          last ? p->outputs.at(0) : CreateDppResultFeature(march, name + "_intermediate", features[i]->GetRealDim().n);
      DetectionPostProcessAttr a = p->attributes;
      // Reduces a per-feature list to the entry of feature i, since a stage sees its feature as
      // number 0. It works on the copy `a`; the lists of `p` must stay whole for the stages still
      // to come.
      auto cut = [i](auto& list) { list = {list.at(i)}; };
      cut(a.use_clipping_list);
      cut(a.anchor_start_addr);
      cut(a.class_num_list);
      cut(a.class_offset_list);
      cut(a.feature_stride_h);
      cut(a.feature_stride_w);
      cut(a.num_anchors);
      cut(a.__h_block_size_list__);
      cut(a.__w_block_size_list__);
      std::shared_ptr<DetectionPostProcessInst> stage = CloneDpp(*p);
      stage->attributes = std::move(a);
      stage->name = name;
      stage->inputs = std::move(inputs);
      stage->outputs = {out};
      stage->flag_a = first ? 1 : 0;
      stage->flag_c = last ? 1 : 0;
      // Needs a region recorded for each feature of `p`.
      stage->SetRoisInOriginalFeature({p->input_regions.at(i)});
      l.push_back(stage);
      prev = out;
    }
    rebuilt.ReplaceLast(std::move(l));
  }
  insts = rebuilt.Take();
}

// ---- Step 4: block tiling ----

void TileBlocks(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  InstList& insts = pm.insts_;
  RebuiltList rebuilt(insts);
  for (size_t at = 0; at < insts.size(); ++at) {
    rebuilt.Keep(insts[at]);
    DetectionPostProcessInst* p = AsDpp(*insts[at]);
    if (p == nullptr) continue;
    // Splits one stage into a chain of tiles. Each tile reads the whole feature tensor and differs
    // in its region, its flags and the previous result.
    const std::vector<std::shared_ptr<Tensor>> features = p->GetFeatureInputs();
    if (p->GetIsTableEncoded()) {
      if (features.size() != 1) QXDK_INTERNAL_ERROR("should only have 1 data input at this point");
    } else {
      if (features.size() == 1) QXDK_INTERNAL_ERROR("The anchor/exp table should have been encoded at this point");
      QXDK_INTERNAL_ERROR("should only have 1 data input at this point");
    }
    const std::shared_ptr<Tensor> f = features[0];
    const std::shared_ptr<Tensor> table = p->inputs.back();
    int64_t th = p->attributes.__h_block_size_list__.at(0);
    int64_t tw = p->attributes.__w_block_size_list__.at(0);
    const Roi r = p->input_regions.at(0);
    const int64_t height = r.size.h;
    const int64_t width = r.size.w;
    // A negative block size, or one larger than the region, means the full extent on that axis. If
    // both axes end up whole, the Inst is kept unchanged.
    if (th < 0 || th > height) th = height;
    if (tw < 0 || tw > width) tw = width;
    if (th == height && tw == width) continue;
    ++pm.num_changes_;
    // A stage in the middle of a chain already reads an earlier result, which its first tile must
    // take over. Otherwise the first tile starts the chain and has none.
    std::shared_ptr<Tensor> prev = p->flag_a == 0 ? p->GetImInfoInput() : nullptr;
    InstList l;
    // Goes row by row, with the last tile on an axis cut to what remains. A 20x20 region with
    // 16x16 blocks gives (0, 0) of 16x16, (0, 16) of 16x4, (16, 0) of 4x16 and (16, 16) of 4x4, as
    // offsets and sizes in h, w order.
    for (int64_t y = 0; y < height; y += th) {
      for (int64_t x = 0; x < width; x += tw) {
        const bool first = y == 0 && x == 0 && p->flag_a != 0;
        std::vector<std::shared_ptr<Tensor>> inputs = {f};
        if (prev != nullptr) {
          inputs.push_back(prev);
        } else if (!first) {
          QXDK_INTERNAL_ERROR();
        }
        inputs.push_back(table);
        const std::string name = p->name + "_tile_" + std::to_string(y) + "_" + std::to_string(x);
        std::shared_ptr<Tensor> out = CreateDppResultFeature(march, name + "_intermediate", f->GetRealDim().n);
        std::shared_ptr<DetectionPostProcessInst> tile = CloneDpp(*p);
        tile->name = name;
        tile->inputs = std::move(inputs);
        tile->SetOutput(out);
        tile->flag_c = 0;
        tile->flag_a = first ? 1 : 0;
        prev = out;
        const T4<int32_t> coord(r.coord.n, static_cast<int32_t>(y), static_cast<int32_t>(x), r.coord.c);
        const T4<uint32_t> size(r.size.n, static_cast<uint32_t>(std::min(th, height - y)),
                                static_cast<uint32_t>(std::min(tw, width - x)), r.size.c);
        tile->SetRoisInOriginalFeature({Roi(coord, size)});
        l.push_back(tile);
      }
    }
    // At least two tiles exist here, so the last is not the first. It writes the output of `p` in
    // place of its own intermediate, which keeps the next stage or reader connected, and it ends
    // the chain only if `p` did.
    auto& last = static_cast<DetectionPostProcessInst&>(*l.back());
    last.flag_a = 0;
    last.flag_c = p->flag_c;
    last.outputs = {p->outputs.at(0)};
    rebuilt.ReplaceLast(std::move(l));
  }
  insts = rebuilt.Take();
}

}  // namespace

// The order matters. Padding comes first so that the split features take the padded channel count;
// batches are split while flag_a and flag_c are still set; chains leave one feature per Inst,
// which TileBlocks insists on.
void SplitFirstGenerationDpps(PassManager* pm, const DppImageInfoMap& image_info) {
  if (pm == nullptr) QXDK_INTERNAL_ERROR("Invalid PassContext pointer.");
  PadInputChannels(*pm);
  SplitBatches(*pm, image_info);
  SplitChains(*pm);
  TileBlocks(*pm);
}

}  // namespace qxdk::pass
