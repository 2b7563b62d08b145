// Removal of layout transposes at model inputs and outputs: which ones leave, what the tensor
// beyond them takes over, and the ones that wait for an index.
#include <gtest/gtest.h>

#include <stdexcept>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// {0, 2, 3, 1} takes (1, 3, 4, 5) to (1, 4, 5, 3), and {0, 3, 1, 2} takes it to (1, 5, 3, 4). Each
// undoes the other. The pass removes the first at model inputs and the second at model outputs.
const std::vector<uint32_t> kToNhwc = {0, 2, 3, 1};
const std::vector<uint32_t> kToNchw = {0, 3, 1, 2};

std::shared_ptr<TransposeInst> Transpose(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                         const std::vector<uint32_t>& perm) {
  auto t = MakeTransposeInst("transpose", in, out);
  t->SetPerm(perm);
  return t;
}

// A negative index is not set at all. The source and the annotation are marks that the tests look
// for later on the tensor that takes over the role.
std::shared_ptr<Tensor> ModelInput(const std::string& name, int32_t index) {
  auto t = MakeFeature(name, {1, 3, 4, 5});
  t->SetFeatureType(kFeatureModelInput);
  if (index >= 0) t->SetInputIndex(index);
  t->attributes->input_source = kInputFromResizer;
  t->attributes->annotation = "from the model";
  return t;
}

std::shared_ptr<Tensor> ModelOutput(const std::string& name, int32_t index) {
  auto t = MakeFeature(name, {1, 5, 3, 4});
  t->SetFeatureType(kFeatureModelOutput);
  if (index >= 0) t->SetOutputIndex(index);
  t->attributes->annotation = "to the model";
  return t;
}

// Members are initialised in declaration order, so in and out must stay above the transpose and
// the reader that use them. The input has index 1, not 0, so a test can see that the pass picks
// the native mode by index.
struct InputGraph {
  std::shared_ptr<Tensor> in = ModelInput("in", 1);
  std::shared_ptr<Tensor> out = MakeFeature("nhwc", {1, 4, 5, 3});
  std::shared_ptr<TransposeInst> transpose = Transpose(in, out, kToNhwc);
  std::shared_ptr<TestInst> reader = MakeTestInst(CONV, "reader", {out}, {MakeFeature("z")});
};

TEST(PassRemoveInputOutputTransposeInstTest, InputTransposeLeaves) {
  InputGraph g;
  PassFixture f(kMarchV31, {g.transpose, g.reader});
  f.options.input_native_mode = {NHWC, NHWC};
  pass::PassRemoveInputOutputTransposeInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"reader"}));
  EXPECT_TRUE(g.out->IsModelInput());
  EXPECT_EQ(g.out->GetInputIndex(), 1);
  EXPECT_EQ(g.out->GetOutputIndex(), -1);
  EXPECT_EQ(g.out->attributes->input_source, kInputFromResizer);
  EXPECT_EQ(g.out->attributes->annotation, "from the model");
  // Only entry 1, the index of the input that moved, flips from NHWC to NCHW. Entry 0 belongs to
  // another input and stays.
  EXPECT_EQ(f.options.input_native_mode, (std::vector<uint32_t>{NHWC, NCHW}));
  // The key is the name of the tensor that took over, and the value is the tensor it replaced.
  EXPECT_EQ(f.options.replaced_io_tensors.at("nhwc"), g.in);
  EXPECT_TRUE(g.in->IsModelInput()) << "the old input keeps its role";
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
}

TEST(PassRemoveInputOutputTransposeInstTest, OutputTransposeLeaves) {
  auto x = MakeFeature("nhwc", {1, 3, 4, 5});
  auto out = ModelOutput("out", 0);
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p")}, {x});
  auto transpose = Transpose(x, out, kToNchw);
  // The first generation will do here: the limit on NCHW order that the cases below show is about
  // inputs, not outputs.
  PassFixture f(kMarchQ7, {producer, transpose});
  f.options.output_native_mode = {NHWC};
  pass::PassRemoveInputOutputTransposeInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer"}));
  // The role moves upstream: the producer already writes x, so x can be output 0 itself and no
  // instruction has to be rewired.
  EXPECT_TRUE(x->IsModelOutput());
  EXPECT_EQ(x->GetOutputIndex(), 0);
  EXPECT_EQ(x->attributes->annotation, "to the model");
  EXPECT_EQ(f.options.output_native_mode, (std::vector<uint32_t>{NCHW}));
  EXPECT_EQ(f.options.replaced_io_tensors.at("nhwc"), out);
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

TEST(PassRemoveInputOutputTransposeInstTest, TransposesThatStay) {
  struct Case {
    const char* name;
    bool output_side;
    std::vector<uint32_t> perm;
    uint32_t mode;
    bool index_set;
    int32_t extra_kind;  ///< -1: none; else an extra instruction of that kind reading the far tensor
    uint64_t postponed;
    uint32_t march = kMarchV3E;
  };
  // Each row breaks one condition of a removal that would otherwise go through. Only the rows
  // without an index count as postponed, since they can still succeed once the index is set; the
  // others are refused outright.
  const Case kCases[] = {
      {"input: mode ANY", false, kToNhwc, ANY, true, -1, 0},
      {"input: already NCHW", false, kToNhwc, NCHW, true, -1, 0},
      {"input: the other permutation", false, kToNchw, NHWC, true, -1, 0},
      {"input: index not set yet", false, kToNhwc, NHWC, false, -1, 1},
      {"input: a reader on the CPU", false, kToNhwc, NHWC, true, ROI_ALIGN, 0},
      // The first generation's inputs take no NCHW order.
      {"input: velna", false, kToNhwc, NHWC, true, -1, 0, kMarchQ7},
      {"input: velna2", false, kToNhwc, NHWC, true, -1, 0, kMarchQ7A},
      {"output: mode ANY", true, kToNchw, ANY, true, -1, 0},
      {"output: the input permutation", true, kToNhwc, NHWC, true, -1, 0},
      {"output: index not set yet", true, kToNchw, NHWC, false, -1, 1},
      {"output: read by another instruction", true, kToNchw, NHWC, true, CONV, 0},
      {"output: written on the CPU", true, kToNchw, NHWC, true, ROI_ALIGN, 0},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.output_side) {
      auto x = MakeFeature("x", {1, 3, 4, 5});
      auto out = ModelOutput("out", c.index_set ? 0 : -1);
      // On the output side ROI_ALIGN adds no instruction: it becomes the kind of the producer
      // itself. On the input side it adds a second reader.
      const bool cpu_writer = c.extra_kind == ROI_ALIGN;
      insts = {MakeTestInst(cpu_writer ? ROI_ALIGN : CONV, "producer", {MakeFeature("p")}, {x}),
               Transpose(x, out, c.perm)};
      if (c.extra_kind == CONV) insts.push_back(MakeTestInst(CONV, "other", {out}, {MakeFeature("z")}));
    } else {
      InputGraph g;
      // InputGraph has already set index 1, so the unset case has to put -1 back.
      if (!c.index_set) g.in->attributes->input_index = -1;
      g.transpose->SetPerm(c.perm);
      insts = {g.transpose, g.reader};
      if (c.extra_kind >= 0) insts.push_back(MakeTestInst(c.extra_kind, "other", {g.out}, {MakeFeature("w")}));
    }
    PassFixture f(c.march, insts);
    // Setting another permutation leaves the dims alone, so a case's graph need not be consistent:
    // {0, 3, 1, 2} on (1, 3, 4, 5) does not give (1, 4, 5, 3).
    f.pm->check_graph_after_each_pass_ = false;
    f.options.input_native_mode = {c.mode, c.mode};
    f.options.output_native_mode = {c.mode};
    pass::PassRemoveInputOutputTransposeInst().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    EXPECT_EQ(f.pm->num_postponed_changes_, c.postponed) << c.name;
    EXPECT_TRUE(f.options.replaced_io_tensors.empty()) << c.name;
    EXPECT_EQ(f.options.output_native_mode, (std::vector<uint32_t>{c.mode})) << c.name;
    EXPECT_EQ(f.options.input_native_mode, (std::vector<uint32_t>{c.mode, c.mode})) << c.name;
  }
}

TEST(PassRemoveInputOutputTransposeInstTest, InputStraightToOutputOrSharedInputStays) {
  auto in = ModelInput("in", 0);
  // Both ends are model tensors, so there is no ordinary tensor to take over a role. In the shared
  // graph the input has a second reader, which still needs the old order.
  auto straight = Transpose(in, ModelOutput("out", 0), kToNhwc);
  InputGraph shared;
  auto sibling = MakeTestInst(CONV, "sibling", {shared.in}, {MakeFeature("s")});
  const std::vector<std::shared_ptr<Inst>> insts{straight, shared.transpose, shared.reader, sibling};
  PassFixture f(kMarchV31, insts);
  f.options.input_native_mode = {NHWC, NHWC};
  f.options.output_native_mode = {NHWC};
  pass::PassRemoveInputOutputTransposeInst().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, insts);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassRemoveInputOutputTransposeInstDeathTest, Failures) {
  {
    InputGraph g;
    // Both fields are cleared because the message names two ways to set the permutation.
    g.transpose->perm_.clear();
    g.transpose->perm_vector_.clear();
    PassFixture f(kMarchV31, {g.transpose});
    EXPECT_DEATH(pass::PassRemoveInputOutputTransposeInst().Run(*f.pm),
                 "internal error: " + testsupport::RegexEscape("SetPermVector or SetPerm first"));
  }
  {
    InputGraph g;
    g.transpose->outputs.push_back(MakeFeature("extra"));
    PassFixture f(kMarchV31, {g.transpose});
    EXPECT_DEATH(
        pass::PassRemoveInputOutputTransposeInst().Run(*f.pm),
        "internal error: " + testsupport::RegexEscape("Transpose instruction should have a input and a output"));
  }
  {
    InputGraph g;
    PassFixture f(kMarchV31, {g.transpose, g.reader});
    // The input has index 1 and the list holds one entry, so the lookup throws. This is an
    // exception and not an abort, so the check runs in this process.
    f.options.input_native_mode = {NHWC};
    EXPECT_THROW(pass::PassRemoveInputOutputTransposeInst().Run(*f.pm), std::out_of_range) << "input index 1 of one";
  }
}

}  // namespace
}  // namespace qxdk::testing
