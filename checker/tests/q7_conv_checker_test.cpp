// The first-generation convolution checker: counts and ranks, the fully connected and general
// kernel rules, dilation, stride, grouping, the Relu fusion and the kernel-buffer budget with its
// suggestions.
#include "checker/q7_conv_checker.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "checker/checker_base.h"
#include "checker/q7_checkers.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::SpatialPair;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

TensorPtr MakeTensor(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// A convolution that passes: a 3x3 kernel over 16 channels, 32 kernels, feature width 100.
struct ConvSetup {
  // Selects which of the two layer classes Build creates; the other fields apply to both alike.
  Layer::layer_type_t kind = Layer::Convolution;
  std::vector<uint32_t> feature = {1, 8, 100, 16};
  std::vector<uint32_t> weight = {32, 3, 3, 16};
  std::vector<uint32_t> output = {1, 8, 100, 32};
  Tensor::element_type_t output_type = Tensor::INT8;
  bool sumin = false;
  bool model_output = false;
  bool rounding = false;
  SpatialPair stride{1, 1}, padding{1, 1}, dilation{1, 1};
  // An optional last change to the finished layer, for states the fields cannot express, such as a
  // dropped input slot or a null tensor. It sees the base class, so it can reach the tensor lists
  // but not the stride or dilation.
  std::function<void(Layer&)> edit;

  std::shared_ptr<Layer> Build() const {
    // The lambda is generic because the two layer classes are filled through the same member
    // names. It returns a pointer to the base class so that both arms of the conditional below
    // have one type.
    const auto fill = [&](auto layer) {
      layer->name = "conv";
      // The bias length follows the number of kernels, and an empty weight shape gives a length of
      // 0 instead of a read past its end. Without a sum-in the fourth slot is null but present,
      // which keeps the input count at 4.
      layer->input_tensors = {MakeTensor("feature", feature), MakeTensor("weight", weight),
                              MakeTensor("bias", {weight.empty() ? 0 : weight[0]}, Tensor::INT32),
                              sumin ? MakeTensor("sumin", output) : nullptr};
      layer->output_tensors = {MakeTensor("output", output, output_type)};
      layer->output_tensors[0]->is_model_output = model_output;
      layer->stride = stride;
      layer->padding = padding;
      layer->dilation = dilation;
      layer->enable_rounding = rounding;
      return std::shared_ptr<Layer>(layer);
    };
    std::shared_ptr<Layer> layer = kind == Layer::SConvolution ? fill(std::make_shared<qxir::SConvolutionLayer>())
                                                               : fill(std::make_shared<qxir::ConvolutionLayer>());
    // The edit runs after everything else is set, so nothing in Build can overwrite it.
    if (edit) edit(*layer);
    return layer;
  }
};

// A fully connected convolution: a 1x1 output without padding or sum-in.
ConvSetup FullyConnected(uint32_t kh, uint32_t kw, uint32_t kc, Tensor::element_type_t output_type = Tensor::INT8) {
  ConvSetup setup;
  setup.feature = {1, kh, kw, kc};
  setup.weight = {64, kh, kw, kc};
  setup.output = {1, 1, 1, 64};
  setup.output_type = output_type;
  setup.padding = {0, 0};
  return setup;
}

// The flag is stored under the layer's address, so the manager must be used with this very object,
// and a second Build() would not find it. The flag is computed from the finished layer, after any
// edit.
Q7Q7ACheckerManager ManagerFor(const Layer& layer, bool q7a) {
  Q7Q7ACheckerManager manager({}, q7a);
  manager.fc_flags[&layer] = IsFullyConnectedConvolution(layer);
  return manager;
}

// A lookup with find works on a const manager and adds nothing to it. A layer without an entry
// reads as an empty list, so a passing case can simply expect {}.
Messages MessagesOf(const CheckerManager& manager, const std::string& name) {
  const auto entry = manager.layer_messages.find(name);
  return entry == manager.layer_messages.end() ? Messages{} : entry->second;
}

// The messages of the real checker, with its real kernel-buffer estimate.
Messages Checked(const ConvSetup& setup, bool q7a) {
  const std::shared_ptr<Layer> layer = setup.Build();
  Q7Q7ACheckerManager manager = ManagerFor(*layer, q7a);
  ConvQ7Checker().Check(*layer, manager);
  return MessagesOf(manager, "conv");
}

// These constants hold the fixed part of each message. The cases append the shape or value that
// was refused, so a change of wording is made in one place.
const char* const kGeneralKernel = "Expected data shape range of Kernel shape is [[1, 2048],[1, 7],[1, 7],[1, 2048]]";
const char* const kAlignedSize = "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned) expect range: [1, 32768]";
const char* const kTooLarge =
    "Kernel size is too large, try to decrease the channel number of the input feature or increase the number of "
    "groups.";

// Two C strings cannot be added with +, so the second argument is taken as a std::string.
std::string Joined(const char* a, const std::string& b) { return a + b; }

TEST(ConvQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(ConvSetup&)> change;
    bool q7a;
    Messages want;
  };
  // The returned lambda captures by value because it runs later, from the case table, when the
  // parameters of this call are gone. A capture by reference would dangle. The same holds for
  // shaped below.
  const auto dilated = [](SpatialPair dilation, SpatialPair stride = {1, 1}) {
    return [=](ConvSetup& s) {
      s.dilation = dilation;
      s.stride = stride;
    };
  };
  // The output shape stays that of ConvSetup, so these cases vary the feature and the kernel
  // alone.
  const auto shaped = [](std::vector<uint32_t> feature, std::vector<uint32_t> weight) {
    return [=](ConvSetup& s) {
      s.feature = feature;
      s.weight = weight;
    };
  };
  // Some numbers behind the shape cases. 12 channels over kernels of 4 make 3 groups, and 10
  // kernels leave a remainder of 1. 6 channels over kernels of 4 make 6 / 4 = 1 group and pass. A
  // 7x7x700 kernel has 34300 elements, above 32768, though each dimension is in range. An 8x8x16
  // kernel is aligned to 9x9x16 = 1296, so its shape alone is reported. A fully connected
  // 31x31x132 kernel has 961 x 132 = 126852 elements, and with its int16 output it is judged by
  // the general rules.
  const Case cases[] = {
      {"a 3x3 convolution passes", [](ConvSetup&) {}, false, {}},
      {"SConvolution on Q7 gets every other check too",
       [](ConvSetup& s) {
         // The layer is refused for its kind but still checked further. The dilation of 3 adds no
         // second message, so the list holds the kind message alone.
         s.kind = Layer::SConvolution;
         s.dilation = {3, 3};
       },
       false,
       {"Velna does not support SConvolution"}},
      {"SConvolution on Q7A",
       [](ConvSetup& s) {
         s.kind = Layer::SConvolution;
         s.dilation = {3, 3};
       },
       true,
       {}},
      {"three inputs",
       [](ConvSetup& s) { s.edit = [](Layer& l) { l.input_tensors.pop_back(); }; },
       false,
       {"conv layer, number of input should be: 4, number of output should be: 1. But the number of input is: 3, and "
        "the number of output is: 1"}},
      {"a weight of 3 dimensions stops after the shapes",
       [](ConvSetup& s) {
         // With a flat kernel the later rules have no channel dimension to read. One message is
         // expected and none from the estimate, which shows that the check ends here.
         s.weight = {32, 3, 3};
         s.dilation = {3, 3};
       },
       false,
       {"input weight must be 4-dimensional, but receive 3"}},
      {"flat feature and weight with rounding",
       [](ConvSetup& s) {
         // Both ranks are wrong and both are reported, feature first. The rounding flag adds
         // nothing to the list.
         s.feature = {8, 100, 16};
         s.weight = {3, 3, 16};
         s.rounding = true;
       },
       false,
       {"input feature must be 4-dimensional, but receive 3", "input weight must be 4-dimensional, but receive 3"}},
      // Rounding is the compile's to judge, which adds the half unit to the bias where it fits.
      {"rounding", [](ConvSetup& s) { s.rounding = true; }, false, {}},
      {"rounding on Q7A",
       [](ConvSetup& s) {
         s.kind = Layer::SConvolution;
         s.rounding = true;
       },
       true,
       {}},
      {"a feature of 5 dimensions: the feature check and the estimate report it",
       [](ConvSetup& s) {
         // Unlike a flat weight, a feature of the wrong rank does not end the check. The feature
         // check reports 5 dimensions, and then the kernel-buffer estimate reports all three ranks
         // in its own words.
         s.feature = {1, 8, 100, 16, 1};
       },
       false,
       {"Feature (feature) dimension CHECK failed: 5 == 4",
        "conv layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, . But the "
        "shape of kernel is 4, the shape of feature is 5, and the shape of output is 4"}},
      {"missing feature and output",
       [](ConvSetup& s) {
         // Both tensors are cleared after Build has filled the layer. The expected list names
         // both, so the check reports every missing tensor before it gives up.
         s.edit = [](Layer& l) {
           l.input_tensors[0] = nullptr;
           l.output_tensors[0] = nullptr;
         };
       },
       false,
       {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
      // Every dilation is the compile's to judge, which runs these as convolutions of the input's
      // phases (or of a spread kernel) and gives their values.
      {"dilation (3, 3)", dilated({3, 3}), false, {}},
      {"dilation (3, 2): larger along H", dilated({3, 2}), false, {}},
      {"dilation (6, 6)", dilated({6, 6}), false, {}},
      {"dilation (18, 18)", dilated({18, 18}), false, {}},
      {"dilation (2, 2), stride (2, 1)", dilated({2, 2}, {2, 1}), false, {}},
      {"dilation (2, 2), stride (3, 1): no multiple of the stride", dilated({2, 2}, {3, 1}), false, {}},
      {"dilation (2, 2), stride (0, 1): a zero stride divides nothing", dilated({2, 2}, {0, 1}), false, {}},
      {"stride (1, 3) without a sum-in",
       [](ConvSetup& s) {
         // A width stride of 3 passes here, while the next case refuses the same stride. The limit
         // of 2 belongs to the sum-in, not to the convolution itself.
         s.stride = {1, 3};
       },
       false,
       {}},
      {"stride (1, 3) with a sum-in",
       [](ConvSetup& s) {
         s.stride = {1, 3};
         s.sumin = true;
       },
       false,
       {"Stride expect data shape range: [[1, 2],[1, 2]], but the data shape is [1, 3]"}},
      {"12 channels over kernels of 5",
       shaped({1, 8, 100, 12}, {32, 3, 3, 5}),
       false,
       {"Expected requirement: number of feature channels is multiple of number of kernel channels, but provided "
        "feature channel number is 12 and provided kernel channel number is 5"}},
      {"10 kernels in 3 groups",
       shaped({1, 8, 100, 12}, {10, 3, 3, 4}),
       false,
       {"Expected requirement: number of kernels is multiple of number of groups,\nbut provided group number equals "
        "feature_channel/kernel_channel=12/4=3 and provided number of kernels is 10"}},
      {"6 channels over kernels of 4 are one group", shaped({1, 8, 100, 6}, {32, 3, 3, 4}), false, {}},
      {"kernels of 0 channels: no group number, no budget",
       shaped({1, 8, 100, 16}, {32, 3, 3, 0}),
       false,
       {Joined(kGeneralKernel, ", but the data shape is [32,3,3,0]"), Joined(kAlignedSize, ", but the value is 0")}},
      {"an 8x8 kernel",
       shaped({1, 8, 100, 16}, {32, 8, 8, 16}),
       false,
       {Joined(kGeneralKernel, ", but the data shape is [32,8,8,16]")}},
      {"4096 kernels of a model output",
       [](ConvSetup& s) {
         // 4096 kernels exceed the general limit of 2048, but the layer writes a model output and
         // the limit on the number of kernels is not applied. The output shape is changed along
         // with the weight so that the two agree.
         s.weight = {4096, 3, 3, 16};
         s.output = {1, 8, 100, 4096};
         s.model_output = true;
       },
       false,
       {}},
      {"4096 kernels of an inner output",
       [](ConvSetup& s) {
         // The same layer without the model output flag, which ConvSetup leaves false, so the
         // limit of 2048 applies again.
         s.weight = {4096, 3, 3, 16};
         s.output = {1, 8, 100, 4096};
       },
       false,
       {Joined(kGeneralKernel, ", but the data shape is [4096,3,3,16]")}},
      {"an aligned kernel of 7x7x700",
       shaped({1, 8, 100, 700}, {32, 7, 7, 700}),
       false,
       {Joined(kAlignedSize, ", but the value is 34300")}},
      // In 32 bits the aligned channels wrap to 0; the budget's estimate is over every limit.
      {"kernel channels at the top of 32 bits",
       shaped({1, 8, 100, 4294967295u}, {1, 1, 1, 4294967295u}),
       false,
       {Joined(kGeneralKernel, ", but the data shape is [1,1,1,4294967295]"),
        Joined(kAlignedSize, ", but the value is 4294967296"), kTooLarge}},
      {"FC 1x1x16384 on Q7 skips the general rules", [](ConvSetup& s) { s = FullyConnected(1, 1, 16384); }, false, {}},
      {"FC 1x1x16385 on Q7: the budget message is withdrawn for the general rules",
       [](ConvSetup& s) { s = FullyConnected(1, 1, 16385); },
       false,
       {"Input feature channel expect range: [1, 16384], but the value is 16385",
        "Expected data shape range of Kernel shape is [[1, 4294967295],[1, 31],[1, 31],[1, 16384]], but the data "
        "shape is [64,1,1,16385]",
        Joined(kGeneralKernel, ", but the data shape is [64,1,1,16385]")}},
      {"FC 1x1x16385 on Q7A fits its budget",
       [](ConvSetup& s) { s = FullyConnected(1, 1, 16385); },
       true,
       {"Input feature channel expect range: [1, 16384], but the value is 16385",
        "Expected data shape range of Kernel shape is [[1, 4294967295],[1, 31],[1, 31],[1, 16384]], but the data "
        "shape is [64,1,1,16385]"}},
      {"FC 31x31x32 with an int16 output fits its budget",
       [](ConvSetup& s) { s = FullyConnected(31, 31, 32, Tensor::INT16); },
       false,
       {}},
      {"FC 31x31x132 with an int16 output falls back on the general rules",
       [](ConvSetup& s) { s = FullyConnected(31, 31, 132, Tensor::INT16); },
       false,
       {Joined(kGeneralKernel, ", but the data shape is [64,31,31,132]"),
        Joined(kAlignedSize, ", but the value is 126852")}},
  };
  // Each case starts from a new default setup, so changes do not add up from case to case. Whole
  // lists are compared, which makes the order of the messages and the absence of extra ones part
  // of the test.
  for (const Case& c : cases) {
    ConvSetup setup;
    c.change(setup);
    EXPECT_EQ(Checked(setup, c.q7a), c.want) << c.name;
  }
}

TEST(ConvQ7CheckerTest, ReluFusion) {
  struct Case {
    const char* name;
    Tensor::element_type_t output_type;
    std::vector<const char*> readers;  // in consumer order; "relu" is the Relu layer
    // The message goes to a different layer depending on the readers. If the Relu is the single
    // reader of an int16 output, the Relu is blamed; if it shares that output with another layer,
    // the convolution is.
    Messages want_conv, want_relu;
  };
  const Case cases[] = {
      {"an int16 output read by the Relu alone",
       Tensor::INT16,
       {"relu"},
       {},
       {"Non-int8 input to relu is not supported by the current arcitecture: "}},
      {"an int8 output read by the Relu alone", Tensor::INT8, {"relu"}, {}, {}},
      {"a Relu sharing the output",
       Tensor::INT16,
       {"pool", "relu"},
       {"Output feature must only be use by relu layer relu but other layer detected."},
       {}},
      {"no Relu", Tensor::INT16, {"pool"}, {}, {}},
      {"no reader", Tensor::INT16, {}, {}, {}},
  };
  for (const Case& c : cases) {
    ConvSetup setup;
    setup.output_type = c.output_type;
    const std::shared_ptr<Layer> conv = setup.Build();
    Q7Q7ACheckerManager manager = ManagerFor(*conv, false);
    // operator[] creates the consumer entry, so the case without readers has an empty list and not
    // a missing one. The list is taken by reference and filled before Check runs.
    std::vector<std::shared_ptr<Layer>>& readers = manager.qxir_manager.tensor_consumers[conv->output_tensors[0].get()];
    // Copying each name into a std::string makes the comparison with "relu" compare text; on the
    // const char* itself it would compare addresses.
    for (const std::string name : c.readers) {
      if (name == "relu") {
        // The readers take the convolution's own output tensors as their inputs, so both sides
        // refer to the same Tensor object that keys the consumer list.
        readers.push_back(std::make_shared<qxir::ReluLayer>(name, conv->output_tensors, std::vector<TensorPtr>{}));
      } else {
        readers.push_back(
            std::make_shared<qxir::MaxPoolingLayer>(name, conv->output_tensors, std::vector<TensorPtr>{}));
      }
    }
    ConvQ7Checker().Check(*conv, manager);
    EXPECT_EQ(MessagesOf(manager, "conv"), c.want_conv) << c.name;
    EXPECT_EQ(MessagesOf(manager, "relu"), c.want_relu) << c.name;
  }
}

TEST(ConvQ7CheckerTest, MemoryBudgetAndSuggestions) {
  using Estimate = std::function<uint64_t(uint32_t, uint32_t)>;
  // An estimate that ignores its arguments. With 161 units no smaller layer fits either, which
  // forces both searches to run until they have no candidate left.
  const auto constant = [](uint64_t units) { return [=](uint32_t, uint32_t) { return units; }; };
  struct Case {
    const char* name;
    std::vector<uint32_t> feature, weight;
    Estimate estimate;
    Messages want;
    // Each pair is one call of the estimate, as (input channels, kernel channels), starting with
    // the layer itself. The sequence shows where a search starts, its step and where it stops,
    // which the messages alone would not.
    std::vector<std::pair<uint32_t, uint32_t>> want_tries;  // checked when not empty
  };
  // For 64 channels over kernels of 16 there are 4 groups, so the channel search goes down in
  // steps of 4: 60 x 15 = 900 and 56 x 14 = 784 are above 700, and 52 x 13 = 676 fits. The group
  // search then goes up from 4 and skips 5, 6 and 7, which do not divide 64; 8 groups give 64 x 8
  // = 512 and fit. For 7 channels over kernels of 3 there are 2 groups: 5 and 3 are tried, 1 is
  // below 2, and the one divisor of 7 above 2 is 7 itself.
  const Case cases[] = {
      {"160 units pass", {1, 8, 100, 16}, {32, 3, 3, 16}, constant(160), {}, {{16, 16}}},
      {"161 units fail, and nothing smaller fits", {1, 8, 100, 16}, {32, 3, 3, 16}, constant(161), {kTooLarge}, {}},
      {"both suggestions",
       {1, 8, 100, 64},
       {32, 3, 3, 16},
       [](uint32_t c, uint32_t k) -> uint64_t { return uint64_t{c} * k > 700 ? 161 : 160; },
       {Joined(kTooLarge,
               " Suggested max input feature C = 52 if number of groups remains unchanged. Suggested min group "
               "number = 8 if channel number of the input feature remains unchanged.")},
       {{64, 16}, {60, 15}, {56, 14}, {52, 13}, {64, 8}}},
      {"fewer channels than kernel channels: group number 0",
       {1, 8, 100, 4},
       {32, 3, 3, 8},
       constant(161),
       {kTooLarge},
       {{4, 8}, {4, 4}, {4, 2}, {4, 1}}},
      {"the channel search stops before a count below the group number",
       {1, 8, 100, 7},
       {32, 3, 3, 3},
       constant(161),
       {"Expected requirement: number of feature channels is multiple of number of kernel channels, but provided "
        "feature channel number is 7 and provided kernel channel number is 3",
        kTooLarge},
       {{7, 3}, {5, 2}, {3, 1}, {7, 1}}},
      {"a depthwise convolution has no budget", {1, 8, 100, 32}, {32, 3, 3, 1}, constant(1000), {}, {}},
  };
  for (const Case& c : cases) {
    ConvSetup setup;
    setup.feature = c.feature;
    setup.weight = c.weight;
    const std::shared_ptr<Layer> layer = setup.Build();
    Q7Q7ACheckerManager manager = ManagerFor(*layer, false);
    std::vector<std::pair<uint32_t, uint32_t>> tries;
    // The callback takes the place of the real estimate. It records each question before answering
    // it, so the expected order of tries includes the ones that fail.
    CheckQ7Convolution(*layer, manager, [&](uint32_t in, uint32_t group) {
      tries.emplace_back(in, group);
      return c.estimate(in, group);
    });
    EXPECT_EQ(MessagesOf(manager, "conv"), c.want) << c.name;
    // An empty list means that the tries are not compared, not that none are expected.
    if (!c.want_tries.empty()) {
      EXPECT_EQ(tries, c.want_tries) << c.name;
    }
  }

  // Each search gives up after 1024 tries: 2 groups of 50000 channels try 99998 down to 97952,
  // then the 21 divisors of 100000 between 3 and 1026.
  ConvSetup wide;
  wide.feature = {1, 8, 100, 100000};
  wide.weight = {32, 3, 3, 50000};
  const std::shared_ptr<Layer> layer = wide.Build();
  Q7Q7ACheckerManager manager = ManagerFor(*layer, false);
  std::vector<std::pair<uint32_t, uint32_t>> tries;
  // 161 units for every question means no candidate is accepted. Try 0 is the layer itself, so the
  // channel search fills entries 1 to 1024, and the last one asks for 100000 - 2 x 1024 = 97952
  // channels.
  CheckQ7Convolution(*layer, manager, [&](uint32_t in, uint32_t group) {
    tries.emplace_back(in, group);
    return 161;
  });
  // ASSERT ends the test on a mismatch, because the next lines index entry 1024 and would read
  // past the end of a shorter list.
  ASSERT_EQ(tries.size(), 1 + 1024 + 21u);
  EXPECT_EQ(tries[1024], std::make_pair(97952u, 48976u));
  // The largest divisor of 100000 up to 1026 is 1000, and 1000 groups leave kernels of 100
  // channels. The next divisor, 1250, lies beyond the limit.
  EXPECT_EQ(tries.back(), std::make_pair(100000u, 100u));
  // The last message alone is compared: a 3x3x50000 kernel also breaks the shape and size rules,
  // which are reported before the budget.
  EXPECT_EQ(MessagesOf(manager, "conv").back(), kTooLarge);

  // A fully connected convolution has no budget either.
  const std::shared_ptr<Layer> fc = FullyConnected(1, 1, 64).Build();
  Q7Q7ACheckerManager fc_manager = ManagerFor(*fc, false);
  CheckQ7Convolution(*fc, fc_manager, constant(1000));
  EXPECT_EQ(MessagesOf(fc_manager, "conv"), Messages{});
}

TEST(ConvQ7CheckerTest, RealEstimateSuggestions) {
  // A 7x1 kernel over 2048 channels with width stride 2 needs 212 units; 1460 channels need 156,
  // and 2 groups of 1024 need 116.
  ConvSetup setup;
  setup.feature = {1, 8, 100, 2048};
  setup.weight = {64, 7, 1, 2048};
  setup.output = {1, 8, 50, 64};
  setup.stride = {1, 2};
  // The kernel term is 7 x 8 x 2048 = 114688, or 4 units. The line term is 7 rows of 48 x 2048 =
  // 688128, or 21 units, so the sum is 8 x (4 + 21 + 1) + 4 = 212. The layer and the manager are
  // temporaries that live until the end of the full expression, long enough for the call.
  EXPECT_EQ(EstimateQ7ConvSramUnits(
                *setup.Build(), *std::make_unique<Q7Q7ACheckerManager>(std::vector<std::string>{}, false), 2048, 2048),
            212u);
  EXPECT_EQ(Checked(setup, false),
            Messages{Joined(kTooLarge,
                            " Suggested max input feature C = 1460 if number of groups remains unchanged. Suggested "
                            "min group number = 2 if channel number of the input feature remains unchanged.")});
  // On Q7A the same layer needs 8 x (2 + 11 + 1) + 4 = 116 units.
  EXPECT_EQ(Checked(setup, true), Messages{});
}

// A layer that claims a convolution's kind without being of its class.
class NotAConvolution : public Layer {
 public:
  layer_type_t GetLayerType() const override { return Layer::Convolution; }
};

TEST(ConvQ7CheckerDeathTest, OtherKindsAndClassesAreInternalErrors) {
  Q7Q7ACheckerManager manager({}, false);
  // A Relu is refused by its kind and the next layer by its class. The two expected texts differ,
  // so the test shows which of the checks ended the process.
  EXPECT_DEATH(ConvQ7Checker().Check(qxir::ReluLayer(), manager), "unreachable code: ");
  EXPECT_DEATH(ConvQ7Checker().Check(NotAConvolution(), manager), "internal error: ");
}

TEST(ConvQ7CheckerPropertyTest, RandomLayersNeverEndTheProcess) {
  // A fixed seed gives the same sequence on each run, so a failing round can be repeated. Adding
  // or removing a pick changes all the layers that follow it.
  std::mt19937 random(72);
  // The argument must not be 0, since it is the divisor of the remainder. Results run from 0 to n
  // - 1.
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Half of the draws are small sizes from 1 to 16, which let a layer get past the first rules.
  // The others are 0, the top three values of 32 bits, where products and alignment can wrap, or
  // sizes from 2048 to 22047 around the limits.
  const auto dimension = [&]() -> uint32_t {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return 4294967295u - pick(3);
      case 2:
        return 2048u + pick(20000);
      default:
        return 1u + pick(16);
    }
  };
  // Strides, dilations and paddings are signed, so the draws include both ends of the range, where
  // a negation or an addition can overflow, as well as zero and small negative values.
  const auto value = [&]() -> int32_t {
    switch (pick(5)) {
      case 0:
        return std::numeric_limits<int32_t>::min() + static_cast<int32_t>(pick(2));
      case 1:
        return std::numeric_limits<int32_t>::max() - static_cast<int32_t>(pick(2));
      case 2:
        return -static_cast<int32_t>(pick(5));
      default:
        return static_cast<int32_t>(pick(6));
    }
  };
  // One tensor in 8 is null. A third of the others get a random rank from 0 to 11, so code that
  // indexes a shape must have checked its rank first.
  const auto tensor = [&](const char* name) -> TensorPtr {
    if (pick(8) == 0) return nullptr;
    std::vector<uint32_t> shape(pick(3) == 0 ? pick(12) : 4);
    for (uint32_t& d : shape) d = dimension();
    auto t = MakeTensor(name, shape, static_cast<Tensor::element_type_t>(pick(18)));
    t->is_model_output = pick(2) == 0;
    return t;
  };
  // Used for the layer under test, its readers and its producer alike, so the neighbours that the
  // estimate looks at are as irregular as the layer.
  const auto conv_layer = [&](Layer::layer_type_t kind, const std::string& name) -> std::shared_ptr<Layer> {
    const auto fill = [&](auto layer) -> std::shared_ptr<Layer> {
      layer->name = name;
      layer->stride = {value(), value()};
      // Padding is zero at least half of the time, because a fully connected convolution has none
      // and random values would seldom produce one.
      layer->padding = pick(2) ? SpatialPair{0, 0} : SpatialPair{value(), value()};
      layer->dilation = {value(), value()};
      layer->enable_rounding = pick(4) == 0;
      for (const char* role : {"feature", "weight", "bias", "sumin"}) layer->input_tensors.push_back(tensor(role));
      layer->output_tensors = {tensor("output")};
      // Resizing can shorten the input list, even to nothing, or extend it to 5 slots, and new
      // slots hold null pointers. The output list gets 0 to 2 slots in the same way.
      if (pick(10) == 0) layer->input_tensors.resize(pick(6));
      if (pick(10) == 0) layer->output_tensors.resize(pick(3));
      return layer;
    };
    return kind == Layer::SConvolution ? fill(std::make_shared<qxir::SConvolutionLayer>())
                                       : fill(std::make_shared<qxir::ConvolutionLayer>());
  };
  for (int round = 0; round < 3000; ++round) {
    const Layer::layer_type_t kind = pick(2) ? Layer::Convolution : Layer::SConvolution;
    const std::shared_ptr<Layer> layer = conv_layer(kind, "conv");
    // The same layer is checked for both targets, each time with a new manager, so messages and
    // flags do not carry over. The flags and neighbours are drawn again for each.
    for (bool q7a : {false, true}) {
      Q7Q7ACheckerManager manager({}, q7a);
      // The two draws leave the flag missing, correct or arbitrary. A wrong flag sends a layer
      // through the fully connected rules that does not fit them, and the checker must survive
      // that as well.
      if (pick(2)) manager.fc_flags[layer.get()] = IsFullyConnectedConvolution(*layer);
      if (pick(3)) manager.fc_flags[layer.get()] = pick(2) == 0;
      // Readers of the output (a Relu, a convolution whose stride widens the row, a pooling) and
      // a producer of the feature (a convolution or a channel maximum with random tensors).
      if (!layer->output_tensors.empty() && layer->output_tensors[0] != nullptr && pick(3)) {
        // The entry is created even if no reader follows, so an empty consumer list occurs as well
        // as a missing one.
        auto& readers = manager.qxir_manager.tensor_consumers[layer->output_tensors[0].get()];
        for (uint32_t i = pick(4); i > 0; --i) {
          switch (pick(3)) {
            case 0:
              readers.push_back(
                  std::make_shared<qxir::ReluLayer>("relu", std::vector<TensorPtr>{}, std::vector<TensorPtr>{}));
              break;
            case 1:
              readers.push_back(conv_layer(Layer::Convolution, "reader"));
              break;
            default:
              readers.push_back(conv_layer(Layer::SConvolution, "reader"));
          }
        }
      }
      if (!layer->input_tensors.empty() && layer->input_tensors[0] != nullptr && pick(2)) {
        std::shared_ptr<Layer> producer;
        if (pick(2)) {
          producer = conv_layer(Layer::Convolution, "producer");
        } else {
          auto channel_max = std::make_shared<qxir::ChannelMaxLayer>();
          // The group count can be 0, negative or at either end of the range, and it is used as a
          // divisor of the channels only if the code under test has ruled out such values.
          channel_max->group_number = value();
          channel_max->input_tensors = {tensor("cm_in")};
          if (pick(5) == 0) channel_max->input_tensors.clear();
          producer = channel_max;
        }
        manager.qxir_manager.tensor_producer[layer->input_tensors[0].get()] = producer;
      }
      // No result is compared. The test passes if all 6000 checks return, since an internal error,
      // a division by zero or a bad access would end the process.
      ConvQ7Checker().Check(*layer, manager);
    }
  }
}

}  // namespace
}  // namespace qxdk::checker
