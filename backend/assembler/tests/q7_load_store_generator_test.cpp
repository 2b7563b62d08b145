// The load and store generators of both first-generation chips: DDR loads with their line
// geometry, the 16-slice split and the extra buffer, resizer and pyramid loads, plain and split
// stores with their wrapped segments.
#include <gtest/gtest.h>

#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/movement_insts.h"
#include "march/interface/compiler_options.h"

namespace qxdk::testing {
namespace {

constexpr const char* kEmptyInternalError = "internal error: \nPlease contact QXDK team";

struct TransferPlan {
  TensorPlan tensor;
  Roi written;  ///< size 0: the whole tensor
  int32_t source = kInputFromDdr;
  uint8_t special = 255;
  int32_t ddr_index = 0x1000;
  bool sram_needed = true;
  uint32_t reg = 3;
  bool model_io = true;  ///< a model input or output; else an intermediate tensor in DDR
};

struct Transfer {
  std::shared_ptr<Tensor> tensor;
  std::shared_ptr<LoadStoreInst> inst;
  RegisterIndexMap registers;
};

Transfer MakeTransfer(const Q7Q7AConfig& march, const TransferPlan& s, bool load) {
  Transfer t;
  t.tensor = MakePlacedTensor(march, s.tensor);
  TensorAttributes& a = *t.tensor->attributes;
  a.region = !s.model_io ? kFeatureNormal : (load ? kFeatureModelInput : kFeatureModelOutput);
  a.located_region = !s.model_io ? 3 : (load ? 1 : 2);
  a.input_index = 0;
  a.output_index = 0;
  a.ddr_index = s.ddr_index;
  a.input_source = s.source;
  a.special_region_id = s.special;
  a.is_sram_needed = s.sram_needed;
  if (load) {
    t.inst = MakeLoadInst("load", t.tensor);
  } else {
    t.inst = std::make_shared<StoreInst>("store", t.tensor);
  }
  t.inst->SetOutputWrittenRoi(s.written.size.n != 0 ? s.written : Roi({0, 0, 0, 0}, s.tensor.dims));
  uint32_t reg = s.reg;
  for (const RegisterRequirement& key : march.GetRequiredRegisters(*t.inst)) t.registers[key] = reg++;
  return t;
}

CompilerOptions PyramidOptions(uint32_t stride) {
  CompilerOptions options;
  options.pyramid_strides = {stride};
  return options;
}

BInstList Load(bool q7a, const TransferPlan& s, const CompilerOptions& options = {}) {
  const Q7Q7AConfig& march = Q7March(q7a);
  const Transfer t = MakeTransfer(march, s, true);
  const auto* load = static_cast<const LoadInst*>(t.inst.get());
  return q7a ? AssembleLoadQ7A(&march, options, t.registers, load) : AssembleLoadQ7(&march, options, t.registers, load);
}

BInstList Store(bool q7a, const TransferPlan& s, std::function<void(Transfer&)> edit = nullptr) {
  const Q7Q7AConfig& march = Q7March(q7a);
  Transfer t = MakeTransfer(march, s, false);
  if (edit) edit(t);
  const auto* store = static_cast<const StoreInst*>(t.inst.get());
  return q7a ? AssembleStoreQ7A(&march, t.registers, store) : AssembleStoreQ7(&march, t.registers, store);
}

// A tensor of NHWC_4N (four-byte units) whose rows are `width` units apart in DDR, read from
// column 0 for 8 columns into the extra buffer: a two-level pattern of 32-byte lines `4 x width`
// bytes apart.
TransferPlan TwoLevel(uint32_t width) {
  TransferPlan s;
  s.tensor = TensorPlan{.layout = LAYOUT_NHWC_4N, .dims = {4, 2, width, 1}};
  s.written = Roi({0, 0, 0, 0}, {4, 2, 8, 1});
  s.sram_needed = false;
  s.model_io = false;
  s.special = 0;
  return s;
}

TEST(AssembleLoadTest, DdrLoadsOnBothChips) {
  TransferPlan plain;
  plain.tensor = TensorPlan{.dims = {1, 8, 16, 8}, .first_slice = 16, .start_row = 5};
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    // One level: the byte count of the whole tensor, no line geometry.
    const BInstList l = Load(q7a, plain);
    ExpectComplete(l, q7a);
    ASSERT_EQ(Opcodes(l), (std::vector<uint32_t>{1, 32}));
    EXPECT_EQ(Field(l[0], 2), 1024u);
    EXPECT_EQ(Field(l[0], 3), 0x1000u);
    EXPECT_EQ(Field(l[0], 1), 3u);
    EXPECT_EQ(Field(l[0], 0), 0u);
    EXPECT_EQ(Field(l[1], 5), 0u);
    EXPECT_EQ(Field(l[1], 4), 0u);
    EXPECT_EQ(Field(l[1], 3), 1u);  // 8 slices
    EXPECT_EQ(Field(l[1], 1), 4u);  // slice 16 / 4
    EXPECT_EQ(Field(l[1], 0), 5u);
    EXPECT_EQ(Field(l[1], 6), 0u);
  }
  // Register 7 sets the load's flag.
  TransferPlan seven = plain;
  seven.reg = 7;
  EXPECT_EQ(Field(Load(false, seven)[1], 6), 1u);
}

TEST(AssembleLoadTest, LineGeometryAndItsUnits) {
  // 24 units a row: stride 96 bytes, 6 on Q7A; 25: stride 100, which 16 does not divide.
  const BInstList q7 = Load(false, TwoLevel(24));
  const BInstList q7a = Load(true, TwoLevel(24));
  ASSERT_EQ(q7.size(), 2u);
  EXPECT_EQ(Field(q7[1], 5), 32u);
  EXPECT_EQ(Field(q7[1], 4), 96u);
  EXPECT_EQ(Field(q7a[1], 5), 2u);
  EXPECT_EQ(Field(q7a[1], 4), 6u);
  EXPECT_DEATH(Load(true, TwoLevel(25)), "internal error: 100 cannot be divisible by 16");
}

TEST(AssembleLoadTest, SixteenSliceBlocksLoadAsTwoHalves) {
  TransferPlan s;
  s.tensor = TensorPlan{
      .element_type = ELEMENT_TYPE_INT16, .layout = LAYOUT_NHWC_4W8C, .dims = {1, 4, 16, 32}, .first_slice = 16};
  for (const bool q7a : {false, true}) {
    const BInstList l = Load(q7a, s);
    ExpectComplete(l, q7a);
    ASSERT_EQ(Opcodes(l), (std::vector<uint32_t>{1, 32, 8, 1, 32}));
    EXPECT_EQ(Field(l[0], 2), 2048u);
    EXPECT_EQ(Field(l[3], 2), 2048u);
    EXPECT_EQ(Field(l[3], 3), Field(l[0], 3) + 32);
    EXPECT_EQ(Field(l[1], 5), 32u / (q7a ? 16 : 1));
    EXPECT_EQ(Field(l[1], 4), 64u / (q7a ? 16 : 1));
    EXPECT_EQ(Field(l[1], 3), 1u);
    EXPECT_EQ(Field(l[4], 1), Field(l[1], 1) + 2);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(Field(l[2], i), i == 9 ? 1u : 0u);
  }
}

TEST(AssembleLoadTest, SixteenSliceBlocksOfPartOfEachRowLoadAsTwoHalvesPerRow) {
  // A two-channel map of 32W2C blocks, 128 bytes a row in DDR, of which a tile loads columns
  // [32, 64) of rows 1 to 3 into its own view from row 3 of slice 16: a 64-byte run 128 bytes
  // apart, each row's halves at the SRAM row of its block.
  TransferPlan s;
  s.tensor = TensorPlan{.layout = LAYOUT_NHWC_32W2C, .dims = {1, 4, 64, 2}, .first_slice = 16};
  const Roi tile({0, 1, 32, 0}, {1, 3, 32, 2});
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const Q7Q7AConfig& march = Q7March(q7a);
    const Transfer root = MakeTransfer(march, s, true);
    const std::shared_ptr<Tensor> view = MakePlacedView(march, root.tensor, tile);
    view->sram_position = SramPosition(16, 3);
    std::shared_ptr<LoadInst> load = MakeLoadInst("load", view);
    load->SetOutputWrittenRoi(tile);
    RegisterIndexMap registers;
    for (const RegisterRequirement& key : march.GetRequiredRegisters(*load)) registers[key] = 3;
    const BInstList l =
        q7a ? AssembleLoadQ7A(&march, {}, registers, load.get()) : AssembleLoadQ7(&march, {}, registers, load.get());
    ExpectComplete(l, q7a);
    ASSERT_EQ(Opcodes(l), (std::vector<uint32_t>{1, 32, 8, 1, 32, 8, 1, 32, 8, 1, 32, 8, 1, 32, 8, 1, 32}));
    for (uint32_t r = 0; r < 3; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      const size_t at = 6 * r;  // a check before each row's first set-up from the second row on
      const uint32_t offset = 0x1000u + (1 + r) * 128 + 64;
      EXPECT_EQ(Field(l[at], 3), offset);
      EXPECT_EQ(Field(l[at], 2), 32u);
      EXPECT_EQ(Field(l[at + 3], 3), offset + 32);
      EXPECT_EQ(Field(l[at + 3], 2), 32u);
      EXPECT_EQ(Field(l[at + 1], 3), 1u);  // 8 slices
      EXPECT_EQ(Field(l[at + 1], 1), 4u);  // slice 16 / 4
      EXPECT_EQ(Field(l[at + 4], 1), 6u);  // 8 slices on
      EXPECT_EQ(Field(l[at + 1], 0), 3 + r);
      EXPECT_EQ(Field(l[at + 4], 0), 3 + r);
    }
  }
}

TEST(AssembleLoadTest, TheExtraBuffer) {
  TransferPlan s;
  s.tensor = TensorPlan{.dims = {1, 16, 32, 32}, .first_slice = 16, .start_row = 7};
  s.special = 0;
  const BInstList l = Load(false, s);  // 16384 bytes: the whole Q7 buffer
  ExpectComplete(l, false);
  EXPECT_EQ(Field(l[1], 1), 40u);
  EXPECT_EQ(Field(l[1], 0), 0u);
  EXPECT_EQ(Field(l[1], 3), 0u);
  EXPECT_EQ(Field(Load(true, s)[1], 1), 40u);
  s.tensor.dims = {1, 17, 32, 32};
  EXPECT_DEATH(Load(false, s), kEmptyInternalError);
}

TEST(AssembleLoadTest, ResizedImages) {
  TransferPlan s;
  s.tensor = TensorPlan{.dims = {1, 20, 40, 3}, .aligned = {1, 20, 48, 4}};
  s.source = kInputFromResizer;
  for (const bool q7a : {false, true}) {
    const BInstList l = Load(q7a, s);
    ExpectComplete(l, q7a);
    ASSERT_EQ(Opcodes(l), std::vector<uint32_t>{7});
    EXPECT_EQ(Field(l[0], 2), 31u);
    EXPECT_EQ(Field(l[0], 3), 47u);
    EXPECT_EQ(Field(l[0], 0), 1u);
  }
}

TransferPlan Pyramid(uint32_t height, uint32_t channels) {
  TransferPlan s;
  s.tensor = TensorPlan{.dims = {1, height, 32, channels}};
  s.source = kInputFromPyramid;
  return s;
}

TEST(AssembleLoadTest, PyramidLoads) {
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const BInstList one = Load(q7a, Pyramid(2, 1), PyramidOptions(4095));
    ExpectComplete(one, q7a);
    ASSERT_EQ(Opcodes(one), (std::vector<uint32_t>{1, 1, 33}));
    EXPECT_EQ(Field(one[0], 2), 64u);
    EXPECT_EQ(Field(one[0], 3), 0u);
    // One channel: a second SetDdrAddr of slot 1, all zero.
    EXPECT_EQ(Field(one[1], 0), 1u);
    EXPECT_EQ(Field(one[1], 1), 0u);
    EXPECT_EQ(Field(one[1], 2), 0u);
    EXPECT_EQ(Field(one[1], 3), 0u);
    EXPECT_EQ(Field(one[2], 3), 4095u);
    EXPECT_EQ(Field(one[2], 4), 32u);
    EXPECT_EQ(Field(one[2], 5), 2u);
    EXPECT_EQ(Field(one[2], 6), 0u);
    const BInstList three = Load(q7a, Pyramid(2, 3), PyramidOptions(100));
    ExpectComplete(three, q7a);
    EXPECT_EQ(Field(three[1], 2), 128u);
    EXPECT_NE(Field(three[0], 1), Field(three[1], 1));
    EXPECT_EQ(Field(three[2], 6), 1u);
    EXPECT_EQ(Load(q7a, Pyramid(1, 1), PyramidOptions(64)).size(), 3u);
  }
  EXPECT_EXIT(Load(false, Pyramid(2, 1), PyramidOptions(4096)), ::testing::ExitedWithCode(1),
              "^unsupported model: max pyramid stride is 4095, but 4096 is provided\n$");
  EXPECT_DEATH(Load(true, Pyramid(3, 1), PyramidOptions(64)), "pyramid only support even lines or 1 line, but 3");
}

TEST(AssembleStoreTest, PlainStores) {
  TransferPlan s;
  s.tensor = TensorPlan{.dims = {1, 4, 16, 8}, .first_slice = 8};
  for (const bool q7a : {false, true}) {
    const BInstList l = Store(q7a, s);
    ExpectComplete(l, q7a);
    ASSERT_EQ(Opcodes(l), (std::vector<uint32_t>{1, 34}));
    EXPECT_EQ(Field(l[0], 3), 0x1000u);
    EXPECT_EQ(Field(l[1], 5), 0u);
    EXPECT_EQ(Field(l[1], 6), 0u);
    // A model output at (3, 2) inside a larger output.
    const BInstList offset = Store(q7a, s, [](Transfer& t) { t.tensor->attributes->output_offset = {3, 2, 0, 0}; });
    EXPECT_EQ(Field(offset[0], 3), 0x1000u + (2 * 16 + 3) * 4);
  }
  EXPECT_DEATH(Store(false, s, [](Transfer& t) { t.registers.clear(); }),
               "internal error: inst\\[\"store\"\\] does not have register info. Can not determine register index "
               "for it!");
}

// A split output of `batches` batches of 2 x 8 x 8, its SRAM range `rows` rows long.
TransferPlan Split(uint32_t batches, uint32_t rows) {
  TransferPlan s;
  s.tensor = TensorPlan{.dims = {batches, 2, 8, 8}, .first_slice = 8, .rows = rows, .circular = true};
  return s;
}

TEST(AssembleStoreTest, SplitOutputs) {
  const auto mark = [](Transfer& t) { t.tensor->attributes->channel_max_split_output = true; };
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    const BInstList one = Store(q7a, Split(1, 64), mark);
    EXPECT_EQ(Opcodes(one), (std::vector<uint32_t>{1, 34, 8, 1, 34}));
    const BInstList three = Store(q7a, Split(3, 64), mark);
    ExpectComplete(three, q7a);
    ASSERT_EQ(three.size(), 17u);
    EXPECT_EQ(Field(three[0], 2), 128u);
    // 384 bytes in DDR: the second halves start 192 bytes on, the batches 64 bytes apart.
    EXPECT_EQ(Field(three[3], 3), Field(three[0], 3) + 192);
    EXPECT_EQ(Field(three[6], 3), Field(three[0], 3) + 64);
    EXPECT_EQ(Field(three[4], 1), 4u);  // 4 rows of 32 bytes further
    EXPECT_EQ(Field(three[7], 1), 8u);
    // 22 rows: the last half (rows 20 to 23) wraps after 2 rows; its segment comes first.
    const BInstList wrapped = Store(q7a, Split(3, 22), mark);
    ExpectComplete(wrapped, q7a);
    ASSERT_EQ(wrapped.size(), 20u);
    EXPECT_EQ(Opcodes(BInstList(wrapped.begin() + 12, wrapped.end())),
              (std::vector<uint32_t>{1, 34, 8, 1, 34, 8, 1, 34}));
    EXPECT_EQ(Field(wrapped[15], 2), 64u);
    EXPECT_EQ(Field(wrapped[18], 2), 64u);
    EXPECT_EQ(Field(wrapped[15], 3), Field(wrapped[18], 3) + 64);
    EXPECT_EQ(Field(wrapped[16], 1), 0u);  // the segment starts at the range's first row
    EXPECT_EQ(Field(wrapped[16], 2), 2u);
    EXPECT_EQ(Field(wrapped[17], 7), 1u);
  }
}

TEST(AssembleLoadStoreTest, BothChipsGiveTheSameLists) {
  TransferPlan plain;
  plain.tensor = TensorPlan{.dims = {1, 8, 16, 8}, .first_slice = 16};
  TransferPlan sixteen;
  sixteen.tensor = TensorPlan{
      .element_type = ELEMENT_TYPE_INT16, .layout = LAYOUT_NHWC_4W8C, .dims = {1, 4, 16, 32}, .first_slice = 16};
  TransferPlan resized;
  resized.tensor = TensorPlan{.dims = {1, 20, 40, 3}, .aligned = {1, 20, 48, 4}};
  resized.source = kInputFromResizer;
  for (const TransferPlan* s : {&plain, &sixteen, &resized}) ExpectTwins(Load(false, *s), Load(true, *s));
  ExpectTwins(Load(false, TwoLevel(32)), Load(true, TwoLevel(32)));
  ExpectTwins(Load(false, Pyramid(2, 3), PyramidOptions(64)), Load(true, Pyramid(2, 3), PyramidOptions(64)));
  ExpectTwins(Store(false, plain), Store(true, plain));
  const auto mark = [](Transfer& t) { t.tensor->attributes->channel_max_split_output = true; };
  ExpectTwins(Store(false, Split(3, 22), mark), Store(true, Split(3, 22), mark));
}

}  // namespace
}  // namespace qxdk::testing
