// The comparison of a run's outputs with a reference model: fixture models loaded into a run
// instance made by hand, their outputs written into its output region, and reference models
// written as ONNX files byte for byte; the lookup order, the element-type alignment, the regions
// of padded and dynamic-N outputs, magic outputs, and the reports and statuses of every end.
#include "tools/sim/output_compare.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/tests/cpu_segment_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;

// ---- ONNX files: a ModelProto whose graph holds initializers with raw data ----

void Varint(std::string& out, uint64_t value) {
  // Protobuf varints go out seven bits at a time, lowest group first, with the high bit set while
  // more bytes follow. 300 becomes 0xAC 0x02. A value of 0 skips the loop and still writes one
  // byte, which a length or a zero dimension needs.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}
// The tag is the field number with wire type 2, length-delimited, so field 5 gives 5 << 3 | 2 =
// 42. The length stands before the bytes, so a nested message has to be complete before it is
// passed in here.
void Field(std::string& out, int field, const std::string& bytes) {
  Varint(out, static_cast<uint64_t>(field << 3 | 2));
  Varint(out, bytes.size());
  out += bytes;
}

// These are TensorProto data types and apply to reference files alone. Output() takes the model's
// own element-type numbers: int8 is 3 here but 1 there, so the two sets must not be mixed.
constexpr int kOnnxFloat = 1;
constexpr int kOnnxInt8 = 3;
constexpr int kOnnxInt16 = 5;
constexpr int kOnnxDouble = 11;

// `raw` must hold the product of `dims` times the element size, as OnnxFile writes both without
// comparing them. An int8 tensor of {1, 2, 2, 4} needs 16 bytes.
struct Initializer {
  std::string name;
  std::vector<int64_t> dims;
  int data_type;
  std::string raw;
};

// The elements are copied in host byte order. ONNX defines raw data as little-endian, so the
// result is a valid tensor on a little-endian host.
template <typename T>
std::string Raw(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Built from the inside out: each tensor goes into the graph string, and the graph into the model.
// An empty list still gives a model with a graph, of length 0, which lets a test supply a loaded
// reference that names no tensors.
std::string OnnxFile(const std::vector<Initializer>& initializers) {
  std::string graph;
  for (const Initializer& i : initializers) {
    std::string tensor;
    for (const int64_t d : i.dims) {
      // Tag for field 1 with wire type 0. The dimensions are written unpacked, one tag per value,
      // so {1, 2, 2, 4} becomes 08 01 08 02 08 02 08 04.
      Varint(tensor, 1 << 3);
      Varint(tensor, static_cast<uint64_t>(d));
    }
    Varint(tensor, 2 << 3);
    Varint(tensor, static_cast<uint64_t>(i.data_type));
    Field(tensor, 8, i.name);
    Field(tensor, 9, i.raw);
    Field(graph, 5, tensor);
  }
  std::string model;
  Field(model, 7, graph);
  return model;
}

// ---- Models ----

FixtureFeature Output(const std::string& name, uint32_t type, std::initializer_list<uint32_t> dims) {
  FixtureFeature f;
  f.name = name;
  f.element_type = type;
  // Callers pass all four dimensions in N, H, W, C order. They must be in place before the shift
  // values are made, because dims[3] sets how many there are.
  std::copy(dims.begin(), dims.end(), f.dims);
  f.region_type = 2;
  f.definer = 1;                  // a convolution
  f.values.assign(f.dims[3], 1);  // shift 1 for every channel
  return f;
}

/// A model of one int8 input and the given outputs.
FixtureModel ModelWith(const std::vector<FixtureFeature>& outputs) {
  // The base model supplies the input and the segment; its own outputs are dropped and replaced by
  // the given ones.
  FixtureModel m = testing_qxm::SimpleModel("net");
  m.features.resize(1);
  m.outputs.clear();
  m.segments[0].outputs.clear();
  // The index is read before the feature is appended, so it is the position the feature will take.
  // With the input at 0, the first output is feature 1 and the second is 2. The model and its
  // segment must list the same indices.
  for (const FixtureFeature& f : outputs) {
    m.outputs.push_back(static_cast<uint32_t>(m.features.size()));
    m.segments[0].outputs.push_back(static_cast<uint32_t>(m.features.size()));
    m.features.push_back(f);
  }
  return m;
}

// The status starts at -1 so that a comparison which never ran cannot pass for the 0 or 1 the
// tests expect.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A test calls Start first, since the output regions belong to the run instance, then SetOutput
// for the simulated bytes, then Compare with the reference tensors.
class OutputCompareTest : public LoadedModelTest {
 protected:
  static constexpr uint32_t kRi = 1;

  // The environment outlives a test, and a failed assertion can leave the body early. Unsetting
  // the variable here keeps it from turning later comparisons into skips.
  void TearDown() override {
    unsetenv("SKIP_PP_OUTPUT_COMPARE");
    LoadedModelTest::TearDown();
  }

  // Loads `m` and makes run instance kRi of it with its inputs on one zero block.
  void Start(const FixtureModel& m) {
    // The run instance is made from the model handle, so the model is loaded first. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    model_ = LoadModel(m);
    ri_ = InitRunInstance(kRi, model_, 1, 1 << 14);
    ASSERT_EQ(AssignInputs(kRi, RecordsOnBlock(model_, DeviceBlock(4096))), 0);
  }

  // The device bytes of output `i` of the run instance.
  uint8_t* OutputBytes(uint32_t i) {
    // `i` counts the model's outputs, not its features, and must be below their number. The
    // address is used as an ordinary pointer in this process. EXPECT is used because ASSERT cannot
    // return from a function with a result.
    const qxrt_feature_handle_t* outputs = nullptr;
    qxrtGetOutputFeatureHandles(&outputs, model_);
    uint64_t address = 0;
    EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, kRi, outputs[i]), 0);
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  }
  template <typename T>
  void SetOutput(uint32_t i, const std::vector<T>& values) {
    // Nothing checks the size, so `values` must fit the output's region and T must match the
    // output's element type.
    std::memcpy(OutputBytes(i), values.data(), values.size() * sizeof(T));
  }

  // The comparison against a reference file of `initializers`.
  Result Compare(const std::vector<Initializer>& initializers) {
    // `path` has to live until CompareWith returns, because the record keeps only its character
    // pointer. A second call in one test overwrites the same file. Loading happens before the
    // capture starts, so text from the loader never reaches the result.
    const std::string path = dir_.File("ref.onnx");
    WriteTestFile(path, OnnxFile(initializers));
    SimRunRecord record;
    record.reference_path = path.c_str();
    record.reference = LoadReferenceModel(path);
    return CompareWith(record);
  }
  // The streams are captured apart, so a test can tell report lines from error text, but the order
  // between the two is lost.
  Result CompareWith(const SimRunRecord& record) {
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = CompareRunOutputs(kRi, record);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  ScopedTempDir dir_;
  uint64_t model_ = 0;
  QxrtRunInstance* ri_ = nullptr;
};

// Values wrap every 50 elements to stay well inside int8. Ramp(4) is 0, 1, 2, 3 and Ramp(4, 1) is
// 1, 2, 3, 4, so those two differ in every element.
std::vector<int8_t> Ramp(size_t count, int start = 0) {
  std::vector<int8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>(start + static_cast<int>(i % 50));
  return v;
}

TEST_F(OutputCompareTest, SkippedWhenAskedAndRefusedWithoutAReference) {
  Start(ModelWith({Output("out", 1, {1, 2, 2, 4})}));
  // The skip comes first: a record without any reference still gives 0.
  setenv("SKIP_PP_OUTPUT_COMPARE", "", 1);
  Result r = CompareWith(SimRunRecord{});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "WARNING: skip post process compare output with reference\n");
  // The two calls use separate empty records, so it is not the record that remembers the warning
  // was given.
  EXPECT_EQ(CompareWith(SimRunRecord{}).err, "");  // once
  unsetenv("SKIP_PP_OUTPUT_COMPARE");
  r = CompareWith(SimRunRecord{});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "did not specify reference model path. comparision will be skipped.\n");
  SimRunRecord no_model;
  // A path alone is not enough: the comparison does not load the file itself, so the record must
  // also carry the loaded model.
  no_model.reference_path = "ref.onnx";
  r = CompareWith(no_model);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specified reference model path, but reference model not loaded.\n");
}

TEST_F(OutputCompareTest, ReferenceNamesAreTriedInOrderAndAMissingOneEndsWithOne) {
  Start(ModelWith({Output("a", 1, {1, 2, 2, 4}), Output("b", 1, {1, 2, 2, 4}), Output("c", 1, {1, 2, 2, 4})}));
  const std::vector<int8_t> data = Ramp(16);
  std::vector<int8_t> other = data;
  // Element 3 was 3. If the lookup picked one of the wrong tensors, the data would differ, and
  // that ends the process instead of returning a status.
  other[3] = 99;
  SetOutput(0, data);
  SetOutput(1, data);
  const Initializer good_a{"a_inhardwarelayout", {1, 2, 2, 4}, kOnnxInt8, Raw(data)};
  const Initializer bad_a{"a", {1, 2, 2, 4}, kOnnxInt8, Raw(other)};
  const Initializer b0{"b0", {1, 2, 2, 4}, kOnnxInt8, Raw(data)};
  // "b" is output 1, yet "b1" is not accepted for it: the 0 in "b0" is a fixed suffix and not the
  // output's index.
  const Initializer bad_b{"b1", {1, 2, 2, 4}, kOnnxInt8, Raw(other)};
  // "a" has both forms and the hardware-layout one wins; "b" has only "b0"; "c" has none.
  Result r = Compare({bad_a, good_a, b0});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "compare tensor a\nsuccess: output 0 is identical to the reference model\n"
            "compare tensor b\nsuccess: output 1 is identical to the reference model\n");
  EXPECT_EQ(r.err, "No reference data for c\n");
  // The second output without a reference: the third is not looked at.
  r = Compare({good_a, bad_b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "compare tensor a\nsuccess: output 0 is identical to the reference model\n");
  EXPECT_EQ(r.err, "No reference data for b\n");
}

TEST_F(OutputCompareTest, ElementTypesAreAlignedByTheOutputsQuantisation) {
  FixtureFeature by_scale = Output("scaled", 2, {1, 1, 2, 2});  // int16
  by_scale.flags = 0x10;
  const std::vector<float> scales = {3.0f, 0.5f};
  // The helper made one shift per channel. Here two float scales, one for each of the two
  // channels, take 8 bytes instead.
  by_scale.values.resize(8);
  std::memcpy(by_scale.values.data(), scales.data(), 8);
  Start(ModelWith({Output("shifted", 1, {1, 1, 2, 2}), by_scale, Output("plain_f", 5, {1, 1, 1, 4}),
                   Output("plain_i", 1, {1, 1, 1, 4})}));
  // Both pairs fail when the shifts are estimated from the data instead of taken from the output:
  // shift 1 quantises 0.9 to 1 where the estimate (0) gives 0, and a scale of 3 is no power of two.
  SetOutput(0, std::vector<int8_t>{1, 1, 1, 1});
  // Channels alternate, so the scales 3 and 0.5 do too: 3.0 / 3 = 1, 2.0 / 0.5 = 4, 6.0 / 3 = 2
  // and -1.0 / 0.5 = -2.
  SetOutput(1, std::vector<int16_t>{1, 4, 2, -2});
  SetOutput(2, std::vector<float>{1.5f, 2.5f, -3.0f, 0.0f});
  SetOutput(3, std::vector<int8_t>{1, 2, 3, 4});
  // With shift 1 the values double: 0.9 gives 1.8 and 0.8 gives 1.6, and both must end as 1, so
  // the fraction is dropped and not rounded up to 2. The two plain tensors have the same type on
  // both sides.
  const std::vector<Initializer> reference = {
      {"shifted", {1, 1, 2, 2}, kOnnxFloat, Raw(std::vector<float>{0.9f, 0.8f, 0.9f, 0.9f})},
      {"scaled", {1, 1, 2, 2}, kOnnxFloat, Raw(std::vector<float>{3.0f, 2.0f, 6.0f, -1.0f})},
      {"plain_f", {1, 1, 1, 4}, kOnnxFloat, Raw(std::vector<float>{1.5f, 2.5f, -3.0f, 0.0f})},
      {"plain_i", {1, 1, 1, 4}, kOnnxInt8, Raw(std::vector<int8_t>{1, 2, 3, 4})},
  };
  const Result r = Compare(reference);
  EXPECT_EQ(r.status, 0) << r.err;
  // Status 0 alone does not prove that each output was compared, since a comparison that ends
  // early can return it too. The success lines do.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(r.out.find("success: output " + std::to_string(i) + " is identical"), std::string::npos) << r.out;
  }
}

TEST_F(OutputCompareTest, Float64ReferencesOfQuantisedOutputsGoThroughFloat32) {
  FixtureFeature by_scale = Output("scaled", 2, {1, 1, 2, 2});  // int16
  by_scale.flags = 0x10;
  const std::vector<float> scales = {3.0f, 0.5f};
  by_scale.values.resize(8);
  std::memcpy(by_scale.values.data(), scales.data(), 8);
  Start(ModelWith({Output("shifted", 1, {1, 1, 2, 2}), by_scale}));
  // The same outputs and values as the float32 case, the references stored as float64.
  SetOutput(0, std::vector<int8_t>{1, 1, 1, 1});
  SetOutput(1, std::vector<int16_t>{1, 4, 2, -2});
  // Each element now takes 8 bytes, 32 per tensor. Narrowing 0.9 to float32 leaves it just below
  // or above 0.9, so its double still truncates to 1.
  const std::vector<Initializer> reference = {
      {"shifted", {1, 1, 2, 2}, kOnnxDouble, Raw(std::vector<double>{0.9, 0.8, 0.9, 0.9})},
      {"scaled", {1, 1, 2, 2}, kOnnxDouble, Raw(std::vector<double>{3.0, 2.0, 6.0, -1.0})},
  };
  Result r = Compare(reference);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "compare tensor shifted\nsuccess: output 0 is identical to the reference model\n"
            "compare tensor scaled\nsuccess: output 1 is identical to the reference model\n");
}

TEST_F(OutputCompareTest, OutputPaddingMovesTheSimulatedRegion) {
  FixtureFeature padded = Output("p", 1, {1, 6, 8, 3});
  // The 2s come off the width and the 1s off the height: 8 - 2 - 2 = 4 and 6 - 1 - 1 = 4, the
  // reference's shape.
  padded.description = R"({"output_padding_dim": [2, 1, 2, 1]})";
  FixtureFeature zero = Output("z", 1, {1, 1, 1, 3});
  zero.description = R"({"output_padding_dim": [0, 0, 0, 0]})";
  Start(ModelWith({padded, zero}));
  // Simulated 1x6x8x3: the reference's 1x4x4x3 lies at h 1, w 2; everything else differs.
  std::vector<int8_t> simulated(6 * 8 * 3, 77);
  std::vector<int8_t> reference(4 * 4 * 3);
  for (uint32_t h = 0; h < 4; ++h) {
    for (uint32_t w = 0; w < 4; ++w) {
      for (uint32_t c = 0; c < 3; ++c) {
        // Every position gets its own value, from 0 to 3 * 12 + 3 * 3 + 2 = 47. None equals the
        // filler 77, so a region that is shifted or too large cannot match.
        const auto v = static_cast<int8_t>(h * 12 + w * 3 + c);
        reference[(h * 4 + w) * 3 + c] = v;
        // The first reference element lands at (1 * 8 + 2) * 3 = 30, as rows here are 8 pixels
        // wide and not 4.
        simulated[((h + 1) * 8 + (w + 2)) * 3 + c] = v;
      }
    }
  }
  SetOutput(0, simulated);
  SetOutput(1, std::vector<int8_t>{5, 6, 7});
  const Result r = Compare({{"p", {1, 4, 4, 3}, kOnnxInt8, Raw(reference)},
                            {"z", {1, 1, 1, 3}, kOnnxInt8, Raw(std::vector<int8_t>{5, 6, 7})}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "compare tensor p\nsuccess: output 0 is identical to the reference model\n"
            "compare tensor z\nsuccess: output 1 is identical to the reference model\n");
}

TEST(OutputPaddingTest, Lists) {
  EXPECT_EQ(ReadOutputPadding(""), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ReadOutputPadding(R"("output_padding_dim": [2, 1, 2, 1])"), (std::array<int32_t, 4>{2, 1, 2, 1}));
  // The list is found inside other text that need not be valid JSON. A minus sign is accepted, as
  // are spaces or a line break before a number.
  EXPECT_EQ(ReadOutputPadding(R"(x "output_padding_dim": [ -1,0,  3,
4] y)"),
            (std::array<int32_t, 4>{-1, 0, 3, 4}));
}

TEST(OutputPaddingDeathTest, NotFourNumbers) {
  // The cases are three numbers, five numbers, 2^32, which does not fit int32, and a space before
  // a comma. A space after a comma is fine, so only the last list's "2 ," is at fault.
  for (const char* list :
       {R"("output_padding_dim": [2, 1, 2])", R"("output_padding_dim": [1, 2, 3, 4, 5])",
        R"("output_padding_dim": [1, 2, 3, 4294967296])", R"("output_padding_dim": [1, 2 , 3, 4])"}) {
    EXPECT_DEATH(ReadOutputPadding(list), "Invalid outer padding") << list;
  }
}

TEST_F(OutputCompareTest, DynamicNLimitsOrEndsTheComparison) {
  FixtureFeature dynamic = Output("d", 1, {8, 1, 1, 4});
  // This ties the output to dynamic N index 0, the same index that is passed to
  // qxrtInternalSetDynamicN below.
  dynamic.dynamic_n_index = 0;
  Start(ModelWith({dynamic, Output("after", 1, {1, 1, 1, 4})}));
  std::vector<int8_t> simulated = Ramp(32);
  std::vector<int8_t> reference = simulated;
  // A batch is 4 bytes, so index 8 is where batch 2 starts. The ramp holds 0 to 31 and never -1,
  // so comparing even one byte beyond the limit would fail.
  for (size_t i = 8; i < 32; ++i) reference[i] = -1;  // batches 2 to 7 differ
  SetOutput(0, simulated);
  SetOutput(1, Ramp(4));
  const std::vector<Initializer> initializers = {{"d", {8, 1, 1, 4}, kOnnxInt8, Raw(reference)},
                                                 {"after", {1, 1, 1, 4}, kOnnxInt8, Raw(Ramp(4))}};
  // Two of the eight batches are now valid, so 2 * 4 = 8 bytes are compared. "after" has no
  // dynamic index and is compared whole.
  ASSERT_EQ(qxrtInternalSetDynamicN(ri_, 0, 2), 0);
  Result r = Compare(initializers);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "compare tensor d\nsuccess: output 0 is identical to the reference model\n"
            "compare tensor after\nsuccess: output 1 is identical to the reference model\n");
  // 0 ends the whole comparison before the output's line.
  ASSERT_EQ(qxrtInternalSetDynamicN(ri_, 0, 0), 0);
  r = Compare(initializers);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(OutputCompareTest, MagicOutputs) {
  FixtureFeature magic = Output("m", 1, {1, 1, 1, 16});
  // In these fixtures, definer 10 is what makes an output a magic one, checked against fixed bytes
  // instead of a reference tensor.
  magic.definer = 10;
  Start(ModelWith({magic, Output("after", 1, {1, 1, 1, 4})}));
  std::vector<uint8_t> value = {0xFE, 0xEF, 0xDC, 0xCD, 0xBA, 0xAB, 0x98, 0x89,
                                0x76, 0x67, 0x54, 0x45, 0x32, 0x23, 0x10, 0x01};
  SetOutput(0, value);
  SetOutput(1, Ramp(4));
  // No reference is needed for a magic output, and nothing is printed for it.
  const std::vector<Initializer> reference = {{"after", {1, 1, 1, 4}, kOnnxInt8, Raw(Ramp(4))}};
  Result r = Compare(reference);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "compare tensor after\nsuccess: output 1 is identical to the reference model\n");
  // Changing a single byte, the last, is enough to fail, so all 16 are checked to the end.
  value[15] = 0;
  SetOutput(0, value);
  r = Compare(reference);
  EXPECT_EQ(r.status, 1);
  // "after" would match, but it is never reached: a wrong magic value stops the comparison with
  // status 1 and does not end the process.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "value of OUTPUT_BY_MAGIC does not match reference\n");
}

TEST_F(OutputCompareTest, MagicOutputOfOtherThanSixteenBytes) {
  FixtureFeature magic = Output("m", 1, {1, 1, 1, 32});
  magic.definer = 10;
  Start(ModelWith({magic}));
  // The size is refused whatever the bytes are, so the output is not filled. The empty list still
  // gives the record a loaded reference, without which the comparison would stop before looking at
  // outputs.
  const Result r = Compare({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "OUTPUT_BY_MAGIC should contains 16 bytes of valid data\n");
}

TEST_F(OutputCompareTest, DifferingOutputIsAnInternalError) {
  // In this style the child starts the test program again and reruns this test up to the death
  // statement, so the setup below is executed in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start(ModelWith({Output("a", 1, {1, 1, 1, 4}), Output("b", 1, {1, 1, 1, 4})}));
  SetOutput(0, Ramp(4));
  SetOutput(1, Ramp(4));
  // "a" matches and "b" differs in each element, so the report must show one success before the
  // failure.
  const std::vector<Initializer> reference = {{"a", {1, 1, 1, 4}, kOnnxInt8, Raw(Ramp(4))},
                                              {"b", {1, 1, 1, 4}, kOnnxInt8, Raw(Ramp(4, 1))}};
  // The record is built by hand because Compare captures both streams, and the text would then not
  // reach EXPECT_DEATH.
  const std::string path = dir_.File("ref.onnx");
  WriteTestFile(path, OnnxFile(reference));
  SimRunRecord record;
  record.reference_path = path.c_str();
  record.reference = LoadReferenceModel(path);
  // Standard output joins the error stream, so that the report lines show before the end.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        CompareRunOutputs(kRi, record);
      },
      "success: output 0 is identical to the reference model\ncompare tensor b\n.*"
      "\nfailed:  output 1 is different from the reference model\n\n"
      ".*internal error: failed:  output 1 is different from the reference model\n");
}

TEST(ReferenceModelFileTest, Refusals) {
  ScopedTempDir dir;
  // "x" is byte 0x78, a protobuf tag for field 15 with wire type 0. The value it announces is
  // missing, so parsing fails.
  WriteTestFile(dir.File("bad.onnx"), "x");
  // In a child: the warning is written once per process.
  const ChildResult child = RunInChild([&] { LoadReferenceModel(dir.File("bad.onnx")); });
  EXPECT_EQ(child.exit_code, 2);
  EXPECT_EQ(child.output, "WARNING: Fail to parse onnx model file\nERROR: " + dir.File("bad.onnx") +
                              " is not a valid reference model file\n");
  // Declared only after the child has run: the child must end with exit code 2, while from here on
  // a user error is thrown and can be caught in this process.
  ScopedUserErrorsAsExceptions errors;
  try {
    LoadReferenceModel(dir.File("none.onnx"));
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_EQ(e.status(), 2);
    // rfind from position 0 tests for a prefix, so the text after the path is left open.
    EXPECT_EQ(e.text().rfind("ERROR: cannot open file (for reading): " + dir.File("none.onnx") + " ", 0), 0u)
        << e.text();
  }
}

}  // namespace
}  // namespace qxdk
