// Loads and stores of the second generation: the tensor-info record of a transfer, the words of
// plain, compressed, pyramid and special-mode transfers, the split into SRAM-contiguous pieces
// and the 2 GB DDR limit.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_ddr_address.h"
#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::Names;
using v31_test::PlacedFeature;

class V31LoadStoreTest : public ::testing::Test {
 protected:
  V31Config doraq{kMarchV31};
  V31Config doraq_e{kMarchV3E};
  V31Config doraq_s{kMarchV3S};
  V31Assembler assembler;
  CompilerOptions options;
};

TEST_F(V31LoadStoreTest, TensorInfoOfAFeature) {
  auto out = PlacedFeature(doraq, "y", {1, 2, 16, 8}, V31Config::L_2H_16W_8C);
  std::vector<std::shared_ptr<Tensor>> ins;
  for (int i = 0; i < 3; ++i) ins.push_back(PlacedFeature(doraq, "x" + std::to_string(i), {1, 2, 16, 8}, 0, 1 + i));
  auto eltwise = MakeInst<ElementwiseInst>("add", 27, ins, out);
  const v31::tinfo y = v31::MakeTensorInfo(doraq, *eltwise, *out);
  EXPECT_EQ(y.tensor_selector, 0u);
  EXPECT_FALSE(y.is_input);
  EXPECT_EQ(y.module_selector, 2u);
  EXPECT_EQ(y.slice_step, 32u);
  EXPECT_EQ(y.sram_strides, T4<uint32_t>(0, 0, 0, 0)) << "one block in every direction";
  EXPECT_EQ(v31::MakeTensorInfo(doraq, *eltwise, *ins[2]).tensor_selector, 3u);
  EXPECT_EQ(v31::MakeTensorInfo(doraq, *eltwise, *ins[2]).start_slice, 96u);
  ins.push_back(PlacedFeature(doraq, "x3", {1, 2, 16, 8}, 0, 4));
  auto four = MakeInst<ElementwiseInst>("add4", 8, ins, out);
  EXPECT_DEATH(v31::MakeTensorInfo(doraq, *four, *ins[3]), "internal error: more than 3 input features\\?");
  // A computing Inst on doraq-k317-03 gets its record; a load does not.
  auto out_s = PlacedFeature(doraq_s, "y", {1, 2, 16, 8}, V31Config::L_2H_16W_8C);
  auto in_s = PlacedFeature(doraq_s, "x", {1, 2, 16, 8}, V31Config::L_2H_16W_8C, 1);
  auto add_s = MakeInst<ElementwiseInst>("add", 16, std::vector<std::shared_ptr<Tensor>>{in_s, in_s}, out_s);
  EXPECT_EQ(v31::MakeTensorInfo(doraq_s, *add_s, *out_s).tensor_selector, 0u);
  auto load_s = MakeLoadInst("load", out_s);
  EXPECT_DEATH(v31::MakeTensorInfo(doraq_s, *load_s, *out_s), "internal error: consider add new v31 march below\\?");
}

TEST_F(V31LoadStoreTest, PlainLoadAndStore) {
  auto x = PlacedFeature(doraq, "x", {1, 4, 32, 8}, V31Config::L_2H_16W_8C);
  x->attributes->ddr_index = 4096;
  auto load = MakeLoadInst("load", x);
  const v31::tinfo info = v31::MakeTensorInfo(doraq, *load, *x);
  EXPECT_EQ(info.loop_sizes, (std::array<uint32_t, 4>{2, 1, 2, 1})) << "W innermost, then C, then H";
  const V31BInstList words = v31::assemble_load(doraq, *load, {});
  EXPECT_EQ(Names(words),
            (std::vector<std::string>{"V31Repeat", "V31TensorRange", "V31LoadStoreSramSize", "V31LoadStoreSramStride",
                                      "V31LoadStoreDdrSize", "V31LoadStoreDdrStride", "", "V31Load"}));
  v31_test::ExpectComplete(words);
  const auto& repeat = static_cast<const isa::V31Repeat&>(*words[0]);
  EXPECT_EQ(repeat.GetRepeatRegister(), 15u);
  const auto& ld = static_cast<const isa::V31Load&>(*words[7]);
  EXPECT_EQ(ld.GetDdrAddress(), 256);
  EXPECT_EQ(ld.GetLoadMode(), isa::load_mode_t::PLAIN);
  const BInstList assembled = assembler.AssembleInst(doraq, options, {}, *load);
  ASSERT_EQ(assembled.size(), 7u) << "the empty n-stride slot goes";
  EXPECT_TRUE(static_cast<const isa::V31BInst&>(*assembled.back()).GetGo());

  auto store = MakeInst<StoreInst>("store", x);
  store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
  const V31BInstList stored = v31::assemble_store(doraq, *store, {});
  v31_test::ExpectComplete(stored);
  EXPECT_EQ(static_cast<const isa::V31Store&>(*stored.back()).GetStoreMode(), isa::store_mode_t::PLAIN);
  store->store_flag = 3;
  EXPECT_DEATH(v31::assemble_store(doraq, *store, {}), "not implemented: .*unrecognized store mode\\.");
}

// A tensor stored compressed in DDR walks the loops of its plain layout: the DDR strides of its
// transfer record are those of the same tensor uncompressed, not the all-zero strides that the
// compressed data has.
TEST_F(V31LoadStoreTest, ACompressedTensorWalksItsPlainLayout) {
  auto plain = PlacedFeature(doraq, "x", {1, 4, 32, 8}, V31Config::L_2H_16W_8C);
  auto compressed = PlacedFeature(doraq, "z", {1, 4, 32, 8}, V31Config::L_2H_16W_8C);
  compressed->attributes->compressed_order = plain->GetDdrLayoutParam();
  compressed->attributes->compressed = true;
  const v31::tinfo a = v31::MakeTensorInfo(doraq, *MakeLoadInst("load", plain), *plain);
  const v31::tinfo b = v31::MakeTensorInfo(doraq, *MakeLoadInst("load", compressed), *compressed);
  EXPECT_EQ(b.loop_sizes, a.loop_sizes);
  EXPECT_EQ(b.adjusted_ddr_strides, a.adjusted_ddr_strides);
  EXPECT_NE(b.adjusted_ddr_strides[0], 0u);
}

TEST_F(V31LoadStoreTest, CompressedTransfers) {
  auto x = PlacedFeature(doraq, "x", {1, 4, 32, 8}, V31Config::L_2H_16W_8C);
  x->attributes->packet_compressed = true;
  auto load = MakeLoadInst("load", x);
  const V31BInstList words = v31::assemble_load(doraq, *load, {});
  ASSERT_EQ(words.size(), 9u);
  EXPECT_EQ(words[7]->GetName(), "V31LoadUv");
  EXPECT_EQ(static_cast<const isa::V31Load&>(*words[8]).GetLoadMode(), isa::load_mode_t::COMPRESSED);
  EXPECT_EQ(static_cast<const isa::V31LoadUv&>(*words[7]).GetCompressedSize(), 2u) << "1024 bytes";
  EXPECT_EQ(static_cast<const isa::V31LoadStoreDdrSize&>(*words[4]).GetDdrSize2(), 1024u / 16 - 1)
      << "one run of the whole tensor";
  v31_test::ExpectComplete(words);

  x->attributes->special_output = true;  // also run-length encoded
  auto store = MakeInst<StoreInst>("store", x);
  store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
  EXPECT_DEATH(v31::assemble_store(doraq, *store, {}),
               "internal error: tensor\\[\"x\"\\] use packet compression and RLE compression at the same time\\? "
               "should use at most one");
  store->store_flag = 4;
  EXPECT_DEATH(v31::assemble_store(doraq, *store, {}), "use packet compression and RLE compression at the same time");
}

// The N blocks of a run-length-encoded output lie as far apart as each block's stream may reach:
// a 16-byte word of its pair count, then a pair per element, twice the block's plain bytes. A
// plain store of the same tensor steps by the plain bytes.
TEST_F(V31LoadStoreTest, EncodedStoresStepOverEachBlocksStream) {
  for (const uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
    auto x = PlacedFeature(doraq, "x", {2, 4, 32, 1}, V31Config::L_2H_16W_8C, 0, 8, type);
    auto store = MakeInst<StoreInst>("store", x);
    store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
    const v31::tinfo plain = v31::MakeTensorInfo(doraq, *store, *x);
    const uint32_t block_bytes = plain.adjusted_ddr_strides[3];
    ASSERT_NE(block_bytes, 0u) << type;
    EXPECT_EQ(v31::MakeLoadStoreNstride(plain)->GetNStride() * 16, block_bytes) << type;
    x->attributes->special_output = true;
    const v31::tinfo encoded = v31::MakeTensorInfo(doraq, *store, *x);
    EXPECT_EQ(v31::MakeLoadStoreNstride(encoded)->GetNStride() * 16, 16 + 2 * block_bytes) << type;
  }
}

// An output an RLE layer delivers is stored encoded whichever unit wrote it, a channel max
// included; the mark of an encoded output alone leaves a channel max's output plain.
TEST_F(V31LoadStoreTest, StoreModeOfAnEncodedOutput) {
  struct Case {
    const char* name;
    bool special, rle_layer, channel_max;
    isa::store_mode_t want;
  };
  const Case kCases[] = {
      {"plain", false, false, false, isa::store_mode_t::PLAIN},
      {"delivered by an RLE layer", true, true, false, isa::store_mode_t::RUN_LENGTH_ENCODED},
      {"a channel max's, delivered by an RLE layer", true, true, true, isa::store_mode_t::RUN_LENGTH_ENCODED},
      {"a channel max's, marked encoded only", true, false, true, isa::store_mode_t::PLAIN},
  };
  for (const Case& c : kCases) {
    auto x = PlacedFeature(doraq, "x", {1, 4, 32, 1}, V31Config::L_2H_16W_8C);
    x->attributes->special_output = c.special;
    x->attributes->rle_encoded = c.rle_layer;
    x->attributes->channel_max_output = c.channel_max;
    auto store = MakeInst<StoreInst>("store", x);
    store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
    const V31BInstList words = v31::assemble_store(doraq, *store, {});
    ASSERT_EQ(words.back()->GetName(), "V31Store") << c.name;
    EXPECT_EQ(static_cast<const isa::V31Store&>(*words.back()).GetStoreMode(), c.want) << c.name;
  }
}

// The compression step marks the weights it chooses as compressed, and the parameter image then
// holds their data in compressed lanes: their loads decompress. A feature so marked is stored by
// the compiled program itself and keeps its plain transfers.
TEST_F(V31LoadStoreTest, ChosenWeightLoadsDecompress) {
  auto weight =
      v31_test::PlacedTensor(doraq, "w", kTensorWeight, {16, 1, 1, 16}, LAYOUT_NCWH_32N4C, 0, ELEMENT_TYPE_INT8);
  weight->attributes->compressed = true;
  auto load = MakeLoadInst("load", weight);
  load->compressed_byte_size = 1024;
  const V31BInstList words = v31::assemble_load(doraq, *load, {});
  v31_test::ExpectComplete(words);
  ASSERT_EQ(words.back()->GetName(), "V31Load");
  EXPECT_EQ(static_cast<const isa::V31Load&>(*words.back()).GetLoadMode(), isa::load_mode_t::COMPRESSED);
  ASSERT_EQ(words[words.size() - 2]->GetName(), "V31LoadUv");
  EXPECT_EQ(static_cast<const isa::V31LoadUv&>(*words[words.size() - 2]).GetCompressedSize(), 2u) << "1024 bytes";

  auto feature = PlacedFeature(doraq, "x", {1, 4, 32, 8}, V31Config::L_2H_16W_8C);
  feature->attributes->compressed_order = feature->GetDdrLayoutParam();
  feature->attributes->compressed = true;
  const V31BInstList plain = v31::assemble_load(doraq, *MakeLoadInst("load", feature), {});
  EXPECT_EQ(static_cast<const isa::V31Load&>(*plain.back()).GetLoadMode(), isa::load_mode_t::PLAIN);
}

TEST_F(V31LoadStoreTest, CompressionGroupWidthsAndLoopLimits) {
  auto x = PlacedFeature(doraq, "x", {1, 2, 16, 8}, V31Config::L_2H_16W_8C);
  auto load = MakeLoadInst("load", x);
  auto store = MakeInst<StoreInst>("store", x);
  for (uint32_t width : {8u, 16u, 32u}) {
    v31::CheckCompressionGroupWidth(*load, width);
    v31::CheckCompressionGroupWidth(*store, width);
  }
  EXPECT_DEATH(v31::CheckCompressionGroupWidth(*load, 24),
               "internal error: decompress load load group width 24 is not supported\\.");
  EXPECT_DEATH(v31::CheckCompressionGroupWidth(*store, 24),
               "internal error: compress store store group width 24 is not supported\\.");
  v31::tinfo info = v31::MakeTensorInfo(doraq, *load, *x);
  info.loop_sizes = {8192, 1, 1, 1};
  EXPECT_EQ(v31::MakeLoadStoreSramSize(info)->GetSramSize0(), 8191u);
  info.loop_sizes = {8193, 1, 1, 1};
  EXPECT_DEATH(v31::MakeLoadStoreSramSize(info), "v <= 8191");
}

TEST_F(V31LoadStoreTest, SpecialStoreModes) {
  auto x = PlacedFeature(doraq, "x", {1, 2, 16, 8}, V31Config::L_2H_16W_8C, 2);
  const RegisterIndexMap registers = {{[] {
                                         RegisterRequirement r;
                                         r.kind = 12;
                                         return r;
                                       }(),
                                       7}};
  auto store = MakeInst<StoreInst>("store", x);
  store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
  for (uint8_t mode : {4, 5}) {
    store->store_flag = mode;
    const V31BInstList words = v31::assemble_store(doraq, *store, registers);
    ASSERT_EQ(words.size(), 7u);
    v31_test::ExpectComplete(words);
    const auto& range = static_cast<const isa::V31TensorRange&>(*words[1]);
    EXPECT_EQ(range.GetRangeSize(), 0u);
    EXPECT_EQ(range.GetRangeSliceId(), mode == 5 ? 0u : 64u);
    const auto& st = static_cast<const isa::V31Store&>(*words[6]);
    EXPECT_EQ(st.GetAddressRegister(), 7u);
    EXPECT_EQ(static_cast<uint32_t>(st.GetStoreMode()), mode);
    EXPECT_EQ(static_cast<const isa::V31LoadStoreSramSize&>(*words[2]).GetSramSize3(), 0u);
  }
}

TEST_F(V31LoadStoreTest, SplitIntoSramContiguousPieces) {
  // Rows h-5 .. h-2, h-1, then h .. h+6: the sixth element starts the next slice group.
  auto x = PlacedFeature(doraq, "x", {1, 2, 16, 8}, V31Config::L_2H_16W_8C);
  auto load = MakeLoadInst("load", x);
  v31::tinfo info = v31::MakeTensorInfo(doraq, *load, *x);
  const uint32_t h = doraq.slice_height;
  info.loop_sizes = {1, 4, 3, 1};
  info.adjusted_sram_strides = {0, 1, 4, 0};
  info.adjusted_ddr_strides = {0, 32, 128, 0};
  info.offset_in_range = h - 5;
  info.range_second = 0;
  info.range_start_row = 0;
  info.inner_unit = 8;
  const std::vector<v31::tinfo> pieces = v31::split_tinfo(info, 1024, doraq);
  ASSERT_EQ(pieces.size(), 4u);
  const std::array<uint32_t, 4> sizes[] = {{1, 4, 1, 1}, {1, 1, 1, 1}, {1, 3, 1, 1}, {1, 4, 1, 1}};
  const int64_t offsets[] = {1024, 1024 + 128, 1024 + 128 + 32, 1024 + 256};
  const uint32_t slices[] = {0, 0, 32, 32};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pieces[i].loop_sizes, sizes[i]) << i;
    EXPECT_EQ(pieces[i].ddr_byte_offset, offsets[i]) << i;
    EXPECT_EQ(pieces[i].start_slice, slices[i]) << i;
    EXPECT_EQ(pieces[i].slice_step, 8u) << "the block width becomes the unit width";
  }
  EXPECT_EQ(pieces[2].slice_offset, 0u);
  EXPECT_EQ(pieces[1].slice_offset, h - 1);
  // Rows that never leave one slice group give one piece.
  info.offset_in_range = 0;
  const std::vector<v31::tinfo> one = v31::split_tinfo(info, 0, doraq);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].loop_sizes, info.loop_sizes);
  info.loop_sizes[0] = 2;
  EXPECT_DEATH(v31::split_tinfo(info, 0, doraq), "To split tinfo, the innermost size must be 1");
  info.loop_sizes[0] = 1;
  info.adjusted_sram_strides[0] = 1;
  EXPECT_DEATH(v31::split_tinfo(info, 0, doraq), "To split tinfo, the innermost sram_stride must be 0");
}

TEST_F(V31LoadStoreTest, PyramidInputs) {
  for (uint32_t channels : {1u, 2u, 3u}) {
    auto x = PlacedFeature(doraq, "pyr", {1, 2, 16, channels}, V31Config::L_2H_32W_4C);
    x->attributes->region = kFeatureModelInput;
    x->attributes->input_source = kInputFromPyramid;
    x->SetInputIndex(0);
    auto load = MakeLoadInst("load", x);
    RegisterRequirement y_stride;
    y_stride.kind = 10;
    RegisterRequirement uv_address;
    uv_address.kind = 9;
    RegisterRequirement uv_stride;
    uv_stride.kind = 11;
    const RegisterIndexMap registers = {{y_stride, 3}, {uv_address, 4}, {uv_stride, 5}};
    if (channels == 2) {
      EXPECT_DEATH(v31::assemble_load(doraq, *load, registers), "Load pyramid 2 channels are not supported\\.");
      continue;
    }
    const V31BInstList words = v31::assemble_load(doraq, *load, registers);
    ASSERT_EQ(words.size(), 10u);
    v31_test::ExpectComplete(words);
    const auto& ld = static_cast<const isa::V31Load&>(*words[8]);
    const auto& uv = static_cast<const isa::V31LoadUv&>(*words[9]);
    EXPECT_EQ(ld.GetLoadMode(),
              channels == 3 ? isa::load_mode_t::PYRAMID_WITH_CHROMA : isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE);
    EXPECT_EQ(ld.GetStrideRegister(), 3u);
    EXPECT_TRUE(uv.GetIsPyramid());
    EXPECT_EQ(uv.GetAddressRegister(), channels == 3 ? 4u : 0u);
    EXPECT_EQ(uv.GetStrideRegister(), channels == 3 ? 5u : 0u);
  }
}

TEST_F(V31LoadStoreTest, DdrAddressLimit) {
  isa::V31Load load;
  v31::SetDdrAddress(load, 134217727);
  EXPECT_EQ(load.GetDdrAddress(), 134217727);
  v31::SetDdrAddress(load, -134217728);
  EXPECT_EQ(load.GetDdrAddress(), -134217728);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The compile being assembled decides the tip, whatever the process compiled before it.
  for (uint8_t level : {0, 1, 2, 3}) {
    CompilerOptions at_level;
    at_level.opt_level = level;
    const auto nop =
        MakeInst<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
    const std::string expected = level < 2 ? "^unsupported model: The address of ddr should not exceed 2GB \\(Tip: "
                                             "model check or O0 compilation does not have ddr optimization, you "
                                             "can try to compile the model with O2/O3\\.\\)\n$"
                                           : "^unsupported model: The address of ddr should not exceed 2GB\n$";
    EXPECT_EXIT(
        {
          CompilerOptions earlier;
          earlier.opt_level = level < 2 ? 3 : 0;
          assembler.AssembleInst(doraq, earlier, {}, *nop);
          assembler.AssembleInst(doraq, at_level, {}, *nop);
          isa::V31Store store;
          v31::SetDdrAddress(store, 134217728);
        },
        ::testing::ExitedWithCode(1), expected);
  }
  EXPECT_EXIT(v31::SetDdrAddress(load, -134217729), ::testing::ExitedWithCode(1), "should not exceed 2GB");
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

TEST(V31SplitLoadTest, ReducedChannelsCrossingASliceGroupSplitWithChecks) {
  const V31Config doraq(kMarchV31);
  auto x = v31_test::PlacedFeature(doraq, "x", {1, 1, 4, 64}, V31Config::L_ALL_C);
  ASSERT_TRUE(doraq.CanReduceLoadStoreAlignment(*x));
  x->sram_position = SramPosition(0, static_cast<int32_t>(doraq.slice_height) - 2);
  auto load = MakeLoadInst("load", x);
  const v31::tinfo info = v31::MakeTensorInfo(doraq, *load, *x);
  ASSERT_NE(info.inner_unit, info.slice_step);
  const isa::V31BInstList words = v31::assemble_load(doraq, *load, {});
  v31_test::ExpectComplete(words);
  size_t checks = 0;
  size_t loads = 0;
  for (const auto& w : words) {
    if (w == nullptr) continue;
    checks += w->GetName() == "V31Check";
    loads += w->GetName() == "V31Load";
  }
  EXPECT_EQ(loads, 2u) << "rows h-2, h-1 and h, h+1";
  EXPECT_EQ(checks, loads - 1);
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

// A model input kept in the native NHWC layout in DDR takes whole 128-byte units a pixel there
// and its remaining channels rounded up to a power of two of at least 16 bytes: when these fill
// only part of the last 128-channel SRAM block (136 channels take 144 bytes), that block is
// loaded (and stored) by a transfer of its own; 200 channels take 256 bytes and one transfer.
TEST(V31SplitLoadTest, NativeInputPastWholeChannelBlocksMovesItsLastBlockApart) {
  const V31Config doraq_e(kMarchV3E);
  struct Row {
    uint32_t channels;
    size_t transfers;
  };
  for (const Row& row : {Row{16, 1}, Row{128, 1}, Row{136, 2}, Row{160, 2}, Row{200, 1}, Row{256, 1}}) {
    auto x = v31_test::PlacedFeature(doraq_e, "x", {1, 2, 4, row.channels}, V31Config::L_ALL_C);
    ASSERT_EQ(GetLayoutBlockShape(x->GetLayout()).c, 128u);
    x->SetRealDim({1, 2, 4, row.channels});
    x->attributes->region = kFeatureModelInput;
    x->SetInputIndex(0);
    x->SetReducedAlignment(LAYOUT_NHWC_NATIVE);
    x->attributes->ddr_dim = {1, 2, 4, row.channels};
    const std::shared_ptr<Inst> load = MakeLoadInst("load", x);
    const std::shared_ptr<Inst> store = std::make_shared<StoreInst>("store", x);
    for (const auto& inst : {load, store}) inst->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
    for (const auto& [inst, word] :
         {std::make_pair(load, std::string("V31Load")), std::make_pair(store, std::string("V31Store"))}) {
      const isa::V31BInstList words =
          inst == load ? v31::assemble_load(doraq_e, *inst, {}) : v31::assemble_store(doraq_e, *inst, {});
      v31_test::ExpectComplete(words);
      size_t transfers = 0;
      size_t checks = 0;
      for (const auto& w : words) {
        if (w == nullptr) continue;
        transfers += w->GetName() == word;
        checks += w->GetName() == "V31Check";
      }
      EXPECT_EQ(transfers, row.transfers) << word << " of " << row.channels << " channels";
      EXPECT_EQ(checks, row.transfers - 1) << word << " of " << row.channels << " channels";
    }
  }
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

// Three images of four rows from two rows before the end of a slice group: the first image is cut
// at the group's end and the other two follow in the next group, so the transfer becomes the
// pieces of rows 0-1 and 2-3 of image 0, then images 1 and 2. Each piece repeats over its own
// images under the batch register and starts its DDR address at its first image; a piece that
// repeated over all three would move images past the end of the tensor.
TEST(V31SplitLoadTest, EachPieceRepeatsOverItsOwnImages) {
  const V31Config doraq(kMarchV31);
  auto x = v31_test::PlacedFeature(doraq, "x", {3, 1, 4, 64}, V31Config::L_ALL_C);
  ASSERT_TRUE(doraq.CanReduceLoadStoreAlignment(*x));
  x->sram_position = SramPosition(0, static_cast<int32_t>(doraq.slice_height) - 2);
  const RegisterRequirement batch{.kind = 14};
  const RegisterIndexMap registers = {{batch, 5}};
  const std::shared_ptr<Inst> load = MakeLoadInst("load", x);
  const std::shared_ptr<Inst> store = std::make_shared<StoreInst>("store", x);
  for (const auto& [inst, word] :
       {std::make_pair(load, std::string("V31Load")), std::make_pair(store, std::string("V31Store"))}) {
    inst->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, x->GetRealDim()));
    v31_test::RegisterInfos()[inst.get()] = {batch};
    const v31::tinfo info = v31::MakeTensorInfo(doraq, *inst, *x);
    ASSERT_NE(info.inner_unit, info.slice_step);
    const int64_t row_units = info.adjusted_ddr_strides[1] / 16;
    const int64_t image_units = info.adjusted_ddr_strides[3] / 16;
    const isa::V31BInstList words =
        inst == load ? v31::assemble_load(doraq, *inst, registers) : v31::assemble_store(doraq, *inst, registers);
    v31_test::ExpectComplete(words);
    struct Piece {
      uint32_t start;
      uint32_t size;
      int64_t ddr_address;
    };
    std::vector<Piece> pieces;
    const isa::V31Repeat* repeat = nullptr;
    for (const auto& w : words) {
      if (w == nullptr) continue;
      if (w->GetName() == "V31Repeat") repeat = static_cast<const isa::V31Repeat*>(w.get());
      if (w->GetName() != word) continue;
      ASSERT_NE(repeat, nullptr) << word;
      EXPECT_EQ(repeat->GetRepeatRegister(), 5u) << word;
      const int64_t address = inst == load ? static_cast<const isa::V31Load&>(*w).GetDdrAddress()
                                           : static_cast<const isa::V31Store&>(*w).GetDdrAddress();
      pieces.push_back({repeat->GetRepeatStart(), repeat->GetRepeatSize(), address});
    }
    ASSERT_EQ(pieces.size(), 3u) << word;
    const Piece want[] = {{0, 1, 0}, {0, 1, 2 * row_units}, {1, 2, image_units}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(pieces[i].start, want[i].start) << word << " piece " << i;
      EXPECT_EQ(pieces[i].size, want[i].size) << word << " piece " << i;
      EXPECT_EQ(pieces[i].ddr_address, want[i].ddr_address) << word << " piece " << i;
    }
    v31_test::RegisterInfos().erase(inst.get());
  }
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

// A unit whose batch is looped over by a register runs min(repeat size, R - repeat start) times,
// R being that register's value: the count of the images the instruction itself writes. An
// instruction that writes the last images of a native model output (a transform of 17 images of
// 128 rows, of which one instruction takes 16) starts its repeat at its own first image, so it
// runs over each of them; started at the image's place in the batch it ran no time at all.
TEST(V31RepeatTest, ALoopedBatchRepeatsOverTheImagesTheInstructionWrites) {
  const V31Config doraq_s(kMarchV3S);
  struct Case {
    const char* name;
    uint32_t first_image;
    uint32_t images;
  };
  const Case kCases[] = {{"the first 16 images", 0, 16}, {"the 17th image", 16, 1}, {"images 8 to 16", 8, 9}};
  for (const Case& c : kCases) {
    auto y = v31_test::PlacedFeature(doraq_s, "y", {17, 2, 16, 8}, V31Config::L_2H_16W_8C);
    y->SetAsModelOutput();
    y->attributes->reduced_alignment_set = true;
    auto x = v31_test::PlacedFeature(doraq_s, "x", {17, 2, 16, 8}, V31Config::L_2H_16W_8C, 1);
    auto add = MakeInst<ElementwiseInst>("add", 16, std::vector<std::shared_ptr<Tensor>>{x, x}, y);
    add->SetOutputWrittenRoi(Roi({static_cast<int32_t>(c.first_image), 0, 0, 0}, {c.images, 2, 16, 8}));
    RegisterRequirement looped{.kind = 16};
    looped.values[0] = c.images;
    v31_test::RegisterInfos()[add.get()] = {looped};
    const auto repeat = v31::MakeRepeat(v31::MakeTensorInfo(doraq_s, *add, *y), {{looped, 5}});
    v31_test::RegisterInfos().erase(add.get());
    EXPECT_EQ(repeat->GetRepeatRegister(), 5u) << c.name;
    EXPECT_EQ(repeat->GetRepeatSize(), c.images) << c.name;
    const uint32_t start = repeat->GetRepeatStart();
    const uint32_t runs = c.images <= start ? 0 : std::min(repeat->GetRepeatSize(), c.images - start);
    EXPECT_EQ(runs, c.images) << c.name << ": repeat start " << start;
  }
}

}  // namespace
}  // namespace qxdk
