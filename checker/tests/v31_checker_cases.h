// Case tables for second-generation checkers: layers built through the layer IR, each checked on
// V31 and V3E with the quantisation-parameter checks on and off against its exact messages; and
// the random layers of the property tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checker/checker_base.h"
#include "checker/checker_manager.h"
#include "qxir/tensor.h"

namespace qxdk::checker::testing_cases {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

inline TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

/// A layer of class L named "L" with the given tensors, its attributes set by `set`.
template <class L, class Set>
std::shared_ptr<qxir::Layer> Make(std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs, Set set) {
  auto layer = std::make_shared<L>("L", std::move(inputs), std::move(outputs));
  set(*layer);
  return layer;
}
template <class L>
std::shared_ptr<qxir::Layer> Make(std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  return Make<L>(std::move(inputs), std::move(outputs), [](L&) {});
}

struct Case {
  const char* name;
  std::shared_ptr<qxir::Layer> layer;
  /// The messages on V31 with the quantisation-parameter checks on.
  Messages messages;
  /// Where V3E differs.
  std::optional<Messages> v3e = std::nullopt;
  /// Where the messages differ with the quantisation-parameter checks off (on either march).
  std::optional<Messages> unchecked = std::nullopt;
};

inline Messages Run(const V31Checker& checker, const qxir::Layer& layer, bool is_v3e, bool check_quanti_param) {
  V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
  checker.Check(layer, manager);
  EXPECT_LE(manager.layer_messages.size(), 1u);
  const auto found = manager.layer_messages.find(layer.name);
  return found == manager.layer_messages.end() ? Messages{} : found->second;
}

/// Checks every case on V31 and V3E, with the quantisation-parameter checks on and off.
inline void RunCases(const V31Checker& checker, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const bool is_v3e : {false, true}) {
      for (const bool checked : {true, false}) {
        Messages want = is_v3e && c.v3e ? *c.v3e : c.messages;
        if (!checked && c.unchecked) want = *c.unchecked;
        EXPECT_EQ(Run(checker, *c.layer, is_v3e, checked), want)
            << c.name << (is_v3e ? " on V3E" : " on V31") << (checked ? "" : ", quantisation checks off");
      }
    }
  }
}

/// Random material for layers that no front end would write.
class RandomLayers {
 public:
  explicit RandomLayers(uint32_t seed) : engine_(seed) {}

  uint32_t Below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine_); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

  /// Mostly small sizes, with zero, the limits and the extremes among them.
  uint32_t Dimension() {
    static const uint32_t kSizes[] = {0,   1,    1,    2,    3,    4,    4,     5,     8,     16,       100,
                                      101, 1024, 1025, 4096, 4097, 8192, 16384, 65536, 65537, 1u << 31, UINT32_MAX};
    return kSizes[Below(sizeof kSizes / sizeof kSizes[0])];
  }
  /// Half the time a small value, else one of the limits and extremes.
  int32_t Value() {
    static const int32_t kValues[] = {0,     1,      2,      3,     4,         7,         8,       17,        18,
                                      24,    25,     31,     32,    127,       -1,        -2,      -128,      32767,
                                      32768, -32768, -32769, 65535, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30)};
    if (Chance(50)) return static_cast<int32_t>(Below(8));
    return kValues[Below(sizeof kValues / sizeof kValues[0])];
  }
  /// Empty, one entry, short and long lists.
  size_t Length() {
    const uint32_t pick = Below(20);
    return pick < 3 ? 0 : pick < 11 ? 1 : pick < 17 ? 2 + Below(4) : 6 + Below(80);
  }
  template <typename T>
  std::vector<T> List() {
    std::vector<T> values(Length());
    for (T& value : values) value = static_cast<T>(Value());
    return values;
  }
  std::vector<uint32_t> Shape() {
    std::vector<uint32_t> shape(Below(12));
    for (uint32_t& size : shape) size = Dimension();
    return shape;
  }
  /// Starts a layer: its tensors mostly share one small shape (rank 1 to 5) and one type, so that
  /// many layers reach the later steps.
  void NewLayer() {
    static const uint32_t kSmall[] = {1, 2, 4, 8, 16};
    base_shape_.assign(1 + Below(5), 0);
    for (uint32_t& size : base_shape_) size = kSmall[Below(5)];
    base_type_ = Chance(70) ? qxir::Tensor::INT8 : qxir::Tensor::INT16;
  }
  /// Null one time in ten; else mostly the layer's shape and type, sometimes with one size or
  /// the type changed, sometimes any shape (rank 0 to 11) and any element type code, some beyond
  /// the known ones.
  TensorPtr RandomTensor() {
    if (Below(10) == 0) return nullptr;
    const std::string name = "t" + std::to_string(Below(4));
    const uint32_t pick = Below(10);
    if (pick < 6) return T(name, base_shape_, base_type_);
    if (pick < 8) {
      std::vector<uint32_t> shape = base_shape_;
      shape[Below(static_cast<uint32_t>(shape.size()))] = Dimension();
      return T(name, shape, Chance(50) ? base_type_ : qxir::Tensor::INT32);
    }
    return T(name, Shape(), static_cast<qxir::Tensor::element_type_t>(Below(19)));
  }
  /// Mostly the usual counts, sometimes none or more.
  std::vector<TensorPtr> Tensors(size_t usual) {
    const size_t count = Chance(85) ? usual : Below(6);
    std::vector<TensorPtr> tensors;
    for (size_t i = 0; i < count; ++i) tensors.push_back(RandomTensor());
    return tensors;
  }

 private:
  std::mt19937 engine_;
  std::vector<uint32_t> base_shape_ = {1};
  qxir::Tensor::element_type_t base_type_ = qxir::Tensor::INT8;
};

/// Every message a random layer recorded is a real one.
inline void ExpectOnlyMessages(const V31CheckerManager& manager) {
  for (const auto& [name, messages] : manager.layer_messages) {
    EXPECT_EQ(name, "L");
    for (const std::string& message : messages) EXPECT_FALSE(message.empty());
  }
}

}  // namespace qxdk::checker::testing_cases
