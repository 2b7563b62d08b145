// Case tables of the march-independent checker tests: tensors, layers named "layer", and one
// checker run on a fresh manager whose findings must all stand under the layer's name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker_base.h"
#include "qxir/tensor.h"

namespace qxdk::checker::qxir_cases {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Shape = std::vector<uint32_t>;
using Messages = std::vector<std::string>;
using TensorList = std::vector<TensorPtr>;

inline TensorPtr T(const std::string& name, Shape shape) { return std::make_shared<Tensor>(name, std::move(shape)); }

template <class L>
std::shared_ptr<L> Make(TensorList inputs, TensorList outputs) {
  return std::make_shared<L>("layer", std::move(inputs), std::move(outputs));
}

/// Runs one checker on a fresh manager; every finding must be recorded under the layer's name.
inline Messages CheckLayer(const QxirChecker& checker, const qxir::Layer& layer) {
  QxirCheckerManager manager;
  checker.Check(layer, manager);
  Messages messages;
  for (const auto& [name, list] : manager.layer_messages) {
    EXPECT_EQ(name, layer.name);
    messages = list;
  }
  return messages;
}

struct Case {
  const char* name;
  std::shared_ptr<qxir::Layer> layer;
  Messages want;
};

inline void ExpectCases(const QxirChecker& checker, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(CheckLayer(checker, *c.layer), c.want) << c.name;
}

}  // namespace qxdk::checker::qxir_cases
