// AllocateDdrSpace over hand-made segments of a scheduled graph.
#include "compiler/memory/ddr_allocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/ddr_inst.h"
#include "inst/movement_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::KindInst;
using testing::MakeChain;
using testing::OptionsFor;
using testing::RecordingSteps;

/// A Compiler whose graph is unused: the tests fill its segments.
class DdrAllocationTest : public ::testing::Test {
 protected:
  // Tests that inspect layout call this first, append segments by hand and then call
  // AllocateDdrSpace. `reuse` only switches kReuseRegion; kReuseRegionByInst is off in both cases,
  // so expected offsets do not depend on it.
  std::unique_ptr<Compiler> MakeScheduledCompiler(uint32_t march = kMarchQ7, bool reuse = true) {
    CompilerOptions options = OptionsFor(march);
    options.detailed_optimizations[kReuseRegion].enabled = reuse ? 1 : 0;
    options.detailed_optimizations[kReuseRegionByInst].enabled = 0;
    auto compiler = std::make_unique<Compiler>(std::move(options), MakeChain({POOLING}), RecordingSteps(log_));
    // Step 21 is the mark AllocateDdrSpace looks for as proof of scheduling; without it the call
    // dies, as RequiresScheduling shows.
    compiler->completed_steps.insert(21);
    return compiler;
  }

  // A fixture member, so it outlives the compilers that are local to a test body.
  std::vector<std::string> log_;
};

/// A feature of `bytes` DDR bytes placed in `located_region` with feature type `role`.
std::shared_ptr<Tensor> MakeDdrFeature(const std::string& name, uint32_t bytes, int32_t located_region,
                                       int32_t role = kFeatureNormal, uint32_t alignment = 0) {
  // An `alignment` of 0 means the tensor asks for none of its own. `located_region` selects the
  // region the tensor is placed in, while `role` says what kind of feature it is; the two are set
  // independently.
  auto tensor = testing::MakeFeature(name);
  tensor->attributes->sram_byte_size = bytes;
  tensor->attributes->located_region = located_region;
  tensor->attributes->region = role;
  tensor->attributes->ddr_alignment = alignment;
  return tensor;
}

/// One host (CPU) Inst of its own segment reading `in` and writing `out`.
std::shared_ptr<Inst> MakeHostInst(const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                                   std::vector<std::shared_ptr<Tensor>> out) {
  // The segment id is not set here: AddHostSegment stamps it, so an Inst has to go through that
  // helper before allocation.
  return std::make_shared<KindInst>(ELEMENTWISE, name, std::move(in), std::move(out));
}

/// Appends a CPU segment (kind 1) holding `insts`.
void AddHostSegment(Compiler& compiler, std::vector<std::shared_ptr<Inst>> insts) {
  CodegenState segment;
  // The index is the segment's place in compiler.segments, read before the push_back. Segments
  // therefore have to be appended in execution order.
  segment.index = static_cast<uint32_t>(compiler.segments.size());
  segment.cpu_operator = 1;
  // Must run before `insts` is moved into the segment on the next step, or there would be no Insts
  // left to stamp.
  for (const auto& inst : insts) inst->segment_id = static_cast<int16_t>(segment.index);
  segment.insts = std::move(insts);
  compiler.segments.push_back(std::move(segment));
}

/// Appends an accelerator segment (kind 0) with one layer group holding `insts` on core 0.
void AddDeviceSegment(Compiler& compiler, std::vector<std::shared_ptr<Inst>> insts) {
  CodegenState segment;
  segment.index = static_cast<uint32_t>(compiler.segments.size());
  // Stamps overwrite earlier values, so a test that wants unusual ids has to set them after this
  // helper returns.
  for (const auto& inst : insts) {
    inst->segment_id = static_cast<int16_t>(segment.index);
    inst->core_id = 0;
  }
  // The record takes a copy of the list, so it has to be built before `insts` is moved into the
  // segment. The two lists then hold the same Inst objects, not clones.
  segment.funccalls.push_back(FunccallRecord{insts, 0});
  segment.insts = std::move(insts);
  compiler.segments.push_back(std::move(segment));
}

std::shared_ptr<Inst> MakeStoreInst(const std::string& name, const std::shared_ptr<Tensor>& tensor) {
  return std::make_shared<StoreInst>(name, tensor);
}

/// Appends a CPU segment reading one model input and writing one model output of 64 bytes each:
/// every model has both.
void AddModelIo(Compiler& compiler) {
  // The two tensors live in the input and output regions, so they leave offsets in the
  // intermediate, heap, ram and parameter regions alone. Tests append this segment last, which
  // also puts these tensors at the end of the first-touch order.
  auto in = MakeDdrFeature("model_in", 64, kInputRegions, kFeatureModelInput);
  auto out = MakeDdrFeature("model_out", 64, kOutputRegions, kFeatureModelOutput);
  in->SetInputIndex(0);
  out->SetOutputIndex(0);
  AddHostSegment(compiler, {MakeHostInst("model_io", {in}, {out})});
}

// The offset counts bytes from the start of the tensor's own region, so two offsets are comparable
// only when both tensors are in the same region.
int32_t OffsetOf(const std::shared_ptr<Tensor>& tensor) { return tensor->attributes->ddr_index; }

TEST_F(DdrAllocationTest, DeviceCodeReadingBackASegmentIsAnInternalError) {
  auto compiler = MakeScheduledCompiler();
  auto t = MakeDdrFeature("t", 64, kIntermediateRegion, kFeatureIntermediate);
  auto first = MakeStoreInst("first", t);
  auto second = MakeStoreInst("second", t);
  AddDeviceSegment(*compiler, {first});
  AddDeviceSegment(*compiler, {second});
  // The second segment's store claims an earlier segment than the read before it.
  first->segment_id = 1;
  // The swap comes after both AddDeviceSegment calls because they stamp 0 and 1. The walk then
  // meets `t` in segment 1 first and in segment 0 next, so the index runs backwards for one
  // tensor.
  second->segment_id = 0;
  AddModelIo(*compiler);
  EXPECT_DEATH(AllocateDdrSpace(*compiler, false), "Bad segment index");
}

TEST_F(DdrAllocationTest, RequiresScheduling) {
  auto compiler = MakeScheduledCompiler();
  compiler->completed_steps.erase(21);
  EXPECT_DEATH(AllocateDdrSpace(*compiler, false), "must allocate DDR space after scheduling");
}

TEST_F(DdrAllocationTest, TwoTensorsWithOneIdAreAnInternalError) {
  auto compiler = MakeScheduledCompiler();
  auto a = MakeDdrFeature("a", 64, kIntermediateRegion, kFeatureIntermediate);
  auto b = MakeDdrFeature("b", 64, kIntermediateRegion, kFeatureIntermediate);
  // Two separate objects now carry one id. `a` is met first, in the earlier segment, so the error
  // names `b` as the newcomer and `a` as the holder of the id.
  b->id = a->id;
  AddHostSegment(*compiler, {MakeHostInst("writes_a", {}, {a})});
  AddHostSegment(*compiler, {MakeHostInst("reads_a_writes_b", {a}, {b})});
  AddModelIo(*compiler);
  EXPECT_DEATH(AllocateDdrSpace(*compiler, false), "b.* shares its id with .*a");
}

// Ranges are inclusive at both ends. With i0, i1 and i2 at positions 0, 1 and 2, `a` lives 0 to 1,
// `b` 1 to 2 and `c` only at 2. `a` and `b` meet at 1, so `b` goes to 64; `c` starts after `a`
// ended and takes offset 0 again. The region needs 128 bytes instead of 192.
TEST_F(DdrAllocationTest, ReusesSpaceFromTheNextPositionOnly) {
  auto compiler = MakeScheduledCompiler();
  auto a = MakeDdrFeature("a", 64, kIntermediateRegion, kFeatureIntermediate);
  auto b = MakeDdrFeature("b", 64, kIntermediateRegion, kFeatureIntermediate);
  auto c = MakeDdrFeature("c", 64, kIntermediateRegion, kFeatureIntermediate);
  AddHostSegment(*compiler, {MakeHostInst("i0", {}, {a})});
  AddHostSegment(*compiler, {MakeHostInst("i1", {a}, {b})});  // a ends where b begins
  AddHostSegment(*compiler, {MakeHostInst("i2", {b}, {c})});  // c begins after a ended
  AddModelIo(*compiler);
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(OffsetOf(a), 0);
  EXPECT_EQ(OffsetOf(b), 64);
  EXPECT_EQ(OffsetOf(c), 0);
  EXPECT_EQ(compiler->region_sizes[kIntermediateRegion], 128);
  // A finished allocation records itself as step 0.
  EXPECT_TRUE(compiler->completed_steps.count(0));
  // The DDR tensors in first-touch order.
  ASSERT_EQ(compiler->ddr_tensors.size(), 5u);
  // The five tensors are a, b, c and the two from AddModelIo. The size is checked with ASSERT_EQ
  // so that a short list ends the test before it is indexed.
  EXPECT_EQ(compiler->ddr_tensors[0], a);
  EXPECT_EQ(compiler->ddr_tensors[2], c);
}

// Positions are store_a 0, load_a 1, store_b 2 and, if present, check 3. Without the check `a`
// ends at 1 and `b` reuses offset 0. The check on load_a keeps `a` alive until 3, which covers
// position 2, so `b` has to move to 64.
TEST_F(DdrAllocationTest, ACheckExtendsTheRangesOfTheInstsItChecks) {
  // Heap tensors: the accelerator segment does not stretch their ranges to its end.
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "with a check" : "without a check");
    auto compiler = MakeScheduledCompiler();
    auto a = MakeDdrFeature("a", 64, kHeapRegion);
    auto b = MakeDdrFeature("b", 64, kHeapRegion);
    auto store_a = MakeStoreInst("store_a", a);
    auto load_a = MakeLoadInst("load_a", a);
    std::vector<std::shared_ptr<Inst>> insts{store_a, load_a, MakeStoreInst("store_b", b)};
    // The check has to stand after both load_a and store_b: before load_a it would be an error,
    // and before store_b it would not make the ranges meet.
    if (checked) insts.push_back(std::make_shared<CheckInst>("check", load_a));
    AddDeviceSegment(*compiler, insts);
    AddModelIo(*compiler);
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(OffsetOf(a), 0);
    EXPECT_EQ(OffsetOf(b), checked ? 64 : 0);
  }
}

// The last two cases hold both faults, and the one at the lower position is reported. This pins
// down that both are detected in one walk over the positions, not in two separate passes.
TEST_F(DdrAllocationTest, ABadCheckOrARepeatedInstIsAnInternalErrorInOrderOfPosition) {
  struct Case {
    const char* name;
    // Builds the one device segment's list from a store, a load of its tensor and a later load.
    std::function<std::vector<std::shared_ptr<Inst>>(std::shared_ptr<Inst>, std::shared_ptr<Inst>,
                                                     std::shared_ptr<Inst>)>
        order;
    // A regular expression searched for in the output of the dying process, so a part of the
    // message is enough.
    const char* error;
  };
  auto check = [](const std::shared_ptr<Inst>& of) { return std::make_shared<CheckInst>("check", of); };
  const std::vector<Case> cases = {
      {"a check before the Inst it checks",
       [&](auto store, auto, auto later) {
         // The check sits at position 1 and its target at 2, so the target has not been given a
         // position when the check is reached.
         return std::vector<std::shared_ptr<Inst>>{store, check(later), later};
       },
       "checked inst later has no position"},
      {"an Inst met twice",
       [&](auto store, auto load, auto) {
         return std::vector<std::shared_ptr<Inst>>{store, load, load};
       },
       "inst load appears twice in the global order"},
      {"a repeat before a bad check",
       [&](auto store, auto load, auto later) {
         // The repeat is at position 2 and the bad check at 3, so the repeat wins.
         return std::vector<std::shared_ptr<Inst>>{store, load, load, check(later), later};
       },
       "inst load appears twice"},
      {"a bad check before a repeat",
       [&](auto store, auto load, auto later) {
         // The bad check is at position 1 and the repeat only at 3, so the check wins.
         return std::vector<std::shared_ptr<Inst>>{store, check(later), load, load, later};
       },
       "checked inst later has no position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeScheduledCompiler();
    auto a = MakeDdrFeature("a", 64, kHeapRegion);
    // Each case gets new Insts, so segment ids stamped for one case do not leak into the next.
    AddDeviceSegment(*compiler, c.order(MakeStoreInst("store", a), MakeLoadInst("load", a), MakeLoadInst("later", a)));
    AddModelIo(*compiler);
    EXPECT_DEATH(AllocateDdrSpace(*compiler, false), c.error);
  }
}

// With a capacity of 100, r10 goes to the low end at 0, r20 to the high end at 100 - 20 = 80, and
// r5 to the low end again at 0. Each tensor is read by a single load, so r10 is already dead when
// r5 is placed. The 80 also shows that this region does not round offsets to 64.
TEST_F(DdrAllocationTest, RamRegionAlternatesBetweenItsEnds) {
  auto compiler = MakeScheduledCompiler();
  compiler->ram_region_capacity = 100;
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<std::shared_ptr<Inst>> insts;
  for (const uint32_t size : {10u, 20u, 5u}) {
    tensors.push_back(MakeDdrFeature("r" + std::to_string(size), size, kRamRegion));
    auto load = MakeLoadInst("load_" + tensors.back()->name, tensors.back());
    // Marks the load as one that works on the ram region, matching the region of its tensor.
    load->in_ram_region = true;
    insts.push_back(load);
  }
  AddDeviceSegment(*compiler, insts);
  AddModelIo(*compiler);
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(OffsetOf(tensors[0]), 0);
  EXPECT_EQ(OffsetOf(tensors[1]), 80);
  EXPECT_EQ(OffsetOf(tensors[2]), 0);
  EXPECT_EQ(compiler->region_sizes[kRamRegion], 100);
}

TEST_F(DdrAllocationTest, ATensorWithoutAPlaceIsReportedBeforeAMisalignedOne) {
  // The second ram tensor lands at 80, which its alignment of 64 does not divide, and is listed
  // before an assembler buffer of the parameters, which gets no place of its own.
  auto compiler = MakeScheduledCompiler();
  // The high end gives r1 the offset 100 - 20 = 80, and 80 % 64 is 16, which makes it the
  // misaligned tensor of this test.
  compiler->ram_region_capacity = 100;
  std::vector<std::shared_ptr<Inst>> loads;
  for (const auto& tensor :
       {MakeDdrFeature("r0", 10, kRamRegion), MakeDdrFeature("r1", 20, kRamRegion, kFeatureNormal, 64)}) {
    auto load = MakeLoadInst("load_" + tensor->name, tensor);
    load->in_ram_region = true;
    loads.push_back(load);
  }
  auto unplaced = MakeDdrFeature("dbuf", 64, kParamRegion);
  // This type is what leaves the tensor without an offset; an ordinary parameter in the same
  // region would be placed.
  unplaced->attributes->tensor_type = kTensorAssemblerBuffer;
  AddDeviceSegment(*compiler, loads);
  AddHostSegment(*compiler, {MakeHostInst("uses_dbuf", {unplaced}, {})});
  AddModelIo(*compiler);
  // r1 comes earlier in the list, yet dbuf is the one reported. The search for unplaced tensors
  // therefore covers the whole list before alignment is looked at.
  EXPECT_DEATH(AllocateDdrSpace(*compiler, false), "dbuf\\) is not allocated");
}

/// An Inst that passes its input through unchanged, as a stepwise fit of mode 0 does.
class IdentityPass : public KindInst {
 public:
  using KindInst::KindInst;
  // The answer the allocator relies on to let input and output use the same bytes: as the values
  // do not change, writing the output over the input loses nothing.
  bool IsStepwiseFitIdentity() const override { return true; }
};

// make_in, pass and read_out take positions 0, 1 and 2, so `in` and `out` are both alive at 1 and
// would normally need 64 + 128 = 192 bytes. Sharing brings this down to the 128 of the larger
// tensor. Each of the other cases breaks one condition for sharing and leaves the rest intact.
TEST_F(DdrAllocationTest, AnIdentityPassLetsTheSmallerTensorShareTheLargersPlace) {
  struct Case {
    const char* name;
    bool read_after;       // the input is read again after the pass
    bool output_is_model;  // the output is a model output, in the output region
    bool input_shared;     // another tensor shares the input's place already
    bool shares;
  } cases[] = {
      {"the input ends at the pass", false, false, false, true},
      {"the input is read after the pass", true, false, false, false},
      {"the output lives in another region", false, true, false, false},
      {"the input has a sharer already", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeScheduledCompiler();
    auto in = MakeDdrFeature("in", 64, kIntermediateRegion, kFeatureIntermediate);
    auto out = c.output_is_model ? MakeDdrFeature("out", 128, kOutputRegions, kFeatureModelOutput)
                                 : MakeDdrFeature("out", 128, kIntermediateRegion, kFeatureIntermediate);
    in->attributes->ddr_dim = T4<uint32_t>(1, 1, 1, 64);
    out->attributes->ddr_dim = T4<uint32_t>(1, 1, 1, 128);
    // Index 0 is taken by the model output that AddModelIo adds later.
    if (c.output_is_model) out->SetOutputIndex(1);
    auto sharer = testing::MakeFeature("sharer");
    // Here `in` is the tensor being shared, not the one sharing, so in->SharesDdr() is still
    // expected to be false.
    if (c.input_shared) sharer->ShareDdrWith(*in);
    AddHostSegment(*compiler, {MakeHostInst("make_in", {}, {in})});
    AddHostSegment(*compiler, {std::make_shared<IdentityPass>(ELEMENTWISE, "pass", std::vector{in}, std::vector{out})});
    std::vector<std::shared_ptr<Inst>> readers{MakeHostInst("read_out", {out}, {})};
    // Placed at position 3, after the pass at 1, so the bytes of `in` must stay untouched beyond
    // the point where `out` is written.
    if (c.read_after) readers.push_back(MakeHostInst("read_in", {in}, {}));
    AddHostSegment(*compiler, readers);
    AddModelIo(*compiler);
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(in->SharesDdr(), c.shares);
    if (c.shares) {
      EXPECT_EQ(OffsetOf(in), OffsetOf(out));
      EXPECT_EQ(compiler->region_sizes[kIntermediateRegion], 128);
    } else if (!c.output_is_model) {
      // Skipped when the output is a model output: offsets in two regions may be equal without any
      // overlap.
      EXPECT_NE(OffsetOf(in), OffsetOf(out));
    }
  }
}

TEST_F(DdrAllocationTest, ModelInputHonoursItsOwnAlignment) {
  auto compiler = MakeScheduledCompiler();
  auto first = MakeDdrFeature("in0", 100, kInputRegions, kFeatureModelInput);
  auto second = MakeDdrFeature("in1", 100, kInputRegions, kFeatureModelInput, 256);
  first->SetInputIndex(0);
  second->SetInputIndex(1);
  auto out = MakeDdrFeature("model_out", 64, kOutputRegions, kFeatureModelOutput);
  out->SetOutputIndex(0);
  AddHostSegment(*compiler, {MakeHostInst("host", {first, second}, {out})});
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(OffsetOf(first), 0);
  // `first` ends at 100, which rounds to 128 for the march; the alignment of `second` then lifts
  // the start to 256.
  EXPECT_EQ(OffsetOf(second), 256);
  // 356 rounded to the march's 64, then to 256.
  EXPECT_EQ(compiler->region_sizes[kInputRegions], 512);
}

TEST_F(DdrAllocationTest, ParamRegionIsNeverEmpty) {
  auto compiler = MakeScheduledCompiler();
  AddModelIo(*compiler);
  AllocateDdrSpace(*compiler, false);
  // No parameter exists in this graph, yet the region still gets one 64-byte unit.
  EXPECT_EQ(compiler->region_sizes[kParamRegion], 64);
}

// The operand order w1, w0, w1 decides the layout, not the order of creation. w1 goes to 0, and
// its 100 bytes round up to 128, where w0 begins. The second mention of w1 takes no further space,
// so the region ends at 228 rounded up to 256.
TEST_F(DdrAllocationTest, ParametersFollowOneAnotherInFirstUseOrder) {
  auto compiler = MakeScheduledCompiler();
  auto w0 = Tensor::CreateWeight("w0", ELEMENT_TYPE_INT8);
  auto w1 = Tensor::CreateWeight("w1", ELEMENT_TYPE_INT8);
  for (const auto& w : {w0, w1}) {
    w->attributes->sram_byte_size = 100;
    w->attributes->located_region = kParamRegion;
  }
  AddHostSegment(*compiler, {MakeHostInst("host", {w1, w0, w1}, {})});
  AddModelIo(*compiler);
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(OffsetOf(w1), 0);
  EXPECT_EQ(OffsetOf(w0), 128);
  EXPECT_EQ(compiler->region_sizes[kParamRegion], 256);
}

TEST_F(DdrAllocationTest, RegionPastTheSignedRangeIsUnsupported) {
  auto compiler = MakeScheduledCompiler();
  // 0x7FFFFFC0 is 64 below 2^31, the largest multiple of 64 a signed 32-bit offset can hold. `big`
  // fits by itself; adding the 128 bytes of `more` ends at 0x80000040, past the signed range, so
  // the message names `more`.
  auto big = MakeDdrFeature("big", 0x7FFFFFC0u, kInputRegions, kFeatureModelInput);
  auto more = MakeDdrFeature("more", 128, kInputRegions, kFeatureModelInput);
  big->SetInputIndex(0);
  more->SetInputIndex(1);
  auto out = MakeDdrFeature("model_out", 64, kOutputRegions, kFeatureModelOutput);
  out->SetOutputIndex(0);
  AddHostSegment(*compiler, {MakeHostInst("host", {big, more}, {out})});
  // Unsupported models leave through exit code 1, so the code is checked here along with the text;
  // the internal errors above use EXPECT_DEATH.
  EXPECT_EXIT(AllocateDdrSpace(*compiler, false), ::testing::ExitedWithCode(1),
              "unsupported model: .*more.* does not fit in DDR region input_regions");
}

/// A concatenation along H realised in DDR: the inputs are parts of the output.
class TestConcat : public DdrInst {
 public:
  TestConcat(std::vector<std::shared_ptr<Tensor>> parts, std::shared_ptr<Tensor> whole)
      : DdrInst("concat", std::move(parts), {std::move(whole)}) {}
  TestConcat(const TestConcat&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<TestConcat>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return CONCAT_SPLIT; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  // Equality is object identity, so the constant hash below remains consistent with it: equal
  // Insts have equal hashes.
  bool IsEqual(const Inst& other) const override { return &other == this; }
  uint64_t Hash() const override { return 0; }
  bool GetViewMode() const override { return true; }
  bool IsJoining() const override { return true; }
  // Part number `index` starts at row `index` of H, which is right only for parts that are one row
  // high. Part 1 gives (0, 1, 0, 0), one row below the top.
  T4<int32_t> GetSmallTensorOffset(const Tensor*, uint32_t index) const override {
    return T4<int32_t>(0, static_cast<int32_t>(index), 0, 0);
  }
};

/// Two one-row parts of a two-row whole, all with the whole's DDR dims.
struct ConcatFixture {
  std::shared_ptr<Tensor> top = MakeDdrFeature("top", 64, kIntermediateRegion, kFeatureIntermediate);
  std::shared_ptr<Tensor> bottom = MakeDdrFeature("bottom", 64, kIntermediateRegion, kFeatureIntermediate);
  std::shared_ptr<Tensor> whole = MakeDdrFeature("whole", 128, kIntermediateRegion, kFeatureIntermediate);

  ConcatFixture() {
    // The parts carry the dims of the whole, not their own, so that a row offset turns into bytes
    // with the whole's layout: one row is 1 * 64 bytes, and `bottom` starts 64 bytes in.
    for (const auto& t : {top, bottom, whole}) t->attributes->ddr_dim = T4<uint32_t>(1, 2, 1, 64);
    // Sharing has to be declared before AllocateDdrSpace runs; the allocator then derives the
    // place of a part from that of the whole.
    top->ShareDdrWith(*whole);
    bottom->ShareDdrWith(*whole);
  }
};

/// Allocates host segments that write the fixture's parts, run `between` (a segment each), join
/// the parts into the whole and read the whole.
void AllocateAroundConcat(Compiler& compiler, const ConcatFixture& f, std::vector<std::shared_ptr<Inst>> between) {
  // The parts are written at position 0, while the whole is first touched by the join, after the
  // Insts of `between`. That gap is what the late-whole test makes use of.
  AddHostSegment(compiler, {MakeHostInst("make_parts", {}, {f.top, f.bottom})});
  for (auto& inst : between) AddHostSegment(compiler, {std::move(inst)});
  AddHostSegment(compiler, {std::make_shared<TestConcat>(std::vector{f.top, f.bottom}, f.whole)});
  AddHostSegment(compiler, {MakeHostInst("read_whole", {f.whole}, {})});
  AddModelIo(compiler);
  AllocateDdrSpace(compiler, false);
}

// The parts add nothing to the region: `top` is at row 0 and `bottom` at row 1, or 64 bytes,
// inside the 128 bytes of the whole.
TEST_F(DdrAllocationTest, PartsOfAConcatenationLiveInsideTheirWhole) {
  auto compiler = MakeScheduledCompiler();
  ConcatFixture f;
  AllocateAroundConcat(*compiler, f, {});
  EXPECT_EQ(OffsetOf(f.whole), 0);
  EXPECT_EQ(OffsetOf(f.top), 0);
  EXPECT_EQ(OffsetOf(f.bottom), 64);
  EXPECT_EQ(compiler->region_sizes[kIntermediateRegion], 128);
}

TEST_F(DdrAllocationTest, AWholeMetLateIsPlacedByTheFirstPositionOfItsParts) {
  // The whole joins the DDR list after q, but its parts make it alive before q: first fit takes
  // the whole first, so q goes after it.
  auto compiler = MakeScheduledCompiler();
  ConcatFixture f;
  auto q = MakeDdrFeature("q", 64, kIntermediateRegion, kFeatureIntermediate);
  // The order is make_parts 0, make_q 1, read_q 2, join 3, read_whole 4. By its own uses the whole
  // lives only from 3 to 4, and `q` could then take the same bytes and overwrite parts already
  // written at 0. Counting the parts makes it 0 to 4, so `q` goes to 128 and the region ends at
  // 192.
  AllocateAroundConcat(*compiler, f, {MakeHostInst("make_q", {}, {q}), MakeHostInst("read_q", {q}, {})});
  EXPECT_EQ(OffsetOf(f.whole), 0);
  EXPECT_EQ(OffsetOf(f.top), 0);
  EXPECT_EQ(OffsetOf(f.bottom), 64);
  EXPECT_EQ(OffsetOf(q), 128);
  EXPECT_EQ(compiler->region_sizes[kIntermediateRegion], 192);
}

TEST_F(DdrAllocationTest, AModelInputAsAPartIsUnsupported) {
  auto compiler = MakeScheduledCompiler();
  ConcatFixture f;
  // Only the role changes; the tensor stays in the intermediate region with its whole, so the
  // rejection is due to the role and not to a mismatch of regions.
  f.top->attributes->region = kFeatureModelInput;
  f.top->attributes->located_region = kIntermediateRegion;
  // `top` is not among the outputs, since a model input comes from outside and no Inst writes it.
  AddHostSegment(*compiler, {MakeHostInst("make_parts", {}, {f.bottom})});
  AddHostSegment(*compiler, {std::make_shared<TestConcat>(std::vector{f.top, f.bottom}, f.whole)});
  AddModelIo(*compiler);
  EXPECT_EXIT(AllocateDdrSpace(*compiler, false), ::testing::ExitedWithCode(1),
              "unsupported model: split/concat feature \"top\" is model input");
}

// The same kind number can mean different targets by generation: 11 is none on kMarchQ7 but the
// DSP on kMarchV31. The tables also differ in length, so 16 is past the first and 21 past the
// second; such kinds give none instead of an error.
TEST(SegmentTargetTest, TablesOfBothGenerations) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t kind;
    SegmentTarget target;
  } cases[] = {
      {"accelerator", kMarchQ7, 0, kSegmentTargetAccelerator},
      {"first gen jit", kMarchQ7A, 4, kSegmentTargetJit},
      {"first gen 11 none", kMarchQ7, 11, kSegmentTargetNone},
      {"first gen past table", kMarchQ7, 16, kSegmentTargetNone},
      {"second gen dsp", kMarchV31, 11, kSegmentTargetDsp},
      {"second gen 3 none", kMarchV3E, 3, kSegmentTargetNone},
      {"second gen 20 cpu", kMarchV3S, 20, kSegmentTargetCpu},
      {"second gen past table", kMarchV31, 21, kSegmentTargetNone},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSegmentTarget(c.march, c.kind), c.target) << c.name;
}

/// A random graph of host Insts: tensor i lives from first[i] to last[i].
struct RandomGraph {
  // The three vectors run in parallel: index i in each belongs to the same tensor. Both positions
  // are inclusive, and equal ones mean the tensor is written and never read.
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<int32_t> first;
  std::vector<int32_t> last;
};

RandomGraph BuildRandomGraph(Compiler& compiler, uint32_t seed) {
  // std::mt19937 yields the same numbers for a seed on every platform, and plain % keeps it so,
  // whereas the standard distributions may differ between libraries. A failing seed can thus be
  // replayed.
  std::mt19937 random(seed);
  constexpr int32_t kPositions = 40;
  // 192 is not a power of two, so rounding up with a bit mask would give wrong offsets; 0 covers
  // tensors without a demand.
  constexpr uint32_t kAlignments[] = {0, 64, 128, 192, 256};
  RandomGraph graph;
  for (int i = 0; i < 60; ++i) {
    const int32_t first = static_cast<int32_t>(random() % kPositions);
    // The latest possible end is 39 + 7 = 46, which is why the loop below runs eight positions
    // past kPositions.
    const int32_t last = first + static_cast<int32_t>(random() % 8);
    const uint32_t size = 1 + random() % 700;
    const uint32_t alignment = kAlignments[random() % std::size(kAlignments)];
    auto tensor = MakeDdrFeature("t" + std::to_string(i), size, kIntermediateRegion, kFeatureIntermediate, alignment);
    graph.tensors.push_back(tensor);
    graph.first.push_back(first);
    graph.last.push_back(last);
  }
  // A segment is added even when no tensor starts or ends at `p`. Skipping empty ones would shift
  // later positions, although the comparison of ranges only needs their order.
  for (int32_t p = 0; p < kPositions + 8; ++p) {
    std::vector<std::shared_ptr<Tensor>> in;
    std::vector<std::shared_ptr<Tensor>> out;
    for (size_t i = 0; i < graph.tensors.size(); ++i) {
      if (graph.first[i] == p) out.push_back(graph.tensors[i]);
      // A tensor that starts and ends at `p` is only an output; the second condition keeps it from
      // being read by the Inst that writes it.
      if (graph.last[i] == p && graph.last[i] != graph.first[i]) in.push_back(graph.tensors[i]);
    }
    AddHostSegment(compiler, {MakeHostInst("p" + std::to_string(p), in, out)});
  }
  AddModelIo(compiler);
  return graph;
}

// Checks properties instead of fixed offsets: alignment, staying inside the region, and no shared
// bytes between tensors alive together. Both modes must meet them, since reuse changes how tight
// the layout is but not whether it is valid.
TEST_F(DdrAllocationTest, RandomRangesNeverOverlapWhileAlive) {
  for (const bool reuse : {false, true}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(reuse ? "reuse" : "bump") + " seed " + std::to_string(seed));
      auto compiler = MakeScheduledCompiler(kMarchQ7, reuse);
      const RandomGraph graph = BuildRandomGraph(*compiler, seed);
      AllocateDdrSpace(*compiler, false);
      const auto& t = graph.tensors;
      for (size_t i = 0; i < t.size(); ++i) {
        // Held in 64 bits so that adding the size cannot overflow the signed 32-bit offset.
        const int64_t offset = OffsetOf(t[i]);
        const int64_t end = offset + t[i]->attributes->sram_byte_size;
        const int32_t region = t[i]->attributes->located_region;
        ASSERT_GE(offset, 0);
        EXPECT_EQ(offset % 64, 0) << t[i]->name;
        // Also keeps the modulo below from dividing by zero.
        if (t[i]->attributes->ddr_alignment != 0) {
          EXPECT_EQ(offset % t[i]->attributes->ddr_alignment, 0) << t[i]->name;
        }
        EXPECT_LE(end, compiler->region_sizes[region]) << t[i]->name;
        for (size_t j = 0; j < i; ++j) {
          if (t[j]->attributes->located_region != region) continue;
          // Inclusive on both sides, as in the allocator: ranges 0 to 1 and 1 to 2 meet at
          // position 1 and need separate bytes.
          const bool both_alive = graph.first[i] <= graph.last[j] && graph.first[j] <= graph.last[i];
          if (!both_alive) continue;
          const int64_t other = OffsetOf(t[j]);
          const int64_t other_end = other + t[j]->attributes->sram_byte_size;
          // Byte ranges are half-open, so a tensor may begin exactly where another ends.
          EXPECT_TRUE(end <= other || other_end <= offset) << t[i]->name << " and " << t[j]->name;
        }
      }
    }
  }
}

// Builds the same graph twice with the heap in a different state. If the allocator ordered tensors
// by pointer, for instance by walking a container keyed on addresses, the two layouts could
// differ.
TEST_F(DdrAllocationTest, SameGraphAtOtherAddressesGivesTheSamePlaces) {
  auto place = [&](size_t padding) {
    std::vector<std::unique_ptr<char[]>> spacers;
    // The sizes grow from 37 to 136 bytes to disturb several heap size classes. The blocks stay
    // alive until the lambda returns, so the graph cannot be built in their memory.
    for (size_t i = 0; i < padding; ++i) spacers.push_back(std::make_unique<char[]>(37 + i));
    auto compiler = MakeScheduledCompiler();
    const RandomGraph graph = BuildRandomGraph(*compiler, 7);
    AllocateDdrSpace(*compiler, true);
    std::vector<int32_t> placed;
    for (const auto& tensor : graph.tensors) placed.push_back(OffsetOf(tensor));
    // The region sizes join the comparison, so a difference in padding or in total space shows up
    // even when the offsets agree.
    placed.insert(placed.end(), compiler->region_sizes.begin(), compiler->region_sizes.end());
    return placed;
  };
  EXPECT_EQ(place(0), place(100));
}

}  // namespace
}  // namespace qxdk
