// The first output of a graph node: shared, null for a node without outputs, range-checked.
#include "frontend/frontend_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qxdk {
namespace {

TEST(FrontendHelpersTest, FirstNodeOutput) {
  auto a = Tensor::CreateDefaultFeature("a");
  auto b = Tensor::CreateDefaultFeature("b");
  const std::vector<std::vector<std::shared_ptr<Tensor>>> lists = {{a, b}, {}, {b}};
  struct Case {
    const char* name;
    uint32_t node;
    Tensor* want;
  };
  const Case kCases[] = {{"first of two", 0, a.get()}, {"no outputs", 1, nullptr}, {"single output", 2, b.get()}};
  for (const auto& c : kCases) EXPECT_EQ(GetFirstNodeOutput(lists, c.node).get(), c.want) << c.name;

  const long before = a.use_count();
  std::shared_ptr<Tensor> first = GetFirstNodeOutput(lists, 0);
  EXPECT_EQ(a.use_count(), before + 1);  // ownership is shared, not borrowed

  EXPECT_THROW(GetFirstNodeOutput(lists, 3), std::out_of_range);
  EXPECT_THROW(GetFirstNodeOutput({}, 0), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
