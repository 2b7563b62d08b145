// What the three files of the elementwise lowering share: march and mode tests, per-channel
// lists, detached tensor clones and the readers and producers of tensors. Included only by elementwise_lowering.cpp,
// elementwise_second_generation.cpp and elementwise_first_generation.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/report.h"
#include "common/t4.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

inline bool IsSecondGeneration(const MarchConfig& march) {
  return march.march == kMarchV31 || march.march == kMarchV3E || march.march == kMarchV3S;
}

// Entry i of a per-channel list, or its first entry when the list is shorter.
inline int32_t ShiftAt(const std::vector<int8_t>& shifts, size_t i) {
  return i < shifts.size() ? shifts[i] : shifts.at(0);
}

inline ElementwiseInst* AsElementwise(const std::shared_ptr<Inst>& inst) {
  return inst->GetType() == ELEMENTWISE ? static_cast<ElementwiseInst*>(inst.get()) : nullptr;
}

inline bool IsSmall(const T4<uint32_t>& d) { return d.h < 2 && d.w < 2; }
inline bool IsOneByOne(const T4<uint32_t>& d) { return d.h == 1 && d.w == 1; }

inline bool HasMode(const ElementwiseInst& e, std::initializer_list<int32_t> modes) {
  return std::find(modes.begin(), modes.end(), e.mode) != modes.end();
}

// `values` of one entry stand for every channel; otherwise they must have one per channel.
template <typename T>
std::vector<T> PerChannel(std::vector<T> values, uint32_t channels) {
  if (values.size() == 1 && channels != 1) values.assign(channels, values[0]);
  if (values.size() != channels) QXDK_INTERNAL_ERROR();
  return values;
}

// A root clone of `source` with its own attributes, named `name`, neither model input nor output.
inline std::shared_ptr<Tensor> DetachedClone(const std::shared_ptr<Tensor>& source, std::string name) {
  auto clone = source->Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  clone->ResetFeatureType();
  return clone;
}

// The readers and the producers of every tensor of `insts`, each list in instruction order.
struct TensorUses {
  explicit TensorUses(const std::vector<std::shared_ptr<Inst>>& insts) {
    for (const auto& inst : insts) {
      for (const auto& t : inst->inputs) {
        auto& list = readers[t.get()];
        if (list.empty() || list.back() != inst.get()) list.push_back(inst.get());
      }
      for (const auto& t : inst->outputs) producers[t.get()].push_back(inst.get());
    }
  }
  std::unordered_map<const Tensor*, std::vector<Inst*>> readers;
  std::unordered_map<const Tensor*, std::vector<Inst*>> producers;
};

}  // namespace qxdk::pass
