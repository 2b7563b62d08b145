// Small hand-built graphs for the march configuration's tests: tensors of a chosen kind, element
// type and layout, and convolutions over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk::march_test {

/// A root tensor with its real dimensions and default mapper set, in `layout`, with its DDR
/// dimensions rounded up to the layout block.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type = ELEMENT_TYPE_INT8, uint32_t layout = LAYOUT_NHWC_NATIVE);
inline std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims,
                                           uint32_t element_type = ELEMENT_TYPE_INT8,
                                           uint32_t layout = LAYOUT_NHWC_NATIVE) {
  return MakeTensor(name, kTensorFeature, dims, element_type, layout);
}

/// What a test convolution is built from; the weight is (out C, kernel H, kernel W, in C / group)
/// and holds dense int8 values (all 1).
struct ConvShape {
  T4<uint32_t> input{1, 8, 8, 16};
  T4<uint32_t> output{1, 8, 8, 16};
  HwPair<uint32_t> kernel{3, 3};
  HwPair<int32_t> padding{1, 1};
  HwPair<uint32_t> stride{1, 1};
  uint32_t group = 1;
  uint32_t output_type = ELEMENT_TYPE_INT8;
  int32_t sumin_type = -1;  ///< element type of a sum-in input, -1 for none
  uint32_t input_type = ELEMENT_TYPE_INT8;
};

std::shared_ptr<ConvInst> MakeConv(const ConvShape& shape);

/// An instruction of a chosen kind and view mode; everything else keeps the base defaults.
class KindInst : public Inst {
 public:
  KindInst(int32_t type, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out,
           bool view_mode = false)
      : Inst("inst", std::move(in), std::move(out)), type_(type), view_mode_(view_mode) {}
  KindInst(const KindInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<KindInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  bool GetViewMode() const override { return view_mode_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
  bool view_mode_;
};

}  // namespace qxdk::march_test
