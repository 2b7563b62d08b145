// The model readers of the model checker: a TensorFlow GraphDef built here, an MXNet symbol with
// its parameters, and layer-IR files, each up to the check and the compile, and the failures of
// each reader with their lines and status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checker/program/model_check.h"
#include "checker/program/tests/model_check_test_support.h"
#include "frontend/tensorflow/proto/graph.pb.h"
#include "qxir/layer_archive.h"
#include "testsupport/mxnet_param_files.h"
#include "testsupport/mxnet_symbol_files.h"

namespace qxdk {
namespace {

using tensorflow::NodeDef;
using testing::CompileDouble;
using testing::ModelCheckRun;
using testing::RunModelCheck;
using testing::RunSeparated;

// TensorFlow's own number for DT_INT8. It is a plain int because SetT takes one and casts it, and
// AddConst casts it in the same way.
constexpr int kDtInt8 = 6;

// ---- A GraphDef: a placeholder, the input quantiser, a convolution with ReLU and a pooling. ----

void SetI(NodeDef* n, const std::string& key, int64_t v) { (*n->mutable_attr())[key].set_i(v); }
// Indexing the attribute map creates a missing key and finds an existing one, so a second call
// with the same key overwrites the value. TensorFlowReaderFailures relies on this to change the
// layout of a finished graph.
void SetS(NodeDef* n, const std::string& key, const std::string& v) { (*n->mutable_attr())[key].set_s(v); }
void SetB(NodeDef* n, const std::string& key, bool v) { (*n->mutable_attr())[key].set_b(v); }
void SetT(NodeDef* n, const std::string& key, int v) {
  (*n->mutable_attr())[key].set_type(static_cast<tensorflow::DataType>(v));
}
// Unlike the scalar setters, this one appends. A second call with the same key would lengthen the
// list: {1, 1} set twice would read as four values.
void SetIs(NodeDef* n, const std::string& key, const std::vector<int64_t>& v) {
  auto* list = (*n->mutable_attr())[key].mutable_list();
  for (int64_t x : v) list->add_i(x);
}

// The graph owns the returned node, so the pointer is good only while `g` lives. Nodes keep the
// order of the calls, and TensorFlowReaderFailures picks nodes by that index.
NodeDef* AddNode(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
                 const std::vector<std::string>& inputs = {}) {
  NodeDef* n = g.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const std::string& input : inputs) n->add_input(input);
  return n;
}

// Nothing here compares `content` with `shape`. The caller must pass one byte for each int8
// element, so the product of the dimensions has to equal the string's length.
void AddConst(tensorflow::GraphDef& g, const std::string& name, const std::vector<int64_t>& shape,
              const std::string& content) {
  auto* t = (*AddNode(g, name, "Const")->mutable_attr())["value"].mutable_tensor();
  t->set_dtype(static_cast<tensorflow::DataType>(kDtInt8));
  for (int64_t d : shape) t->mutable_tensor_shape()->add_dim()->set_size(d);
  t->set_tensor_content(content);
}

// The nodes come out as 0 data, 1 q, 2 w, 3 ws, 4 conv, 5 pool. TensorFlowReaderFailures edits
// nodes 1 and 4 by number, so a node inserted before them would make it edit the wrong one.
tensorflow::GraphDef InputConvPoolGraph() {
  tensorflow::GraphDef g;
  NodeDef* data = AddNode(g, "data", "Placeholder");
  SetT(data, "dtype", kDtInt8);
  auto* shape = (*data->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  // The batch size of -1 leaves that dimension open. CheckGraph passes -s 1x8x8x3, and the run is
  // expected to report (1,8,8,3) for this placeholder.
  for (int64_t d : {-1, 8, 8, 3}) shape->add_dim()->set_size(d);
  SetI(AddNode(g, "q", "TnxQuantiInput", {"data"}), "output_shift", 4);
  std::string weights;
  // 8 filters of 3 x 3 x 3 make 216 bytes, which cycle through -5 to 5: i = 0 gives -5, i = 10
  // gives 5 and i = 11 starts again at -5.
  for (int i = 0; i < 8 * 3 * 3 * 3; ++i) weights.push_back(static_cast<char>(i % 11 - 5));
  AddConst(g, "w", {8, 3, 3, 3}, weights);
  // Eight int8 values of 6, one for each filter. The length has to follow the shape {8} and the
  // `filters` attribute if the filter count changes.
  AddConst(g, "ws", {8}, std::string(8, '\x06'));
  NodeDef* conv = AddNode(g, "conv", "TnxQuantiConvolution", {"q", "w", "", "", "ws", ""});
  SetS(conv, "data_format", "NHWC");
  SetIs(conv, "strides", {1, 1});
  // A padding of 1 around the 3 x 3 kernel at stride 1 keeps the map at 8 x 8 (8 + 2 - 3 + 1 = 8),
  // so the pooling below halves it evenly to 4 x 4.
  SetIs(conv, "pads", {1, 1});
  SetI(conv, "filters", 8);
  SetB(conv, "use_bias", false);
  SetB(conv, "elementwise_input", false);
  SetS(conv, "activation", "relu");
  SetI(conv, "output_shift", 5);
  SetT(conv, "out_type", kDtInt8);
  SetB(conv, "disable_output_quantization", false);
  NodeDef* pool = AddNode(g, "pool", "TnxQuantiPooling", {"conv"});
  SetS(pool, "data_format", "NHWC");
  SetIs(pool, "pool_size", {2, 2});
  SetIs(pool, "strides", {2, 2});
  SetIs(pool, "pads", {0, 0});
  SetS(pool, "pool_type", "max");
  SetB(pool, "global_pool", false);
  SetS(pool, "pool_convention", "valid");
  SetT(pool, "dtype", kDtInt8);
  SetI(pool, "output_shift", 5);
  return g;
}

// A deconvolution of 16 channels into 8, whose kernel the graph stores as (8, 2, 2, 16).
tensorflow::GraphDef DeconvolutionGraph() {
  // No quantiser node stands between the placeholder and the deconvolution here. At stride 2 with
  // a 2 x 2 kernel and no padding, the 4 x 4 map grows to (4 - 1) * 2 + 2 = 8 on each side.
  tensorflow::GraphDef g;
  NodeDef* data = AddNode(g, "data", "Placeholder");
  SetT(data, "dtype", kDtInt8);
  auto* shape = (*data->mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  for (int64_t d : {1, 4, 4, 16}) shape->add_dim()->set_size(d);
  std::string weights;
  // 8 * 2 * 2 * 16 = 512 bytes, matching the constant's shape, with values that cycle from -6 to
  // 6.
  for (int i = 0; i < 8 * 2 * 2 * 16; ++i) weights.push_back(static_cast<char>(i % 13 - 6));
  AddConst(g, "w", {8, 2, 2, 16}, weights);
  AddConst(g, "ws", {8}, std::string(8, '\x06'));
  // `ws` is the third input here but the fifth of the convolution in InputConvPoolGraph, so an
  // input list can't be copied from one operator to the other.
  NodeDef* deconv = AddNode(g, "up", "TnxQuantiDeconvolution", {"data", "w", "ws", "", "", ""});
  SetS(deconv, "data_format", "NHWC");
  SetIs(deconv, "strides", {2, 2});
  SetIs(deconv, "pads", {0, 0});
  SetIs(deconv, "output_padding", {0, 0});
  SetI(deconv, "filters", 8);
  SetB(deconv, "use_bias", false);
  SetB(deconv, "elementwise_input", false);
  SetS(deconv, "activation", "none");
  SetI(deconv, "output_shift", 3);
  SetT(deconv, "out_type", kDtInt8);
  return g;
}

// GoogleTest builds a new fixture for each test, so tests share no directory. Runs inside one test
// do share it, and each written graph replaces the last.
class ModelCheckReadersTest : public ::testing::Test {
 protected:
  std::string WriteGraph(const tensorflow::GraphDef& g) const {
    // The fixed name matters: the empty-file case of TensorFlowReaderFailures expects this path in
    // its message. A GraphDef without nodes serialises to no bytes, which is how that case gets an
    // empty file.
    const std::string path = dir_.File("net.pb");
    WriteTestFile(path, g.SerializeAsString());
    return path;
  }
  ModelCheckRun CheckGraph(const tensorflow::GraphDef& g, const std::string& march, const CompileStep& compile,
                           const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"-f", "tf", "-m", WriteGraph(g), "--march", march, "-s", "1x8x8x3"};
    // `extra` goes after the defaults, so a caller can repeat an option. The deconvolution test
    // adds a second -s of 1x4x4x16 and depends on it prevailing over the 1x8x8x3 above.
    args.insert(args.end(), extra.begin(), extra.end());
    return RunModelCheck(dir_, args, compile);
  }
  ScopedTempDir dir_;
};

// The compile step sees the graph the layers became: the input quantiser, the convolution (its
// ReLU fused back into it) and the pooling.
CompileStep CountingInsts() {
  // The line goes to the error stream because the tests compare the output stream with the verdict
  // alone. Returning 0 stands for a compile that succeeded, which the callers expect as the run's
  // status.
  return [](const CompilerOptions& options, const ModelCheckInsts& insts, const std::vector<std::string>&) {
    std::cerr << "compile: " << insts.size() << " insts, inputs";
    for (const std::string& name : options.input_names) std::cerr << ' ' << name;
    std::cerr << '\n';
    return 0;
  };
}

TEST_F(ModelCheckReadersTest, ATensorFlowGraphReachesTheCheckAndTheCompile) {
  // The whole error stream is compared, so these lines must come in this order and before the
  // compile step's line. `pool` is the one possible output because no other node takes it as an
  // input.
  const std::string kInfo =
      "INFO: \"--input-name\" is not specifed, assigning shapes according to their appearance order\n"
      "INFO: assign shape (1,8,8,3) to placeholder \"data\"\n"
      "INFO: assign source \"ddr\" to placeholder \"data\"\n"
      "INFO: \"--tf-output-node-names\" is not specified, found 1 possible outputs from graph\n"
      "INFO:   pool\n";
  // One march of each generation: doraq is of the second, velna of the first.
  for (const char* march : {"doraq", "velna"}) {
    const ModelCheckRun run = CheckGraph(InputConvPoolGraph(), march, CountingInsts());
    EXPECT_EQ(run.status, 0) << march << '\n' << run.err;
    EXPECT_EQ(run.out, "This model is supported!\n") << march;
    EXPECT_EQ(run.err, kInfo + "compile: 3 insts, inputs data\n") << march;
  }
}

// The layer reads a deconvolution's kernels and channels exchanged; a kernel handed on as the graph
// stores it made 8 output channels over 16 kernel channels a group count of 0 in the conversion.
TEST_F(ModelCheckReadersTest, ATensorFlowDeconvolutionOfMoreInputsThanOutputsReachesTheCompile) {
  for (const char* march : {"doraq", "velna"}) {
    const ModelCheckRun run = CheckGraph(DeconvolutionGraph(), march, CountingInsts(), {"-s", "1x4x4x16"});
    EXPECT_EQ(run.status, 0) << march << '\n' << run.err;
    EXPECT_EQ(run.out, "This model is supported!\n") << march << '\n' << run.err;
  }
}

TEST_F(ModelCheckReadersTest, TensorFlowReaderFailures) {
  tensorflow::GraphDef unsupported = InputConvPoolGraph();
  // NoOp is added before Assign, while the expected warnings name Assign first, so the case would
  // fail if operators were reported in graph order.
  AddNode(unsupported, "noop", "NoOp");
  AddNode(unsupported, "assign", "Assign");
  tensorflow::GraphDef no_shift = InputConvPoolGraph();
  // Node 1 is the quantiser `q`. Its output_shift is the key that the expected message reports as
  // not found.
  no_shift.mutable_node(1)->mutable_attr()->erase("output_shift");
  tensorflow::GraphDef bad_layout = InputConvPoolGraph();
  // Node 4 is the convolution. The pooling keeps its NHWC, so the expected error has to name
  // TnxQuantiConvolution.
  SetS(bad_layout.mutable_node(4), "data_format", "NCHW");
  struct Case {
    const char* name;
    tensorflow::GraphDef graph;
    std::vector<std::string> extra;
    std::string want_err_end;  // the end of the error stream
  };
  const Case kCases[] = {
      // Every unsupported operator is named, in sorted order, before the one error.
      {"unsupported operators",
       unsupported,
       {},
       "WARNING: Assign not supported by TNX\nWARNING: NoOp not supported by TNX\n"
       "ERROR: There are some ops that Tnx does not support.\n"},
      {"a missing attribute",
       no_shift,
       {},
       "Error: read from tf file failed.\nCHECK failed: it != end(): key not found: output_shift\n"},
      {"a data layout", bad_layout, {}, "ERROR: TnxQuantiConvolution operator data layout must in NHWC\n"},
      {"an input name that names no placeholder",
       InputConvPoolGraph(),
       {"--input-name", "x"},
       "ERROR: Specified input names \"x\" does not exist!\n"},
      {"an output that names no tensor",
       InputConvPoolGraph(),
       {"--tf-output-node-names", "nothing"},
       "ERROR: output node \"nothing\" does not exist\n"},
      // No node at all, as an empty file reads: the model has no input to check.
      {"an empty file",
       tensorflow::GraphDef(),
       {},
       "ERROR: Given pb file --- " + dir_.File("net.pb") + " has no Placeholder node, so the model has no input\n"},
  };
  for (const Case& c : kCases) {
    const ModelCheckRun run = CheckGraph(c.graph, "doraq", CompileDouble(), c.extra);
    EXPECT_EQ(run.status, 2) << c.name << '\n' << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    // This stops the test before the subtraction below can wrap: with an error stream shorter than
    // the expected end, substr would get a huge position and throw. Only the end is compared, as a
    // reader may print INFO lines before it fails.
    ASSERT_GE(run.err.size(), c.want_err_end.size()) << c.name << '\n' << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - c.want_err_end.size()), c.want_err_end) << c.name << '\n' << run.err;
    EXPECT_EQ(run.err.find("compile:"), std::string::npos) << c.name;
  }
  // The loop compares just the end of the stream. This compares all of it, so no INFO line may
  // come before the warnings when operators are unsupported.
  EXPECT_EQ(CheckGraph(unsupported, "doraq", CompileDouble()).err,
            "WARNING: Assign not supported by TNX\nWARNING: NoOp not supported by TNX\n"
            "ERROR: There are some ops that Tnx does not support.\n");
}

TEST_F(ModelCheckReadersTest, LayerIrReaderFailures) {
  // The command line opened the file; a file gone since is the reader's failure.
  const std::string missing = dir_.File("gone.qxir");
  // A file of no bytes opens but fails at the first read of 8 bytes, so it shares the expected
  // text with the missing files.
  const std::string empty = dir_.File("empty.qxir");
  WriteTestFile(empty, "");
  struct Case {
    const char* name;
    std::string path;
    ModelReader reader;
  };
  const Case kCases[] = {
      {"a missing file, second generation", missing, &CheckQxirFileV31},
      {"a missing file, first generation", missing, &CheckQxirFileQ7},
      {"an empty file", empty, &CheckQxirFileV31},
  };
  for (const Case& c : kCases) {
    // The reader is called directly, past the command line's own opening of the file. std::exit
    // ends the process it runs in, so the lambda must run apart from the test, and it turns the
    // reader's return value into the status compared below.
    const ModelCheckRun run = RunSeparated(dir_, [&] {
      CompilerCommandLine options;
      options.framework = kFrameworkQxir;
      options.model_file = c.path;
      std::exit(c.reader(options, false, CompileDouble()));
    });
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "Error: read from qxir file failed.\nFailed to read 8 bytes from input stream! Read 0\n")
        << c.name;
  }
}

// A layer-IR file of no layers reads as an empty model, which has no input to check or compile
// from: the run says so, naming the file, instead of an internal error.
TEST_F(ModelCheckReadersTest, ALayerIrFileOfNoLayersIsRefusedNamingIt) {
  const std::string path = dir_.File("no_layers.qxir");
  // This differs from the zero-byte file of LayerIrReaderFailures: the archive is well formed and
  // can be read, so the refusal is about its missing layers and not about a failed read.
  qxir::SaveQxirModelFile(path, {});
  struct Case {
    const char* name;
    ModelReader reader;
  };
  const Case kCases[] = {{"second generation", &CheckQxirFileV31}, {"first generation", &CheckQxirFileQ7}};
  for (const Case& c : kCases) {
    const ModelCheckRun run = RunSeparated(dir_, [&] {
      CompilerCommandLine options;
      options.framework = kFrameworkQxir;
      options.model_file = path;
      std::exit(c.reader(options, false, CompileDouble()));
    });
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.err, "ERROR: the model \"" + path +
                           "\" holds no layers, so it has no model input to compile; build it with at least one "
                           "layer that reads a model input and writes a model output\n")
        << c.name;
  }
}

// A quantised input, a 3x3 convolution of 8 filters and a max pooling, with its arrays.
struct MxnetModel {
  // The path of the written symbol file, not its JSON; the tests pass it as -m or as model_file.
  std::string symbol;
  std::string params;
};
MxnetModel WriteInputConvPool() {
  using namespace testing;
  // The numbers in each layer's input list are positions in this list: quanti is 2, conv_weight to
  // conv_bias_shift are 3 to 7, conv is 8 and pool is 9. The closing {9, 0} makes the pooling's
  // output 0 the model's output. Inserting an entry shifts all later numbers.
  const nlohmann::json symbol = MxnetSymbol(
      {MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer("QuantiInput", "quanti", {0, 1}),
       MxnetVariable("conv_weight"), MxnetVariable("conv_bias"), MxnetVariable("conv_out_shift"),
       MxnetVariable("conv_weight_shift"), MxnetVariable("conv_bias_shift"),
       MxnetLayer("AlphaPlusConvolution", "conv", {2, 3, 4, 5, 6, 7},
                  {{"num_filter", "8"}, {"kernel", "(3, 3)"}, {"pad", "(1, 1)"}, {"use_activation", "True"}}),
       MxnetLayer("AlphaPooling", "pool", {8}, {{"kernel", "(2, 2)"}, {"pool_type", "max"}})},
      {{9, 0}});
  std::vector<int8_t> weights(8 * 3 * 3 * 3);
  // `i` is unsigned, so for i below 5 the subtraction wraps, and the cast to int8_t brings the
  // small negative value back: i = 0 gives -5.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 11 - 5);
  // Arrays and names pair up by position, six of each. `data` has no array because it is the
  // model's input, and the four shifts are 4, 5, 6 and 7 in the order of their names.
  const MxnetParamFile params = BuildMxnetParamFile(
      {Int8Record({1}, {4}), Int8Record({8, 3, 3, 3}, weights), Int32Record({8}, {1, 2, 3, 4, -4, -3, -2, -1}),
       Int8Record({1}, {5}), Int8Record({1}, {6}), Int8Record({1}, {7})},
      {"aux:data_shift", "arg:conv_weight", "arg:conv_bias", "aux:conv_out_shift", "aux:conv_weight_shift",
       "aux:conv_bias_shift"});
  return {WriteMxnetSymbolFile(symbol), WriteMxnetParamFile(params.bytes)};
}

TEST_F(ModelCheckReadersTest, AnMxnetModelGoesThroughTheReverseConversion) {
  const MxnetModel model = WriteInputConvPool();
  for (const char* march : {"doraq", "velna2"}) {
    // No -f is passed, so this also depends on MXNet being the default framework. CountingInsts
    // prints names after "inputs", so the newline expected right after that word means
    // options.input_names is empty on this road.
    const ModelCheckRun run = RunModelCheck(
        dir_, {"-m", model.symbol, "-p", model.params, "-s", "1x8x8x3", "--march", march}, CountingInsts());
    EXPECT_EQ(run.status, 0) << march << '\n' << run.err;
    EXPECT_EQ(run.out, "This model is supported!\n") << march;
    // The layers made from the instruction graph are converted back into one for the compile.
    EXPECT_NE(run.err.find("compile: 3 insts, inputs\n"), std::string::npos) << march << '\n' << run.err;
  }
}

// A parameter file that the command line opened but that is gone when the reader opens it is a
// user error, in both generations.
TEST_F(ModelCheckReadersTest, AParameterFileGoneBeforeItIsRead) {
  const MxnetModel model = WriteInputConvPool();
  const std::string gone = dir_.File("gone.params");
  // Both generations' readers must fail with the same message and status.
  for (const ModelReader reader : {&CheckMxnetFileV31, &CheckMxnetFileQ7}) {
    const ModelCheckRun run = RunSeparated(dir_, [&] {
      CompilerCommandLine options;
      options.model_file = model.symbol;
      options.param_file = gone;
      // With no command line parsed, the shape and the source of the one input `data` are filled
      // in by hand. The symbol file does exist, so the parameter file is the only thing missing.
      options.input_shapes = {{1, 8, 8, 3}};
      options.input_sources = {"ddr"};
      std::exit(reader(options, false, CompileDouble()));
    });
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string want = "ERROR: open mxnet param file (" + gone + ") error No such file or directory\n";
    ASSERT_GE(run.err.size(), want.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - want.size()), want) << run.err;
  }
}

}  // namespace
}  // namespace qxdk
