// Compiler::PrepareCodeGeneration: before the layer groups, on a march that keeps tensors
// compressed in DDR, the choice of the tensors stored compressed. A feature is compressed when
// each of the pieces the layer groups are expected to cut it into still holds at least 129
// elements; the pieces are estimated from the SRAM-resident data around its writer and readers.
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// The fewest elements a compressed piece holds.
constexpr uint64_t kMinCompressedPieceElements = 129;

uint64_t AlignedVolume(const Tensor& tensor) { return tensor.GetAlignedDim().reduceMultiply(); }

// What the choice knows of each tensor of the list, by layer index (position in the list).
// Keyed by address for lookups only; every walk follows the list.
struct TensorUses {
  std::unordered_map<const Tensor*, std::vector<size_t>> users;
  std::unordered_map<const Tensor*, size_t> definer;
  std::unordered_map<const Tensor*, std::unordered_set<const Inst*>> view_users;
};

TensorUses CollectUses(const std::vector<std::shared_ptr<Inst>>& insts) {
  TensorUses uses;
  for (size_t k = 0; k < insts.size(); ++k) {
    const Inst& inst = *insts[k];
    for (const auto& input : inst.inputs) uses.users[input.get()].push_back(k);
    for (const auto& output : inst.outputs) {
      if (!uses.definer.emplace(output.get(), k).second) QXDK_INTERNAL_ERROR("A tensor is defined more than once?");
    }
    const int32_t type = inst.GetType();
    if (type != CHANGE_VIEW && type != RESHAPE && type != TRANSPOSE) continue;
    for (const auto& input : inst.inputs) uses.view_users[input.get()].insert(&inst);
    for (const auto& output : inst.outputs) uses.view_users[output.get()].insert(&inst);
  }
  return uses;
}

// The number of pieces the layer groups around layer index x are expected to cut their data
// into: the SRAM-resident volume of the window's tensors over the SRAM capacity, rounded up.
class PieceEstimate {
 public:
  PieceEstimate(const std::vector<std::shared_ptr<Inst>>& insts, uint64_t window, uint64_t capacity)
      : insts_(insts), window_(window), capacity_(capacity) {}

  uint64_t At(size_t x) const {
    const size_t first = x > window_ ? x - window_ : 0;
    const size_t last = std::min<uint64_t>(insts_.size(), x + window_);
    std::unordered_set<const Tensor*> counted;  // membership only
    uint64_t sum = 1;
    for (size_t k = first; k < last; ++k) {
      const Inst& inst = *insts_[k];
      for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
        const Tensor* tensor = inst.GetInputOutput(i);
        if (!counted.insert(tensor).second || !tensor->IsSramNeeded()) continue;
        sum += AlignedVolume(*tensor);
      }
    }
    return AlignCeil<uint64_t>(sum, capacity_) / capacity_;
  }

 private:
  const std::vector<std::shared_ptr<Inst>>& insts_;
  uint64_t window_;
  uint64_t capacity_;
};

}  // namespace

void Compiler::PrepareCodeGeneration() {
  const MarchConfig& march = *march_config;
  if (march.compression_mode == 0) return;
  // The compression window setting is kept in tenths of an instruction count.
  const uint64_t window = march.aux_count / 10;
  const uint64_t capacity = CheckedCast<uint32_t, uint64_t>(uint64_t{march.slice_num} * march.slice_height * 6 *
                                                            march.slice_word * march.pe_num / 10);
  QXDK_CHECK(capacity != 0, "the march has no SRAM to place tensors in");
  const TensorUses uses = CollectUses(insts);
  const PieceEstimate pieces(insts, window, capacity);
  const size_t count = insts.size();

  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* v = inst->GetInputOutput(i);
      if (!compression_choices.decided.insert(v).second) continue;
      if (!march.IsCompressible(*v, true, false)) continue;
      if (!v->IsFeature()) {
        compression_choices.chosen.insert(v);
        continue;
      }
      bool counted_any = false;
      size_t last = 0;
      uint64_t tiling = 1;
      if (auto found = uses.definer.find(v); found != uses.definer.end()) {
        last = found->second;
        if (last >= count) QXDK_INTERNAL_ERROR("invalid layer index: ", last, ", total layer number is", count);
        tiling = pieces.At(last);
        counted_any = true;
      }
      if (auto found = uses.users.find(v); found != uses.users.end()) {
        for (size_t user : found->second) {
          // Readers closer than the window to the last counted one share its pieces.
          if (counted_any && user < last + window) continue;
          const uint64_t at_user = pieces.At(user);
          if (at_user == 0) QXDK_INTERNAL_ERROR("expect tiling number overflow to 0");
          tiling += at_user;
          last = user;
          counted_any = true;
        }
      }
      if (auto found = uses.view_users.find(v); found != uses.view_users.end()) {
        const uint64_t views = found->second.size();
        tiling = tiling > std::numeric_limits<uint64_t>::max() / views ? std::numeric_limits<uint64_t>::max()
                                                                       : tiling * views;
      }
      if (tiling == 0) QXDK_INTERNAL_ERROR("expect tiling number overflow to 0");
      if (AlignCeil<uint64_t>(AlignedVolume(*v), tiling) / tiling >= kMinCompressedPieceElements) {
        compression_choices.chosen.insert(v);
      }
    }
  }
}

}  // namespace qxdk
