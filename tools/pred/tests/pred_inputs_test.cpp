// qxdk-pred's input files: the shapes they are read in, one file per input or per frame, and the
// refusals of files that do not fit.
#include "tools/pred/pred_inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/report.h"
#include "march/interface/march_name.h"
#include "qxir/all_layers.h"
#include "reference/values.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

TEST(PredInputsTest, ShapesMapOntoNhwcFromTheRight) {
  struct Case {
    std::vector<uint32_t> shape;
    ShapeNhwc want;
  };
  const Case kCases[] = {
      {{}, {1, 1, 1, 1}},        {{7}, {1, 1, 1, 7}},          {{5, 7}, {1, 1, 5, 7}},
      {{3, 5, 7}, {1, 3, 5, 7}}, {{2, 3, 5, 7}, {2, 3, 5, 7}}, {{2, 4, 3, 5, 7}, {8, 3, 5, 7}},
  };
  for (const Case& c : kCases) EXPECT_EQ(NhwcOfShape(c.shape), c.want) << ::testing::PrintToString(c.shape);
}

std::shared_ptr<qxir::Tensor> Input(const std::string& name, std::vector<uint32_t> shape,
                                    qxir::Tensor::element_type_t type = qxir::Tensor::INT8) {
  return std::make_shared<qxir::Tensor>(name, std::move(shape), type);
}

std::vector<int8_t> Bytes(const qxir::Tensor& t) { return t.data; }

TEST(PredInputsTest, OneFilePerInputOrOneFilePerFrame) {
  ScopedTempDir dir;
  const auto a = Input("a", {2, 1, 1, 2});
  const auto b = Input("b", {2, 1, 1, 1}, qxir::Tensor::INT16);
  // A file per input holds its whole batch.
  WriteTestFile(dir.File("a.bin"), std::string("\x01\x02\x03\x04", 4));
  WriteTestFile(dir.File("b.bin"), std::string("\x05\x00\x06\x00", 4));
  reference::TensorValues values = ReadPredInputs({dir.File("a.bin"), dir.File("b.bin")}, {a, b});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(Bytes(values.at("a")), (std::vector<int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(values.at("b")), (std::vector<int8_t>{5, 0, 6, 0}));
  EXPECT_EQ(values.at("b").element_type, qxir::Tensor::INT16);
  EXPECT_EQ(values.at("b").shape, (std::vector<uint32_t>{2, 1, 1, 1}));

  // Four files: the frames of a, then those of b.
  WriteTestFile(dir.File("a0"), std::string("\x11\x12", 2));
  WriteTestFile(dir.File("a1"), std::string("\x13\x14", 2));
  WriteTestFile(dir.File("b0"), std::string("\x15\x00", 2));
  WriteTestFile(dir.File("b1"), std::string("\x16\x00", 2));
  values = ReadPredInputs({dir.File("a0"), dir.File("a1"), dir.File("b0"), dir.File("b1")}, {a, b});
  EXPECT_EQ(Bytes(values.at("a")), (std::vector<int8_t>{0x11, 0x12, 0x13, 0x14}));
  EXPECT_EQ(Bytes(values.at("b")), (std::vector<int8_t>{0x15, 0, 0x16, 0}));
}

std::vector<int64_t> Elements(const qxir::Tensor& t) {
  std::vector<int64_t> values(reference::ElementCount(t.shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = reference::GetInt(t, i);
  return values;
}

// Elements narrower than a byte come packed, from each byte's lowest bits up, one element of the
// value's record each.
TEST(PredInputsTest, ElementsNarrowerThanAByteArePackedFromTheLowBitsUp) {
  ScopedTempDir dir;
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Tensor> input;
    std::vector<std::string> contents;  // one file per entry
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      // 0x21: 1 in the low four bits, 2 in the high ones; 0x0f: -1 and the unused half.
      {"int4, an odd count", Input("q", {1, 1, 1, 3}, qxir::Tensor::INT4), {std::string("\x21\x0f", 2)}, {1, 2, -1}},
      {"uint4", Input("q", {1, 1, 1, 2}, qxir::Tensor::UINT4), {std::string("\xf7", 1)}, {7, 15}},
      // 0xe4 = 11 10 01 00 from the top.
      {"int2", Input("q", {1, 1, 1, 4}, qxir::Tensor::INT2), {std::string("\xe4", 1)}, {0, 1, -2, -1}},
      {"uint1", Input("q", {1, 1, 2, 4}, qxir::Tensor::UINT1), {std::string("\xa5", 1)}, {1, 0, 1, 0, 0, 1, 0, 1}},
      // Two frames of three int4 elements, each file packed on its own.
      {"int4 frames",
       Input("q", {2, 1, 1, 3}, qxir::Tensor::INT4),
       {std::string("\x21\x03", 2), std::string("\x54\x06", 2)},
       {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> files;
    for (size_t i = 0; i < c.contents.size(); ++i) {
      files.push_back(dir.File("packed" + std::to_string(i)));
      WriteTestFile(files.back(), c.contents[i]);
    }
    const reference::TensorValues values = ReadPredInputs(files, {c.input});
    EXPECT_EQ(Elements(values.at("q")), c.want) << c.name;
    EXPECT_EQ(values.at("q").element_type, c.input->element_type) << c.name;
    // The file of one whole batch packs the elements back: across the frames, without the unused
    // halves of the frames' own files.
    const std::vector<uint8_t> bytes = InputFileBytes(values.at("q"));
    const std::string whole = c.contents.size() == 1 ? c.contents[0] : std::string("\x21\x43\x65", 3);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole) << c.name;
  }
}

// An image file feeds a resizer input with the march's resize of the image, each byte less 128: at
// the input's own extent the resize keeps every pixel, and NV12 gives each position its Y and the
// U and V of its 2 x 2 block.
TEST(PredInputsTest, AnImageFileFeedsItsInputWithTheMarchsResize) {
  ScopedTempDir dir;
  std::string gray;
  for (int i = 0; i < 4 * 6; ++i) gray += static_cast<char>(i * 10);
  WriteTestFile(dir.File("g.y"), gray);
  // NV12 of 2 x 4: the Y plane, then U and V of the two 2 x 2 blocks.
  WriteTestFile(dir.File("c.yuv"), std::string("\x00\x10\x20\x30\x40\x50\x60\x70\x81\x92\xa3\xb4", 12));
  for (const char* march : {"velna", "doraq"}) {
    PredImages images;
    images.march = GetMarchFromName(march);
    std::vector<int64_t> want;
    for (int i = 0; i < 4 * 6; ++i) want.push_back(i * 10 - 128);
    const reference::TensorValues values =
        ReadPredInputs({dir.File("g.y")}, {{Input("x", {1, 4, 6, 1}), nullptr}}, images);
    EXPECT_EQ(Elements(values.at("x")), want) << march;
    const reference::TensorValues colour =
        ReadPredInputs({dir.File("c.yuv")}, {{Input("x", {1, 2, 4, 3}), nullptr}}, images);
    // Y - 128, then U 0x81 / V 0x92 for columns 0 and 1, U 0xa3 / V 0xb4 for columns 2 and 3.
    EXPECT_EQ(Elements(colour.at("x")), (std::vector<int64_t>{-128, 1, 18, -112, 1, 18, -96, 35, 52, -80, 35, 52,
                                                              -64,  1, 18, -48,  1, 18, -32, 35, 52, -16, 35, 52}))
        << march;
  }
}

// An image larger than its input feeds it, as qxdk-sim hands it to the runtime, with a region of
// the input's own H x W unless a region is given: at the image's top left corner, or at the given
// corner. The march's resize keeps every pixel of a region of the input's extent.
TEST(PredInputsTest, AnImageLargerThanItsInputFeedsItARegionOfTheInputsSize) {
  ScopedTempDir dir;
  std::string gray;  // 4 x 6, pixel (r, c) = 60 r + 10 c
  for (int i = 0; i < 4 * 6; ++i) gray += static_cast<char>(i * 10);
  WriteTestFile(dir.File("g.y"), gray);
  const auto region = [](int top, int left) {
    std::vector<int64_t> values;
    for (int r = top; r < top + 2; ++r) {
      for (int c = left; c < left + 4; ++c) values.push_back(r * 60 + c * 10 - 128);
    }
    return values;
  };
  struct Case {
    const char* name;
    std::optional<std::string> roi_coord;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"no region: the top left corner", std::nullopt, region(0, 0)},
      {"a corner alone", "1x2", region(1, 2)},
  };
  for (const char* march : {"velna2", "doraq"}) {
    for (const Case& c : kCases) {
      PredImages images;
      images.march = GetMarchFromName(march);
      images.options.size = "4x6";
      images.options.roi_coord = c.roi_coord;
      const reference::TensorValues values =
          ReadPredInputs({dir.File("g.y")}, {{Input("x", {1, 2, 4, 1}), nullptr}}, images);
      EXPECT_EQ(Elements(values.at("x")), c.want) << c.name << " on " << march;
    }
  }
}

// The status and text of the user error `run` ends with.
template <class F>
std::pair<int, std::string> ErrorOf(F run) {
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    run();
  } catch (const UserError& e) {
    return {e.status(), e.text()};
  }
  return {0, ""};
}

TEST(PredInputsTest, FilesThatDoNotFitAreRefused) {
  ScopedTempDir dir;
  const auto a = Input("a", {1, 2, 2, 1});
  WriteTestFile(dir.File("short.bin"), "abc");
  WriteTestFile(dir.File("four.bin"), "abcd");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::shared_ptr<qxir::Tensor>> inputs;
    int status;
    std::string text;  // a part of the message
  };
  const Case kCases[] = {
      {"a file of another size",
       {dir.File("short.bin")},
       {a},
       2,
       "The file size of " + dir.File("short.bin") + " is 3, expected values: 4"},
      {"a missing file", {dir.File("none.bin")}, {a}, 2, "cannot open (for reading) " + dir.File("none.bin")},
      {"another file count",
       {dir.File("four.bin"), dir.File("four.bin")},
       {a},
       2,
       "input file number mismatch. simulation will be aborted."},
      {"an image file without a march",
       {dir.File("a.y")},
       {a},
       2,
       "image file " + dir.File("a.y") + " feeds model input a: --march names the resizer that makes its values"},
      {"an image file of another shape",
       {dir.File("a.y")},
       {Input("wide", {1, 2, 2, 2})},
       2,
       "image file " + dir.File("a.y") +
           " feeds model input wide of shape 1x2x2x2, which is not 1 x H x W x 1 (gray) or 1 x H x W x 3 (NV12)"},
      {"a packed 4-bit input of another size",
       {dir.File("short.bin")},
       {Input("q", {1, 1, 1, 3}, qxir::Tensor::INT4)},
       2,
       "The file size of " + dir.File("short.bin") + " is 3, expected values: 2"},
  };
  for (const Case& c : kCases) {
    const auto [status, text] = ErrorOf([&] { ReadPredInputs(c.files, c.inputs); });
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    if (c.status == 3) {
      EXPECT_EQ(text.rfind("not implemented: ", 0), 0u) << c.name << ": " << text;
    }
  }
}

// A float input read by a quantisation-input layer alone takes the quantised file of the compiled
// model or its own float values, frame by frame in one form; other inputs keep their one form.
TEST(PredInputsTest, AQuantisedInputTakesTheCompiledModelsFileOrItsFloatValues) {
  ScopedTempDir dir;
  const auto data = Input("data", {2, 1, 1, 2}, qxir::Tensor::F32);
  const auto data_q = Input("data_q", {2, 1, 1, 2});
  const auto other = Input("other", {2, 1, 1, 2}, qxir::Tensor::F32);
  const auto other_q = Input("other_q", {2, 1, 1, 2}, qxir::Tensor::INT16);
  const auto relu_out = Input("relu_out", {2, 1, 1, 2}, qxir::Tensor::INT16);
  const std::vector<std::shared_ptr<qxir::Layer>> layers = {
      std::make_shared<qxir::QuantiInputLayer>("q", std::vector{data}, std::vector{data_q}),
      std::make_shared<qxir::SQuantiInputLayer>("s", std::vector{other}, std::vector{other_q}),
      // A second reader of the float input: the compile keeps it as a model input.
      std::make_shared<qxir::ReluLayer>("r", std::vector{other}, std::vector{relu_out}),
  };
  const std::vector<PredInput> inputs = PredInputsOf(layers, {data, other});
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].tensor, data);
  EXPECT_EQ(inputs[0].quantised, data_q);
  EXPECT_EQ(inputs[1].tensor, other);
  EXPECT_EQ(inputs[1].quantised, nullptr);

  const float floats[4] = {0.5f, -1.0f, 2.0f, 3.5f};
  WriteTestFile(dir.File("q.bin"), std::string("\x01\x02\x03\x04", 4));
  WriteTestFile(dir.File("f.bin"), std::string(reinterpret_cast<const char*>(floats), sizeof floats));
  WriteTestFile(dir.File("q0"), std::string("\x05\x06", 2));
  WriteTestFile(dir.File("f1"), std::string(reinterpret_cast<const char*>(floats), 8));
  WriteTestFile(dir.File("f0"), std::string(reinterpret_cast<const char*>(floats + 2), 8));
  // The quantised file: its values are the layer output's, and that layer is not evaluated.
  reference::TensorValues values = ReadPredInputs({dir.File("q.bin"), dir.File("f.bin")}, inputs);
  EXPECT_EQ(values.count("data"), 0u);
  EXPECT_EQ(Bytes(values.at("data_q")), (std::vector<int8_t>{1, 2, 3, 4}));
  EXPECT_EQ(values.at("data_q").element_type, qxir::Tensor::INT8);
  EXPECT_EQ(values.at("other").data.size(), 16u);
  const std::vector<std::shared_ptr<qxir::Layer>> kept = LayersToEvaluate(layers, values);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->name, "s");
  // The float file: the values are the layer input's, and every layer is evaluated.
  values = ReadPredInputs({dir.File("f.bin"), dir.File("f.bin")}, inputs);
  EXPECT_EQ(values.count("data_q"), 0u);
  EXPECT_EQ(values.at("data").data.size(), 16u);
  EXPECT_EQ(LayersToEvaluate(layers, values).size(), 3u);
  // Frames in one form, frame after frame.
  values = ReadPredInputs({dir.File("f0"), dir.File("f1"), dir.File("f0"), dir.File("f1")}, inputs);
  EXPECT_EQ(reference::GetFloat(values.at("data"), 0), 2.0);
  EXPECT_EQ(reference::GetFloat(values.at("data"), 2), 0.5);

  struct Refusal {
    const char* name;
    std::vector<std::string> files;
    std::string text;
  };
  const Refusal kRefusals[] = {
      {"frames in both forms",
       {dir.File("q0"), dir.File("f1"), dir.File("f0"), dir.File("f1")},
       "the input files of model input data hold different forms: " + dir.File("q0") +
           " holds int8 values of data_q, " + dir.File("f1") +
           " holds f32 values of data; give every file of an input in one form"},
      {"a file of neither size",
       {dir.File("f0"), dir.File("f.bin")},
       "The file size of " + dir.File("f0") + " is 8, expected values: 4, 16"},
  };
  for (const Refusal& r : kRefusals) {
    const auto [status, text] = ErrorOf([&] { ReadPredInputs(r.files, inputs); });
    EXPECT_EQ(status, 2) << r.name << ": " << text;
    EXPECT_NE(text.find(r.text), std::string::npos) << r.name << ": " << text;
  }
}

}  // namespace
}  // namespace qxdk
