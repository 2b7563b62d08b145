// The options record's defaults, the help groups, the general checks with their messages and
// exit statuses, repeated options, --time and the hidden JSON argument.
#include "compiler/command_line.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <regex>
#include <thread>

#include "common/report.h"
#include "compiler/tests/command_line_fixture.h"
#include "compiler/time_record.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// The helper supplies just the options an mxnet model needs, so each value that is not one of
// those words is what the parser fills in by itself. A changed default has to be changed here too.
TEST_F(CommandLineTest, DefaultsOfAMinimalCommandLine) {
  const CompilerCommandLine r = Parse(Mxnet("velna"));
  EXPECT_EQ(r.parsed, 1);
  EXPECT_EQ(r.framework, kFrameworkMxnet);
  EXPECT_EQ(r.model_file, json_);
  EXPECT_EQ(r.param_file, params_);
  // The output path is split in two: the directory keeps its trailing slash, and the file name
  // without ".qxm" becomes the model name, so "out/net.qxm" gives "out/" and "net".
  EXPECT_EQ(r.output_dir, dir_ + "/out/");
  EXPECT_EQ(r.model_name, "net");
  EXPECT_EQ(r.input_shapes, (std::vector<std::vector<int32_t>>{{1, 8, 8, 3}}));
  EXPECT_EQ(r.input_sources, std::vector<std::string>{"ddr"});
  // The per-input lists get one entry for the single input even though no option named a source or
  // a stride.
  EXPECT_EQ(r.pyramid_strides, std::vector<uint32_t>{0});
  EXPECT_EQ(r.check_quanti_param, 1);
  EXPECT_EQ(r.skip_model_check, 0);
  EXPECT_EQ(r.dynamic_segment_threshold_us, 1000u);
  EXPECT_EQ(r.sram_size_mb, -1);
  EXPECT_EQ(r.core_num, 1u);
  // Without "-j" the count is held between 1 and 16. The lower bound matters because
  // hardware_concurrency may return 0 when it cannot tell: 0 gives 1, 8 stays 8 and 64 gives 16.
  EXPECT_EQ(r.jobs, std::min(16u, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(r.max_time_per_fc_ns, 0u);
  EXPECT_EQ(r.min_split, (std::array<int32_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(r.balance_mode, kBalanceMinCycles);
  EXPECT_EQ(r.balance_factor, 2u);
  EXPECT_TRUE(r.magic_output.empty());
  // With no JSON argument the record holds the text of a JSON null rather than an empty string, so
  // the field still parses as JSON.
  EXPECT_EQ(r.args_json, "null");
  // Without origin names from the JSON argument, the origin files are the model files themselves,
  // and the checksum below is taken over the model file.
  EXPECT_EQ(r.origin_model_file, json_);
  EXPECT_EQ(r.origin_param_file, params_);
  EXPECT_EQ(r.origin_model_crc, 0x8CDC1683u);  // CRC-32 of "x"
  // regex_match has to cover the whole string, so the closing "; " counts as well. The group in
  // the middle demands at least four further fields between the two version numbers and
  // release_type.
  EXPECT_TRUE(std::regex_match(r.version_info, std::regex("version: 3\\.49\\.15; runtime version: 3\\.15\\.55\\.0; "
                                                          "(.+; ){4}release_type: .+; ")))
      << r.version_info;
  // The recorded command is the words joined by single spaces, without the program name. The file
  // name is kept in full here, although the record splits it into directory and model name.
  EXPECT_EQ(r.origin_cmd, "-m " + json_ + " -p " + params_ + " -o " + dir_ + "/out/net.qxm --march velna -s 1x8x8x3");
}

// March names are matched without regard to case, hence the mixed spellings in the table. The
// march also picks the layout used when no layout option is given: NHWC for the velna names, NCHW
// for the doraq ones, on inputs and outputs alike.
TEST_F(CommandLineTest, MarchFactsPerMarchName) {
  struct Case {
    const char* name;
    uint32_t want_code;
    LayoutCode want_default_layout;
  };
  const Case kCases[] = {
      {"velna", kMarchQ7, kLayoutNhwc},    {"VELNA2", kMarchQ7A, kLayoutNhwc},        {"doraq", kMarchV31, kLayoutNchw},
      {"Doraq-E", kMarchV3E, kLayoutNchw}, {"doraq-k317-03", kMarchV3S, kLayoutNchw},
  };
  for (const Case& c : kCases) {
    const CompilerCommandLine r = Parse(Mxnet(c.name));
    EXPECT_EQ(r.march, c.want_code) << c.name;
    // Both march fields have to carry the same code; a parser that sets just one of them fails
    // here.
    EXPECT_EQ(r.march_copy, c.want_code) << c.name;
    EXPECT_EQ(r.pe_num, 1u) << c.name;
    EXPECT_EQ(r.input_layouts, std::vector<LayoutCode>{c.want_default_layout}) << c.name;
    EXPECT_EQ(r.output_layouts, std::vector<LayoutCode>{c.want_default_layout}) << c.name;
  }
}

// One command line sets many options together, which also shows that they do not disturb each
// other. Values such as 2 cores, an SRAM size of 4 and a threshold of 7 differ from the defaults,
// so an option that is ignored shows up as a failed comparison.
TEST_F(CommandLineTest, SettingsOfTheGeneralOptions) {
  // The option takes a path, and the record has to hold the text of the file, not its name.
  const std::string description = MakeFile("desc.txt", "my model");
  const CompilerCommandLine r = Parse(Mxnet("velna", {"--core-num",
                                                      "2",
                                                      "-n",
                                                      "renamed",
                                                      "--dump-layer-output",
                                                      "a,,b",
                                                      "--sram-size",
                                                      "4",
                                                      "--max-time-per-fc",
                                                      "1000.0001",
                                                      "--dev-enforce-stepwise-on-tnx-percentage",
                                                      "0.25",
                                                      "--rle",
                                                      "--skip-check",
                                                      "-g",
                                                      "--dev-magic-output",
                                                      "--description",
                                                      description,
                                                      "--advice",
                                                      "12",
                                                      "-j",
                                                      "0",
                                                      "--dev-dynamic-segment-time-threshold",
                                                      "7",
                                                      "--skip-check-quanti-param"}));
  EXPECT_EQ(r.core_num, 2u);
  EXPECT_EQ(r.model_name, "renamed");
  // The list is split at each comma and empty items are kept, so "a,,b" yields three names with an
  // empty one in the middle.
  EXPECT_EQ(r.dump_layer_outputs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.sram_size_mb, 4);
  // The option is in microseconds and the record in nanoseconds, rounded up: 1000.0001 us is
  // 1000000.1 ns, which becomes 1000001.
  EXPECT_EQ(r.max_time_per_fc_ns, 1000001u);
  // In spite of the option's name the value is a fraction from 0 to 1, stored unscaled; 1.5 is
  // refused in the table of general checks.
  EXPECT_DOUBLE_EQ(r.stepwise_on_tnx_ratio, 0.25);
  EXPECT_EQ(r.channel_max_rle, 1);
  EXPECT_EQ(r.skip_model_check, 1);
  EXPECT_EQ(r.debug_info, 1);
  EXPECT_EQ(r.check_quanti_param, 0);
  EXPECT_EQ(r.model_description, "my model");
  EXPECT_EQ(r.advice_us, 12u);
  // An explicit "-j 0" asks for all available threads, so the cap of 16 that holds for the default
  // does not apply: with 64 threads this gives 64. A result of 0 from the library still becomes 1.
  EXPECT_EQ(r.jobs, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(r.dynamic_segment_threshold_us, 7u);
  // Given without a value, the option fills in this fixed pattern of sixteen bytes, in this order.
  // Without the option the field stays empty.
  EXPECT_EQ(r.magic_output, (std::vector<uint8_t>{0xFE, 0xEF, 0xDC, 0xCD, 0xBA, 0xAB, 0x98, 0x89, 0x76, 0x67, 0x54,
                                                  0x45, 0x32, 0x23, 0x10, 0x01}));
  // Zero is exempt from the lower bound of 1000 us. It is stored as the largest 64-bit value,
  // which puts no practical limit on a call, and differs from the 0 recorded when the option is
  // absent.
  EXPECT_EQ(Parse(Mxnet("velna", {"--max-time-per-fc", "0"})).max_time_per_fc_ns, ~uint64_t{0});
  // A bare file name gives "./" instead of an empty directory, so a file name can be appended to
  // the field as it stands.
  EXPECT_EQ(Parse({"-m", json_, "-p", params_, "-s", "1x1x1x1", "-o", "net.qxm", "--march", "velna"}).output_dir, "./");
}

// The --time option does not go into the returned record but into a request that outlives the
// parse. Each step therefore clears the request, parses, and then looks at it.
TEST_F(CommandLineTest, TimeOptionSetsTheRecordRequest) {
  GetTimeRecordRequest() = {};
  Parse(Mxnet("velna", {"--time=" + dir_ + "/t.txt"}));
  EXPECT_TRUE(GetTimeRecordRequest().requested);
  EXPECT_EQ(GetTimeRecordRequest().path, dir_ + "/t.txt");
  // Without this reset the request of the first parse would still be set, and the checks on the
  // bare --time below would say nothing about the second parse.
  GetTimeRecordRequest() = {};
  Parse(Mxnet("velna", {"--time"}));
  EXPECT_TRUE(GetTimeRecordRequest().requested);
  // A bare --time asks for a time record with an empty path; a path has to be glued on with "=".
  EXPECT_EQ(GetTimeRecordRequest().path, "");
  // A separate word after --time stays a positional argument.
  EXPECT_EXIT(Parse(Mxnet("velna", {"--time", "t.txt"})), ExitedWithCode(2), "\nERROR: invalid option : \"t.txt\"\n$");
}

// The group headers of a help text, in order.
std::vector<std::string> HelpGroups(const std::string& help) {
  std::vector<std::string> groups;
  // The multiline flag lets ^ and $ match at each line of the text instead of just at its two
  // ends. A header is a line with one leading space that ends in " options:", so " mxnet required
  // options:" gives "mxnet required".
  const std::regex header("^ (.+) options:$", std::regex::multiline);
  // The iterator refers to both the text and the regex, so both have to live until the loop ends;
  // that is why the regex is a named variable. A default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(help.begin(), help.end(), header); it != std::sregex_iterator(); ++it) {
    groups.push_back((*it)[1]);
  }
  return groups;
}

// Each topic is compared with its full list of groups, so an extra group, a lost one or a changed
// order fails. An empty command line is treated as a request for help and shows the required
// groups alone, while the empty topic adds the optional and optimization groups.
TEST_F(CommandLineTest, HelpShowsTheGroupsOfItsTopic) {
  const std::string kUsage = "Usage of help for more related information:\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want_groups;
    bool want_usage;
  };
  const Case kCases[] = {
      {"no argument", {}, {"required", "mxnet required", "mxnet/tensorflow required"}, true},
      {"empty topic",
       {"-h", ""},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional", "optimization"},
       true},
      // A help option given last has no topic: it is the empty one, not a missing value.
      {"-h without a topic",
       {"-h"},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional", "optimization"},
       true},
      {"--help without a topic after other options",
       {"-m", "net.json", "--help"},
       {"required", "mxnet required", "mxnet/tensorflow required", "optional", "tensorflow optional", "optimization"},
       true},
      {"mxnet", {"--help", "mxnet"}, {"required", "mxnet required", "mxnet/tensorflow required"}, false},
      {"tensorflow", {"-h", "tensorflow"}, {"required", "mxnet/tensorflow required", "tensorflow optional"}, false},
      {"qxir", {"--help", "qxir"}, {"required"}, false},
      {"optimization", {"-h", "optimization"}, {"optimization"}, false},
      {"optional", {"-h", "optional"}, {"optional"}, false},
  };
  for (const Case& c : kCases) {
    const std::string help = HelpOutput(c.args);
    // rfind with position 0 can match only at the very start, which makes this a prefix check on
    // the banner.
    EXPECT_EQ(
        help.rfind("QXDK compiler for neural network models\nUsage:\n  qxdk-cc [OPTION...] positional parameters\n", 0),
        0u)
        << c.name;
    EXPECT_EQ(HelpGroups(help), c.want_groups) << c.name;
    // The closing hint on further help belongs to the texts without a named topic; a text for one
    // topic has to leave it out.
    EXPECT_EQ(help.find(kUsage) != std::string::npos, c.want_usage) << c.name;
  }
  const std::string optional = HelpOutput({"-h", "optional"});
  EXPECT_NE(optional.find("--skip-check-quanti-param"), std::string::npos);
  // Hidden, develop and detailed switches are never shown.
  for (const char* hidden : {"--time", "--args_json_", "--dev-dump-graph", "--fkeep-in-sram", "--opt-level"}) {
    // The empty topic lists the six groups that occur in the table above, so a switch absent from
    // its text is absent from the widest help tried here.
    EXPECT_EQ(HelpOutput({"-h", ""}).find(hidden), std::string::npos) << hidden;
  }
}

// Both texts are written although the command line lacks the required options, so these requests
// have to be answered before the checks for --model, --march and the others. "-m x" would
// otherwise lead to an error about an unreadable file.
TEST_F(CommandLineTest, VersionAndSplitHelpGoToStandardOutput) {
  const std::string version = HelpOutput({"-v"});
  EXPECT_EQ(version.rfind("version: 3.49.15\nruntime version: 3.15.55.0\n", 0), 0u);
  // The version text has to end with an empty line, that is, with two line breaks in a row.
  EXPECT_EQ(version.substr(version.size() - 2), "\n\n");
  const std::string split = HelpOutput({"--help-split-by-input-dims", "-m", "x"});
  // The number of line breaks stands in for the full text, so adding or removing a line of this
  // help means changing the count.
  EXPECT_EQ(std::count(split.begin(), split.end(), '\n'), 37);
  EXPECT_EQ(split.rfind("Help message for --help-split-by-input-dims:\n", 0), 0u);
}

// The table is run twice: first in child processes, to see the real exit status and error stream,
// then in this process with errors turned into exceptions. Status 2 goes with a command line that
// is wrong, status 1 with the "unsupported model" messages, where the options are understood but
// the march cannot do what they ask.
TEST_F(CommandLineTest, GeneralChecksEndWithTheirMessage) {
  const std::string out = dir_ + "/net.qxm";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_stderr;
  };
  // A pattern that starts with ^ demands that nothing is printed before the message. Those without
  // it belong to checks that may run after notes such as the one on thread counts. The messages on
  // absent options have no closing $, because a help text may follow them.
  const std::vector<Case> kCases = {
      {"unknown option", {"--bogus"}, 2, "^Option .+bogus.+ does not exist\n$"},
      {"not a number", Mxnet("velna", {"--core-num", "two"}), 2, "^Argument .+two.+ failed to parse\n$"},
      {"help topic is case sensitive", {"--help", "MXNET"}, 2, "^ERROR: Invalid name: MXNET\n$"},
      {"positional arguments", {"a", "-m", json_, "b"}, 2, "^ERROR: invalid option : \"a\" \"b\"\n$"},
      {"missing model", {"-o", out}, 2, "^ERROR: must specify '--model'\n.* required options:\n"},
      {"missing march", {"-m", json_, "-o", out}, 2, "^ERROR: must specify '--march'\n"},
      {"missing param", {"-m", json_, "-o", out, "--march", "velna"}, 2, "^ERROR: must specify '--param'\n"},
      {"missing shape",
       {"-m", json_, "-o", out, "--march", "velna", "-p", params_},
       2,
       "^ERROR: must specify '--shape'\n"},
      {"unknown framework", Mxnet("velna", {"-f", "Onnx"}), 2, "^ERROR: unrecognized framework Onnx\n$"},
      {"repeated framework is not lower-cased",
       {"-f", "tf", "-f", "TF", "-m", json_, "-o", out, "--march", "velna"},
       2,
       "^ERROR: unrecognized framework \"TF\"\n$"},
      {"param for tensorflow",
       {"-f", "tf", "-m", json_, "-p", params_, "-o", out, "--march", "velna"},
       2,
       "^ERROR: should not specify --param to compile tensorflow model, its mxnet required\n$"},
      {"param for qxir",
       {"-f", "qxir", "-m", json_, "-p", params_, "-o", out, "--march", "velna"},
       2,
       "^ERROR: should not specify --param to compile qxir model, its mxnet required\n$"},
      {"shape for qxir",
       {"-f", "qxir", "-m", json_, "-s", "1x1x1x1", "-o", out, "--march", "velna"},
       2,
       "^ERROR: should not specify --shape to compile qxir model.\n$"},
      {"unreadable model",
       {"-m", dir_ + "/none.json", "-p", params_, "-s", "1x1x1x1", "-o", out, "--march", "velna"},
       2,
       "^ERROR: cannot open model file \"" + dir_ + "/none.json\" No such file or directory\n$"},
      {"unreadable param",
       {"-m", json_, "-p", dir_ + "/none", "-s", "1x1x1x1", "-o", out, "--march", "velna"},
       2,
       "^ERROR: cannot open parameter file\"" + dir_ + "/none\" No such file or directory\n$"},
      {"output without .qxm",
       {"-m", json_, "-p", params_, "-s", "1x1x1x1", "-o", dir_ + "/a.bin", "--march", "velna"},
       2,
       "^ERROR: output file name should end with \"\\.qxm\"\n$"},
      {"earlier output without .qxm",
       {"-m", json_, "-p", params_, "-s", "1x1x1x1", "-o", "a.bin", "-o", out, "--march", "velna"},
       2,
       "^ERROR: output file name should end with \"\\.qxm\"\n$"},
      {"unknown march", Mxnet("Abc"), 2, "^ERROR: march 'abc' is not supported\n$"},
      {"core-num 3", Mxnet("velna", {"--core-num", "3"}), 2,
       "^ERROR: --core-num 3 is not available: a model runs on 1 core, or on 2 on the first generation\n$"},
      {"two cores on doraq", Mxnet("doraq", {"--core-num", "2"}), 1,
       "^unsupported model: --core-num 2 is not supported on doraq, which runs a model on one core\n$"},
      {"two cores on doraq-e", Mxnet("doraq-e", {"--core-num", "2"}), 1,
       "^unsupported model: --core-num 2 is not supported on doraq-e, which runs a model on one core\n$"},
      {"two cores on k317", Mxnet("doraq-k317-03", {"--core-num", "2"}), 1,
       "^unsupported model: --core-num 2 is not supported on doraq-k317-03, which runs a model on one core\n$"},
      {"filter order on velna", Mxnet("velna", {"--keep-filter-order"}), 1,
       "^unsupported model: Current march not support keep filter order now.\n$"},
      {"split with two cores", Mxnet("velna2", {"--core-num", "2", "--split-by-input-dims", "?x1x?x?"}), 2,
       "^ERROR: --split-by-input-dims is not supported with --core-num 2\n$"},
      {"time per call too short", Mxnet("velna", {"--max-time-per-fc", "999.9"}), 2,
       "ERROR: max-time-per-fc must be greater or equal to 1000us\n$"},
      {"negative time per call", Mxnet("velna", {"--max-time-per-fc", "-5"}), 2,
       "ERROR: max-time-per-fc must be greater or equal to 1000us\n$"},
      {"stepwise ratio", Mxnet("velna", {"--dev-enforce-stepwise-on-tnx-percentage", "1.5"}), 2,
       "ERROR: Expected value between 0 and 1\n$"},
      {"sram size", Mxnet("doraq", {"--sram-size", "3"}), 2, "ERROR: sram-size configuration only support 2, 4, 6M\n$"},
      {"unreadable description", Mxnet("velna", {"--description", dir_ + "/none"}), 2,
       "ERROR: cannot open file \\(for reading\\): " + dir_ + "/none No such file or directory\n$"},
      {"tf output nodes for mxnet", Mxnet("velna", {"--tf-output-node-names", "a"}), 2,
       "^ERROR: --tf-output-node-names is used for framework TensorFlow only\n$"},
  };
  for (const Case& c : kCases) {
    // A user error normally ends the process, so each case is parsed in a child, whose exit status
    // and error stream are then compared.
    EXPECT_EXIT(Parse(c.args), ExitedWithCode(c.want_status), c.want_stderr) << c.name;
  }
  // The same failures under the throwing handler: each one goes through the reporting function,
  // none ends the process by itself.
  const ScopedUserErrorsAsExceptions scope;
  for (const Case& c : kCases) {
    try {
      ParseOrText(c.args);
      // This is reached only if parsing returned normally. The failure is recorded without leaving
      // the loop, so the other cases still run.
      ADD_FAILURE() << c.name << ": no user error";
    } catch (const UserError& e) {
      EXPECT_EQ(e.status(), c.want_status) << c.name;
      // The exception's text comes without the final line break that is printed on the error
      // stream, so one is added to let the same patterns match. The extended grammar is chosen
      // because death tests read their patterns that way on POSIX systems.
      EXPECT_TRUE(std::regex_search(e.text() + "\n", std::regex(c.want_stderr, std::regex::extended)))
          << c.name << ": " << e.text();
    }
  }
}

// Inputs that once crashed or hung the command line: each ends with its message.
TEST_F(CommandLineTest, OverlongArgumentsAndUnreadableFilesEndWithTheirMessage) {
  const std::string fifo = dir_ + "/no_writer.fifo";
  // A death test's fresh process runs this again and finds the pipe made.
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  // PATH_MAX characters after the directory make the path longer than the system limit however
  // short the directory name is.
  const std::string long_path = dir_ + "/" + std::string(PATH_MAX, 'a');
  // The macro has to expand to a string literal, since the path is formed by joining adjacent
  // literals. This model comes from the source tree and not from the scratch directory.
  static const char kReusedIdModel[] = QXDK_SOURCE_DIR "/qxir/tests/data/reused_object_id.qxir";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_stderr;
  };
  // The bound on a value is 4096 bytes: 4097 is refused here and exactly 4096 is accepted at the
  // end. The message repeats the option as it was typed, "-m" or "--name", without its value, and
  // shortens an overlong name with dots. /dev/zero has no end, so the reader has to stop at its
  // own size limit instead of waiting for the end of the file.
  const std::vector<Case> kCases = {
      {"26,000 digits of an integer", Mxnet("velna", {"--jobs", std::string(26000, '7')}),
       "^ERROR: argument too long: --jobs\n$"},
      {"glued value of 37,000 bytes", Mxnet("velna", {"--name=" + std::string(37000, 'n')}),
       "^ERROR: argument too long: --name\n$"},
      {"value one byte over", Mxnet("velna", {"--name", std::string(4097, 'n')}),
       "^ERROR: argument too long: --name\n$"},
      {"path over the system limit", Mxnet("velna", {"-m", long_path}), "^ERROR: argument too long: -m\n$"},
      {"glued path over the system limit", Mxnet("velna", {"--description=" + long_path}),
       "^ERROR: argument too long: --description\n$"},
      {"overlong option name", Mxnet("velna", {"--" + std::string(5000, 'x')}),
       "^ERROR: argument too long: --xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\\.\\.\\.\n$"},
      {"fifo without a writer",
       {"-f", "qxir", "-m", fifo, "-o", dir_ + "/a.qxm", "--march", "velna"},
       "^ERROR: cannot open model file \"" + fifo + "\" No process writes to this pipe\n$"},
      {"directory as model",
       {"-f", "qxir", "-m", dir_, "-o", dir_ + "/a.qxm", "--march", "velna"},
       "^ERROR: cannot open model file \"" + dir_ + "\" Is a directory\n$"},
      {"model archive that reuses its layer's object id",
       {"-f", "qxir", "-m", kReusedIdModel, "-o", dir_ + "/a.qxm", "--march", "velna"},
       "^ERROR: Deserialize qxir file " + std::string(kReusedIdModel) +
           " failed! Object id 1 cannot name a new object\n$"},
      {"endless description", Mxnet("velna", {"--description", "/dev/zero"}),
       "\nERROR: file too large \\(more than 64 MiB\\): /dev/zero\n$"},
  };
  for (const Case& c : kCases) {
    // The pipe is the delicate case: an ordinary blocking open for reading waits until a writer
    // appears, so a parser that opened it that way would leave the child hanging instead of
    // failing the comparison.
    EXPECT_EXIT(Parse(c.args), ExitedWithCode(2), c.want_stderr) << c.name;
  }
  // Values up to the bound pass on to the option checks.
  EXPECT_EQ(Parse(Mxnet("velna", {"--name", std::string(4096, 'n')})).model_name, std::string(4096, 'n'));
}

// Caffe is a recognised name, unlike "Onnx", but it ends the run through the "not implemented"
// report. EXPECT_DEATH accepts a signal or any nonzero status, so just the message is fixed here,
// with its 40 hexadecimal digits and line number left open.
TEST_F(CommandLineTest, CaffeIsNotImplemented) {
  EXPECT_DEATH(Parse(Mxnet("velna", {"-f", "Caffe"})),
               "not implemented: file=[0-9a-f]{40}:[0-9]+: qxdk3 not support caffe currently\n");
}

TEST_F(CommandLineTest, FirstFaultDecides) {
  // Both the march and the core count are wrong; the march is checked first.
  EXPECT_EXIT(Parse(Mxnet("nomarch", {"--core-num", "5"})), ExitedWithCode(2),
              "^ERROR: march 'nomarch' is not supported\n$");
}

// A successful parse in a child, so that its warnings are seen from a fresh process state.
#define EXPECT_PARSE_WARNS(args, pattern) \
  EXPECT_EXIT(                            \
      {                                   \
        Parse(args);                      \
        std::exit(0);                     \
      },                                  \
      ExitedWithCode(0), pattern)

// The default and "-j 0" thread counts are the cores the process may run on, which an affinity
// mask (a container, taskset) narrows below the machine's.
TEST_F(CommandLineTest, ThreadCountsFollowTheAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // The CPUs a process may use need not start at 0 or be adjacent. Collecting their real numbers,
  // for example 4 and 7 in a container, ensures that the narrower masks below name CPUs the
  // process is allowed to have.
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  for (const size_t n : {size_t{1}, size_t{2}}) {
    // On a machine or in a container with one usable CPU the case of two threads cannot be set up
    // and is passed over.
    if (n > cpus.size()) continue;
    // Called only inside the child processes below, so the mask of the process running the tests
    // is never changed. It keeps the first n of the allowed CPUs.
    const auto narrow = [&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
      sched_setaffinity(0, sizeof(set), &set);
    };
    const std::string count = std::to_string(n);
    EXPECT_EXIT(
        {
          narrow();
          Parse(Mxnet("velna"));
          std::exit(0);
        },
        ExitedWithCode(0),
        "INFO: \"-j\" or \"--jobs\" is not specified, launch " + count + " threads for optimization\n")
        << n;
    // "-j 0" goes through another branch with another message, but has to arrive at the same count
    // as the default does under this mask.
    EXPECT_EXIT(
        {
          narrow();
          Parse(Mxnet("velna", {"-j", "0"}));
          std::exit(0);
        },
        ExitedWithCode(0), "use all available cpu threads \\(" + count + "\\) for optimization\n")
        << n;
  }
}

// The last value of a repeated option wins, and a name is reported once however often it occurs:
// --march appears three times here, counting the helper's own, and gives one warning.
TEST_F(CommandLineTest, RepeatedOptionsWarnOncePerName) {
  const std::vector<std::string> args = Mxnet("velna", {"-s", "1x8x8x3", "--march", "velna2", "--march", "VELNA", "-s",
                                                        "1x2x2x1", "--time", "--time", "--rle", "--rle"});
  const CompilerCommandLine r = Parse(args);
  EXPECT_EQ(r.march, kMarchQ7);
  // The later shape replaces the earlier one and is not appended as a second input. Several inputs
  // are given in one option, separated by commas.
  EXPECT_EQ(r.input_shapes, (std::vector<std::vector<int32_t>>{{1, 2, 2, 1}}));
  // A short option is reported under its long name, so "-s" appears as --shape. A switch such as
  // --rle is shown with the value true, while --time has no value in its warning. The final $
  // rules out further lines.
  EXPECT_PARSE_WARNS(args,
                     "INFO: .*\n"
                     "WARNING: specify --march multi times, use \"march=VELNA\"\n"
                     "WARNING: specify --shape multi times, use \"shape=1x2x2x1\"\n"
                     "WARNING: specify --time multi times\n"
                     "WARNING: specify --rle multi times, use \"rle=true\"\n$");
}

TEST_F(CommandLineTest, NotesAndDeprecationWarnings) {
  // The variable and --dev-single-conv ask for the same thing, and each is expected to print its
  // own note, the one for the environment first.
  setenv("QXDK_CC_SINGLE_CONV", "1", 1);
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL and hold just "a".
  const std::string nul_description = MakeFile("desc.bin", std::string("a\0b", 3));
  EXPECT_PARSE_WARNS(Mxnet("velna", {"--dev-single-conv", "-j", "4", "--input-native-tensor", "--output-native-tensor",
                                     "--description", nul_description}),
                     "INFO: launch 4 threads for optimization\n"
                     "WARNING: --input-native-tensor has been deprecated. Use \"--input-layout NHWC\" instead\n"
                     "WARNING: --output-native-tensor has been deprecated. Use \"--output-layout NHWC\" instead\n"
                     "WARNING: '\\\\0' exists in model description file " +
                         nul_description +
                         "\n"
                         "INFO: Only enable one conv module in TNX \\(Set by environment variable\\)\n"
                         "INFO: Only enable one conv module in TNX \\(Set by commandline argument\\)\n$");
  // The variable alone is enough to turn the setting on, with no option on the command line.
  EXPECT_EQ(Parse(Mxnet("velna")).single_conv, 1);
  // The environment belongs to the whole process, so the variable has to be removed before other
  // tests parse. The 0 expected next also shows that it is read at each parse and not remembered.
  unsetenv("QXDK_CC_SINGLE_CONV");
  EXPECT_EQ(Parse(Mxnet("velna")).single_conv, 0);
}

TEST_F(CommandLineTest, ArgsJsonGivesOriginFilesForTensorflowAndQxir) {
  const std::string pb = MakeFile("net.pb");
  const std::string origin = MakeFile("origin.onnx", "123456789");
  // The path goes into the JSON text unescaped, so this needs a scratch path without quotes or
  // backslashes.
  const std::string json = "{\"origin-model-file-name\": \"" + origin + "\", \"origin-cmd-option-str\": \"-x 1\"}";
  const CompilerCommandLine r = Parse(
      {"-f", "tensorflow", "-m", pb, "-s", "1x2x2x1", "-o", dir_ + "/n.qxm", "--march", "doraq", "--args_json_", json});
  EXPECT_EQ(r.framework, kFrameworkTensorflow);
  EXPECT_EQ(r.origin_model_file, origin);
  // This is the well-known CRC-32 check value of "123456789", the contents of the origin file. The
  // model file holds "x", so a checksum taken over the wrong file would differ.
  EXPECT_EQ(r.origin_model_crc, 0xCBF43926u);
  EXPECT_EQ(r.origin_cmd, "-x 1");
  EXPECT_NE(r.args_json.find("origin-cmd-option-str"), std::string::npos);

  // Without the JSON members the command itself is recorded, less the JSON argument.
  const CompilerCommandLine plain =
      Parse({"-f", "tf", "-m", pb, "--args_json_", "[1]", "-s", "1x2x2x1", "-o", dir_ + "/n.qxm", "--march", "doraq"});
  EXPECT_EQ(plain.origin_model_file, pb);
  // The JSON option and its value are left out although they stand in the middle of the words; the
  // words around them keep their order.
  EXPECT_EQ(plain.origin_cmd, "-f tf -m " + pb + " -s 1x2x2x1 -o " + dir_ + "/n.qxm --march doraq");
  EXPECT_EQ(plain.args_json, "[1]");
}

TEST_F(CommandLineTest, ArgsJsonErrors) {
  const std::string pb = MakeFile("net.pb");
  // The list ends with the option name, so the JSON text appended for each case becomes its value.
  const std::vector<std::string> base = {"-f",      "tf",    "-m",          pb, "-s", "1x2x2x1", "-o", dir_ + "/n.qxm",
                                         "--march", "doraq", "--args_json_"};
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  // The malformed text is five characters long, so the parser finds the end of input at column 6.
  // Its pattern starts with ^, as this error comes before other output, while a member of the
  // wrong kind is reported after at least one earlier line. Neither message has the "ERROR: "
  // prefix.
  const Case kCases[] = {
      {"malformed text", "{\"a\":", "^\\[json.exception.parse_error.101\\] parse error at line 1, column 6.*\n$"},
      {"member of the wrong kind", "{\"origin-model-file-name\": 3}",
       "\n\\[json.exception.type_error.302\\] .*string.*\n$"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = base;
    args.push_back(c.json);
    EXPECT_EXIT(Parse(args), ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CommandLineTest, VminWorkaroundIsOffUnlessAsked) {
  EXPECT_EQ(Parse(Mxnet("velna2", {})).vmin_workaround, 0);
  EXPECT_EQ(Parse(Mxnet("velna2", {"--vmin-workaround"})).vmin_workaround, 1);
  const std::string optional = HelpOutput({"-h", "optional"});
  // The comparison includes the indentation and the spaces left before each line break, so
  // rewording the help or changing its wrap width means changing this text.
  EXPECT_NE(optional.find("      --vmin-workaround         Pad risky instruction sequences with dummy \n"
                          "                                work against low-voltage faults (velna2 \n"
                          "                                only)\n"),
            std::string::npos)
      << optional;
}

}  // namespace
}  // namespace qxdk
