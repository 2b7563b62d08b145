// The input-split segments on a hand-built model of three input rows: parts by rows read, pieces
// and nop segments, the transfers between pieces, chains, the option's user errors, and lists
// that do not depend on where the model lives in memory.
#include "compiler/codegen/input_split_segments.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/split_by_input_dims.h"
#include "march/make_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr double kKeep = 4294967295.0;  // "?" of --split-by-input-dims
const T4<uint32_t> kDims(1, 3, 4, 16);

Roi Row(int32_t row) { return Roi(T4<int32_t>(0, row, 0, 0), T4<uint32_t>(1, 1, 4, 16)); }
Roi Rows(uint32_t rows) { return Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, rows, 4, 16)); }

std::shared_ptr<Tensor> Root(const std::string& name, int32_t region) {
  auto tensor = testing::MakeFeature(name, kDims);
  tensor->attributes->region = region;
  return tensor;
}

std::shared_ptr<Tensor> RowOf(const std::shared_ptr<Tensor>& root, int32_t row, const std::string& name) {
  auto child = root->CreateChild(Row(row));
  child->name = name;
  return child;
}

// X, a model input of three rows, is loaded row by row (load_x<r>) and moved row by row into Y
// (move<r>); store_y1 keeps Y's row 1; add reads the whole of Y. The first segment holds the
// loads, the first two moves and the store, the second the last move and add. With `chained`, w
// writes a tensor of special region 0 in the second segment and r reads it with Y.
struct RowModel {
  explicit RowModel(bool chained = false) {
    x = Root("x", kFeatureModelInput);
    x->SetInputIndex(0);
    y = Root("y", kFeatureIntermediate);
    z = Root("z", kFeatureModelOutput);
    for (int32_t r = 0; r < 3; ++r) {
      auto xs = RowOf(x, r, "xs_" + std::to_string(r));
      ys.push_back(RowOf(y, r, "ys_" + std::to_string(r)));
      auto load = MakeLoadInst("load_x" + std::to_string(r), xs);
      load->SetOutputWrittenRoi(Row(r));
      auto move = MakeMoveTensorInst("move" + std::to_string(r), xs, ys.back());
      move->SetOutputWrittenRoi(Row(r));
      loads.push_back(load);
      moves.push_back(move);
    }
    store_y1 = std::make_shared<StoreInst>("store_y1", ys[1]);
    store_y1->SetOutputWrittenRoi(Row(1));
    add = MakeElementwiseInst("add", ElementwiseInst::ADD, {ys[0], ys[2]}, z);
    first = {loads[0], moves[0], loads[1], moves[1], store_y1, loads[2]};
    second = {moves[2], add};
    if (chained) {
      auto special = Root("special", kFeatureNormal);
      special->attributes->special_region_id = 0;
      special->attributes->is_sram_needed = false;
      w = MakeMoveTensorInst("w", Root("p", kFeatureIntermediate), special);
      r = MakeElementwiseInst("r", ElementwiseInst::ADD, {special, ys[2]}, Root("r_out", kFeatureModelOutput));
      second = {w, moves[2], add, r};
    }
    for (const InstList* list : {&first, &second}) {
      for (const auto& inst : *list) inst->core_id = 0;
    }
  }
  std::shared_ptr<Tensor> x, y, z;
  std::vector<std::shared_ptr<Tensor>> ys;
  InstList loads, moves;
  std::shared_ptr<Inst> store_y1, add, w, r;
  InstList first, second;
};

std::vector<std::vector<double>> Splits(std::vector<uint32_t> rows) {
  std::vector<std::vector<double>> splits;
  for (uint32_t r : rows) splits.push_back({kKeep, static_cast<double>(r), kKeep, kKeep});
  return splits;
}

struct Fixture {
  explicit Fixture(std::vector<std::vector<std::vector<double>>> split_dims) : compiler(MakeCompiler(split_dims)) {}
  static std::unique_ptr<Compiler> MakeCompiler(std::vector<std::vector<std::vector<double>>> split_dims) {
    CompileSteps steps = testing::RecordingSteps(log);
    steps.split_by_input_dims = &SplitByInputDims;
    CompilerOptions options = testing::OptionsFor(kMarchQ7);
    auto compiler = std::make_unique<Compiler>(std::move(options), testing::MakeChain({POOLING}), std::move(steps));
    compiler->options.split_dims = std::move(split_dims);
    return compiler;
  }
  void AddSegment(InstList insts) {
    CodegenState segment;
    segment.index = static_cast<uint32_t>(compiler->segments.size());
    segment.pe_number = 1;
    segment.insts = std::move(insts);
    compiler->segments.push_back(std::move(segment));
  }
  static inline std::vector<std::string> log;
  std::unique_ptr<Compiler> compiler;
};

std::vector<std::vector<std::string>> NamesBySegment(const Compiler& compiler) {
  std::vector<std::vector<std::string>> names;
  for (const CodegenState& segment : compiler.segments) {
    names.emplace_back();
    for (const auto& inst : segment.insts) names.back().push_back(inst->name);
  }
  return names;
}

// Every segment's place, part and input regions, and its instructions' names, segment indexes
// and cores: what must come out the same however the model lies in memory.
std::string Describe(const Compiler& compiler) {
  std::ostringstream out;
  for (const CodegenState& segment : compiler.segments) {
    out << "segment " << segment.index << " part " << segment.part_index << " pe " << segment.pe_number << ":";
    for (const auto& [tensor, roi] : segment.input_regions) out << " " << tensor->name << roi.ToString(kDims);
    for (const auto& inst : segment.insts) {
      out << " " << inst->name << "@" << inst->segment_id << "/" << int{inst->core_id};
      for (const auto& t : inst->outputs) out << ">" << t->name;
      for (const auto& t : inst->inputs) out << "<" << t->name;
    }
    out << "\n";
  }
  return out.str();
}

TEST(SplitInputSegmentsTest, WithoutTheOptionEverySegmentSeesTheWholeInputs) {
  Fixture f({});
  RowModel m;
  f.AddSegment(m.first);
  f.AddSegment(m.second);
  f.compiler->SplitInputSegments();
  ASSERT_EQ(f.compiler->segments.size(), 2u);
  for (const CodegenState& segment : f.compiler->segments) {
    ASSERT_EQ(segment.input_regions.size(), 1u);
    EXPECT_EQ(segment.input_regions[0].first, m.x.get());
    EXPECT_EQ(segment.input_regions[0].second, Rows(3));
    EXPECT_EQ(segment.part_index, 0);
  }
  EXPECT_EQ(f.compiler->segments[0].insts, m.first);
  EXPECT_EQ(f.compiler->segments[1].insts, m.second);
}

TEST(SplitInputSegmentsTest, RowsReadChooseThePartsAndResultsCrossPiecesThroughDdr) {
  Fixture f({Splits({1, 2})});  // "?x1x?x?:?x2x?x?"
  RowModel m;
  m.loads[0]->core_id = 1;
  f.AddSegment(m.first);
  f.AddSegment(m.second);

  f.compiler->SplitInputSegments();

  // The first segment's parts are 0, 0, 1, 1, 1, 2: its last load joins the piece of part 1,
  // which takes part 2, and part 1 gets a nop segment. That load serves nothing where it is; the
  // piece that reads through it gets its own copy. Row 1 of Y is stored already; row 0 is not.
  const std::vector<std::vector<std::string>> want = {
      {"move0", "store_ys_0_extra_store_for_input_split_segment_0", "load_x0"},
      {"partial_input_new_nop_1"},
      {"load_x1", "move1", "store_y1"},
      {"load_ys_0_extra_load_for_input_split_segment_3", "load_ys_1_extra_load_for_input_split_segment_3",
       "extra_LOAD_for_input_split_segment_3_load_x2", "move2", "add"},
  };
  EXPECT_EQ(NamesBySegment(*f.compiler), want);
  const auto& s = f.compiler->segments;
  ASSERT_EQ(s.size(), 4u);
  const std::vector<int32_t> parts{s[0].part_index, s[1].part_index, s[2].part_index, s[3].part_index};
  EXPECT_EQ(parts, (std::vector<int32_t>{0, 1, 2, 2}));
  const std::vector<Roi> regions{s[0].input_regions.at(0).second, s[1].input_regions.at(0).second,
                                 s[2].input_regions.at(0).second, s[3].input_regions.at(0).second};
  EXPECT_EQ(regions, (std::vector<Roi>{Rows(1), Rows(2), Rows(3), Rows(3)}));

  // Segment i holds only instructions of index i, and no instruction is in two segments.
  std::unordered_set<const Inst*> seen;
  for (uint32_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].index, i);
    for (const auto& inst : s[i].insts) {
      EXPECT_EQ(inst->segment_id, static_cast<int16_t>(i)) << inst->name;
      EXPECT_TRUE(seen.insert(inst.get()).second) << inst->name;
    }
  }
  const Inst& nop = *s[1].insts[0];
  EXPECT_EQ(nop.GetType(), NOP);
  EXPECT_EQ(nop.core_id, 0);
  EXPECT_EQ(nop.pe_number, f.compiler->march_config->pe_num);
  EXPECT_EQ(s[1].pe_number, static_cast<int32_t>(f.compiler->march_config->pe_num));

  const Inst& extra_store = *s[0].insts[1];
  EXPECT_EQ(extra_store.GetType(), STORE);
  EXPECT_EQ(extra_store.inputs, std::vector{m.ys[0]});
  EXPECT_EQ(extra_store.written_roi, Row(0));
  const Inst& extra_load = *s[3].insts[0];
  EXPECT_EQ(extra_load.outputs, std::vector{m.ys[0]});
  EXPECT_EQ(extra_load.written_roi, Row(0));
  const Inst& copy = *s[3].insts[2];
  EXPECT_EQ(copy.GetType(), LOAD);
  EXPECT_EQ(copy.outputs, m.loads[2]->outputs);
  EXPECT_EQ(copy.original_inst, m.loads[2]);
  // The segments' own lists are recomputed from their instructions.
  EXPECT_EQ(s[3].inputs, std::vector<Tensor*>{m.x.get()});
  EXPECT_EQ(s[3].outputs, (std::vector<Tensor*>{m.y.get(), m.z.get()}));
  EXPECT_EQ(s[1].outputs, std::vector<Tensor*>{});
}

TEST(SplitInputSegmentsTest, UnalignedOrPartialResultsCrossThroughTheirOwnDdrTensor) {
  Fixture f({Splits({1, 2})});
  RowModel m;
  // move0 writes row 0 with a margin in W, so that only columns 1 and 2 are valid: its store goes
  // to a new DDR tensor. Y's rows move in pairs: row 1 of the whole-Y view starts one row late.
  m.moves[0]->SetOutputWrittenRoi(Row(0), Roi(T4<int32_t>(0, 0, 1, 0), T4<uint32_t>(1, 1, 2, 16)));
  m.y->attributes->min_loadstore_alignment = T4<uint32_t>(0, 2, 0, 0);
  auto whole_y = m.y->CreateChild(Rows(3));
  whole_y->name = "y_view";
  m.moves[1]->ReplaceOutput(m.ys[1].get(), whole_y);
  f.AddSegment(m.first);
  f.AddSegment(m.second);

  f.compiler->SplitInputSegments();

  const auto& s = f.compiler->segments;
  ASSERT_EQ(s.size(), 4u);
  const Inst& store0 = *s[0].insts.at(2);
  ASSERT_EQ(store0.name, "store_ys_0_extra_store_for_input_split_segment_0");
  const Tensor& child = *store0.inputs.at(0);
  EXPECT_EQ(child.name, "ys_0_new_child_for_unaligned_or_bad");
  ASSERT_NE(child.parent_tensor, nullptr);
  EXPECT_EQ(child.parent_tensor->name, "ys_0_new_root_for_unaligned_or_bad");
  EXPECT_EQ(child.parent_tensor->attributes->located_region, 4);
  EXPECT_EQ(child.parent_tensor->GetRealDim(), T4<uint32_t>(1, 1, 4, 16));
  EXPECT_EQ(store0.written_roi, Row(0));

  // store_y1 covers row 1 only; the pair of rows 0 and 1 is stored again, right after move1.
  EXPECT_EQ(
      NamesBySegment(*f.compiler)[2],
      (std::vector<std::string>{"load_x1", "move1", "store_y_view_extra_store_for_input_split_segment_2", "store_y1"}));
  EXPECT_EQ(s[2].insts[2]->written_roi, Rows(2));

  const Inst& load0 = *s[3].insts.at(0);
  EXPECT_EQ(load0.name, "load_ys_0_extra_load_for_input_split_segment_3");
  EXPECT_EQ(load0.outputs.at(0).get(), &child) << "the later piece reads the new tensor";
  EXPECT_EQ(load0.written_roi, Row(0));
  const Inst& load1 = *s[3].insts.at(1);
  EXPECT_EQ(load1.name, "load_y_view_extra_load_for_input_split_segment_3");
  EXPECT_EQ(load1.outputs, std::vector{whole_y});
  EXPECT_EQ(load1.written_roi, Rows(2));
}

TEST(SplitInputSegmentsTest, PartsThatNoInstructionNeedsGetNopSegments) {
  struct Case {
    const char* name;
    std::vector<uint32_t> rows;
    std::vector<int32_t> want_parts;
    std::vector<std::string> want_nops;
  } cases[] = {
      {"rows 1, 2", {1, 2}, {0, 1, 2, 2}, {"partial_input_new_nop_1"}},
      {"rows 1, 1: nothing fits part 1", {1, 1}, {0, 1, 2, 2}, {"partial_input_new_nop_1"}},
      {"rows 1, 1, 1, 3: parts 1, 2 and the last hold nothing",
       {1, 1, 1, 3},
       {0, 1, 2, 3, 3, 4},
       {"partial_input_new_nop_1", "partial_input_new_nop_2", "partial_input_new_nop_4"}},
  };
  for (const Case& c : cases) {
    Fixture f({Splits(c.rows)});
    RowModel m;
    f.AddSegment(m.first);
    f.AddSegment(m.second);
    f.compiler->SplitInputSegments();
    std::vector<int32_t> parts;
    std::vector<std::string> nops;
    for (const CodegenState& segment : f.compiler->segments) {
      parts.push_back(segment.part_index);
      if (segment.insts.front()->GetType() == NOP) nops.push_back(segment.insts.front()->name);
    }
    EXPECT_EQ(parts, c.want_parts) << c.name;
    EXPECT_EQ(nops, c.want_nops) << c.name;
  }
}

TEST(SplitInputSegmentsTest, AChainedWriterTakesThePartOfItsReader) {
  Fixture f({Splits({1, 2})});
  RowModel m(/*chained=*/true);
  f.AddSegment(m.first);
  f.AddSegment(m.second);
  f.compiler->SplitInputSegments();
  // w reads nothing of X and would be alone in part 0; its special region ties it to r.
  const std::vector<std::string> last = NamesBySegment(*f.compiler).back();
  EXPECT_EQ(std::vector<std::string>(last.end() - 4, last.end()), (std::vector<std::string>{"w", "move2", "add", "r"}));
  EXPECT_EQ(f.compiler->segments.back().part_index, 2);
}

TEST(SplitInputSegmentsTest, TheSameModelAtOtherAddressesGivesTheSameSegments) {
  std::string first;
  std::vector<std::shared_ptr<void>> spacers;
  for (int run = 0; run < 3; ++run) {
    // Blocks of different sizes between the runs move every later object elsewhere.
    for (int k = 0; k < 50 * (run + 1); ++k) spacers.push_back(std::make_shared<std::vector<char>>(64 * (k % 7 + 1)));
    Fixture f({Splits({1, 2})});
    RowModel m(/*chained=*/true);
    f.AddSegment(m.first);
    f.AddSegment(m.second);
    f.compiler->SplitInputSegments();
    const std::string described = Describe(*f.compiler);
    if (run == 0) {
      first = described;
      EXPECT_NE(first.find("extra_LOAD_for_input_split_segment_"), std::string::npos) << first;
    } else {
      EXPECT_EQ(described, first) << "run " << run;
    }
  }
}

TEST(SplitInputSegmentsDeathTest, TheOptionsUserErrorsEndWithStatus2) {
  struct Case {
    const char* name;
    std::vector<double> split;
    const char* message;
  } cases[] = {
      {"negative", {kKeep, -1, kKeep, kKeep}, "ERROR: Negative split dim specified for input 0"},
      {"more values than the input has", {kKeep, 1, kKeep, kKeep, 1}, "ERROR: Extra split dim specified for input 0"},
      {"not a whole number", {kKeep, 1.5, kKeep, kKeep}, "ERROR: >=1 split dim must be integer"},
      {"above the axis", {kKeep, 4, kKeep, kKeep}, "ERROR: Split dim value 4is too big for input 0"},
  };
  for (const Case& c : cases) {
    Fixture f({{c.split}});
    RowModel m;
    f.AddSegment(m.first);
    f.AddSegment(m.second);
    EXPECT_EXIT(f.compiler->SplitInputSegments(), ::testing::ExitedWithCode(2), testsupport::RegexEscape(c.message))
        << c.name;
  }
}

TEST(CollectTouchedRoisByTensorTest, RegionsPerRootInIdOrder) {
  RowModel m;
  auto march = MakeMarchConfig(kMarchQ7);
  const TouchedRois move = CollectTouchedRoisByTensor(*march, *m.moves[1]);
  ASSERT_EQ(move.size(), 2u);
  EXPECT_EQ(move.begin()->first, m.x.get()) << "x was made before y";
  EXPECT_EQ(move.at(m.x.get()), std::vector<Roi>{Row(1)});
  EXPECT_EQ(move.at(m.y.get()), std::vector<Roi>{Row(1)});
  const TouchedRois store = CollectTouchedRoisByTensor(*march, *m.store_y1);
  EXPECT_EQ(store.at(m.y.get()), std::vector<Roi>{Row(1)}) << "without outputs: the written region in every input";
  const TouchedRois add = CollectTouchedRoisByTensor(*march, *m.add);
  EXPECT_EQ(add.at(m.y.get()), (std::vector<Roi>{Rows(3), Rows(3)})) << "a root read twice has two regions";
}

}  // namespace
}  // namespace qxdk
