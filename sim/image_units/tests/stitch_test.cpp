// The stitch unit: the configuration checks with their lines and statuses, the gains, the ramp,
// the blends and their chroma, the mends for address records, and the vector gain copy.
#include "sim/image_units/stitch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {
namespace {

// Drives the stitch unit on small in-memory planes and compares its status, printed text and
// output bytes with fixed expectations. Entry packs one region's configuration words, Planes owns
// the buffers and hands out their addresses, and RunStitch puts both into the parameter record,
// runs the unit and captures its two output streams. StitchGain, RampWeight and GainCopy are also
// called directly, without a configuration. The unit gets raw addresses only, so planes and words
// have to stay alive until the call returns.
constexpr uint32_t kFlags = 0xF7;

// Chroma planes are half the luma size: 8 by 4 pixels need 32 luma and 16 chroma bytes, U and V
// interleaved. The two sources hold different constants, so an output byte shows which source it
// came from.
struct Planes {
  std::vector<uint8_t> s0y, s1y, s0uv, s1uv, dy, duv, alpha, beta;
  explicit Planes(uint32_t w, uint32_t h)
      : s0y(w * h, 200),
        s1y(w * h, 100),
        s0uv(w * h / 2, 60),
        s1uv(w * h / 2, 30),
        dy(w * h, 0),
        duv(w * h / 2, 0),
        alpha(w * h, 255),
        beta(w * h, 255) {}
  // The record holds raw pointers into the vectors, so resizing a vector after this call would
  // leave it stale.
  qxsim_stitch_address_t Addresses() {
    auto a = [](std::vector<uint8_t>& v) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v.data())); };
    return {a(s0y), a(s1y), a(s0uv), a(s1uv), a(dy), a(duv), a(alpha), a(beta)};
  }
};

// One region's sixteen words.
std::vector<uint32_t> Entry(uint32_t mode, uint32_t uv, uint32_t w, uint32_t h, uint32_t dir = 0, uint32_t k = 0,
                            uint32_t s = 0, uint32_t gain0 = 256, uint32_t gain1 = 256) {
  std::vector<uint32_t> e(16, 0);
  // Mode starts at bit 29, the chroma switch at 28, width at 15 and height at 2, with the
  // direction lowest. Mode 3 at 8 by 4 gives 0x60040010.
  e[0] = mode << 29 | uv << 28 | w << 15 | h << 2 | dir;
  e[9] = w << 16 | w;
  e[10] = w << 16 | w;
  e[11] = w << 16 | w;
  e[12] = k << 16 | s;
  // A gain of 256 is a factor of one. Words 14 and 15 carry no flags, so clearing the low byte
  // here leaves the region without a match.
  e[13] = gain0 << 21 | gain1 << 10 | kFlags;
  e[14] = gain0 << 21 | gain1 << 10;
  e[15] = gain0 << 21 | gain1 << 10;
  return e;
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunStitch(std::vector<uint32_t> words, uint32_t roi_num, std::vector<qxsim_stitch_address_t> addresses,
                  uint32_t size = ~0u) {
  qxsim_stitch_param_t param{};
  param.config_word = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(words.data()));
  // All ones asks for the true byte count, 64 for one region. Other sizes, 0 included, pass as
  // given to drive the size checks.
  param.config_size = size == ~0u ? static_cast<uint32_t>(4 * words.size()) : size;
  param.roi_num = roi_num;
  // Records past the table are dropped while roi_num passes uncut, so a test can ask for more
  // regions than there are records.
  for (size_t i = 0; i < addresses.size() && i < QXSIM_STITCH_MAX_ROI; ++i) param.addressMessage[i] = addresses[i];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = qxsimStitch(param);
  const std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

TEST(StitchTest, ConfigurationChecks) {
  Planes p(8, 4);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t roi_num, size;
    int status;
    std::string out, err;
  };
  std::vector<uint32_t> bad_flags = Entry(3, 0, 8, 4);
  bad_flags[13] &= ~0xffu;
  // Mode, chroma and flag errors come after these lines. The size errors come before a region
  // starts, so their cases expect an empty stdout.
  const std::string parsed = "roi 0 start...\nstart parse config word...\nparse completed\n";
  const Case kCases[] = {
      {"size 100", Entry(3, 0, 8, 4), 1, 100, 44, "", "The configuration word is not an integer multiple of 64 !\n"},
      {"size 128 for one region", Entry(3, 0, 8, 4), 1, 128, 44, "",
       "The configuration word is inconsistent with roi_num !\n"},
      {"no regions", {}, 0, 0, 0, "", ""},
      {"mode 4", Entry(4, 0, 8, 4), 1, 64, 14, parsed, "mode error !\n"},
      {"uv_en with width 7", Entry(3, 1, 7, 4), 1, 64, 14, parsed,
       "The uv_en field is inconsistent with roi_h, roi_w !\n"},
      {"no flag matches", bad_flags, 1, 64, 44, parsed, "flag error !\n"},
      {"a gain copy", Entry(3, 0, 8, 4), 1, 64, 0, parsed + "start stitch image...\nstitch completed\n", ""},
  };
  for (const auto& c : kCases) {
    const Outcome o = RunStitch(c.words, c.roi_num, {p.Addresses()}, c.size);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
  // One matching flag is enough.
  std::vector<uint32_t> u_flag = Entry(3, 0, 8, 4);
  u_flag[13] &= ~0xffu;
  u_flag[14] |= 0x28;
  EXPECT_EQ(RunStitch(u_flag, 1, {p.Addresses()}).status, 0);
}

TEST(StitchTest, AddressMends) {
  Planes p(8, 4);
  std::vector<uint32_t> two = Entry(3, 0, 8, 4);
  std::vector<uint32_t> second = Entry(1, 0, 8, 4);
  two.insert(two.end(), second.begin(), second.end());
  qxsim_stitch_address_t missing_alpha = p.Addresses();
  // The second region uses mode 1, and its missing alpha plane has to be reported, unlike in the
  // mode 3 region before it.
  missing_alpha.alpha_address = 0;
  const Outcome o = RunStitch(two, 2, {p.Addresses(), missing_alpha});
  EXPECT_EQ(o.status, 44);
  EXPECT_EQ(o.err, "address error !\n");
  EXPECT_EQ(p.dy[0], 200);  // the first region kept its output
  // The 65 × 16 words match roi_num, so the size checks pass and the limit on address records is
  // what fails.
  std::vector<uint32_t> many(16 * 65, 0);
  const Outcome over = RunStitch(many, 65, {});
  EXPECT_EQ(over.status, 44);
  EXPECT_EQ(over.err, "roi_num exceeds the address records !\n");
  EXPECT_EQ(over.out, "");
}

TEST(StitchTest, GainsRampAndBlends) {
  EXPECT_EQ(StitchGain(77, 256), 77);
  EXPECT_EQ(StitchGain(100, 512), 200);
  EXPECT_EQ(StitchGain(200, 512), 255);
  EXPECT_EQ(RampWeight(-4, 4, 4096), 0);
  // With K = 4 and S = 4096 each step from 128 is worth 32: −1 gives 96, and 4 would give 256 but
  // is held at 255.
  EXPECT_EQ(RampWeight(-1, 4, 4096), 96);
  EXPECT_EQ(RampWeight(0, 4, 4096), 128);
  EXPECT_EQ(RampWeight(4, 4, 4096), 255);
  EXPECT_EQ(RampWeight(-9, 8, 4096), 0);  // K × S above 16384: no negative weight
  EXPECT_EQ(RampWeight(3, 0, 1), 255);
  EXPECT_EQ(RampWeight(-1, 0, 1), 0);

  // Mode 0 with K = 0, direction 0: i >= j takes source 0 at (255, 0), i < j source 1.
  Planes p(8, 4);
  std::fill(p.s0y.begin(), p.s0y.end(), 255);
  EXPECT_EQ(RunStitch(Entry(0, 1, 8, 4), 1, {p.Addresses()}).status, 0);
  // Full weight is 255, not 256, so a sample of 255 comes out as 65025 >> 8 = 254.
  EXPECT_EQ(p.dy[0 * 8 + 0], 254);
  EXPECT_EQ(p.dy[2 * 8 + 1], 254);
  EXPECT_EQ(p.dy[1 * 8 + 2], (100 * 255) >> 8);
  // Chroma at even rows and columns only: U at column j, V at j + 1 of chroma row i / 2.
  EXPECT_EQ(p.duv[0], (60 * 255) >> 8);
  EXPECT_EQ(p.duv[1], (60 * 255) >> 8);
  EXPECT_EQ(p.duv[2], (30 * 255) >> 8);  // pixel (0, 2) takes source 1
  // Mode 2: alpha = beta = 255, gained samples 200 and 200 clamp at 255.
  Planes q(8, 4);
  std::fill(q.s1y.begin(), q.s1y.end(), 200);
  EXPECT_EQ(RunStitch(Entry(2, 0, 8, 4), 1, {q.Addresses()}).status, 0);
  EXPECT_EQ(q.dy[5], 255);
}

TEST(StitchTest, VectorGainCopyEqualsTheFormula) {
  std::mt19937 random(4);
  for (uint32_t n = 1; n <= 64; ++n) {
    std::vector<uint8_t> src(n), dst(n);
    for (auto& b : src) b = static_cast<uint8_t>(random());
    // Gains stay below 2048, the 11 bits between the two gain fields. Products reach 255 × 2047 =
    // 521985, beyond 16 bits, so a copy that multiplies in 16-bit lanes would fail here.
    const uint32_t gain = random() % 2048;
    GainCopy(src.data(), dst.data(), n, gain);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], std::min<uint32_t>(255, (src[i] * gain) >> 8)) << n;
  }
}

}  // namespace
}  // namespace qxsim_ipu
