// The pooling both first-generation chips decode alike: output extents by kernel and padding, the
// average's multiplier, the output layout's alignment and the places read from the settings, for
// the instruction classes of both chips.
#include "sim/q7_pooling.h"

#include <gtest/gtest.h>

#include <memory>

#include "isa/q7/q7_instructions.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

struct Case {
  const char* name;
  // The kernel's side less 2: code 0 is 2x2 and code 1 is 3x3.
  uint32_t kernel_code;
  uint32_t pad_left;
  uint32_t pad_top;
  uint32_t mode;  // 0 maximum, 1 average
  uint32_t height;
  uint32_t width;
  uint32_t out_height;
  uint32_t out_width;
  // Matches 512 divided by the kernel's area and rounded down: 512 / 4 = 128 and 512 / 9 = 56.
  int16_t multiplier;
};

// The extents fit a stride of 2 with the padding on both ends: (extent + 2 * pad - kernel) / 2,
// rounded down, plus 1. For 7 columns, a 3x3 kernel and padding 1 that is 6 / 2 + 1 = 4; for 5
// rows without padding it is 2 / 2 + 1 = 2.
const Case kCases[] = {
    {"2x2 of an even extent", 0, 0, 0, 0, 6, 8, 3, 4, 128},
    {"2x2 drops an odd last row and column", 0, 0, 0, 1, 5, 7, 2, 3, 128},
    {"3x3 padded left keeps an odd last column", 1, 1, 0, 1, 5, 7, 2, 4, 56},
    {"3x3 padded on both sides", 1, 1, 1, 0, 5, 7, 3, 4, 56},
    {"3x3 padded on both sides, even extent", 1, 1, 1, 1, 4, 6, 2, 3, 56},
};

template <class Pooling, class Addr, class Feature>
void CheckCases() {
  for (const Case& c : kCases) {
    // Input at group 2 (2 groups, offset 1, row 3); output at group 9 (1 group, offset 0, row 5).
    const auto addr = With<Addr>({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 9}, {5, 5}, {6, 2}, {7, 3}});
    // Height and width are stored less one. The strides 6 and 7 differ from the 12 and 11 of the
    // pooling instruction, so a stride read from the wrong instruction shows.
    const auto shape = With<Feature>({{0, 6}, {1, 7}, {2, c.height - 1}, {3, c.width - 1}, {4, 2}});
    const auto inst =
        With<Pooling>({{0, c.pad_left}, {1, c.pad_top}, {2, 11}, {3, 12}, {4, 1}, {5, c.mode}, {6, c.kernel_code}});
    const Q7PoolingJob job = DecodeQ7Pooling(*inst, *addr, *shape);
    EXPECT_EQ(job.data.fin_dim, T4<uint32_t>(1, c.height, c.width, 12)) << c.name;
    // Widths of 6, 7 and 8 all round up to the 8 of an input block.
    EXPECT_EQ(job.data.fin_aligned_dim, T4<uint32_t>(1, c.height, 8, 12)) << c.name;
    EXPECT_EQ(job.data.fout_dim, T4<uint32_t>(1, c.out_height, c.out_width, 12)) << c.name;
    // Width 3 or 4 and 12 channels both round up to 16; the height is left as it is.
    EXPECT_EQ(job.data.fout_aligned_dim, T4<uint32_t>(1, c.out_height, 16, 16)) << c.name;
    EXPECT_EQ(job.data.kernel_h, c.kernel_code + 2) << c.name;
    EXPECT_EQ(job.data.kernel_w, c.kernel_code + 2) << c.name;
    EXPECT_EQ(job.data.pad_top, c.pad_top) << c.name;
    EXPECT_EQ(job.data.pad_left, c.pad_left) << c.name;
    EXPECT_EQ(job.data.is_max, c.mode == 0) << c.name;
    EXPECT_EQ(job.data.enable_requant, c.mode != 0) << c.name;
    // -128 is the lowest int8 value, so a padded place cannot beat a real one in a maximum; an
    // average pads with 0.
    EXPECT_EQ(job.data.pad_value, c.mode == 0 ? -128 : 0) << c.name;
    // Stops here unless there is exactly one multiplier, since the next line reads the first
    // entry. The return leaves CheckCases, so later cases are skipped.
    ASSERT_EQ(job.data.multiplier.size(), 1u) << c.name;
    EXPECT_EQ(job.data.multiplier[0], c.multiplier) << c.name;
    EXPECT_EQ(job.out_layout, static_cast<uint32_t>(LAYOUT_NHCW_16W16C)) << c.name;

    EXPECT_EQ(job.in.layout, static_cast<uint32_t>(LAYOUT_NHCW_8W4C)) << c.name;
    EXPECT_EQ(job.in.start_group, 2u) << c.name;
    EXPECT_EQ(job.in.group_count, 2u) << c.name;
    EXPECT_EQ(job.in.block_offset, 1u) << c.name;
    EXPECT_EQ(job.in.row, 3u) << c.name;
    EXPECT_EQ(job.in.group_stride, 6u) << c.name;
    EXPECT_EQ(job.in.row_stride, 7u) << c.name;
    EXPECT_EQ(job.out.aligned, job.data.fout_aligned_dim) << c.name;
    EXPECT_EQ(job.out.start_group, 9u) << c.name;
    EXPECT_EQ(job.out.group_count, 1u) << c.name;
    EXPECT_EQ(job.out.block_offset, 0u) << c.name;
    EXPECT_EQ(job.out.row, 5u) << c.name;
    EXPECT_EQ(job.out.group_stride, 12u) << c.name;
    EXPECT_EQ(job.out.row_stride, 11u) << c.name;
  }
}

TEST(Q7PoolingDecodeTest, FirstChip) { CheckCases<isa::Q7Pooling, isa::Q7SetFeatureAddr, isa::Q7SetFeature>(); }

TEST(Q7PoolingDecodeTest, SecondRevision) { CheckCases<isa::Q7APooling, isa::Q7ASetFeatureAddr, isa::Q7ASetFeature>(); }

}  // namespace
}  // namespace qxdk
