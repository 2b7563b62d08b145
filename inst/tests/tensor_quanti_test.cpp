// Quantisation, model roles, model-input marking, marks and links, and the tensor hash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::FakeInst;
using testing::MakeFeature;

std::shared_ptr<Tensor> MakeWeight(const T4<uint32_t>& dims) {
  auto w = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w");
  w->SetDefaultDimVectorMapper(false);
  w->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return w;
}

TEST(TensorQuantiTest, ShiftsAndScalesPerChannel) {
  auto f = MakeFeature("f", {1, 4, 4, 16});
  EXPECT_EQ(f->GetShiftScaleSize(), 16u);
  EXPECT_EQ(MakeWeight({32, 3, 3, 16})->GetShiftScaleSize(), 32u);
  EXPECT_TRUE(f->GetShifts().empty());
  f->SetShift(3);
  EXPECT_EQ(f->GetShifts(), std::vector<int8_t>(16, 3));
  EXPECT_TRUE(f->HasUniformShift());
  std::vector<int8_t> mixed(16, 1);
  mixed[5] = 2;
  f->SetShifts(mixed);
  EXPECT_EQ(f->GetShifts(), mixed);
  EXPECT_FALSE(f->HasUniformShift());
  f->attributes->use_scale = true;
  f->SetScale(0.5f);
  EXPECT_EQ(f->GetScales(), std::vector<float>(16, 0.5f));
  f->attributes->shift_scale_axes.clear();
  EXPECT_EQ(f->GetShiftScaleSize(), 0u);
}

TEST(TensorQuantiDeathTest, QuantisationRefusals) {
  auto f = MakeFeature("f", {1, 4, 4, 16});
  EXPECT_DEATH(f->SetShifts(std::vector<int8_t>(15)), "internal error: \n");
  auto w = MakeWeight({32, 3, 3, 16});
  w->attributes->use_scale = true;
  EXPECT_DEATH(w->SetScale(1.0f), "internal error: \n");
  f->attributes->shifts = {1, 2};
  EXPECT_DEATH(f->GetShifts(), "internal error: \n");
  EXPECT_DEATH(f->Clone()->GetShiftScaleSize(), "internal error: shift/scale must be handled on root tensors");
}

TEST(TensorQuantiTest, FeatureTypeTransitions) {
  auto t = MakeFeature("t", {1, 1, 1, 1});
  t->SetFeatureType(kFeatureModelInput);
  t->attributes->input_index = 2;
  t->SetFeatureType(kFeatureModelInput);  // the same type again keeps the index
  EXPECT_EQ(t->GetInputIndex(), 2);
  EXPECT_DEATH(t->SetFeatureType(kFeatureModelOutput),
               "internal error: must set from normal, or reset to normal, or set to the same type as before");
  t->ResetFeatureType();
  EXPECT_EQ(t->GetInputIndex(), -1);
  t->SetAsModelOutput();
  t->SetOutputIndex(4);
  EXPECT_TRUE(t->IsModelOutput());
  EXPECT_EQ(t->GetOutputIndex(), 4);
  EXPECT_DEATH(t->SetOutputIndex(-1), "internal error: \n");
}

TEST(TensorQuantiTest, MarkModelInputsMarksOnlyUnwrittenFeatures) {
  // in -> conv1 -> mid -> conv2 -> out, with weights that are not features.
  auto in = MakeFeature("in", {1, 8, 8, 4});
  auto mid = MakeFeature("mid", {1, 8, 8, 4});
  auto out = MakeFeature("out", {1, 8, 8, 4});
  auto w1 = MakeWeight({4, 3, 3, 4});
  auto w2 = MakeWeight({4, 3, 3, 4});
  std::vector<std::shared_ptr<Inst>> graph = {
      std::make_shared<FakeInst>(CONV, "conv1", std::vector{in, w1}, std::vector{mid}),
      std::make_shared<FakeInst>(CONV, "conv2", std::vector{mid, w2}, std::vector{out}),
  };
  in->attributes->output_index = 7;
  MarkModelInputs(graph);
  EXPECT_TRUE(in->IsModelInput());
  EXPECT_EQ(in->GetOutputIndex(), -1);
  EXPECT_FALSE(mid->IsModelInput());
  EXPECT_FALSE(out->IsModelInput());
  EXPECT_EQ(w1->GetFeatureType(), kFeatureNormal);
}

// A model that names its own input as an output: refused by name, as the user's model at fault.
TEST(TensorQuantiDeathTest, MarkModelInputsRefusesAModelInputThatIsAModelOutput) {
  auto in = MakeFeature("in", {1, 8, 8, 4});
  auto out = MakeFeature("out", {1, 4, 4, 4});
  std::vector<std::shared_ptr<Inst>> graph = {
      std::make_shared<FakeInst>(POOLING, "pool", std::vector{in}, std::vector{out})};
  in->SetAsModelOutput();
  EXPECT_EXIT(MarkModelInputs(graph), ::testing::ExitedWithCode(1),
              "unsupported model: tensor \"in\" is a model input and a model output at once");
}

TEST(TensorQuantiDeathTest, MarksAndLinks) {
  auto t = MakeFeature("t", {1, 2, 2, 3});
  t->SetEncoded();
  t->SetEncoded();  // only folding forbids it
  EXPECT_TRUE(t->IsEncoded());
  t->attributes->fold_partner = MakeFeature("p", {1, 1, 1, 1});
  EXPECT_DEATH(t->SetEncoded(), "internal error: fold twice\\?");
  auto w = MakeWeight({1, 1, 1, 1});
  EXPECT_DEATH(w->SetReducedAlignment(LAYOUT_NHCW_8W4C), "internal error: \n");

  auto source = MakeFeature("yuv", {1, 4, 4, 3});
  auto luma = MakeFeature("y", {1, 4, 4, 1});
  source->LinkDerivedTensor(luma.get());
  EXPECT_TRUE(source->HasLinkedTensor());
  EXPECT_EQ(luma->attributes->source_tensor, source);
  EXPECT_DEATH(source->LinkDerivedTensor(nullptr), "internal error: \n");
}

TEST(TensorHashTest, CoversContentNotIdentity) {
  auto base = [] {
    auto t = MakeFeature("a", {1, 8, 8, 16});
    t->attributes->layout = LAYOUT_NHCW_8W4C;
    return t;
  };
  const uint64_t h = base()->Hash();
  struct Case {
    const char* name;
    std::function<void(Tensor&)> change;
    bool same;
  };
  const Case kCases[] = {
      {"name", [](Tensor& t) { t.name = "other"; }, true},
      {"element type", [](Tensor& t) { t.attributes->element_type = ELEMENT_TYPE_INT16; }, true},
      {"shifts", [](Tensor& t) { t.SetShift(5); }, true},
      {"layout", [](Tensor& t) { t.attributes->layout = LAYOUT_NHCW_16W16C; }, false},
      {"real dim",
       [](Tensor& t) {
         t.SetRealDim({1, 8, 8, 32});
       },
       false},
      {"region", [](Tensor& t) { t.SetFeatureType(kFeatureModelOutput); }, false},
      {"stage flag", [](Tensor& t) { t.attributes->stage_flags[9] = true; }, false},
      {"ddr padding", [](Tensor& t) { t.attributes->ddr_padding[2] = 1; }, false},
  };
  for (const auto& c : kCases) {
    auto t = base();
    c.change(*t);
    EXPECT_EQ(t->Hash() == h, c.same) << c.name;
  }
}

// The hash of a small DDR-sharing family whose sharers are inserted in `order`; `noise` bytes are
// allocated first so that the tensors land at other addresses.
uint64_t SharingFamilyHash(bool reversed, size_t noise) {
  std::vector<std::unique_ptr<char[]>> padding;
  for (size_t i = 0; i < noise; ++i) padding.emplace_back(new char[64 * (i + 1)]);
  auto target = MakeFeature("target", {1, 8, 8, 16});
  std::vector<std::shared_ptr<Tensor>> sharers;
  for (uint32_t c : {4u, 8u, 12u}) {
    auto s = MakeFeature("s", {1, 8, 8, c});
    // Each sharer names the target, which lists them back: a link cycle.
    s->attributes->ddr_share_target = target;
    sharers.push_back(s);
  }
  if (reversed) std::reverse(sharers.begin(), sharers.end());
  for (const auto& s : sharers) target->attributes->ddr_sharers.insert(s);
  return target->Hash();
}

TEST(TensorHashTest, SameInEveryProcessAndSharerOrder) {
  EXPECT_EQ(SharingFamilyHash(false, 0), SharingFamilyHash(true, 3));
  // Two further processes with other heaps compute the same value.
  uint64_t values[2] = {};
  for (int run = 0; run < 2; ++run) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const uint64_t v = SharingFamilyHash(run == 1, 17 * (run + 1));
      const ssize_t written = write(fds[1], &v, sizeof v);
      _exit(written == sizeof v ? 0 : 1);
    }
    close(fds[1]);
    ASSERT_EQ(read(fds[0], &values[run], sizeof values[run]), static_cast<ssize_t>(sizeof values[run]));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0], SharingFamilyHash(false, 0));
}

}  // namespace
}  // namespace qxdk
