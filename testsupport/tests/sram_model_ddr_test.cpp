// The test SRAM model's loads and stores: a store keeps the bytes of its region in the DDR image
// of its root, a load through another view of that root puts them where the view lies, a
// constant is loaded from its data, and what was never stored is refused.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::testing {
namespace {

struct Geometry {
  const char* name;
  uint32_t march;
  uint32_t layout;
  uint32_t element_type;
  T4<uint32_t> dims;
};

const Geometry kGeometries[] = {
    {"Q7 NHCW_8W4C int8", kMarchQ7, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {1, 2, 16, 8}},
    {"Q7A NCHW_16N int8", kMarchQ7A, LAYOUT_NCHW_16N, ELEMENT_TYPE_INT8, {40, 1, 1, 1}},
    {"V31 NHCW_2H16W8C int16", kMarchV31, LAYOUT_NHCW_2H16W8C, ELEMENT_TYPE_INT16, {1, 2, 20, 8}},
};

// `region` (root coordinates) of a root of `dims`, as indexes into its elements in n, h, w, c order.
std::vector<size_t> Indexes(const T4<uint32_t>& dims, const Roi& region) {
  std::vector<size_t> indexes;
  const T4<int32_t> end = region.OuterEndCoord();
  for (int32_t n = region.coord.n; n < end.n; ++n)
    for (int32_t h = region.coord.h; h < end.h; ++h)
      for (int32_t w = region.coord.w; w < end.w; ++w)
        for (int32_t c = region.coord.c; c < end.c; ++c) indexes.push_back(ElementIndex(dims, {n, h, w, c}));
  return indexes;
}

TEST(SramModelDdrTest, ALoadThroughAnotherViewPutsTheStoredBytesWhereTheViewLies) {
  for (const Geometry& s : kGeometries) {
    SCOPED_TRACE(s.name);
    const auto march = MakeMarchConfig(s.march);
    SramModel model(*march, 0x5a);
    auto root = MakeSramTensor("root", s.dims, s.layout, s.element_type);
    const uint32_t footprint = model.FootprintRows(*root);
    model.Place(*root, 0, 3, 4 * footprint);
    const size_t count = s.dims.reduceMultiply();
    const std::vector<int64_t> values = Iota(count, s.element_type);
    model.Write(*root, values);
    // The same root read from two footprints further on.
    auto moved = root->Clone();
    moved->sram_position =
        root->sram_position.Advance(march.get(), static_cast<int32_t>(2 * footprint), root->sram_range);
    // Every byte there differs from the one stored.
    std::vector<int64_t> other(count);
    for (size_t i = 0; i < count; ++i) other[i] = values[i] + 0x0101;
    model.Write(*moved, other);
    const std::vector<int64_t> moved_before = model.Read(*moved);

    // The whole root, then a region of it: the region's elements arrive, the others stay.
    const Roi whole(T4<int32_t>(0, 0, 0, 0), s.dims);
    const Roi part = s.layout == LAYOUT_NCHW_16N ? Roi({16, 0, 0, 0}, {16, 1, 1, 1}) : Roi({0, 1, 8, 0}, {1, 1, 8, 8});
    for (const Roi& region : {part, whole}) {
      SCOPED_TRACE(region.ToString(s.dims));
      SramModel run = model;
      auto store = std::make_shared<StoreInst>("store", root);
      store->SetOutputWrittenRoi(region);
      auto load = std::make_shared<LoadInst>("load", moved);
      load->SetOutputWrittenRoi(region);
      const std::vector<uint8_t> before = run.bytes();
      run.Run({store, load});

      std::vector<int64_t> want = moved_before;
      for (const size_t i : Indexes(s.dims, region)) want[i] = values[i];
      EXPECT_EQ(run.Read(*moved), want);
      EXPECT_EQ(run.Read(*root), values);
      EXPECT_EQ(run.ChangedSince(before), run.RegionAddresses(*moved, region));
    }
  }
}

TEST(SramModelDdrTest, AConstantIsLoadedFromItsData) {
  const auto march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march, 0x5a);
  auto constant = MakeSramTensor("constant", {1, 1, 8, 6}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT16);
  constant->SetTensorType(kTensorLiteral);
  std::vector<int16_t> data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(300 * static_cast<int32_t>(i) - 7000);
  constant->SetData(data);
  model.Place(*constant);
  const std::vector<uint8_t> before = model.bytes();
  model.Run(*MakeLoadInst("load", constant));
  EXPECT_EQ(model.Read(*constant), std::vector<int64_t>(data.begin(), data.end()));
  EXPECT_EQ(model.ChangedSince(before), model.RegionAddresses(*constant, Roi({0, 0, 0, 0}, {1, 1, 8, 6})));
}

TEST(SramModelDdrTest, WhatWasNeverStoredOrLiesOutsideTheRootIsRefusedAndWritesNothing) {
  const auto march = MakeMarchConfig(kMarchQ7);
  SramModel model(*march, 0x5a);
  auto root = MakeSramTensor("root", {1, 1, 16, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*root);
  auto other = MakeSramTensor("other", {1, 1, 16, 8}, LAYOUT_NHCW_8W4C);
  model.Place(*other);
  auto half = std::make_shared<StoreInst>("store", root);
  half->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 1, 8, 8}));
  model.Run(*half);

  auto past = std::make_shared<StoreInst>("store", root);
  past->SetOutputWrittenRoi(Roi({0, 0, 12, 0}, {1, 1, 8, 8}));
  auto load_with_input = MakeLoadInst("load", root);
  load_with_input->inputs.push_back(other);
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    const char* message;
  };
  const Case kCases[] = {
      {"never stored", MakeLoadInst("load", other), "the DDR image of other holds nothing at (0,0,0,0)"},
      {"stored in part", MakeLoadInst("load", root), "the DDR image of root holds nothing at (0,0,8,0)"},
      {"past the root", past, "its region lies outside the aligned extent of the root root"},
      {"a load with an input", load_with_input, "a load has one output and no input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = model.bytes();
    EXPECT_NONFATAL_FAILURE(model.Run(*c.inst), c.message);
    EXPECT_TRUE(model.ChangedSince(before).empty());
  }
}

}  // namespace
}  // namespace qxdk::testing
