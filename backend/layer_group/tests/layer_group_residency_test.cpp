// The tensors resident when a group begins, pre-freeing and keeping tensors in SRAM, and which
// tensors are double-buffered.
#include <gtest/gtest.h>

#include <functional>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "backend/layer_group/tests/layer_group_fixture.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// A group over one instruction that is never prepared: each test sets the members the analysis
// would fill. It counts the keep-in-SRAM calls that reach it through the table.
class KeepCountingGroup : public testing::UnpreparedGroup {
 public:
  using UnpreparedGroup::UnpreparedGroup;
  // Overrides a virtual method, so calls made from inside the base class are counted as well;
  // ResetKeepInSram is one such caller.
  void SetKeepInSramTensor(const Tensor* tensor) override {
    ++keep_calls;
    // The qualified name calls the base version directly; an unqualified call would recurse
    // without end.
    LayerGroup::SetKeepInSramTensor(tensor);
  }
  int keep_calls = 0;
};

// A model of one instruction on `march_code`, its allocator and an unprepared group over it.
struct Residency {
  explicit Residency(uint32_t march_code = kMarchQ7) : model(march_code) {
    // The group covers instruction 0, so the instruction has to be in the model before the group
    // is made.
    model.Add(ELEMENTWISE, "add", {"in"}, {"out"});
    group = std::make_unique<KeepCountingGroup>(model, 0, 0);
  }
  // The same name gives the same tensor, so tests may ask again. New names get rising ids, which
  // the expected orders rely on.
  const Tensor* F(const std::string& name) { return model.Feature(name).get(); }
  /// One tenant of the allocator holding `tensors` (the last is its current tensor).
  void Tenant(std::vector<const Tensor*> tensors) {
    SramGroupPlacement placement;
    placement.tensors = std::move(tensors);
    // Goes into the model's allocator, which the group reads when its roles are computed. Tenants
    // may therefore be added after the group exists, but before SetPrefreeTensor.
    model.allocator->placements.push_back(placement);
  }

  // Declared before the group so that it outlives it; the group works on the model's instructions
  // and allocator.
  testing::LgModel model;
  std::unique_ptr<KeepCountingGroup> group;
};

// A constant of `kind` with `elements` elements of `element_type` in C.
std::shared_ptr<Tensor> Constant(const std::string& name, int32_t kind, uint32_t elements, uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  // With the other dimensions at 1, the size is elements times element size: 8192 elements of
  // INT32 make 32768 bytes.
  t->SetRealDimVector({1, 1, 1, elements});
  return t;
}

// The sets have no fixed order. Sorting by id lets them be compared with lists written in the
// order in which the test created the tensors.
LgTensorList Sorted(const LgTensorSet& set) {
  LgTensorList list(set.begin(), set.end());
  std::sort(list.begin(), list.end(), TensorIdLess());
  return list;
}

TEST(AlreadyAllocatedTensorsTest, LastTensorOfEveryTenantByIdFromTheLargest) {
  Residency r;
  const Tensor* a = r.F("a");
  const Tensor* b = r.F("b");
  const Tensor* c = r.F("c");
  const Tensor* d = r.F("d");
  // a is the current tensor of this tenant, and c, which held the buffer before it, must not be
  // reported. The empty tenant that follows adds nothing.
  r.Tenant({c, a});
  r.Tenant({});
  r.Tenant({d});
  r.Tenant({b});
  const auto resident = GetAlreadyAllocatedTensors(*r.model.allocator);
  // The creation order gives a the smallest id and d the largest, so the result runs d, b, a,
  // whatever the order of the tenants.
  EXPECT_EQ(LgTensorList(resident.begin(), resident.end()), (LgTensorList{d, b, a}));
  EXPECT_TRUE(GetAlreadyAllocatedTensors(*MakeSramAllocator(r.model.march.get())).empty());
}

TEST(SetPrefreeTensorTest, NothingResidentLeavesTheTensorsLessTheNoSramOnes) {
  Residency r;
  const Tensor* a = r.F("a");
  const Tensor* b = r.F("b");
  const Tensor* c = r.F("c");
  const Tensor* s = r.F("s");
  // Listed out of id order, to show that the results keep the order of this list and are not
  // sorted.
  r.group->tensors_ = {c, s, a, b};
  r.group->no_sram_tensors_ = {s};
  r.group->in_place_groups_ = {{a, b}};
  // Null pre-frees nothing but still derives the nonresident tensors and the representatives from
  // the members set above. Other tests use it as the step that must come before keeping tensors.
  r.group->SetPrefreeTensor(nullptr);
  EXPECT_EQ(r.group->nonresident_tensors_, (LgTensorList{c, a, b})) << "in the order of tensors_";
  // The last member of an in-place group represents it, because all members use one buffer; c, in
  // no group, represents itself.
  EXPECT_EQ(r.group->repr_tensors_, (LgTensorList{c, b})) << "a hands its buffer to b";
  EXPECT_TRUE(r.group->prefree_tensors_.empty());
}

TEST(SetPrefreeTensorTest, ResidentTensorsAndTheirInPlaceGroups) {
  Residency r;
  const Tensor* p = r.F("p");
  const Tensor* q = r.F("q");
  const Tensor* x = r.F("x");
  const Tensor* y = r.F("y");
  const Tensor* z = r.F("z");
  r.Tenant({p});
  r.Tenant({q});
  r.Tenant({x});
  r.group->tensors_ = {p, q, x, y, z};
  // Both members of the first group are resident, but just the first member of the second. The
  // steps below turn on that difference.
  r.group->in_place_groups_ = {{p, q}, {x, y}};

  r.group->SetPrefreeTensor(nullptr);
  EXPECT_EQ(r.group->nonresident_tensors_, (LgTensorList{z})) << "y shares the resident buffer of x";

  // One resident member is enough to supply the buffer of a whole in-place group, so giving up p
  // changes nothing while q stays.
  r.group->SetPrefreeTensor(p);
  EXPECT_EQ(r.group->prefree_tensors_, (LgTensorList{p}));
  EXPECT_EQ(r.group->nonresident_tensors_, (LgTensorList{z})) << "p shares its buffer with the resident q";

  // x was the only resident member of its group. Once it is given up, the group has no buffer, so
  // x and y both become nonresident and y represents them.
  r.group->SetPrefreeTensor(x);
  r.group->SetPrefreeTensor(x);
  // Pre-freed tensors accumulate over the calls: p from the earlier call is still there, and the
  // second call for x adds no duplicate.
  EXPECT_EQ(r.group->prefree_tensors_, (LgTensorList{p, x})) << "each tensor once, the earlier ones kept";
  EXPECT_EQ(r.group->nonresident_tensors_, (LgTensorList{x, y, z}));
  EXPECT_EQ(r.group->repr_tensors_, (LgTensorList{y, z}));
}

TEST(SetPrefreeTensorDeathTest, ATensorThatIsNotResident) {
  Residency r;
  const Tensor* a = r.F("a");
  const Tensor* b = r.F("b");
  // a and b share one tenant and b is its current tensor, so a does not count as resident although
  // the placement still lists it.
  r.Tenant({a, b});
  r.group->tensors_ = {a, b};
  EXPECT_DEATH(r.group->SetPrefreeTensor(a),
               "internal error: a new to be prefreed tensor does not exist in the begin allocation result of the "
               "layer group\n");
}

TEST(SetKeepInSramTensorTest, SmallConstantsAreCompleteInSram) {
  struct Case {
    uint32_t march;
    int32_t kind;
    uint32_t elements;
    uint32_t element_type;
    bool complete;
  };
  // The limit is inclusive and depends on the march: 32768 bytes for the first, 65536 for the
  // second. Kind matters too: a weight of 16 bytes is small enough and still not taken.
  const Case kCases[] = {
      {kMarchQ7, kTensorBias, 8192, ELEMENT_TYPE_INT32, true},   // 32768 bytes
      {kMarchQ7, kTensorBias, 32769, ELEMENT_TYPE_INT8, false},  // one byte more
      {kMarchQ7, kTensorLiteral, 32768, ELEMENT_TYPE_INT8, true},
      {kMarchQ7, kTensorWeight, 16, ELEMENT_TYPE_INT8, false},
      {kMarchQ7A, kTensorBias, 16384, ELEMENT_TYPE_INT32, true},  // 65536 bytes
      {kMarchQ7A, kTensorBias, 65537, ELEMENT_TYPE_INT8, false},
      {kMarchQ7A, kTensorLiteral, 65537, ELEMENT_TYPE_INT8, false},
  };
  for (const Case& c : kCases) {
    Residency r(c.march);
    auto constant = Constant("k", c.kind, c.elements, c.element_type);
    const auto trace = ::testing::Message() << "kind " << c.kind << ", " << constant->GetBypeSizeInSram() << " bytes";
    r.group->tensors_ = {constant.get()};
    // Has to come first, as it fills the nonresident tensors, and the next call chooses from
    // those.
    r.group->SetPrefreeTensor(nullptr);
    // Null keeps no output but still works out which constants are complete in SRAM and which
    // tensors are transient.
    r.group->SetKeepInSramTensor(nullptr);
    EXPECT_EQ(r.group->complete_in_sram_.count(constant.get()), c.complete ? 1u : 0u) << trace;
    // The two sets do not exclude each other: a small constant is brought in whole and can still
    // be released after the group.
    EXPECT_EQ(r.group->transient_tensors_.count(constant.get()), 1u) << trace << ": not an output";
  }

  Residency resident;
  auto bias = Constant("b", kTensorBias, 4, ELEMENT_TYPE_INT32);
  // At 4 x 4 = 16 bytes the bias is far below the limit; being resident is what leaves it out.
  resident.Tenant({bias.get()});
  resident.group->tensors_ = {bias.get()};
  resident.group->SetPrefreeTensor(nullptr);
  resident.group->SetKeepInSramTensor(nullptr);
  EXPECT_TRUE(resident.group->complete_in_sram_.empty()) << "only constants the group must bring in";
}

TEST(SetKeepInSramTensorTest, KeepingTheLastMemberOfAnInPlaceGroup) {
  Residency r;
  const Tensor* x = r.F("x");
  const Tensor* y = r.F("y");
  const Tensor* z = r.F("z");
  const Tensor* w = r.F("w");
  r.group->tensors_ = {x, y, z, w};
  // x is deliberately not an output: keeping y makes x complete as well, which would be refused
  // for an output that is not a representative.
  r.group->output_tensors_ = {y, w};
  r.group->in_place_groups_ = {{x, y}};
  r.group->SetPrefreeTensor(nullptr);
  r.group->SetKeepInSramTensor(y);
  EXPECT_EQ(Sorted(r.group->contained_tensors_), (LgTensorList{y}));
  // Keeping y covers the whole in-place group, since x lives in the same buffer, while the kept
  // set above names y alone.
  EXPECT_EQ(Sorted(r.group->complete_in_sram_), (LgTensorList{x, y}));
  EXPECT_EQ(Sorted(r.group->transient_candidates_), (LgTensorList{z, w}));
  EXPECT_EQ(Sorted(r.group->transient_tensors_), (LgTensorList{z, w}));
  // The query follows the kept tensors, not the complete ones: x is complete in SRAM and still not
  // contained.
  EXPECT_TRUE(r.group->ContainsTensor(y));
  EXPECT_FALSE(r.group->ContainsTensor(x));

  r.group->SetKeepInSramTensor(y);
  EXPECT_EQ(Sorted(r.group->complete_in_sram_), (LgTensorList{x, y})) << "keeping it again changes nothing";

  // Keeping is cumulative: y stays kept when w is added, and z is the one tensor left to release.
  r.group->SetKeepInSramTensor(w);
  EXPECT_EQ(Sorted(r.group->contained_tensors_), (LgTensorList{y, w}));
  EXPECT_EQ(Sorted(r.group->transient_tensors_), (LgTensorList{z}));

  r.group->ResetKeepInSram();
  // Three direct calls and the one that the reset makes through the virtual method add up to 4.
  EXPECT_EQ(r.group->keep_calls, 4) << "the reset calls through the table";
  EXPECT_TRUE(r.group->contained_tensors_.empty());
  EXPECT_TRUE(r.group->complete_in_sram_.empty());
  // y and w are transient again after the reset. x is missing because y represents their shared
  // buffer.
  EXPECT_EQ(Sorted(r.group->transient_tensors_), (LgTensorList{y, z, w}));
}

TEST(SetKeepInSramTensorTest, TransientTensorsLeaveOutResidentLiveInputsAndNoSramTensors) {
  Residency r;
  const Tensor* g = r.F("g");
  const Tensor* h = r.F("h");
  const Tensor* s = r.F("s");
  const Tensor* a = r.F("a");
  const Tensor* b = r.F("b");
  r.Tenant({g});
  r.Tenant({h});
  r.group->tensors_ = {g, h, s, a, b};
  // Both inputs are read after the group and both are resident; only h is pre-freed below, so the
  // two show the effect of that one step.
  r.group->live_out_inputs_ = {g, h};
  r.group->no_sram_tensors_ = {s};
  r.group->in_place_groups_ = {{a, b}};
  r.group->SetPrefreeTensor(h);
  r.group->SetKeepInSramTensor(nullptr);
  // s is absent because it takes no SRAM, so there is nothing to release for it.
  EXPECT_EQ(Sorted(r.group->transient_candidates_), (LgTensorList{h, a, b}))
      << "g is read after the group from where it is; h is freed first";
  EXPECT_EQ(Sorted(r.group->transient_tensors_), (LgTensorList{h, b})) << "b stands for its in-place group";
}

TEST(SetKeepInSramTensorDeathTest, Refusals) {
  {
    Residency r;
    const Tensor* a = r.F("a");
    r.group->tensors_ = {a};
    // The group has no output tensors at all here, so a cannot be one that is kept for later
    // instructions.
    EXPECT_DEATH(r.group->SetKeepInSramTensor(a), "internal error: \n") << "not an output";
  }
  {
    Residency r;
    const Tensor* a = r.F("a");
    r.Tenant({a});
    r.group->tensors_ = {a};
    r.group->output_tensors_ = {a};
    // a is resident, so it is not among the tensors to allocate and does not become a
    // representative.
    r.group->SetPrefreeTensor(nullptr);
    EXPECT_DEATH(r.group->SetKeepInSramTensor(a), "internal error: \n") << "not a representative";
  }
  {
    Residency r;
    const Tensor* a = r.F("a");
    r.group->tensors_ = {a};
    r.group->output_tensors_ = {a};
    r.group->SetPrefreeTensor(nullptr);
    // For an output, being kept and being complete in SRAM have to agree. The test sets one
    // without the other, first this way and then the reverse.
    r.group->complete_in_sram_ = {a};
    EXPECT_DEATH(r.group->SetKeepInSramTensor(a), "internal error: \n") << "complete in SRAM without being kept";
    // The refused call ran in a child process, so the set still holds a here and has to be cleared
    // before the reverse case.
    r.group->complete_in_sram_.clear();
    r.group->contained_tensors_ = {a};
    EXPECT_DEATH(r.group->SetKeepInSramTensor(a), "internal error: \n") << "kept but not complete in SRAM";
  }
  {
    Residency r;
    const Tensor* x = r.F("x");
    const Tensor* y = r.F("y");
    r.group->tensors_ = {x, y};
    // Both members are outputs. Keeping y would make x complete too, but x does not represent the
    // buffer, and this is the one refusal here with a message of its own.
    r.group->output_tensors_ = {x, y};
    r.group->in_place_groups_ = {{x, y}};
    r.group->SetPrefreeTensor(nullptr);
    EXPECT_DEATH(r.group->SetKeepInSramTensor(y),
                 "internal error: non-repr output tensor cannot be complete in SRAM\n");
  }
  {
    Residency r;
    const Tensor* x = r.F("x");
    const Tensor* y = r.F("y");
    r.Tenant({x});
    r.group->tensors_ = {x, y};
    r.group->live_out_inputs_ = {x};
    // y would be written into the buffer of x while x stays resident for readers after the group.
    // Even a call that keeps nothing stops on that.
    r.group->in_place_groups_ = {{x, y}};
    r.group->SetPrefreeTensor(nullptr);
    EXPECT_DEATH(r.group->SetKeepInSramTensor(nullptr), "internal error: \n") << "a resident live input in place";
  }
}

// UsePingPong from a tensor that passes every rule, changed by one case at a time.
struct PingPong {
  PingPong() : march(kMarchQ7, 4, 8) {
    // Plenty of slots: half of them is 80, well above the 8 that the slot cases below probe.
    march.slice_num = 160;
    // Built on the fake march and not on the model's own, so a case can change the slot count
    // after the group exists.
    group = std::make_unique<KeepCountingGroup>(march, model, 0, 0);
    tensor = testing::MakeFeature("t", {1, 16, 16, 80});  // 163840 bits
    // The roles are set by hand, without SetPrefreeTensor, so each case can break one rule without
    // disturbing the rest.
    Use(tensor.get());
    group->input_tensors_ = {tensor.get()};
    choices.pp_input = 1;
  }
  void Use(const Tensor* t) { group->repr_tensors_.push_back(t); }
  bool Ask() const { return group->UsePingPong(tensor.get(), choices); }

  testing::FakeMarchConfig march;
  Residency base;
  // Bound to the model inside base, which therefore has to be declared before this reference.
  testing::LgModel& model = base.model;
  std::unique_ptr<KeepCountingGroup> group;
  std::shared_ptr<Tensor> tensor;
  layer_group_choices_t choices;
};

TEST(UsePingPongTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(PingPong&)> change;
    bool want;
  };
  // Assigning the new tensor may destroy the old one, so both lists that hold its raw pointer are
  // rewritten here as well.
  const auto replace = [](PingPong& p, std::shared_ptr<Tensor> t) {
    p.tensor = std::move(t);
    p.group->repr_tensors_ = {p.tensor.get()};
    p.group->input_tensors_ = {p.tensor.get()};
  };
  const Case kCases[] = {
      {"every rule holds", [](PingPong&) {}, true},
      {"in an in-place group",
       [](PingPong& p) {
         // The tensor is the last member and still a representative; belonging to an in-place
         // group is enough to refuse it.
         p.group->in_place_groups_ = {{p.base.F("x"), p.tensor.get()}};
       },
       false},
      {"not a representative", [](PingPong& p) { p.group->repr_tensors_.clear(); }, false},
      {"complete in SRAM", [](PingPong& p) { p.group->complete_in_sram_ = {p.tensor.get()}; }, false},
      {"needs no SRAM", [](PingPong& p) { p.tensor->attributes->is_sram_needed = false; }, false},
      {"an aligned scratch buffer",
       [](PingPong& p) {
         // The second number decides: 16 rules double buffering out, while 0 in the next case,
         // with the same size of 64, leaves it allowed.
         p.group->scratch_buffers_[p.tensor.get()] = {64, 16};
       },
       false},
      {"an unaligned scratch buffer",
       [](PingPong& p) {
         p.group->scratch_buffers_[p.tensor.get()] = {64, 0};
       },
       true},
      // Blocks of 8 units.
      {"16 slots", [](PingPong& p) { p.march.slice_num = 16; }, false},
      {"17 slots, half rounded down", [](PingPong& p) { p.march.slice_num = 17; }, false},
      {"18 slots", [](PingPong& p) { p.march.slice_num = 18; }, true},
      {"163839 bits",
       [&](PingPong& p) {
         replace(p, testing::MakeFeature("t1", {1, 1, 1, 163839}, ELEMENT_TYPE_INT1));
       },
       false},
      {"163840 bits",
       [&](PingPong& p) {
         // One bit per element gives exact control of the size, and the limit itself still
         // qualifies. The base tensor sits on it too: 16 x 16 x 80 x 8 = 163840.
         replace(p, testing::MakeFeature("t1", {1, 1, 1, 163840}, ELEMENT_TYPE_INT1));
       },
       true},
      {"the aligned dims count",
       [&](PingPong& p) {
         // 16 x 16 x 79 x 8 = 161792 bits would be too small; the extra alignment of 1 in C brings
         // it back to 163840.
         replace(p, testing::MakeFeature("t", {1, 16, 16, 79}));
         p.tensor->extra_alignment = {0, 0, 0, 1};
       },
       true},
      {"without the alignment",
       [&](PingPong& p) {
         replace(p, testing::MakeFeature("t", {1, 16, 16, 79}));
       },
       false},
      {"an input without pp_input", [](PingPong& p) { p.choices = {}; }, false},
      {"an input with pp_output only",
       [](PingPong& p) {
         p.choices.pp_input = 0;
         p.choices.pp_output = 1;
       },
       false},
      {"an output with pp_output",
       [](PingPong& p) {
         // The tensor is now both an input and an output, and the output choice alone is enough.
         p.choices.pp_input = 0;
         p.choices.pp_output = 1;
         p.group->output_tensors_ = {p.tensor.get()};
       },
       true},
      {"a kept output with pp_output",
       [](PingPong& p) {
         // pp_input stays set, so the input list is cleared to make sure that the output rule is
         // the one being tested.
         p.choices.pp_output = 1;
         p.group->input_tensors_.clear();
         p.group->output_tensors_ = {p.tensor.get()};
         p.group->contained_tensors_ = {p.tensor.get()};
       },
       false},
      {"a weight with pp_weight",
       [&](PingPong& p) {
         // 20480 bytes are 163840 bits, so the size passes. The weight also stands in the input
         // list with pp_input set, yet the next case shows that it follows pp_weight alone.
         replace(p, Constant("w", kTensorWeight, 20480, ELEMENT_TYPE_INT8));
         p.choices.pp_weight = 1;
       },
       true},
      {"a weight without pp_weight",
       [&](PingPong& p) { replace(p, Constant("w", kTensorWeight, 20480, ELEMENT_TYPE_INT8)); }, false},
      {"a bias",
       [&](PingPong& p) {
         // A bias of sufficient size is refused although pp_input and pp_weight are both set.
         replace(p, Constant("b", kTensorBias, 20480, ELEMENT_TYPE_INT8));
         p.choices.pp_weight = 1;
       },
       false},
  };
  for (const Case& c : kCases) {
    // Each case starts from a new setup in which every rule holds, so a refusal comes from that
    // case's change.
    PingPong p;
    c.change(p);
    EXPECT_EQ(p.Ask(), c.want) << c.name;
  }
}

// Groups made through the factory: the first-generation preparation leaves nothing pre-freed and
// nothing kept, and the search's later calls work on the roles it found.
TEST(PreparedGroupResidencyTest, ResidentInputPreFreedAndKeptOutput) {
  testing::LgModel model(kMarchQ7);
  for (const char* name : {"x", "y", "z", "q"}) {
    // 16 x 16 x 80 elements reach the size limit for double buffering, so the answers further down
    // depend on the tensors' roles and not on their size.
    model.Feature(name, {1, 16, 16, 80})->attributes->layout = LAYOUT_NHCW_8W4C;
  }
  testing::AddAnalysisInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  testing::AddAnalysisInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  // Lies outside the group and reads z and x. That makes z an output of the group and keeps x
  // alive after it, while y stays internal.
  testing::AddAnalysisInst(model, ELEMENTWISE, "after", {"z", "x"}, {"q"});
  const Tensor* x = model.Feature("x").get();
  const Tensor* y = model.Feature("y").get();
  const Tensor* z = model.Feature("z").get();
  SramGroupPlacement tenant;
  tenant.tensors = {x};
  // Has to be in place before the group is made, because the preparation derives the nonresident
  // tensors from the allocator.
  model.allocator->placements.push_back(tenant);

  const std::shared_ptr<LayerGroup> group = model.Group(0, 1);
  // Asserted and not merely expected, since the later steps have no meaning if the roles are
  // different.
  ASSERT_EQ(group->tensors_, (LgTensorList{x, y, z}));
  ASSERT_EQ(group->output_tensors_, (LgTensorList{z}));
  EXPECT_TRUE(group->prefree_tensors_.empty());
  EXPECT_EQ(group->nonresident_tensors_, (LgTensorList{y, z})) << "x is resident";
  EXPECT_EQ(group->repr_tensors_, (LgTensorList{y, z}));
  EXPECT_TRUE(group->contained_tensors_.empty());
  EXPECT_EQ(Sorted(group->transient_tensors_), (LgTensorList{y, z})) << "x is read after the group where it is";

  layer_group_choices_t choices;
  choices.pp_output = 1;
  EXPECT_TRUE(group->UsePingPong(z, choices));
  // A resident tensor is not to be allocated by the group and is therefore no representative.
  EXPECT_FALSE(group->UsePingPong(x, choices)) << "resident";

  // Pre-freeing turns x into a tensor the group must bring in itself, so it joins the nonresident
  // tensors and, after the next call, the transient ones.
  group->SetPrefreeTensor(x);
  group->SetKeepInSramTensor(z);
  EXPECT_EQ(group->nonresident_tensors_, (LgTensorList{x, y, z}));
  EXPECT_EQ(Sorted(group->contained_tensors_), (LgTensorList{z}));
  EXPECT_EQ(Sorted(group->transient_tensors_), (LgTensorList{x, y}));
  EXPECT_FALSE(group->UsePingPong(z, choices)) << "kept in SRAM";
  EXPECT_DEATH(group->SetKeepInSramTensor(y), "internal error: \n") << "y stays inside the group";

  group->ResetKeepInSram();
  EXPECT_TRUE(group->contained_tensors_.empty());
  // The refusal came from z being kept, so releasing it restores the first answer under the same
  // choices.
  EXPECT_TRUE(group->UsePingPong(z, choices));
}

TEST(PreparedGroupResidencyTest, ASmallBiasIsBroughtInWhole) {
  for (const uint32_t march : {kMarchQ7, kMarchQ7A}) {
    testing::LgModel model(march);
    const uint32_t limit = march == kMarchQ7 ? 32768 : 65536;
    // At one byte per element the element count equals the byte count: this bias sits exactly on
    // the limit, the next one a single byte above it.
    auto small = Constant("small", kTensorBias, limit, ELEMENT_TYPE_INT8);
    auto large = Constant("large", kTensorBias, limit + 1, ELEMENT_TYPE_INT8);
    // Built by hand because the constants are made outside the model and cannot be named as its
    // features.
    auto inst = std::make_shared<testing::AnalysisInst>(
        ELEMENTWISE, "a", std::vector<std::shared_ptr<Tensor>>{model.Feature("x"), small, large},
        std::vector<std::shared_ptr<Tensor>>{model.Feature("y")});
    // One region per input, in the order of the inputs, each starting at the origin and covering
    // the whole tensor.
    inst->input_rois = {Roi(T4<int32_t>(), model.Feature("x")->GetRealDim()), Roi(T4<int32_t>(), small->GetRealDim()),
                        Roi(T4<int32_t>(), large->GetRealDim())};
    model.Append(inst);
    const std::shared_ptr<LayerGroup> group = model.Group(0, 0);
    // No keep call is made here: the preparation inside the factory has already chosen the small
    // bias and left the large one to be brought in by other means than whole.
    EXPECT_EQ(Sorted(group->complete_in_sram_), (LgTensorList{small.get()})) << limit;
  }
}

}  // namespace
}  // namespace qxdk
