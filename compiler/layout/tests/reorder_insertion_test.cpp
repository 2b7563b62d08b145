// Reorder insertion: single reorders, whole trees, and the application of layout combinations.
#include "compiler/layout/reorder_insertion.h"

#include <gtest/gtest.h>

#include "compiler/layout/tests/table_marches.h"
#include "inst/elementwise_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::TableV31;

// Turns layout decisions into reorder Insts in an Inst list. MaterializeReorderGraph inserts the
// tree of reorders a history calls for, InsertReorderTo adds a single one, and
// ApplyLayoutCombination gives one Inst the layouts chosen for its tensors. They share a map from
// tensor and layout to the tensor that holds the data in that layout, so a copy made once is found
// again by later readers. The tests check the position in the list as well as the wiring, for a
// reorder has to come after its source is written and before its result is read.
std::shared_ptr<Inst> Copy(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  return MakeReorderInst(name, std::move(in), std::move(out));
}

// Sets just the defined and used layouts; analyze() is not called here, so the tree is worked out
// from these two when it is materialised.
TensorLayoutHistory History(const MarchConfig& march, Tensor* t, uint32_t defined, std::set<uint32_t> used) {
  auto r = std::make_shared<TensorLayoutHistorySharedData>();
  r->march = &march;
  r->tensor = t;
  r->definedLayout = defined;
  r->usedLayouts = std::move(used);
  return r;
}

// Comparing the names in list order checks the place and the number of the inserted Insts in one
// go.
std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& i : insts) names.push_back(i->name);
  return names;
}

TEST(MaterializeReorderGraph, ChainFollowsItsParentAndNamesTheCopies) {
  const TableV31 march(kMarchV3E);
  auto src = MakeFeature("src");
  auto t = MakeFeature("t");
  auto def = Copy("def", src, t);
  auto user = Copy("user", t, MakeFeature("u"));
  InstList insts = {def, user};
  TensorLayoutValueMap order_map;
  // 10 -> 11 -> 12 is the cheapest tree for the used layout 12.
  MaterializeReorderGraph({&march, &insts}, t, History(march, t.get(), 10, {12}), order_map);
  const std::string a = LayoutName(11), b = LayoutName(12);
  // The second reorder reads the output of the first, so their order matters, and both have to
  // stand between def and user.
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"def", "reorder_to_" + a, "reorder_to_" + b, "user"}));
  EXPECT_EQ(insts[1]->inputs[0], t);
  EXPECT_EQ(insts[1]->outputs[0]->name, "t_" + a);
  EXPECT_EQ(insts[2]->inputs[0], insts[1]->outputs[0]);
  // The name grows along the path, one layout per hop, so copies on different routes get different
  // names.
  EXPECT_EQ(insts[2]->outputs[0]->name, "t_" + a + "_" + b);
  EXPECT_EQ(insts[2]->outputs[0]->GetLayout(), 12u);
  EXPECT_TRUE(IsLayoutSet(*insts[2]->outputs[0]));
  // Layout 11 is just a stop on the way to 12, but its copy is recorded too and can serve a later
  // reader.
  EXPECT_EQ(order_map.at(t.get()).at(11), insts[1]->outputs[0]);
  EXPECT_EQ(order_map.at(t.get()).at(12), insts[2]->outputs[0]);
  // Every reorder of the tree links to the definer.
  EXPECT_EQ(insts[1]->original_inst, def);
  EXPECT_EQ(insts[2]->original_inst, def);
}

// A model input has no Inst that writes it. Its reorders therefore go to the head of the list and
// link to the reader, where the chain above linked to the definer.
TEST(MaterializeReorderGraph, ModelInputReordersGoToTheFront) {
  const TableV31 march;
  auto t = MakeFeature("in");
  t->attributes->region = kFeatureModelInput;
  auto reader = Copy("reader", t, MakeFeature("r"));
  InstList insts = {reader};
  TensorLayoutValueMap order_map;
  // Layouts 4 and 5 both hang off 3 (every reorder costs 5).
  MaterializeReorderGraph({&march, &insts}, t, History(march, t.get(), 3, {4, 5}), order_map);
  ASSERT_EQ(insts.size(), 3u);
  std::set<uint32_t> layouts;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(insts[i]->GetType(), REORDER);
    EXPECT_EQ(insts[i]->inputs[0], t);
    EXPECT_EQ(insts[i]->original_inst, reader);
    // Collected in a set because the order of the two siblings does not matter: both read t
    // directly.
    layouts.insert(insts[i]->outputs[0]->GetLayout());
  }
  EXPECT_EQ(layouts, (std::set<uint32_t>{4, 5}));
  EXPECT_EQ(insts[2], reader);
  // The entries are 4 and 5; the defined layout 3 is not added.
  EXPECT_EQ(order_map.at(t.get()).size(), 2u);
}

TEST(MaterializeReorderGraphDeathTest, NeedsOneDefiner) {
  const TableV31 march;
  auto t = MakeFeature("t");
  // t is not a model input and nothing in the list writes it, so the definer count is 0.
  InstList insts = {Copy("reader", t, MakeFeature("r"))};
  TensorLayoutValueMap order_map;
  EXPECT_DEATH(MaterializeReorderGraph({&march, &insts}, t, History(march, t.get(), 3, {4}), order_map),
               "definers.size\\(\\) == 1");
}

// Layouts are set on root tensors. The copy of a child has to be a root with attributes of its
// own, or giving it layout 3 would also change the root that the child is a part of.
TEST(InsertReorderTo, ChildSourceGetsADetachedRootCopy) {
  auto root = MakeFeature("root", {1, 8, 8, 8});
  auto child = root->CreateChild(Roi{{0, 0, 0, 0}, {1, 4, 8, 8}});
  child->name = "child";
  auto reader = Copy("reader", child, MakeFeature("r"));
  InstList insts = {reader};
  LayoutValueMap map;
  auto reorder = InsertReorderTo(&insts, 3, map, child, reader, true);
  const auto& copy = reorder->outputs.at(0);
  EXPECT_TRUE(copy->IsRoot());
  EXPECT_NE(copy->attributes, root->attributes);
  EXPECT_EQ(copy->name, "child_" + LayoutName(3));
  EXPECT_EQ(reorder->name, "reorder_to_" + LayoutName(3));
  EXPECT_EQ(root->GetLayout(), 0u);
  EXPECT_EQ(insts.front(), reorder);
  EXPECT_EQ(map.at(3), copy);
}

TEST(ApplyLayoutCombination, SharedCopyAndUntouchedEntries) {
  auto t = MakeFeature("t");
  auto o1 = MakeFeature("o1");
  auto o2 = MakeFeature("o2");
  auto first = Copy("first", t, o1);
  auto second = Copy("second", t, o2);
  InstList insts = {first, second};
  TensorLayoutValueMap order_map;
  SetLayoutOfRoot(*t, 3);
  // Records t as the holder of layout 3, the state its definer would have left behind.
  order_map[t.get()][3] = t;
  // t is not held in 4 yet, so a reorder is inserted before "first". LAYOUT_NUM means that an
  // entry is to be left as it is.
  ApplyLayoutCombination({first, &order_map, &insts}, {4, LAYOUT_NUM});
  // Layout 4 is in the map by now, so "second" is wired to the same copy and no further reorder
  // appears.
  ApplyLayoutCombination({second, &order_map, &insts}, {4, 5});
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"reorder_to_" + LayoutName(4), "first", "second"}));
  EXPECT_EQ(first->inputs[0], insts[0]->outputs[0]);
  EXPECT_EQ(second->inputs[0], insts[0]->outputs[0]);
  // 531 left o1 alone; o2 was not in the map: set and recorded.
  EXPECT_FALSE(IsLayoutSet(*o1));
  EXPECT_EQ(order_map.count(o1.get()), 0u);
  EXPECT_EQ(o2->GetLayout(), 5u);
  EXPECT_EQ(order_map.at(o2.get()).at(5), o2);
}

// The model must still deliver layout 7 although the Inst writes 8. The tensor "out" stays with
// the Inst, takes layout 8 and gives up its output role; a new tensor takes over the name, the
// role, the index and layout 7.
TEST(ApplyLayoutCombination, PresetModelOutputHandedToAReorder) {
  auto in = MakeFeature("in");
  auto out = MakeFeature("result");
  out->SetFeatureType(kFeatureModelOutput);
  // The new tensor has to carry this index as well, or the model's outputs would change places.
  out->SetOutputIndex(2);
  auto inst = Copy("inst", in, out);
  // An unrelated Inst behind inst, to show that the reorder goes right after the writer and not to
  // the end of the list.
  auto after = Copy("after", MakeFeature("x"), MakeFeature("y"));
  InstList insts = {inst, after};
  TensorLayoutValueMap order_map;
  SetLayoutOfRoot(*out, 7);  // P
  order_map[out.get()][7] = out;
  ApplyLayoutCombination({inst, &order_map, &insts}, {LAYOUT_NUM, 8});  // written in Q = 8
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"inst", "reorder_to_" + LayoutName(7), "after"}));
  const auto& p = insts[1]->outputs[0];
  EXPECT_EQ(insts[1]->inputs[0], out);
  EXPECT_EQ(p->name, "result");
  EXPECT_TRUE(p->IsModelOutput());
  EXPECT_EQ(p->GetOutputIndex(), 2);
  EXPECT_EQ(p->GetLayout(), 7u);
  // Renamed so that the old and the new tensor do not share one name.
  EXPECT_EQ(out->name, "result_original");
  EXPECT_FALSE(out->IsModelOutput());
  EXPECT_EQ(out->GetLayout(), 8u);
  EXPECT_EQ(inst->outputs[0], out);
  EXPECT_EQ(order_map.at(out.get()).at(8), out);
  EXPECT_EQ(order_map.at(out.get()).at(7), p);
}

// The handover to a reorder is for model outputs. Any other output that already has a layout, here
// 7, and is asked to be written in 8 stops the program.
TEST(ApplyLayoutCombinationDeathTest, AnOrdinaryOutputSetBefore) {
  auto in = MakeFeature("in");
  auto out = MakeFeature("out");
  auto inst = Copy("inst", in, out);
  InstList insts = {inst};
  TensorLayoutValueMap order_map;
  SetLayoutOfRoot(*out, 7);
  order_map[out.get()][7] = out;
  EXPECT_DEATH(ApplyLayoutCombination({inst, &order_map, &insts}, {LAYOUT_NUM, 8}),
               "not model output, why set already?");
}

}  // namespace
}  // namespace qxdk
