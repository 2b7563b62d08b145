// The march-independent checker classes, declared from their table (checker/qxir_checkers.def).
// Each class with checks of its own has its Check in the source of its group of layer kinds.
#pragma once

#include <string>

#include "checker/checker_base.h"

namespace qxdk::checker {

#define QXDK_QXIR_CHECK_CHECKS void Check(const qxir::Layer& layer, QxirCheckerManager& manager) const override;
#define QXDK_QXIR_CHECK_NONE
#define QXIR_CHECKER_CLASS(cls, check, description) \
  class cls : public QxirChecker {                  \
   public:                                          \
    std::string GetDescription() const override;    \
    QXDK_QXIR_CHECK_##check                         \
  };
#include "checker/qxir_checkers.def"
#undef QXDK_QXIR_CHECK_CHECKS
#undef QXDK_QXIR_CHECK_NONE

}  // namespace qxdk::checker
