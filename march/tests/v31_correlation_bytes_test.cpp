// The copies of the second generation's correlation lowering on the SRAM byte model: the moves of
// the second image into its buffer and the window sum's plane copies, on random small shapes,
// against plain reference loops. The correlations and the channel sum themselves are arithmetic
// the model does not carry out: their outputs are written with random values where they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using testing::ForEachCoord;

struct March {
  const char* code;
  uint32_t march;
};
const March kMarches[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}, {"V3S", kMarchV3S}};

const V31Config& Config(uint32_t march) {
  static const std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  static const std::unique_ptr<MarchConfig> v3e = MakeMarchConfig(kMarchV3E);
  static const std::unique_ptr<MarchConfig> v3s = MakeMarchConfig(kMarchV3S);
  const MarchConfig& m = march == kMarchV31 ? *v31 : march == kMarchV3E ? *v3e : *v3s;
  return dynamic_cast<const V31Config&>(m);
}

uint32_t Uniform(std::mt19937& rng, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

std::vector<int64_t> RandomValues(std::mt19937& rng, size_t count, int64_t low, int64_t high) {
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = std::uniform_int_distribution<int64_t>(low, high)(rng);
  return values;
}

Roi Whole(const Tensor& t) { return Roi(T4<int32_t>(0, 0, 0, 0), t.GetRealDim()); }

bool Contains(const Roi& region, const T4<int32_t>& x) {
  const T4<int32_t> end = region.OuterEndCoord();
  for (uint32_t d = 0; d < 4; ++d) {
    if (x.dim(d) < region.coord.dim(d) || x.dim(d) >= end.dim(d)) return false;
  }
  return true;
}

// The bytes a tensor's written region takes, added to `allowed`.
void Allow(const testing::SramModel& model, const Tensor& tensor, const Roi& own_region, std::set<uint64_t>* allowed) {
  const std::vector<uint64_t> addresses = model.RegionAddresses(tensor, own_region);
  allowed->insert(addresses.begin(), addresses.end());
}

void ExpectChangedOnlyIn(const testing::SramModel& model, const std::vector<uint8_t>& before,
                         const std::set<uint64_t>& allowed, const std::string& where) {
  size_t outside = 0;
  for (uint64_t address : model.ChangedSince(before)) outside += allowed.count(address) == 0 ? 1 : 0;
  EXPECT_EQ(outside, 0u) << where << ": bytes changed outside the written regions";
}

// A correlation in its hardware form over placed tensors: first image `a` (not in SRAM), second
// image `b`, and the buffers of the roles 1 (the second image's copy) to 5.
struct PlacedCorrelation {
  std::shared_ptr<Tensor> a;
  std::shared_ptr<Tensor> b;
  std::shared_ptr<Tensor> out;
  std::vector<std::shared_ptr<Tensor>> buffers;  // role r at r - 1
  std::shared_ptr<CorrelationInst> corr;
};

struct Geometry {
  uint32_t kernel;
  uint32_t half;  // displacements per side: the output has (2 half + 1)^2 channels
  uint32_t stride2;
  T4<uint32_t> image;   // of both images
  T4<uint32_t> output;  // of the correlation
  Roi written;
  uint32_t image_layout;
  uint32_t output_layout;
};

PlacedCorrelation Place(const V31Config& config, testing::SramModel& model, const Geometry& geo) {
  PlacedCorrelation p;
  p.a = march_test::MakeFeature("a", geo.image);
  p.a->SetShift(2);
  p.b = testing::MakeSramTensor("b", geo.image, geo.image_layout);
  p.b->SetShift(3);
  model.Place(*p.b);
  p.out = testing::MakeSramTensor("out", geo.output, geo.output_layout, ELEMENT_TYPE_INT16);
  p.out->SetShift(1);
  model.Place(*p.out);
  CorrelationParams params;
  params.kernel_size = static_cast<int32_t>(geo.kernel);
  params.max_displacement = static_cast<int32_t>(geo.half * geo.stride2);
  params.stride1 = 1;
  params.stride2 = static_cast<int32_t>(geo.stride2);
  params.pad_size = params.max_displacement;
  params.is_multiply = 1;
  p.corr = MakeCorrelationInst("corr", p.a, p.b, p.out, params);
  p.corr->mode = 2;
  p.corr->SetOutputWrittenRoi(geo.written);
  // The buffers as the correlation preparation makes them, for the whole output.
  const uint32_t k = geo.kernel;
  const T4<uint32_t> o = geo.output;
  const uint32_t all_w = config.GetLayoutBySeries(V31Config::L_ALL_W, 16);
  const uint32_t blocked = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 16);
  struct Buffer {
    T4<uint32_t> dims;
    uint32_t layout;
    uint32_t element_type;
  };
  std::vector<Buffer> buffers = {{geo.image, geo.image_layout, ELEMENT_TYPE_INT8}};
  if (k > 1) {
    buffers.push_back({{1, o.h + k - 1, o.w + k - 1, 1}, all_w, ELEMENT_TYPE_INT16});
    buffers.push_back({{1, o.h, o.w, 1}, blocked, ELEMENT_TYPE_INT16});
    buffers.push_back({{1, o.h, o.w, k * k}, all_w, ELEMENT_TYPE_INT16});
    buffers.push_back({{1, o.h + k - 1, o.w + k - 1, 1}, blocked, ELEMENT_TYPE_INT16});
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    auto buffer = testing::MakeSramTensor("corr_BUFFER_" + std::to_string(i + 1), buffers[i].dims, buffers[i].layout,
                                          buffers[i].element_type);
    model.Place(*buffer);
    p.corr->aux_slot_map[static_cast<uint8_t>(i + 1)] = static_cast<uint8_t>(p.corr->inputs.size());
    p.corr->inputs.push_back(buffer);
    p.buffers.push_back(buffer);
  }
  return p;
}

// Kernel 1: every single-channel correlation, when it runs, finds the part of the second image it
// reads in its view of the buffer, although each group moved the buffered columns first; nothing
// but the buffer is written, and each move writes its own region only.
TEST(V31CorrelationBytesTest, EachCorrelationFindsItsPartOfTheSecondImageInTheBuffer) {
  std::mt19937 rng(75);
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.march);
    for (int round = 0; round < 8; ++round) {
      // The all-W layout the correlation's images take, and the blocked one of its strided form,
      // in whose 16-column blocks the moves must shift whole blocks.
      const bool blocked = round % 2 == 1;
      Geometry geo;
      geo.kernel = 1;
      geo.half = Uniform(rng, 1, 2);
      geo.stride2 = Uniform(rng, 4, 20);
      const uint32_t d = geo.half * geo.stride2;
      const uint32_t side = 2 * geo.half + 1;
      const uint32_t c = Uniform(rng, 1, 6);
      T4<uint32_t> size;
      T4<int32_t> at;
      if (blocked) {
        // All channels from a block-aligned column and an even row, so that the buffered views
        // start at whole blocks.
        size = {1, Uniform(rng, 1, 4), Uniform(rng, 1, 12), side * side};
        at = {0, 2 * static_cast<int32_t>(Uniform(rng, 0, 1)), 16 * static_cast<int32_t>(Uniform(rng, 0, 2)), 0};
      } else {
        const uint32_t first = Uniform(rng, 0, side * side - 1);
        size = {1, Uniform(rng, 1, 3), Uniform(rng, 1, 12), Uniform(rng, 1, side * side - first)};
        at = {0, static_cast<int32_t>(Uniform(rng, 0, 2)), static_cast<int32_t>(Uniform(rng, 0, 12)),
              static_cast<int32_t>(first)};
      }
      geo.written = Roi(at, size);
      geo.output = {1, static_cast<uint32_t>(at.h) + size.h, static_cast<uint32_t>(at.w) + size.w, side * side};
      geo.image = {1, geo.output.h + 2 * d, geo.output.w + 2 * d, c};
      geo.image_layout = config.GetLayoutBySeries(blocked ? V31Config::L_2H_16W_8C : V31Config::L_ALL_W, 8);
      geo.output_layout = config.GetLayoutBySeries(V31Config::L_ALL_W, 16);
      const std::string where = std::string(m.code) + " round " + std::to_string(round) + " written " +
                                at.ToString(true) + " + " + size.ToString(true) + " displacement " +
                                std::to_string(geo.half) + " x " + std::to_string(geo.stride2);

      testing::SramModel model(config, 0x5a);
      PlacedCorrelation p = Place(config, model, geo);
      const std::vector<int64_t> b_values = RandomValues(rng, geo.image.reduceMultiply(), -128, 127);
      model.Write(*p.b, b_values);
      const std::vector<uint8_t> start = model.bytes();
      std::set<uint64_t> allowed;
      const InstList insts = V31Config::TransformCorrelation(config, p.corr);
      size_t correlations = 0;
      for (const auto& inst : insts) {
        if (const auto* single = dynamic_cast<const CorrelationInst*>(inst.get())) {
          ++correlations;
          const Roi read = single->InferInputRoisBackward({single->GetOutputWrittenRoi()}).at(1);
          const Tensor& view = *single->inputs.at(1);
          const std::vector<int64_t> got = model.Read(view, view.RoiFromParent(read));
          std::vector<int64_t> want;
          ForEachCoord(read,
                       [&](const T4<int32_t>& x) { want.push_back(b_values[testing::ElementIndex(geo.image, x)]); });
          EXPECT_EQ(got, want) << where << ": " << single->name;
          continue;
        }
        const std::vector<uint8_t> before = model.bytes();
        model.Run(*inst);
        const Tensor& out = *inst->OutputAt();
        std::set<uint64_t> own;
        Allow(model, out, out.RoiFromParent(inst->GetOutputWrittenRoi()), &own);
        ExpectChangedOnlyIn(model, before, own, where + " " + inst->name);
        allowed.insert(own.begin(), own.end());
      }
      EXPECT_EQ(correlations, size.c) << where;
      EXPECT_EQ(model.Read(*p.b), b_values) << where;
      ExpectChangedOnlyIn(model, start, allowed, where);
    }
  }
}

// Kernels above 1: the window that a correlation writes, seen by the copy into buffer 5, is cut
// into its k x k planes, each of which lands in its own channel of buffer 4; the channel sum's
// result lands in its channel of the output's written region and nowhere else.
TEST(V31CorrelationBytesTest, WindowPlanesAndSumsLandWhereTheReferenceLoopPutsThem) {
  std::mt19937 rng(76);
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.march);
    for (int round = 0; round < 4; ++round) {
      Geometry geo;
      geo.kernel = round % 2 == 0 ? 3 : 2;
      geo.half = 1;
      geo.stride2 = 1;
      const uint32_t k = geo.kernel;
      geo.output = {1, Uniform(rng, 2, 5), Uniform(rng, 2, 7), 9};
      const T4<uint32_t> size(1, Uniform(rng, 1, geo.output.h), Uniform(rng, 1, geo.output.w), Uniform(rng, 1, 9));
      // From column 0: the window copy reads the correlation's window through a root of its own,
      // whose first element starts its layout block, as the window's view then does too.
      const T4<int32_t> at(0, static_cast<int32_t>(Uniform(rng, 0, geo.output.h - size.h)), 0,
                           static_cast<int32_t>(Uniform(rng, 0, 9 - size.c)));
      geo.written = Roi(at, size);
      geo.image = {1, geo.output.h + k - 1 + 2, geo.output.w + k - 1 + 2, Uniform(rng, 1, 4)};
      geo.image_layout = config.GetLayoutBySeries(V31Config::L_ALL_W, 8);
      geo.output_layout = config.GetLayoutBySeries(V31Config::L_ALL_W, 16);
      const std::string where = std::string(m.code) + " round " + std::to_string(round) + " kernel " +
                                std::to_string(k) + " written " + at.ToString(true) + " + " + size.ToString(true);

      testing::SramModel model(config, 0x5a);
      PlacedCorrelation p = Place(config, model, geo);
      model.Write(*p.b, RandomValues(rng, geo.image.reduceMultiply(), -128, 127));
      const std::vector<int64_t> out_before = RandomValues(rng, geo.output.reduceMultiply(), -32768, 32767);
      model.Write(*p.out, out_before);
      const std::vector<uint8_t> start = model.bytes();
      std::set<uint64_t> allowed;
      const InstList insts = V31Config::TransformCorrelation(config, p.corr);

      const T4<uint32_t> plane(1, size.h, size.w, 1);
      std::vector<int64_t> window;  // of the correlation that ran last
      std::vector<std::vector<int64_t>> sums;
      for (const auto& inst : insts) {
        const Tensor& out = *inst->OutputAt();
        if (inst->GetType() == CORRELATION) {
          window = RandomValues(rng, out.GetRealDim().reduceMultiply(), -32768, 32767);
          model.Write(out, window);
          Allow(model, out, Whole(out), &allowed);
          continue;
        }
        if (inst->GetType() == CHANNELSUM) {
          // Buffer 4 holds plane (a, b) of the window in channel a x k + b.
          const Tensor& stack = *inst->InputAt(0);
          ASSERT_EQ(stack.GetRealDim(), T4<uint32_t>(1, size.h, size.w, k * k)) << where;
          const std::vector<int64_t> got = model.Read(stack);
          std::vector<int64_t> want;
          const T4<uint32_t> window_dims(1, size.h + k - 1, size.w + k - 1, 1);
          ForEachCoord(Whole(stack), [&](const T4<int32_t>& x) {
            const auto a = x.c / static_cast<int32_t>(k);
            const auto b = x.c % static_cast<int32_t>(k);
            want.push_back(window[testing::ElementIndex(window_dims, {0, x.h + a, x.w + b, 0})]);
          });
          EXPECT_EQ(got, want) << where << ": planes of channel " << sums.size();
          sums.push_back(RandomValues(rng, plane.reduceMultiply(), -32768, 32767));
          model.Write(out, sums.back());
          Allow(model, out, Whole(out), &allowed);
          continue;
        }
        if (inst->GetType() == REORDER) {
          // A reorder keeps every value; the model does not lay out the reorder itself.
          const Tensor& in = *inst->InputAt(0);
          ASSERT_EQ(in.GetRealDim(), out.GetRealDim()) << where << ": " << inst->name;
          ASSERT_EQ(inst->GetOutputWrittenRoi(), Whole(out)) << where << ": " << inst->name;
          model.Write(out, model.Read(in));
        } else {
          model.Run(*inst);
        }
        Allow(model, out, out.RoiFromParent(inst->GetOutputWrittenRoi()), &allowed);
      }
      ASSERT_EQ(sums.size(), size.c) << where;

      // Channel c0 + i of the written region holds sum i; every other output element is kept.
      const std::vector<int64_t> got = model.Read(*p.out);
      size_t wrong = 0;
      ForEachCoord(Whole(*p.out), [&](const T4<int32_t>& x) {
        const size_t index = testing::ElementIndex(geo.output, x);
        int64_t want = out_before[index];
        if (Contains(geo.written, x)) {
          want = sums[static_cast<size_t>(x.c - at.c)][testing::ElementIndex(plane, {0, x.h - at.h, x.w - at.w, 0})];
        }
        if (got[index] != want && ++wrong <= 3) ADD_FAILURE() << where << ": output element " << x.ToString(true);
      });
      EXPECT_EQ(wrong, 0u) << where;
      ExpectChangedOnlyIn(model, start, allowed, where);
    }
  }
}

}  // namespace
}  // namespace qxdk
