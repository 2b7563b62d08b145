// The in-place input of an instruction, told by the SRAM placements of its output and inputs.
#include "inst/in_place_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::FakeInst;
using testing::MakeFeature;

// Slices 8 to 23 in groups of 4 (16 rows each), 64 rows from row 0; the data starts at slice 8,
// row 3.
const SramRange kRange(4, 16, 8, 0, 64);
const SramPosition kPosition(8, 3);

std::shared_ptr<Tensor> Placed(const std::string& name, const SramRange& range, const SramPosition& position) {
  auto t = MakeFeature(name, {1, 4, 4, 8});
  t->sram_range = range;
  t->sram_position = position;
  return t;
}

TEST(FindInPlaceInputTest, TheFirstInputPlacedWhereTheOutputIs) {
  const SramRange shorter(4, 16, 8, 0, 60);  // the same last slice, fewer rows in it
  const SramRange longer(4, 16, 8, 0, 70);   // one slice group more
  const SramRange elsewhere(4, 16, 12, 0, 64);
  SramRange no_height = kRange;  // the first slice alone matches
  no_height.slice_height = 0;
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Tensor>> inputs;
    int want;  // index of the answer, -1 for none
  };
  const Case kCases[] = {
      {"no inputs", {}, -1},
      {"same placement", {Placed("a", kRange, kPosition)}, 0},
      {"two matches: the lower index",
       {Placed("a", elsewhere, kPosition), Placed("b", kRange, kPosition), Placed("c", kRange, kPosition)},
       1},
      {"fewer rows in the same last slice", {Placed("a", shorter, kPosition)}, 0},
      {"another last slice", {Placed("a", longer, kPosition)}, -1},
      {"another first slice", {Placed("a", elsewhere, kPosition)}, -1},
      {"another row", {Placed("a", kRange, SramPosition(8, 4))}, -1},
      {"another PE",
       {Placed("a", kRange,
               [] {
                 SramPosition p = kPosition;
                 p.pe_id = 1;
                 return p;
               }())},
       -1},
      {"an input range without slice height", {Placed("a", no_height, kPosition), Placed("b", kRange, kPosition)}, 1},
  };
  for (const Case& c : kCases) {
    auto out = Placed("out", kRange, kPosition);
    FakeInst inst(CONV, "conv", c.inputs, {out});
    const Tensor* want = c.want < 0 ? nullptr : c.inputs[c.want].get();
    EXPECT_EQ(FindInPlaceInput(inst), want) << c.name;
  }
}

TEST(FindInPlaceInputTest, NoAnswerWithoutAPlacedOutput) {
  auto in = Placed("in", kRange, kPosition);
  EXPECT_EQ(FindInPlaceInput(FakeInst(STORE, "no output", {in}, {})), nullptr);
  // An output whose range is unset, or whose position has a negative coordinate.
  EXPECT_EQ(FindInPlaceInput(FakeInst(CONV, "no range", {in}, {Placed("out", SramRange(), kPosition)})), nullptr);
  EXPECT_EQ(FindInPlaceInput(FakeInst(CONV, "negative", {in}, {Placed("out", kRange, SramPosition(-1, 3))})), nullptr);
}

TEST(FindInPlaceInputDeathTest, MoreThanOneOutput) {
  auto in = Placed("in", kRange, kPosition);
  FakeInst inst(CONV, "two outputs", {in}, {Placed("o1", kRange, kPosition), Placed("o2", kRange, kPosition)});
  EXPECT_DEATH(FindInPlaceInput(inst), "internal error");
}

}  // namespace
}  // namespace qxdk
