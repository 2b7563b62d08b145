// The command line of qxdk-model-check: help topics, version text, restriction listings, the
// parser's own errors, every refusal of the option checks in their order with its message and
// status, and the record a complete command line fills.
#include "checker/program/model_check_options.h"

#include <gtest/gtest.h>

#include <cxxopts.hpp>
#include <regex>
#include <sstream>

#include "checker/checker_manager.h"
#include "checker/program/tests/model_check_test_support.h"
#include "common/report.h"
#include "common/startup.h"

namespace qxdk {
namespace {

using testing::ModelCheckRun;
using testing::RunModelCheck;
using testing::RunSeparated;

// Fixture that writes a small set of model files into a temporary directory and offers two ways to
// test a command line. Run executes it and yields its status, signal and both output streams;
// Parse calls ParseModelCheckOptions directly and brings the filled record back as text. Mxnet, Tf
// and Qxir build base command lines around those files, and each test appends the options it is
// about.
class ModelCheckOptionsTest : public ::testing::Test {
 protected:
  ModelCheckOptionsTest() {
    json_ = dir_.File("net.json");
    params_ = dir_.File("net.params");
    pb_ = dir_.File("net.pb");
    // One byte is enough because these tests only need the files to open. The length still
    // matters: the unreadable layer-IR case passes json_ as a qxir model and expects "Failed to
    // read 8 bytes ... Read 1".
    for (const std::string& path : {json_, params_, pb_}) WriteTestFile(path, "x");
    // Two inputs, of two and four dimensions.
    qxir_ = testing::WriteQxir(
        dir_, "net.qxir",
        {testing::Relu("r0", std::make_shared<qxir::Tensor>("a", std::vector<uint32_t>{1, 8}), testing::Feature("x")),
         testing::Relu("r1", testing::Feature("b"), testing::Feature("y"))});
  }

  ModelCheckRun Run(const std::vector<std::string>& args) const { return RunModelCheck(dir_, args); }

  // The record of a command line that must pass every check, parsed in a child process (the
  // warnings it prints must not be spent in this one); its error stream goes to `err`.
  CompilerCommandLine Parse(const std::vector<std::string>& args, std::string* err = nullptr) const {
    // Whatever the lambda assigns stays in the child, so the record can come back only through the
    // captured standard output.
    const ModelCheckRun run = RunSeparated(dir_, [&] {
      std::vector<std::string> words = {"qxdk-model-check"};
      words.insert(words.end(), args.begin(), args.end());
      // The pointers are taken only once `words` is complete. A later push_back could move the
      // strings and leave earlier pointers dangling.
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      // As for main, argv ends with a null pointer that the count leaves out, so words.size() is
      // passed and not argv.size().
      argv.push_back(nullptr);
      const std::optional<CompilerCommandLine> record =
          ParseModelCheckOptions(static_cast<int>(words.size()), argv.data());
      // A status of its own marks a parse that returned no record instead of ending the process;
      // the status check in the parent then fails and shows it.
      if (!record) std::exit(97);
      // Nothing else may reach standard output here, since Deserialise takes the very first line
      // as the first field.
      std::cout << Serialise(*record);
    });
    // The ASSERT macros need a function returning void, so a failed child is reported and the
    // function carries on. If the child printed nothing, std::stoi on the empty first line then
    // throws.
    EXPECT_EQ(run.status, 0) << run.err;
    if (err != nullptr) *err = run.err;
    return Deserialise(run.out);
  }

  // The fields the model checker sets, one per line.
  static std::string Serialise(const CompilerCommandLine& r) {
    std::ostringstream out;
    // The separator follows each value instead of standing between them, so {"a", "b"} becomes
    // "a,b," and an empty list a blank line. Reading up to each comma then gives back exactly the
    // values, with no empty one at the end.
    auto list = [&out](const auto& values) {
      for (const auto& v : values) out << v << ',';
      out << '\n';
    };
    out << r.parsed << '\n' << r.march << '\n' << r.march_copy << '\n' << r.framework << '\n';
    out << r.model_file << '\n' << r.param_file << '\n' << r.core_num << '\n' << r.pe_num << '\n';
    // check_quanti_param is widened to int because a one-byte integer would be streamed as a
    // character, which std::stoi could not read back.
    out << r.advice_us << '\n' << int{r.check_quanti_param} << '\n' << r.origin_cmd << '\n' << r.args_json << '\n';
    list(r.input_names);
    list(r.input_sources);
    list(r.pyramid_strides);
    list(r.tf_output_nodes);
    // Both separators trail here too: the shapes {1, 8} and {1, 16, 16, 3} are written as
    // "1x8x,1x16x16x3x,".
    for (const auto& shape : r.input_shapes) {
      for (int32_t d : shape) out << d << 'x';
      out << ',';
    }
    // Only the number of layouts travels, not their contents, so a test can check the size of
    // input_layouts and nothing more about it.
    out << '\n' << r.input_layouts.size() << '\n' << r.version_info << '\n';
    return out.str();
  }
  // Reads the lines in exactly the order Serialise writes them. Fields that Serialise leaves out
  // keep their default values, so comparing them in a test would say nothing about the parser.
  static CompilerCommandLine Deserialise(const std::string& text) {
    std::istringstream in(text);
    CompilerCommandLine r;
    std::string line;
    // Both lambdas advance the same stream, so each call uses up one line and the calls below must
    // keep their order.
    auto next = [&] {
      std::getline(in, line);
      return line;
    };
    auto list = [&] {
      std::vector<std::string> values;
      std::istringstream items(next());
      for (std::string item; std::getline(items, item, ',');) values.push_back(item);
      return values;
    };
    r.parsed = std::stoi(next());
    r.march = static_cast<uint32_t>(std::stoul(next()));
    r.march_copy = static_cast<uint32_t>(std::stoul(next()));
    r.framework = static_cast<ModelFramework>(std::stoul(next()));
    r.model_file = next();
    r.param_file = next();
    r.core_num = static_cast<uint32_t>(std::stoul(next()));
    r.pe_num = static_cast<uint32_t>(std::stoul(next()));
    r.advice_us = std::stoull(next());
    r.check_quanti_param = static_cast<uint8_t>(std::stoi(next()));
    r.origin_cmd = next();
    r.args_json = next();
    r.input_names = list();
    r.input_sources = list();
    for (const std::string& s : list()) r.pyramid_strides.push_back(static_cast<uint32_t>(std::stoul(s)));
    r.tf_output_nodes = list();
    // The outer split at commas yields pieces such as "1x8x"; the inner one at 'x' turns that into
    // 1 and 8, and the trailing 'x' adds no further dimension.
    for (const std::string& shape : list()) {
      std::vector<int32_t> dims;
      std::istringstream parts(shape);
      for (std::string d; std::getline(parts, d, 'x');) dims.push_back(std::stoi(d));
      r.input_shapes.push_back(dims);
    }
    // Restores the count with default-constructed layouts.
    r.input_layouts.resize(std::stoul(next()));
    r.version_info = next();
    return r;
  }

  // A complete MXNet command line with one input. The extra words come last, so an option given
  // again there, such as a second -s, is the value that takes effect.
  std::vector<std::string> Mxnet(const std::string& march, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"-m", json_, "-p", params_, "-s", "1x8x8x3", "--march", march};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Leaves out --shape, which a TensorFlow model requires, so a test that wants to get past that
  // check has to add -s. Tf({}) itself serves as the refusal case.
  std::vector<std::string> Tf(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-f", "tf", "-m", pb_, "--march", "doraq"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Complete as it stands: the input shapes come from the model file, and adding --shape or
  // --param is refused.
  std::vector<std::string> Qxir(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-f", "qxir", "-m", qxir_, "--march", "doraq"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ScopedTempDir dir_;
  std::string json_, params_, pb_, qxir_;
};

TEST_F(ModelCheckOptionsTest, HelpTopicsSelectTheirGroups) {
  // Kept for the hidden-option checks after the loop, because plain -h shows more groups than any
  // single topic in the table.
  const std::string all_groups = Run({"-h"}).out;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want_groups;  // the group headings, in order
  };
  // Help always ends with status 0 here. With no arguments only the required groups appear; -h or
  // --help without a topic adds the two optional groups. A known topic whose group has no option,
  // such as optimization, prints the usage text with no heading and is still no error.
  const Case kCases[] = {
      {"no arguments", {}, {"required", "mxnet required", "mxnet/tensorflow required"}},
      {"-h last",
       {"--march", "velna", "-h"},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional"}},
      {"--help last",
       {"--help"},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional"}},
      {"--help= empty",
       {"--help="},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional"}},
      {"-vh: a group ending in h",
       {"-vh"},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional"}},
      {"mxnet", {"--help", "mxnet"}, {"required", "mxnet required", "mxnet/tensorflow required"}},
      {"tensorflow", {"-h", "tensorflow"}, {"required", "mxnet/tensorflow required", "tensorflow optional"}},
      {"qxir", {"--help", "qxir"}, {"required"}},
      {"optimization: a group with no option", {"-h", "optimization"}, {}},
      {"optional", {"-h", "optional"}, {"optional"}},
      {"help before version", {"--version", "--help", "qxir"}, {"required"}},
      {"help before the restriction listing", {"--display-limitation", "doraq", "-h", "qxir"}, {"required"}},
  };
  for (const Case& c : kCases) {
    const ModelCheckRun run = Run(c.args);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix: the help must begin with the usage text.
    EXPECT_EQ(run.out.rfind("QXDK model checker for neural network models\nUsage:\n  qxdk-model-check [OPTION...] "
                            "positional parameters\n\n",
                            0),
              0u)
        << c.name << run.out;
    std::vector<std::string> groups;
    // Captures the group name from a heading line, for example "mxnet/tensorflow required" from "
    // mxnet/tensorflow required options:". Only lower-case letters, slashes and spaces match, so a
    // group named with a digit, hyphen or capital would be missed until the pattern is widened.
    const std::regex heading("\n ([a-z/ ]+) options:\n");
    // Matches come in the order of the text, so the comparison below checks the order of the
    // groups as well as their names.
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), heading); it != std::sregex_iterator(); ++it) {
      groups.push_back((*it)[1]);
    }
    EXPECT_EQ(groups, c.want_groups) << c.name << run.out;
  }
  // Hidden and development options are never shown; the listing option is.
  for (const char* hidden : {"infile", "input-native-tensor", "dev-convert-qxir", "dev-magic-output", "--time",
                             "sram-size", "args_json_", "dev-single-conv"}) {
    // This is a plain substring search over names and descriptions alike. That is why "--time"
    // keeps its dashes in the list: the bare word would also be found inside a word such as
    // "runtime".
    EXPECT_EQ(all_groups.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(all_groups.find("--display-limitation arg"), std::string::npos);
  // The line break and indentation are part of the expected text, so a new march name or another
  // help column width changes this string.
  EXPECT_NE(all_groups.find("Supported march: velna, \n                   velna2, doraq, doraq-e, doraq-k317-03"),
            std::string::npos)
      << all_groups;
}

TEST_F(ModelCheckOptionsTest, VersionTextAndRestrictionListings) {
  const ModelCheckRun version = Run({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, BuildVersionText() + "\n");

  // The listings are the managers' own, with the variant flag of the march; no model is needed.
  const ModelCheckRun velna2 = Run({"--display-limitation", "VELNA2"});
  // The expected listing is produced by calling the manager directly in a separate process.
  // Restrictions can therefore change without an edit here, while a wrong manager or variant flag
  // still shows as a difference.
  const ModelCheckRun own_velna2 =
      RunSeparated(dir_, [] { checker::MakeQ7Q7ACheckerManager({}, true)->PrintRestrictions(); });
  EXPECT_EQ(velna2.status, 0) << velna2.err;
  EXPECT_EQ(velna2.out, own_velna2.out);
  // The heading is also checked literally, because the comparison above would pass even if the
  // manager itself printed the wrong march name.
  EXPECT_EQ(velna2.out.rfind("****** Restrictions of velna2 arch ******\n", 0), 0u) << velna2.out.substr(0, 200);
  const ModelCheckRun velna = Run({"--display-limitation", "velna"});
  EXPECT_EQ(velna.out.rfind("****** Restrictions of velna arch ******\n", 0), 0u) << velna.out.substr(0, 200);
  // The mixed case is deliberate: --display-limitation accepts march names in any case, as VELNA2
  // does above.
  const ModelCheckRun doraq = Run({"--display-limitation", "Doraq"});
  const ModelCheckRun own_doraq =
      RunSeparated(dir_, [] { checker::MakeV31CheckerManager({}, {}, true, false)->PrintRestrictions(); });
  EXPECT_EQ(doraq.status, 0) << doraq.err;
  EXPECT_EQ(doraq.out, own_doraq.out);
  EXPECT_NE(doraq.out, velna2.out);

  struct Note {
    const char* march;
    const char* want_err;
  };
  // These marches are recognised but have no listing: the run succeeds, standard output stays
  // empty and the note goes to the error stream. The note uses its own spelling of the march, not
  // the one typed.
  const Note kNotes[] = {
      {"doraq-e",
       "INFO: Doraq-e does not generate documentation. You can view the operator list (constraints) documentation.\n"},
      {"DORAQ-K317-03",
       "INFO: Doraq-K317-03 does not generate documentation. You can view the operator list (constraints) "
       "documentation.\n"},
  };
  for (const Note& n : kNotes) {
    const ModelCheckRun run = Run({"--display-limitation", n.march});
    EXPECT_EQ(run.status, 0) << n.march;
    EXPECT_EQ(run.out, "") << n.march;
    EXPECT_EQ(run.err, n.want_err) << n.march;
  }
  // The unknown march is echoed as typed, "Velna3", whereas the refusal of --march in a later test
  // shows it lower-cased.
  const ModelCheckRun unknown = Run({"--display-limitation", "Velna3"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, std::string("ERROR: display doc not implemented for march: Velna3. Please refer to ") +
                             QXDK_LIMITATION_DOC_ADDRESS + " or contact support team.\n");
}

// The parser's refusals, the help topic and the positional arguments, before any model option is
// looked at.
TEST_F(ModelCheckOptionsTest, ParserErrorsAndPositionalArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_err;
  };
  // Two styles of message meet here. Refusals by the checker's own code start with "ERROR: ",
  // while those thrown by cxxopts are printed bare; the latter are built from the library's
  // exception classes, so its quoting and wording need not be copied. For -O3 the refusal names
  // only the short option O.
  const Case kCases[] = {
      {"unknown topic", {"-h", "Optional"}, "ERROR: Invalid name: Optional\n"},
      {"the argument after -h is its topic", {"-h", "--march", "velna"}, "ERROR: Invalid name: --march\n"},
      {"a file name", Qxir({"net.qxir", "other"}), "ERROR: invalid option : \"net.qxir\" \"other\"\n"},
      {"--time takes no separate value", Qxir({"--time", "t.txt"}), "ERROR: invalid option : \"t.txt\"\n"},
      // The compiler's options are unknown here.
      {"--output", Qxir({"--output", "x.qxm"}),
       std::string(cxxopts::exceptions::no_such_option("output").what()) + "\n"},
      {"-O3", Qxir({"-O3"}), std::string(cxxopts::exceptions::no_such_option("O").what()) + "\n"},
      {"--skip-check", Qxir({"--skip-check"}),
       std::string(cxxopts::exceptions::no_such_option("skip-check").what()) + "\n"},
      {"a missing value", Qxir({"--input-name"}),
       std::string(cxxopts::exceptions::missing_argument("input-name").what()) + "\n"},
      {"a value that is not a number", Qxir({"--core-num", "two"}),
       std::string(cxxopts::exceptions::incorrect_argument_type("two").what()) + "\n"},
      {"--args-json_ is no option", Qxir({"--args-json_"}),
       std::string(cxxopts::exceptions::no_such_option("args-json_").what()) + "\n"},
      {"JSON that does not parse", Qxir({"--args_json_", "{"}), ""},
  };
  for (const Case& c : kCases) {
    const ModelCheckRun run = Run(c.args);
    EXPECT_EQ(run.status, 2) << c.name << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    // An empty want_err stands for the JSON case. The full text belongs to the JSON parser, so
    // only the words "parse error" and the absence of the "ERROR: " prefix are checked.
    if (!c.want_err.empty()) {
      EXPECT_EQ(run.err, c.want_err) << c.name;
    } else {
      EXPECT_NE(run.err.find("parse error"), std::string::npos) << c.name << run.err;
      EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << c.name << run.err;
    }
  }
  // `--time=` with the path attached is accepted.
  EXPECT_EQ(Parse(Qxir({"--time=t.txt"})).model_file, qxir_);
}

// Every refusal of the checks, in the order they run: the first failing check decides.
TEST_F(ModelCheckOptionsTest, EachCheckRefusesWithItsMessage) {
  // Never created, so opening it fails with "No such file or directory".
  const std::string missing = dir_.File("missing");
  // The help of the group "required" alone is that of the topic qxir.
  const std::string required_help = Run({"--help", "qxir"}).out;
  // A missing --param or --shape prints the help of just the one group that holds the option. None
  // of the topics tested above shows either group alone, so that help is assembled from this text
  // and the group's own lines.
  const std::string kUsage =
      "QXDK model checker for neural network models\nUsage:\n  qxdk-model-check [OPTION...] positional parameters\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_err;
    // 2 for a command line that is refused, 1 for the "unsupported model" cases, where --core-num
    // 2 is a valid value that the chosen march cannot run.
    int want_status;
  };
  // Several entries contain more than one mistake to pin the order: "-f onnx" with "--march nope"
  // reports only the framework, and a qxir model given both -s and -p reports only --param. A
  // single "TF" is accepted elsewhere, but once -f is repeated the capitals are refused. Where an
  // entry repeats -s or -m, the error stands without the warning about repeated options, since
  // that warning is printed only after the checks have passed.
  const Case kCases[] = {
      {"no --model", {"--march", "velna", "-p", params_}, "ERROR: must specify '--model'\n" + required_help + "\n", 2},
      {"no --march", {"-m", json_}, "ERROR: must specify '--march'\n" + required_help + "\n", 2},
      {"framework before the march",
       {"-m", json_, "--march", "nope", "-f", "onnx"},
       "ERROR: unrecognized framework onnx\n",
       2},
      {"a repeated framework is compared as typed", Qxir({"-f", "TF", "-f", "tf"}),
       "ERROR: unrecognized framework \"TF\"\n", 2},
      {"mxnet needs --param",
       {"-m", json_, "--march", "velna", "-s", "1x1x1x1"},
       "ERROR: must specify '--param'\n" + kUsage +
           " mxnet required options:\n  -p, --param arg  mxnet parameters (*.params)\n\n",
       2},
      {"mxnet needs --shape",
       {"-m", json_, "--march", "velna", "-p", params_},
       "ERROR: must specify '--shape'\n" + kUsage +
           " mxnet/tensorflow required options:\n  -s, --shape arg  NHWC shape for input features, separated by "
           "comma\n\n",
       2},
      {"tensorflow needs --shape", Tf({}),
       "ERROR: must specify '--shape'\n" + kUsage +
           " mxnet/tensorflow required options:\n  -s, --shape arg  NHWC shape for input features, separated by "
           "comma\n\n",
       2},
      {"tensorflow takes no --param", Tf({"-p", params_}),
       "ERROR: should not specify --param to compile tensorflow model, its mxnet required\n", 2},
      {"qxir takes no --param, said first", Qxir({"-s", "1x1x1x1", "-p", params_}),
       "ERROR: should not specify --param to compile qxir model, its mxnet required\n", 2},
      {"qxir takes no --shape", Qxir({"-s", "1x1x1x1"}), "ERROR: should not specify --shape to compile qxir model.\n",
       2},
      {"a missing first model file", Mxnet("velna", {"-m", json_, "-m", missing}),
       "ERROR: cannot open model file \"" + missing + "\" No such file or directory\n", 2},
      {"a directory as model", Mxnet("velna", {"-m", dir_.path()}),
       "ERROR: cannot open model file \"" + dir_.path() + "\" Is a directory\n", 2},
      {"a missing parameter file", Mxnet("velna", {"-p", missing}),
       "ERROR: cannot open parameter file\"" + missing + "\" No such file or directory\n", 2},
      {"an empty input name", Mxnet("velna", {"--input-name", "a,"}), "ERROR: --input-name has invalid value \"\"\n",
       2},
      {"an empty output node name", Tf({"-s", "1x1x1x1", "--tf-output-node-names", ",b"}),
       "ERROR: --tf-output-node-names has invalid value \"\"\n", 2},
      {"output node names without TensorFlow", Mxnet("velna", {"--tf-output-node-names", "b"}),
       "ERROR: --tf-output-node-names is used for framework TensorFlow only\n", 2},
      {"an unreadable layer-IR model",
       {"-f", "qxir", "-m", json_, "--march", "velna"},
       "ERROR: Deserialize qxir file " + json_ + " failed! Failed to read 8 bytes from input stream! Read 1\n",
       2},
      {"an empty dimension", Mxnet("velna", {"-s", "1xx2"}),
       "ERROR: invalid shape \"1xx2\", the correct format like NxHxWxC and each dimension must be integer\n", 2},
      // A dimension beyond 32 bits is refused, not cut to its low bits (1x1x8x3).
      {"a dimension beyond 32 bits", Mxnet("velna", {"-s", "1x4294967297x8x3"}),
       "ERROR: invalid shape \"1x4294967297x8x3\", the correct format like NxHxWxC and each dimension must be "
       "integer\n",
       2},
      {"shapes and names differ", Mxnet("velna", {"--input-name", "a,b"}),
       "ERROR: number of shapes provided does not match number of input names\n", 2},
      {"an unknown march, lower-cased", Mxnet("Velna3"), "ERROR: march 'velna3' is not supported\n", 2},
      {"three cores", Mxnet("velna", {"--core-num", "3"}),
       "ERROR: --core-num 3 is not available: a model runs on 1 core, or on 2 on the first generation\n", 2},
      {"two cores on doraq", Mxnet("doraq", {"--core-num", "2"}),
       "unsupported model: --core-num 2 is not supported on doraq, which runs a model on one core\n", 1},
      {"two cores on doraq-e", Mxnet("doraq-e", {"--core-num", "2"}),
       "unsupported model: --core-num 2 is not supported on doraq-e, which runs a model on one core\n", 1},
      {"two cores on doraq-k317-03", Mxnet("doraq-k317-03", {"--core-num", "2"}),
       "unsupported model: --core-num 2 is not supported on doraq-k317-03, which runs a model on one core\n", 1},
      {"an unknown source", Mxnet("velna", {"-i", "DDR,HDMI"}), "ERROR: unrecognized input type hdmi\n", 2},
      {"two sources for three inputs", Mxnet("velna", {"-s", "1x8x8x3,1x8x8x3,1x8x8x3", "-i", "ddr,ddr"}),
       "ERROR: the model has 3 inputs, but given 2 sources types. if all source are same, you can just give one\n", 2},
      {"a copied resizer source needs four dimensions", Mxnet("velna", {"-s", "1x8x8x3,1x10", "-i", "resizer"}),
       "WARNING: the model has 2 inputs, but given 1 sources types. all inputs will be set as the same input type\n"
       "ERROR: shape of input from resizer has to be 4 dim shape, but 1x10 provided.\n",
       2},
      // A TensorFlow model keeps one source for its reader, so names and sources then differ.
      {"one source for two named TensorFlow inputs", Tf({"-s", "1x8x8x3,1x8x8x3", "--input-name", "a,b", "-i", "ddr"}),
       "WARNING: the model has 2 inputs, but given 1 sources types. all inputs will be set as the same input type\n"
       "ERROR: number of input sources provided does not match number of input names\n",
       2},
  };
  // The error stream is compared as a whole, so a stray or missing warning fails a case just as a
  // wrong message does.
  for (const Case& c : kCases) {
    const ModelCheckRun run = Run(c.args);
    EXPECT_EQ(run.status, c.want_status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.want_err) << c.name;
  }
}

TEST_F(ModelCheckOptionsTest, CaffeIsNotImplemented) {
  // The not-implemented report, then a clean end with its own status: no signal, no crash report.
  const ModelCheckRun run = Run(Mxnet("velna", {"-f", "Caffe"}));
  // Zero means the process ended by exiting and was not killed by a signal.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, kNotBuiltYetStatus);
  EXPECT_EQ(run.err.find("Stack Trace"), std::string::npos) << run.err;
  // The file identifier and the line number change with the source, so they are matched by shape
  // and only the wording is fixed.
  EXPECT_TRUE(std::regex_search(run.err, std::regex("^not implemented: file=[0-9a-f]{40}:[0-9]+: qxdk3 not support "
                                                    "caffe currently\n")))
      << run.err;
}

TEST_F(ModelCheckOptionsTest, ARecordOfEachFramework) {
  std::string err;
  const CompilerCommandLine mxnet =
      Parse(Mxnet("velna", {"--core-num", "2", "--advice", "12", "--keep-filter-order",
                            "--skip-check-quanti-param=false", "--args_json_", "{\"a\": 1}", "-s", "1x2a"}),
            &err);
  // Mxnet already supplies one -s, so the second triggers this warning, and its value replaces the
  // first instead of adding an input.
  EXPECT_EQ(err, "WARNING: specify --shape multi times, use \"shape=1x2a\"\n");
  EXPECT_EQ(mxnet.parsed, 3);
  EXPECT_EQ(mxnet.framework, kFrameworkMxnet);
  EXPECT_EQ(mxnet.model_file, json_);
  EXPECT_EQ(mxnet.param_file, params_);
  EXPECT_EQ(mxnet.march, kMarchQ7);
  EXPECT_EQ(mxnet.march_copy, kMarchQ7);
  EXPECT_EQ(mxnet.core_num, 2u);  // two cores are accepted on the first generation
  // Asking for two cores changes core_num only; pe_num stays 1.
  EXPECT_EQ(mxnet.pe_num, 1u);
  EXPECT_EQ(mxnet.advice_us, 12u);
  EXPECT_EQ(mxnet.check_quanti_param, 0);  // the option's presence counts, not its value
  // The JSON is parsed and written out again, which drops the space after the colon; origin_cmd
  // below keeps the text as typed.
  EXPECT_EQ(mxnet.args_json, "{\"a\":1}");
  // "1x2a" is accepted as {1, 2}: the digits at the start of a dimension count and the trailing
  // letter is ignored. An empty dimension, as in "1xx2", is refused.
  EXPECT_EQ(mxnet.input_shapes, (std::vector<std::vector<int32_t>>{{1, 2}}));
  // Without -i the single input gets the source ddr, and an input that is not from the pyramid has
  // stride 0.
  EXPECT_EQ(mxnet.input_sources, std::vector<std::string>{"ddr"});
  EXPECT_EQ(mxnet.pyramid_strides, std::vector<uint32_t>{0});
  EXPECT_EQ(mxnet.input_layouts.size(), 1u);
  // The arguments are joined with single spaces, without the program name and without quotes. An
  // argument that contains a space, like the JSON here, cannot be told apart from two arguments
  // afterwards.
  EXPECT_EQ(mxnet.origin_cmd, "-m " + json_ + " -p " + params_ +
                                  " -s 1x8x8x3 --march velna --core-num 2 --advice 12 --keep-filter-order "
                                  "--skip-check-quanti-param=false --args_json_ {\"a\": 1} -s 1x2a");
  // The whole text must match, and '.' does not match a line break, so the version information has
  // to stay on one line. The two version numbers are literal and must be updated here when they
  // change.
  EXPECT_TRUE(std::regex_match(mxnet.version_info, std::regex("version: 3\\.49\\.15; runtime version: 3\\.15\\.55\\.0; "
                                                              "(.+; ){4}release_type: .+; ")))
      << mxnet.version_info;

  // Three inputs and one pyramid source: the warning once, the source copied, each pyramid
  // input's width kept.
  const CompilerCommandLine pyramid =
      Parse(Mxnet("doraq-e", {"-s", "1x8x16x3,1x4x6x3,1x2x2x3", "-i", "PYRAMID", "-f", "MX"}), &err);
  // The warning about sources comes from the checks and the one about the repeated --shape follows
  // them, so their order is part of the expectation.
  EXPECT_EQ(err,
            "WARNING: the model has 3 inputs, but given 1 sources types. all inputs will be set as the same input "
            "type\nWARNING: specify --shape multi times, use \"shape=1x8x16x3,1x4x6x3,1x2x2x3\"\n");
  EXPECT_EQ(pyramid.march, kMarchV3E);
  EXPECT_EQ(pyramid.input_sources, (std::vector<std::string>{"pyramid", "pyramid", "pyramid"}));
  // The width is the dimension at index 2 of each NHWC shape: 1x8x16x3 gives 16, 1x4x6x3 gives 6
  // and 1x2x2x3 gives 2.
  EXPECT_EQ(pyramid.pyramid_strides, (std::vector<uint32_t>{16, 6, 2}));

  // TensorFlow, named in capitals: the sources stay as given, for the reader, and no pyramid width
  // is set.
  const CompilerCommandLine tf = Parse({"-f", "TF", "-m", pb_, "--march", "doraq-k317-03", "-s", "1x8x8x3,1x4x4x3",
                                        "-i", "pyramid", "--tf-output-node-names", "a,b"});
  EXPECT_EQ(tf.framework, kFrameworkTensorflow);
  EXPECT_EQ(tf.march, kMarchV3S);
  // One source for two inputs passes here only because no input names are given; with --input-name
  // "a,b" the same mismatch is refused.
  EXPECT_EQ(tf.input_sources, std::vector<std::string>{"pyramid"});
  EXPECT_TRUE(tf.pyramid_strides.empty());
  EXPECT_EQ(tf.tf_output_nodes, (std::vector<std::string>{"a", "b"}));

  // Layer IR: the shapes are those of the model's inputs.
  const CompilerCommandLine layer_ir = Parse(Qxir({"--input-name", "b,a", "-i", "ddr,pyramid"}));
  EXPECT_EQ(layer_ir.framework, kFrameworkQxir);
  // Shapes follow the order of the inputs in the model file, while the names keep the order typed,
  // so "b,a" does not swap the shapes.
  EXPECT_EQ(layer_ir.input_shapes, (std::vector<std::vector<int32_t>>{{1, 8}, {1, 16, 16, 3}}));
  EXPECT_EQ(layer_ir.input_names, (std::vector<std::string>{"b", "a"}));
  // Sources are matched to inputs by position: ddr leaves 0 for the 1x8 input, and pyramid takes
  // 16 from 1x16x16x3.
  EXPECT_EQ(layer_ir.pyramid_strides, (std::vector<uint32_t>{0, 16}));
}

TEST_F(ModelCheckOptionsTest, RepeatedOptions) {
  // Two marches: the warning once, with the second, and the second's code.
  std::string err;
  const CompilerCommandLine two_marches = Parse(Mxnet("velna", {"--march", "VELNA2"}), &err);
  // The warning quotes the value as typed, while the march code is found regardless of case.
  EXPECT_EQ(err, "WARNING: specify --march multi times, use \"march=VELNA2\"\n");
  EXPECT_EQ(two_marches.march, kMarchQ7A);
  EXPECT_EQ(two_marches.march_copy, kMarchQ7A);
  // Two models: both are opened and the second is kept; a repeated flag shows as "true".
  const std::string other = dir_.File("other.json");
  // The content is not valid JSON and the command line is still accepted, so an MXNet model is
  // opened at this stage but not parsed.
  WriteTestFile(other, "y");
  const CompilerCommandLine two_models =
      Parse(Mxnet("velna", {"-m", other, "--keep-filter-order", "--keep-filter-order"}), &err);
  EXPECT_EQ(two_models.model_file, other);
  EXPECT_EQ(err, "WARNING: specify --model multi times, use \"model=" + other +
                     "\"\nWARNING: specify --keep-filter-order multi times, use \"keep-filter-order=true\"\n");
}

// A pyramid input's width is its third dimension; one of fewer dimensions ends the run with the
// failed access's own text, and no "ERROR: ".
TEST_F(ModelCheckOptionsTest, APyramidInputWithoutAWidth) {
  // The single source is copied to both inputs, and the first has the shape 1x8. Reading index 2
  // of a two-element vector throws, which is where the two numbers in the message come from.
  const ModelCheckRun run = Run(Qxir({"-i", "pyramid"}));
  EXPECT_EQ(run.status, 2);
  // The last line is the wording of libstdc++ for a failed vector::at, so building against another
  // standard library would change this expectation.
  EXPECT_EQ(run.err,
            "WARNING: the model has 2 inputs, but given 1 sources types. all inputs will be set as the same input "
            "type\nvector::_M_range_check: __n (which is 2) >= this->size() (which is 2)\n");
  EXPECT_EQ(run.err.find("ERROR: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qxdk
