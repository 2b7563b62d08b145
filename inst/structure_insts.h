// The structural instructions: the no-operation, the model input, the run-time check of other
// instructions and the bundle of instructions executed as one.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/inst_class_macros.h"

namespace qxdk {

class NopInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool HasComputation() const override;
};

class QuantiInputInst : public Inst {
 public:
  using Inst::Inst;
  QXDK_INST_CLASS_OPERATIONS();

  // Small per-class operations.
  bool IsPointwise(uint32_t input) const override;
  bool IsPointwiseStyleInput(uint32_t input) const override;

  // Shape inference, dim-vector legality and SRAM sharing.
  void InferShape() override;
  bool IsShapePreserving() const override;
};

/// Orders instructions by creation (their ids), so that a walk never follows addresses.
struct InstIdLess {
  bool operator()(const std::shared_ptr<Inst>& a, const std::shared_ptr<Inst>& b) const { return a->id < b->id; }
};

/// A run-time check of other instructions; no tensors of its own.
class CheckInst : public Inst {
 public:
  CheckInst(std::string name, std::shared_ptr<Inst> checked);
  QXDK_INST_CLASS_OPERATIONS();

  // ---- Instruction queries ----
  bool HasComputation() const override;

  std::set<std::shared_ptr<Inst>, InstIdLess> checked_insts;  ///< shared with clones
};

/// Two or more instructions executed as one (such as a double convolution). The inner
/// instructions are inner_insts; the bundle's tensors are theirs, in order.
class BundleInst : public Inst {
 public:
  /// Appends the inputs and then the outputs of each of `insts` to the bundle's; a bundle
  /// inside a bundle is refused.
  BundleInst(std::string name, std::vector<std::shared_ptr<Inst>> insts, int32_t mode);
  QXDK_INST_CLASS_OPERATIONS();

  uint32_t GetInstNumber() const;

  int32_t bundle_mode_ = 0;

  // ROI inference of the class beyond the math rule.
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const override;
};

}  // namespace qxdk
