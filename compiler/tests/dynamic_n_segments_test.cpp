// The dynamic-N segments on hand-built segments: one index resolves a segment, several split it
// when the groups separate cleanly, and the segments that must stay whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

struct Fixture {
  explicit Fixture(uint32_t march = kMarchQ7, bool partition = true)
      : compiler(testing::OptionsFor(march), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {
    compiler.options.detailed_optimizations[kPartitionSegment].enabled = partition ? 1 : 0;
  }
  CodegenState& AddSegment(InstList insts, std::vector<Tensor*> inputs = {}, std::vector<Tensor*> outputs = {}) {
    CodegenState segment;
    segment.index = static_cast<uint32_t>(compiler.segments.size());
    segment.insts = std::move(insts);
    segment.inputs = std::move(inputs);
    segment.outputs = std::move(outputs);
    segment.dynamic_batch = 1;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  std::vector<std::string> log;
  Compiler compiler;
};

std::shared_ptr<Inst> Indexed(std::shared_ptr<Inst> inst, int32_t index) {
  inst->dynamic_n_index = index;
  return inst;
}

// The load, compute and store of one model input of batch `n` whose N drives index `index`.
struct Lane {
  Lane(const std::string& name, uint32_t n, int32_t index)
      : in(testing::MakeFeature(name + "_in", {n, 4, 4, 16})),
        load(Indexed(MakeLoadInst("load_" + name, in), index)),
        compute(Indexed(testing::MakeKindInst(POOLING, name, {in}), index)),
        out(compute->outputs[0]),
        store(Indexed(std::make_shared<StoreInst>("store_" + name, out), index)) {
    out->SetRealDim({n, 4, 4, 16});
  }
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Inst> load;
  std::shared_ptr<Inst> compute;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<Inst> store;
};

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

struct Resolution {
  uint8_t resolved;
  int32_t index;
  uint32_t max_n;
  bool operator==(const Resolution&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Resolution& r) {
  return out << "resolved " << int{r.resolved} << " index " << r.index << " N " << r.max_n;
}
Resolution ResolutionOf(const CodegenState& s) { return {s.dynamic_n_resolved, s.dynamic_n_index, s.max_dynamic_n}; }

TEST(BuildDynamicNSegmentsTest, OneIndexResolvesTheSegmentWhole) {
  struct Case {
    const char* name;
    std::vector<int32_t> indexes;  // of load, compute, store
    Resolution want;
  } cases[] = {
      {"every instruction follows index 2", {2, 2, 2}, {1, 2, 5}},
      {"static instructions around one index", {-1, 2, -1}, {1, 2, 5}},
      {"no instruction carries an index", {-1, -1, -1}, {1, -1, 0}},
  };
  for (const Case& c : cases) {
    Fixture f;
    Lane lane("a", 5, 0);
    lane.load->dynamic_n_index = c.indexes[0];
    lane.compute->dynamic_n_index = c.indexes[1];
    lane.store->dynamic_n_index = c.indexes[2];
    f.AddSegment({lane.load, lane.compute, lane.store});
    f.compiler.BuildDynamicNSegments();
    ASSERT_EQ(f.compiler.segments.size(), 1u) << c.name;
    EXPECT_EQ(ResolutionOf(f.compiler.segments[0]), c.want) << c.name;
    EXPECT_EQ(f.compiler.segments[0].insts.size(), 3u) << c.name;
  }
  Fixture empty;
  empty.AddSegment({});
  empty.compiler.BuildDynamicNSegments();
  EXPECT_EQ(ResolutionOf(empty.compiler.segments[0]), (Resolution{1, -1, 0}));
}

TEST(BuildDynamicNSegmentsTest, AlternatingGroupsBecomeOneSegmentEachInOrderOfTheirFirstInstruction) {
  Fixture f;
  f.AddSegment({testing::MakeKindInst(POOLING, "before")});
  Lane one("one", 3, 1);
  Lane zero("zero", 2, 0);
  // Index 1 appears first, so its segment comes first; each lane's tensors are listed by id.
  f.AddSegment({one.load, zero.load, one.compute, zero.compute, one.store, zero.store}, {zero.in.get(), one.in.get()},
               {zero.out.get(), one.out.get()});
  f.AddSegment({testing::MakeKindInst(POOLING, "after")});
  f.compiler.segments[0].dynamic_batch = 0;
  f.compiler.segments[2].dynamic_batch = 0;

  f.compiler.BuildDynamicNSegments();

  const auto& s = f.compiler.segments;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(Names(s[1].insts), (std::vector<std::string>{"load_one", "one", "store_one"}));
  EXPECT_EQ(Names(s[2].insts), (std::vector<std::string>{"load_zero", "zero", "store_zero"}));
  EXPECT_EQ(ResolutionOf(s[1]), (Resolution{1, 1, 3}));
  EXPECT_EQ(ResolutionOf(s[2]), (Resolution{1, 0, 2}));
  EXPECT_EQ(s[1].inputs, std::vector<Tensor*>{one.in.get()});
  EXPECT_EQ(s[1].outputs, std::vector<Tensor*>{one.out.get()});
  EXPECT_EQ(s[2].inputs, std::vector<Tensor*>{zero.in.get()});
  EXPECT_EQ(s[2].outputs, std::vector<Tensor*>{zero.out.get()});
  for (uint32_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].index, i) << "the later segments move up";
  EXPECT_EQ(Names(s[3].insts), std::vector<std::string>{"after"});
}

TEST(BuildDynamicNSegmentsTest, AStaticProducerJoinsTheGroupThatReadsItBeforeItsFirstReader) {
  Fixture f;
  Lane zero("zero", 2, 0);
  Lane one("one", 3, 1);
  auto table = testing::MakeKindInst(POOLING, "static_table");
  auto reader = Indexed(testing::MakeKindInst(POOLING, "reader", {one.out, table->outputs[0]}), 1);
  auto reader_store = Indexed(std::make_shared<StoreInst>("store_reader", reader->outputs[0]), 1);
  f.AddSegment({zero.load, one.load, table, zero.compute, one.compute, reader, zero.store, reader_store},
               {zero.in.get(), one.in.get()}, {zero.out.get(), reader->outputs[0].get()});

  f.compiler.BuildDynamicNSegments();

  ASSERT_EQ(f.compiler.segments.size(), 2u);
  EXPECT_EQ(Names(f.compiler.segments[0].insts), (std::vector<std::string>{"load_zero", "zero", "store_zero"}));
  EXPECT_EQ(Names(f.compiler.segments[1].insts),
            (std::vector<std::string>{"load_one", "one", "static_table", "reader", "store_reader"}));
}

TEST(BuildDynamicNSegmentsTest, SegmentsWhoseGroupsDoNotSeparateStayWhole) {
  struct Case {
    const char* name;
    int variant;
  } cases[] = {
      {"group 1 reads a feature of group 0", 0},
      {"a static instruction no group reads", 1},
      {"a static instruction without outputs", 2},
      {"a group loads a tensor another group made available", 3},
  };
  for (const Case& c : cases) {
    Fixture f;
    Lane zero("zero", 2, 0);
    Lane one("one", 3, 1);
    InstList insts{zero.load, one.load, zero.compute, one.compute, zero.store, one.store};
    std::vector<Tensor*> inputs{zero.in.get(), one.in.get()};
    switch (c.variant) {
      case 0:
        one.compute->inputs.push_back(zero.out);
        break;
      case 1:
        insts.insert(insts.begin() + 2, testing::MakeKindInst(POOLING, "unread"));
        break;
      case 2:
        insts.insert(insts.begin() + 2, std::make_shared<testing::KindInst>(POOLING, "sink", std::vector{zero.in},
                                                                            std::vector<std::shared_ptr<Tensor>>{}));
        break;
      default:
        insts.insert(insts.begin() + 2, Indexed(MakeLoadInst("load_zero_again", zero.in), 1));
        break;
    }
    f.AddSegment(insts, inputs, {zero.out.get(), one.out.get()});
    f.compiler.BuildDynamicNSegments();
    ASSERT_EQ(f.compiler.segments.size(), 1u) << c.name;
    EXPECT_EQ(f.compiler.segments[0].insts, insts) << c.name;
    EXPECT_EQ(f.compiler.segments[0].dynamic_n_resolved, 0) << c.name;
  }
}

TEST(BuildDynamicNSegmentsTest, WithoutPartitionOrOnTheSecondGenerationNothingChanges) {
  struct Case {
    const char* name;
    uint32_t march;
    bool partition;
  } cases[] = {{"partition-segment off", kMarchQ7, false}, {"second generation", kMarchV31, true}};
  for (const Case& c : cases) {
    Fixture f(c.march, c.partition);
    Lane lane("a", 5, 2);
    f.AddSegment({lane.load, lane.compute, lane.store}).index = 7;
    f.compiler.BuildDynamicNSegments();
    EXPECT_EQ(f.compiler.segments[0].index, 7u) << c.name << ": not even renumbered";
    EXPECT_EQ(ResolutionOf(f.compiler.segments[0]), (Resolution{0, -1, 0})) << c.name;
  }
}

TEST(BuildDynamicNSegmentsDeathTest, AGroupThatWritesNoFeatureHasNoN) {
  Fixture f;
  Lane zero("zero", 2, 0);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto weight_load = Indexed(MakeLoadInst("load_w", weight), 1);
  f.AddSegment({zero.load, weight_load, zero.compute, zero.store}, {zero.in.get()}, {zero.out.get()});
  EXPECT_DEATH(f.compiler.BuildDynamicNSegments(), "internal error: unset max dynamic n value\\?");
}

}  // namespace
}  // namespace qxdk
