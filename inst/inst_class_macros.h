// The operations that every concrete instruction class declares, and the definitions that most
// of them share: the kind, the clone and the visitor dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/inst_visitor.h"

/// In the public part of every concrete instruction class.
#define QXDK_INST_CLASS_OPERATIONS()                                                                         \
  std::shared_ptr<Inst> Clone() const override;                                                              \
  void Accept(InstVisitor& visitor, void* arguments) override;                                               \
  int32_t GetType() const override;                                                                          \
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions& options) \
      const override;                                                                                        \
  bool IsEqual(const Inst& other) const override;                                                            \
  uint64_t Hash() const override

/// GetType of a class: its kind of inst/inst_kinds.def.
#define QXDK_DEFINE_INST_TYPE(Class, kind) \
  int32_t Class::GetType() const { return kind; }

/// The plain clone: a copy with a new id, linked to the first Inst of its chain.
#define QXDK_DEFINE_INST_CLONE(Class) \
  std::shared_ptr<Inst> Class::Clone() const { return CloneAs<Class>(); }

/// The visitor dispatch: the visit operation of the class's own slot in InstVisitor.
#define QXDK_DEFINE_INST_ACCEPT(Class) \
  void Class::Accept(InstVisitor& visitor, void* arguments) { visitor.Visit##Class(*this, *this, arguments); }

/// Kind, plain clone and visitor dispatch: the operations every class defines the same way.
#define QXDK_DEFINE_INST_CLASS_BASICS(Class, kind) \
  QXDK_DEFINE_INST_TYPE(Class, kind)               \
  QXDK_DEFINE_INST_CLONE(Class)                    \
  QXDK_DEFINE_INST_ACCEPT(Class)
