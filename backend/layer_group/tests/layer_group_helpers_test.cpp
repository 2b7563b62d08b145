// Tensor keys of the layer-group search (fixed mixing, value and position choice, no address
// dependence, missing tensors) and the sorted report line of an unordered tensor set.
#include "backend/layer_group/layer_group_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qxdk {
namespace {

std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

TEST(LayerGroupHelpersTest, KeyMixingIsFixed) {
  // Keys are stored in the search cache, so the mixing must never change.
  struct Case {
    const char* name;
    uint64_t hash, value, want;
  };
  const Case kCases[] = {
      {"zero hash, zero value", 0, 0, 0xe1eea012cb4ull},
      {"zero hash, value 1", 0, 1, 0xe1eea012cabull},
      {"hash 1", 1, 0, 0xe1eea012cf5ull},
      {"hash wraps when the offset is added", 0xFFFFFFFFFFFFFFFFull, 7, 0xe1eea012c6bull},
      {"wide hash, shifted seed wraps", 0x123456789ABCDEF0ull, 42, 0x839694ac75cc819eull},
  };
  for (const auto& c : kCases) EXPECT_EQ(CombineTensorKey(c.hash, c.value), c.want) << c.name;
}

TEST(LayerGroupHelpersTest, TouchedKeyTakesTheRecordedValue) {
  auto a = MakeFeature("a", {1, 4, 4, 8});
  auto twin = MakeFeature("twin", {1, 4, 4, 8});  // same content as a, another object
  auto b = MakeFeature("b", {1, 2, 2, 8});
  ASSERT_EQ(a->Hash(), twin->Hash());
  ASSERT_NE(a->Hash(), b->Hash());
  const std::map<const Tensor*, uint64_t> touched = {{a.get(), 3}, {twin.get(), 3}, {b.get(), 9}};
  EXPECT_EQ(TouchedTensorKey(*a, touched), CombineTensorKey(a->Hash(), 3));
  EXPECT_EQ(TouchedTensorKey(*b, touched), CombineTensorKey(b->Hash(), 9));
  // Equal content and value: equal keys, wherever the tensors live.
  EXPECT_EQ(TouchedTensorKey(*a, touched), TouchedTensorKey(*twin, touched));
}

TEST(LayerGroupHelpersTest, BeginningSramKeyTakesTheFirstPositionInTheConcatenatedLists) {
  auto a = MakeFeature("a", {1, 4, 4, 8});
  auto twin = MakeFeature("twin", {1, 4, 4, 8});
  auto b = MakeFeature("b", {1, 2, 2, 8});
  const std::vector<std::vector<const Tensor*>> lists = {{a.get(), twin.get()}, {}, {b.get(), a.get()}};
  struct Case {
    const char* name;
    const Tensor* tensor;
    uint64_t position;
  };
  const Case kCases[] = {
      {"first of the first list", a.get(), 0},
      {"equal content, position 1", twin.get(), 1},
      {"first of a later list, after an empty one", b.get(), 2},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BeginningSramTensorKey(*c.tensor, lists), CombineTensorKey(c.tensor->Hash(), c.position)) << c.name;
  }
  // The same content at positions 0 and 1: the keys differ only through the position.
  EXPECT_NE(BeginningSramTensorKey(*a, lists), BeginningSramTensorKey(*twin, lists));
}

TEST(LayerGroupHelpersDeathTest, MissingTensorsAreUnreachable) {
  auto a = MakeFeature("a", {1, 4, 4, 8});
  auto stranger = MakeFeature("stranger", {1, 4, 4, 8});
  EXPECT_DEATH(TouchedTensorKey(*stranger, {{a.get(), 1}}), "unreachable code: .*tensor not found in touched tensor!");
  EXPECT_DEATH(BeginningSramTensorKey(*stranger, {{a.get()}, {}}),
               "unreachable code: .*tensor not found in beginning sram!");
  EXPECT_DEATH(BeginningSramTensorKey(*a, {}), "unreachable code: .*tensor not found in beginning sram!");
}

TEST(LayerGroupHelpersTest, UnorderedSetIsPrintedByIncreasingId) {
  auto seven = MakeFeature("seven", {1, 1, 1, 8});
  auto three = MakeFeature("three", {1, 1, 1, 8});
  auto five = Tensor::CreateWeight("five", ELEMENT_TYPE_INT8);
  seven->id = 7;
  three->id = 3;
  five->id = 5;
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Tensor>> insert_order;
    std::string want;
  };
  const Case kCases[] = {
      {"ids 7, 3, 5", {seven, three, five}, "  No SRAM tensors(unordered) (3): F3, W5, F7\n"},
      {"already sorted", {three, five, seven}, "  No SRAM tensors(unordered) (3): F3, W5, F7\n"},
      {"one tensor", {five}, "  No SRAM tensors(unordered) (1): W5\n"},
      {"empty set", {}, ""},
  };
  for (const auto& c : kCases) {
    TensorSet set;
    for (const auto& t : c.insert_order) set.insert(t);
    std::ostringstream out;
    // Residency marks belong to the detailed form only; the set's line never shows them.
    LayerGroupReportWriter writer{out, three.get(), seven.get(), {five.get()}};
    PrintUnorderedTensorSet(writer, set, "No SRAM tensors");
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
