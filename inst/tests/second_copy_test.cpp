// Which second SRAM place a load can fill by the same transfer: a view of the same region of the
// same root, in the same slice width, rows and offset, whole slice groups past the first place.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/sram_range.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

struct SecondCopyCase {
  const char* name;
  std::function<void(Tensor& copy)> change;  ///< applied to a view placed like the load's
  int32_t slices;
};

const SecondCopyCase kCases[] = {
    {"one group of four slices on", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 12, 0, 64); }, 4},
    {"three groups on", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 20, 0, 64); }, 12},
    {"the same place", [](Tensor&) {}, 0},
    {"overlapping the first place", [](Tensor& copy) { copy.sram_range = SramRange(8, 1024, 12, 0, 64); }, 0},
    {"before the first place", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 4, 0, 64); }, 0},
    {"half a group on", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 14, 0, 64); }, 0},
    {"another width", [](Tensor& copy) { copy.sram_range = SramRange(2, 1024, 12, 0, 64); }, 0},
    {"another row", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 12, 8, 64); }, 0},
    {"more rows", [](Tensor& copy) { copy.sram_range = SramRange(4, 1024, 12, 0, 128); }, 0},
    {"another region",
     [](Tensor& copy) {
       copy.sram_range = SramRange(4, 1024, 12, 0, 64);
       copy.root_offset = T4<int32_t>(8, 0, 0, 0);
     },
     0},
};

TEST(LoadSecondCopyTest, SlicesToTheSecondPlace) {
  const std::shared_ptr<Tensor> bias =
      testing::MakeTensorOfKind("bias", kTensorBias, {16, 1, 1, 1}, ELEMENT_TYPE_INT32);
  const std::shared_ptr<Tensor> first = bias->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(16, 1, 1, 1)));
  first->sram_range = SramRange(4, 1024, 8, 0, 64);
  const std::shared_ptr<LoadInst> load = MakeLoadInst("load", first);
  for (const SecondCopyCase& c : kCases) {
    const std::shared_ptr<Tensor> copy = bias->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(16, 1, 1, 1)));
    copy->sram_range = first->sram_range;
    c.change(*copy);
    EXPECT_EQ(load->SlicesToSecondCopy(*copy), c.slices) << c.name;
  }
  // A place of another tensor is never the same data.
  const std::shared_ptr<Tensor> other =
      testing::MakeTensorOfKind("other", kTensorBias, {16, 1, 1, 1}, ELEMENT_TYPE_INT32);
  other->sram_range = SramRange(4, 1024, 12, 0, 64);
  EXPECT_EQ(load->SlicesToSecondCopy(*other), 0);
}

}  // namespace
}  // namespace qxdk
