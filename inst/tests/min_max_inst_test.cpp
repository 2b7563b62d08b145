// MinMaxInst: its construction check, the mismatch marks and whether its mappers are legal.
#include <gtest/gtest.h>

#include "inst/elementwise_insts.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, std::vector<int32_t> mapper) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

std::shared_ptr<Tensor> Nhwc(const std::string& name, std::vector<uint32_t> dims) {
  return Ranked(name, std::move(dims), {0, 1, 2, 3});
}

TEST(MinMaxInstTest, MismatchMarksCompareAtTheSameIndex) {
  MinMaxInst inst("m", {Nhwc("a", {1, 4, 8, 8}), Nhwc("b", {1, 1, 8, 8})}, {Nhwc("o", {1, 4, 8, 8})}, 1);
  const auto marks = inst.GetMismatchMarks();
  EXPECT_EQ(marks[0], (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(marks[1], (std::vector<bool>{false, true, false, false}));
  EXPECT_TRUE(inst.CheckDimConsistency());
  EXPECT_DEATH(MinMaxInst("one", {Nhwc("a", {1, 4, 8, 8})}, {Nhwc("o", {1, 4, 8, 8})}, 0),
               "internal error: at lest 2 inputs");
}

TEST(MinMaxInstTest, DimConsistency) {
  struct Case {
    const char* name;
    std::vector<uint32_t> out_dims;
    std::vector<int32_t> out_mapper;
    std::vector<uint32_t> b_dims;
    std::vector<int32_t> b_mapper;
    bool want;
  };
  const Case kCases[] = {
      {"one entry after the leading ones", {1, 1, 1, 5}, {0, 1, 2, 3}, {3, 2}, {0, 3}, true},
      {"all ones", {1, 1, 1, 1}, {0, 1, 2, 3}, {1, 1, 1, 1}, {0, 1, 2, 3}, true},
      {"folded pair matched in one of the two", {2, 4, 8, 8}, {0, 2, 2, 3}, {2, 1, 8, 8}, {0, 2, 2, 3}, false},
      {"input mapper differs", {2, 4, 8, 8}, {0, 1, 2, 3}, {2, 4, 8, 8}, {0, 1, 1, 3}, false},
      {"shorter input skipped where it does not reach", {2, 4, 8, 8}, {0, 1, 2, 3}, {8}, {3}, true},
  };
  for (const auto& c : kCases) {
    MinMaxInst inst("m", {Ranked("a", c.out_dims, c.out_mapper), Ranked("b", c.b_dims, c.b_mapper)},
                    {Ranked("o", c.out_dims, c.out_mapper)}, 1);
    EXPECT_EQ(inst.CheckDimConsistency(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
