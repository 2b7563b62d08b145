// DDR allocation by instruction access over hand-made accelerator segments.
#include "compiler/memory/ddr_access_groups.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/load_store_inst.h"
#include "inst/movement_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::KindInst;

/// A native int8 feature of `dims` in `located_region`, kept out of SRAM so that a transfer's
/// region is its written region.
std::shared_ptr<Tensor> DdrFeature(const std::string& name, const T4<uint32_t>& dims, int32_t located_region,
                                   int32_t role = kFeatureNormal) {
  auto tensor = testing::MakeFeature(name, dims);
  TensorAttributes& a = *tensor->attributes;
  a.ddr_dim = dims;
  a.located_region = located_region;
  a.region = role;
  a.is_sram_needed = false;
  a.min_loadstore_alignment = T4<uint32_t>(1, 1, 1, 1);
  a.min_sram_layout_alignment = T4<uint32_t>(1, 1, 1, 1);
  return tensor;
}

/// A transfer of rows [row, row + rows) of `tensor` on `core`.
template <typename Transfer>
std::shared_ptr<Transfer> Rows(const std::string& name, const std::shared_ptr<Tensor>& tensor, uint32_t row,
                               uint32_t rows, uint8_t core = 0) {
  auto inst = std::make_shared<Transfer>(name, tensor);
  const T4<uint32_t> dims = tensor->GetRealDim();
  inst->written_roi = Roi(T4<int32_t>(0, static_cast<int32_t>(row), 0, 0), T4<uint32_t>(dims.n, rows, dims.w, dims.c));
  inst->core_id = core;
  return inst;
}

class DdrAccessGroupsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Compiler> MakeByInstCompiler() {
    CompilerOptions options = testing::OptionsFor(kMarchQ7);
    options.detailed_optimizations[kReuseRegion].enabled = 1;
    options.detailed_optimizations[kReuseRegionByInst].enabled = 1;
    auto compiler =
        std::make_unique<Compiler>(std::move(options), testing::MakeChain({POOLING}), testing::RecordingSteps(log_));
    compiler->completed_steps.insert(21);
    return compiler;
  }

  /// One accelerator segment over `insts` (cores as set), then the model's input and output.
  void Schedule(Compiler& compiler, const std::vector<std::shared_ptr<Inst>>& insts) {
    CodegenState segment;
    for (const auto& inst : insts) {
      inst->segment_id = 0;
      if (inst->core_id == 255) inst->core_id = 0;
    }
    segment.funccalls.push_back(FunccallRecord{insts, 0});
    segment.insts = insts;
    compiler.segments.push_back(std::move(segment));
    auto in = DdrFeature("model_in", {1, 1, 1, 64}, kInputRegions, kFeatureModelInput);
    auto out = DdrFeature("model_out", {1, 1, 1, 64}, kOutputRegions, kFeatureModelOutput);
    in->SetInputIndex(0);
    out->SetOutputIndex(0);
    CodegenState host;
    host.index = 1;
    host.cpu_operator = 1;
    host.insts.push_back(std::make_shared<KindInst>(ELEMENTWISE, "model_io", std::vector{in}, std::vector{out}));
    host.insts.back()->segment_id = 1;
    compiler.segments.push_back(std::move(host));
  }

  std::vector<std::string> log_;
};

int32_t InRoot(const std::shared_ptr<LoadStoreInst>& inst) { return inst->first_ddr_offset_in_root; }

TEST_F(DdrAccessGroupsTest, DisjointHalvesTakeTheirOwnPlaces) {
  struct Case {
    const char* name;
    bool top_held;    // a check keeps the top half's load alive past the bottom one
    bool other_held;  // another tensor holds the first place while the top half is loaded
    int32_t top_in_root;
    int32_t bottom_in_root;
    uint32_t span;  // 0: the tensor's own size
  } cases[] = {
      {"both alive: apart", true, false, 0, 64, 0},
      {"one after the other: the same place", false, false, 0, 0, 64},
      {"reversed around another tensor", false, true, 64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeByInstCompiler();
    auto tensor = DdrFeature("t", {1, 2, 1, 64}, kHeapRegion);
    auto other = DdrFeature("other", {1, 1, 1, 64}, kHeapRegion);
    auto top = Rows<LoadInst>("top", tensor, 0, 1);
    auto bottom = Rows<LoadInst>("bottom", tensor, 1, 1);
    auto store_other = Rows<StoreInst>("store_other", other, 0, 1);
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.other_held) insts.push_back(store_other);
    insts.push_back(top);
    if (c.other_held) insts.push_back(std::make_shared<CheckInst>("hold_other", store_other));
    insts.push_back(bottom);
    if (c.top_held) insts.push_back(std::make_shared<CheckInst>("hold_top", top));
    Schedule(*compiler, insts);
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(InRoot(top), c.top_in_root);
    EXPECT_EQ(InRoot(bottom), c.bottom_in_root);
    EXPECT_EQ(tensor->attributes->ddr_byte_size, c.span);
    if (c.other_held) {
      EXPECT_EQ(other->attributes->ddr_index, 0);
    }
  }
}

TEST_F(DdrAccessGroupsTest, AStoreAndTheLoadsThatReadItShareOneGroup) {
  auto compiler = MakeByInstCompiler();
  auto tensor = DdrFeature("t", {1, 2, 1, 64}, kHeapRegion);
  auto later = DdrFeature("later", {1, 1, 1, 64}, kHeapRegion);
  auto store = Rows<StoreInst>("store", tensor, 0, 2);
  auto first = Rows<LoadInst>("first", tensor, 0, 2);
  auto second = Rows<LoadInst>("second", tensor, 1, 1);
  auto store_later = Rows<StoreInst>("store_later", later, 0, 1);
  // The store lives on to the second load, so `later`, stored in between, cannot reuse its bytes.
  Schedule(*compiler, {store, first, store_later, second});
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(tensor->attributes->ddr_index, 0);
  EXPECT_EQ(InRoot(store), 0);
  EXPECT_EQ(InRoot(first), 0);
  EXPECT_EQ(InRoot(second), 64);
  EXPECT_EQ(later->attributes->ddr_index, 128);
  EXPECT_EQ(tensor->attributes->ddr_byte_size, 0u);
  EXPECT_EQ(compiler->region_sizes[kHeapRegion], 192);
}

TEST_F(DdrAccessGroupsTest, RepeatedAndAlternatingRegionsEachTakeTheirOwnBytes) {
  // A store held to the end joins every load into one group, so a load's offset in the root is
  // the start of the bytes it was recorded with: a repeated region must give the same start, and
  // a region after another one its own.
  struct Case {
    const char* name;
    uint32_t channels;
  } cases[] = {{"64 channels", 64}, {"32 channels", 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeByInstCompiler();
    auto tensor = DdrFeature("t", {1, 2, 1, c.channels}, kHeapRegion);
    auto store = Rows<StoreInst>("store", tensor, 0, 2);
    const struct {
      uint32_t row;
      uint32_t rows;
    } loads[] = {{0, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 2}, {0, 1}};
    std::vector<std::shared_ptr<Inst>> insts{store};
    std::vector<std::shared_ptr<LoadStoreInst>> loaded;
    for (const auto& load : loads) {
      loaded.push_back(Rows<LoadInst>("load" + std::to_string(loaded.size()), tensor, load.row, load.rows));
      insts.push_back(loaded.back());
    }
    insts.push_back(std::make_shared<CheckInst>("hold_store", store));
    Schedule(*compiler, insts);
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(InRoot(store), 0);
    for (size_t i = 0; i < loaded.size(); ++i) {
      EXPECT_EQ(InRoot(loaded[i]), static_cast<int32_t>(loads[i].row * c.channels)) << "load " << i;
    }
    EXPECT_EQ(tensor->attributes->ddr_byte_size, 0u);
    EXPECT_EQ(compiler->region_sizes[kHeapRegion], static_cast<int32_t>(2 * c.channels));
  }
}

TEST_F(DdrAccessGroupsTest, HeapPoolsArePerCoreAndIntermediateOnesShared) {
  struct Case {
    const char* name;
    int32_t region;
    int32_t second_offset;
  } cases[] = {{"heap", kHeapRegion, 0}, {"intermediate", kIntermediateRegion, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeByInstCompiler();
    auto a = DdrFeature("a", {1, 1, 1, 64}, c.region);
    auto b = DdrFeature("b", {1, 1, 1, 64}, c.region);
    auto store_a = Rows<StoreInst>("store_a", a, 0, 1, 0);
    auto store_b = Rows<StoreInst>("store_b", b, 0, 1, 1);
    Schedule(*compiler, {store_a, store_b, Rows<LoadInst>("load_a", a, 0, 1, 0), Rows<LoadInst>("load_b", b, 0, 1, 1)});
    // Both tensors are alive together; in one segment no load takes the other core's store.
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(a->attributes->ddr_index, 0);
    EXPECT_EQ(b->attributes->ddr_index, c.second_offset);
  }
}

TEST_F(DdrAccessGroupsTest, AnInstsPlacesInTwoTensorsEachHoldTheirBytes) {
  // The host Inst h reads A and writes B; the last load of A keeps h alive to the end. Both of
  // h's places hold their bytes until then, so C, stored while h is alive, takes neither.
  auto compiler = MakeByInstCompiler();
  auto a = DdrFeature("A", {1, 1, 1, 64}, kIntermediateRegion, kFeatureIntermediate);
  auto b = DdrFeature("B", {1, 1, 1, 64}, kIntermediateRegion, kFeatureIntermediate);
  auto c = DdrFeature("C", {1, 1, 1, 64}, kIntermediateRegion);
  auto add_segment = [&](std::vector<std::shared_ptr<Inst>> insts, uint32_t kind) {
    CodegenState segment;
    segment.index = static_cast<uint32_t>(compiler->segments.size());
    segment.cpu_operator = kind;
    for (const auto& inst : insts) {
      inst->segment_id = static_cast<int16_t>(segment.index);
      inst->core_id = 0;
    }
    if (kind == 0) segment.funccalls.push_back(FunccallRecord{insts, 0});
    segment.insts = std::move(insts);
    compiler->segments.push_back(std::move(segment));
  };
  add_segment({Rows<StoreInst>("store_a", a, 0, 1)}, 0);
  add_segment({std::make_shared<KindInst>(ELEMENTWISE, "h", std::vector{a}, std::vector{b})}, 1);
  add_segment({Rows<LoadInst>("load_b", b, 0, 1), Rows<StoreInst>("store_c", c, 0, 1),
               Rows<LoadInst>("load_c", c, 0, 1), Rows<LoadInst>("load_a", a, 0, 1)},
              0);
  auto in = DdrFeature("model_in", {1, 1, 1, 64}, kInputRegions, kFeatureModelInput);
  auto out = DdrFeature("model_out", {1, 1, 1, 64}, kOutputRegions, kFeatureModelOutput);
  in->SetInputIndex(0);
  out->SetOutputIndex(0);
  add_segment({std::make_shared<KindInst>(ELEMENTWISE, "model_io", std::vector{in}, std::vector{out})}, 1);
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(a->attributes->ddr_index, 0);
  EXPECT_EQ(b->attributes->ddr_index, 64);
  EXPECT_EQ(c->attributes->ddr_index, 128);
  EXPECT_EQ(compiler->region_sizes[kIntermediateRegion], 192);
}

TEST_F(DdrAccessGroupsTest, SetOffsetInTheRootIsAnInternalError) {
  auto compiler = MakeByInstCompiler();
  auto tensor = DdrFeature("t", {1, 1, 1, 64}, kHeapRegion);
  auto store = Rows<StoreInst>("store", tensor, 0, 1);
  store->first_ddr_offset_in_root = 0;
  Schedule(*compiler, {store});
  EXPECT_DEATH(AllocateDdrSpace(*compiler, false), "load/store OffsetInRootDdr should not be set at this point;");
}

TEST_F(DdrAccessGroupsTest, CompressedPiecesStartWhereTheirRecordSays) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded piece" : "missing piece");
    auto compiler = MakeByInstCompiler();
    auto tensor = DdrFeature("packed", {1, 2, 1, 64}, kHeapRegion);
    tensor->attributes->compressed = true;
    tensor->attributes->packet_compressed = true;
    tensor->attributes->sram_byte_size = 96;
    auto top = Rows<StoreInst>("top", tensor, 0, 1);
    auto bottom = Rows<StoreInst>("bottom", tensor, 1, 1);
    top->compressed_byte_size = 32;
    bottom->compressed_byte_size = 48;
    tensor->attributes->ddr_offsets[top->written_roi] = 0;
    if (recorded) tensor->attributes->ddr_offsets[bottom->written_roi] = 48;
    Schedule(*compiler, {top, bottom});
    if (!recorded) {
      EXPECT_DEATH(AllocateDdrSpace(*compiler, true),
                   "compressed feature offset_from_root_begin is not set when assembling.");
      continue;
    }
    AllocateDdrSpace(*compiler, true);
    // One after the other, the two pieces reuse one place.
    EXPECT_EQ(InRoot(top), 0);
    EXPECT_EQ(InRoot(bottom), 0);
    EXPECT_EQ(tensor->attributes->ddr_index, 0);
  }
}

// A compressed feature that is not packet-compressed moves plain through its plain strides: each
// piece spans its plain bytes from its plain offset, whatever offsets the compressed split gave it,
// or a store of a piece would run past the place its record was given.
TEST_F(DdrAccessGroupsTest, PlainMovingCompressedPiecesSpanTheirPlainBytes) {
  struct Case {
    const char* name;
    bool packet;
    int32_t bottom_in_root;
  } cases[] = {
      {"packet-compressed: the piece's own offset", true, 32},
      {"compressed, moving plain: the plain row offset", false, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiler = MakeByInstCompiler();
    auto tensor = DdrFeature("compressed", {1, 2, 1, 64}, kHeapRegion);
    tensor->attributes->compressed = true;
    tensor->attributes->packet_compressed = c.packet;
    tensor->attributes->sram_byte_size = 128;
    auto top = Rows<StoreInst>("top", tensor, 0, 1);
    auto bottom = Rows<StoreInst>("bottom", tensor, 1, 1);
    top->compressed_byte_size = 32;
    bottom->compressed_byte_size = 32;
    tensor->attributes->ddr_offsets[top->written_roi] = 0;
    tensor->attributes->ddr_offsets[bottom->written_roi] = 32;
    // Both pieces stay alive together, so each keeps a place of its own.
    Schedule(*compiler, {top, bottom, std::make_shared<CheckInst>("hold_top", top)});
    AllocateDdrSpace(*compiler, true);
    EXPECT_EQ(InRoot(top), 0);
    EXPECT_EQ(InRoot(bottom), c.bottom_in_root);
  }
}

TEST_F(DdrAccessGroupsTest, RandomTransfersKeepWhatTheyStoredUntilItIsLoaded) {
  // Random stores and loads of row ranges of heap and intermediate tensors, with checks holding
  // earlier transfers. A load reads its rows where the latest store of them wrote them, and no
  // store of another tensor in between writes over those bytes.
  constexpr uint32_t kRowBytes = 64;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    auto compiler = MakeByInstCompiler();
    std::vector<std::shared_ptr<Tensor>> tensors;
    for (uint32_t t = 0; t < 6; ++t) {
      tensors.push_back(DdrFeature("t" + std::to_string(t), {1, 1 + pick(4), 1, kRowBytes},
                                   pick(3) == 0 ? kIntermediateRegion : kHeapRegion));
    }
    struct Transfer {
      std::shared_ptr<LoadStoreInst> inst;
      uint32_t tensor;
      uint32_t row;
      uint32_t rows;
      size_t position;
      bool store;
    };
    std::vector<Transfer> transfers;
    std::vector<std::shared_ptr<Inst>> insts;
    std::vector<bool> stored(tensors.size(), false);
    for (uint32_t step = 0; step < 40; ++step) {
      const uint32_t t = pick(static_cast<uint32_t>(tensors.size()));
      const uint32_t height = tensors[t]->GetRealDim().h;
      const uint32_t row = pick(height);
      const uint32_t rows = 1 + pick(height - row);
      const uint32_t kind = pick(10);
      if (kind < 2 && !transfers.empty()) {
        const Transfer& held = transfers[pick(static_cast<uint32_t>(transfers.size()))];
        insts.push_back(std::make_shared<CheckInst>("hold" + std::to_string(step), held.inst));
        continue;
      }
      const bool store = !stored[t] || kind < 5;
      stored[t] = true;
      const std::string name = (store ? "store" : "load") + std::to_string(step);
      std::shared_ptr<LoadStoreInst> inst;
      if (store) {
        inst = Rows<StoreInst>(name, tensors[t], row, rows);
      } else {
        inst = Rows<LoadInst>(name, tensors[t], row, rows);
      }
      transfers.push_back({inst, t, row, rows, insts.size(), store});
      insts.push_back(inst);
    }
    Schedule(*compiler, insts);
    AllocateDdrSpace(*compiler, false);
    auto start = [&](const Transfer& x) {
      return static_cast<int64_t>(tensors[x.tensor]->attributes->ddr_index) + x.inst->first_ddr_offset_in_root;
    };
    for (const Transfer& x : transfers) {
      const int32_t region = tensors[x.tensor]->attributes->located_region;
      ASSERT_NE(x.inst->first_ddr_offset_in_root, INT32_MAX) << x.inst->name;
      EXPECT_EQ(start(x) % 64, 0) << x.inst->name;
      EXPECT_LE(start(x) + x.rows * kRowBytes, compiler->region_sizes[region]) << x.inst->name;
    }
    for (const Transfer& load : transfers) {
      if (load.store) continue;
      // The latest store before the load that wrote any of its rows.
      const Transfer* writer = nullptr;
      for (const Transfer& x : transfers) {
        if (x.store && x.tensor == load.tensor && x.position < load.position && x.row < load.row + load.rows &&
            load.row < x.row + x.rows) {
          writer = &x;
        }
      }
      if (writer == nullptr) continue;
      // Row r of the tensor sits at the same byte for both.
      EXPECT_EQ(start(*writer) - writer->row * kRowBytes, start(load) - load.row * kRowBytes)
          << writer->inst->name << " and " << load.inst->name;
      const uint32_t first_row = std::max(writer->row, load.row);
      const uint32_t end_row = std::min(writer->row + writer->rows, load.row + load.rows);
      const int64_t begin = start(load) + (first_row - load.row) * kRowBytes;
      const int64_t end = begin + (end_row - first_row) * kRowBytes;
      for (const Transfer& x : transfers) {
        if (!x.store || x.tensor == load.tensor || x.position < writer->position || x.position > load.position)
          continue;
        if (tensors[x.tensor]->attributes->located_region != tensors[load.tensor]->attributes->located_region) continue;
        const int64_t other = start(x);
        EXPECT_TRUE(other + x.rows * kRowBytes <= begin || end <= other)
            << x.inst->name << " writes over what " << load.inst->name << " reads";
      }
    }
  }
}

TEST(UnionAccessTest, OnlyTheFirstInstsLinkChanges) {
  auto x = testing::MakeKindInst(POOLING, "x");
  auto y = testing::MakeKindInst(POOLING, "y");
  auto z = testing::MakeKindInst(POOLING, "z");
  AccessUnionFind links{{x.get(), x.get()}, {y.get(), x.get()}, {z.get(), z.get()}};
  UnionAccess(links, z.get(), y.get());
  EXPECT_EQ(links.at(z.get()), x.get());  // y's root, not y
  EXPECT_EQ(links.at(y.get()), x.get());
  auto w = testing::MakeKindInst(POOLING, "w");
  UnionAccess(links, w.get(), z.get());  // an absent Inst joins
  EXPECT_EQ(links.at(w.get()), x.get());
  auto stranger = testing::MakeKindInst(POOLING, "stranger");
  EXPECT_THROW(UnionAccess(links, x.get(), stranger.get()), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
