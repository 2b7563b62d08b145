// InstVisitor, the interface that Inst::Accept dispatches to: one operation per instruction class.
#pragma once

namespace qxdk {

class Inst;
#define QXDK_INST_VISIT(position, Class) class Class;
#include "inst/inst_visits.def"

/// One visit operation per instruction class, in the order of inst/inst_visits.def. Each gets
/// the visited Inst twice, as an Inst and as its class, and the caller's further arguments as
/// they were passed to Inst::Accept. The defaults do nothing, so a visitor overrides only the
/// classes it handles. The slots without a class (the two abstract bases, the kind that is
/// never instantiated and the kind without a class) are never called.
class InstVisitor {
 public:
#define QXDK_INST_VISIT(position, Class) \
  virtual void Visit##Class(Inst&, Class&, void*) {}
#include "inst/inst_visits.def"

 protected:
  ~InstVisitor() = default;
};

}  // namespace qxdk
