// The operations that every concrete instruction class declares, and the definitions that most
// of them share: the kind, the clone, and the operations whose per-class bodies are not built yet.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"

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

/// The visitor dispatch, equality, hashing and backward ROI inference of a class, until the
/// work that builds them for that class lands.
#define QXDK_DEFINE_PENDING_INST_OPERATIONS(Class)                                                      \
  void Class::Accept(InstVisitor&, void*) { QXDK_NOT_IMPLEMENTED(#Class "::Accept"); }                  \
  std::vector<Roi> Class::InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const { \
    QXDK_NOT_IMPLEMENTED(#Class "::InferMathRoiBackward");                                              \
  }                                                                                                     \
  bool Class::IsEqual(const Inst&) const { QXDK_NOT_IMPLEMENTED(#Class "::IsEqual"); }                  \
  uint64_t Class::Hash() const { QXDK_NOT_IMPLEMENTED(#Class "::Hash"); }

/// The usual set: kind, plain clone and the pending operations.
#define QXDK_DEFINE_INST_CLASS(Class, kind) \
  QXDK_DEFINE_INST_TYPE(Class, kind)        \
  QXDK_DEFINE_INST_CLONE(Class)             \
  QXDK_DEFINE_PENDING_INST_OPERATIONS(Class)
