// The concat lowering of code generation on both generations' marches: direct fills, part moves,
// the W assembly through two staging buffers, the march's transforms and the count warning.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The march's transforms, seen from outside: what they were given, and as many results as asked.
template <typename Base>
class TransformProbe : public Base {
 public:
  template <typename... Args>
  explicit TransformProbe(Args... args) : Base(args...) {}
  InstList TransformInsts(const InstList& insts) const override {
    given.push_back(insts);
    if (results == 0) return insts;
    return InstList(results, insts.empty() ? nullptr : insts.front());
  }
  mutable std::vector<InstList> given;
  size_t results = 0;  ///< 0: the list given
};
using Q7Probe = TransformProbe<Q7Q7AConfig>;
using V31Probe = TransformProbe<V31Config>;

struct Fixture {
  explicit Fixture(bool first_generation = true)
      : compiler(testing::OptionsFor(first_generation ? kMarchQ7 : kMarchV31), testing::MakeChain({POOLING}),
                 testing::RecordingSteps(log)) {
    if (first_generation) {
      auto q7 = std::make_unique<Q7Probe>(false);
      probe_given = &q7->given;
      probe_results = &q7->results;
      compiler.march_config = std::move(q7);
    } else {
      auto v31 = std::make_unique<V31Probe>(kMarchV31);
      probe_given = &v31->given;
      probe_results = &v31->results;
      compiler.march_config = std::move(v31);
    }
  }
  CodegenState& AddSegment(InstList insts, uint32_t cpu_operator = 0) {
    CodegenState segment;
    segment.insts = std::move(insts);
    segment.cpu_operator = cpu_operator;
    compiler.segments.push_back(std::move(segment));
    return compiler.segments.back();
  }
  const InstList& Insts(size_t segment = 0) const { return compiler.segments.at(segment).insts; }
  std::vector<std::string> log;
  Compiler compiler;
  std::vector<InstList>* probe_given = nullptr;
  size_t* probe_results = nullptr;
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims,
                                uint32_t layout = LAYOUT_NHWC_NATIVE) {
  return testing::MakeSramTensor(name, dims, layout);
}

std::shared_ptr<ConcatSplitInst> Concat(int32_t axis, const std::vector<std::shared_ptr<Tensor>>& ins,
                                        const std::shared_ptr<Tensor>& out, int32_t work_mode) {
  auto concat = MakeConcatSplitInst("cat", axis, ins, {out}, {static_cast<int32_t>(out->GetRealDim().dim(axis))});
  concat->extra_inputs_mode = work_mode;
  concat->pe_number = 1;
  concat->core_id = 1;
  return concat;
}

// One emitted fill: its name, source and target, and the regions it copies.
struct FillRecord {
  std::string name;
  std::string from;
  std::string to;
  int32_t in_w;  // begin along W (or the concat axis) in the source
  int32_t in_end;
  int32_t out_w;  // begin in the target
  int32_t out_end;
  bool operator==(const FillRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FillRecord& f) {
  return out << f.name << " " << f.from << "[" << f.in_w << "," << f.in_end << ") -> " << f.to << "[" << f.out_w << ","
             << f.out_end << ")";
}

std::vector<FillRecord> Fills(const InstList& insts, uint32_t axis) {
  std::vector<FillRecord> records;
  for (const auto& inst : insts) {
    const auto& fill = dynamic_cast<const SliceFillInst&>(*inst);
    records.push_back({fill.name, fill.inputs.at(0)->name, fill.outputs.at(0)->name, fill.begin_.dim(axis),
                       fill.end_.dim(axis), fill.output_begin_.dim(axis), fill.output_end_.dim(axis)});
  }
  return records;
}

TEST(EmitCpuOperatorsTest, DirectFillsCopyEachInputsRegionBehindTheEarlierOnes) {
  struct Case {
    const char* name;
    uint32_t axis;
    int32_t work_mode;
    std::vector<FillRecord> want;
  } cases[] = {
      {"H, work mode 2",
       1,
       2,
       {{"fill_input0_to_output_cat", "a", "out", 0, 4, 0, 4},
        {"fill_input1_to_output_cat", "b", "out", 0, 4, 4, 8},
        {"fill_input2_to_output_cat", "c", "out", 0, 4, 8, 12}}},
      {"W, work mode 3",
       2,
       3,
       {{"fill_input0_to_output_cat", "a", "out", 0, 4, 0, 4},
        {"fill_input1_to_output_cat", "b", "out", 0, 4, 4, 8},
        {"fill_input2_to_output_cat", "c", "out", 0, 4, 8, 12}}},
      {"C, work mode 3",
       3,
       3,
       {{"fill_input0_to_output_cat", "a", "out", 0, 4, 0, 4},
        {"fill_input1_to_output_cat", "b", "out", 0, 4, 4, 8},
        {"fill_input2_to_output_cat", "c", "out", 0, 4, 8, 12}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const T4<uint32_t> part(1, 4, 4, 4);
    auto out = Feature("out", part.Replace(c.axis, 12));
    auto concat = Concat(static_cast<int32_t>(c.axis), {Feature("a", part), Feature("b", part), Feature("c", part)},
                         out, c.work_mode);
    f.AddSegment({concat});
    f.compiler.EmitCpuOperators();
    EXPECT_EQ(Fills(f.Insts(), c.axis), c.want) << c.name;
    for (const auto& inst : f.Insts()) {
      const auto& fill = static_cast<const SliceFillInst&>(*inst);
      EXPECT_EQ(fill.work_mode_, 3) << c.name;
      EXPECT_EQ(fill.original_inst, concat) << c.name;
      EXPECT_EQ(fill.core_id, 1) << c.name;
      EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << c.name;
    }
    EXPECT_EQ(f.compiler.completed_steps, std::set<int>{36}) << c.name;
  }
}

TEST(EmitCpuOperatorsTest, DirectFillsOfAPartlyWrittenConcatFollowItsWrittenAndValidRegions) {
  Fixture f;
  const T4<uint32_t> part(1, 4, 4, 4);
  auto concat =
      Concat(1, {Feature("a", part), Feature("b", part), Feature("c", part)}, Feature("out", {1, 12, 4, 4}), 3);
  // Rows 2 to 8 are written; rows 3 to 7 are the valid ones.
  concat->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 2, 0, 0), T4<uint32_t>(1, 6, 4, 4)),
                              Roi(T4<int32_t>(0, 3, 0, 0), T4<uint32_t>(1, 4, 4, 4)));
  f.AddSegment({concat});

  f.compiler.EmitCpuOperators();

  EXPECT_EQ(Fills(f.Insts(), 1), (std::vector<FillRecord>{{"fill_input0_to_output_cat", "a", "out", 2, 4, 2, 4},
                                                          {"fill_input1_to_output_cat", "b", "out", 0, 4, 4, 8}}))
      << "c lies outside the written rows and gets no fill";
  ASSERT_EQ(f.Insts().size(), 2u);
  EXPECT_EQ(f.Insts()[0]->written_roi, Roi(T4<int32_t>(0, 2, 0, 0), T4<uint32_t>(1, 2, 4, 4)));
  EXPECT_EQ(f.Insts()[0]->written_margin_begin, T4<int32_t>(0, 1, 0, 0));
  EXPECT_EQ(f.Insts()[0]->written_margin_end, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(f.Insts()[1]->written_margin_begin, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(f.Insts()[1]->written_margin_end, T4<int32_t>(0, 1, 0, 0));
}

// The placement that a tensor of the first generation takes when it is given slices.
void PlaceInSram(Tensor& tensor, const MarchConfig& march, uint32_t first_slice) {
  tensor.sram_range = SramRange::OneGroup(TensorBlockUnits(tensor, march), march.slice_height, first_slice);
  tensor.sram_position = SramPosition(static_cast<int32_t>(first_slice), 0);
}

TEST(EmitCpuOperatorsTest, PartMovesMoveEachPartIntoItsOffsetThroughViews) {
  Fixture f;
  auto a = Feature("a", {1, 2, 8, 4}, LAYOUT_NHCW_8W4C);
  auto b = Feature("b", {1, 2, 8, 8}, LAYOUT_NHCW_8W4C);
  auto out = Feature("out", {1, 2, 8, 12}, LAYOUT_NHCW_8W4C);
  PlaceInSram(*a, *f.compiler.march_config, 0);
  PlaceInSram(*b, *f.compiler.march_config, 4);
  PlaceInSram(*out, *f.compiler.march_config, 8);
  auto concat = Concat(3, {a, b}, out, 0);
  f.AddSegment({concat});

  f.compiler.EmitCpuOperators();

  ASSERT_EQ(f.Insts().size(), 2u);
  struct Move {
    std::string name, from, to;
    T4<int32_t> to_offset;
    bool operator==(const Move&) const = default;
  };
  std::vector<Move> moves;
  for (const auto& inst : f.Insts()) {
    EXPECT_EQ(inst->GetType(), MOVE_TENSOR);
    EXPECT_EQ(inst->original_inst, concat);
    EXPECT_EQ(inst->inputs.at(0)->parent_tensor.get(),
              inst->name.find("input0") != std::string::npos ? a.get() : b.get());
    EXPECT_EQ(inst->outputs.at(0)->parent_tensor, out);
    EXPECT_EQ(inst->outputs.at(0)->sram_range, out->sram_range);
    moves.push_back({inst->name, inst->inputs[0]->name, inst->outputs[0]->name, inst->outputs[0]->root_offset});
  }
  EXPECT_EQ(moves[0], (Move{"fill_concat_input0_to_out", "a_clone_CompleteROI", "out_clone_1x2x8x4@[0,0,0,0]",
                            T4<int32_t>(0, 0, 0, 0)}));
  EXPECT_EQ(moves[1], (Move{"fill_concat_input1_to_out", "b_clone_CompleteROI", "out_clone_1x2x8x8@[0,0,0,4]",
                            T4<int32_t>(0, 0, 0, 4)}));
  EXPECT_EQ(f.Insts()[1]->written_roi, Roi(T4<int32_t>(0, 0, 0, 4), T4<uint32_t>(1, 2, 8, 8)));
}

// An input that is itself a view at an offset in its root (a part of a split layer group): its
// region is given in its root, and moves to where that root lies in the output, once.
TEST(EmitCpuOperatorsTest, APartMoveOfAViewInputStartsAtItsRootsPlaceInTheOutput) {
  Fixture f;
  auto a = Feature("a", {1, 2, 8, 4}, LAYOUT_NHCW_8W4C);
  auto b = Feature("b", {1, 2, 8, 16}, LAYOUT_NHCW_8W4C);
  auto out = Feature("out", {1, 2, 8, 20}, LAYOUT_NHCW_8W4C);
  PlaceInSram(*a, *f.compiler.march_config, 0);
  PlaceInSram(*b, *f.compiler.march_config, 4);
  PlaceInSram(*out, *f.compiler.march_config, 12);
  std::shared_ptr<Tensor> second_half = b->CreateChild(Roi(T4<int32_t>(0, 0, 0, 8), T4<uint32_t>(1, 2, 8, 8)));
  second_half->sram_range = b->sram_range;
  second_half->sram_position = b->GetSramPositionOfRootCoord(*f.compiler.march_config, T4<int32_t>(0, 0, 0, 8));
  auto concat = Concat(3, {a, second_half}, out, 0);
  // The part of the output that the second half of b fills: channels 12 to 19.
  concat->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 12), T4<uint32_t>(1, 2, 8, 8)), Inst::UnsetRoi());
  f.AddSegment({concat});

  f.compiler.EmitCpuOperators();

  ASSERT_EQ(f.Insts().size(), 1u) << "a lies outside the written channels";
  const Inst& move = *f.Insts()[0];
  EXPECT_EQ(move.name, "fill_concat_input1_to_out");
  EXPECT_EQ(move.inputs.at(0)->root_offset, T4<int32_t>(0, 0, 0, 8));
  EXPECT_EQ(move.inputs.at(0)->GetRealDim(), T4<uint32_t>(1, 2, 8, 8));
  EXPECT_EQ(move.outputs.at(0)->root_offset, T4<int32_t>(0, 0, 0, 12));
  EXPECT_EQ(move.written_roi, Roi(T4<int32_t>(0, 0, 0, 12), T4<uint32_t>(1, 2, 8, 8)));
}

TEST(EmitCpuOperatorsTest, WorkModeOneAssemblesUnalignedWPartsInTheStagingBuffers) {
  struct Case {
    const char* name;
    uint32_t a_width;
    uint32_t b_width;
    std::vector<FillRecord> want;
  } cases[] = {
      {"aligned widths go straight to the output",
       8,
       8,
       {{"fill_concat_input0_to_output_cat", "a", "out", 0, 8, 0, 8},
        {"fill_concat_input1_to_output_cat", "b", "out", 0, 8, 8, 16}}},
      {"5 and 11: a head carried over and flushed with b's start",
       5,
       11,
       {{"fill_concat_input0_to_buffer_branch1_cat", "a", "buf0", 0, 5, 8, 13},
        {"fill_concat_buffer_to_buffer_input0_cat", "buf0", "buf1", 5, 13, 0, 8},
        {"fill_concat_input1_to_buffer_branch0_cat", "b", "buf1", 0, 3, 8, 11},
        {"fill_concat_buffer_to_output_input1_cat", "buf1", "out", 3, 11, 0, 8},
        {"fill_concat_input1_to_output_cat", "b", "out", 3, 11, 8, 16}}},
      {"12 and 4: an aligned head, then the tails assembled",
       12,
       4,
       {{"fill_concat_input0_to_output_cat", "a", "out", 0, 8, 0, 8},
        {"fill_concat_input0_to_buffer_branch1_cat", "a", "buf0", 8, 12, 8, 12},
        {"fill_concat_buffer_to_buffer_input0_cat", "buf0", "buf1", 4, 12, 0, 8},
        {"fill_concat_input1_to_buffer_branch0_cat", "b", "buf1", 0, 4, 8, 12},
        {"fill_concat_buffer_to_output_input1_cat", "buf1", "out", 4, 12, 8, 16}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto a = Feature("a", {1, 2, c.a_width, 4}, LAYOUT_NHCW_8W4C);
    auto b = Feature("b", {1, 2, c.b_width, 4}, LAYOUT_NHCW_8W4C);
    auto buf0 = Feature("buf0", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C);
    auto buf1 = Feature("buf1", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C);
    auto out = Feature("out", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C);
    f.AddSegment({Concat(2, {a, b, buf0, buf1}, out, 1)});
    f.compiler.EmitCpuOperators();
    EXPECT_EQ(Fills(f.Insts(), 2), c.want) << c.name;
  }
}

// A layer group that reads a W join from inside a block (a slice of a tile from column 9) holds
// the pieces of the join's inputs it needs: the first input's piece starts at column 9 of its
// root, on a block of its own, and is assembled like a whole input.
TEST(EmitCpuOperatorsTest, WorkModeOneAssemblesLayerGroupPiecesThatStartInsideTheirRoots) {
  Fixture f;
  const MarchConfig& march = *f.compiler.march_config;
  auto a = Feature("a", {1, 2, 14, 4}, LAYOUT_NHCW_8W4C);
  auto b = Feature("b", {1, 2, 14, 4}, LAYOUT_NHCW_8W4C);
  auto out = Feature("out", {1, 2, 28, 4}, LAYOUT_NHCW_8W4C);
  auto piece = [&](const std::shared_ptr<Tensor>& root, int32_t begin, uint32_t width, uint32_t slice) {
    PlaceInSram(*root, march, slice);
    std::shared_ptr<Tensor> child = root->CreateChild(Roi(T4<int32_t>(0, 0, begin, 0), T4<uint32_t>(1, 2, width, 4)));
    child->name = root->name;
    child->sram_range = root->sram_range;
    child->sram_position = root->sram_position;
    return child;
  };
  auto buf0 = Feature("buf0", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C);
  auto buf1 = Feature("buf1", {1, 2, 16, 4}, LAYOUT_NHCW_8W4C);
  auto concat = Concat(2, {piece(a, 9, 5, 0), piece(b, 0, 7, 8), buf0, buf1}, piece(out, 9, 12, 16), 1);
  concat->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 9, 0), T4<uint32_t>(1, 2, 12, 4)), Inst::UnsetRoi());
  f.AddSegment({concat});

  f.compiler.EmitCpuOperators();

  // a's columns 9 to 13 then b's 0 to 6: the output's columns 9 to 20.
  const std::vector<FillRecord> want = {{"fill_concat_input0_to_buffer_branch1_cat", "a", "buf0", 9, 14, 8, 13},
                                        {"fill_concat_buffer_to_buffer_input0_cat", "buf0", "buf1", 5, 13, 0, 8},
                                        {"fill_concat_input1_to_buffer_branch0_cat", "b", "buf1", 0, 3, 8, 11},
                                        {"fill_concat_buffer_to_output_input1_cat", "buf1", "out", 3, 11, 9, 17},
                                        {"fill_concat_input1_to_buffer_branch1_cat", "b", "buf1", 3, 7, 8, 12},
                                        {"fill_concat_buffer_to_output_input1_cat", "buf1", "out", 8, 12, 17, 21}};
  EXPECT_EQ(Fills(f.Insts(), 2), want);
}

TEST(EmitCpuOperatorsTest, OnlySramConcatsOfTheFirstGenerationAreLoweredAndEverySegmentIsTransformed) {
  const T4<uint32_t> part(1, 4, 4, 4);
  {
    Fixture f(/*first_generation=*/false);
    auto concat = Concat(3, {Feature("a", part), Feature("b", part)}, Feature("out", {1, 4, 4, 8}), 3);
    f.AddSegment({concat});
    f.compiler.EmitCpuOperators();
    EXPECT_EQ(f.Insts(), InstList{concat}) << "the second generation's transforms take concats themselves";
    EXPECT_EQ(*f.probe_given, std::vector<InstList>{InstList{concat}});
  }
  {
    Fixture f;
    auto ddr = Concat(3, {Feature("a", part), Feature("b", part)}, Feature("out", {1, 4, 4, 8}), 3);
    ddr->view_mode = 1;
    auto slice = MakeConcatSplitInst("slice", 3, {Feature("whole", {1, 4, 4, 8})}, {Feature("s", part)}, {4});
    auto on_cpu = Concat(3, {Feature("c", part), Feature("d", part)}, Feature("out2", {1, 4, 4, 8}), 3);
    f.AddSegment({ddr, slice});
    f.AddSegment({on_cpu}, 4);
    f.compiler.EmitCpuOperators();
    EXPECT_EQ(f.Insts(0), (InstList{ddr, slice}));
    EXPECT_EQ(f.Insts(1), InstList{on_cpu});
    EXPECT_EQ(*f.probe_given, std::vector<InstList>{(InstList{ddr, slice})}) << "CPU segments are not transformed";
  }
}

TEST(EmitCpuOperatorsTest, MoreThan999999TransformedInstructionsAreReportedOnce) {
  struct Case {
    size_t per_segment;
    std::string want;
  } cases[] = {
      {999999, ""},
      {500000, "WARNING: 1000000 nnirs are emitted.\n"},
      {500000, ""},  // the same text is not printed twice
  };
  for (const Case& c : cases) {
    Fixture f;
    f.AddSegment({testing::MakeKindInst(POOLING, "first")});
    if (c.per_segment != 999999) f.AddSegment({testing::MakeKindInst(POOLING, "second")});
    f.AddSegment({testing::MakeKindInst(POOLING, "on_cpu")}, 2);
    *f.probe_results = c.per_segment;
    ::testing::internal::CaptureStderr();
    f.compiler.EmitCpuOperators();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.per_segment;
  }
}

TEST(EmitCpuOperatorsDeathTest, ConcatsTheFillsCannotServe) {
  const T4<uint32_t> part(1, 4, 4, 4);
  struct Case {
    const char* name;
    uint32_t axis;
    int32_t work_mode;
    bool aligned_parts;
    const char* message;
  } cases[] = {
      {"H with work mode 1", 1, 1, false, "internal error: \nPlease contact QXDK team"},
      {"H with work mode 0", 1, 0, false, "unreachable code: .*Unsupported concat direction and work mode"},
      {"aligned parts filled directly", 3, 3, true,
       "internal error: no need to align, because slice_fill can be unaligned"},
      {"H work mode 2 with aligned parts", 1, 2, true,
       "internal error: no need to align, because slice_fill can be unaligned"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto concat = Concat(static_cast<int32_t>(c.axis), {Feature("a", part), Feature("b", part)},
                         Feature("out", part.Replace(c.axis, 8)), c.work_mode);
    concat->aligned_parts = c.aligned_parts;
    f.AddSegment({concat});
    EXPECT_DEATH(f.compiler.EmitCpuOperators(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
