// The checker sets of the march-independent and second-generation families, built from their
// tables, with the restriction texts of their classes.
#include <memory>
#include <string>

#include "checker/q7_checkers.h"
#include "checker/qxir_checkers.h"
#include "checker/v31_checkers.h"
#include "common/report.h"

namespace qxdk::checker {

// The base Check bodies accept any layer without a message, so a checker class that does not
// override Check restricts nothing. The .def tables are expanded under different macros: first
// into one GetDescription per listed class, later into the map entries of each set. Every call of
// a set function builds a new map with its own checker objects, keyed by layer type. Only the
// second-generation set refuses a layer type listed twice.
void QxirChecker::Check(const qxir::Layer&, QxirCheckerManager&) const {}
void V31Checker::Check(const qxir::Layer&, V31CheckerManager&) const {}
void Q7Checker::Check(const qxir::Layer&, Q7Q7ACheckerManager&) const {}

// `check` is not used in this expansion; only the class name and the text matter here.
#define QXIR_CHECKER_CLASS(cls, check, description) \
  std::string cls::GetDescription() const { return description; }
#include "checker/qxir_checkers.def"

#define V31_CHECKER_CLASS(cls, description) \
  std::string cls::GetDescription() const { return description; }
#include "checker/v31_checkers.def"

#define Q7_CHECKER_CLASS(cls, description) \
  std::string cls::GetDescription() const { return description; }
#include "checker/q7_checkers.def"

std::string PoolV31Checker::GetDescription() const {
  // Kinds 2, 3 and 5 pass this test but match no branch below, so their text is empty.
  if (pool_kind < 0 || pool_kind > 5) ReportErrorAndExit("Should not reach here.");
  const bool windowed = pool_kind == 0 || pool_kind == 1 || pool_kind == 4;
  std::string text;
  if (pool_kind == 0) text += "Max pool param:\n";
  if (pool_kind == 1) text += "Avg pool param:\n";
  if (pool_kind == 4) text += "SAlpha Average param:\n";
  if (windowed) text += " Kernel = [1, 256], pad = [0, 255] and stride = [1, 256]\n";
  // The side limits alone would admit 256 x 256 = 65536; 128 x 128 = 16384 just fits this bound.
  if (pool_kind == 1 || pool_kind == 4) text += " 1 < Kernel.h * Kernel.w <= 16384\n";
  return text;
}

std::shared_ptr<QxirCheckerSet> CreateQxirCheckers() {
  auto set = std::make_shared<QxirCheckerSet>();
// Plain assignment: a later row for the same layer type replaces the earlier one.
#define QXIR_CHECKER_KIND(layer_type, cls) (*set)[qxir::Layer::layer_type] = std::make_shared<cls>();
#include "checker/qxir_checkers.def"
  return set;
}

void RegisterChecker(V31CheckerSet& set, qxir::Layer::layer_type_t layer_type, std::shared_ptr<V31Checker> checker) {
  // Tested before the assignment, which would otherwise silently replace the first checker.
  if (set.count(layer_type) != 0) QXDK_INTERNAL_ERROR("Cannot register checker repeatedly");
  set[layer_type] = std::move(checker);
}

std::shared_ptr<V31CheckerSet> CreateV31Checkers() {
  auto set = std::make_shared<V31CheckerSet>();
#define V31_CHECKER_ENTRY(layer_type, cls) RegisterChecker(*set, qxir::Layer::layer_type, std::make_shared<cls>());
// One class serves several pooling layer types; the number given to its constructor selects the
// text in GetDescription.
#define V31_POOL_ENTRY(layer_type, pool_kind) \
  RegisterChecker(*set, qxir::Layer::layer_type, std::make_shared<PoolV31Checker>(pool_kind));
#include "checker/v31_checkers.def"
  return set;
}

std::shared_ptr<Q7CheckerSet> MakeQ7CheckerSet() {
  auto set = std::make_shared<Q7CheckerSet>();
#define Q7_CHECKER_KIND(layer_type, cls) (*set)[qxir::Layer::layer_type] = std::make_shared<cls>();
#define Q7_POOL_KIND(layer_type, pool_kind) \
  (*set)[qxir::Layer::layer_type] = std::make_shared<PoolQ7Checker>(pool_kind);
#include "checker/q7_checkers.def"
  return set;
}

}  // namespace qxdk::checker
