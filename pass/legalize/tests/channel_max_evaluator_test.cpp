// The first-generation channel-max rewrites compute what the channel maximum they replace
// computes: a small int64 evaluator of the instructions they emit (1x1 convolution, channel
// maximum and its post-process, fold, reshape, split and concat) runs both graphs on random int8
// data.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/pool_insts.h"
#include "pass/legalize/channel_max_preprocess.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// NHWC values of one tensor.
struct Buffer {
  T4<uint32_t> d;
  std::vector<int64_t> v;
  // Channels vary fastest, then w, h and n. With dimensions (1, 2, 3, 4), at(0, 1, 2, 3) is ((0 *
  // 2 + 1) * 3 + 2) * 4 + 3 = 23, the last of 24 values.
  int64_t& at(uint32_t n, uint32_t h, uint32_t w, uint32_t c) { return v[((n * d.h + h) * d.w + w) * d.c + c]; }
  int64_t at(uint32_t n, uint32_t h, uint32_t w, uint32_t c) const { return v[((n * d.h + h) * d.w + w) * d.c + c]; }
};

Buffer Zeros(const T4<uint32_t>& d) { return {d, std::vector<int64_t>(d.reduceMultiply(), 0)}; }

// Interprets an instruction list on plain integers. Values are kept per tensor address: the
// graph's inputs are put in with Set, Run stores a buffer for the outputs of each instruction it
// evaluates, and Get reads the results. An instruction must come after the ones that produce its
// inputs.
class Evaluator {
 public:
  void Set(const Tensor* t, Buffer b) { values_[t] = std::move(b); }
  const Buffer& Get(const Tensor* t) const {
    auto it = values_.find(t);
    if (it == values_.end()) ADD_FAILURE() << "no value for " << t->name;
    return it->second;
  }

  void Run(const std::vector<std::shared_ptr<Inst>>& insts) {
    for (const auto& inst : insts) Step(*inst);
  }

 private:
  void Step(const Inst& inst) {
    switch (inst.GetType()) {
      case CHANNEL_MAX:
        return ChannelMax(static_cast<const ChannelMaxInst&>(inst));
      case CHANNEL_MAX_POST_PROCESS:
        return PostProcess(static_cast<const ChannelMaxPostProcessInst&>(inst));
      case FOLD_ARGMAX_RESULT:
        return Fold(inst);
      case CONV:
        return Conv1x1(inst);
      case CONCAT_SPLIT:
        // Both operations share one instruction type; a single input marks a split, and more than
        // one a concat.
        return inst.inputs.size() == 1 ? Split(inst) : Concat(inst);
      case RESHAPE:
        return Unfold(inst);
      default:
        ADD_FAILURE() << "no evaluation for " << inst.GetTypeName();
    }
  }

  // Per group, the first channel holding the maximum and the maximum.
  void ChannelMax(const ChannelMaxInst& inst) {
    const Buffer& in = Get(inst.inputs[0].get());
    const uint32_t groups = inst.group_number;
    // A channel_per_group of 0 means that the channels divide evenly among the groups.
    const uint32_t per_group = inst.channel_per_group != 0 ? inst.channel_per_group : in.d.c / groups;
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    const uint32_t k = inst.return_choice == ChannelMaxInst::INDEX_AND_VALUE ? 2 : 1;
    ASSERT_EQ(out.d.c, groups * k) << inst.name;
    for (uint32_t n = 0; n < in.d.n; ++n)
      for (uint32_t h = 0; h < in.d.h; ++h)
        for (uint32_t w = 0; w < in.d.w; ++w)
          for (uint32_t g = 0; g < groups; ++g) {
            uint32_t best = g * per_group;
            // The second bound lets the last group be shorter: two groups of 65 over 129 channels
            // cover channels 0 to 64 and 65 to 128.
            for (uint32_t c = best; c < (g + 1) * per_group && c < in.d.c; ++c) {
              // The strict comparison keeps the first channel on a tie. PostProcess follows the
              // same rule, without which the indices of the two graphs could differ although the
              // maxima agree.
              if (in.at(n, h, w, c) > in.at(n, h, w, best)) best = c;
            }
            // The index counts from the start of the group, so PostProcess has to add the group's
            // offset back.
            const int64_t index = best - g * per_group;
            const int64_t value = in.at(n, h, w, best);
            if (inst.return_choice == ChannelMaxInst::INDEX_AND_VALUE) {
              out.at(n, h, w, 2 * g) = index;
              out.at(n, h, w, 2 * g + 1) = value;
            } else {
              out.at(n, h, w, g) = inst.return_choice == ChannelMaxInst::INDEX_ONLY ? index : value;
            }
          }
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Merges the (index, value) pairs of the groups into one pair for the whole pixel. The group
  // count is read from height_divisor, and second_param is the index distance between neighbouring
  // groups.
  void PostProcess(const ChannelMaxPostProcessInst& inst) {
    const Buffer& in = Get(inst.inputs[0].get());
    const uint32_t groups = inst.height_divisor;
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    for (uint32_t n = 0; n < in.d.n; ++n)
      for (uint32_t h = 0; h < in.d.h; ++h)
        for (uint32_t w = 0; w < in.d.w; ++w) {
          uint32_t best = 0;
          for (uint32_t g = 1; g < groups; ++g) {
            if (in.at(n, h, w, 2 * g + 1) > in.at(n, h, w, 2 * best + 1)) best = g;
          }
          // If group 1 wins with local index 3 and second_param is 65, the index over all channels
          // is 1 * 65 + 3 = 68.
          out.at(n, h, w, 0) = best * inst.second_param + in.at(n, h, w, 2 * best);
          out.at(n, h, w, 1) = in.at(n, h, w, 2 * best + 1);
        }
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Column pairs of a two-channel result side by side in the channels; a missing odd column
  // holds the smallest int8.
  void Fold(const Inst& inst) {
    const Buffer& in = Get(inst.inputs[0].get());
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    for (uint32_t n = 0; n < out.d.n; ++n)
      for (uint32_t h = 0; h < out.d.h; ++h)
        for (uint32_t x = 0; x < out.d.w; ++x)
          for (uint32_t c = 0; c < out.d.c; ++c) {
            // With two output channels the columns stay as they are. With four, output column 1
            // takes input columns 2 and 3: channel 3 reads column 2 * 1 + 3 / 2 = 3, channel 3 % 2
            // = 1. For an input of width 5, output column 2 would also need column 5, which does
            // not exist and gets -128, a value that cannot beat any int8.
            const uint32_t w = out.d.c == 2 ? x : 2 * x + c / 2;
            out.at(n, h, x, c) = w < in.d.w ? in.at(n, h, w, c % 2) : -128;
          }
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Accumulates in int64 with no shift, rounding or clipping, so a rewrite matches only if its
  // weights and biases give the exact integers. The bias is read from the third input and needs
  // one entry per output channel.
  void Conv1x1(const Inst& inst) {
    const Buffer& in = Get(inst.inputs[0].get());
    const Tensor& weight = *inst.inputs[1];
    ASSERT_EQ(weight.GetRealDim().h, 1u) << inst.name;
    ASSERT_EQ(weight.GetRealDim().w, 1u) << inst.name;
    const std::vector<int8_t>& wd = weight.GetData<int8_t>();
    const std::vector<int32_t>& bd = inst.inputs[2]->GetData<int32_t>();
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    for (uint32_t n = 0; n < out.d.n; ++n)
      for (uint32_t h = 0; h < out.d.h; ++h)
        for (uint32_t w = 0; w < out.d.w; ++w)
          for (uint32_t k = 0; k < out.d.c; ++k) {
            int64_t sum = bd[k];
            // Weights are stored by output channel first: with 3 input channels, output channel 1
            // and input channel 2 use entry 1 * 3 + 2 = 5.
            for (uint32_t c = 0; c < in.d.c; ++c) sum += int64_t{wd[k * in.d.c + c]} * in.at(n, h, w, c);
            out.at(n, h, w, k) = sum;
          }
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Treats the outputs as consecutive channel ranges that begin at channel 0. Direction and
  // fixed_offset are not consulted, so this models splits along c that list their outputs in
  // order.
  void Split(const Inst& inst) {
    const Buffer& in = Get(inst.inputs[0].get());
    uint32_t first = 0;
    for (const auto& o : inst.outputs) {
      Buffer out = Zeros(o->GetRealDim());
      for (uint32_t n = 0; n < out.d.n; ++n)
        for (uint32_t h = 0; h < out.d.h; ++h)
          for (uint32_t w = 0; w < out.d.w; ++w)
            for (uint32_t c = 0; c < out.d.c; ++c) out.at(n, h, w, c) = in.at(n, h, w, first + c);
      first += out.d.c;
      Set(o.get(), std::move(out));
    }
  }

  // The counterpart of Split: inputs are laid one after another along c, in the order in which the
  // instruction lists them.
  void Concat(const Inst& inst) {
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    uint32_t first = 0;
    for (const auto& i : inst.inputs) {
      const Buffer& in = Get(i.get());
      for (uint32_t n = 0; n < in.d.n; ++n)
        for (uint32_t h = 0; h < in.d.h; ++h)
          for (uint32_t w = 0; w < in.d.w; ++w)
            for (uint32_t c = 0; c < in.d.c; ++c) out.at(n, h, w, first + c) = in.at(n, h, w, c);
      first += in.d.c;
    }
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Each half of the channels back into one of the two columns it came from.
  void Unfold(const Inst& inst) {
    // Undoes the pairing of columns: with two input channels, output column 3 reads input column
    // 1, channel 1. For an output width of 5 the last column reads input column 2, channel 0, and
    // the filler beside it is never read.
    const Buffer& in = Get(inst.inputs[0].get());
    Buffer out = Zeros(inst.outputs[0]->GetRealDim());
    const uint32_t half = in.d.c / 2;
    for (uint32_t n = 0; n < out.d.n; ++n)
      for (uint32_t h = 0; h < out.d.h; ++h)
        for (uint32_t w = 0; w < out.d.w; ++w)
          for (uint32_t c = 0; c < out.d.c; ++c) out.at(n, h, w, c) = in.at(n, h, w / 2, (w % 2) * half + c);
    Set(inst.outputs[0].get(), std::move(out));
  }

  // Split and Concat hold a reference from Get while further buffers come in or are looked up; a
  // std::map keeps references to its elements valid when others are inserted.
  std::map<const Tensor*, Buffer> values_;  // looked up only
};

Buffer RandomInt8(const T4<uint32_t>& d, uint32_t seed) {
  std::mt19937 random(seed);
  // The distribution draws int, since the standard does not define it for 8-bit types; the bounds
  // keep the values within int8.
  std::uniform_int_distribution<int> value(-128, 127);
  Buffer b = Zeros(d);
  for (int64_t& x : b.v) x = value(random);
  return b;
}

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  // A shift of 0 fits the evaluator, which works on the raw integers and applies no scaling.
  t->attributes->shifts = {0};
  return t;
}

// The original channel max and its rewrite, evaluated on the same random input.
void ExpectSameResult(uint32_t march, const T4<uint32_t>& in_dims, int32_t choice,
                      const std::function<void(pass::PassManager*)>& step, const std::string& name) {
  // Both graphs share these two tensor objects, so the same addresses find the input and the
  // result in either evaluator.
  auto in = Feature("in", in_dims);
  const uint32_t out_c = choice == ChannelMaxInst::INDEX_AND_VALUE ? 2 : 1;
  auto out = Feature("o", {in_dims.n, in_dims.h, in_dims.w, out_c});
  out->attributes->channel_max_output = true;
  auto cmax = MakeChannelMaxInst("cmax", in, out);
  cmax->return_choice = choice;
  const Buffer data = RandomInt8(in_dims, 7 + in_dims.c * 31 + in_dims.w);

  Evaluator before;
  before.Set(in.get(), data);
  // The reference result is computed and copied before the pass sees `cmax`, so whatever the pass
  // changes in the instruction cannot alter what is expected.
  before.Run({cmax->Clone()});
  const Buffer want = before.Get(out.get());

  PassFixture f(march, {cmax});
  step(f.pm.get());
  // A pass that left the list alone would have the channel max compared with itself and succeed
  // for no reason; more than one instruction shows that a rewrite took place.
  ASSERT_GT(f.pm->insts_.size(), 1u) << name;
  Evaluator after;
  after.Set(in.get(), data);
  after.Run(f.pm->insts_);
  EXPECT_EQ(after.Get(out.get()).v, want.v) << name;
}

TEST(ChannelMaxRewriteEvaluationTest, ValueOnlyFoldKeepsTheMaxima) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
  };
  // The channel counts lie below, at and above 128, and the widths are both odd and even, so that
  // column pairs with and without a partner can occur.
  const Case kCases[] = {
      {"64 channels, w 1", {1, 3, 1, 64}},   {"16 channels, w 5", {1, 2, 5, 16}},
      {"129 channels, w 1", {1, 2, 1, 129}}, {"129 channels, w 3", {2, 2, 3, 129}},
      {"128 channels, w 1", {1, 3, 1, 128}}, {"130 channels, w 4", {1, 2, 4, 130}},
      {"200 channels, w 6", {1, 1, 6, 200}},
  };
  for (const Case& c : kCases) {
    ExpectSameResult(kMarchQ7, c.in, ChannelMaxInst::VALUE_ONLY, pass::FoldValueOnlyChannelMax, c.name);
  }
}

TEST(ChannelMaxRewriteEvaluationTest, WideGroupsAndTheirPostProcessKeepIndexAndValue) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
  };
  // 129 and 255 are odd and cannot be cut into two equal groups, which tests the uneven case; 100
  // and 130 can.
  const Case kCases[] = {
      {"100 channels", {1, 3, 4, 100}},
      {"129 channels", {1, 2, 2, 129}},
      {"130 channels, padded", {1, 2, 3, 130}},
      {"255 channels, padded", {2, 1, 2, 255}},
  };
  for (const Case& c : kCases) {
    // Index and value are both compared. Among 255 random int8 values ties are very likely, so a
    // rewrite that picked a later channel of equal value would show up here.
    ExpectSameResult(kMarchQ7A, c.in, ChannelMaxInst::INDEX_AND_VALUE, pass::ExpandWideChannelMax, c.name);
  }
}

}  // namespace
}  // namespace qxdk::testing
