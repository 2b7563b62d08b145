// The second generation's width splitting of loads and stores: the pieces of a block width per
// march, the clones that move one piece each, which transfers qualify and what is refused.
#include "march/v31_load_store_alignment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "march/v31_config.h"
#include "testsupport/regex_escape.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using testing::MakeSramTensor;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The configurations are built once, on first use, and live until the program ends, so the case
// tables below can hold references to them. A code other than the first two gets the kMarchV3S
// one.
const V31Config& Config(uint32_t march) {
  static const V31Config v31(kMarchV31);
  static const V31Config v3e(kMarchV3E);
  static const V31Config v3s(kMarchV3S);
  return march == kMarchV31 ? v31 : march == kMarchV3E ? v3e : v3s;
}

TEST(V31LoadStoreAlignmentTest, PiecesOfABlockWidthPerMarch) {
  struct Row {
    uint32_t march;
    uint32_t width;
    std::vector<uint32_t> pieces;
  };
  // Pieces may add up to more than the width: 300 leaves 44 after 256, which becomes 64, and 200
  // on kMarchV3E becomes 128 + 128. The splitter therefore has to cut the last piece. At 384 the
  // marches differ: kMarchV3E keeps it whole.
  const Row kRows[] = {
      {kMarchV31, 384, {256, 128}}, {kMarchV3E, 384, {384}},      {kMarchV3S, 384, {256, 128}},
      {kMarchV31, 300, {256, 64}},  {kMarchV3E, 300, {256, 64}},  {kMarchV3S, 300, {256, 64}},
      {kMarchV31, 40, {64}},        {kMarchV3E, 200, {128, 128}}, {kMarchV31, 8, {16}},
      {kMarchV31, 256, {256}},      {kMarchV3E, 256, {256}},      {kMarchV31, 768, {768}},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(GetLoadStorePieceBytes(Config(row.march), row.width), row.pieces)
        << row.width << " bytes on " << MarchDisplayName(row.march);
  }
}

// Keeps the order of the instructions, so the comparisons below check the sequence of the clones
// as well as their regions.
std::vector<Roi> WrittenRegions(const InstList& insts) {
  std::vector<Roi> regions;
  for (const auto& inst : insts) regions.push_back(inst->GetOutputWrittenRoi());
  return regions;
}

TEST(V31LoadStoreAlignmentTest, ClonesMoveOnePieceOfEveryBlockEach) {
  struct Case {
    const char* name;
    Roi written;
    // Counted in elements, like the regions, whereas the pieces are in bytes; element_bytes
    // converts between them.
    uint32_t block_width;
    std::vector<uint32_t> pieces;
    uint32_t element_bytes;
    std::vector<Roi> want;
  };
  // In the int16 case 512 bytes are 256 elements, and the 128-byte piece offers 64 but only 44
  // remain. The third case covers columns 384 to 1184: the block at 384 gives 256 + 128, the block
  // at 768 does the same, and the last 32 columns fit in the first piece of the block at 1152.
  const Case kCases[] = {
      {"384 bytes as 256 + 128",
       Roi({0, 1, 0, 0}, {1, 2, 384, 3}),
       384,
       {256, 128},
       1,
       {Roi({0, 1, 0, 0}, {1, 2, 256, 3}), Roi({0, 1, 256, 0}, {1, 2, 128, 3})}},
      {"300 int16 elements (600 bytes) as 512 + 128 bytes, cut to the block",
       Roi({0, 0, 0, 0}, {1, 1, 300, 1}),
       300,
       {512, 128},
       2,
       {Roi({0, 0, 0, 0}, {1, 1, 256, 1}), Roi({0, 0, 256, 0}, {1, 1, 44, 1})}},
      {"two blocks and a part of a third",
       Roi({0, 0, 384, 0}, {1, 1, 800, 1}),
       384,
       {256, 128},
       1,
       {Roi({0, 0, 384, 0}, {1, 1, 256, 1}), Roi({0, 0, 640, 0}, {1, 1, 128, 1}), Roi({0, 0, 768, 0}, {1, 1, 256, 1}),
        Roi({0, 0, 1024, 0}, {1, 1, 128, 1}), Roi({0, 0, 1152, 0}, {1, 1, 32, 1})}},
      {"a region inside the first piece makes one clone",
       Roi({0, 0, 0, 0}, {1, 1, 100, 1}),
       384,
       {256, 128},
       1,
       {Roi({0, 0, 0, 0}, {1, 1, 100, 1})}},
  };
  for (const Case& c : kCases) {
    auto t = MakeSramTensor("t", {1, 3, 2048, 4}, LAYOUT_NHCW_256W);
    auto load = MakeLoadInst("load", t);
    load->SetOutputWrittenRoi(c.written);
    // The second argument is the axis to split, in n, h, w, c order: 2 is w here, and the store
    // below passes 3 for c.
    const InstList clones = SplitLoadStoreByPieces(*load, 2, c.block_width, c.pieces, c.element_bytes);
    EXPECT_EQ(WrittenRegions(clones), c.want) << c.name;
    for (const auto& clone : clones) {
      // Each clone is a new instruction that shares the output tensor and points back to the load
      // it came from.
      EXPECT_NE(clone, load) << c.name;
      EXPECT_EQ(clone->GetType(), LOAD) << c.name;
      EXPECT_EQ(clone->outputs, load->outputs) << c.name;
      EXPECT_EQ(clone->original_inst, load) << c.name;
      EXPECT_EQ(clone->written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << c.name;
      EXPECT_EQ(clone->written_margin_end, T4<int32_t>(0, 0, 0, 0)) << c.name;
    }
  }
  // A store splits along c the same way; its tensor is its input.
  auto t = MakeSramTensor("t", {1, 1, 1, 384}, LAYOUT_NHWC_NATIVE);
  auto store = MakeInst<StoreInst>("store", t);
  store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 1, 1, 384}));
  const InstList clones = SplitLoadStoreByPieces(*store, 3, 384, {256, 128}, 1);
  EXPECT_EQ(WrittenRegions(clones),
            (std::vector<Roi>{Roi({0, 0, 0, 0}, {1, 1, 1, 256}), Roi({0, 0, 0, 256}, {1, 1, 1, 128})}));
  for (const auto& clone : clones) EXPECT_EQ(clone->inputs, store->inputs);
}

// A reducible tensor whose last block holds only the rest of its width in DDR (576 columns: two
// blocks of 256 and 64 of a third) moves that block apart from the whole ones; one that ends on a
// whole block, or a transfer within one block, is kept.
TEST(V31LoadStoreAlignmentTest, APartialLastBlockMovesApart) {
  struct Case {
    const char* name;
    uint32_t width;
    // An empty region means that the load keeps the one it was created with.
    Roi written;
    std::vector<Roi> want;
  };
  // Whole blocks stay together in one clone: 576 gives 512 + 64, not 256 + 256 + 64. A region
  // starting at 256 gives 256 + 64. An empty list means no split, as when the region holds just
  // the last block and there is nothing to part it from.
  const Case kCases[] = {
      {"576 columns", 576, Roi(), {Roi({0, 0, 0, 0}, {1, 2, 512, 3}), Roi({0, 0, 512, 0}, {1, 2, 64, 3})}},
      {"a region from the second block",
       576,
       Roi({0, 1, 256, 0}, {1, 1, 320, 3}),
       {Roi({0, 1, 256, 0}, {1, 1, 256, 3}), Roi({0, 1, 512, 0}, {1, 1, 64, 3})}},
      {"the last block alone", 576, Roi({0, 0, 512, 0}, {1, 2, 64, 3}), {}},
      {"whole blocks", 512, Roi(), {}},
      {"within the first block", 576, Roi({0, 0, 0, 0}, {1, 2, 100, 3}), {}},
  };
  for (const uint32_t march : {kMarchV31, kMarchV3S}) {
    for (const Case& c : kCases) {
      auto t = MakeSramTensor("t", {1, 2, c.width, 3}, LAYOUT_NHCW_256W);
      auto load = MakeLoadInst("load", t);
      if (!c.written.Empty()) load->SetOutputWrittenRoi(c.written);
      const std::string label = std::string(c.name) + " on " + MarchDisplayName(march);
      const InstList clones = V31Config::TransformLoadStoreAlignment(Config(march), load);
      EXPECT_EQ(WrittenRegions(clones), c.want) << label;
      for (const auto& clone : clones) EXPECT_EQ(clone->outputs, load->outputs) << label;
    }
  }
}

// A model input stored in DDR in a native layout.
std::shared_ptr<Tensor> NativeInput(uint32_t layout, uint32_t native, int32_t source = kInputFromDdr) {
  auto t = MakeSramTensor("in", {1, 4, 32, 16}, layout);
  t->attributes->region = kFeatureModelInput;
  t->SetReducedAlignment(native);
  t->attributes->input_source = source;
  return t;
}

TEST(V31LoadStoreAlignmentTest, TransfersWithoutASplitAreKept) {
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    bool store;
  };
  // Makes a new tensor per call, so the load case and the store case do not share one.
  const auto reducible = [] { return MakeSramTensor("t", {1, 2, 512, 3}, LAYOUT_NHCW_256W); };
  const Case kCases[] = {
      {"an ordinary tensor", MakeSramTensor("t", {1, 4, 32, 16}, LAYOUT_NHCW_2H16W8C), false},
      {"a tensor of reducible alignment, one unit wide", reducible(), false},
      {"its store", reducible(), true},
      {"a native NHWC input, one c block", NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NHWC_NATIVE), false},
      {"a native NCHW input, one w block", NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NCHW_NATIVE), false},
      {"a native input from the resizer", NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NHWC_NATIVE, kInputFromResizer),
       false},
      {"another native layout", NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_NATIVE), false},
  };
  for (const uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      // Both branches are cast to the base pointer because the conditional operator needs a common
      // type.
      const std::shared_ptr<Inst> transfer = c.store ? std::shared_ptr<Inst>(MakeInst<StoreInst>("store", c.tensor))
                                                     : std::shared_ptr<Inst>(MakeLoadInst("load", c.tensor));
      const std::string label = std::string(c.name) + " on " + MarchDisplayName(march);
      EXPECT_TRUE(V31Config::TransformLoadStoreAlignment(Config(march), transfer).empty()) << label;
      // Shared pointers compare by identity, so the very same instruction must come back: an empty
      // split result means that the transfer is kept, not dropped.
      EXPECT_EQ(Config(march).TransformInsts({transfer}), InstList{transfer}) << label;
    }
  }
}

// A configuration that lets every tensor reduce its alignment, to reach the check of the
// innermost direction.
class ReducingEverything : public V31Config {
 public:
  ReducingEverything() : V31Config(kMarchV31) {}
  // TransformLoadStoreAlignment is static and takes its configuration as an argument, so this
  // override takes effect through the reference passed in.
  bool CanReduceLoadStoreAlignment(const Tensor&) const override { return true; }
};

TEST(V31LoadStoreAlignmentTest, Refusals) {
  auto unaligned = MakeLoadInst("load", MakeSramTensor("t", {1, 2, 512, 3}, LAYOUT_NHCW_256W));
  // The region ends on a block boundary (8 + 248 = 256), but it starts at column 8, inside the
  // first block.
  unaligned->SetOutputWrittenRoi(Roi({0, 0, 8, 0}, {1, 2, 248, 3}));
  auto unaligned_native = MakeLoadInst("load", NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NHWC_NATIVE));
  // Starts at h 1, which is not a multiple of the layout's 2H. The test above keeps the same kind
  // of input when its region is left alone, so this check comes before the decision that no split
  // is needed.
  unaligned_native->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 3, 32, 16}));
  auto odd = MakeSramTensor("odd", {1, 2, 512, 3}, LAYOUT_NHCW_256W);
  // 128 is half of the 256W block, and both alignments are set to it.
  odd->attributes->min_loadstore_alignment = {1, 1, 128, 1};
  odd->attributes->min_sram_layout_alignment = {1, 1, 128, 1};
  auto compressed = NativeInput(LAYOUT_NHCW_2H16W8C, LAYOUT_NCHW_NATIVE);
  compressed->attributes->compressed = true;

  struct Case {
    const char* name;
    // Held by reference, so the configuration must outlive the table; Config() and the static
    // object below ensure that.
    const V31Config& config;
    std::shared_ptr<Inst> inst;
    std::string message;
  };
  static const ReducingEverything reducing;
  const Case kCases[] = {
      {"a region off the block", Config(kMarchV31), unaligned, "output roi coord need aligned to layout block dim"},
      {"a native region off the block, though no split follows", Config(kMarchV3E), unaligned_native,
       "output roi coord need aligned to layout block dim"},
      {"an alignment of part of a block", Config(kMarchV31), MakeLoadInst("load", odd),
       testsupport::RegexEscape("Tensor odd's alignment dim is not correct.")},
      {"a compressed native input", Config(kMarchV3S), MakeLoadInst("load", compressed),
       "native input and output cannot be compressed"},
      {"an innermost h", reducing,
       MakeInst<StoreInst>("store", MakeSramTensor("t", {1, 4, 32, 16}, LAYOUT_NCWH_2H16W8C)),
       "tensor can reduce load store alignment, but order inside direction is not c or w"},
  };
  for (const Case& c : kCases) {
    // Each refusal runs in a child process and must end it with a matching message. The message is
    // a regular expression, which is why the one with the tensor's name is escaped: its full stop
    // would otherwise match any character.
    EXPECT_DEATH(V31Config::TransformLoadStoreAlignment(c.config, c.inst), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
