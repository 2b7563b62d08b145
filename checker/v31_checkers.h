// The second-generation checker classes, declared from their table (checker/v31_checkers.def),
// and the pooling checker, whose restriction text follows from its kind. Each class has its Check
// in the source of its group of layer kinds.
#pragma once

#include <cstdint>
#include <string>

#include "checker/checker_base.h"

namespace qxdk::checker {

#define V31_CHECKER_CLASS(cls, description)                                          \
  class cls : public V31Checker {                                                    \
   public:                                                                           \
    std::string GetDescription() const override;                                     \
    void Check(const qxir::Layer& layer, V31CheckerManager& manager) const override; \
  };
#include "checker/v31_checkers.def"

/// The checker of the six pooling kinds; `pool_kind` says which one it serves.
class PoolV31Checker : public V31Checker {
 public:
  /// 0 max pooling, 1 average, 2 global max, 3 global average, 4 scale-quantised average,
  /// 5 scale-quantised global average.
  explicit PoolV31Checker(int32_t pool_kind) : pool_kind(pool_kind) {}
  /// Composed from the kind; a kind above 5 is the user error "Should not reach here.".
  std::string GetDescription() const override;
  void Check(const qxir::Layer& layer, V31CheckerManager& manager) const override;

  const int32_t pool_kind;
};

}  // namespace qxdk::checker
