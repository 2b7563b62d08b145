// The reference convolution: the rules of its input record and the split of a large
// convolution's output over worker threads.
#include "hwmodel/conv_kernel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace qxdk::conv_kernel {
namespace {

// A record that passes every rule: output 1x2x3x4 in an aligned 1x2x4x8, input 1x2x3x4 in 1x2x4x8.
CalculateConv ValidRecord() {
  CalculateConv conv;
  conv.fout_dim = {1, 2, 3, 4};
  conv.fout_aligned_dim = {1, 2, 4, 8};
  conv.fin_dim = {1, 2, 3, 4};
  conv.fin_aligned_dim = {1, 2, 4, 8};
  // One value per aligned element: 1 * 2 * 4 * 8 = 64. The rules want exactly this count, so
  // resizing to 63 is enough to fail.
  conv.fin_data.resize(64);
  conv.init_aligned_dim = {1, 2, 4, 8};
  conv.init_data.resize(64);
  conv.has_post_process = 1;
  // The three lists cover the accepted lengths for four output channels: one entry, exactly four,
  // and more than four.
  conv.accu_rshift = {1};
  conv.multiplier = {1, 2, 3, 4};
  conv.out_rshift = {1, 2, 3, 4, 5};
  return conv;
}

TEST(CalculateConvTest, InputRecordRules) {
  ValidRecord().CheckFinFoutDims();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(CalculateConv*);
    const char* text;
  };
  const Case kCases[] = {
      {"output above its aligned size", [](CalculateConv* c) { c->fout_dim.w = 5; }, "fout_dim <= fout_aligned_dim"},
      {"input data of another size", [](CalculateConv* c) { c->fin_data.resize(63); },
       "fin_data.size\\(\\) == fin_aligned_dim.reduceMultiply\\(\\)"},
      {"input above its aligned size", [](CalculateConv* c) { c->fin_dim.c = 9; }, "fin_dim <= fin_aligned_dim"},
      {"initial values of another size", [](CalculateConv* c) { c->init_data.resize(8); },
       "init_data.size\\(\\) == init_aligned_dim.reduceMultiply\\(\\)"},
      {"initial values smaller than the output",
       [](CalculateConv* c) {
         // Still 64 elements, so the size rule holds and only the fit rule can fail, on H: the
         // output has 2 rows, this has 1.
         c->init_aligned_dim = {1, 1, 8, 8};
       },
       "fout_dim <= init_aligned_dim"},
      {"two shifts for four channels",
       [](CalculateConv* c) {
         c->accu_rshift = {1, 2};
       },
       "\\(accu_rshift.size\\(\\) == 1U\\) \\|\\| \\(accu_rshift.size\\(\\) >= fout_dim.c\\)"},
      {"no multiplier", [](CalculateConv* c) { c->multiplier.clear(); },
       "\\(multiplier.size\\(\\) == 1U\\) \\|\\| \\(multiplier.size\\(\\) >= fout_dim.c\\)"},
      {"three output shifts",
       [](CalculateConv* c) {
         c->out_rshift = {1, 2, 3};
       },
       "\\(out_rshift.size\\(\\) == 1U\\) \\|\\| \\(out_rshift.size\\(\\) >= fout_dim.c\\)"},
  };
  for (const Case& c : kCases) {
    // Each case starts from a fresh valid record, so the single spoiled field is what trips the
    // check.
    CalculateConv conv = ValidRecord();
    c.spoil(&conv);
    // The expected text is matched as a regular expression, hence the escaped brackets and bars in
    // the table.
    EXPECT_DEATH(conv.CheckFinFoutDims(), c.text) << c.name;
  }
  // Without initial values their two rules are skipped; without the post-process flag its lists
  // are not looked at.
  CalculateConv conv = ValidRecord();
  conv.init_data.clear();
  // An output of 1x2x3x4 does not fit in all-zero dimensions, so this record passes only if the
  // fit rule is skipped along with the size rule.
  conv.init_aligned_dim = {0, 0, 0, 0};
  conv.has_post_process = 0;
  conv.multiplier.clear();
  conv.CheckFinFoutDims();
}

TEST(CalculateConvTest, SplitOfTheOutputRegion) {
  const Roi region({0, 2, 0, 0}, {1, 10, 4, 8});
  EXPECT_EQ(SplitConvRegion(region, kConvWorkPerThread), std::vector<Roi>{region});
  const std::vector<Roi> want = {Roi({0, 2, 0, 0}, {1, 3, 4, 8}), Roi({0, 5, 0, 0}, {1, 3, 4, 8}),
                                 Roi({0, 8, 0, 0}, {1, 4, 4, 8})};
  // One unit of work over two threads' worth rounds up to three parts. The 10 rows from row 2 give
  // 10 / 3 = 3 per part, and the last part takes the remainder: 3, 3 and 4 rows, starting at 2, 5
  // and 8.
  EXPECT_EQ(SplitConvRegion(region, 2 * kConvWorkPerThread + 1), want);
  // No more parts than the axis has elements.
  EXPECT_EQ(SplitConvRegion(Roi({0, 0, 0, 0}, {1, 1, 2, 8}), 100 * kConvWorkPerThread),
            (std::vector<Roi>{Roi({0, 0, 0, 0}, {1, 1, 1, 8}), Roi({0, 0, 1, 0}, {1, 1, 1, 8})}));
  const Roi single({0, 0, 0, 0}, {1, 1, 1, 1});
  EXPECT_EQ(SplitConvRegion(single, 100 * kConvWorkPerThread), std::vector<Roi>{single});
}

// Writes each output element as a function of its coordinate, remembering the regions and the
// threads that computed them.
class CoordinateConv : public CalculateConv {
 public:
  std::set<std::thread::id> threads;
  std::vector<Roi> regions;

 protected:
  void ComputeRegion(const Roi& region, const std::string&, std::vector<int32_t>* out) override {
    {
      // Workers may call this at the same time, so the shared records need the lock. The writes to
      // `out` below go without it, which relies on the regions not overlapping.
      std::lock_guard<std::mutex> lock(mutex_);
      threads.insert(std::this_thread::get_id());
      regions.push_back(region);
    }
    for (uint32_t h = 0; h < region.size.h; ++h) {
      for (uint32_t w = 0; w < region.size.w; ++w) {
        // Region loops count from zero; adding the region's origin gives the coordinate in the
        // whole output, which has one batch and one channel here.
        const uint32_t y = region.coord.h + h;
        const uint32_t x = region.coord.w + w;
        (*out)[y * fout_dim.w + x] = static_cast<int32_t>(1000 * y + x);
      }
    }
  }

 private:
  std::mutex mutex_;
};

TEST(CalculateConvTest, LargeConvolutionsRunOnWorkersWithTheOutputOfOneThread) {
  const Roi region({0, 0, 0, 0}, {1, 7, 5, 1});
  CoordinateConv one;
  one.fout_dim = {1, 7, 5, 1};
  // No coordinate yields -1, so an element left unwritten would show up in the comparison.
  std::vector<int32_t> single(35, -1);
  one.ComputeOutput(region, kConvWorkPerThread, "conv", &single);
  EXPECT_EQ(one.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(one.regions.size(), 1u);

  CoordinateConv split;
  split.fout_dim = one.fout_dim;
  std::vector<int32_t> parallel(35, -1);
  split.ComputeOutput(region, 3 * kConvWorkPerThread, "conv", &parallel);
  EXPECT_EQ(parallel, single);
  EXPECT_EQ(split.regions.size(), 3u);
  // The calling thread computes no region itself once the work is split. The number of distinct
  // ids is not checked, as an id may be reused after its thread ends.
  EXPECT_EQ(split.threads.count(std::this_thread::get_id()), 0u);

  CalculateConv plain;
  std::vector<int8_t> out(1);
  EXPECT_DEATH(plain.ComputeOutput(Roi({0, 0, 0, 0}, {1, 1, 1, 1}), 1, "conv", &out),
               "convolution conv has no weights to compute with");
}

}  // namespace
}  // namespace qxdk::conv_kernel
