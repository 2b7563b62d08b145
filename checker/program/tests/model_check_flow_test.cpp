// The check-and-compile flow with compile doubles: the verdict and nothing else on standard
// output, the managers' statuses, the compile failure lines of both generations, the input and
// output order of a layer-IR model, the sources paired with the input names, and the dispatch on
// the framework.
#include <gtest/gtest.h>

#include "checker/program/model_check.h"
#include "checker/program/tests/model_check_test_support.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"
#include "qxir/elementwise_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk {
namespace {

using testing::CompileDouble;
using testing::Feature;
using testing::ModelCheckRun;
using testing::Relu;
using testing::RunModelCheck;
using testing::RunSeparated;
using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

// Two layers of one name: the march-independent stage fails.
LayerList DuplicateLayerModel() {
  // One tensor object joins the two layers, as output of the first and input of the second, so the
  // graph is connected and the repeated name "A" is what the report complains of.
  auto mid = Feature("mid");
  auto out = Feature("out");
  out->is_model_output = true;
  return {Relu("A", Feature("image"), mid), Relu("A", mid, out)};
}

// An input whose quantisation scale is zero: the second generation's scale check fails.
LayerList ZeroScaleModel() {
  // The zero scale sits on the model input, which is why the expected report names the input
  // "image" of layer "relu".
  auto image = Feature("image");
  image->scale = {0.0f};
  auto out = Feature("out");
  out->is_model_output = true;
  return {Relu("relu", image, out)};
}

// A quantised addition whose record defines its values: velna2 has one, velna not.
LayerList QuantisedAddModel() {
  // The two inputs a and b are both model inputs, so the cases using this model pass two sources,
  // "ddr,ddr".
  auto out = Feature("out");
  out->is_model_output = true;
  auto add = std::make_shared<qxir::SElementwiseAdd>("add", std::vector{Feature("a"), Feature("b")}, std::vector{out});
  add->output_scale = {20000};
  add->accu_right_shift = {1};
  add->output_right_shift = {15};
  return {add};
}

// Gives each test its own temporary directory and one way to run the whole checker on a list of
// layers.
class ModelCheckFlowTest : public ::testing::Test {
 protected:
  ModelCheckRun Check(const LayerList& layers, const std::string& march, const CompileStep& compile,
                      const std::vector<std::string>& extra = {}) const {
    // The framework has to be named, because without -f the checker takes the model for an MXNet
    // one. The layers go through a real file, so the QXIR reader is covered as well.
    std::vector<std::string> args = {"-f",      "qxir", "-m", testing::WriteQxir(dir_, "net.qxir", layers),
                                     "--march", march};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunModelCheck(dir_, args, compile);
  }
  ScopedTempDir dir_;
};

// Runs the whole command for each row and compares status, standard output and standard error
// exactly, so a stray line on either stream fails the test.
TEST_F(ModelCheckFlowTest, VerdictsAndStatuses) {
  const std::string kDuplicateReport = "Network Architecture Error:\nLayer A is duplicated.\n";
  const std::string kScaleReport = "Layer relu\n\tinput \"image\" has abnormal quanti param\n\n";
  struct Case {
    const char* name;
    LayerList layers;
    const char* march;
    std::vector<std::string> extra;
    // What the compile double returns. It has no effect in rows whose check fails, since the
    // compile step is then not reached.
    int compile_result;
    std::string want_out;
    // The double writes "compile: 1 insts" here when it is called, so this text also shows whether
    // the flow got as far as the compile.
    std::string want_err;
    // The status as the process ends with it: the first generation's -1 is cut to its low eight
    // bits and arrives as 255.
    int want_status;
  };
  // Several models run on more than one march to pin the differences: the zero scale fails on
  // doraq but passes on velna, and the addition fails on velna but passes on velna2. The failed
  // compiles keep the two wordings apart, "compile error code" and "compiler error code".
  const Case kCases[] = {
      {"passes on doraq",
       testing::PassingModel(),
       "doraq",
       {},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"passes on velna",
       testing::PassingModel(),
       "velna",
       {},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"passes on velna2",
       testing::PassingModel(),
       "velna2",
       {},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"passes on doraq-e",
       testing::PassingModel(),
       "doraq-e",
       {},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"the scale check fails on doraq", ZeroScaleModel(), "doraq", {}, 0, "", kScaleReport, 1},
      {"the scale check fails on doraq-e", ZeroScaleModel(), "doraq-e", {}, 0, "", kScaleReport, 1},
      {"--skip-check-quanti-param skips it",
       ZeroScaleModel(),
       "doraq",
       {"--skip-check-quanti-param"},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"the first generation has no scale check",
       ZeroScaleModel(),
       "velna",
       {},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"velna has no quantised addition",
       QuantisedAddModel(),
       "velna",
       {"-i", "ddr,ddr"},
       0,
       "",
       "Layer add\n\tVelna does not support SElementwise layer \n\n",
       1},
      {"velna2 has",
       QuantisedAddModel(),
       "velna2",
       {"-i", "ddr,ddr"},
       0,
       "This model is supported!\n",
       "compile: 1 insts\n",
       0},
      {"the march-independent stage fails on velna", DuplicateLayerModel(), "velna", {}, 0, "", kDuplicateReport, 255},
      {"and on velna2", DuplicateLayerModel(), "velna2", {}, 0, "", kDuplicateReport, 255},
      {"a failed compile on doraq",
       testing::PassingModel(),
       "doraq",
       {},
       3,
       "",
       "compile: 1 insts\nERROR: compile error code 3\n",
       2},
      {"a failed compile on velna",
       testing::PassingModel(),
       "velna",
       {},
       3,
       "",
       "compile: 1 insts\nERROR: compiler error code 3\n",
       2},
      {"a negative compile result",
       testing::PassingModel(),
       "doraq-e",
       {},
       -5,
       "",
       "compile: 1 insts\nERROR: compile error code -5\n",
       2},
  };
  for (const Case& c : kCases) {
    const ModelCheckRun run = Check(c.layers, c.march, CompileDouble(c.compile_result), c.extra);
    EXPECT_EQ(run.status, c.want_status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, c.want_out) << c.name;
    EXPECT_EQ(run.err, c.want_err) << c.name;
  }
}

// The order layer of a layer-IR model numbers the inputs and orders the outputs; --input-name
// numbers the inputs over it. The compile step sees neither the order layer nor an empty entry.
TEST_F(ModelCheckFlowTest, TheOrderLayerNumbersTheInputs) {
  auto order = std::make_shared<qxir::InputOutputOrderLayer>();
  order->input_tensor_name_list_ = {"b", "a"};
  order->output_tensor_name_list_ = {"out_b", "out_a"};
  auto out_a = Feature("out_a");
  auto out_b = Feature("out_b");
  out_a->is_model_output = true;
  out_b->is_model_output = true;
  // The order layer stands between the two others, so it has to be found by its type and not by
  // its place; index 1 is left out below to get the same model without it.
  const LayerList with_order = {Relu("ra", Feature("a"), out_a), order, Relu("rb", Feature("b"), out_b)};
  const LayerList without_order = {with_order[0], with_order[2]};
  // Writes the inputs in index order and the output order it was given.
  const CompileStep report = [](const CompilerOptions&, const ModelCheckInsts& insts,
                                const std::vector<std::string>& output_order) {
    // The count is part of the proof: with_order holds three layers, yet 2 instructions are
    // expected, because the order layer must be gone before the conversion.
    std::cerr << insts.size() << " insts; inputs:";
    for (const Tensor* input : GetModelInputTensors(insts))
      std::cerr << ' ' << input->GetInputIndex() << '=' << input->name;
    std::cerr << "; outputs:";
    for (const std::string& name : output_order) std::cerr << ' ' << name;
    std::cerr << '\n';
    return 0;
  };
  struct Case {
    const char* name;
    LayerList layers;
    std::vector<std::string> extra;
    const char* want_err;
  };
  // The order layer lists b before a, the reverse of first use, so a lost order shows up as 0=a.
  // In the last row --input-name changes the input numbers only; the outputs still follow the
  // order layer.
  const Case kCases[] = {
      {"first use", without_order, {}, "2 insts; inputs: 0=a 1=b; outputs:\n"},
      {"the order layer", with_order, {}, "2 insts; inputs: 0=b 1=a; outputs: out_b out_a\n"},
      {"--input-name over the order layer",
       with_order,
       {"--input-name", "a,b"},
       "2 insts; inputs: 0=a 1=b; outputs: out_b out_a\n"},
  };
  for (const Case& c : kCases) {
    // One march of each generation, since the two flows have different managers but share the
    // order handling.
    for (const char* march : {"doraq", "velna"}) {
      const ModelCheckRun run = Check(c.layers, march, report, c.extra);
      EXPECT_EQ(run.status, 0) << c.name << ' ' << march << '\n' << run.err;
      EXPECT_EQ(run.err, c.want_err) << c.name << ' ' << march;
      EXPECT_EQ(run.out, "This model is supported!\n") << c.name << ' ' << march;
    }
  }
  // A second order layer is an internal error, not a user error: the process ends by a signal
  // instead of an exit status, and no verdict is printed.
  const ModelCheckRun two = Check({with_order[0], order, order}, "doraq", report);
  EXPECT_NE(two.signal, 0);
  // Searches for the message instead of comparing the whole stream, so other text around it does
  // not matter.
  EXPECT_NE(two.err.find("internal error: The number of InputOutputOrderLayer in qxir layers cannot be greater than 1"),
            std::string::npos)
      << two.err;
  EXPECT_EQ(two.out, "");
}

// The second generation checks each input against the source given at its name's position:
// a pyramid input has at most three channels, a DDR input more.
TEST_F(ModelCheckFlowTest, SourcesGoWithTheInputNames) {
  // Eight channels are more than the three a pyramid input may have, so this tensor passes only
  // when it is paired with the DDR source.
  auto wide = std::make_shared<qxir::Tensor>("a", std::vector<uint32_t>{1, 16, 16, 8});
  wide->shift = {4};
  auto out_a = std::make_shared<qxir::Tensor>("out_a", std::vector<uint32_t>{1, 16, 16, 8});
  out_a->shift = {4};
  out_a->is_model_output = true;
  auto out_b = Feature("out_b");
  out_b->is_model_output = true;
  const LayerList layers = {Relu("ra", wide, out_a), Relu("rb", Feature("b"), out_b)};
  // The names pair b with pyramid and a with ddr, so the wide input a is accepted although layer
  // "ra" uses it first.
  const ModelCheckRun named = Check(layers, "doraq", CompileDouble(), {"--input-name", "b,a", "-i", "pyramid,ddr"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "This model is supported!\n");
  // The same sources without names go by first use: a comes first and gets pyramid, and its 8
  // channels fall outside [1, 3].
  const ModelCheckRun by_use = Check(layers, "doraq", CompileDouble(), {"-i", "pyramid,ddr"});
  EXPECT_EQ(by_use.status, 1);
  EXPECT_EQ(by_use.out, "");
  EXPECT_EQ(by_use.err,
            "Network Architecture Error:\nExpected data shape range of model input tensor from pyramid \"a\" is "
            "[[1, 4096],[1, 65536],[1, 65536],[1, 3]], but the data shape is [1,16,16,8]\n");
}

TEST_F(ModelCheckFlowTest, TheReaderOfEachFramework) {
  // Each reader writes its name and the variant flag.
  struct Calls {
    static int32_t Mxnet(CompilerCommandLine&, bool variant, const CompileStep&) { return Say("mxnet", variant); }
    static int32_t Tf(CompilerCommandLine&, bool variant, const CompileStep&) { return Say("tensorflow", variant); }
    static int32_t Qxir(CompilerCommandLine&, bool variant, const CompileStep&) { return Say("qxir", variant); }
    static int32_t Say(const char* name, bool variant) {
      std::cerr << name << (variant ? " (variant)" : "") << '\n';
      // A value that neither success (0) nor a reported error (2) gives, so seeing it as the
      // status proves that the reader's result was passed through unchanged.
      return 7;
    }
  };
  struct Case {
    // Kept as a plain number so that the table can hold 2, which matches no reader and must end in
    // the error line.
    uint32_t framework;
    bool variant;
    const char* want_err;
    int want_status;
  };
  const Case kCases[] = {
      {kFrameworkMxnet, false, "mxnet\n", 7},
      {kFrameworkTensorflow, true, "tensorflow (variant)\n", 7},
      {kFrameworkQxir, false, "qxir\n", 7},
      {2, false, "ERROR: framework 2 is not supported\n", 2},
  };
  for (const Case& c : kCases) {
    // Each case runs through RunSeparated because it finishes by ending the process, either in
    // std::exit with the reader's result or in the error report.
    const ModelCheckRun run = RunSeparated(dir_, [&] {
      CompilerCommandLine options;
      options.framework = static_cast<ModelFramework>(c.framework);
      std::exit(RunCheckForFramework(&Calls::Mxnet, &Calls::Tf, &Calls::Qxir, options, c.variant, CompileDouble()));
    });
    EXPECT_EQ(run.status, c.want_status) << c.framework;
    EXPECT_EQ(run.err, c.want_err) << c.framework;
  }
}

}  // namespace
}  // namespace qxdk
