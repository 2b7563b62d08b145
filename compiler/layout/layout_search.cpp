// The second generation's layout search: the search step, the seeding of model inputs and
// outputs, and the driver that applies the surviving status and fixes the order variants.
#include "compiler/layout/layout_search.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <utility>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "compiler/layout/layout_cost.h"
#include "compiler/layout/reorder_insertion.h"
#include "compiler/layout/reorder_tree.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/base/log.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Picks a memory layout for the tensors of an Inst list by estimated cycles, then rewrites the
// list to match. SearchDataLayouts records readers, writers and presets and seeds the statuses
// through SeedModelIoLayouts. ExpandLayoutSearch then crosses the statuses with one Inst's
// combinations at a time, DDR-only readers ahead of their definers, and merges candidates that
// agree on the live tensors. The surviving status holds layout histories, not chosen combinations,
// so the driver derives each Inst's combination from them again and inserts the reorders they call
// for. Order variants come last because they start from the layouts already applied.
constexpr int64_t kNoCost = std::numeric_limits<int64_t>::max();

// Required layouts count as used from the start, so the reorders towards them are priced as soon
// as the tensor is defined. They must be filled in before analyze(), which derives the total from
// them.
TensorLayoutHistory NewHistory(const MarchConfig& march, Tensor* tensor, uint32_t defined,
                               const RequiredLayoutMap& required) {
  auto record = std::make_shared<TensorLayoutHistorySharedData>();
  record->march = &march;
  record->tensor = tensor;
  record->definedLayout = defined;
  auto it = required.find(tensor);
  if (it != required.end()) record->usedLayouts = it->second;
  record->analyze();
  return record;
}

// The tie-break of two statuses of equal key and cost: the existing entry's histories in grove
// order (tensor ids, newest node first); the first differing defined layout decides.
bool CandidateWinsTie(const GroveMap& candidate, const GroveMap& existing) {
  for (const GroveMap::Node* n = existing.node.get(); n != nullptr; n = n->parent.get()) {
    for (const auto& [tensor, record] : n->local) {
      // The lookup goes through at() because the candidate may keep this tensor's entry on a
      // different level than the existing grove does.
      const uint32_t mine = candidate.at(tensor)->definedLayout;
      if (mine != record->definedLayout) return mine < record->definedLayout;
    }
  }
  // Equal defined layouts throughout: the entry found first stays.
  return false;
}

// The key compares by hash first and layouts second, so this formula also fixes the order in which
// the statuses leave a step. A live tensor without a history makes at() throw.
LiveLayoutKey MakeLiveLayoutKey(const GroveMap& grove, const std::set<Tensor*, Comp>& live) {
  LiveLayoutKey key;
  key.layouts.reserve(live.size());
  for (Tensor* t : live) {
    const uint32_t layout = grove.at(t)->definedLayout;
    // Sign-extends the layout before hashing: 0xFFFFFFFF enters as 0xFFFFFFFFFFFFFFFF, while 5
    // stays 5 and, as the first live layout, gives the hash 0x9e3779be.
    const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(layout)));
    key.hash ^= v + 0x9e3779b9 + (key.hash << 6) + (key.hash >> 2);
    key.layouts.push_back(layout);
  }
  return key;
}

// Elements of a convolution's weight transfer in the layout the combination gives its weight.
uint64_t WeightTransferElements(const Inst& inst, const std::vector<uint32_t>& combination) {
  if (inst.GetType() != CONV) return 0;
  const qxrt_layout_info_t* info = nullptr;
  const uint32_t layout = combination.at(1);
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  QXRT_FATAL_CHECK(status == 0, static_cast<uint32_t>(status));
  const Tensor* third = inst.inputs.at(2).get();
  RequireDimVector(*third);
  const T4<uint32_t> block{info->block_n, info->block_h, info->block_w, info->block_c};
  return third->GetRealDim().AlignCeil(block).reduceMultiply();
}

// The count lives as long as the process, so a second search continues the numbering of the first.
uint64_t& ProgressLineCounter() {
  static uint64_t counter = 0;
  return counter;
}

}  // namespace

// With 3 statuses and 4 combinations a step forms up to 12 candidates, less those dropped for a
// layout conflict, and keeps one per live-layout key. An Inst without combinations leaves the
// statuses as they are.
void ExpandLayoutSearch(LayoutSearchProgress& progress, Inst* inst, RequiredLayoutMap& requiredLayouts,
                        PresetLayoutMap presetLayouts, const CompilerOptions& options,
                        const DdrOnlyConsumerMap& ddrOnlyConsumers, VisitedInstSet& visitedInsts, bool ddr_only) {
  if (visitedInsts.count(inst) != 0) return;
  for (const auto& out : inst->outputs) {
    auto reader = ddrOnlyConsumers.find(out.get());
    if (reader == ddrOnlyConsumers.end() || visitedInsts.count(reader->second) != 0) continue;
    // The DDR-only reader goes first because it puts the layout it needs into requiredLayouts,
    // where the history created below for this output picks it up. Marking it visited afterwards
    // stops the driver from charging its cycles a second time.
    ExpandLayoutSearch(progress, reader->second, requiredLayouts, presetLayouts, options, ddrOnlyConsumers,
                       visitedInsts, true);
    visitedInsts.insert(reader->second);
  }

  const MarchConfig& march = *progress.march;
  const auto combinations = march.GetValidLayoutCombinations(*inst, *progress.insts);
  if (combinations.empty()) return;
  // The outputs must be live before the readers are examined: an Inst counts as searched once its
  // outputs are live or finished, so this Inst no longer holds its own inputs live.
  for (const auto& out : inst->outputs) progress.liveTensors.insert(out.get());

  // A tensor stays live while one of its readers with a layout choice is still to be searched.
  std::set<Tensor*, Comp> still_live;
  for (Tensor* live : progress.liveTensors) {
    bool keep = false;
    auto consumers = progress.tensorConsumers.find(live);
    if (consumers != progress.tensorConsumers.end()) {
      for (Inst* reader : consumers->second) {
        const bool pending = std::any_of(reader->outputs.begin(), reader->outputs.end(), [&](const auto& o) {
          return progress.liveTensors.count(o.get()) == 0 && progress.finishedTensors.count(o.get()) == 0;
        });
        // A reader without combinations returns early from its step and its outputs never become
        // live, so without this test it would look pending for good and keep the tensor in every
        // key.
        if (pending && !march.GetValidLayoutCombinations(*reader, *progress.insts).empty()) {
          keep = true;
          break;
        }
      }
    }
    if (keep) {
      still_live.insert(live);
    } else {
      progress.finishedTensors.insert(live);
    }
  }
  progress.liveTensors = std::move(still_live);

  // The Inst's own cycles and weight elements depend on the combination alone.
  std::vector<const std::vector<uint32_t>*> expanded;
  std::vector<int64_t> inst_cycles;
  for (const auto& c : combinations) {
    // Points into the local `combinations`, which outlives the loops below; expanded[i] and
    // inst_cycles[i] belong together.
    expanded.push_back(&c);
    inst_cycles.push_back(EstimateInstCyclesWithLayouts(march, c, *inst));
  }
  if (progress.statuses.size() >= kLayoutSearchCrowdingLimit) {
    size_t best = 0;
    for (size_t i = 1; i < inst_cycles.size(); ++i) {
      // The strict comparison keeps the earliest of equally cheap combinations: cycles of 70, 50,
      // 50 select index 1. Reorder costs play no part in this choice.
      if (inst_cycles[i] < inst_cycles[best]) best = i;
    }
    expanded = {expanded[best]};
    inst_cycles = {inst_cycles[best]};
  }

  const uint32_t inputs = inst->GetInputNumber();
  const uint32_t outputs = inst->GetOutputNumber();
  StatusDedupMap dedup;
  for (size_t ci = 0; ci < expanded.size(); ++ci) {
    const std::vector<uint32_t>& c = *expanded[ci];
    // Independent of the status, hence computed once per combination. At 1000 MHz, 6,000,000
    // elements give 6,000,000,000 / 6000 = 1,000,000 cycles; the division truncates, so 7 elements
    // at 800 MHz give 0.
    const uint64_t weight_elements = WeightTransferElements(*inst, c);
    // Formed in 64 bits: the clock times the elements passes 32 bits for large weights.
    const int64_t weight_cycles = static_cast<int64_t>(uint64_t{march.frequency_mhz} * weight_elements / 6000);
    for (const LayoutSearchStatus& s : progress.statuses) {
      // The same status is the starting point for the next combination as well, so changes go into
      // a fork and `s` stays as it was.
      GroveMap node = GroveMap::fork(s.grove);
      int64_t cycles = s.cycles + inst_cycles[ci];
      bool dropped = false;
      for (uint32_t n = 0; n < inputs && !dropped; ++n) {
        Tensor* t = inst->inputs.at(n).get();
        const uint32_t layout = c.at(n);
        if (ddr_only) {
          // requiredLayouts is shared by all statuses and cannot tell which combination asked for
          // a layout, so a DDR-only reader must offer exactly one.
          if (combinations.size() != 1) QXDK_INTERNAL_ERROR("more not supported yet");
          if (progress.tensorDefiner.count(t) != 0) {
            requiredLayouts[t].insert(layout);
            continue;
          }
        }
        if (node.contains(t)) {
          TensorLayoutHistory& slot = node.edit(t);
          const int64_t old_total = slot->total;
          // A fixed tensor has no reorder to fall back on: any other layout ends this candidate.
          if (!ddr_only && slot->fixed) {
            dropped = layout != slot->definedLayout;
            continue;
          }
          // No reorder is considered between a layout below 3 and one of 3 or more: a tensor
          // defined in 2 and wanted in 5 drops the candidate, whereas 4 and 5 may be bridged.
          if ((slot->definedLayout < 3) != (layout < 3)) {
            dropped = true;
            continue;
          }
          // The data already exists in this layout, so a further reader costs nothing: with 4
          // defined and 7 used, another read in 7 adds no cycles.
          if (layout == slot->definedLayout || slot->usedLayouts.count(layout) != 0) continue;
          // Sole ownership means this candidate already made its own record, for instance when the
          // Inst reads the tensor through two slots. Otherwise other statuses see the same record,
          // and changing it in place would alter their costs.
          if (slot.use_count() == 1) {
            slot->usedLayouts.insert(layout);
            slot->analyze();
          } else {
            auto record = std::make_shared<TensorLayoutHistorySharedData>();
            record->march = slot->march;
            record->tensor = slot->tensor;
            record->definedLayout = slot->definedLayout;
            record->usedLayouts = slot->usedLayouts;
            record->usedLayouts.insert(layout);
            record->analyze();
            slot = record;
          }
          // Charges just the growth of the reorder tree, since the old total is already part of
          // the status: a total going from 100 to 130 adds 30.
          cycles += slot->total - old_total;
        } else {
          // A tensor with neither a definer searched so far nor a seed takes the layout of its
          // first reader as its defined one. For a non-feature that choice binds the later
          // readers.
          TensorLayoutHistory record = NewHistory(march, t, layout, requiredLayouts);
          if (!ddr_only && !t->IsFeature()) record->fixed = true;
          cycles += record->total;
          node.edit(t) = std::move(record);
        }
      }
      for (uint32_t j = 0; j < outputs && !dropped; ++j) {
        Tensor* t = inst->outputs.at(j).get();
        const uint32_t layout = c.at(inputs + j);
        auto preset = presetLayouts.find(t);
        // A layout set before the search is a hard condition on the writer, not a cost.
        if (preset != presetLayouts.end() && preset->second != layout) {
          dropped = true;
          break;
        }
        if (node.node->local.count(t) == 0) node.node->local.emplace(t, NewHistory(march, t, layout, requiredLayouts));
        // Required layouts may give a new output a nonzero total, so the reorder for a DDR-only
        // reader is paid here, by the definer's step.
        cycles += node.at(t)->total;
      }
      if (dropped) continue;

      // Built before the grove is moved into the candidate, which leaves `node` empty.
      LiveLayoutKey key = MakeLiveLayoutKey(node, progress.liveTensors);
      LayoutSearchStatus candidate{std::move(node), cycles, s.weightCycles + weight_cycles};
      if (ddr_only) {
        dedup[std::move(key)] = std::move(candidate);
        continue;
      }
      auto entry = dedup.find(key);
      if (entry == dedup.end()) {
        dedup[std::move(key)] = std::move(candidate);
        continue;
      }
      // Weight cycles count in the ranking: 900 + 200 = 1100 loses to 1000 + 50 = 1050, although
      // its plain cycles are lower.
      const int64_t mine = candidate.RankingCost();
      const int64_t theirs = entry->second.RankingCost();
      if (mine < theirs || (mine == theirs && CandidateWinsTie(candidate.grove, entry->second.grove))) {
        entry->second = std::move(candidate);
      }
    }
  }

  // Every candidate was dropped, so there is no status to go on with.
  if (dedup.empty()) QXDK_INTERNAL_ERROR("may caused by unsupported preset layout");
  std::vector<LayoutSearchStatus> statuses;
  statuses.reserve(dedup.size());
  for (auto& [key, status] : dedup) statuses.push_back(std::move(status));
  progress.statuses = std::move(statuses);
  if (options.progressbar != 0) {
    std::cout << "dl progress " << ProgressLineCounter()++ << ", status num: " << progress.statuses.size() << std::endl;
  }
}

namespace {

// On a V31-family march the candidate is replaced by the layout of its series for the tensor's
// element width, so the seeded number can differ from the candidate. Elsewhere it is used
// unchanged.
uint32_t MapSeededLayout(const MarchConfig& march, const Tensor& tensor, uint32_t layout) {
  const auto* v31 = dynamic_cast<const V31Config*>(&march);
  if (v31 == nullptr || !march.IsV31Family()) return layout;
  return v31->GetLayoutBySeries(v31->GetFeatureLayoutSeries(layout), tensor.GetElementBitSize());
}

// The layouts a model input or output may take by its input source; false when it has none.
bool ModelIoCandidates(const MarchConfig& march, const CompilerOptions& options,
                       const std::vector<std::shared_ptr<Inst>>& insts, Tensor& tensor,
                       std::set<uint32_t>* candidates) {
  const int32_t source = tensor.attributes->input_source;
  switch (source) {
    case kInputFromResizer:
      *candidates = march.resizer_input_layouts;
      return true;
    case kInputFromPyramid:
      *candidates = march.pyramid_input_layouts;
      return true;
    case kInputFromDdr:
      *candidates = march.DetermineModelIOLayouts(tensor, options, insts);
      return !candidates->empty();
    default:
      // No return follows, so this call must not come back. The driver asks for every tensor, not
      // just model inputs and outputs, so each needs one of the three sources above.
      ReportErrorAndExit("unexpected input source ", source);
  }
}

}  // namespace

void SeedModelIoLayouts(const SeedContext& context, const std::set<uint32_t>& candidates) {
  Tensor& tensor = *context.tensor;
  const MarchConfig& march = *context.march;
  if (tensor.IsModelOutput()) {
    if (candidates.size() > 1) QXDK_INTERNAL_ERROR("assume only have one");
    if (candidates.empty()) return;
    // Entering the layout as required makes the history of this output reach it, so a definer
    // writing another layout is charged for the reorder. The layout set on the tensor is what the
    // driver later compares with the definer's choice.
    const uint32_t layout = MapSeededLayout(march, tensor, *candidates.begin());
    (*context.requiredLayouts)[&tensor].insert(layout);
    SetLayoutOfRoot(tensor, layout);
    return;
  }
  if (!tensor.IsModelInput()) return;
  std::set<uint32_t> seeded;
  // Collected separately because the loop still reads the old statuses. A fresh history has no
  // used layouts and thus a total of 0, so a child keeps its parent's costs.
  std::vector<LayoutSearchStatus> next;
  for (const LayoutSearchStatus& s : *context.statuses) {
    for (uint32_t candidate : candidates) {
      GroveMap child = GroveMap::fork(s.grove);
      const uint32_t layout = MapSeededLayout(march, tensor, candidate);
      if (!seeded.insert(layout).second) break;
      RequireDimVector(tensor);
      auto record = std::make_shared<TensorLayoutHistorySharedData>();
      record->march = &march;
      record->tensor = &tensor;
      record->definedLayout = layout;
      record->analyze();
      child.edit(&tensor) = std::move(record);
      next.push_back(LayoutSearchStatus{std::move(child), s.cycles, s.weightCycles});
    }
  }
  *context.statuses = std::move(next);
}

void SearchDataLayouts(const MarchConfig& march, const CompilerOptions& options,
                       std::vector<std::shared_ptr<Inst>>& insts) {
  LayoutSearchProgress progress;
  progress.march = &march;
  progress.insts = &insts;
  DdrOnlyConsumerMap ddr_only_consumers;
  VisitedInstSet visited;
  RequiredLayoutMap required;
  PresetLayoutMap presets;

  // DDR-only readers, each tensor's first one.
  for (const auto& reader : insts) {
    if (!march.IsDdrOnlyInst(*reader)) continue;
    for (const auto& t : reader->inputs) {
      std::vector<Inst*> definers;
      for (const auto& inst : insts) {
        const bool writes =
            std::any_of(inst->outputs.begin(), inst->outputs.end(), [&](const auto& o) { return o == t; });
        if (writes && std::find(definers.begin(), definers.end(), inst.get()) == definers.end()) {
          definers.push_back(inst.get());
        }
      }
      if (definers.empty()) continue;
      // One reader per tensor can be searched ahead of its definer, and the step for that definer
      // must be unambiguous; inputs that no Inst writes were skipped above.
      if (definers.size() > 1) QXDK_INTERNAL_ERROR();
      ddr_only_consumers.emplace(t.get(), reader.get());
    }
  }
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) progress.tensorConsumers[in.get()].push_back(inst.get());
    for (const auto& out : inst->outputs) progress.tensorDefiner[out.get()] = inst.get();
  }
  std::vector<Tensor*> tensors = UniqueTensors(insts);
  // One empty status to start from: seeding and searching multiply existing statuses and could
  // produce nothing from an empty list.
  progress.statuses.emplace_back();

  bool all_batched = false;
  for (Tensor* t : tensors) {
    bool batched = false;
    if (t->IsFeature()) {
      RequireDimVector(*t);
      batched = t->GetRealDim().n >= 2;
    }
    // Stays set for the rest of the walk: after a model input with n = 4, the readers of every
    // later tensor are marked batched, even where n is 1.
    if (batched && t->IsModelInput()) all_batched = true;
    if (batched || all_batched) {
      auto consumers = progress.tensorConsumers.find(t);
      if (consumers != progress.tensorConsumers.end()) {
        for (Inst* reader : consumers->second) reader->is_batched = true;
      }
    }
    // The preset moves into the map and the tensor becomes undecided again. This must precede the
    // seeding below, which sets the layout of a model output anew.
    if (IsLayoutSet(*t)) {
      presets[t] = t->GetLayout();
      t->attributes->layout = 0;
      t->attributes->stage_flags[kLayoutDetermined] = false;
    }
    std::set<uint32_t> candidates;
    if (ModelIoCandidates(march, options, insts, *t, &candidates)) {
      SeedModelIoLayouts(SeedContext{t, &progress.statuses, &march, &required}, candidates);
    }
  }

  for (const auto& inst : insts) {
    if (visited.count(inst.get()) != 0) continue;
    ExpandLayoutSearch(progress, inst.get(), required, presets, options, ddr_only_consumers, visited, false);
  }
  if (progress.statuses.empty()) FailAssertion("!progress.statuses.empty()", QXDK_SOURCE_ID, __LINE__);
  // With no live tensor left, all keys are equal and the last step merges its candidates into one
  // status.
  const GroveMap grove = progress.statuses.front().grove;

  // Reorders are inserted into this copy, so the loop over `insts` below is not disturbed.
  InstList next = insts;
  for (Tensor* t : tensors) {
    if (!t->IsModelInput()) continue;
    if (!grove.contains(t)) QXDK_INTERNAL_ERROR();
    // No Inst writes a model input, so its layout is applied here, before the first reader
    // compares against it.
    SetLayoutOfRoot(*t, grove.at(t)->definedLayout);
  }
  TensorLayoutValueMap reordered;
  const MaterializeContext materialize{&march, &next};
  for (const auto& inst : insts) {
    const auto combinations = march.GetValidLayoutCombinations(*inst, insts);
    if (combinations.empty()) continue;
    const uint32_t inputs = inst->GetInputNumber();
    int64_t min_cycles = kNoCost;
    const std::vector<uint32_t>* choice = nullptr;
    // Any combination whose inputs are defined or used layouts and whose outputs match the defined
    // ones fits the histories; the cheapest by own cycles is taken, the first on a tie.
    for (const auto& c : combinations) {
      bool qualifies = true;
      for (uint32_t k = 0; k < inputs && qualifies; ++k) {
        const TensorLayoutHistory& h = grove.at(inst->inputs[k].get());
        qualifies = c.at(k) == h->definedLayout || h->usedLayouts.count(c.at(k)) != 0;
      }
      for (uint32_t j = 0; j < inst->GetOutputNumber() && qualifies; ++j) {
        qualifies = c.at(inputs + j) == grove.at(inst->outputs[j].get())->definedLayout;
      }
      if (!qualifies) continue;
      const int64_t cycles = EstimateInstCyclesWithLayouts(march, c, *inst);
      if (cycles < min_cycles) {
        min_cycles = cycles;
        choice = &c;
      }
    }
    // Also guarantees that `choice` is not null below.
    if (!(min_cycles < kNoCost)) FailAssertion("minCycles < (9223372036854775807L)", QXDK_SOURCE_ID, __LINE__);

    for (uint32_t k = 0; k < inputs; ++k) {
      std::shared_ptr<Tensor> t = inst->inputs[k];
      const uint32_t layout = choice->at(k);
      if (IsLayoutSet(*t) && t->GetLayout() != layout) {
        // Builds the whole tree at the first mismatch: with 4 defined and {7, 9} used, the reader
        // wanting 7 also creates the tensor for 9, and the later reader finds it in `reordered`.
        if (reordered.count(t.get()) == 0) MaterializeReorderGraph(materialize, t, grove.at(t.get()), reordered);
        if (!(reordered.count(t.get()) != 0 && reordered[t.get()].count(layout) != 0)) {
          FailAssertion("reorderedValueMap.count(operand.get()) && reorderedValueMap[operand.get()].count(layout)",
                        QXDK_SOURCE_ID, __LINE__);
        }
        inst->SetInput(k, reordered[t.get()][layout]);
      } else {
        SetLayoutOfRoot(*t, layout);
      }
    }
    for (uint32_t j = 0; j < inst->GetOutputNumber(); ++j) {
      std::shared_ptr<Tensor> t = inst->outputs[j];
      const uint32_t layout = choice->at(inputs + j);
      if (!IsLayoutSet(*t)) {
        SetLayoutOfRoot(*t, layout);
        continue;
      }
      if (t->GetLayout() == layout) continue;
      // A model output preset to another layout: a reorder tensor takes over its role and name.
      const uint32_t preset = t->GetLayout();
      if (!t->IsModelOutput()) {
        FailAssertion("tensor->IsModelOutput() && \"seems not pre set result layout\"", QXDK_SOURCE_ID, __LINE__);
      }
      // The preset was seeded as a required layout, so this tree reaches it and the lookup below
      // finds its tensor.
      MaterializeReorderGraph(materialize, t, grove.at(t.get()), reordered);
      if (reordered[t.get()].count(preset) == 0) {
        FailAssertion("reorderedValueMap[tensor.get()].count(preSetLayout)", QXDK_SOURCE_ID, __LINE__);
      }
      HandOverModelOutput(*t, *reordered[t.get()][preset]);
      SetLayoutOfRoot(*t, layout);
    }
  }
  insts = next;
  // Collected again because reorder tensors were added and a model output may now be a different
  // tensor.
  tensors = UniqueTensors(insts);

  // The order variant of each model input and output: a same-block candidate, CNHW preferred.
  TensorLayoutValueMap io_values;
  for (Tensor* t : tensors) {
    if (!t->IsModelInput() && !t->IsModelOutput()) continue;
    std::set<uint32_t> candidates;
    if (!ModelIoCandidates(march, options, insts, *t, &candidates) || candidates.empty()) continue;
    // Keeps the current layout if no candidate shares its block. Candidates are visited in
    // ascending order, so without one of order type 6 the highest matching number wins.
    uint32_t chosen = t->GetLayout();
    for (uint32_t c : candidates) {
      if (!IsSameLayoutBlock(c, t->GetLayout())) continue;
      chosen = c;
      if (GetLayoutOrderType(c) == 6) break;
    }
    SetLayoutOfRoot(*t, chosen);
    // An entry here marks the tensor as decided, so ApplyLayoutCombination bridges a differing
    // order with a reorder rather than changing the tensor.
    io_values[t][chosen] = t->shared_from_this();
  }

  const auto* v31 = dynamic_cast<const V31Config*>(&march);
  if (v31 == nullptr) return;
  next = insts;
  for (const auto& inst : insts) {
    const auto combinations = v31->GetValidOrderCombinations(*inst);
    if (combinations.empty()) continue;
    const std::vector<uint32_t>* pick = &*combinations.begin();
    // The first operand with a recorded layout that some combination matches decides, inputs
    // before outputs; the other operands follow that combination and may need reorders. Without a
    // match the first combination stays.
    if (combinations.size() > 1) {
      bool found = false;
      for (uint32_t u = 0; u < inst->GetInputOutputNumber() && !found; ++u) {
        auto recorded = io_values.find(inst->GetInputOutput(u));
        if (recorded == io_values.end()) continue;
        for (const auto& c : combinations) {
          if (recorded->second.count(c.at(u)) != 0) {
            pick = &c;
            found = true;
            break;
          }
        }
      }
    }
    // Adds the layouts it sets to io_values, so later Insts are matched against the choices of
    // earlier ones too.
    ApplyLayoutCombination(ApplyContext{inst, &io_values, &next}, *pick);
  }
  insts = next;
}

}  // namespace qxdk
