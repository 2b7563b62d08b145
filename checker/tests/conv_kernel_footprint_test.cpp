// The kernel-buffer estimate of first-generation convolution layers, and the count check it
// starts with.
#include "checker/conv_kernel_footprint.h"

#include <gtest/gtest.h>

#include "checker/checker_helpers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

std::shared_ptr<qxir::Tensor> T(const std::string& name, std::vector<uint32_t> shape) {
  return std::make_shared<qxir::Tensor>(name, std::move(shape));
}

// A convolution with feature width `fw`, `in_c` input channels, a kernel of `out_c` x kh x kw x
// `group_c` and width stride `stride_w`.
std::shared_ptr<qxir::ConvolutionLayer> MakeConv(const std::string& name, uint32_t fw, uint32_t in_c, uint32_t out_c,
                                                 uint32_t kh, uint32_t kw, uint32_t group_c, int32_t stride_w = 1) {
  // The fourth input is a typed null pointer: std::vector deduces its element type from the list,
  // which a bare nullptr would break. The slot still counts, so the layer has the 4 inputs that
  // the count check asks for.
  auto layer = std::make_shared<qxir::ConvolutionLayer>(
      name,
      std::vector{T(name + "_in", {1, 8, fw, in_c}), T(name + "_w", {out_c, kh, kw, group_c}), T(name + "_b", {out_c}),
                  std::shared_ptr<qxir::Tensor>()},
      std::vector{T(name + "_out", {1, 8, fw, out_c})}, qxir::SpatialPair{1, stride_w}, qxir::SpatialPair{0, 0});
  return layer;
}

// Both results start at 7777, a value no case expects from a successful estimate. A test that
// still reads 7777 afterwards shows that the estimate returned without writing its outputs, which
// a start value of 0 could not tell from a result of 0.
struct Estimate {
  uint64_t footprint = 7777;
  uint64_t m = 7777;
};

// The two channel counts are passed beside the layer, not taken from its shapes here, so a caller
// can ask about counts of its own. Each call starts from a new Estimate, so a result left by an
// earlier layer cannot hide a missing write.
Estimate Estimated(const qxir::ConvolutionLayer& layer, Q7Q7ACheckerManager& manager, uint32_t in_c, uint32_t group_c) {
  Estimate e;
  EstimateConvKernelFootprint<qxir::ConvolutionLayer>(e.footprint, e.m, layer, manager, in_c, group_c);
  return e;
}

TEST(ConvKernelFootprintTest, Cases) {
  struct Case {
    const char* name;
    uint32_t fw, in_c, out_c, kh, kw, group_c;
    bool q7a;
    uint32_t want_footprint, want_m;
  };
  // With 1024 channels the kernel and line terms cross the 32768 unit, so kernel and width show.
  const Case cases[] = {
      {"3x3 stride 1, width 100, 64 channels", 100, 64, 64, 3, 3, 64, false, 28, 64},
      {"3x3 with 1024 channels", 100, 1024, 64, 3, 3, 1024, false, 60, 1024},
      {"kernel 2x4 counts as 3x5", 100, 1024, 64, 2, 4, 1024, false, 68, 1024},
      {"kernel 3x5", 100, 1024, 64, 3, 5, 1024, false, 68, 1024},
      {"width 10 gives a line of 16", 10, 1024, 64, 3, 3, 1024, false, 52, 1024},
      {"width 20 gives a line of 24", 20, 1024, 64, 3, 3, 1024, false, 60, 1024},
      {"width 30 gives 3 rows", 30, 1024, 64, 3, 3, 1024, false, 60, 1024},
      {"Q7A counts in 65536", 100, 1024, 64, 3, 3, 1024, true, 44, 1024},
      {"48 channels in 3 groups, 96 kernels", 100, 48, 96, 3, 3, 16, false, 28, 16},
      {"12 channels in 4 groups, 12 kernels", 100, 12, 12, 3, 3, 3, false, 28, 24},
  };
  for (const Case& c : cases) {
    auto layer = MakeConv("conv", c.fw, c.in_c, c.out_c, c.kh, c.kw, c.group_c);
    Q7Q7ACheckerManager manager({}, c.q7a);
    // The output is registered with an empty consumer list. The consumer test below covers an
    // output that has no entry at all and expects the same estimate from it.
    manager.qxir_manager.tensor_consumers[layer->output_tensors[0].get()] = {};
    const Estimate e = Estimated(*layer, manager, c.in_c, c.group_c);
    EXPECT_EQ(e.footprint, c.want_footprint) << c.name;
    EXPECT_EQ(e.m, c.want_m) << c.name;
    EXPECT_TRUE(manager.layer_messages.empty()) << c.name;
  }
}

TEST(ConvKernelFootprintTest, ConsumersWidenTheRow) {
  // Stride 1 with a consumer of width stride 4: the row is 32, the line 3 x 32 = 96, and with 1024
  // channels the line term needs 9 units: 8 x (3 + 9 + 1) + 4.
  auto layer = MakeConv("conv", 200, 1024, 64, 3, 3, 1024);
  auto reader = MakeConv("reader", 200, 64, 64, 3, 3, 64, 4);
  auto pool = std::make_shared<qxir::ChannelMaxLayer>();
  struct Case {
    const char* name;
    bool entry;
    std::vector<std::shared_ptr<qxir::Layer>> consumers;
    uint32_t want;
  };
  // The pool stands before the wide reader, so a search that stopped at the first consumer would
  // miss the stride of 4 and give 60. With the reader found, the line term is 3 x 96 x 1024 =
  // 294912, exactly 9 units, and the footprint is 108.
  const Case cases[] = {
      {"no entry: unconsumed", false, {}, 60},
      {"no consumer", true, {}, 60},
      {"a wide consumer", true, {pool, reader}, 8 * (3 + 9 + 1) + 4},
  };
  for (const Case& c : cases) {
    Q7Q7ACheckerManager manager({}, false);
    if (c.entry) manager.qxir_manager.tensor_consumers[layer->output_tensors[0].get()] = c.consumers;
    EXPECT_EQ(Estimated(*layer, manager, 1024, 1024).footprint, c.want) << c.name;
  }
}

TEST(ConvKernelFootprintTest, ProducersWidenTheChannels) {
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Layer> producer;
    uint32_t in_c;
    uint32_t want_m;
  };
  // A convolution of 4 groups: 60 channels in, kernels of 15.
  auto grouped = MakeConv("grouped", 100, 60, 60, 3, 3, 15);
  // Two groups of 6 channels are each padded to 8, which gives 16. The grouped convolution works
  // the same way: 4 groups of 15 become 4 x 16 = 64.
  auto channel_max = std::make_shared<qxir::ChannelMaxLayer>("cm", std::vector{T("cm_in", {1, 8, 100, 12})},
                                                             std::vector{T("cm_out", {1, 8, 100, 2})});
  channel_max->group_number = 2;
  // This convolution has one input, so it has no slot 1 at all. That differs from the null kernel
  // below, where the slot exists but is empty.
  auto lone = std::make_shared<qxir::ConvolutionLayer>("lone", std::vector{T("lone_in", {1, 8, 100, 60})},
                                                       std::vector{T("lone_out", {1, 8, 100, 60})},
                                                       qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  // Producers whose own check fails widen nothing: counts that do not divide, a kernel of 0
  // channels, a null or flat kernel, a channel maximum of 0 or 5 groups over 12 channels.
  auto uneven = MakeConv("uneven", 100, 60, 60, 3, 3, 7);
  auto empty_kernel = MakeConv("empty_kernel", 100, 60, 60, 3, 3, 0);
  auto null_kernel = MakeConv("null_kernel", 100, 60, 60, 3, 3, 15);
  null_kernel->input_tensors[1] = nullptr;
  auto flat_kernel = MakeConv("flat_kernel", 100, 60, 60, 3, 3, 15);
  flat_kernel->input_tensors[1] = T("flat_w", {60, 3, 3});
  // The variants are copies of channel_max, taken after its group number is set to 2. Changing a
  // copy's group number or replacing its input list leaves the original case intact.
  auto no_groups = std::make_shared<qxir::ChannelMaxLayer>(*channel_max);
  no_groups->group_number = 0;
  auto odd_groups = std::make_shared<qxir::ChannelMaxLayer>(*channel_max);
  odd_groups->group_number = 5;
  auto no_input = std::make_shared<qxir::ChannelMaxLayer>(*channel_max);
  no_input->input_tensors = {nullptr};
  const Case cases[] = {
      {"a convolution of 4 groups", grouped, 60, 64},
      {"a channel maximum of 2 groups of 6", channel_max, 12, 16},
      {"a convolution without its kernel is skipped", lone, 60, 60},
      {"a model input", nullptr, 60, 60},
      {"60 channels over kernels of 7", uneven, 60, 60},
      {"kernels of 0 channels", empty_kernel, 60, 60},
      {"a null kernel", null_kernel, 60, 60},
      {"a kernel of 3 dimensions", flat_kernel, 60, 60},
      {"a channel maximum of 0 groups", no_groups, 12, 12},
      {"a channel maximum of 5 groups over 12 channels", odd_groups, 12, 12},
      {"a channel maximum without its input", no_input, 12, 12},
  };
  for (const Case& c : cases) {
    auto layer = MakeConv("conv", 100, c.in_c, 64, 3, 3, c.in_c);
    Q7Q7ACheckerManager manager({}, false);
    // This map entry alone links the producer to the layer, keyed by the address of the input
    // tensor; the producer's own output tensor is a different object. A null producer stands for a
    // model input.
    manager.qxir_manager.tensor_producer[layer->input_tensors[0].get()] = c.producer;
    EXPECT_EQ(Estimated(*layer, manager, c.in_c, c.in_c).m, c.want_m) << c.name;
  }
}

TEST(ConvKernelFootprintTest, UnfitLayersGetAMessageAndNoResult) {
  Q7Q7ACheckerManager manager({}, false);
  auto flat_kernel = MakeConv("flat", 100, 64, 64, 3, 3, 64);
  flat_kernel->input_tensors[1] = T("w3", {64, 3, 3});
  // The kernel has 3 dimensions while feature and output keep 4, so the message must report the
  // three ranks separately. Neither output may be touched.
  Estimate e = Estimated(*flat_kernel, manager, 64, 64);
  EXPECT_EQ(e.footprint, 7777u);
  EXPECT_EQ(e.m, 7777u);
  EXPECT_EQ(
      manager.layer_messages["flat"],
      std::vector<std::string>{"flat layer, the shape of input tensors feature, kernel, output tensor should be "
                               "4-dimensional, . But the shape of kernel is 3, the shape of feature is 4, and the "
                               "shape of output is 4"});

  auto short_layer = MakeConv("short", 100, 64, 64, 3, 3, 64);
  short_layer->input_tensors.pop_back();
  e = Estimated(*short_layer, manager, 64, 64);
  EXPECT_EQ(e.footprint, 7777u);
  EXPECT_EQ(
      manager.layer_messages["short"],
      std::vector<std::string>{"short layer, number of input should be: 4, number of output should be: 1. But the "
                               "number of input is: 3, and the number of output is: 1"});
  // A count of 4 inputs passes although the fourth is null, because slots are counted and not
  // tensors. The next line asks with count(), since operator[] would itself create an empty entry
  // for "fine".
  EXPECT_TRUE(CheckInputOutputNumber(*MakeConv("fine", 100, 64, 64, 3, 3, 64), manager, 4, 1));
  EXPECT_EQ(manager.layer_messages.count("fine"), 0u);
}

TEST(ConvKernelFootprintTest, HugeLayersSaturateInsteadOfWrapping) {
  // In 32 bits 3 x 8 x 3 x 2^29 channels wraps to 0 units; counted in 64 bits it is over every budget.
  auto layer = MakeConv("conv", 100, 536870912, 64, 3, 3, 536870912);
  Q7Q7ACheckerManager manager({}, false);
  // The kernel term is 9 x 2^32, which is 9 x 2^17 = 1179648 units of 32768. The line term, 3 x 24
  // x 2^29, comes to the same number.
  Estimate e = Estimated(*layer, manager, 536870912, 536870912);
  EXPECT_EQ(e.m, 536870912u);
  EXPECT_EQ(e.footprint, 8 * (1179648 + 1179648 + 1) + 4u);
  // Kernels and channels at the top of 32 bits: the products saturate before the units are counted.
  auto top = MakeConv("top", 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, -1);
  e = Estimated(*top, manager, 4294967295u, 4294967295u);
  // A product held at 2^64 - 1 rounds up to 2^49 units of 32768, and two such terms make the 2^50.
  EXPECT_EQ(e.footprint, 8 * ((uint64_t{1} << 50) + 8388608) + 4);
  EXPECT_EQ(e.m, 4294967296u);
  // A group count of 0 counts as one group.
  e = Estimated(*MakeConv("ungrouped", 100, 64, 64, 3, 3, 0), manager, 64, 0);
  // With 0 kernel channels the kernel and line terms are 0 units, which leaves 8 x (0 + 0 + 1) + 4
  // = 12.
  EXPECT_EQ(e.footprint, 12u);
  EXPECT_EQ(e.m, 0u);
  EXPECT_TRUE(manager.layer_messages.empty());
}

TEST(ConvKernelFootprintTest, MissingTensorsGetTheirMessagesAndNoResult) {
  Q7Q7ACheckerManager manager({}, false);
  auto layer = MakeConv("conv", 100, 64, 64, 3, 3, 64);
  layer->input_tensors[0] = nullptr;
  layer->output_tensors[0] = nullptr;
  // Both nulls must be reported by one call, input before output, so the check may not stop at the
  // first one it finds.
  const Estimate e = Estimated(*layer, manager, 64, 64);
  EXPECT_EQ(e.footprint, 7777u);
  EXPECT_EQ(e.m, 7777u);
  EXPECT_EQ(manager.layer_messages["conv"],
            (std::vector<std::string>{"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}));
}

TEST(ConvKernelFootprintTest, TheOtherClassIsAnInternalError) {
  Q7Q7ACheckerManager manager({}, false);
  auto layer = MakeConv("conv", 100, 64, 64, 3, 3, 64);
  uint64_t footprint = 0;
  uint64_t m = 0;
  // The template argument names SConvolutionLayer while the object is a ConvolutionLayer.
  // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
  // so the remaining tests still run.
  EXPECT_DEATH(EstimateConvKernelFootprint<qxir::SConvolutionLayer>(footprint, m, *layer, manager, 64, 64),
               "internal error: ");
}

}  // namespace
}  // namespace qxdk::checker
