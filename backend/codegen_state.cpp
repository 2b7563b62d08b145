// The tensor check of a code-generation segment, the image of a function call's entry and the
// stable orderings of segment and instruction lists.
#include "backend/codegen_state.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/scratch_inputs.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// What the check knows of a root tensor.
enum TensorMark : uint8_t {
  kLoaded = 1,
  kDefined = 2,
  kUsed = 4,
  kMustUse = 8,
  kListedOutput = 16,
  kListedInput = 32,
  kNotFeatureKind = 64,  ///< its tensor type is not 0; known once it is defined
};

// The marks of the tensors of one segment. Tensor ids are unique and handed out in creation
// order, so the tensors of one segment mostly lie in a narrow id range: there the marks are a
// plain array indexed by id; a segment whose ids spread wider falls back to an open-addressing
// table. Either answers lookups only; every list the check keeps or reports follows the Insts.
class TensorMarks {
 public:
  TensorMarks(uint32_t min_id, uint32_t max_id, size_t tensors) : min_id_(min_id) {
    const uint64_t span = uint64_t{max_id} - min_id + 1;
    if (span <= 4 * tensors + 64) {
      by_id_.assign(span, 0);
      return;
    }
    size_t capacity = 16;
    while (capacity < 2 * tensors) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  uint8_t& operator[](const Tensor* tensor) {
    if (!by_id_.empty()) return by_id_[tensor->id - min_id_];
    // Tensors are heap objects: the low bits carry no information.
    size_t i = (reinterpret_cast<uintptr_t>(tensor) >> 4) * 0x9E3779B97F4A7C15ull & mask_;
    while (slots_[i].tensor != nullptr && slots_[i].tensor != tensor) i = (i + 1) & mask_;
    slots_[i].tensor = tensor;
    return slots_[i].marks;
  }

 private:
  struct Slot {
    const Tensor* tensor = nullptr;
    uint8_t marks = 0;
  };
  uint32_t min_id_;
  std::vector<uint8_t> by_id_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

void CodegenState::CheckSegmentTensors() {
  size_t tensor_count = outputs.size();
  uint32_t min_id = std::numeric_limits<uint32_t>::max();
  uint32_t max_id = 0;
  auto widen = [&](const Tensor* tensor) {
    min_id = std::min(min_id, tensor->id);
    max_id = std::max(max_id, tensor->id);
  };
  for (const Tensor* tensor : outputs) widen(tensor);
  for (const auto& inst : insts) {
    tensor_count += inst->inputs.size() + inst->outputs.size();
    for (const auto& tensor : inst->inputs) widen(tensor->GetParentOrSelf());
    for (const auto& tensor : inst->outputs) widen(tensor->GetParentOrSelf());
  }
  TensorMarks marks(min_id, max_id, tensor_count);
  for (const Tensor* tensor : outputs) marks[tensor] |= kListedOutput;

  std::vector<Tensor*> must_use;
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type == STORE) continue;
    for (const auto& output : inst->outputs) {
      Tensor* root = output->GetParentOrSelf();
      uint8_t& mark = marks[root];
      if (type == LOAD) {
        mark |= kLoaded;
        continue;
      }
      mark |= kDefined;
      if (root->GetTensorType() != kTensorFeature) mark |= kNotFeatureKind;
      const int32_t region = root->GetFeatureType();
      if (region == kFeatureModelOutput || region == kFeatureIntermediate) {
        if (!(mark & kListedOutput)) outputs.push_back(root);
        mark |= kListedOutput;
      } else if (region != kFeatureNormal || root->GetTensorType() != kTensorFeature) {
        if (!(mark & kMustUse)) must_use.push_back(root);
        mark |= kMustUse;
      }
    }
  }

  inputs.clear();
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type == LOAD || type == STORE) continue;
    for (const auto& input : inst->inputs) {
      const T4<uint32_t>& dims = input->GetRealDim();
      // A zero extent makes an empty tensor, which fits whatever the other extents are.
      const bool empty = dims.n == 0 || dims.h == 0 || dims.w == 0 || dims.c == 0;
      uint64_t count = empty ? 0 : 1;
      for (uint32_t i = 0; i < 4 && !empty; ++i) {
        count *= dims.dim(i);
        if (count > std::numeric_limits<uint32_t>::max()) {
          QXDK_INTERNAL_ERROR(dims.n, "x", dims.h, "x", dims.w, "x", dims.c, " causes overflow for data range ", "0",
                              "~", "4294967295");
        }
      }
      if (count == 0) continue;
      Tensor* parent = input->GetParent();  // reports a parent that has a parent itself
      Tensor* root = parent != nullptr ? parent : input.get();
      uint8_t& mark = marks[root];
      mark |= kUsed;
      // A tensor defined here has its kind in its mark: its attributes need not be read again.
      const bool feature_kind = (mark & kDefined) ? !(mark & kNotFeatureKind) : root->GetTensorType() == kTensorFeature;
      if (!feature_kind) {
        if (IsCpuSegment()) inputs.push_back(root);
        continue;
      }
      if (mark & kDefined) continue;
      const int32_t region = root->GetFeatureType();
      const bool from_outside = ((mark & kLoaded) && index != 0) || region == kFeatureModelInput ||
                                region == kFeatureModelOutput || region == kFeatureIntermediate;
      if (!from_outside) {
        // A scratch buffer that no instruction writes lives in the SRAM of its instruction's
        // segment alone.
        if (FillsItsOwnScratchInputs(*inst) && region == kFeatureNormal) continue;
        QXDK_INTERNAL_ERROR("tensor ", root->name, " must be model input/output or intermediate");
      }
      // A CPU segment lists every read; an accelerator segment each tensor once.
      if (IsCpuSegment() || !(mark & kListedInput)) inputs.push_back(root);
      mark |= kListedInput;
    }
  }

  for (Tensor* tensor : must_use) {
    if (!(marks[tensor] & kUsed)) QXDK_INTERNAL_ERROR("tensor ", tensor->name, " must be used in this segment");
  }
}

FunccallInfo FunccallRecord::InfoImage() const {
  FunccallInfo image = info;
  image.core_index = core;
  image.is_dynamic = dynamic_batch;
  return image;
}

void SortSegmentsByPart(std::vector<CodegenState>& segments) {
  std::map<uint32_t, int32_t> part_by_index;
  for (const CodegenState& segment : segments) {
    if (!part_by_index.emplace(segment.index, segment.part_index).second) {
      QXDK_INTERNAL_ERROR("segment index ", segment.index, " is not unique");
    }
  }
  std::stable_sort(segments.begin(), segments.end(), [&](const CodegenState& a, const CodegenState& b) {
    return part_by_index.at(a.index) < part_by_index.at(b.index);
  });
}

void SortInstsByRanks(std::vector<std::shared_ptr<Inst>>& insts, const InstRanks& first, const InstRanks& second) {
  std::stable_sort(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& a, const std::shared_ptr<Inst>& b) {
    const uint32_t a1 = first.at(a.get());
    const uint32_t b1 = first.at(b.get());
    if (a1 != b1) return a1 < b1;
    return second.at(a.get()) < second.at(b.get());
  });
}

void SortInstsByRank(std::vector<Inst*>& insts, const InstRanks& rank) {
  std::stable_sort(insts.begin(), insts.end(), [&](const Inst* a, const Inst* b) { return rank.at(a) < rank.at(b); });
}

}  // namespace qxdk
