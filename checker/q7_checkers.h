// The first-generation checker classes, declared from their table (checker/q7_checkers.def), and
// the pooling checker, whose restriction text follows from its kind. Each class has its Check in
// the source of its group of layer kinds.
#pragma once

#include <cstdint>
#include <string>

#include "checker/checker_base.h"

namespace qxdk::checker {

#define Q7_CHECKER_CLASS(cls, description)                                             \
  class cls : public Q7Checker {                                                       \
   public:                                                                             \
    std::string GetDescription() const override;                                       \
    void Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const override; \
  };
#define Q7_CHECKER_OWN_TEXT(cls) Q7_CHECKER_CLASS(cls, "")
#include "checker/q7_checkers.def"

/// The checker of the six pooling kinds; `pool_kind` says which one it serves.
class PoolQ7Checker : public Q7Checker {
 public:
  /// 0 max pooling, 1 average, 2 global max, 3 global average, 4 scale-quantised average,
  /// 5 scale-quantised global average.
  explicit PoolQ7Checker(int32_t pool_kind) : pool_kind(pool_kind) {}
  std::string GetDescription() const override;
  void Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const override;

  const int32_t pool_kind;
};

}  // namespace qxdk::checker
