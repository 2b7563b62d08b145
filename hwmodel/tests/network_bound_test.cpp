// The network bound on small hand-counted models: MACs, bytes moved once, the live intermediate
// features between layers and what of them exceeds the SRAM.
#include "hwmodel/network_bound.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Model = std::vector<std::shared_ptr<qxir::Layer>>;

// Builds models of 1 x 4 x 4 x c int8 features: 16 c bytes each.
struct Builder {
  Model layers;
  int count = 0;

  TensorPtr Feature(const std::string& name, uint32_t c) {
    return std::make_shared<Tensor>(name, std::vector<uint32_t>{1, 4, 4, c}, Tensor::INT8);
  }
  TensorPtr Constant(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type) {
    auto t = std::make_shared<Tensor>(name, std::move(shape), type);
    size_t bytes = type == Tensor::INT32 ? 4 : 1;
    for (const uint32_t d : t->shape) bytes *= d;
    t->data.assign(bytes, 1);
    return t;
  }
  // A 1 x 1 convolution to `c` channels: weight c x 1 x 1 x in (c x in bytes), bias c int32.
  TensorPtr Conv(const std::string& name, const TensorPtr& in, uint32_t c) {
    TensorPtr out = Feature(name + "_out", c);
    layers.push_back(std::make_shared<qxir::ConvolutionLayer>(
        name,
        std::vector<TensorPtr>{in, Constant(name + "_w", {c, 1, 1, in->shape[3]}, Tensor::INT8),
                               Constant(name + "_b", {c}, Tensor::INT32), nullptr},
        std::vector<TensorPtr>{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0}));
    return out;
  }
  TensorPtr Add(const std::string& name, const TensorPtr& a, const TensorPtr& b) {
    TensorPtr out = Feature(name + "_out", a->shape[3]);
    layers.push_back(
        std::make_shared<qxir::ElementwiseAdd>(name, std::vector<TensorPtr>{a, b}, std::vector<TensorPtr>{out}));
    return out;
  }
  TensorPtr Concat(const std::string& name, const std::vector<TensorPtr>& in) {
    uint32_t c = 0;
    for (const TensorPtr& t : in) c += t->shape[3];
    TensorPtr out = Feature(name + "_out", c);
    layers.push_back(std::make_shared<qxir::ConcatLayer>(name, in, std::vector<TensorPtr>{out}));
    return out;
  }
  TensorPtr Reshape(const std::string& name, const TensorPtr& in) {
    auto out = std::make_shared<Tensor>(name + "_out", std::vector<uint32_t>{1, 1, 1, 16 * in->shape[3]}, Tensor::INT8);
    layers.push_back(
        std::make_shared<qxir::ReshapeLayer>(name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out}));
    return out;
  }
};

// 16 MACs a cycle at 1 MHz, a million DDR bytes a second: a MAC is 1/16 us, a byte 1 us.
BoundMarch SmallMarch(uint64_t sram_bytes) { return BoundMarch{16, 1e6, 1e6, sram_bytes}; }

struct Case {
  const char* name;
  std::function<Model()> build;
  uint64_t sram_bytes;
  uint64_t macs;
  uint64_t parameter_bytes;
  uint64_t input_bytes;
  uint64_t output_bytes;
  uint64_t peak_live_bytes;
  const char* peak_after;
  uint64_t feature_traffic_bytes;
};

// Every convolution of 8 to 8 channels: 128 outputs x 8 = 1024 MACs, 64 weight and 32 bias bytes.
const Case kCases[] = {
    {"a chain that fits: one feature live between two layers",
     [] {
       Builder b;
       b.Conv("c3", b.Conv("c2", b.Conv("c1", b.Feature("data", 8), 8), 8), 8)->is_model_output = true;
       return b.layers;
     },
     1024, 3 * 1024, 3 * 96, 128, 128, 128, "c1", 0},
    {"a skip connection held across two layers that does not fit",
     [] {
       Builder b;
       TensorPtr skip = b.Conv("c1", b.Feature("data", 8), 8);
       TensorPtr y = b.Conv("c3", b.Conv("c2", skip, 8), 8);
       b.Add("add", skip, y)->is_model_output = true;
       return b.layers;
     },
     // After c2 the skip and c2's output (256 bytes) are live: 56 beyond the SRAM, stored and
     // loaded again.
     200, 3 * 1024, 3 * 96, 128, 128, 256, "c2", 112},
    {"the same skip connection in an SRAM that holds it",
     [] {
       Builder b;
       TensorPtr skip = b.Conv("c1", b.Feature("data", 8), 8);
       b.Add("add", skip, b.Conv("c3", b.Conv("c2", skip, 8), 8))->is_model_output = true;
       return b.layers;
     },
     256, 3 * 1024, 3 * 96, 128, 128, 256, "c2", 0},
    {"a concatenation's pieces are its output's bytes, not counted twice",
     [] {
       Builder b;
       TensorPtr data = b.Feature("data", 8);
       TensorPtr p = b.Conv("p", data, 8);
       TensorPtr q = b.Conv("q", data, 8);
       TensorPtr joined = b.Concat("join", {p, q});
       // p is read again after the concatenation: still the same bytes as the output's first half.
       b.Add("add", b.Conv("r", joined, 8), p)->is_model_output = true;
       return b.layers;
     },
     // After q, after the concatenation and after r's read of it: p and q, 256 bytes (r's output
     // and p after r: 256 too; the first such gap is named).
     200, 1024 + 1024 + 128 * 16, 96 + 96 + (128 + 32), 128, 128, 256, "q", 112},
    {"a view of a model output is not an intermediate feature",
     [] {
       Builder b;
       TensorPtr x = b.Conv("c1", b.Feature("data", 8), 8);
       b.Reshape("flat", x)->is_model_output = true;
       return b.layers;
     },
     // The reshape's output is the model output and x is its bytes: nothing intermediate is live.
     0, 1024, 96, 128, 128, 0, "", 0},
};

TEST(NetworkBound, CountsOfHandCountedModels) {
  for (const Case& c : kCases) {
    const NetworkBound b = ComputeNetworkBound(c.build(), SmallMarch(c.sram_bytes));
    EXPECT_EQ(b.macs, c.macs) << c.name;
    EXPECT_EQ(b.parameter_bytes, c.parameter_bytes) << c.name;
    EXPECT_EQ(b.parameter_read_bytes, c.parameter_bytes) << c.name;
    EXPECT_EQ(b.input_bytes, c.input_bytes) << c.name;
    EXPECT_EQ(b.output_bytes, c.output_bytes) << c.name;
    EXPECT_EQ(b.peak_live_feature_bytes, c.peak_live_bytes) << c.name;
    EXPECT_EQ(b.peak_after_layer, c.peak_after) << c.name;
    EXPECT_EQ(b.feature_traffic_bytes, c.feature_traffic_bytes) << c.name;
    EXPECT_EQ(b.feature_traffic_bytes, 2 * b.spilled_feature_bytes) << c.name;
    // A MAC is 1/16 us and a byte 1 us on the small march.
    const double moved = static_cast<double>(c.parameter_bytes + c.input_bytes + c.output_bytes);
    EXPECT_DOUBLE_EQ(b.compute_us, static_cast<double>(c.macs) / 16) << c.name;
    EXPECT_DOUBLE_EQ(b.transfer_us, moved) << c.name;
    EXPECT_DOUBLE_EQ(b.transfer_with_features_us, moved + static_cast<double>(c.feature_traffic_bytes)) << c.name;
    EXPECT_DOUBLE_EQ(b.bound_us, std::max(b.compute_us, b.transfer_us)) << c.name;
    EXPECT_DOUBLE_EQ(b.bound_with_features_us, std::max(b.compute_us, b.transfer_with_features_us)) << c.name;
  }
}

TEST(NetworkBound, ComputeBoundWhenTheMacArrayIsTheSlowerSide) {
  Builder b;
  b.Conv("c1", b.Feature("data", 64), 64)->is_model_output = true;
  // 1024 outputs x 64 = 65536 MACs at one a microsecond; 4096 + 256 parameter bytes, 1024 in and
  // 1024 out at a thousand bytes a microsecond.
  const NetworkBound bound = ComputeNetworkBound(b.layers, BoundMarch{1, 1e6, 1e9, 0});
  EXPECT_DOUBLE_EQ(bound.compute_us, 1024 * 64);
  EXPECT_DOUBLE_EQ(bound.transfer_us, 6.4);
  EXPECT_DOUBLE_EQ(bound.bound_us, bound.compute_us);
  EXPECT_DOUBLE_EQ(bound.bound_with_features_us, bound.compute_us);
}

// On a march that compresses, a constant is read at its packet-compressed size when that is
// smaller: a weight of zeros is a fraction of its bytes, one of full-range values stays whole, and
// one shorter than the bus width is read plain.
TEST(NetworkBound, ConstantsAtTheirCompressedSize) {
  struct Case {
    const char* name;
    uint32_t channels;                    // a 1 x 1 convolution of `channels` to `channels`
    std::function<int8_t(size_t)> value;  // of weight byte i
    bool smaller;                         // read in fewer bytes than it holds
  };
  const Case kCases[] = {
      {"zeros", 8, [](size_t) { return int8_t{0}; }, true},
      {"full-range values", 8, [](size_t i) { return static_cast<int8_t>(i * 97 % 256); }, false},
      {"shorter than the bus width", 2, [](size_t) { return int8_t{0}; }, false},
  };
  for (const Case& c : kCases) {
    Builder b;
    b.Conv("c1", b.Feature("data", c.channels), c.channels)->is_model_output = true;
    TensorPtr weight = b.layers[0]->input_tensors[1];
    for (size_t i = 0; i < weight->data.size(); ++i) weight->data[i] = c.value(i);
    b.layers[0]->input_tensors[2] = nullptr;
    BoundMarch march = SmallMarch(1024);
    const NetworkBound plain = ComputeNetworkBound(b.layers, march);
    EXPECT_EQ(plain.parameter_read_bytes, plain.parameter_bytes) << c.name;
    march.compresses = true;
    const NetworkBound compressed = ComputeNetworkBound(b.layers, march);
    EXPECT_EQ(compressed.parameter_bytes, uint64_t{c.channels} * c.channels) << c.name;
    if (c.smaller) {
      EXPECT_LT(compressed.parameter_read_bytes * 4, compressed.parameter_bytes) << c.name;
      EXPECT_LT(compressed.transfer_us, plain.transfer_us) << c.name;
    } else {
      EXPECT_EQ(compressed.parameter_read_bytes, compressed.parameter_bytes) << c.name;
    }
  }
}

TEST(NetworkBound, MarchFiguresOfEachGeneration) {
  testing::FakeMarchConfig second(kMarchV31, 8, 1);
  second.is_second_generation = true;
  second.macs_per_cycle = 8192;
  second.conv_config.module_num = 2;
  second.pe_num = 1;
  second.frequency_mhz = 600;
  second.ddr_bytes_per_cycle = 15;
  second.slice_num = 512;
  second.slice_height = 1024;
  second.slice_word = 8;
  const BoundMarch s = BoundMarchOf(second);
  EXPECT_EQ(s.macs_per_cycle, 16384u);
  EXPECT_DOUBLE_EQ(s.clock_hz, 600e6);
  EXPECT_DOUBLE_EQ(s.ddr_bytes_per_second, 15 * 600e6);
  EXPECT_EQ(s.sram_bytes, 512u * 1024 * 8);
  second.compression_mode = 3;
  EXPECT_TRUE(BoundMarchOf(second).compresses);

  testing::FakeMarchConfig first(kMarchV31, 4, 1);
  first.is_second_generation = false;
  first.macs_per_cycle = 256;
  first.conv_config.module_num = 1;
  first.pe_num = 1;
  first.frequency_mhz = 1000;
  first.ddr_bandwidth_gib = 10;
  const BoundMarch f = BoundMarchOf(first);
  EXPECT_EQ(f.macs_per_cycle, 256u);
  EXPECT_DOUBLE_EQ(f.ddr_bytes_per_second, 10.0 * (1u << 30));
  first.compression_mode = 0;
  EXPECT_FALSE(BoundMarchOf(first).compresses);
}

}  // namespace
}  // namespace qxdk
