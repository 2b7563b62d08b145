// A program that uses the instruction IR alone: it is linked with qxdk_inst and the libraries of
// the folders below inst/ only, so its build shows that the instruction IR links without the march
// classes or anything else above it. It builds a small graph, infers its shape, clones it and
// compares the clone.
#include <cstdio>
#include <memory>

#include "inst/elementwise_insts.h"
#include "inst/tensor.h"

int main() {
  using qxdk::Tensor;
  auto feature = [](const char* name) {
    auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDimVector({1, 4, 4, 16});
    return t;
  };
  auto add = qxdk::MakeElementwiseInst("add", qxdk::ElementwiseInst::ADD, {feature("a"), feature("b")},
                                       Tensor::CreateFeature("sum", ELEMENT_TYPE_INT8));
  add->InferShape();
  const auto clone = add->Clone();
  if (!clone->IsEqual(*add) || clone->Hash() != add->Hash()) {
    std::fprintf(stderr, "the clone of %s differs from it\n", add->name.c_str());
    return 1;
  }
  std::printf("%s: %s\n", add->name.c_str(), add->GetOutput()->GetRealDim().ToShapeString().c_str());
  return 0;
}
