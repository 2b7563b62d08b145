// The compile driver: which stages each framework and march reach, the model check and its
// skip, the log, the input order of layer-IR files, exceptions of the front ends and the
// compile result.
#include "compiler/compile_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "compiler/compiler_log.h"
#include "compiler/tests/compiler_test_support.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "qxir/movement_layers.h"
#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::MakeChain;

// A layer-IR file with one ReLU and an argument list around it.
class CompileDriverTest : public ::testing::Test {
 protected:
  // The file holds two independent ReLU layers, relu_a from "a" to "out_a" and relu_b from "b" to
  // "out_b". It has to be a real archive even where the reading stage is replaced, because parsing
  // a layer-IR command line already loads the model file.
  CompileDriverTest() {
    // Two inputs, "a" and "b", so that --input-name can name both.
    std::vector<std::shared_ptr<qxir::Layer>> layers;
    for (const char* name : {"a", "b"}) {
      auto in = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 16, 16, 3});
      auto out = std::make_shared<qxir::Tensor>(std::string("out_") + name, std::vector<uint32_t>{1, 16, 16, 3});
      layers.push_back(
          std::make_shared<qxir::ReluLayer>(std::string("relu_") + name, std::vector{in}, std::vector{out}));
    }
    model_ = dir_.File("net.qxir");
    qxir::SaveQxirModelFile(model_, layers);
  }

  // Builds the words of a full command line, program name first, with the output in the scratch
  // directory. One thread keeps the runs independent of the machine.
  std::vector<std::string> Args(const std::string& framework, const std::string& march,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {
        "qxdk-cc", "-f", framework, "-m", model_, "--march", march, "-o", dir_.File("net.qxm"), "-j", "1"};
    // Shapes are added for TensorFlow alone: the parser refuses --shape for a layer-IR model, and
    // callers that choose mxnet pass their shapes together with the --param it also needs.
    if (framework == "tf") args.insert(args.end(), {"-s", "1x16x16x3", "-s", "1x16x16x3"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The list is taken by value because argv needs pointers to writable characters. The pointers
  // refer to the strings in this copy, so it must not be resized once they are collected.
  static DriverResult Run(std::vector<std::string> args, const CompileDriverSteps& steps) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // As for main, the array ends with a null pointer that the count does not include; the size
    // passed below comes from the words and not from argv.
    argv.push_back(nullptr);
    return RunCompileDriver(static_cast<int>(args.size()), argv.data(), steps);
  }

  ScopedTempDir dir_;
  std::string model_;
};

// Stages that write "call: <stage>" to the error stream, in the order they are called.
CompileDriverSteps PrintingSteps(int32_t check_result = 0, int compile_result = 0) {
  CompileDriverSteps steps;
  steps.mxnet_road = [](CompilerCommandLine&, InstList& insts, LayerList&) {
    std::fprintf(stderr, "call: mxnet\n");
    // One instruction, so a later "compile 1" shows that the graph made here reached the compile
    // stage. The layer list is left as it was passed in.
    insts = MakeChain({POOLING});
  };
  steps.tensorflow_front_end = [](CompilerCommandLine&) {
    std::fprintf(stderr, "call: tensorflow\n");
    return LayerList{};
  };
  steps.read_qxir_file = [](const std::string&) {
    std::fprintf(stderr, "call: read\n");
    return LayerList{};
  };
  // Returns one instruction whatever it is given. The reading stages here return no layers, and a
  // graph without instructions would end the run before the check.
  steps.convert_qxir_model = [](const LayerList&) {
    std::fprintf(stderr, "call: convert\n");
    return MakeChain({POOLING});
  };
  // The result is captured by value, since the function object is called after this function has
  // returned and its parameters are gone. The march is printed so that a test can see which
  // variant the check was asked for.
  steps.check_model = [check_result](const CompilerCommandLine& options, const LayerList&) {
    std::fprintf(stderr, "call: check%s\n", options.march == kMarchV3E ? " (variant)" : "");
    return check_result;
  };
  steps.compile = [compile_result](const CompilerOptions&, const InstList& insts, const std::vector<std::string>&) {
    std::fprintf(stderr, "call: compile %zu\n", insts.size());
    return compile_result;
  };
  return steps;
}

// Each row names the stages that have to be reached, in order. The check runs for the doraq
// marches and not for the velna ones; the velna rows set a failing check result and still expect
// exit 0, so a check that was called by mistake would show twice.
TEST_F(CompileDriverTest, RoadsChecksAndResults) {
  const std::string kSkipWarning =
      "WARNING: Skip check model before compiling model, and unsupported models are not guaranteed to be correctly "
      "compiled.\n";
  struct Case {
    const char* name;
    const char* framework;
    const char* march;
    bool skip_check;
    int32_t check_result;
    int compile_result;
    std::vector<std::string> want_calls;
    std::string want_text;  // must appear in the output; empty: nothing asked
    int want_exit;
  };
  const Case cases[] = {
      {"layer IR, doraq, checked", "qxir", "doraq", false, 0, 0, {"read", "convert", "check", "compile 1"}, "", 0},
      {"layer IR, doraq, skipped", "qxir", "doraq", true, 0, 0, {"read", "convert", "compile 1"}, kSkipWarning, 0},
      {"layer IR, doraq-e, the variant check",
       "qxir",
       "doraq-e",
       false,
       0,
       0,
       {"read", "convert", "check (variant)", "compile 1"},
       "",
       0},
      {"layer IR, doraq, the check fails", "qxir", "doraq", false, 1, 0, {"read", "convert", "check"}, "", 1},
      {"layer IR, velna, no check", "qxir", "velna", false, 1, 0, {"read", "convert", "compile 1"}, "", 0},
      {"layer IR, velna2, no skip warning", "qxir", "velna2", true, 1, 0, {"read", "convert", "compile 1"}, "", 0},
      {"mxnet, doraq", "mxnet", "doraq", false, 0, 0, {"mxnet", "check", "compile 1"}, "", 0},
      {"compile fails",
       "qxir",
       "doraq",
       true,
       0,
       7,
       {"read", "convert", "compile 1"},
       "ERROR: compile error code 7\n",
       2},
  };
  for (const Case& c : cases) {
    // Some rows end the process, so each runs in a child, whose exit code and captured output are
    // compared afterwards.
    const ChildResult result = RunInChild([&] {
      std::vector<std::string> extra;
      if (c.skip_check) extra.push_back("--skip-check");
      if (std::string(c.framework) == "mxnet") {
        // The layer-IR file doubles as model and parameter file. The mxnet stage is replaced and
        // does not read it, so the parser just has to find it readable.
        extra.insert(extra.end(), {"-p", model_, "-s", "1x16x16x3", "-s", "1x16x16x3"});
      }
      const DriverResult driver =
          Run(Args(c.framework, c.march, extra), PrintingSteps(c.check_result, c.compile_result));
      std::fflush(stderr);
      // A failed check is handed back to the caller, and the child passes its status on as the
      // exit code. A compile error does not get this far: the driver ends the process with status
      // 2, whatever nonzero code the compile stage returned.
      std::exit(driver.outcome == DriverOutcome::kCheckFailed ? driver.status : 0);
    });
    EXPECT_EQ(result.exit_code, c.want_exit) << c.name << "\n" << result.output;
    std::vector<std::string> calls;
    // The word after "call: " starts 6 characters in and runs to the line break. For "call:
    // compile 1" at position 0 the break is at 15, and 15 - 0 - 6 = 9 characters give "compile 1".
    for (size_t at = result.output.find("call: "); at != std::string::npos; at = result.output.find("call: ", at + 1)) {
      calls.push_back(result.output.substr(at + 6, result.output.find('\n', at) - at - 6));
    }
    EXPECT_EQ(calls, c.want_calls) << c.name << "\n" << result.output;
    if (!c.want_text.empty()) {
      EXPECT_EQ(CountOccurrences(result.output, c.want_text), 1) << c.name << result.output;
    }
    // Nothing is checked on these marches, so --skip-check has nothing to skip and must not print
    // its warning.
    if (c.skip_check && std::string(c.march).rfind("velna", 0) == 0) {
      EXPECT_EQ(result.output.find("Skip check"), std::string::npos) << c.name;
    }
    // The driver adds no error line of its own when the check fails; the nonzero status is all it
    // contributes.
    if (c.want_exit == 1) {
      EXPECT_EQ(result.output.find("ERROR: "), std::string::npos) << c.name;
    }
  }
}

// A standard exception from a front end or from the conversion has to be caught and turned into an
// ordinary error with status 2, with its text after "ERROR: ". An uncaught one would end the child
// by a signal instead.
TEST_F(CompileDriverTest, FrontEndExceptionsEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    const char* framework;
    bool throw_in_conversion;
  };
  const Case cases[] = {
      {"TensorFlow front end", "tf", false},
      {"layer-IR reading", "qxir", false},
      {"conversion", "qxir", true},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      CompileDriverSteps steps = PrintingSteps();
      auto fail = [] { throw std::runtime_error("the front end broke"); };
      if (c.throw_in_conversion) {
        // The call throws, so the abort after the comma is not reached. It is there because abort
        // never returns, which lets a lambda with a declared return type do without a return
        // statement.
        steps.convert_qxir_model = [fail](const LayerList&) -> InstList { fail(), std::abort(); };
      } else {
        // Both reading stages are made to fail, and the framework of the case decides which of
        // them is called.
        steps.tensorflow_front_end = [fail](CompilerCommandLine&) -> LayerList { fail(), std::abort(); };
        steps.read_qxir_file = [fail](const std::string&) -> LayerList { fail(), std::abort(); };
      }
      Run(Args(c.framework, "doraq"), steps);
    });
    EXPECT_EQ(result.exit_code, 2) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("ERROR: the front end broke\n"), std::string::npos) << c.name << result.output;
    // Nothing is checked or compiled.
    EXPECT_EQ(result.output.find("call: check"), std::string::npos) << c.name;
    EXPECT_EQ(result.output.find("call: compile"), std::string::npos) << c.name;
  }
}

// A model that gives no instructions, a file of no layers or of the order layer alone, or a
// TensorFlow graph whose front end made nothing: the run says so, naming the file, before it
// looks for inputs, checks or compiles.
TEST_F(CompileDriverTest, AModelOfNoLayersIsRefusedNamingItsFile) {
  struct Case {
    const char* name;
    const char* framework;
    bool order_layer;
  };
  const Case cases[] = {
      {"layer IR, no layers", "qxir", false},
      {"layer IR, the order layer alone", "qxir", true},
      {"TensorFlow, nothing converted", "tf", false},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild([&] {
      CompileDriverSteps steps = PrintingSteps();
      // In the second case the list is not empty, but its one entry only describes an order. The
      // driver has to take it out before converting, which is why "convert 0" is expected in all
      // three cases.
      steps.read_qxir_file = [&](const std::string&) {
        return c.order_layer ? LayerList{std::make_shared<qxir::InputOutputOrderLayer>()} : LayerList{};
      };
      steps.convert_qxir_model = [](const LayerList& layers) {
        std::fprintf(stderr, "call: convert %zu\n", layers.size());
        // An empty instruction list is what triggers the refusal. The shared conversion stage
        // would return one instruction even for no layers and hide it.
        return InstList{};
      };
      Run(Args(c.framework, "doraq"), steps);
    });
    EXPECT_EQ(result.exit_code, 2) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("call: convert 0\n"), std::string::npos) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("ERROR: the model \"" + model_ +
                                 "\" holds no layers, so it has no model input to compile; build it with at least "
                                 "one layer that reads a model input and writes a model output\n"),
              std::string::npos)
        << c.name << "\n"
        << result.output;
    // This has to be reported as a fault in the user's model, not as a broken assumption inside
    // the compiler.
    EXPECT_EQ(result.output.find("internal error"), std::string::npos) << c.name;
    EXPECT_EQ(result.output.find("call: check"), std::string::npos) << c.name;
    EXPECT_EQ(result.output.find("call: compile"), std::string::npos) << c.name;
  }
}

// A layer-IR model with two inputs read by one Inst each, and the order layer the file may carry.
struct OrderedModel {
  std::shared_ptr<qxir::InputOutputOrderLayer> order = std::make_shared<qxir::InputOutputOrderLayer>();
  std::shared_ptr<Tensor> a = testing::MakeFeature("a");
  std::shared_ptr<Tensor> b = testing::MakeFeature("b");
  OrderedModel() {
    // The order is the reverse of first use, for inputs and outputs, so a driver that ignored the
    // layer would give different indices.
    order->input_tensor_name_list_ = {"b", "a"};
    order->output_tensor_name_list_ = {"out_b", "out_a"};
  }
  // The instructions share the tensors a and b with this struct, so indices the driver sets on
  // them can be read back here after the run. The instruction reading "a" comes first, which makes
  // a, b the order of first use.
  InstList Insts() const {
    return {testing::MakeKindInst(POOLING, "pa", {a}), testing::MakeKindInst(POOLING, "pb", {b})};
  }
};

// Three sources can decide the input order, and the stronger one wins: names from the command
// line, then the order layer, then first use. The output order comes from the order layer alone,
// so --input-name leaves it unchanged.
TEST_F(CompileDriverTest, LayerIrInputOrder) {
  struct Case {
    const char* name;
    bool with_order_layer;
    std::vector<std::string> user_names;
    int32_t want_a;
    int32_t want_b;
    std::vector<std::string> want_input_names;
    std::vector<std::string> want_output_order;
  };
  const Case cases[] = {
      {"first use", false, {}, 0, 1, {}, {}},
      {"the file's order", true, {}, 1, 0, {"b", "a"}, {"out_b", "out_a"}},
      {"--input-name over the file's order", true, {"a", "b"}, 0, 1, {"a", "b"}, {"out_b", "out_a"}},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, because the run writes to the tensors and indices from the case
    // before could make a later one pass.
    OrderedModel model;
    CompileDriverSteps steps = PrintingSteps();
    steps.read_qxir_file = [&](const std::string&) {
      LayerList layers = {nullptr};  // an empty entry, as a round-trip file may hold
      if (c.with_order_layer) layers.push_back(model.order);
      return layers;
    };
    // Starts at a value the conversion is not expected to report, so the comparison with 0 also
    // fails if the conversion is never called.
    size_t layers_seen = 99;
    steps.convert_qxir_model = [&](const LayerList& layers) {
      layers_seen = layers.size();
      return model.Insts();
    };
    std::vector<std::string> input_names;
    std::vector<std::string> output_order;
    // Replaces the printing stage to keep what the compiler would receive: the input names through
    // the options and the output order as a separate argument.
    steps.compile = [&](const CompilerOptions& options, const InstList&, const std::vector<std::string>& order) {
      input_names = options.input_names;
      output_order = order;
      return 0;
    };
    std::vector<std::string> extra = {"--skip-check"};
    std::string names;
    // Joins the names with commas as the option expects, so "a" and "b" become "a,b". An empty
    // list leaves the option out instead of passing an empty value.
    for (const std::string& name : c.user_names) names += (names.empty() ? "" : ",") + name;
    if (!names.empty()) extra.insert(extra.end(), {"--input-name", names});
    Run(Args("qxir", "doraq", extra), steps);
    EXPECT_EQ(layers_seen, 0u) << c.name;  // the order layer and the empty entry are taken out
    EXPECT_EQ(model.a->GetInputIndex(), c.want_a) << c.name;
    EXPECT_EQ(model.b->GetInputIndex(), c.want_b) << c.name;
    EXPECT_EQ(input_names, c.want_input_names) << c.name;
    EXPECT_EQ(output_order, c.want_output_order) << c.name;
    EXPECT_EQ(model.a->attributes->input_source, 3) << c.name;
  }
}

TEST_F(CompileDriverTest, TwoOrderLayersAreAnInternalError) {
  const ChildResult result = RunInChild([&] {
    OrderedModel model;
    CompileDriverSteps steps = PrintingSteps();
    // The same layer object twice is enough, as the driver counts entries in the list.
    steps.read_qxir_file = [&](const std::string&) { return LayerList{model.order, model.order}; };
    Run(Args("qxir", "doraq", {"--skip-check"}), steps);
  });
  // An internal error ends the process by a signal, unlike the user errors above, which exit with
  // status 2. It has to come before the conversion starts.
  EXPECT_NE(result.signal, 0);
  EXPECT_NE(
      result.output.find("internal error: The number of InputOutputOrderLayer in qxir layers cannot be greater than 1"),
      std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("call: convert"), std::string::npos);
}

TEST_F(CompileDriverTest, MxnetRoundTripThroughQxirBin) {
  // The MXNet road gives two ReLU layers; the check must see them and the conversion what was read
  // back from the file.
  auto make_layers = [] {
    LayerList layers;
    for (const char* name : {"first", "second"}) {
      auto in = std::make_shared<qxir::Tensor>(std::string(name) + "_in", std::vector<uint32_t>{1, 4, 4, 8});
      auto out = std::make_shared<qxir::Tensor>(std::string(name) + "_out", std::vector<uint32_t>{1, 4, 4, 8});
      layers.push_back(std::make_shared<qxir::ReluLayer>(name, std::vector{in}, std::vector{out}));
    }
    return layers;
  };
  auto names = [](const LayerList& layers) {
    std::vector<std::string> result;
    for (const auto& layer : layers) result.push_back(layer->name);
    return result;
  };
  // Without the option the graph from the mxnet stage goes straight to the compiler. With it the
  // layers are written to qxir.bin, read back and converted, and the result replaces that graph.
  for (const bool round_trip : {false, true}) {
    CompileDriverSteps steps = PrintingSteps();
    steps.mxnet_road = [&](CompilerCommandLine&, InstList& insts, LayerList& layers) {
      // Three instructions here against one from the conversion, so the count seen by the compile
      // stage tells which graph was used.
      insts = MakeChain({POOLING, POOLING, POOLING});
      layers = make_layers();
    };
    std::vector<std::string> converted;
    steps.convert_qxir_model = [&](const LayerList& layers) {
      converted = names(layers);
      return MakeChain({POOLING});
    };
    std::vector<std::string> checked;
    steps.check_model = [&](const CompilerCommandLine&, const LayerList& layers) {
      checked = names(layers);
      return 0;
    };
    size_t compiled = 0;
    steps.compile = [&](const CompilerOptions&, const InstList& insts, const std::vector<std::string>&) {
      compiled = insts.size();
      return 0;
    };
    std::vector<std::string> extra = {"-p", model_, "-s", "1x16x16x3", "-s", "1x16x16x3"};
    if (round_trip) extra.push_back("--dev-convert-qxir");
    // Clears the file so that its presence after the run depends on this pass alone. Removing a
    // file that does not exist is not an error here.
    std::filesystem::remove(dir_.File("qxir.bin"));
    Run(Args("mxnet", "doraq", extra), steps);
    EXPECT_EQ(checked, (std::vector<std::string>{"first", "second"})) << round_trip;
    // An assertion and not an expectation, because the rest of the loop loads this file.
    ASSERT_EQ(std::filesystem::exists(dir_.File("qxir.bin")), round_trip);
    if (!round_trip) {
      EXPECT_TRUE(converted.empty());
      EXPECT_EQ(compiled, 3u);
      continue;
    }
    LayerList stored;
    qxir::LoadQxirModelFile(dir_.File("qxir.bin"), stored);
    EXPECT_EQ(names(stored), checked);
    EXPECT_EQ(converted, checked);
    EXPECT_EQ(compiled, 1u);  // the graph rebuilt from the file
  }
}

TEST_F(CompileDriverTest, MxnetRoundTripIntoAnUnwritableDirectory) {
  const ChildResult result = RunInChild([&] {
    CompileDriverSteps steps = PrintingSteps();
    steps.mxnet_road = [](CompilerCommandLine& options, InstList& insts, LayerList& layers) {
      insts = MakeChain({POOLING});
      auto in = std::make_shared<qxir::Tensor>("in", std::vector<uint32_t>{1, 4, 4, 8});
      auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 4, 4, 8});
      layers = {std::make_shared<qxir::ReluLayer>("relu", std::vector{in}, std::vector{out})};
      // The directory is changed inside the stage, after the command line has been parsed, so the
      // write of the layer file is the step that fails.
      options.output_dir = "/nonexistent-qxdk-dir/";
    };
    Run(Args("mxnet", "doraq", {"-p", model_, "-s", "1x16x16x3", "-s", "1x16x16x3", "--dev-convert-qxir"}), steps);
  });
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_NE(result.output.find("convert qxir failed! error message: "), std::string::npos) << result.output;
  // This message is printed without the usual "ERROR: " prefix, although the status is the 2 of a
  // user error. The run has to stop here and not go on with the graph it already has.
  EXPECT_EQ(result.output.find("ERROR: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("call: check"), std::string::npos) << result.output;
}

TEST(CompilerLogTest, CreatedEmptyOrTheRunEnds) {
  ScopedTempDir dir;
  CompilerOptions options;
  // The log's name is appended directly to this field, so the directory needs its trailing slash.
  options.output_dir = dir.path() + "/";
  {
    // The inner scope closes the stream before the log is opened. Otherwise the buffered text
    // could be written after the file was emptied, and the size check would fail.
    std::ofstream old(dir.File("qxdk-cc.qxlog"));
    old << "an earlier run";
  }
  OpenCompilerLog(options);
  EXPECT_TRUE(std::filesystem::exists(dir.File("qxdk-cc.qxlog")));
  // Size 0 shows that an existing log is emptied and not appended to, so it never mixes two runs.
  EXPECT_EQ(std::filesystem::file_size(dir.File("qxdk-cc.qxlog")), 0u);

  options.output_dir = dir.path() + "/missing/";
  // A directory that does not exist is not created but ends the run, hence the child process. The
  // text is escaped because it holds a path and a question mark, which a regular expression would
  // read as operators.
  EXPECT_EXIT(OpenCompilerLog(options), ::testing::ExitedWithCode(2),
              "^" +
                  testsupport::RegexEscape("ERROR: cannot create file. Does " + options.output_dir +
                                           " exist? No such file or directory") +
                  "\n$");
}

}  // namespace
}  // namespace qxdk
