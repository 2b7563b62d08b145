// Window partitions and window reverses run on the SRAM model: random small images, compared with
// plain loops over the windows, and no byte outside the written region touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/view_insts.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using testing::ElementIndex;
using testing::MakeSramTensor;
using testing::SramModel;

// Run stores these in reshape_mode_. A partition reads the plane and writes the windows; a reverse
// goes the other way.
constexpr int32_t kPartition = 11;
constexpr int32_t kReverse = 12;

// The shape of one case: images of fh x fw windows of s x s elements.
struct Grid {
  // Plane() and Windows() describe the same number of elements. With n 2, s 2, fh 2, fw 3 and c 8
  // the plane is (2, 4, 6, 8) and the windows are (12, 2, 2, 8).
  uint32_t n, s, fh, fw, c;
  uint32_t t() const { return fh * fw; }
  T4<uint32_t> Plane() const { return {n, fh * s, fw * s, c}; }
  T4<uint32_t> Windows() const { return {n * t(), s, s, c}; }
  // The plane coordinate of element (y, x, k) of window item `item`.
  T4<int32_t> PlaneCoord(uint32_t item, uint32_t y, uint32_t x, uint32_t k) const {
    // Items count through the windows of image 0 row by row, then those of image 1. With fh 2 and
    // fw 3, item 10 is image 1, window 4.
    const uint32_t image = item / t(), window = item % t();
    // The division must come before the multiplication, since it picks the window row. For window
    // 4 with fw 3 and s 2, the row starts at 4 / 3 * 2 = 2 and the column at 4 % 3 * 2 = 2.
    return T4<int32_t>(static_cast<int32_t>(image), static_cast<int32_t>(window / fw * s + y),
                       static_cast<int32_t>(window % fw * s + x), static_cast<int32_t>(k));
  }
};

// A random region of `dims` starting at c 0 (the all-C layouts hold all channels in one block).
Roi RandomRegion(std::mt19937& random, const T4<uint32_t>& dims) {
  Roi r;
  for (uint32_t d = 0; d < 3; ++d) {
    // Each dim must be at least 1, or the upper bound wraps around. The size drawn next is at
    // least 1 and at most what is left after begin: in a dim of 4, begin 3 leaves only size 1. The
    // region is therefore never empty, which matters because Run takes an empty one to mean the
    // whole output.
    const uint32_t begin = std::uniform_int_distribution<uint32_t>(0, dims.dim(d) - 1)(random);
    r.coord.dim(d) = static_cast<int32_t>(begin);
    r.size.dim(d) = std::uniform_int_distribution<uint32_t>(1, dims.dim(d) - begin)(random);
  }
  r.size.c = std::uniform_int_distribution<uint32_t>(1, dims.c)(random);
  return r;
}

// The end is exclusive: begin 2 with size 3 covers 2, 3 and 4. The sum is made in 64 bits so that
// adding an unsigned size to a signed begin neither wraps nor turns the comparison unsigned.
bool Inside(const Roi& r, const T4<int32_t>& p) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (p.dim(d) < r.coord.dim(d) || p.dim(d) >= r.coord.dim(d) + static_cast<int64_t>(r.size.dim(d))) return false;
  }
  return true;
}

// Keeps a plane, its windows and a second plane in one SRAM model, so a lowering can be run on
// real bytes and a stray write into a neighbour noticed. The config is held by reference and must
// outlive the object.
class WindowBytes {
 public:
  WindowBytes(const V31Config& config, const Grid& grid)
      : config_(config), grid_(grid), model_(config, 0xA5), layout_(LayoutOf(config)) {
    plane_ = MakeSramTensor("plane", grid.Plane(), layout_);
    windows_ = MakeSramTensor("windows", grid.Windows(), layout_);
    back_ = MakeSramTensor("back", grid.Plane(), layout_);
    // All three tensors get their place before a test writes, runs or reads anything.
    for (Tensor* t : {plane_.get(), windows_.get(), back_.get()}) model_.Place(*t);
  }

  // Static, because the constructor calls it while the members are still being initialised. Asking
  // the config for the layout lets the same tests run on marches whose all-C blocks differ in
  // size.
  static uint32_t LayoutOf(const V31Config& config) {
    return config.GetLayoutBySeriesAndElementType(V31Config::L_ALL_C, ELEMENT_TYPE_INT8, 0);
  }

  // Runs the lowering of a reshape of `mode` from `in` to `out` writing `region` (the whole output
  // when empty); every byte it changes must belong to the region.
  void Run(int32_t mode, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out, const Roi& region,
           const std::string& label) {
    std::shared_ptr<ReshapeInst> reshape = MakeReshapeInst("reshape", in, out);
    reshape->reshape_mode_ = mode;
    // With an empty region the reshape keeps the written region it was created with, and the check
    // below allows the whole output.
    if (!region.Empty()) reshape->SetOutputWrittenRoi(region);
    const std::vector<std::shared_ptr<Inst>> fills = config_.TransformInsts({reshape});
    // A fatal assertion leaves Run only; the calling test goes on and compares its elements
    // afterwards.
    ASSERT_FALSE(fills.empty()) << label;
    // Getting the reshape itself back would mean that it was passed through without being lowered.
    ASSERT_NE(fills[0], reshape) << label;
    // The snapshot has to be taken before the fills run, as it is what the changes are measured
    // against.
    const std::vector<uint8_t> before = model_.bytes();
    model_.Run(fills);
    const Roi written = region.Empty() ? Roi({0, 0, 0, 0}, out->GetRealDim()) : region;
    const std::vector<uint64_t> allowed = model_.RegionAddresses(*out, written);
    // The search needs the allowed addresses in ascending order. The check goes one way: a byte of
    // the region that did not change is no error here, and the tests find missing writes by
    // comparing elements.
    for (uint64_t address : model_.ChangedSince(before)) {
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address))
          << label << ": byte " << address << " outside the written region changed";
    }
  }

  const Grid& grid() const { return grid_; }
  SramModel& model() { return model_; }
  const std::shared_ptr<Tensor>& plane() const { return plane_; }
  const std::shared_ptr<Tensor>& windows() const { return windows_; }
  const std::shared_ptr<Tensor>& back() const { return back_; }

 private:
  const V31Config& config_;
  Grid grid_;
  SramModel model_;
  uint32_t layout_;
  std::shared_ptr<Tensor> plane_;
  std::shared_ptr<Tensor> windows_;
  std::shared_ptr<Tensor> back_;
};

Grid RandomGrid(std::mt19937& random) {
  auto pick = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };
  // A braced list is evaluated left to right, so the draws are made in the order of the fields.
  // The limits keep a plane to at most 3 x 9 x 9 x 9, and include windows of one element and
  // images of a single window.
  return Grid{pick(1, 3), pick(1, 3), pick(1, 3), pick(1, 3), pick(1, 9)};
}

std::string Describe(const char* march, const Grid& g) {
  return std::string(march) + " n " + std::to_string(g.n) + " s " + std::to_string(g.s) + " windows " +
         std::to_string(g.fh) + "x" + std::to_string(g.fw) + " c " + std::to_string(g.c);
}

const struct {
  const char* name;
  uint32_t code;
} kMarches[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}, {"V3S", kMarchV3S}};

TEST(V31ReshapeWindowBytesTest, PartitionThenReverseGivesTheImagesBack) {
  // One generator with a fixed seed serves all marches and rounds, so adding a draw or a round
  // changes the cases after it. The label in each message gives the grid of a failing case.
  std::mt19937 random(130);
  std::uniform_int_distribution<int64_t> value(-128, 127);
  for (const auto& m : kMarches) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(m.code);
    // The cast throws if the march is not of this family. The reference points into march, which
    // therefore has to live through all rounds.
    const auto& config = dynamic_cast<const V31Config&>(*march);
    for (int round = 0; round < 12; ++round) {
      const Grid grid = RandomGrid(random);
      const std::string label = Describe(m.name, grid);
      WindowBytes w(config, grid);
      std::vector<int64_t> images(grid.Plane().reduceMultiply());
      for (int64_t& v : images) v = value(random);
      w.model().Write(*w.plane(), images);

      // The empty region asks for the whole output.
      w.Run(kPartition, w.plane(), w.windows(), Roi(), label + ", partition");
      const std::vector<int64_t> windows = w.model().Read(*w.windows());
      const T4<uint32_t> wd = grid.Windows();
      for (uint32_t item = 0; item < wd.n; ++item) {
        for (uint32_t y = 0; y < grid.s; ++y) {
          for (uint32_t x = 0; x < grid.s; ++x) {
            for (uint32_t k = 0; k < grid.c; ++k) {
              const T4<int32_t> at(static_cast<int32_t>(item), static_cast<int32_t>(y), static_cast<int32_t>(x),
                                   static_cast<int32_t>(k));
              // The expected position comes from PlaneCoord's plain arithmetic, independent of the
              // fills that did the copying.
              ASSERT_EQ(windows[ElementIndex(wd, at)],
                        images[ElementIndex(grid.Plane(), grid.PlaneCoord(item, y, x, k))])
                  << label << ": item " << item << " (" << y << ", " << x << ", " << k << ")";
            }
          }
        }
      }

      // Reverses into a third tensor rather than the plane, which still holds the images and would
      // match them even if nothing were written.
      w.Run(kReverse, w.windows(), w.back(), Roi(), label + ", reverse");
      EXPECT_EQ(w.model().Read(*w.back()), images) << label;
    }
  }
}

TEST(V31ReshapeWindowBytesTest, PartsOfTheOutputWriteOnlyTheirElements) {
  std::mt19937 random(1300);
  std::uniform_int_distribution<int64_t> value(-128, 127);
  for (const auto& m : kMarches) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(m.code);
    const auto& config = dynamic_cast<const V31Config&>(*march);
    for (int round = 0; round < 12; ++round) {
      const Grid grid = RandomGrid(random);
      WindowBytes w(config, grid);
      std::vector<int64_t> images(grid.Plane().reduceMultiply());
      for (int64_t& v : images) v = value(random);
      // The windows start with random values of their own, so an element left alone can be told
      // from one copied out of the images.
      std::vector<int64_t> windows(grid.Windows().reduceMultiply());
      for (int64_t& v : windows) v = value(random);
      w.model().Write(*w.plane(), images);
      w.model().Write(*w.windows(), windows);
      // Nothing has written this tensor yet; whatever the model holds there is the reference for
      // the elements that the reverse must leave alone.
      const std::vector<int64_t> old_back = w.model().Read(*w.back());

      // Partition: the region's elements come from their images, the others keep their values.
      const Roi part = RandomRegion(random, grid.Windows());
      const std::string label = Describe(m.name, grid) + ", partition of " + part.ToString(grid.Windows());
      w.Run(kPartition, w.plane(), w.windows(), part, label);
      const std::vector<int64_t> got = w.model().Read(*w.windows());
      const T4<uint32_t> wd = grid.Windows();
      for (size_t index = 0; index < got.size(); ++index) {
        // Splits the flat index with c running fastest, then w, h and n. For windows of (6, 2, 2,
        // 3), index 17 gives n 17 / 12 = 1, h 17 / 6 % 2 = 0, w 17 / 3 % 2 = 1 and c 17 % 3 = 2.
        const T4<int32_t> at = T4<int32_t>::FromUint64(index / (wd.h * wd.w * wd.c), index / (wd.w * wd.c) % wd.h,
                                                       index / wd.c % wd.w, index % wd.c);
        const int64_t expected = Inside(part, at)
                                     ? images[ElementIndex(grid.Plane(), grid.PlaneCoord(at.n, at.h, at.w, at.c))]
                                     : windows[index];
        ASSERT_EQ(got[index], expected) << label << ": element " << index;
      }

      // Reverse: the same for a region of the plane, read back from the windows.
      const Roi back_part = RandomRegion(random, grid.Plane());
      const std::string back_label = Describe(m.name, grid) + ", reverse of " + back_part.ToString(grid.Plane());
      w.Run(kReverse, w.windows(), w.back(), back_part, back_label);
      const std::vector<int64_t> back = w.model().Read(*w.back());
      const T4<uint32_t> pd = grid.Plane();
      for (size_t index = 0; index < back.size(); ++index) {
        const T4<int32_t> at = T4<int32_t>::FromUint64(index / (pd.h * pd.w * pd.c), index / (pd.w * pd.c) % pd.h,
                                                       index / pd.c % pd.w, index % pd.c);
        int64_t expected = old_back[index];
        if (Inside(back_part, at)) {
          // The inverse of PlaneCoord. With s 2 and fw 3, row 3 and column 4 lie in window 3 / 2 *
          // 3 + 4 / 2 = 5, at row 1 and column 0 of it.
          const uint32_t window = at.h / grid.s * grid.fw + at.w / grid.s;
          const T4<int32_t> from(static_cast<int32_t>(at.n * grid.t() + window), at.h % grid.s, at.w % grid.s, at.c);
          // Reads from the windows as the partial partition left them, a mix of copied and old
          // values, since that is the input the reverse ran on.
          expected = got[ElementIndex(wd, from)];
        }
        ASSERT_EQ(back[index], expected) << back_label << ": element " << index;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
