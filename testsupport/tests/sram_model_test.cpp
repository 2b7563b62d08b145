// The test SRAM model: where elements lie (views of one root share its bytes, every element has
// bytes of its own, block starts are the library's positions), the instructions it carries out
// against reference loops, and the refusals that fail a test.
#include "testsupport/sram_model.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "inst/load_store_inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {
namespace {

using InstPtr = std::shared_ptr<Inst>;

// The geometries the model must be exact for: the real configurations of two marches, and the
// test configuration whose blocks take several rows of a narrow slice group.
struct Geometry {
  const char* name;
  // A shared pointer keeps Geometry copyable, which the braced list returned by Geometries()
  // needs; a unique_ptr member would not compile there. It also keeps the march alive while a
  // model built from it is in use.
  std::shared_ptr<MarchConfig> march;
  uint32_t layout;
  uint32_t element_type;
};

// Each call builds the marches anew. The entries mix int8 and int16 elements, so tests looping
// over them must take values and byte counts from element_type and not assume one byte.
std::vector<Geometry> Geometries() {
  return {
      {"V31 NHCW_2H16W8C int8", MakeMarchConfig(kMarchV31), LAYOUT_NHCW_2H16W8C, ELEMENT_TYPE_INT8},
      {"V31 NHCW_128W int16", MakeMarchConfig(kMarchV31), LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16},
      {"V3E NHCW_2H8W8C int8", MakeMarchConfig(kMarchV3E), LAYOUT_NHCW_2H8W8C, ELEMENT_TYPE_INT8},
      {"test march, blocks of 8 rows", std::make_shared<FakeMarchConfig>(kMarchV31, 8, 4), LAYOUT_NHCW_2H16W8C,
       ELEMENT_TYPE_INT8},
  };
}

// Covers the real extent only, so padding up to the aligned extent is not part of the region.
Roi Whole(const Tensor& t) { return Roi(T4<int32_t>(0, 0, 0, 0), t.GetRealDim()); }

// A view of `root` over `region` that reads the root's storage: the root's SRAM range, the
// position of the block holding the region's start, and the root's aligned extent but along n
// (the outermost axis), so that its blocks follow each other as the root's do.
std::shared_ptr<Tensor> WindowView(const MarchConfig& march, const std::shared_ptr<Tensor>& root, const Roi& region) {
  std::shared_ptr<Tensor> view = root->CreateChild(region);
  // Rounded down because an SRAM position names the start of a block: with blocks of 2 x 16 x 8, a
  // region starting at {0, 1, 5, 3} gets the position of {0, 0, 0, 0}. The offset inside the block
  // has to come from the view's own region.
  const T4<int32_t> block_start = region.coord.AlignFloor(root->GetAlignmentDim());
  T4<uint32_t> aligned = root->GetAlignedDim();
  aligned.n = region.size.n;
  view->SetAlignedDim(aligned);
  view->sram_range = root->sram_range;
  view->sram_position = root->GetSramPositionOfRootCoord(march, block_start);
  return view;
}

TEST(SramModelTest, ViewsOfOneRootShareItsBytes) {
  for (const Geometry& s : Geometries()) {
    SramModel model(*s.march);
    // 40 columns and 20 channels fill no whole number of 16 x 8 blocks, so partly filled blocks
    // are covered as well.
    auto root = MakeSramTensor("root", {2, 6, 40, 20}, s.layout, s.element_type);
    model.Place(*root);
    const std::vector<int64_t> values = Iota(root->GetRealDim().reduceMultiply(), s.element_type);
    model.Write(*root, values);

    // A window of whole rows of blocks, and one that starts inside a block along every axis.
    for (const Roi& region : {Roi({1, 2, 0, 0}, {1, 4, 40, 20}), Roi({0, 1, 5, 3}, {2, 4, 30, 13})}) {
      const std::shared_ptr<Tensor> view = WindowView(*s.march, root, region);
      EXPECT_EQ(model.Read(*view), model.Read(*root, region)) << s.name;
      // Equal values alone would not prove shared bytes: the root has 2 x 6 x 40 x 20 = 9600
      // elements and int8 has 256 values, so values repeat. The addresses settle it.
      EXPECT_EQ(model.RegionAddresses(*view, Whole(*view)), model.RegionAddresses(*root, region)) << s.name;
    }

    // A root of its own standing at the same bytes, as the lowerings' buffer tensors do: what is
    // written through it is what the first root reads.
    std::shared_ptr<Tensor> twin = root->Clone();
    // Once detached, the twin is a root itself, and only its SRAM placement ties it to the first
    // one.
    twin->DetachFromParent();
    std::vector<int64_t> other = values;
    // Writing the same values again would pass even if the write went elsewhere, so the order is
    // reversed first.
    std::reverse(other.begin(), other.end());
    model.Write(*twin, other);
    EXPECT_EQ(model.Read(*root), other) << s.name;
  }
}

// Gathers the byte addresses of three tensors in one model and compares their number with the
// number of distinct ones. That finds an overlap inside one tensor as well as between two.
TEST(SramModelTest, EveryElementHasBytesOfItsOwn) {
  for (const Geometry& s : Geometries()) {
    SramModel model(*s.march);
    // Extents such as 33, 17 and 9 are one past a multiple of 16 or 8, so the last block along an
    // axis holds a single column or channel.
    auto a = MakeSramTensor("a", {1, 4, 33, 9}, s.layout, s.element_type);
    auto b = MakeSramTensor("b", {2, 3, 17, 18}, s.layout, s.element_type);
    model.Place(*a);
    model.Place(*b);
    // Rows wrap into the next slice group: started three rows before the end of a slice.
    auto c = MakeSramTensor("c", {1, 6, 40, 20}, s.layout, s.element_type);
    const uint32_t width = TensorBlockUnits(*c, *s.march);
    // Only three rows remain in the first slice group. In blocks of 2 x 16 x 8 the tensor has 3 x
    // 3 x 3 = 27 blocks, so it must run on into later groups.
    model.Place(*c, 8 * width, s.march->slice_height - 3);

    std::vector<uint64_t> all;
    for (const Tensor* t : {a.get(), b.get(), c.get()}) {
      const std::vector<uint64_t> bytes = model.RegionAddresses(*t, Whole(*t));
      // One address per byte of each real element and none for padding: b has 2 x 3 x 17 x 18 =
      // 1836 elements, hence 1836 bytes as int8 and 3672 as int16.
      EXPECT_EQ(bytes.size(), t->GetRealDim().reduceMultiply() * t->GetElementByteSize()) << s.name << " " << t->name;
      // The last address is the highest, as the list is ascending, so checking it bounds the whole
      // tensor.
      EXPECT_LT(bytes.back(), model.bytes().size()) << s.name << " " << t->name;
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    const std::set<uint64_t> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << s.name << ": tensors share bytes";

    const std::vector<int64_t> values = Iota(c->GetRealDim().reduceMultiply(), s.element_type);
    model.Write(*c, values);
    EXPECT_EQ(model.Read(*c), values) << s.name;
    // Slice s, row r starts at byte (s x slice_height + r) x slice_word. The expected value is
    // worked out from the arguments given to Place and not from the tensor's position, so it
    // checks Place too. The cast makes the product 64 bits wide before it can overflow.
    EXPECT_EQ(
        model.ElementAddress(*c, {0, 0, 0, 0}),
        (static_cast<uint64_t>(8 * width) * s.march->slice_height + s.march->slice_height - 3) * s.march->slice_word)
        << s.name;
  }
}

// Two independent checks: block starts against the library's own position function, then elements
// inside the first block against offsets worked out by hand.
TEST(SramModelTest, BlocksStartAtTheLibrarysPositionsAndHoldElementsInNhwcOrder) {
  const auto march = MakeMarchConfig(kMarchV31);
  SramModel model(*march);
  auto t = MakeSramTensor("t", {1, 4, 32, 16}, LAYOUT_NHCW_2H16W8C);
  // Slice 64 and row 100 are both nonzero, so an address that dropped either part would not match.
  model.Place(*t, 64, 100);
  const auto address = [&](const SramPosition& p) {
    return (static_cast<uint64_t>(p.slice_id) * march->slice_height + static_cast<uint64_t>(p.slice_offset)) *
           march->slice_word;
  };
  // The tensor is 2 x 2 x 2 blocks. These are the first block, the last one, and the one a single
  // step along w away.
  for (const T4<uint32_t>& block : {T4<uint32_t>(0, 0, 0, 0), T4<uint32_t>(0, 2, 16, 8), T4<uint32_t>(0, 0, 16, 0)}) {
    const T4<int32_t> c(0, static_cast<int32_t>(block.h), static_cast<int32_t>(block.w), static_cast<int32_t>(block.c));
    EXPECT_EQ(model.ElementAddress(*t, c), address(GetSramPositionOfCoord(*t, *march, block, nullptr)))
        << block.ToShapeString();
  }
  // A block of 2 x 16 x 8 int8 fills one row of 32 slices of 8 bytes: c fastest, then w, then h.
  const uint64_t start = model.ElementAddress(*t, {0, 0, 0, 0});
  const uint64_t slice = march->slice_height * march->slice_word;
  EXPECT_EQ(model.ElementAddress(*t, {0, 0, 0, 5}), start + 5);
  // The eight channels of a column fill one 8-byte word, so the next column is in the next slice.
  EXPECT_EQ(model.ElementAddress(*t, {0, 0, 1, 0}), start + slice);
  // The second row follows the 16 columns of the first, so it starts 16 slices on; channel 2 adds
  // two bytes.
  EXPECT_EQ(model.ElementAddress(*t, {0, 1, 0, 2}), start + 16 * slice + 2);
}

// A copy from `in` to `out` by the fill's own rule, written as plainly as possible.
std::vector<int64_t> ReferenceSliceFill(const std::vector<int64_t>& in, const T4<uint32_t>& in_dims,
                                        std::vector<int64_t> out, const T4<uint32_t>& out_dims,
                                        const SliceFillInst& f) {
  // The output box alone ends the loops; the input end is not consulted. Output steps must be
  // positive, or a loop would not end. With output_begin 1, output_end 25 and output_step 2, w
  // runs from 0 to 11 and writes columns 1, 3, up to 23.
  for (int32_t n = 0; f.output_begin_.n + n * f.output_step_.n < f.output_end_.n; ++n)
    for (int32_t h = 0; f.output_begin_.h + h * f.output_step_.h < f.output_end_.h; ++h)
      for (int32_t w = 0; f.output_begin_.w + w * f.output_step_.w < f.output_end_.w; ++w)
        for (int32_t c = 0; f.output_begin_.c + c * f.output_step_.c < f.output_end_.c; ++c) {
          // The same count k scales both steps, which pairs each output element with its input
          // element. A step of 0 on the input side reads one coordinate over and over.
          const T4<int32_t> k(n, h, w, c);
          out[ElementIndex(out_dims, f.output_begin_ + k * f.output_step_)] =
              in[ElementIndex(in_dims, f.begin_ + k * f.step_)];
        }
  // The output came in by value, so elements the steps skip keep their old contents in the result.
  return out;
}

TEST(SramModelTest, SliceFillWithStepsCopiesWhatAReferenceLoopCopies) {
  struct Case {
    const char* name;
    T4<int32_t> begin, end, step, output_begin, output_end, output_step;
  };
  // In the first case w reads columns 2, 5, up to 35 and writes 1, 3, up to 23. In the second an
  // input step of 0 along c copies channel 7 into all twelve output channels, and batch 1 goes to
  // batch 0.
  const Case kCases[] = {
      {"strided both sides", {0, 1, 2, 3}, {1, 6, 40, 15}, {1, 2, 3, 2}, {0, 1, 1, 2}, {1, 4, 25, 8}, {1, 1, 2, 1}},
      {"one channel repeated", {1, 0, 4, 7}, {2, 6, 30, 8}, {1, 1, 1, 0}, {0, 0, 3, 0}, {1, 6, 29, 12}, {1, 1, 1, 1}},
      {"plain box", {0, 0, 0, 0}, {2, 6, 36, 12}, {1, 1, 1, 1}, {0, 0, 0, 0}, {2, 6, 36, 12}, {1, 1, 1, 1}},
  };
  for (const Geometry& s : Geometries()) {
    for (const Case& c : kCases) {
      const std::string label = std::string(s.name) + ", " + c.name;
      SramModel model(*s.march, 0x5A);
      auto in = MakeSramTensor("in", {2, 6, 40, 16}, s.layout, s.element_type);
      auto out = MakeSramTensor("out", {2, 6, 36, 12}, s.layout, s.element_type);
      model.Place(*in);
      model.Place(*out);
      model.Write(*in, Iota(in->GetRealDim().reduceMultiply(), s.element_type));
      std::vector<int64_t> old_out = Iota(out->GetRealDim().reduceMultiply(), s.element_type);
      // Makes the old output differ from a plain count, so skipped elements can be told from
      // copied ones. The remainder stays between -99 and 99, which fits int8.
      for (int64_t& v : old_out) v = (v * 7 + 3) % 100;
      model.Write(*out, old_out);
      auto fill =
          MakeSliceFillInst("fill", {in}, {out}, c.begin, c.end, c.step, c.output_begin, c.output_end, c.output_step);
      fill->work_mode_ = 6;
      // Worked out before the run, from the input as it stands in SRAM, so a run that damaged its
      // input could not change the expected result.
      const std::vector<int64_t> want =
          ReferenceSliceFill(model.Read(*in), in->GetRealDim(), old_out, out->GetRealDim(), *fill);

      const std::vector<uint8_t> before = model.bytes();
      model.Run(*fill);
      EXPECT_EQ(model.Read(*out), want) << label;
      // Only bytes of output elements change.
      const std::vector<uint64_t> out_bytes = model.RegionAddresses(*out, Whole(*out));
      // The output's 36 columns and 12 channels leave padding in their last blocks. Read does not
      // show those bytes, so stray writes there are only found by comparing addresses.
      for (const uint64_t changed : model.ChangedSince(before)) {
        EXPECT_TRUE(std::binary_search(out_bytes.begin(), out_bytes.end(), changed)) << label << ": byte " << changed;
      }
    }
  }
}

// The steps build on each other: the constant goes into the root, the fetch carries it to a second
// place, and the move then copies restored root values to a third tensor. Reordering them breaks
// the expected values.
TEST(SramModelTest, SetConstantFetchAndMoveWriteTheirRegionOnly) {
  const auto march = MakeMarchConfig(kMarchV31);
  SramModel model(*march, 0xEE);
  auto root = MakeSramTensor("root", {1, 4, 40, 16}, LAYOUT_NHCW_2H16W8C);
  model.Place(*root);
  const std::vector<int64_t> values = Iota(root->GetRealDim().reduceMultiply());
  model.Write(*root, values);
  const Roi region({0, 1, 3, 2}, {1, 2, 20, 9});
  // A one-element region meets the written region exactly when the element lies in it: h 1 to 2, w
  // 3 to 22, c 2 to 10.
  const auto inside = [&](const T4<int32_t>& x) { return !region.Intersect(Roi(x, T4<uint32_t>(1, 1, 1, 1))).Empty(); };
  // Checks the elements inside the region against want(x) and the others against the earlier
  // contents. It walks batch 0 only, so it suits tensors with n = 1. A failed ASSERT_EQ leaves
  // just this lambda, and the test goes on.
  const auto expect_region = [&](const Tensor& t, const std::vector<int64_t>& outside,
                                 const std::function<int64_t(const T4<int32_t>&)>& want, const char* what) {
    const std::vector<int64_t> got = model.Read(t);
    const T4<uint32_t> d = t.GetRealDim();
    for (int32_t h = 0; h < static_cast<int32_t>(d.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(d.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(d.c); ++c) {
          const T4<int32_t> x(0, h, w, c);
          const size_t i = ElementIndex(d, x);
          ASSERT_EQ(got[i], inside(x) ? want(x) : outside[i]) << what << " at " << x.ToString(true);
        }
  };

  auto set = std::make_shared<SetConstantInst>("set", std::vector<std::shared_ptr<Tensor>>{},
                                               std::vector<std::shared_ptr<Tensor>>{root});
  set->constant_value_ = -7;
  set->constant_mode_ = 1;
  set->SetOutputWrittenRoi(region);
  model.Run(*set);
  expect_region(
      *root, values, [](const T4<int32_t>&) { return -7; }, "set constant");

  // Two views of the root at two places in SRAM.
  std::shared_ptr<Tensor> near = root->Clone();
  std::shared_ptr<Tensor> far = root->Clone();
  // Only the far clone moves; the near one keeps the root's place, so the fetch reads the -7
  // written above.
  model.Place(*far);
  const std::vector<int64_t> far_before(values.size(), 0);
  model.Write(*far, far_before);
  auto fetch = MakeFetchRoiInst("fetch", near, far);
  fetch->SetOutputWrittenRoi(region);
  model.Run(*fetch);
  expect_region(
      *far, far_before, [](const T4<int32_t>&) { return -7; }, "fetch");

  auto other = MakeSramTensor("other", root->GetRealDim(), LAYOUT_NHCW_2H16W8C);
  model.Place(*other);
  model.Write(*other, far_before);
  // The region of the root still holds -7. Restoring the counted values lets the move be checked
  // coordinate by coordinate, where a constant would hide elements swapped inside the region.
  model.Write(*root, values);
  auto move = MakeMoveTensorInst("move", root, other);
  move->SetOutputWrittenRoi(region);
  model.Run(*move);
  expect_region(
      *other, far_before, [&](const T4<int32_t>& x) { return values[ElementIndex(root->GetRealDim(), x)]; }, "move");
}

TEST(SramModelTest, WhatItCannotOrMustNotCarryOutFailsTheTestAndWritesNothing) {
  const auto march = MakeMarchConfig(kMarchV31);
  SramModel model(*march);
  auto in = MakeSramTensor("in", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  auto out = MakeSramTensor("out", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);
  auto wide = MakeSramTensor("wide", {1, 1, 256, 1}, LAYOUT_NHCW_256W);
  model.Place(*in);
  model.Place(*out);
  model.Place(*wide);
  model.Write(*in, Iota(256));
  // Only the input end and the work mode vary; the output box stays 1 x 2 x 16 x 8. An end of 15
  // along w therefore still asks for 16 columns, and the last read, at column 15, is past the end.
  const auto copy = [&](const T4<int32_t>& end, int32_t work_mode) {
    auto f =
        MakeSliceFillInst("f", {in}, {out}, {0, 0, 0, 0}, end, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2, 16, 8}, {1, 1, 1, 1});
    f->work_mode_ = work_mode;
    return f;
  };
  std::shared_ptr<SliceFillInst> outside_written = copy({1, 2, 16, 8}, 6);
  // The copy writes columns 0 to 15, but the region declared as written ends after column 7.
  outside_written->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 2, 8, 8}));
  std::shared_ptr<SliceFillInst> not_in_place = copy({1, 2, 16, 8}, 6);
  // The second input stands for the output's old contents and so must share its bytes; here it is
  // the first input, placed elsewhere.
  not_in_place->inputs.push_back(in);
  const auto set = [&](const std::shared_ptr<Tensor>& t, int32_t mode, int32_t value) {
    auto s = std::make_shared<SetConstantInst>("s", std::vector<std::shared_ptr<Tensor>>{},
                                               std::vector<std::shared_ptr<Tensor>>{t});
    s->constant_mode_ = mode;
    s->constant_value_ = value;
    return s;
  };
  // Never passed to Place, for the case that needs an output without a position.
  auto unplaced = MakeSramTensor("unplaced", {1, 2, 16, 8}, LAYOUT_NHCW_2H16W8C);

  struct Case {
    const char* name;
    InstPtr inst;
    const char* message;
  };
  // Each case is meant to break one rule only. The set-constant cases about modes use the value 0,
  // which fits any element type, and the case about the value uses mode 1 on a layout that mode
  // accepts, with 200 above int8's 127.
  const Case kCases[] = {
      {"a reorder", MakeReorderInst("reorder", in, out), "SramModel cannot run REORDER reorder"},
      {"a first-generation work mode", copy({1, 2, 16, 8}, 3), "work mode 3 is not a copy mode"},
      {"a read past the input end", copy({1, 2, 15, 8}, 6), "past the input end"},
      {"a write outside the written region", outside_written, "lies outside the written region"},
      {"an in-place input elsewhere", not_in_place, "the in-place input in does not hold the bytes of the output"},
      {"mode 1 outside L_2H_16W_8C", set(wide, 1, 0), "set constant output layout series must be L_2H_16W_8C"},
      {"mode 4 outside L_ALL_W", set(out, 4, 0), "set constant output layout series must be L_ALL_W"},
      {"an unknown set-constant mode", set(out, 2, 0), "unknown set constant working mode"},
      {"a constant wider than int8", set(out, 1, 200), "does not fit the output's element type"},
      {"an unplaced output", set(unplaced, 1, 0), "through tensor unplaced: not placed in SRAM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a stray write is reported under the case that made it.
    const std::vector<uint8_t> before = model.bytes();
    EXPECT_NONFATAL_FAILURE(model.Run(*c.inst), c.message);
    EXPECT_TRUE(model.ChangedSince(before).empty()) << c.name;
  }
  // This tensor is not placed either, yet the expected failure is the one about its layout.
  auto pe_spread = MakeSramTensor("pe", {2, 1, 64, 1}, LAYOUT_NHCW_64W_2PEN);
  EXPECT_NONFATAL_FAILURE(model.Read(*pe_spread), "the model does not lay out NHCW_64W_2PEN");
}

}  // namespace
}  // namespace qxdk::testing
