// qxdk-pred's input files: the shapes they are read in, one file per input or per frame, and the
// refusals of files that do not fit.
#include "tools/pred/pred_inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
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
      {"an image file", {dir.File("a.yuv")}, {a}, 3, ": qxdk-pred: image input files (.yuv, .y)"},
      {"a 4-bit input",
       {dir.File("four.bin")},
       {Input("q", {1, 1, 1, 8}, qxir::Tensor::INT4)},
       3,
       ": qxdk-pred: input files of element types narrower than a byte"},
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

}  // namespace
}  // namespace qxdk
