// Segmentation of the instruction list: the reorder that lengthens accelerator stretches, the
// segment and PE numbering, and the marking of features that cross segments.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/report.h"
#include "inst/scratch_inputs.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

inline constexpr uint32_t kUnsetSegment = 0xffff;

// The built segment field is signed 16-bit; its -1 is the unset value 0xffff.
uint32_t SegmentOf(const Inst& inst) { return static_cast<uint16_t>(inst.segment_id); }

}  // namespace

void PassReorderHeterogeneousLayers::Run(PassManager& pm) {
  const std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  const size_t count = insts.size();
  if (count < 3) return;

  std::vector<bool> heterogeneous(count);
  for (size_t i = 0; i < count; ++i) heterogeneous[i] = pm.march_config_->IsHeterogeneousInst(*insts[i]);

  // Waves alternate a scan of the CPU instructions and one of the accelerator's, each in list
  // order, placing every instruction whose feature inputs are all written by placed ones; an
  // instruction made ready behind the scan's position waits for the next wave of its kind. Each
  // kind keeps its ready, unplaced instructions by position, and each instruction the number of
  // its distinct inputs still unwritten, so a scan visits only what it places.
  // A feature that no instruction writes (the buffers of a shuffle in two convolution steps,
  // which the shuffle's own steps fill) holds no reader back.
  std::unordered_set<const Tensor*> written;  // lookups only
  for (const auto& inst : insts) {
    for (const auto& out : inst->outputs) written.insert(out.get());
  }
  std::unordered_map<const Tensor*, std::vector<size_t>> readers;  // lookups only
  std::vector<uint32_t> pending(count, 0);
  for (size_t i = 0; i < count; ++i) {
    for (const auto& in : insts[i]->inputs) {
      if (in->IsModelInput() || in->GetTensorType() != kTensorFeature || written.count(in.get()) == 0) continue;
      std::vector<size_t>& r = readers[in.get()];
      if (!r.empty() && r.back() == i) continue;  // read twice by one instruction
      r.push_back(i);
      ++pending[i];
    }
  }
  std::set<size_t> ready[2];  // [0] accelerator, [1] CPU
  for (size_t i = 0; i < count; ++i) {
    if (pending[i] == 0) ready[heterogeneous[i] ? 1 : 0].insert(i);
  }
  std::vector<std::shared_ptr<Inst>> order;
  order.reserve(count);
  std::unordered_set<const Tensor*> available;
  auto scan = [&](bool want_heterogeneous) {
    std::set<size_t>& mine = ready[want_heterogeneous ? 1 : 0];
    size_t cursor = 0;
    for (auto it = mine.lower_bound(cursor); it != mine.end(); it = mine.lower_bound(cursor)) {
      const size_t i = *it;
      mine.erase(it);
      cursor = i + 1;
      order.push_back(insts[i]);
      for (const auto& out : insts[i]->outputs) {
        if (!available.insert(out.get()).second) continue;
        auto r = readers.find(out.get());
        if (r == readers.end()) continue;
        for (size_t reader : r->second) {
          if (--pending[reader] == 0) ready[heterogeneous[reader] ? 1 : 0].insert(reader);
        }
      }
    }
  };

  while (order.size() < count) {
    const size_t wave_start = order.size();
    scan(true);
    scan(false);
    if (order.size() == wave_start) QXDK_INTERNAL_ERROR("Each iteration should have progress");
  }

  std::unordered_set<const Inst*> seen;
  for (const auto& inst : order) {
    if (!seen.insert(inst.get()).second) QXDK_INTERNAL_ERROR("inst: ", inst->name, "appears multiple times");
  }
  if (order == insts) return;
  pm.insts_ = std::move(order);
  ++pm.num_changes_;
}

void PassDetermineSegmentAndPe::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> moved;
  moved.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == RESIZE_INPUT) moved.push_back(inst);
  }
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != RESIZE_INPUT) moved.push_back(inst);
  }
  if (moved != pm.insts_) {
    // Numbering waits for the next run, over the list as it now stands.
    pm.insts_ = std::move(moved);
    ++pm.num_changes_;
    return;
  }

  const MarchConfig& march = *pm.march_config_;
  const uint32_t pe = std::min(march.pe_num, pm.compiler_options_->pe_num);
  uint32_t segment = 0;
  bool previous_heterogeneous = true;
  for (const auto& inst : pm.insts_) {
    const bool heterogeneous = march.IsHeterogeneousInst(*inst);
    if (heterogeneous || previous_heterogeneous) ++segment;
    const uint32_t id = segment - 1;
    QXDK_ASSERT(id <= kUnsetSegment);
    if (SegmentOf(*inst) != id) {
      inst->segment_id = static_cast<int16_t>(static_cast<uint16_t>(id));
      ++pm.num_changes_;
    }
    uint32_t inst_pe = 0;
    if (!heterogeneous || inst->GetType() == ROI_ALIGN) {
      QXDK_ASSERT(pe <= 255);
      inst_pe = pe;
    }
    if (inst->pe_number != inst_pe) {
      inst->pe_number = static_cast<uint8_t>(inst_pe);
      ++pm.num_changes_;
    }
    previous_heterogeneous = heterogeneous;
  }
}

void PassMarkIntermediateFeatures::Run(PassManager& pm) {
  const std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  std::unordered_map<const Tensor*, std::vector<const Inst*>> definers;
  std::unordered_map<const Tensor*, std::vector<const Inst*>> users;
  for (const auto& inst : insts) {
    for (const auto& out : inst->outputs) definers[out.get()].push_back(inst.get());
    for (const auto& in : inst->inputs) users[in.get()].push_back(inst.get());
  }
  auto definers_of = [&](const Tensor* t) -> const std::vector<const Inst*>& {
    static const std::vector<const Inst*> kNone;
    auto it = definers.find(t);
    return it == definers.end() ? kNone : it->second;
  };

  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    const int32_t kind = t->GetTensorType();
    if (kind != kTensorFeature && kind != kTensorLiteralFeature) continue;
    const std::vector<const Inst*>& defs = definers_of(t);
    if (kind == kTensorLiteralFeature) {
      if (!defs.empty()) QXDK_INTERNAL_ERROR("literal feature shall not have definer");
      continue;
    }
    if (t->IsModelInput()) {
      if (!defs.empty()) QXDK_INTERNAL_ERROR("model input shall not have definer");
      continue;
    }
    // The scratch buffers of a shuffle in two convolution steps, a correlation or a filter are
    // filled by the instruction's own later steps: written by no instruction, they live in its
    // segment alone.
    if (defs.empty() && !users[t].empty() &&
        std::all_of(users[t].begin(), users[t].end(), [](const Inst* u) { return FillsItsOwnScratchInputs(*u); })) {
      continue;
    }
    if (defs.size() != 1) QXDK_INTERNAL_ERROR(t->GetDescription(), " is defined by more than 1 layer?");
    if (t->IsModelOutput()) continue;

    const uint32_t defined_in = SegmentOf(*defs.front());
    std::set<uint32_t> segments{defined_in};
    for (const Inst* user : users[t]) segments.insert(SegmentOf(*user));
    if (*segments.begin() != defined_in || segments.count(kUnsetSegment) != 0) {
      ++pm.num_postponed_changes_;
      continue;
    }
    if (segments.size() == 1) continue;

    const bool was_intermediate = t->GetFeatureType() == kFeatureIntermediate;
    if (!was_intermediate) {
      ++pm.num_changes_;
      t->SetFeatureType(kFeatureIntermediate);
    }
    // The tensors tied to t through view instructions share its storage: they cross the
    // segment boundary with it.
    std::vector<Tensor*> work{t};
    while (!work.empty()) {
      Tensor* o = work.back();
      work.pop_back();
      for (const Inst* view : definers_of(o)) {
        if (!view->GetViewMode()) continue;
        const uint32_t tensor_count = view->GetInputNumber() + view->GetOutputNumber();
        for (uint32_t j = 0; j < tensor_count; ++j) {
          Tensor* tied = view->GetInputOutput(j);
          const int32_t type = tied->GetFeatureType();
          if (type == kFeatureModelInput || type == kFeatureIntermediate) continue;
          if (was_intermediate) QXDK_INTERNAL_ERROR();
          work.push_back(tied);
          if (!tied->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
          tied->SetFeatureType(kFeatureIntermediate);
        }
      }
    }
  }
}

}  // namespace qxdk::pass
