// Test doubles of the instruction IR tests: minimal concrete instruction classes and features. The
// test march configuration is shared by every folder's tests (testsupport/fake_march_config.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inst/ddr_inst.h"
#include "inst/inst.h"
#include "inst/squanti_inst.h"
#include "march/interface/march_config.h"
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {

/// A concrete Inst of a chosen kind; everything else keeps the base defaults.
class FakeInst : public Inst, public SQuantiInst {
 public:
  FakeInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
           std::vector<std::shared_ptr<Tensor>> out);
  FakeInst(const FakeInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<FakeInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
};

/// A DDR-layer Inst whose view mode is chosen.
class FakeDdrInst : public DdrInst {
 public:
  FakeDdrInst(bool view_mode, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out);

  std::shared_ptr<Inst> Clone() const override { return CloneAs<FakeDdrInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return CONCAT_SPLIT; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst&) const override { return false; }
  uint64_t Hash() const override { return 0; }
  bool GetViewMode() const override { return view_mode_; }
  bool IsJoining() const override { return true; }
  T4<int32_t> GetSmallTensorOffset(const Tensor*) const override { return {}; }

 private:
  bool view_mode_;
};

/// A feature with the default mapper and the extent `dims`.
std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims,
                                    uint32_t element_type = ELEMENT_TYPE_INT8);

/// A tensor of `kind` with the default mapper and the extent `dims`.
std::shared_ptr<Tensor> MakeTensorOfKind(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                         uint32_t element_type = ELEMENT_TYPE_INT8);

}  // namespace qxdk::testing
