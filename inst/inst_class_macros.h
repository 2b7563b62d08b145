// The operations that every concrete instruction class declares, and the definitions that most
// of them share: the kind, the clone, and the operations whose per-class bodies are not built yet.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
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

// The operations whose per-class bodies are not built yet, one macro each, so that a class that
// gains one of them keeps the others pending.
#define QXDK_DEFINE_PENDING_INST_ROI_BACKWARD(Class)                                                    \
  std::vector<Roi> Class::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const { \
    QXDK_NOT_IMPLEMENTED(#Class "::InferMathRoiBackward");                                              \
  }
#define QXDK_DEFINE_PENDING_INST_IS_EQUAL(Class) \
  bool Class::IsEqual(const Inst&) const { QXDK_NOT_IMPLEMENTED(#Class "::IsEqual"); }
#define QXDK_DEFINE_PENDING_INST_HASH(Class) \
  uint64_t Class::Hash() const { QXDK_NOT_IMPLEMENTED(#Class "::Hash"); }

/// Equality, hashing and backward ROI inference of a class, all still pending.
#define QXDK_DEFINE_PENDING_INST_OPERATIONS(Class) \
  QXDK_DEFINE_PENDING_INST_ROI_BACKWARD(Class)     \
  QXDK_DEFINE_PENDING_INST_IS_EQUAL(Class)         \
  QXDK_DEFINE_PENDING_INST_HASH(Class)

/// Kind, plain clone and visitor dispatch: the operations every class defines the same way.
#define QXDK_DEFINE_INST_CLASS_BASICS(Class, kind) \
  QXDK_DEFINE_INST_TYPE(Class, kind)               \
  QXDK_DEFINE_INST_CLONE(Class)                    \
  QXDK_DEFINE_INST_ACCEPT(Class)

/// A class whose equality and hash are built (in inst/inst_equality.cpp and inst/inst_hash.cpp, or
/// inst/class_equality.cpp and inst/class_hash.cpp) while its backward ROI inference is still pending.
#define QXDK_DEFINE_COMPARED_INST_CLASS(Class, kind) \
  QXDK_DEFINE_INST_CLASS_BASICS(Class, kind)         \
  QXDK_DEFINE_PENDING_INST_ROI_BACKWARD(Class)

/// The usual set: the basics and the pending operations.
#define QXDK_DEFINE_INST_CLASS(Class, kind)  \
  QXDK_DEFINE_INST_CLASS_BASICS(Class, kind) \
  QXDK_DEFINE_PENDING_INST_OPERATIONS(Class)
