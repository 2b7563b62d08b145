// Tensor lists of the layer-group report: short and detailed forms, indentation, marks.
#include "inst/tensor_residency_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

class TensorResidencyReportTest : public ::testing::Test {
 protected:
  TensorResidencyReportTest() {
    in_->id = 1;
    out_->id = 2;
    mid_->id = 3;
  }
  std::string Print(const std::vector<const Tensor*>& tensors, const std::string& label, bool detailed) {
    std::ostringstream out;
    LayerGroupReportWriter writer{out, in_.get(), out_.get(), {out_.get()}};
    EXPECT_EQ(&PrintTensorResidency(writer, tensors, label, detailed), &out);
    return out.str();
  }
  std::shared_ptr<Tensor> in_ = MakeFeature("in", {1, 2, 3, 4});
  std::shared_ptr<Tensor> out_ = MakeFeature("out", {1, 2, 3, 8});
  std::shared_ptr<Tensor> mid_ = MakeFeature("mid", {1, 4, 4, 4});
};

TEST_F(TensorResidencyReportTest, Forms) {
  const Tensor* in = in_.get();
  const Tensor* out = out_.get();
  const Tensor* mid = mid_.get();
  struct Case {
    const char* name;
    std::vector<const Tensor*> tensors;
    bool detailed;
    std::string want;
  };
  const Case kCases[] = {
      {"empty, short", {}, false, ""},
      {"empty, detailed", {}, true, ""},
      {"short form", {mid, in, out}, false, "  Tensors (3): F3, F1, F2\n"},
      {"short form, a tensor listed twice", {in, mid, in}, false, "  Tensors (3): F1, F3, F1\n"},
      {"detailed, one tensor stays on the line", {mid}, true, "  Tensors (1): F3(mid), 1x4x4x4, NHWC_NATIVE\n"},
      {"detailed, several: one per line, indented by label + 8",
       {in, mid, out},
       true,
       "  Tensors (3): \n"
       "               F1(in), 1x2x3x4, NHWC_NATIVE, already in RAM\n"
       "               F3(mid), 1x4x4x4, NHWC_NATIVE\n"
       "               F2(out), 1x2x3x8, NHWC_NATIVE, independent output, may be stored in RAM\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Print(c.tensors, "Tensors", c.detailed), c.want) << c.name;
}

TEST(TensorResidencyReportMarksTest, KeptAndCandidateTogetherInThatOrder) {
  auto t = MakeFeature("t", {1, 1, 1, 4});
  t->id = 9;
  std::ostringstream out;
  LayerGroupReportWriter writer{out, t.get(), t.get(), {t.get()}};
  PrintTensorResidency(writer, {t.get()}, "Input tensors", true);
  EXPECT_EQ(
      out.str(),
      "  Input tensors (1): F9(t), 1x1x1x4, NHWC_NATIVE, independent output, already in RAM, may be stored in RAM\n");
}

}  // namespace
}  // namespace qxdk
