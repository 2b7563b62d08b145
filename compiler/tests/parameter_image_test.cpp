// Parameter placement with literal sharing, and the parameter image, over hand-made segments.
#include "compiler/memory/parameter_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/base/crc32.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::KindInst;

/// A parameter of `kind` in the native layout with `values.size()` channels, in param_region.
template <typename T>
std::shared_ptr<Tensor> Parameter(const std::string& name, int32_t kind, uint32_t element_type, std::vector<T> values) {
  // The real, aligned and DDR shapes get the same dims, so the tensor has no padding of its own
  // and its byte size is the channel count times the element size. Gaps that tests see between
  // parameters therefore come from placement.
  auto tensor = Tensor::Create(name, kind, element_type);
  const T4<uint32_t> dims(1, 1, 1, static_cast<uint32_t>(values.size()));
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDim(dims);
  tensor->SetAlignedDim(dims);
  tensor->attributes->ddr_dim = dims;
  tensor->attributes->located_region = kParamRegion;
  tensor->SetData(std::move(values));
  return tensor;
}

// Returns `count` consecutive values starting at `first`, wrapping past 127. Bytes(64, 100) runs
// 100..127 and then -128..-93, so it contains neither the 0, 1, 2, 3 nor the 50..53 that other
// parameters use, and no accidental match arises.
std::vector<int8_t> Bytes(size_t count, int first) {
  std::vector<int8_t> values(count);
  std::iota(values.begin(), values.end(), static_cast<int8_t>(first));
  return values;
}

/// The conversion between native layouts, the only one these fixtures use: the region's values
/// copied to their places in the dense NHWC tensor.
int32_t NativeToNative(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type, const T4<uint32_t>& dims,
                       const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  EXPECT_EQ(dst_layout, LAYOUT_NHWC_NATIVE);
  // Element types other than INT16 are copied as single bytes, so a fixture with a wider type
  // would need another case here.
  const uint32_t bytes = element_type == ELEMENT_TYPE_INT16 ? 2 : 1;
  for (uint32_t n = begin.n; n < begin.n + size.n; ++n) {
    for (uint32_t h = begin.h; h < begin.h + size.h; ++h) {
      for (uint32_t w = begin.w; w < begin.w + size.w; ++w) {
        for (uint32_t c = begin.c; c < begin.c + size.c; ++c) {
          // The element index in the whole dense tensor, not in the region. It addresses both
          // buffers, so `src` has to point at the start of the tensor's data even when `begin` is
          // not zero. For dims (1, 1, 1, 4) and c = 2 the index is 2, which is bytes 4 and 5 for
          // int16.
          const size_t at = ((static_cast<size_t>(n) * dims.h + h) * dims.w + w) * dims.c + c;
          std::memcpy(static_cast<uint8_t*>(dst) + at * bytes, static_cast<const uint8_t*>(src) + at * bytes, bytes);
        }
      }
    }
  }
  return 0;
}

class ParameterTest : public ::testing::Test {
 protected:
  // Builds a compiler around one segment with a single instruction that reads model_in and the
  // given parameters and writes model_out. The tests set further attributes and options on the
  // result before they allocate or build the image, since those calls write the offsets back into
  // the same shared tensors.
  std::unique_ptr<Compiler> MakeCompilerOver(const std::vector<std::shared_ptr<Tensor>>& parameters,
                                             uint32_t march = kMarchQ7) {
    CompilerOptions options = testing::OptionsFor(march);
    options.detailed_optimizations[kCompress].enabled = 1;
    auto compiler =
        std::make_unique<Compiler>(std::move(options), testing::MakeChain({POOLING}), testing::RecordingSteps(log_));
    // Step 21 is entered as completed although nothing ran it, because the segment below is made
    // by hand.
    compiler->completed_steps.insert(21);
    // Replaces the layout conversion with the fixture's own. NativeToNative handles the native
    // layout alone, so tests with 256-channel blocks must set another function before building.
    compiler->param_layout_conversion = &NativeToNative;
    auto in = testing::MakeFeature("model_in");
    auto out = testing::MakeFeature("model_out");
    for (const auto& [tensor, region] : {std::pair{in, kInputRegions}, std::pair{out, kOutputRegions}}) {
      // The two feature tensors get a byte size by hand, as they carry no shape or data set here.
      // They live in the input and output regions and do not shift offsets in param_region.
      tensor->attributes->sram_byte_size = 64;
      tensor->attributes->located_region = region;
    }
    in->SetFeatureType(kFeatureModelInput);
    in->SetInputIndex(0);
    out->SetFeatureType(kFeatureModelOutput);
    out->SetOutputIndex(0);
    // model_in comes first and the parameters follow in the caller's order. The offsets the tests
    // expect depend on that order: the first parameter that is kept starts at 0.
    std::vector<std::shared_ptr<Tensor>> inputs{in};
    inputs.insert(inputs.end(), parameters.begin(), parameters.end());
    CodegenState segment;
    segment.cpu_operator = 1;
    segment.insts.push_back(std::make_shared<KindInst>(ELEMENTWISE, "host", inputs, std::vector{out}));
    compiler->segments.push_back(std::move(segment));
    return compiler;
  }

  std::vector<std::string> log_;
};

// The offset is a signed 32-bit value, which is why the parameter region cannot reach 2^31 bytes.
int32_t OffsetOf(const std::shared_ptr<Tensor>& tensor) { return tensor->attributes->ddr_index; }

// `other` fills bytes 0-63 and `weight` 64-127. The literal 0, 1, 2, 3 equals the first four bytes
// of `weight`, so it resolves to 64 and adds nothing: the region stays at 2 * 64 = 128 bytes.
// `other` comes first so that the shared offset is not zero, which an offset that was never set
// could also show.
TEST_F(ParameterTest, LiteralInsideAWeightTakesTheWeightsPlace) {
  auto other = Parameter("other", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(64, 100));
  auto weight = Parameter("weight", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(64, 0));
  auto literal = Parameter("literal", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(4, 0));
  auto compiler = MakeCompilerOver({other, weight, literal});
  AllocateDdrSpace(*compiler, true);
  EXPECT_EQ(OffsetOf(weight), 64);
  EXPECT_EQ(OffsetOf(literal), 64);
  EXPECT_EQ(compiler->region_sizes[kParamRegion], 128);
}

// `small` (0..3) is a prefix of `large` (0..15), which comes later in the inputs. The match must
// therefore also work backwards: `small` gives up its own place and follows `large`. `unrelated`
// (50..53) occurs in no other parameter and keeps a slot.
TEST_F(ParameterTest, ALargerLiteralTakesOverItsPrefix) {
  auto other = Parameter("other", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(64, 100));
  auto small = Parameter("small", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(4, 0));
  auto unrelated = Parameter("unrelated", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(4, 50));
  auto large = Parameter("large", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(16, 0));
  auto compiler = MakeCompilerOver({other, small, unrelated, large});
  AllocateDdrSpace(*compiler, true);
  // Kept order: other, unrelated, large; small reads large's bytes.
  EXPECT_EQ(OffsetOf(other), 0);
  EXPECT_EQ(OffsetOf(unrelated), 64);
  EXPECT_EQ(OffsetOf(large), 128);
  EXPECT_EQ(OffsetOf(small), 128);
  // Three kept parameters of 64, 4 and 16 bytes take one 64-byte slot each, 3 * 64 = 192.
  EXPECT_EQ(compiler->region_sizes[kParamRegion], 192);
}

// Both literals hold the byte pattern 1..8, so in each case one attribute is the sole difference
// that can keep them apart.
TEST_F(ParameterTest, LiteralsOfAnotherTypeOrCompressionStayApart) {
  struct Case {
    const char* name;
    bool other_type;
    bool compressed;
  } cases[] = {{"uint8 beside int8", true, false}, {"compressed beside plain", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Parameter("first", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(8, 1));
    std::shared_ptr<Tensor> second = c.other_type ? Parameter("second", kTensorLiteral, ELEMENT_TYPE_UINT8,
                                                              std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})
                                                  : Parameter("second", kTensorLiteral, ELEMENT_TYPE_INT8, Bytes(8, 1));
    second->attributes->compressed = c.compressed;
    // Sizes given: the march compresses nothing.
    first->attributes->sram_byte_size = 8;
    second->attributes->sram_byte_size = 8;
    auto compiler = MakeCompilerOver({first, second});
    AllocateDdrSpace(*compiler, false);
    EXPECT_EQ(OffsetOf(first), 0);
    // The first literal's 8 bytes are rounded up to the 64-byte alignment. A shared place would
    // give 0 here.
    EXPECT_EQ(OffsetOf(second), 64);
  }
}

TEST_F(ParameterTest, AnEmptyLiteralIsPlacedLikeAnyOther) {
  auto empty = Parameter("empty", kTensorLiteral, ELEMENT_TYPE_INT8, std::vector<int8_t>{});
  // Parameter() gives dims (1, 1, 1, 0) for no values; here the DDR shape is zero in every
  // dimension.
  empty->attributes->ddr_dim = T4<uint32_t>(0, 0, 0, 0);
  auto weight = Parameter("weight", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(8, 0));
  auto compiler = MakeCompilerOver({empty, weight});
  AllocateDdrSpace(*compiler, false);
  EXPECT_EQ(OffsetOf(empty), 0);
  // The empty literal takes up no bytes, so the next parameter starts at the same offset. Equal
  // offsets here do not mean shared data.
  EXPECT_EQ(OffsetOf(weight), 0);
}

TEST_F(ParameterTest, ImageOfIdenticalWeightsHoldsOneCopy) {
  auto first = Parameter("first", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(64, 3));
  auto bias = Parameter("bias", kTensorBias, ELEMENT_TYPE_INT8, Bytes(4, 9));
  auto second = Parameter("second", kTensorWeight, ELEMENT_TYPE_INT8, Bytes(64, 3));
  auto compiler = MakeCompilerOver({first, bias, second});
  const std::vector<uint8_t> image = compiler->BuildParameterImage();
  EXPECT_EQ(OffsetOf(first), 0);
  EXPECT_EQ(OffsetOf(bias), 64);
  EXPECT_EQ(OffsetOf(second), 0);
  ASSERT_EQ(image.size(), 128u);
  EXPECT_EQ(compiler->param_image_size, 128u);
  // `first` holds 3, 4, 5 and so on from offset 0, so byte 1 is 4. The bias holds 9..12 at bytes
  // 64-67, and its slot runs to 127, which gives the image size of 128.
  EXPECT_EQ(image[1], 4);
  EXPECT_EQ(image[64], 9);
  EXPECT_EQ(image[68], 0);  // the bias's padding up to the alignment
  EXPECT_TRUE(compiler->completed_steps.count(54));
}

TEST_F(ParameterTest, ImageWithoutParametersIsEmpty) {
  auto compiler = MakeCompilerOver({});
  EXPECT_TRUE(compiler->BuildParameterImage().empty());
  // The recorded size is one 64-byte unit even though the returned vector is empty, so
  // param_image_size and the vector's size cannot be used interchangeably.
  EXPECT_EQ(compiler->param_image_size, 64u);
}

TEST_F(ParameterTest, AnImagePastTheSignedOffsetRangeIsUnsupported) {
  // Two weights of 1 GiB each: the second would end at 2^31. Only their sizes are read, before
  // any byte of the image is written.
  std::vector<std::shared_ptr<Tensor>> weights;
  for (const char* name : {"first", "second"}) {
    // Made without Parameter() because that would need 1 GiB of values per weight. No SetData call
    // is made, so the tensors have a shape but no data.
    auto weight = Tensor::Create(name, kTensorWeight, ELEMENT_TYPE_INT8);
    const T4<uint32_t> dims(1, 1, 1, 1u << 30);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDim(dims);
    weight->SetAlignedDim(dims);
    weight->attributes->ddr_dim = dims;
    weight->attributes->located_region = kParamRegion;
    weights.push_back(weight);
  }
  auto compiler = MakeCompilerOver(weights);
  // The range check ends the process in an orderly way with exit code 1, unlike the failed checks
  // below that use EXPECT_DEATH. The pattern names `second`: the first weight ends at 2^30 and
  // still fits.
  EXPECT_EXIT(compiler->BuildParameterImage(), ::testing::ExitedWithCode(1),
              "unsupported model: .*second.* does not fit in DDR region param_region");
}

// On a little-endian host 0x0102 lies in memory as 02 01. With endianness 1 each 16-bit element is
// swapped, giving 01 02 03 04 for the two values, while `little` keeps 06 05 in the next 64-byte
// slot. The swap works per element and per tensor, not over the whole image.
TEST_F(ParameterTest, BigEndianValuesAreSwapped) {
  auto bias = Parameter("bias", kTensorBias, ELEMENT_TYPE_INT16, std::vector<int16_t>{0x0102, 0x0304});
  bias->attributes->endianness = 1;
  auto little = Parameter("little", kTensorBias, ELEMENT_TYPE_INT16, std::vector<int16_t>{0x0506});
  auto compiler = MakeCompilerOver({bias, little});
  const std::vector<uint8_t> image = compiler->BuildParameterImage();
  ASSERT_EQ(image.size(), 128u);
  EXPECT_EQ((std::vector<uint8_t>(image.begin(), image.begin() + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(image[64], 0x06);
  EXPECT_EQ(image[65], 0x05);
}

TEST_F(ParameterTest, ImageIsTheSameForTheSameGraph) {
  auto build = [&](size_t padding) {
    std::vector<std::unique_ptr<char[]>> spacers;
    // The spacers stay allocated until the lambda returns, which shifts the heap addresses of the
    // tensors made after them. An order that depended on pointer values could then differ between
    // the two builds.
    for (size_t i = 0; i < padding; ++i) spacers.push_back(std::make_unique<char[]>(24 + i));
    std::vector<std::shared_ptr<Tensor>> parameters;
    for (int i = 0; i < 12; ++i) {
      // i % 5 yields five distinct patterns for twelve weights, so w0, w5 and w10 are copies and
      // the choice of the kept copy is covered too.
      parameters.push_back(Parameter("w" + std::to_string(i), kTensorWeight, ELEMENT_TYPE_INT8, Bytes(40, i % 5)));
    }
    auto compiler = MakeCompilerOver(parameters);
    std::vector<uint8_t> image = compiler->BuildParameterImage();
    // Appends the offsets to the image, so that the comparison covers placement as well as bytes.
    // Twelve weights of one slot each give at most 11 after the division, which fits a byte.
    for (const auto& tensor : parameters) image.push_back(static_cast<uint8_t>(OffsetOf(tensor) / 64));
    return image;
  };
  EXPECT_EQ(build(0), build(77));
}

TEST_F(ParameterTest, CompressedParameterMustBeAnInt8Weight) {
  // The element type is already int8, so it is the bias kind that the check refuses.
  auto bias = Parameter("packed_bias", kTensorBias, ELEMENT_TYPE_INT8, Bytes(8, 0));
  bias->attributes->compressed = true;
  bias->attributes->sram_byte_size = 64;
  auto compiler = MakeCompilerOver({bias});
  EXPECT_DEATH(compiler->BuildParameterImage(), "tensorpacked_bias must be int8 weight");
}

/// An int8 weight of 4 columns of 256 channels stored compressed in two pieces of two columns,
/// the second piece 1024 bytes (the first's worst case) after the first.
std::shared_ptr<Tensor> CompressedWeight(const std::string& name, int seed) {
  auto weight = Tensor::Create(name, kTensorWeight, ELEMENT_TYPE_INT8);
  // 4 * 256 = 1024 plain bytes, 512 for each two-column piece. The worst case of 1024 bytes per
  // piece is thus twice its plain size.
  const T4<uint32_t> dims(1, 1, 4, 256);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim(dims);
  weight->SetAlignedDim(dims);
  weight->attributes->layout = LAYOUT_NHWC_256C;
  weight->attributes->ddr_dim = dims;
  weight->attributes->located_region = kParamRegion;
  weight->attributes->compressed = true;
  const T4<uint32_t> half(1, 1, 2, 256);
  weight->attributes->compressed_parts = {half, half};
  weight->attributes->ddr_offsets = {{Roi(T4<int32_t>(0, 0, 0, 0), half), 0},
                                     {Roi(T4<int32_t>(0, 0, 2, 0), half), 1024}};
  // Sparse values: most bytes zero, so that the pieces shrink.
  std::vector<int8_t> values(dims.reduceMultiply(), 0);
  // The arithmetic is in size_t, so the subtraction may wrap; the cast keeps the low byte, which
  // is the intended negative value. For seed 1, i = 0 gives 1 - 11 = -10 and i = 5 gives 36 % 23 -
  // 11 = 2. Different small seeds give different data, equal seeds give identical weights.
  for (size_t i = 0; i < values.size(); i += 5) values[i] = static_cast<int8_t>((i * 7 + seed) % 23 - 11);
  weight->SetData(std::move(values));
  return weight;
}

/// The march's compressed image of columns [w, w + 2) of `weight`, on its own.
std::vector<uint8_t> CompressedColumns(const Tensor& weight, uint32_t w) {
  // A march object of its own, apart from the compiler under test, produces the expected bytes.
  V31Config march(kMarchV31);
  const std::vector<int8_t>& values = weight.GetData<int8_t>();
  // With n and h of 1, column w starts at w * 256. `w` may be at most 2 for the four-column
  // weight. Negative values keep their bit pattern as uint8: -10 becomes 246.
  const std::vector<uint8_t> plain(values.begin() + w * 256, values.begin() + (w + 2) * 256);
  std::vector<uint8_t> out(4096, 0);
  // The buffer starts larger than the 512 plain bytes need and is then cut to the returned length,
  // so the result's size is the size of the compressed piece.
  out.resize(march.CompressTensorData(plain.data(), static_cast<uint32_t>(plain.size()), out.data(),
                                      static_cast<uint32_t>(out.size()), 3, weight));
  return out;
}

/// The conversion into 256-channel blocks of a region exactly 256 channels wide, which keeps the
/// native order; native tensors as NativeToNative.
int32_t NativeTo256C(void* dst, uint32_t dst_layout, const void* src, uint32_t element_type, const T4<uint32_t>& dims,
                     const T4<uint32_t>& begin, const T4<uint32_t>& size) {
  if (dst_layout == LAYOUT_NHWC_NATIVE) return NativeToNative(dst, dst_layout, src, element_type, dims, begin, size);
  EXPECT_EQ(dst_layout, LAYOUT_NHWC_256C);
  EXPECT_EQ(element_type, ELEMENT_TYPE_INT8);
  EXPECT_EQ(dims.c, 256u);
  // The copy below ignores `begin` and `size`, so the weight has to be converted whole, in one
  // call, and not piece by piece.
  EXPECT_EQ(begin, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(size, dims);
  std::memcpy(dst, src, dims.reduceMultiply());
  return 0;
}

class CompressedParameterTest : public ParameterTest {
 protected:
  std::unique_ptr<Compiler> MakeV31CompilerOver(const std::vector<std::shared_ptr<Tensor>>& parameters) {
    auto compiler = MakeCompilerOver(parameters, kMarchV31);
    // Replaces the conversion set by the base fixture, which would reject the 256-channel layout
    // of the compressed weights.
    compiler->param_layout_conversion = &NativeTo256C;
    EXPECT_EQ(compiler->march_config->compression_mode, 3u);
    return compiler;
  }
};

TEST_F(CompressedParameterTest, PiecesAreCompressedAtTheirOffsets) {
  auto bias = Parameter("bias", kTensorBias, ELEMENT_TYPE_INT8, Bytes(4, 9));
  auto weight = CompressedWeight("weight", 1);
  auto compiler = MakeV31CompilerOver({bias, weight});
  const std::vector<uint8_t> image = compiler->BuildParameterImage();
  // The expected pieces are computed from the tensor after the build, so the comparison relies on
  // the build leaving the tensor's plain values in place.
  const std::vector<uint8_t> first = CompressedColumns(*weight, 0);
  const std::vector<uint8_t> second = CompressedColumns(*weight, 2);
  // Sparse data take less than the worst case, and each piece is whole lanes.
  ASSERT_LT(first.size(), 1024u);
  EXPECT_EQ(OffsetOf(bias), 0);
  ASSERT_EQ(OffsetOf(weight), 64);
  // The recorded size ends with the second piece's actual data. The gap behind the first piece
  // counts, the unused tail of the second does not.
  EXPECT_EQ(weight->attributes->ddr_byte_size, 1024 + second.size());
  // The image reaches the end of the weight's worst-case extent, the size its feature record
  // gives (2048 bytes for two pieces of 1024), zero past its data.
  ASSERT_EQ(image.size(), 64 + 2048u);
  EXPECT_EQ(compiler->march_config->GetTensorSramByteSize(*weight, true), 2048u);
  EXPECT_EQ(compiler->param_image_size, image.size());
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 64, image.begin() + 64 + first.size()), first);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 64 + 1024, image.begin() + 64 + 1024 + second.size()), second);
  EXPECT_TRUE(std::all_of(image.begin() + 64 + 1024 + second.size(), image.end(), [](uint8_t b) { return b == 0; }));
  // Between the first piece's end and the second's start nothing is written.
  EXPECT_TRUE(
      std::all_of(image.begin() + 64 + first.size(), image.begin() + 64 + 1024, [](uint8_t b) { return b == 0; }));
}

TEST_F(CompressedParameterTest, IdenticalCompressedWeightsShareOneCopy) {
  auto first = CompressedWeight("first", 4);
  auto second = CompressedWeight("second", 4);
  auto other = CompressedWeight("other", 5);
  auto compiler = MakeV31CompilerOver({first, second, other});
  const std::vector<uint8_t> image = compiler->BuildParameterImage();
  const uint32_t size = first->attributes->ddr_byte_size;
  EXPECT_EQ(OffsetOf(first), 0);
  EXPECT_EQ(OffsetOf(second), 0);
  EXPECT_EQ(second->attributes->ddr_byte_size, size);
  // The next weight follows the actual data of the shared copy, rounded up to 64, not its
  // worst-case extent of 2048. With a size of 1300, for example, `other` would start at 1344 and
  // the image would end at 1344 + 2048 = 3392.
  EXPECT_EQ(OffsetOf(other), static_cast<int32_t>(AlignCeil<uint32_t>(size, 64)));
  // The last weight's worst-case extent ends the image.
  EXPECT_EQ(image.size(), AlignCeil<uint32_t>(size, 64) + 2048u);
}

// The compressed weights are compressed on the compile's threads before they are placed: on any
// thread count each weight's pieces lie at its offset, copies share one place, and the image is
// the one of one thread.
TEST_F(CompressedParameterTest, TheImageIsTheSameOnEveryThreadCount) {
  // `all` is the input order with biases in between, `compressed` the weights alone; both point to
  // the same tensors.
  struct Weights {
    std::vector<std::shared_ptr<Tensor>> all;
    std::vector<std::shared_ptr<Tensor>> compressed;
  };
  const auto make = [] {
    Weights w;
    // Indexes into `compressed` follow this list: seed 2 stands at 1 and 3, seed 1 at 0 and 7.
    // Biases are inserted after seeds 3 and 6, so uncompressed data lies between compressed
    // weights.
    for (const int seed : {1, 2, 3, 2, 4, 5, 6, 1, 7}) {
      w.compressed.push_back(CompressedWeight("weight" + std::to_string(w.all.size()), seed));
      w.all.push_back(w.compressed.back());
      if (seed % 3 == 0)
        w.all.push_back(
            Parameter("bias" + std::to_string(w.all.size()), kTensorBias, ELEMENT_TYPE_INT8, Bytes(4, seed)));
    }
    return w;
  };
  std::vector<uint8_t> one;
  // One thread must come first, since its image is the reference for the other counts. Sixteen
  // exceeds the nine weights.
  for (const uint32_t threads : {1u, 2u, 4u, 16u}) {
    // New tensors for each count, because a build writes offsets and sizes into them.
    const Weights w = make();
    auto compiler = MakeV31CompilerOver(w.all);
    compiler->options.jobs = threads;
    const std::vector<uint8_t> image = compiler->BuildParameterImage();
    for (const auto& weight : w.compressed) {
      const auto at = static_cast<size_t>(OffsetOf(weight));
      const std::vector<uint8_t> first = CompressedColumns(*weight, 0);
      const std::vector<uint8_t> second = CompressedColumns(*weight, 2);
      // Stops the test before the iterators below could run past the end of the image.
      ASSERT_LE(at + 1024 + second.size(), image.size()) << threads << " " << weight->name;
      EXPECT_EQ(std::vector<uint8_t>(image.begin() + at, image.begin() + at + first.size()), first)
          << threads << " " << weight->name;
      EXPECT_EQ(std::vector<uint8_t>(image.begin() + at + 1024, image.begin() + at + 1024 + second.size()), second)
          << threads << " " << weight->name;
    }
    // The weights of seeds 1 and 2 given twice are placed once.
    EXPECT_EQ(OffsetOf(w.compressed[3]), OffsetOf(w.compressed[1])) << threads;
    EXPECT_EQ(OffsetOf(w.compressed[7]), OffsetOf(w.compressed[0])) << threads;
    if (threads == 1) {
      one = image;
    } else {
      EXPECT_TRUE(image == one) << threads;
    }
  }
}

TEST_F(CompressedParameterTest, BadPieceRecordsStop) {
  auto unaligned = CompressedWeight("unaligned", 1);
  // The last piece decides the tensor's end.
  unaligned->attributes->ddr_offsets.rbegin()->second = 1032;
  EXPECT_DEATH(MakeV31CompilerOver({unaligned})->BuildParameterImage(), "compressed root tensor is not aligned\\?");
  auto bare = CompressedWeight("bare", 1);
  // The piece shapes in compressed_parts remain; the missing offsets alone trigger the message.
  bare->attributes->ddr_offsets.clear();
  // The death pattern is a regular expression, so the description has to be escaped to match
  // literally.
  EXPECT_DEATH(MakeV31CompilerOver({bare})->BuildParameterImage(),
               "compressed param tensor \"" + testsupport::RegexEscape(bare->GetDescription()) +
                   "\" Roi and offset is not set when generating file!");
}

TEST_F(CompressedParameterTest, FirstGenerationHasNoCompressor) {
  auto weight = CompressedWeight("weight", 1);
  // Two pieces of 1024 bytes, given by hand as this march has no compressor.
  weight->attributes->sram_byte_size = 2048;
  auto compiler = MakeCompilerOver({weight}, kMarchQ7);
  // The base fixture's helper is used for the Q7 march, so the 256-channel conversion has to be
  // set here.
  compiler->param_layout_conversion = &NativeTo256C;
  EXPECT_DEATH(compiler->BuildParameterImage(), "this function should be override");
}

TEST(DeduplicateParamDataTest, ComparesBytesBehindEqualChecksums) {
  // Bytes 0-63 and 64-127 hold two copies of one pattern, 128-191 another.
  std::vector<uint8_t> image(192, 0);
  for (size_t i = 0; i < 64; ++i) image[i] = image[64 + i] = static_cast<uint8_t>(i);
  for (size_t i = 128; i < 192; ++i) image[i] = 0x5A;
  auto tensor = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  // The table is keyed by this checksum. Each case plants one entry under it, giving size and then
  // offset, to show that a matching key alone is not enough: the size and the bytes must agree as
  // well.
  const uint32_t pattern_crc = Crc32(image.data(), 64);
  struct Case {
    const char* name;
    ParamCopy recorded;  // what an earlier call left under the CRC of the pattern
    uint32_t want;
  } cases[] = {
      {"equal bytes", {64, 0, pattern_crc, nullptr}, 0},
      {"a colliding checksum over other bytes", {64, 128, pattern_crc, nullptr}, 0xFFFFFFFFu},
      {"the same checksum of another size", {32, 0, pattern_crc, nullptr}, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    ParamCopyTable copies{{pattern_crc, c.recorded}};
    // Looks up the 64 bytes at offset 64. A match returns the earlier copy's offset, here 0, and
    // 0xFFFFFFFF means that no copy was found.
    EXPECT_EQ(DeduplicateParamData(image, copies, 64, 64, *tensor), c.want) << c.name;
    // The earlier entry stays.
    EXPECT_EQ(copies.at(pattern_crc).offset, c.recorded.offset) << c.name;
    EXPECT_EQ(copies.size(), 1u) << c.name;
  }
  ParamCopyTable empty;
  // The first range seen has nothing to match, so it returns 0xFFFFFFFF but is entered in the
  // table for later calls. In the cases above, a mismatch under an occupied key leaves the table
  // as it was.
  EXPECT_EQ(DeduplicateParamData(image, empty, 128, 64, *tensor), 0xFFFFFFFFu);
  EXPECT_EQ(empty.size(), 1u);
}

TEST(DeduplicateParamDataDeathTest, RangePastTheImage) {
  std::vector<uint8_t> image(64, 0);
  ParamCopyTable copies;
  auto tensor = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  // The range would end at 32 + 64 = 96, past the 64-byte image.
  EXPECT_DEATH(DeduplicateParamData(image, copies, 32, 64, *tensor), "Param data overflows array size");
}

}  // namespace
}  // namespace qxdk
