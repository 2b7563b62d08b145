// The CPU operators' kernels: softmax, box decoding, suppression against a plain reference, and
// both quantised division layouts with the vector path against the scalar one.
#include "runtime/cpu/cpu_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The last argument chooses the span that sums to 1: set, each row of the last dimension on its
// own; clear, the whole batch element. Five equal inputs must give 1/5 each, and a row of one
// value gives exactly 1.
TEST(SoftmaxTest, RowsInTheSameOrder) {
  const std::vector<float> equal(5, 2.5f);
  std::vector<float> out(5);
  qxrtInternalSoftmax(equal.data(), 1, 1, 1, 5, out.data(), 1);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.2f);
  const float one = 7.0f;
  float single = 0;
  qxrtInternalSoftmax(&one, 1, 1, 1, 1, &single, 1);
  EXPECT_EQ(single, 1.0f);
  // Exactly the float computation in order: the largest value, expf of the differences, their sum.
  const std::vector<float> in = {0.1f, -2.0f, 3.5f, 0.7f, 1.25f, -0.5f};
  out.assign(6, 0);
  qxrtInternalSoftmax(in.data(), 1, 1, 2, 3, out.data(), 1);
  for (int row = 0; row < 2; ++row) {
    const float* v = in.data() + 3 * row;
    const float m = std::max(std::max(v[0], v[1]), v[2]);
    float e[3], s = 0;
    // The sum runs from the first value to the last because float addition depends on its order,
    // and the results below are compared for equality, without a tolerance.
    for (int i = 0; i < 3; ++i) s += (e[i] = expf(v[i] - m));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[3 * row + i], e[i] / s);
  }
  // Over the whole batch element when the flag is clear.
  out.assign(6, 0);
  qxrtInternalSoftmax(in.data(), 1, 1, 2, 3, out.data(), 0);
  // The two modes differ in this total: two rows normalised separately would add up to 2, one
  // shared sum gives 1.
  float total = 0;
  for (float v : out) total += v;
  EXPECT_NEAR(total, 1.0f, 1e-6);
  EXPECT_GT(out[2], out[4]);
}

TEST(DecodeBoxesTest, ZeroDeltasGiveTheAnchorAndClippingHoldsTheImage) {
  const int32_t zero_points[4] = {0, 0, 0, 0};
  const int32_t scales[4] = {1, 1, 1, 1};
  DecodeBoxParams params{zero_points, scales, 16, 16, 100, 200, 0, 0, 0};
  // The table holds the size factors, indexed by delta + 128: entry 128 serves delta 0 and entry
  // 228 delta 100. Factors are relative to x_scale, so the first leaves a size as it is and the
  // second multiplies it by 8.
  std::vector<int32_t> table(256, 0);
  const int32_t x_scale = 1 << 10;
  table[128] = x_scale;
  table[128 + 100] = x_scale * 8;
  // Anchor: height 32, width 64, centred on grid cell (row 2, column 3); unit 1.
  const int32_t anchors[4] = {32, 64, 8, 8};
  const int32_t refs[3] = {2, 3, 0};
  int32_t deltas[4] = {0, 0, 0, 0};
  int32_t out[4];
  qxrtInternalDecodeBoxes(&params, deltas, refs, 1, anchors, nullptr, table.data(), 0, 1, x_scale, 1, out);
  // The centre is (56, 40) and the corners are inclusive, so the half sizes are (64 - 1) / 2 =
  // 31.5 and (32 - 1) / 2 = 15.5. Truncation gives x 24..87 and y 24..55, which spans 64 x 32
  // pixels.
  const int32_t cx = 16 * 3 + 8, cy = 16 * 2 + 8;
  EXPECT_EQ(out[0], cx - 32 + 0);
  EXPECT_EQ(out[2], cx + 31);
  EXPECT_EQ(out[1], cy - 16);
  EXPECT_EQ(out[3], cy + 15);
  // A wide box past the image's right edge is clipped to unit x (width - 1); a negative top to 0.
  int32_t wide[4] = {0, 0, 100, 100};
  qxrtInternalDecodeBoxes(&params, wide, refs, 1, anchors, nullptr, table.data(), 1, 1, x_scale, 1, out);
  EXPECT_EQ(out[2], 199);
  EXPECT_EQ(out[1], 0);
  // From a region of interest, with dequantised deltas written back.
  const int32_t roi[4] = {10, 20, 49, 59};
  const int32_t zp[4] = {5, 5, 5, 5};
  const int32_t sc[4] = {2, 2, 2, 2};
  DecodeBoxParams from_roi{zp, sc, 16, 16, 100, 200, 1, 1, 1};
  // With zero point 5 and scale 2 a stored 5 stands for (5 - 5) x 2 = 0. The call changes the
  // caller's deltas, so the array must be writable and cannot be decoded a second time as
  // quantised input.
  int32_t quantised[4] = {5, 5, 5, 5};
  qxrtInternalDecodeBoxes(&from_roi, quantised, refs, 1, anchors, roi, table.data(), 0, 1, x_scale, 1, out);
  EXPECT_EQ(quantised[0], 0);
  // The region 10..49 x 20..59 has width and height 40 and centre (29, 39): half sizes of 19.5
  // truncate the corners to 9..48 x 19..58.
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 19);
  EXPECT_EQ(out[2], 48);
  EXPECT_EQ(out[3], 58);
}

// The corners are left, top, right, bottom. With a size offset of 1 they are inclusive, so a box
// from 0 to 9 is 10 wide; with 0 it is 9 wide.
struct Box {
  int32_t b[4];
  int32_t score;
  int32_t cls;
};

// The plain quadratic suppression.
std::vector<Box> ReferenceSuppression(const std::vector<Box>& boxes, int32_t offset, int32_t num, int32_t den,
                                      int32_t gap) {
  std::vector<bool> gone(boxes.size(), false);
  std::vector<Box> kept;
  // Sides are widened to 64 bits before the subtraction and the product, so large coordinates
  // cannot overflow the reference.
  auto area = [&](const Box& x) { return (int64_t{x.b[2]} - x.b[0] + offset) * (int64_t{x.b[3]} - x.b[1] + offset); };
  for (size_t i = 0; i < boxes.size(); ++i) {
    // A box that is already suppressed suppresses nothing itself. Each kept box looks only at
    // later ones, so the input must be in descending score order.
    if (gone[i]) continue;
    kept.push_back(boxes[i]);
    for (size_t t = i + 1; t < boxes.size(); ++t) {
      const Box &a = boxes[i], &c = boxes[t];
      if (gone[t] || a.cls != c.cls || int64_t{a.score} - c.score < gap) continue;
      const int64_t l = std::max(a.b[0], c.b[0]), r = std::min(a.b[2], c.b[2]);
      const int64_t tp = std::max(a.b[1], c.b[1]), bt = std::min(a.b[3], c.b[3]);
      if (l > r || tp > bt) continue;
      const int64_t inter = (r - l + offset) * (bt - tp + offset);
      // The test IoU >= num / den is cross-multiplied to stay in integers, and equality
      // suppresses. Intersection 1 and union 2 at 1/2 gives 2 x 1 >= 2 x 1, so the later box goes.
      if (int64_t{den} * inter >= (area(a) + area(c) - inter) * num) gone[t] = true;
    }
  }
  return kept;
}

// Spreads the boxes over the separate arrays the kernel takes and gathers its outputs again. The
// boxes are taken by value and copied into local arrays, so the caller can hand the same list to
// the reference afterwards.
std::vector<Box> RunSuppression(std::vector<Box> boxes, int32_t offset, int32_t num, int32_t den, int32_t gap,
                                std::vector<uint8_t>* keep = nullptr) {
  const int32_t n = static_cast<int32_t>(boxes.size());
  std::vector<int32_t> b(4 * n), scores(n), cls(n), work(3 * n), ob(4 * n), oc(n), os(n);
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(&b[4 * i], boxes[i].b, 16);
    scores[i] = boxes[i].score;
    cls[i] = boxes[i].cls;
  }
  SuppressBoxParams params{work.data(), num, gap};
  // Neither -1 as a count nor 9 as a keep flag is a valid result, so an output the kernel leaves
  // unwritten shows up.
  int32_t count = -1;
  if (keep != nullptr) keep->assign(n, 9);
  EXPECT_EQ(qxrtInternalSuppressBoxes(&params, b.data(), scores.data(), cls.data(), n, offset, den, ob.data(),
                                      oc.data(), os.data(), &count, keep != nullptr ? keep->data() : nullptr),
            qxrtSuccess);
  std::vector<Box> out(count);
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(out[i].b, &ob[4 * i], 16);
    out[i].score = os[i];
    out[i].cls = oc[i];
  }
  return out;
}

// The order counts as well: the same boxes kept in another sequence are not the same result.
bool Same(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(a[i].b, b[i].b, 16) != 0 || a[i].score != b[i].score || a[i].cls != b[i].cls) return false;
  }
  return true;
}

TEST(SuppressBoxesTest, MatchesTheQuadraticReferenceAlsoWhenItCompacts) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    // The list grows from 20 to 605 boxes, so both short and long inputs are covered; the fixed
    // seed repeats the same boxes in each run.
    const int n = 20 + round * 15;
    std::vector<Box> boxes(n);
    for (int i = 0; i < n; ++i) {
      // Crowded boxes of few classes, so that many are suppressed and the arrays compact.
      const int32_t x = static_cast<int32_t>(random() % 60), y = static_cast<int32_t>(random() % 60);
      // Scores step down by 3 per box with a jitter of at most 2, so neighbours differ by at least
      // 1 and the list is strictly descending, as the suppression needs.
      boxes[i] = Box{{x, y, x + 20 + static_cast<int32_t>(random() % 20), y + 20 + static_cast<int32_t>(random() % 20)},
                     static_cast<int32_t>(10000 - i * 3 - random() % 3),
                     static_cast<int32_t>(random() % 3)};
    }
    const int32_t gap = round % 2;
    EXPECT_TRUE(Same(RunSuppression(boxes, 1, 1, 2, gap), ReferenceSuppression(boxes, 1, 1, 2, gap))) << round;
  }
}

TEST(SuppressBoxesTest, ThresholdClassesGapAndTouchingColumns) {
  // IoU exactly 1/2: boxes of 2 x 1 and 1 x 1 pixels (offset 1) sharing one pixel.
  const std::vector<Box> at_threshold = {{{0, 0, 1, 0}, 10, 0}, {{1, 0, 1, 0}, 9, 0}};
  EXPECT_EQ(RunSuppression(at_threshold, 1, 1, 2, 0).size(), 1u);
  std::vector<Box> other_class = at_threshold;
  other_class[1].cls = 1;
  EXPECT_EQ(RunSuppression(other_class, 1, 1, 2, 0).size(), 2u);
  // Equal scores with a gap of 1 keep both.
  std::vector<Box> equal = {{{0, 0, 9, 9}, 5, 0}, {{0, 0, 9, 9}, 5, 0}};
  EXPECT_EQ(RunSuppression(equal, 1, 1, 2, 1).size(), 2u);
  EXPECT_EQ(RunSuppression(equal, 1, 1, 2, 0).size(), 1u);
  // Touching in one column overlaps by one column with offset 1, not at all with offset 0.
  std::vector<Box> touching = {{{0, 0, 4, 9}, 5, 0}, {{4, 0, 8, 9}, 4, 0}};
  // Each area is 5 x 10 = 50 and the shared column is 1 x 10 = 10, so the union is 90. At a
  // threshold of 1/10, 10 x 10 >= 90 suppresses the second box.
  std::vector<uint8_t> keep;
  EXPECT_EQ(RunSuppression(touching, 1, 1, 10, 0, &keep).size(), 1u);
  EXPECT_EQ(keep, std::vector<uint8_t>({1, 0}));
  // The count starts at 5 so that the 0 expected below must have been written by the call, even
  // though it returns an error.
  int32_t count = 5;
  SuppressBoxParams params{nullptr, 1, 0};
  EXPECT_EQ(qxrtInternalSuppressBoxes(&params, nullptr, nullptr, nullptr, 0, 1, 2, nullptr, nullptr, nullptr, &count,
                                      nullptr),
            qxrtErrorInvalidConfig);
  EXPECT_EQ(count, 0);
}

// ---- Quantised division ----

struct DivisionCase {
  FeatureInfo num{};
  FeatureInfo den{};
  std::vector<int8_t> x;
  std::vector<int32_t> s;
};

// Builds a numerator of c channels padded to a multiple of 8, and a denominator with one value per
// pixel. For c = 3 a pixel takes 8 bytes, so channel 1 of pixel 1 is x[8 + 1].
DivisionCase MakeCase(uint32_t c, uint32_t num_layout, uint32_t den_layout, uint32_t h = 2, uint32_t w = 3) {
  DivisionCase k;
  const uint32_t aligned_c = (c + 7) / 8 * 8;
  k.num.layout = num_layout;
  k.den.layout = den_layout;
  const uint32_t dims[4] = {1, h, w, c};
  for (int a = 0; a < 4; ++a) k.num.valid_dims[a] = k.den.valid_dims[a] = dims[a];
  k.num.aligned_dims[0] = 1;
  k.num.aligned_dims[1] = h;
  k.num.aligned_dims[2] = w;
  k.num.aligned_dims[3] = aligned_c;
  k.den.aligned_dims[0] = 1;
  k.den.aligned_dims[1] = h;
  k.den.aligned_dims[2] = w;
  k.den.aligned_dims[3] = 1;
  // The loop above gave both operands c channels; the denominator is cut back to one here, so this
  // must come after it.
  k.den.valid_dims[3] = 1;
  k.x.resize(h * w * aligned_c);
  // The values cover -127 to 127, padding bytes included, so reading a padding byte as a channel
  // usually changes the result.
  for (size_t i = 0; i < k.x.size(); ++i) k.x[i] = static_cast<int8_t>(i * 37 % 255 - 127);
  k.s.resize(h * w);
  // Denominators run 3, 8, 13 and so on and are never 0, so the divisions stay finite.
  for (size_t i = 0; i < k.s.size(); ++i) k.s[i] = static_cast<int32_t>(3 + 5 * i);
  return k;
}

TEST(QuantDivisionTest, NativeLayoutWithShiftsAndOffsets) {
  DivisionCase k = MakeCase(3, 0, 0);
  std::vector<float> out(2 * 3 * 3);
  ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 0}, {&k.den, k.s.data(), 0}, 0, 0, out.data()), qxrtSuccess);
  // The output is packed to the valid channels, unlike the input: index 4 is pixel 1, channel 1,
  // read from x[9] = -49 over s[1] = 8.
  EXPECT_EQ(out[4], static_cast<float>(k.x[8 + 1]) / static_cast<float>(k.s[1]));
  // Shift 2 and -1 with d and e: (x + e) / 4 over (2 S + d / 4).
  ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 2}, {&k.den, k.s.data(), -1}, 8, 3, out.data()), qxrtSuccess);
  // With x[9] = -49 and s[1] = 8 this is (-49 + 3) / 4 = -11.5 over 8 x 2 + 2 = 18. The offset d
  // is scaled by the numerator's shift, not by the denominator's.
  EXPECT_EQ(out[4], (static_cast<float>(k.x[9] + 3) * 0.25f) / (static_cast<float>(k.s[1]) * 2.0f + 2.0f));
  // A big-endian denominator gives the same results after byte reversal.
  std::vector<int32_t> swapped(k.s);
  for (int32_t& v : swapped) v = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v)));
  k.den.flags = kFeatureBigEndian;
  std::vector<float> again(out.size());
  ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 2}, {&k.den, swapped.data(), -1}, 8, 3, again.data()),
            qxrtSuccess);
  EXPECT_EQ(again, out);
  // The single-channel kernel divides channel 0.
  std::vector<float> single(6);
  // The flag must be cleared before k.s is used again, because only `swapped` holds reversed
  // bytes.
  k.den.flags = 0;
  ASSERT_EQ(QuantDivideSingleChannel({&k.num, k.x.data(), 0}, {&k.den, k.s.data(), 0}, 0, 0, single.data()),
            qxrtSuccess);
  EXPECT_EQ(single[1], static_cast<float>(k.x[8]) / static_cast<float>(k.s[1]));
}

TEST(QuantDivisionTest, BlockedLayoutsReadTheirPositions) {
  // C = 5 in NHCW_8W4C: channel 4 of pixel w lies 4 W0' + 4 w bytes into its row, channel 3 at 4 w + 3.
  DivisionCase k = MakeCase(5, LAYOUT_NHCW_8W4C, LAYOUT_NCHW_8C, 1, 8);
  std::vector<float> out(8 * 5);
  ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 0}, {&k.den, k.s.data(), 0}, 0, 0, out.data()), qxrtSuccess);
  // For pixel 2, channel 4 is at 4 x 8 + 4 x 2 = 40 and channel 3 at 4 x 2 + 3 = 11. The output is
  // still pixel by pixel with five channels each, so these land at 14 and 13.
  const uint32_t w = 2;
  EXPECT_EQ(out[w * 5 + 4], static_cast<float>(k.x[4 * 8 + 4 * w]) / static_cast<float>(k.s[w]));
  EXPECT_EQ(out[w * 5 + 3], static_cast<float>(k.x[4 * w + 3]) / static_cast<float>(k.s[w]));
  DivisionCase single = MakeCase(2, LAYOUT_NHWC_32W2C, LAYOUT_NCHW_8C);
  std::vector<float> one(6);
  EXPECT_EQ(
      QuantDivideSingleChannel({&single.num, single.x.data(), 0}, {&single.den, single.s.data(), 0}, 0, 0, one.data()),
      qxrtSuccess);
}

TEST(QuantDivisionTest, MismatchedShapesAndLayoutsAreRefused) {
  DivisionCase k = MakeCase(3, 0, 0);
  std::vector<float> out(64);
  // Only the valid widths disagree, 8 against 7; the layouts still match, so the refusal comes
  // from the shapes.
  k.den.valid_dims[2] = 8;
  k.num.valid_dims[2] = 7;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 0}, {&k.den, k.s.data(), 0}, 0, 0, out.data()),
            qxrtErrorIllegalCPUOperator);
  // Here the shapes agree and the layouts do not: a blocked numerator with a native denominator is
  // refused by both kernels.
  DivisionCase blocked = MakeCase(3, LAYOUT_NHCW_8W4C, 0);
  EXPECT_EQ(QuantDivideMultiChannel({&blocked.num, blocked.x.data(), 0}, {&blocked.den, blocked.s.data(), 0}, 0, 0,
                                    out.data()),
            qxrtErrorIllegalCPUOperator);
  EXPECT_EQ(QuantDivideSingleChannel({&blocked.num, blocked.x.data(), 0}, {&blocked.den, blocked.s.data(), 0}, 0, 0,
                                     out.data()),
            qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
}

TEST(QuantDivisionTest, VectorPathEqualsScalarPath) {
  // 32 channels divide evenly into the usual vector widths, while 19 and 45 leave a tail. Their
  // padded widths of 24 and 48 also require the padding to be skipped between pixels.
  for (uint32_t c : {19u, 32u, 45u}) {
    DivisionCase k = MakeCase(c, 0, 0, 3, 5);
    std::vector<float> vector(3 * 5 * c), scalar(3 * 5 * c);
    ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 3}, {&k.den, k.s.data(), -2}, 7, -4, vector.data(), true),
              qxrtSuccess);
    ASSERT_EQ(QuantDivideMultiChannel({&k.num, k.x.data(), 3}, {&k.den, k.s.data(), -2}, 7, -4, scalar.data(), false),
              qxrtSuccess);
    // The bytes are compared, so the two paths must agree to the last bit, not just within a
    // tolerance.
    EXPECT_EQ(std::memcmp(vector.data(), scalar.data(), vector.size() * 4), 0) << c;
  }
}

}  // namespace
}  // namespace qxdk
