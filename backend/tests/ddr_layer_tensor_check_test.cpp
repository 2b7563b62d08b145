// The whole-and-part relation of DDR layers: which Insts are recorded, both directions of every
// link, and the inconsistencies that stop the compile.
#include "backend/ddr_layer_tensor_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> Feature(const std::string& name) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 2, 2, 8});
  // Join gives the whole this same region. The check stops when a part and its whole are in
  // different regions, as the last test shows.
  t->attributes->located_region = 4;
  return t;
}

// A channel concat working in DDR, its parts bound to the whole.
std::shared_ptr<ConcatSplitInst> Join(const std::string& name, const Tensors& parts, const MarchConfig& march) {
  auto join = MakeInst<ConcatSplitInst>(name, 3, parts);
  join->view_mode = 1;
  join->outputs[0]->attributes->located_region = 4;
  // Binding ties each part to the whole. The unbound case at the end leaves out this step and the
  // region of the whole, and the check stops there, naming part a.
  join->BindViewTensors(march);
  return join;
}

std::vector<Tensor*> LinksOf(const DdrLayerTensorCheck& check, const std::shared_ptr<Tensor>& tensor) {
  // A tensor without an entry gives an empty list, so an absent link fails as a plain comparison
  // of lists.
  auto it = check.links().find(tensor.get());
  return it == check.links().end() ? std::vector<Tensor*>{} : it->second;
}

TEST(DdrLayerTensorCheckTest, ConcatsLinkTheirWholeAndEachPartBothWays) {
  testing::FakeMarchConfig march(kMarchQ7, 64, 1);
  auto a = Feature("a");
  auto b = Feature("b");
  auto c = Feature("c");
  auto first = Join("first", {a, b, c}, march);
  DdrLayerTensorCheck check(march);
  check.CheckDdrLayerTensors(*first);
  // The whole lists its parts in input order, and each part lists the whole, so the relation can
  // be followed from either end.
  EXPECT_EQ(LinksOf(check, first->outputs[0]), (std::vector<Tensor*>{a.get(), b.get(), c.get()}));
  EXPECT_EQ(LinksOf(check, a), std::vector<Tensor*>{first->outputs[0].get()});

  // The same part feeding a second concat (a view copy, since a part binds to one whole).
  auto d = Feature("d");
  auto second = MakeInst<ConcatSplitInst>("second", 3, Tensors{a, d});
  second->view_mode = 1;
  second->outputs[0]->attributes->located_region = 4;
  // Binding is done by hand for d alone, because a already belongs to the first whole and must
  // stay there.
  d->attributes->view_root = second->outputs[0];
  check.CheckDdrLayerTensors(*second);
  // The same check object gathers links over several calls: a keeps its link to the first whole
  // and gains the second one behind it.
  EXPECT_EQ(LinksOf(check, a), (std::vector<Tensor*>{first->outputs[0].get(), second->outputs[0].get()}));
}

TEST(DdrLayerTensorCheckTest, InstsLeftOutOfTheRelation) {
  testing::FakeMarchConfig second_generation(kMarchV31, 64, 1);
  testing::FakeMarchConfig first_generation(kMarchQ7, 64, 1);
  struct Case {
    const char* name;
    // The cases refer to the two configurations above, which therefore have to outlive the table.
    const MarchConfig& march;
    std::function<std::shared_ptr<Inst>()> make;
    bool recorded;
  } cases[] = {
      {"not working in DDR", first_generation,
       [] {
         // view_mode is left as it was created, which alone keeps this concat out of the relation.
         return MakeInst<ConcatSplitInst>("plain", 3, Tensors{Feature("a"), Feature("b")});
       },
       false},
      {"model output on the second generation", second_generation,
       [] {
         auto join = MakeInst<ConcatSplitInst>("to_output", 3, Tensors{Feature("a"), Feature("b")});
         join->view_mode = 1;
         // The parts are never bound here, yet the check does not stop: on this generation a join
         // into a model output is passed over.
         join->outputs[0]->SetFeatureType(kFeatureModelOutput);
         return join;
       },
       false},
      {"model output on the first generation", first_generation,
       [&first_generation] {
         auto join = MakeInst<ConcatSplitInst>("to_output", 3, Tensors{Feature("a"), Feature("b")});
         join->view_mode = 1;
         join->outputs[0]->SetFeatureType(kFeatureModelOutput);
         // On this generation the same join is recorded, so it needs the region and the binding
         // that Join would give it.
         join->outputs[0]->attributes->located_region = 4;
         join->BindViewTensors(first_generation);
         return join;
       },
       true},
      {"YUV join", first_generation,
       [] {
         return std::make_shared<ConcatYuvInst>("yuv", Tensors{Feature("y"), Feature("uv")}, Tensors{Feature("out")});
       },
       false},
  };
  for (const Case& c : cases) {
    DdrLayerTensorCheck check(c.march);
    // The instruction made here is a temporary and may be gone after this statement, along with
    // its tensors. The links hold bare pointers, so the next line asks just whether there are any
    // and follows none.
    check.CheckDdrLayerTensors(*c.make());
    EXPECT_EQ(!check.links().empty(), c.recorded) << c.name;
  }
}

TEST(DdrLayerTensorCheckDeathTest, InconsistentPartsStop) {
  testing::FakeMarchConfig march(kMarchQ7, 64, 1);
  auto unbound = MakeInst<ConcatSplitInst>("unbound", 3, Tensors{Feature("a"), Feature("b")});
  unbound->view_mode = 1;
  EXPECT_DEATH(DdrLayerTensorCheck(march).CheckDdrLayerTensors(*unbound), "small tensor a");

  auto elsewhere = Feature("elsewhere");
  auto join = Join("join", {Feature("a"), elsewhere}, march);
  // The region is changed after the binding, so the part is properly tied to its whole and the
  // differing region, 3 against 4, is what stops the check.
  elsewhere->attributes->located_region = 3;
  EXPECT_DEATH(DdrLayerTensorCheck(march).CheckDdrLayerTensors(*join),
               "split/concat features should be already in the same region");
}

}  // namespace
}  // namespace qxdk
