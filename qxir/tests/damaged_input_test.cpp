// Damaged model archives met by hand and by the fuzz targets: every one ends with the reader's
// error line, and a failed load lets go of everything it built.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/layer_archive.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

std::string ReadDataFile(const std::string& name) {
  std::ifstream in(std::string(QXDK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The caller's side of a failed JSON load, as ReadBinaryOrReport is for the binary form.
[[noreturn]] void ReadJsonOrReport(const std::string& text) {
  try {
    ReadJson(text);
  } catch (const std::exception& e) {
    ReportErrorAndExit("Deserialize qxir file failed! ", e.what());
  }
  std::exit(0);
}

// The head of a one-layer Relu model up to its input tensor list's first slot.
Bytes ReluHead() {
  Bytes b;
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("a");
  return b;
}

TEST(DamagedInputTest, TheReusedObjectIdFileIsTheOneLayerModelThatReusesItsLayerId) {
  Bytes want = ReluHead();
  want.U64(1).U32(kPlainTensor).U32(kFirst | 1).U32(3);  // a new tensor under the layer's own id, then the end
  EXPECT_EQ(Hex(ReadDataFile("reused_object_id.qxir")), Hex(want.str()));
}

TEST(DamagedInputDeathTest, EveryRegressionFileEndsWithTheErrorLine) {
  struct Case {
    const char* file;
    bool json;
    const char* message;
  };
  const Case kCases[] = {
      {"reused_object_id.qxir", false, "Object id 1 cannot name a new object"},
      {"layer_as_tensor.json", true, "Object id of a tensor of layer record 0 does not name a tensor"},
      // A whole archive whose addition leaves its int8 operands without shifts.
      {"addition_without_operand_shift.qxir", false,
       "layer \"add\" \\(ElementwiseAdd\\): input \"a\" is int8 and has no shift: it takes one shift, or one per "
       "channel \\(5\\)"},
      // Found by fuzzing: zeros with a long fraction (one followed by a '+' that ends the number)
      // inside records that the parser then refuses, and a zero with an exponent that another
      // exponent follows.
      {"long_zero_fraction.json", true, "rapidjson internal assertion failure: IsObject\\(\\)"},
      {"long_zero_before_a_plus.json", true, "rapidjson internal assertion failure: IsObject\\(\\)"},
      {"zero_exponent_then_exponent.json", true, "rapidjson internal assertion failure: IsObject\\(\\)"},
      // Found by fuzzing: a number too small for any double, with many digits, which crashed the
      // parser before the document's damage was seen.
      {"tiny_number_with_many_digits.json", true, "rapidjson internal assertion failure: IsObject\\(\\)"},
  };
  for (const auto& c : kCases) {
    const std::string input = ReadDataFile(c.file);
    const std::string pattern = std::string("^ERROR: Deserialize qxir file failed! ") + c.message + "\n$";
    if (c.json) {
      EXPECT_EXIT(ReadJsonOrReport(input), testing::ExitedWithCode(2), pattern) << c.file;
    } else {
      EXPECT_EXIT(ReadBinaryOrReport(input), testing::ExitedWithCode(2), pattern) << c.file;
    }
  }
}

// A new tensor record named "x" under `id`; the class version comes with the archive's first one.
void AddNewTensor(Bytes& b, std::uint32_t id, bool first_tensor) {
  b.U32(kPlainTensor).U32(kFirst | id);
  if (first_tensor) b.U32(3);
  b.Str("x").U64(0).I32(1).U64(0).U64(0).U8(0).U64(0).Str("");
}

TEST(DamagedInputTest, ANewObjectUnderAnIdAlreadyReadIsRefusedInBothForms) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  Bytes tensor_reuses_tensor = ReluHead();
  tensor_reuses_tensor.U64(2).U32(kPlainTensor).U32(kFirst | 2).U32(3);
  tensor_reuses_tensor.Str("x").U64(0).I32(1).U64(0).U64(0).U8(0).U64(0).Str("");
  tensor_reuses_tensor.U32(kPlainTensor).U32(kFirst | 2);
  Bytes id_zero = ReluHead();
  id_zero.U64(1).U32(kPlainTensor).U32(kFirst | 0);
  // Ids that go back (3, then 2) or forward again (5) name new objects still; 5 again does not.
  Bytes reuse_after_going_back = ReluHead();
  reuse_after_going_back.U64(4);
  AddNewTensor(reuse_after_going_back, 3, true);
  for (const std::uint32_t id : {2u, 5u, 5u}) AddNewTensor(reuse_after_going_back, id, false);
  const Case kCases[] = {
      {"a tensor under a tensor's id", tensor_reuses_tensor.str(), "Object id 2 cannot name a new object"},
      {"object id 0", id_zero.str(), "Object id 0 cannot name a new object"},
      {"an id reused after the ids went back", reuse_after_going_back.str(), "Object id 5 cannot name a new object"},
  };
  for (const auto& c : kCases) {
    try {
      ReadBinary(c.bytes);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const cereal::Exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }

  const std::string json =
      R"({"model": [{"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::ReluLayer", "ptr_wrapper": )"
      R"({"id": 2147483649, "data": {"cereal_class_version": 1, "value0": {"cereal_class_version": 1, "name": "a", )"
      R"("input_tensors": [{"polymorphic_id": 1073741824, "ptr_wrapper": {"id": 2147483649, "data": {}}}], )"
      R"("output_tensors": [], "annotation": ""}}}}]})";
  EXPECT_EQ(JsonReadFailure(json), "Object id 1 cannot name a new object");
}

// The writer numbers objects in order, but any numbering of distinct ids is an archive the reader
// takes.
TEST(DamagedInputTest, IdsOutOfOrderStillNameNewObjects) {
  Bytes b = ReluHead();
  b.U64(2);
  AddNewTensor(b, 7, true);
  AddNewTensor(b, 2, false);
  b.U64(1).U32(kPlainTensor).U32(7).U64(0).Str("");
  const std::vector<std::shared_ptr<Layer>> model = ReadBinary(b.str());
  ASSERT_EQ(model.size(), 1u);
  ASSERT_EQ(model[0]->input_tensors.size(), 2u);
  ASSERT_EQ(model[0]->output_tensors.size(), 1u);
  EXPECT_NE(model[0]->input_tensors[0], model[0]->input_tensors[1]);
  EXPECT_EQ(model[0]->output_tensors[0], model[0]->input_tensors[0]);
}

// The layer names itself through an input slot, then an output slot reuses its id: the refusal
// must still reach the layer through the archive's table and break the cycle.
TEST(DamagedInputTest, ARefusedReuseStillLetsGoOfALayerThatHoldsItself) {
  Bytes b = ReluHead();
  b.U64(1).U32(kPlainTensor).U32(1);
  b.U64(1).U32(kPlainTensor).U32(kFirst | 1).U32(3);
  std::weak_ptr<void> layer;
  {
    std::istringstream in(b.str());
    GuardedBinaryInputArchive ar(in);
    std::uint64_t count = 0;
    ar(count);
    std::shared_ptr<Layer> slot;
    EXPECT_THROW(ar(slot), cereal::Exception);
    layer = ar.getSharedPointer(1);
    ASSERT_FALSE(layer.expired());
    ar.DropTensorsOfLoadedLayers();
  }
  EXPECT_TRUE(layer.expired()) << "the layer outlived its archive";
  EXPECT_THROW(ReadBinary(b.str()), cereal::Exception);
}

TEST(DamagedInputTest, DeepJsonNestingIsRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    const char* failure;
  };
  const Case kCases[] = {
      {"100,000 arrays", std::string(100000, '['), "JSON nesting deeper than 128 levels"},
      {"129 objects", std::string(129, '{'), "JSON nesting deeper than 128 levels"},
      // Brackets inside strings (escaped quotes included) do not nest.
      {"brackets in a string", R"({"model": [], "x": ")" + std::string(200, '[') + R"(\"[[["})", "loaded"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonReadFailure(c.text), c.failure) << c.name;
}

/// A layer whose one input tensor has the scale written as `number`, and "0e-88" as annotation.
std::string JsonWithScale(const std::string& number) {
  return R"({"model": [{"polymorphic_id": 2147483649, "polymorphic_name": "qxdk::qxir::ReluLayer", "ptr_wrapper": )"
         R"({"id": 2147483649, "data": {"cereal_class_version": 1, "value0": {"cereal_class_version": 1, "name": "a", )"
         R"("input_tensors": [{"polymorphic_id": 1073741824, "ptr_wrapper": {"id": 2147483650, "data": )"
         R"({"cereal_class_version": 3, "name": "t", "shape": [1], "element_type": 1, "shift": [0], "scale": [)" +
         number +
         R"(], "is_model_output": false, "data": [], "annotation": "0e-88"}}}], "output_tensors": [], )"
         R"("annotation": ""}}}}]})";
}

struct ScaleCase {
  const char* text;
  float want;
};

void ExpectScalesLoad(const std::vector<ScaleCase>& cases) {
  for (const auto& c : cases) {
    const LayerList model = ReadJson(JsonWithScale(c.text));
    ASSERT_EQ(model.size(), 1u) << c.text;
    ASSERT_EQ(model[0]->input_tensors.size(), 1u) << c.text;
    const Tensor& t = *model[0]->input_tensors[0];
    ASSERT_EQ(t.scale.size(), 1u) << c.text;
    EXPECT_EQ(t.scale[0], c.want) << c.text;
    EXPECT_EQ(std::signbit(t.scale[0]), std::signbit(c.want)) << c.text;
    EXPECT_EQ(t.annotation, "0e-88") << c.text << ": text in strings stays as it is";
  }
}

// The JSON parser reads a zero with an exponent or a long fraction as a wrong non-zero value;
// such zeros load as zero.
TEST(DamagedInputTest, ZerosWithAnExponentLoadAsZero) {
  ExpectScalesLoad({{"0e-88", 0.0f},
                    {"-0.00E+5", -0.0f},
                    {"0e88", 0.0f},
                    {"0.000000000000000000000000000000000", 0.0f},
                    {"-0.0000000000000000000000000000000000000000", -0.0f},
                    {"0", 0.0f},
                    {"1.5e0", 1.5f},
                    {"10e-1", 1.0f},
                    {"0.000000000000000001", 1e-18f}});
  EXPECT_NE(JsonReadFailure(R"({"model": [0e]})"), "loaded") << "an incomplete number is still refused";
  EXPECT_NE(JsonReadFailure(R"({"model": [0e9e9]})"), "loaded") << "a zero with two exponents is still refused";
}

// With many digits, a number below every double sends the JSON parser's full-precision path
// outside its table of powers of ten; such numbers load as the zero they round to, and numbers
// that a double can hold keep their values.
TEST(DamagedInputTest, NumbersBelowEveryDoubleLoadAsZero) {
  ExpectScalesLoad({{"314.15926535897932384626433832795028841971e-336", 0.0f},
                    {"-99980859989.9980086901680807635052185890168080763505218589e-350", -0.0f},
                    {"0.000000000000000000000000000000031415926535897932384626433832795028841971e-300", 0.0f},
                    {"-3.1415926535897932e-334", -0.0f},
                    {"1e-400", 0.0f},
                    {"31415926535897932384626433832795028841971e-999999999999999999999", 0.0f},
                    {"1.17549435082228750796873653722224568e-38", 1.17549435e-38f},
                    {"0.00000000000000000000000000000000000000000000140129846432481707092372958328991613", 1e-45f},
                    {"4.9406564584124654e-324", 0.0f}});
  EXPECT_NE(JsonReadFailure(R"({"model": [1e-400e1]})"), "loaded") << "a number with two exponents is still refused";
}

// The JSON parser reads some numbers of more than 17 digits wrongly; every number loads as the
// double it rounds to (here as the float of that double).
TEST(DamagedInputTest, LongNumbersLoadAsTheDoublesTheyRoundTo) {
  ExpectScalesLoad({{"0.184467440737095516157", static_cast<float>(0.184467440737095516157)},
                    {"18446744073709551615.7", static_cast<float>(18446744073709551615.7)},
                    {"-1.84467440737095516158e-7", static_cast<float>(-1.84467440737095516158e-7)},
                    {"-1.00000000000000000000000001", -1.0f},
                    {"18446744073709551616", static_cast<float>(18446744073709551616.0)},
                    {"-9223372036854775809", static_cast<float>(-9223372036854775809.0)},
                    {"123456789012345678901234567890", static_cast<float>(123456789012345678901234567890.0)},
                    {"6.0221407600000000000000000000000000000001e23", 6.02214076e23f},
                    {"3.4028234663852886e38", 3.4028234663852886e38f}});
  EXPECT_NE(JsonReadFailure(JsonWithScale("1.00000000000000000001e9e9")), "loaded")
      << "a long number with two exponents is still refused";
  for (const char* leading_zero : {"0012345678901234567890.5", "00.0e5", "-01e-400"}) {
    EXPECT_NE(JsonReadFailure(JsonWithScale(leading_zero)), "loaded") << leading_zero << " is still refused";
  }
}

// The JSON parser reads a number too large for a double as NaN; such a number is refused.
TEST(DamagedInputTest, NumbersTooLargeForADoubleAreRefused) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case kCases[] = {
      {"2e308", "JSON number 2e308 is too large for a double"},
      {"-1.8e308", "JSON number -1.8e308 is too large for a double"},
      {std::string(280, '7') + "E66", "JSON number " + std::string(40, '7') + "... is too large for a double"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonReadFailure(JsonWithScale(c.text)), c.failure) << c.text;
  // The largest double still loads (as the float it overflows to).
  ExpectScalesLoad({{"1.7976931348623157e308", std::numeric_limits<float>::infinity()}});
}

}  // namespace
}  // namespace qxdk::qxir
