// The filter generator: per position along N the count transfers and checks, then the tile's
// filter and store words, with the first-write flags kept per compile.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::PlacedFeature;

class V31FilterTest : public ::testing::Test {
 protected:
  std::shared_ptr<FilterInst> Filter(const V31Config& config, uint32_t positions) {
    auto a = PlacedFeature(config, "scores", {positions, 2, 16, 8}, V31Config::L_2H_16W_8C, 0, 2);
    auto b = PlacedFeature(config, "boxes", {positions, 2, 16, 8}, V31Config::L_2H_16W_8C, 2, 2);
    auto out = PlacedFeature(config, "kept", {positions, 2, 16, 8}, V31Config::L_2H_16W_8C, 4, 2);
    out->attributes->is_filter_output = true;
    out->attributes->ddr_index = 4096;
    auto filter = MakeInst<FilterInst>("filter", std::vector<std::shared_ptr<Tensor>>{a, b}, out, false);
    filter->multi_input_mode = 1;  // the scores' channel max, then the boxes
    filter->threshold = -5;
    filter->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {positions, 2, 16, 8}));
    return filter;
  }

  RegisterIndexMap registers = {{[] {
                                   RegisterRequirement r;
                                   r.kind = 12;
                                   return r;
                                 }(),
                                 9}};
  CompilerOptions options;
};

std::vector<bool> FirstWriteFlags(const BInstList& words) {
  std::vector<bool> flags;
  for (const auto& w : words) {
    if (const auto* f = dynamic_cast<const isa::V31Filter*>(w.get())) flags.push_back(f->GetFilterFlag());
  }
  return flags;
}

TEST_F(V31FilterTest, ThreePositionsGiveThreeGroups) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    const V31Config config(march);
    V31Assembler assembler;
    const auto filter = Filter(config, 3);
    const V31BInstList raw = v31::assemble_filter(config, *filter, registers, assembler.filter_records());
    v31_test::ExpectComplete(raw);
    size_t filters = 0;
    size_t checks = 0;
    size_t loads = 0;
    for (const auto& w : raw) {
      if (w == nullptr) continue;
      filters += w->GetName() == "V31Filter";
      checks += w->GetName() == "V31Check";
      loads += w->GetName() == "V31Load";
    }
    EXPECT_EQ(filters, 3u);
    EXPECT_EQ(loads, 3u);
    EXPECT_EQ(checks, 9u) << "one after each count load and each count store";
    EXPECT_EQ(raw.back()->GetName(), "V31Filter");
    EXPECT_EQ(raw[raw.size() - 2]->GetName(), "V31Store");
    EXPECT_EQ(static_cast<const isa::V31Filter&>(*raw.back()).GetFilterValueA(), -5);
    const BInstList words = V31Assembler().AssembleInst(config, options, registers, *filter);
    EXPECT_EQ(FirstWriteFlags(words), (std::vector<bool>{true, true, true})) << "three start N";
  }
}

// The filter's mode is its score index: which of the two scores of a position the store unit
// holds to the threshold. After a channel max the second is the maximum, the first its channel.
TEST_F(V31FilterTest, TheModeIsTheScoreIndex) {
  const V31Config config(kMarchV31);
  for (uint32_t index : {1u, 0u}) {
    V31Assembler assembler;
    const auto filter = Filter(config, 1);
    filter->option_b = index;
    const V31BInstList raw = v31::assemble_filter(config, *filter, registers, assembler.filter_records());
    ASSERT_EQ(raw.back()->GetName(), "V31Filter");
    EXPECT_EQ(static_cast<const isa::V31Filter&>(*raw.back()).GetFilterMode(), index);
  }
}

// Each position's count moves between the counter register and its own place in DDR: the
// output's place plus the byte offset of the position (one 2x16x8 int8 block, 256 bytes, per N).
// The count load and both count stores of a position address it.
TEST_F(V31FilterTest, EachPositionsCountLiesAtItsOwnPlace) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    const V31Config config(march);
    V31Assembler assembler;
    const auto filter = Filter(config, 2);
    const V31BInstList raw = v31::assemble_filter(config, *filter, registers, assembler.filter_records());
    std::vector<int32_t> loads;
    std::vector<int32_t> count_stores;
    for (const auto& w : raw) {
      if (const auto* load = dynamic_cast<const isa::V31Load*>(w.get())) loads.push_back(load->GetDdrAddress());
      const auto* store = dynamic_cast<const isa::V31Store*>(w.get());
      if (store != nullptr && store->GetStoreMode() != isa::store_mode_t::MODE_3) {
        count_stores.push_back(store->GetDdrAddress());
      }
    }
    // In 16-byte units: 4096 / 16 and (4096 + 256) / 16.
    EXPECT_EQ(loads, (std::vector<int32_t>{256, 272})) << march;
    EXPECT_EQ(count_stores, (std::vector<int32_t>{256, 256, 272, 272})) << march;
  }
}

// A filter's count buffer, its third input, is where the count passes through SRAM: the count
// load of each position writes the rows of the buffer, not those of the output, which the filter
// writes to DDR itself.
TEST_F(V31FilterTest, TheCountPassesThroughTheCountBuffer) {
  const V31Config config(kMarchV31);
  const auto filter = Filter(config, 1);
  // The words of the count load and its check: the first words of the list, up to the first
  // count store.
  const auto count_load = [&] {
    V31Assembler assembler;
    std::vector<uint64_t> words;
    for (const auto& w : v31::assemble_filter(config, *filter, registers, assembler.filter_records())) {
      if (dynamic_cast<const isa::V31Store*>(w.get()) != nullptr) break;
      if (w != nullptr) words.push_back(w->EncodeWord());
    }
    return words;
  };
  const std::vector<uint64_t> in_output_place = count_load();
  auto buffer = PlacedFeature(config, "count", {1, 1, 1, 1}, V31Config::L_2H_16W_8C, 0, 2, ELEMENT_TYPE_UINT32);
  filter->inputs.push_back(buffer);
  const std::vector<uint64_t> in_buffer = count_load();
  ASSERT_EQ(in_buffer.size(), in_output_place.size());
  EXPECT_NE(in_buffer, in_output_place) << "the count is loaded into the buffer's slices";
  buffer->sram_range = filter->GetOutput(0)->sram_range;
  buffer->sram_position = filter->GetOutput(0)->sram_position;
  EXPECT_EQ(count_load(), in_output_place) << "a buffer in the output's place loads the same words";
}

// An output without a DDR place has no place for its counts either, and a count past the last
// place a signed 32-bit offset holds would wrap round to the region's start.
TEST_F(V31FilterTest, ACountWithoutAPlaceIsAnInternalError) {
  const V31Config config(kMarchV31);
  const struct {
    int32_t output_place;
    const char* message;
  } cases[] = {
      {2147483647, "internal error: F[0-9]+\\(kept\\) has no DDR place"},
      {2147483647 - 255, "internal error: the count of F[0-9]+\\(kept\\) lies past 2 GB"},
  };
  for (const auto& c : cases) {
    const auto filter = Filter(config, 2);
    filter->GetOutput(0)->attributes->ddr_index = c.output_place;
    V31Assembler assembler;
    EXPECT_DEATH(v31::assemble_filter(config, *filter, registers, assembler.filter_records()), c.message);
  }
}

TEST_F(V31FilterTest, LaterTilesContinueTheRecordOfTheirCompileOnly) {
  const V31Config config(kMarchV31);
  const auto filter = Filter(config, 1);
  std::vector<std::vector<bool>> per_compile;
  for (int compile = 0; compile < 2; ++compile) {
    V31Assembler assembler;  // one per Compiler
    std::vector<bool> flags;
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (bool f : FirstWriteFlags(assembler.AssembleInst(config, options, registers, *filter))) flags.push_back(f);
    }
    per_compile.push_back(flags);
  }
  EXPECT_EQ(per_compile[0], (std::vector<bool>{true, false}));
  EXPECT_EQ(per_compile[1], per_compile[0]) << "a second compile in the process starts its own record";
}

TEST_F(V31FilterTest, OrderCheck) {
  const V31Config config(kMarchV31);
  auto filter = Filter(config, 1);
  filter->option_c = 1;
  V31Assembler assembler;
  assembler.AssembleInst(config, options, registers, *filter);
  EXPECT_DEATH(assembler.AssembleInst(config, options, registers, *filter), "Filter should generate inst by order");
  filter->option_c = 0;
  assembler.AssembleInst(config, options, registers, *filter);
}

}  // namespace
}  // namespace qxdk
