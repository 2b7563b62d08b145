// Test support of the second-generation layer checker tests: tensors, one layer checked by a real
// second-generation manager on V31 and V3E with the quantisation-parameter switch on and off,
// and the random tensors of the property tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/checker_base.h"
#include "checker/checker_manager.h"
#include "qxir/tensor.h"

namespace qxdk::checker {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Messages = std::vector<std::string>;

inline TensorPtr MakeTensor(const std::string& name, std::vector<uint32_t> shape,
                            qxir::Tensor::element_type_t type = qxir::Tensor::INT8) {
  return std::make_shared<qxir::Tensor>(name, std::move(shape), type);
}

/// What `checker` records for `layer` under a fresh manager for the march and switch given.
inline Messages CheckedMessages(const V31Checker& checker, const qxir::Layer& layer, bool is_v3e,
                                bool check_quanti_param) {
  V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
  checker.Check(layer, manager);
  const auto found = manager.layer_messages.find(layer.name);
  return found == manager.layer_messages.end() ? Messages{} : found->second;
}

/// Expects `on_v31` on V31 and `on_v3e` on V3E, each with the switch on and off.
inline void ExpectMessages(const V31Checker& checker, const qxir::Layer& layer, const Messages& on_v31,
                           const Messages& on_v3e, const std::string& label) {
  for (bool check_quanti_param : {true, false}) {
    const std::string where = label + (check_quanti_param ? "" : ", switch off");
    EXPECT_EQ(CheckedMessages(checker, layer, false, check_quanti_param), on_v31) << where << " on V31";
    EXPECT_EQ(CheckedMessages(checker, layer, true, check_quanti_param), on_v3e) << where << " on V3E";
  }
}

/// The same messages on both marches and with the switch on and off.
inline void ExpectMessages(const V31Checker& checker, const qxir::Layer& layer, const Messages& expected,
                           const std::string& label) {
  ExpectMessages(checker, layer, expected, expected, label);
}

/// Random tensors and lists for the property tests: null entries, ranks 0 to 11, zero, small,
/// limit-sized and huge dimensions, any element type code (some outside the known ones).
class RandomModel {
 public:
  explicit RandomModel(uint32_t seed) : engine_(seed) {}

  uint32_t Below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine_); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  /// A dimension: mostly small, sometimes 0, a limit, or anything up to 2^32 - 1.
  uint32_t Dim() {
    static const uint32_t kEdges[] = {0, 1, 2, 4, 6, 255, 256, 1024, 4096, 8192, 65536, 65537, 4294967295u};
    switch (Below(4)) {
      case 0:
        return kEdges[Below(std::size(kEdges))];
      case 1:
        return std::uniform_int_distribution<uint32_t>()(engine_);
      default:
        return 1 + Below(16);
    }
  }
  /// A signed value: small, near a bound of the checkers, or anything.
  int32_t Value() {
    static const int32_t kEdges[] = {
        -2147483647 - 1, -65536, -32769, -129, -128, -1, 0, 1, 2, 3, 8, 16, 255, 256, 32767, 32768, 2147483647,
    };
    if (OneIn(2)) return kEdges[Below(std::size(kEdges))];
    return OneIn(2) ? static_cast<int32_t>(Below(20)) - 10 : static_cast<int32_t>(Below(UINT32_MAX));
  }
  template <class T>
  std::vector<T> List(uint32_t longest = 12) {
    std::vector<T> values(Below(longest + 1));
    for (T& value : values) value = static_cast<T>(Value());
    return values;
  }

  /// A tensor, null one time in eight. Half of the others are plausible features (rank 1 to 4,
  /// small dimensions, a common element type), so the checks reach past their first tests; the
  /// rest have ranks 0 to 11, any dimensions and any element type code.
  TensorPtr Tensor() {
    if (OneIn(8)) return nullptr;
    static const qxir::Tensor::element_type_t kCommon[] = {qxir::Tensor::INT8, qxir::Tensor::INT16, qxir::Tensor::INT32,
                                                           qxir::Tensor::UINT8, qxir::Tensor::F32};
    const bool plausible = OneIn(2);
    std::vector<uint32_t> shape(plausible ? (OneIn(4) ? 1 + Below(3) : 4) : Below(12));
    for (uint32_t& dim : shape) dim = plausible && !OneIn(8) ? 1 + Below(8) : Dim();
    const auto type =
        plausible ? kCommon[Below(std::size(kCommon))] : static_cast<qxir::Tensor::element_type_t>(Below(19));
    auto tensor = MakeTensor("t" + std::to_string(Below(100)), shape, type);
    tensor->shift = List<int32_t>(4);
    return tensor;
  }
  /// Gives entry i of `tensors` (where there is one) the type `wanted[i]` half the time, so that
  /// the checks of kinds with fixed element types get past their type tests.
  void Retype(const std::vector<TensorPtr>& tensors, const std::vector<qxir::Tensor::element_type_t>& wanted) {
    for (size_t i = 0; i < std::min(tensors.size(), wanted.size()); ++i) {
      if (tensors[i] != nullptr && OneIn(2)) tensors[i]->element_type = wanted[i];
    }
  }

  /// `usual` tensors half the time, else 0 to `most`.
  std::vector<TensorPtr> Tensors(uint32_t usual, uint32_t most) {
    std::vector<TensorPtr> tensors(OneIn(2) ? usual : Below(most + 1));
    for (TensorPtr& tensor : tensors) tensor = Tensor();
    return tensors;
  }

 private:
  std::mt19937 engine_;
};

}  // namespace qxdk::checker
