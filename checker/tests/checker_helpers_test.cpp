// The exact messages of the shared checks, recorded through a checker manager, the "greater than"
// message and the true/false attributes as MXNet writes them.
#include "checker/checker_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "checker/tests/recording_manager.h"
#include "checker/v31_feature.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;

// The default type is INT8, one byte per element, so in cases that name no type the byte size
// equals the number of elements.
std::shared_ptr<Tensor> MakeTensor(const std::string& name, std::vector<uint32_t> shape,
                                   Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// A layer of any kind; the helpers read only its name and tensors.
class TestLayer : public qxir::Layer {
 public:
  using Layer::Layer;
  // Layer leaves the kind to its subclasses; Unknown is enough, since no check called with this
  // class here selects by kind.
  layer_type_t GetLayerType() const override { return Unknown; }
};

// The name is fixed, so the tests look their messages up under "layer1".
TestLayer MakeLayer(std::vector<std::shared_ptr<Tensor>> inputs, std::vector<std::shared_ptr<Tensor>> outputs) {
  return TestLayer("layer1", std::move(inputs), std::move(outputs));
}

TEST(CheckerManagerTest, AddErrorMessageIgnoresEmptyMessages) {
  RecordingManager manager;
  // The return value tells whether a message was recorded. The Make and Check functions that
  // return text give an empty string for a pass, so their result can be handed on without a test
  // first.
  EXPECT_FALSE(manager.AddErrorMessage("", "conv1"));
  EXPECT_TRUE(manager.layer_messages.empty());
  EXPECT_TRUE(manager.AddErrorMessage("first", "conv1"));
  EXPECT_TRUE(manager.AddErrorMessage("second", "conv1"));
  EXPECT_EQ(manager.MessagesOf("conv1"), (std::vector<std::string>{"first", "second"}));
}

TEST(CheckerHelpersTest, CheckFeatureSize) {
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    Tensor::element_type_t type;
    const char* want;  // empty: passes
  };
  // The limit is 2^30 bytes and is itself allowed: 1024 * 1024 * 512 INT16 elements of two bytes
  // make exactly 1073741824 and pass, while 513 channels make 1075838976 and fail. INT32 with 257
  // channels gives 1024 * 1024 * 257 * 4 = 1077936128. The F32 case passes with 2^30 elements, so
  // for that type the elements are counted and not their four bytes.
  const Case kCases[] = {
      {"float32 at the limit of elements", {1, 1024, 1024, 1024}, Tensor::F32, ""},
      {"int16 at the byte limit", {1, 1024, 1024, 512}, Tensor::INT16, ""},
      {"int16 one channel over",
       {1, 1024, 1024, 513},
       Tensor::INT16,
       "layer1 layer, feature size (1075838976) should less than max size(1073741824). "},
      {"int32 counts four bytes",
       {1, 1024, 1024, 257},
       Tensor::INT32,
       "layer1 layer, feature size (1077936128) should less than max size(1073741824). "},
      // 2^32 elements wrap to 0 in 32 bits; the size must not.
      {"no 32-bit wrap",
       {4, 1024, 1024, 1024},
       Tensor::INT8,
       "layer1 layer, feature size (4294967296) should less than max size(1073741824). "},
      {"no shape passes", {}, Tensor::INT32, ""},
  };
  for (const auto& c : kCases) {
    RecordingManager manager;
    const auto tensor = MakeTensor("t", c.shape, c.type);
    const bool passed = CheckFeatureSize(*tensor, MakeLayer({tensor}, {}), manager);
    // The returned verdict and the recorded message must agree: true with nothing recorded, or
    // false with exactly one message.
    EXPECT_EQ(passed, std::string(c.want).empty()) << c.name;
    const std::vector<std::string> want = passed ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(manager.MessagesOf("layer1"), want) << c.name;
  }
}

TEST(CheckerHelpersTest, ValueAndShiftRanges) {
  const TestLayer layer = MakeLayer({}, {});
  struct Case {
    const char* name;
    std::function<void(CheckerManager&)> check;
    const char* want;
  };
  // Values are compared as unsigned but printed as signed. So -1 becomes 4294967295, which exceeds
  // 2147483647 and fails, yet the text shows -1; against the bound 4294967295 the same value
  // passes. Shifts are compared as signed, and there -1 falls below 0.
  const Case kCases[] = {
      {"step out of range",
       [&](CheckerManager& m) {
         // Both bounds belong to the range: 1 and 256 pass, and the 0 at index 2 is reported with
         // its zero-based position.
         CheckValuesInRange({1, 256, 0}, 1, 256, "step", layer, m);
       },
       "step CHECK failed: step[2] = 0, not in the range of 1 and 256"},
      {"negative fails as unsigned",
       [&](CheckerManager& m) { CheckValuesInRange({-1}, 0, 2147483647u, "step", layer, m); },
       "step CHECK failed: step[0] = -1, not in the range of 0 and 2147483647"},
      {"negative passes a huge bound",
       [&](CheckerManager& m) { CheckValuesInRange({-1}, 0, 4294967295u, "step", layer, m); }, ""},
      {"only the first failure",
       [&](CheckerManager& m) {
         // Both values are out of range, but the check stops at index 0, so a long list of bad
         // values gives one message.
         CheckValuesInRange({0, 0}, 1, 2, "v", layer, m);
       },
       "v CHECK failed: v[0] = 0, not in the range of 1 and 2"},
      {"empty passes", [&](CheckerManager& m) { CheckValuesInRange({}, 1, 2, "v", layer, m); }, ""},
      {"negative shift",
       [&](CheckerManager& m) {
         CheckShiftsInRange({3, -1}, 17, "accu_right_shift", layer, m, true);
       },
       "accu_right_shift CHECK failed: accu_right_shift[1] = -1, not in the range of 0 and 17"},
      {"shift above highest",
       [&](CheckerManager& m) {
         // The highest shift is allowed, so 31 passes and 32 at index 1 fails.
         CheckShiftsInRange({31, 32}, 31, "output_right_shift", layer, m, true);
       },
       "output_right_shift CHECK failed: output_right_shift[1] = 32, not in the range of 0 and 31"},
      {"disabled",
       [&](CheckerManager& m) {
         // The last argument switches the check off: the list that failed with 17 as the highest
         // shift above now records nothing.
         CheckShiftsInRange({3, -1}, 17, "accu_right_shift", layer, m, false);
       },
       ""},
  };
  for (const auto& c : kCases) {
    RecordingManager manager;
    c.check(manager);
    const std::vector<std::string> want =
        std::string(c.want).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(manager.MessagesOf("layer1"), want) << c.name;
  }
}

TEST(CheckerHelpersTest, CheckLayerInputsAndOutputs) {
  const auto a = MakeTensor("a", {1, 2, 3, 4});
  const auto b = MakeTensor("b", {1, 2, 3, 4});
  // The one tensor of rank 3, used to make the rank of one side wrong or right while the other
  // stays as it is.
  const auto flat = MakeTensor("flat", {2, 3, 4});
  const auto out = MakeTensor("out", {1, 2, 3, 4});
  struct Case {
    const char* name;
    TestLayer layer;
    uint32_t inputs, input_rank, output_rank;
    const char* want;
  };
  // The inputs are judged before the outputs and the first failure ends the check. In "input rank"
  // both a and out have rank 4 where 3 is wanted, yet the message is about a alone. A null tensor
  // has no name to print, so the message gives its side and zero-based position: "input 1" is the
  // second input.
  const Case kCases[] = {
      {"passes", MakeLayer({a, b}, {out}), 2, 4, 4, ""},
      {"input count", MakeLayer({a, b}, {out}), 1, 4, 4, "Expect number of inputs: 1, but 2 provided."},
      {"input rank", MakeLayer({a}, {out}), 1, 3, 3, "Tensor a expects be 3 dimensions, but 4 provided."},
      {"null input", MakeLayer({a, nullptr}, {out}), 2, 4, 4, "Tensor input 1 cannot be null"},
      {"output count", MakeLayer({flat}, {out, out}), 1, 3, 3, "Expect number of outputs: 1, but 2 provided."},
      {"no output", MakeLayer({flat}, {}), 1, 3, 3, "Expect number of outputs: 1, but 0 provided."},
      {"null output", MakeLayer({a}, {nullptr}), 1, 4, 4, "Tensor output 0 cannot be null"},
      {"output rank", MakeLayer({a}, {flat}), 1, 4, 4, "Tensor flat expects be 4 dimensions, but 3 provided."},
  };
  for (const auto& c : kCases) {
    RecordingManager manager;
    const bool passed = CheckLayerInputsAndOutputs(c.layer, c.inputs, c.input_rank, c.output_rank, manager);
    EXPECT_EQ(passed, std::string(c.want).empty()) << c.name;
    const std::vector<std::string> want = passed ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(manager.MessagesOf("layer1"), want) << c.name;
  }
}

TEST(CheckerHelpersTest, CheckModelInputShapes) {
  // Sources pair with model_inputs by position: "cam" is from the pyramid, "flat", "big" and
  // "huge" from DDR, and "ok" from the resizer.
  V31CheckerManager manager({"pyramid", "ddr", "ddr", "resizer", "ddr"}, {}, true, false);
  // The list is filled by hand because Check, which normally builds it, is not called. "cam" has 4
  // channels where the pyramid allows 3, and "flat" shows that a DDR input of rank 3 is accepted.
  // "big" has 1024 * 1024 * 1025 = 1074790400 elements, just over 2^30. Each axis of "huge" is
  // within its own limit, so the product is what refuses it.
  manager.model_inputs = {MakeTensor("cam", {1, 720, 1280, 4}), MakeTensor("flat", {1, 1, 1}),
                          MakeTensor("big", {1, 1024, 1024, 1025}), MakeTensor("ok", {1, 720, 1280, 3}),
                          MakeTensor("huge", {4096, 65536, 65536, 65536})};
  CheckModelInputShapes(manager);
  const std::vector<std::string> want = {
      "Expected data shape range of model input tensor from pyramid \"cam\" is [[1, 4096],[1, 65536],[1, 65536],[1, "
      "3]], "
      "but the data shape is [1,720,1280,4]",
      "model input size of big CHECK failed: 1074790400 <= 1073741824",
      // 2^60 elements: a 32-bit product would wrap to 0 and pass.
      "model input size of huge CHECK failed: 1152921504606846976 <= 1073741824",
  };
  EXPECT_EQ(manager.network_messages, want);
  // A model input belongs to no layer, so its findings go to the network messages.
  EXPECT_TRUE(manager.layer_messages.empty());
}

TEST(CheckerHelpersTest, CheckShapeRangeWrongLength) {
  // The range is given as a list of lower and a list of upper bounds. The length is compared
  // before any value is, so a shape that is too short is never read past its end.
  EXPECT_EQ(CheckShapeRange({1, 2, 3}, {{1, 1, 1, 1}, {9, 9, 9, 9}}, "model input tensor from resizer \"x\""),
            "Expect value for model input tensor from resizer \"x\" has 4 elements, but has 3 elements.\n");
  // The expected length comes from the upper bounds: with two lower and three upper bounds the
  // message asks for 3 elements.
  EXPECT_EQ(CheckShapeRange({1, 2}, {{1, 1}, {9, 9, 9}}, "d"),
            "Expect value for d has 3 elements, but has 2 elements.\n");
  EXPECT_EQ(CheckShapeRange({}, {{}, {}}, "d"), "");
}

TEST(CheckerHelpersDeathTest, UnknownInputSource) {
  // The constructor accepts the unknown source name; the process ends when the shapes are checked.
  V31CheckerManager manager({"camera"}, {}, true, false);
  manager.model_inputs = {MakeTensor("in", {1, 2, 2, 3})};
  // The statement runs in a child process, so its exit with status 2 does not end the test
  // program. The anchored pattern makes this line the whole of the error output.
  EXPECT_EXIT(CheckModelInputShapes(manager), ::testing::ExitedWithCode(2),
              "^ERROR: Internal error, should not reach here\n$");
}

TEST(CheckerHelpersTest, MakeCheckGreaterMessage) {
  // The comparison is strict, so equal values fail, and the message shows the condition that did
  // not hold.
  EXPECT_EQ(MakeCheckGreaterMessage(0, 0, "step_H"), "step_H CHECK failed: 0 > 0");
  EXPECT_EQ(MakeCheckGreaterMessage(2, 0, "step_H"), "");
  EXPECT_EQ(MakeCheckGreaterMessage(4294967295u, 0, "k"), "");  // unsigned comparison
  // Read as signed, the bound would be -1 and 3 would pass.
  EXPECT_EQ(MakeCheckGreaterMessage(3, 4294967295u, "k"), "k CHECK failed: 3 > 4294967295");
}

TEST(CheckerHelpersTest, AttrIsTrue) {
  // Just the spellings "True", "true", "T", "t" and "1" count as true. The match is exact, so
  // "TRUE" and "yes" are false, and so is a key that is missing.
  const nlohmann::json attrs = {{"a", "True"}, {"b", "true"}, {"c", "T"}, {"d", "t"}, {"e", "1"},
                                {"f", "TRUE"}, {"g", "yes"},  {"h", "0"}, {"i", ""},  {"j", "False"}};
  struct Case {
    const char* key;
    bool want;
  };
  const Case kCases[] = {{"a", true},  {"b", true},  {"c", true},  {"d", true},  {"e", true},       {"f", false},
                         {"g", false}, {"h", false}, {"i", false}, {"j", false}, {"missing", false}};
  for (const auto& c : kCases) EXPECT_EQ(AttrIsTrue(attrs, c.key), c.want) << c.key;
  EXPECT_FALSE(AttrIsTrue(nlohmann::json::array({"1"}), "skip_nms"));  // not an object
  // The value has to be a JSON string: the number 1 throws and is not read as "1".
  EXPECT_THROW(AttrIsTrue(nlohmann::json{{"skip_nms", 1}}, "skip_nms"), nlohmann::json::type_error);
}

// The message forms that most checker messages are made of.
TEST(CheckerMessagesTest, RecordingChecks) {
  // The null input is part of the count, so this layer has two inputs and one output.
  const TestLayer two_in_one_out = MakeLayer({MakeTensor("a", {1}), nullptr}, {MakeTensor("o", {1})});
  struct Case {
    const char* name;
    std::function<void(CheckerManager&)> check;
    const char* want;
  };
  // In the list form each allowed value is followed by three spaces and then the brace closes, so
  // {1, 2} prints as "{ 1   2   }" and an empty list as "{ }". An empty list allows nothing, so
  // each value fails against it.
  const Case kCases[] = {
      {"one of, missing",
       [&](CheckerManager& m) {
         CheckIsOneOf(3, std::vector<int32_t>{1, 2}, "mode", two_in_one_out, m);
       },
       "mode CHECK failed: 3 not in the range of { 1   2   }"},
      {"one of, empty list",
       [&](CheckerManager& m) { CheckIsOneOf(3u, std::vector<uint32_t>{}, "mode", two_in_one_out, m); },
       "mode CHECK failed: 3 not in the range of { }"},
      {"one of, found",
       [&](CheckerManager& m) {
         CheckIsOneOf(uint64_t{2}, std::vector<uint64_t>{1, 2}, "m", two_in_one_out, m);
       },
       ""},
      {"one of, string",
       [&](CheckerManager& m) {
         CheckIsOneOf(std::string("nv12"), std::vector<std::string>{"ddr", "pyramid"}, "source", two_in_one_out, m);
       },
       "source CHECK failed: nv12 not in the range of { ddr   pyramid   }"},
      {"one of, empty string matches",
       [&](CheckerManager& m) {
         // An empty string is compared like any other and matches the empty entry; it does not
         // mean that no value was given.
         CheckIsOneOf(std::string(), std::vector<std::string>{"x", ""}, "source", two_in_one_out, m);
       },
       ""},
      {"all in range, first offender only",
       [&](CheckerManager& m) {
         // Two values are out of range, 300 at index 1 and -1 at index 2, and the first one is
         // reported.
         CheckAllInRange(std::vector<int32_t>{5, 300, -1}, 0, 255, "scale", two_in_one_out, m, true);
       },
       "scale CHECK failed: scale[1] = 300, not in the range of 0 and 255"},
      {"all in range, disabled",
       [&](CheckerManager& m) {
         CheckAllInRange(std::vector<int32_t>{5, 300, -1}, 0, 255, "scale", two_in_one_out, m, false);
       },
       ""},
      {"all in range, 8 bits print signed",
       [&](CheckerManager& m) {
         // A stream writes an int8_t as a character, so the value has to be widened before it is
         // printed for the message to read -1.
         CheckAllInRange(std::vector<int8_t>{3, -1}, 0, 31, "shift", two_in_one_out, m, true);
       },
       "shift CHECK failed: shift[1] = -1, not in the range of 0 and 31"},
      {"counts match", [&](CheckerManager& m) { CheckInputOutputNumber(two_in_one_out, m, 2, 1); }, ""},
      {"counts differ", [&](CheckerManager& m) { CheckInputOutputNumber(two_in_one_out, m, 3, 1); },
       "layer1 layer, number of input should be: 3, number of output should be: 1. But the number of input is: 2, "
       "and the number of output is: 1"},
  };
  for (const auto& c : kCases) {
    RecordingManager manager;
    c.check(manager);
    const std::vector<std::string> want =
        std::string(c.want).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(manager.MessagesOf("layer1"), want) << c.name;
  }
  RecordingManager manager;
  // The result is true when both counts match; in the next line the inputs match, but one output
  // against the two wanted is enough for false.
  EXPECT_TRUE(CheckInputOutputNumber(two_in_one_out, manager, 2, 1));
  EXPECT_FALSE(CheckInputOutputNumber(two_in_one_out, manager, 2, 2));
}

TEST(CheckerMessagesTest, ComposedMessages) {
  // These functions return the text instead of recording it, and an empty string means that the
  // check passed.
  EXPECT_EQ(MakeStringEqualMessage("a", "a", "name"), "");
  EXPECT_EQ(MakeStringEqualMessage("a", "b", "name"), "name CHECK failed: a == b");
  EXPECT_EQ(MakeExpectCountMessage(4, 3, "inputs"), "Expect number of inputs: 4, but 3 provided.");
  EXPECT_EQ(MakeExpect4DimsMessage(*MakeTensor("t", {1, 2})), "Tensor t expects be 4 dimensions, but 2 provided.");
  EXPECT_EQ(MakeNullTensorMessage("input 2"), "Tensor input 2 cannot be null");
  EXPECT_EQ(CheckEqual(3, 4, "F"), "F CHECK failed: 3 == 4");
  EXPECT_EQ(CheckEqual(uint64_t{1} << 40, uint64_t{1} << 40, "F"), "");
  // Both ends of the range pass, 1 here and 18432 in the next line, and the values one step
  // outside them, 0 and 18433, fail.
  EXPECT_EQ(CheckValueRange(1, {1, 18432}, "hw"), "");
  EXPECT_EQ(CheckValueRange(18432, {1, 18432}, "hw"), "");
  EXPECT_EQ(CheckValueRange(0, {1, 18432}, "hw"), "hw expect range: [1, 18432], but the value is 0");
  EXPECT_EQ(CheckValueRange(18433, {1, 18432}, "hw"), "hw expect range: [1, 18432], but the value is 18433");
  // The value is unsigned, so a shift of -1 arrives as 4294967295. It fails at the upper bound 24,
  // and the message shows the converted number.
  EXPECT_EQ(CheckValueRange(static_cast<uint32_t>(-1), {0, 24}, "result_right_shift"),
            "result_right_shift expect range: [0, 24], but the value is 4294967295");
  // The bounds are given as the pair of lows {1, 1} and the pair of highs {2, 2}, while the
  // message regroups them by axis as [1, 2] and [1, 2]. The 3 in the second place is what fails.
  EXPECT_EQ(CheckPairRange({2, 3}, {{1, 1}, {2, 2}}, "Stride"),
            "Stride expect data shape range: [[1, 2],[1, 2]], but the data shape is [2, 3]");
  // Pairs are compared as signed, unlike the single value above, so -1 lies within the bounds -1
  // and 2 of its axis.
  EXPECT_EQ(CheckPairRange({-1, 2}, {{-1, 0}, {2, 2}}, "Pad"), "");
  EXPECT_EQ(CheckValueInSet({2, 2}, {{1, 1}, {2, 2}}, "Kernel"), "");
  // The pair has to equal an entry as a whole: 1 and 2 both occur in the set, but {1, 2} does not.
  EXPECT_EQ(CheckValueInSet({1, 2}, {{1, 1}, {2, 2}}, "Kernel"), "Kernel expect data set: [[1, 1],[2, 2]]");
  EXPECT_EQ(JoinWithComma({1, 2, 3}), "1,2,3");
  EXPECT_EQ(JoinWithComma({}), "");
  EXPECT_EQ(JoinWithCommaAndBlank({1, 2}), "1, 2");
  EXPECT_EQ(ShapeToString({1, 224, 224, 3}), "1x224x224x3");
  // Both values are too large, 200 against 128 and 5000 against 4096, and one message shows the
  // whole shape with the bounds regrouped by axis.
  EXPECT_EQ(CheckShapeRange({200, 5000}, {{1, 1}, {128, 4096}}, "X"),
            "Expected data shape range of X is [[1, 128],[1, 4096]], but the data shape is [200,5000]");
  // The product of no factors is 1, the neutral value, not 0.
  EXPECT_EQ(SaturatingProduct({}), 1u);
  // Four factors of 2^16 already make 2^64. A wrapping product would be 0 and pass any upper
  // limit, so the result stays at the largest 64-bit value.
  EXPECT_EQ(SaturatingProduct({65536, 65536, 65536, 65536, 2}), UINT64_MAX);
  // 96 is 64 + 32, two bits set, so it is no power of two; 0 is accepted on purpose by the name
  // and the test.
  EXPECT_TRUE(IsPowerOfTwoOrZero(0) && IsPowerOfTwoOrZero(64) && !IsPowerOfTwoOrZero(96));
}

TEST(CheckerMessagesDeathTest, MalformedExpectationsAreInternalErrors) {
  // One bound where two are needed is a mistake of the calling checker and not of the model, so
  // the process ends instead of recording a message. The same holds for the single pair and the
  // empty set below.
  EXPECT_DEATH(CheckValueRange(1, {1}, "x"), "internal error: \nPlease contact QXDK team");
  EXPECT_DEATH(CheckPairRange({1, 1}, {{1, 1}}, "Stride"), "internal error: Invalid check range for Stride");
  EXPECT_DEATH(CheckValueInSet({1, 1}, {}, "Kernel"), "internal error: Invalid check set for Kernel");
}

// The order is type, rank, axes from the last to the first, then byte size, and the first failure
// ends the check. Reordering the steps would change the message for a tensor with several faults.
TEST(V31FeatureTest, ChecksInOrder) {
  using T = Tensor;
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    T::element_type_t type;
    std::vector<uint32_t> max_shape;
    uint32_t lowest, highest;
    const char* want;
  };
  const std::vector<uint32_t> nhwc = kV31MaxShapeNhwc;
  // The rank has to lie between lowest and highest and must not exceed the length of the maximum
  // shape: rank 5 fits [1, 10] but not a maximum of four axes, while rank 2 passes against the
  // same four. In the "innermost" case axes 3, 2 and 0 are all out of range and axis 3 is the one
  // named. Axis 0 has the lower limit of 4096, so 5000 fails there.
  const Case kCases[] = {
      {"passes", {1, 8, 8, 16}, T::INT8, nhwc, 4, 4, ""},
      {"type",
       {1, 8, 8, 16},
       T::F32,
       nhwc,
       4,
       4,
       "t data type error! expected type: [int8 int16 ], but you provided type : f32"},
      {"rank",
       {8, 16},
       T::INT8,
       nhwc,
       4,
       4,
       "layer1 layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is 2, "
       "and the maxshape_nhwc shape is 4"},
      {"rank 0",
       {},
       T::INT8,
       nhwc,
       1,
       4,
       "layer1 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 4], but the tensor shape is 0, "
       "and the maxshape_nhwc shape is 4"},
      // A tensor of higher rank than the maximum shape was built for is a model fault.
      {"maximum shape shorter than the rank",
       {1, 2, 2, 2, 2},
       T::INT8,
       nhwc,
       1,
       10,
       "layer1 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
       "5, and the maxshape_nhwc shape is 4"},
      {"innermost failing axis first",
       {0, 8, 70000, 0},
       T::INT8,
       nhwc,
       4,
       4,
       "layer1 layer, feature size in axis 3 should in range [1, 65536]. But given size 0"},
      {"axis bound",
       {5000, 8, 8, 8},
       T::INT16,
       nhwc,
       4,
       4,
       "layer1 layer, feature size in axis 0 should in range [1, 4096]. But given size 5000"},
      {"byte size",
       {1, 1024, 1024, 513},
       T::INT16,
       nhwc,
       4,
       4,
       "layer1 layer, feature size (1075838976) should less than max size(1073741824). "},
      {"shorter rank against a longer maximum", {8, 8}, T::INT8, nhwc, 1, 4, ""},
  };
  for (const auto& c : kCases) {
    RecordingManager manager;
    const auto tensor = MakeTensor("t", c.shape, c.type);
    const bool passed = CheckV31Feature(*tensor, MakeLayer({tensor}, {}), manager, {T::INT8, T::INT16}, c.max_shape,
                                        true, c.lowest, c.highest);
    EXPECT_EQ(passed, std::string(c.want).empty()) << c.name;
    const std::vector<std::string> want = passed ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(manager.MessagesOf("layer1"), want) << c.name;
  }
  RecordingManager manager;
  // F64 is not in the list of allowed types passed below, but with the flag false the tensor is
  // accepted.
  const auto tensor = MakeTensor("t", {1, 2}, T::F64);
  EXPECT_TRUE(
      CheckV31Feature(*tensor, MakeLayer({tensor}, {}), manager, {T::INT8}, RankSizedMaxShape(*tensor), false, 1, 10));
  // The maximum has as many axes as the tensor, 4096 for the first and 65536 for the others, so
  // the comparison with its length cannot fail for this tensor.
  EXPECT_EQ(RankSizedMaxShape(*MakeTensor("r", {1, 2, 3})), (std::vector<uint32_t>{4096, 65536, 65536}));
  EXPECT_TRUE(RankSizedMaxShape(*MakeTensor("r", {})).empty());
}

}  // namespace
}  // namespace qxdk::checker
