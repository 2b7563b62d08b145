// The bases of the per-layer checkers of the three families and their checker sets: one checker
// object per layer kind, held in increasing kind order.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "checker/checker_manager.h"
#include "qxir/layer.h"

namespace qxdk::checker {

/// Base of the march-independent checkers.
class QxirChecker {
 public:
  virtual ~QxirChecker() = default;
  /// The restriction text of the layer kind; empty by default.
  virtual std::string GetDescription() const { return ""; }
  /// Records the layer's findings in `manager` under the layer's name; does nothing by default.
  virtual void Check(const qxir::Layer& layer, QxirCheckerManager& manager) const;
};

/// Base of the second-generation checkers.
class V31Checker {
 public:
  virtual ~V31Checker() = default;
  virtual std::string GetDescription() const { return ""; }
  virtual void Check(const qxir::Layer& layer, V31CheckerManager& manager) const;
};

/// Base of the first-generation checkers.
class Q7Checker {
 public:
  virtual ~Q7Checker() = default;
  virtual std::string GetDescription() const { return ""; }
  virtual void Check(const qxir::Layer& layer, Q7Q7ACheckerManager& manager) const;
};

/// A checker set: one checker object per layer kind, iterated in increasing kind order.
template <class CheckerBase>
using CheckerSet = std::map<qxir::Layer::layer_type_t, std::shared_ptr<CheckerBase>>;

using QxirCheckerSet = CheckerSet<QxirChecker>;
using V31CheckerSet = CheckerSet<V31Checker>;
using Q7CheckerSet = CheckerSet<Q7Checker>;

/// The march-independent set: 95 entries, every kind from 0 to 96 but 90 and 91.
std::shared_ptr<QxirCheckerSet> CreateQxirCheckers();
/// The second-generation set: 77 entries, registered through RegisterChecker.
std::shared_ptr<V31CheckerSet> CreateV31Checkers();
/// The first-generation set: 37 entries.
std::shared_ptr<Q7CheckerSet> MakeQ7CheckerSet();

/// Enters `checker` for `layer_type`; a kind entered twice is the internal error "Cannot register
/// checker repeatedly".
void RegisterChecker(V31CheckerSet& set, qxir::Layer::layer_type_t layer_type, std::shared_ptr<V31Checker> checker);

}  // namespace qxdk::checker
