// Common-subexpression elimination: of two instructions of the same type that read the same
// tensors, carry equal attributes and write outputs with equal properties, the later one goes and
// its readers read the earlier one's output.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "common/report.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// The properties of output 0 that two merged instructions must share.
struct OutputTensorSignature {
  T4<uint32_t> alignment_1;
  T4<uint32_t> alignment_3;
  T4<uint32_t> alignment_2;
  uint32_t layout = 0;
  std::vector<float> scales;
  std::vector<int8_t> shifts;
  int32_t endianness = 0;
  T4<uint32_t> real_dim;
  uint32_t element_type = 0;
  int32_t region = 0;

  // Scales compare as floats, so a NaN scale never matches and keeps its instruction.
  bool operator==(const OutputTensorSignature& other) const {
    if (scales.size() != other.scales.size()) return false;
    for (size_t i = 0; i < scales.size(); ++i) {
      if (!(scales[i] == other.scales[i])) return false;
    }
    return alignment_1 == other.alignment_1 && alignment_3 == other.alignment_3 && alignment_2 == other.alignment_2 &&
           layout == other.layout && shifts == other.shifts && endianness == other.endianness &&
           real_dim == other.real_dim && element_type == other.element_type && region == other.region;
  }
};

OutputTensorSignature MakeOutputTensorSignature(const Inst& inst) {
  const Tensor& out = *inst.outputs.at(0);
  const TensorAttributes& a = *out.attributes;
  if (a.real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  OutputTensorSignature s;
  s.alignment_1 = a.min_loadstore_alignment;
  s.alignment_3 = a.stage_dim_a;
  s.alignment_2 = a.min_sram_layout_alignment;
  s.layout = a.layout;
  s.scales = out.GetScales();
  s.shifts = out.GetShifts();
  s.endianness = a.endianness;
  s.real_dim = out.real_dim;
  s.element_type = a.element_type;
  s.region = a.region;
  return s;
}

// An instruction without an output has no signature to compare, and one with several outputs
// would leave the others' readers behind: only single-output instructions take part.
bool IsCandidate(const Inst& inst) {
  return inst.GetOutputNumber() == 1 && inst.GetType() != MOVE_TENSOR && inst.GetInputNumber() >= 1;
}

// Move outputs to the tensor whose content they carry. Only a move that keeps the layout and the
// extra alignment is an alias: one that converts layout gives its readers other bytes.
class MoveAliases {
 public:
  explicit MoveAliases(const InstList& insts) {
    for (const auto& inst : insts) Record(*inst);
  }

  void Record(const Inst& inst) {
    if (inst.GetType() != MOVE_TENSOR || inst.inputs.empty() || inst.outputs.empty()) return;
    const Tensor* in = inst.inputs[0].get();
    const Tensor* out = inst.outputs[0].get();
    if (in->GetLayout() != out->GetLayout() || in->extra_alignment != out->extra_alignment) {
      alias_.erase(out);
      return;
    }
    alias_[out] = Resolve(inst.inputs[0]);
  }

  const std::shared_ptr<Tensor>& Resolve(const std::shared_ptr<Tensor>& tensor) const {
    auto it = alias_.find(tensor.get());
    return it != alias_.end() ? it->second : tensor;
  }

 private:
  std::map<const Tensor*, std::shared_ptr<Tensor>, TensorIdLess> alias_;
};

// The survivor of a merge reads the sources of moves directly, slot by slot, but for a slot whose
// source another slot already reads: a copy made so that one instruction reads one content
// through two distinct tensors stays, since its instruction may not read one tensor twice.
void ReadMoveSources(Inst& survivor, const MoveAliases& aliases) {
  std::vector<std::shared_ptr<Tensor>>& inputs = survivor.inputs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::shared_ptr<Tensor> source = aliases.Resolve(inputs[i]);
    if (source == inputs[i]) continue;
    if (std::find(inputs.begin(), inputs.end(), source) != inputs.end()) continue;
    inputs[i] = source;
  }
}

using BucketKey = std::tuple<uint32_t, uint32_t, int32_t>;

BucketKey KeyOf(const Inst& inst, const MoveAliases& aliases) {
  return {aliases.Resolve(inst.inputs[0])->id, inst.GetInputNumber(), inst.GetType()};
}

bool CanMerge(const Inst& a, const Inst& b, const TensorUseIndex& readers, const MoveAliases& aliases) {
  for (uint32_t i = 0; i < a.GetInputNumber(); ++i) {
    if (aliases.Resolve(a.inputs[i]) != aliases.Resolve(b.inputs.at(i))) return false;
  }
  if (!a.IsEqual(b)) return false;
  if (!(MakeOutputTensorSignature(b) == MakeOutputTensorSignature(a))) return false;
  const Tensor* oa = a.outputs[0].get();
  const Tensor* ob = b.outputs[0].get();
  if (readers.SomeInstReadsBoth(oa, ob)) return false;
  return !oa->IsModelOutput() && !ob->IsModelOutput();
}

// One sweep; true when it merged something.
bool Sweep(PassManager& pm, MoveAliases& aliases) {
  const InstList old_list = std::move(pm.insts_);
  std::map<BucketKey, InstList> buckets;
  for (const auto& inst : old_list) {
    if (IsCandidate(*inst)) buckets[KeyOf(*inst, aliases)].push_back(inst);
  }
  TensorUseIndex readers(old_list);
  std::set<const Inst*> removed;  // membership only
  InstList result;
  result.reserve(old_list.size());
  bool changed = false;
  for (size_t a_pos = 0; a_pos < old_list.size(); ++a_pos) {
    const std::shared_ptr<Inst>& a = old_list[a_pos];
    if (removed.count(a.get()) != 0) continue;
    result.push_back(a);
    if (!IsCandidate(*a)) continue;
    auto bucket = buckets.find(KeyOf(*a, aliases));
    if (bucket == buckets.end()) continue;
    bool after_a = false;
    for (const auto& b : bucket->second) {
      if (b == a) {
        after_a = true;
        continue;
      }
      if (!after_a || removed.count(b.get()) != 0 || !CanMerge(*a, *b, readers, aliases)) continue;
      ++pm.num_changes_;
      const std::shared_ptr<Tensor> oa = a->outputs[0];
      const Tensor* ob = b->outputs[0].get();
      const std::vector<size_t> reader_positions = readers.ReaderPositions(ob);
      ReadMoveSources(*a, aliases);
      readers.NoteUses(a_pos);
      for (size_t pos : reader_positions) {
        const std::shared_ptr<Inst>& reader = old_list[pos];
        reader->ReplaceInput(ob, oa);
        aliases.Record(*reader);
        readers.NoteUses(pos);
      }
      removed.insert(b.get());
      changed = true;
    }
  }
  pm.insts_ = std::move(result);
  return changed;
}

}  // namespace

void PassCommonSubExpElimination::Run(PassManager& pm) {
  MoveAliases aliases(pm.insts_);
  while (Sweep(pm, aliases)) {
  }
}

}  // namespace qxdk::pass
