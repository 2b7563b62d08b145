// The runners' command line, each argument vector parsed in a child process: its exit status, what
// it wrote, and the options record it left (printed by the child when parsing returned).
#include "tools/runner/runner_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Joins the values with commas inside brackets and puts the separator before each value but the
// first, so {3, 1} reads "[3,1]" and an empty vector reads "[]". Describe nests it for the input
// groups, which gives "[[a.bin,b.bin],[c.bin]]".
template <typename T>
std::string List(const std::vector<T>& values) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << ']';
  return out.str();
}

// The record's fields that parsing sets, on one line.
std::string Describe(const cmdOptions& o) {
  // The order and spelling of the fields here are the contract of the expected strings in the
  // tables below: they are compared whole, so a field added, moved or renamed has to change in
  // kTail and in each literal that spells the record out.
  std::ostringstream out;
  // The path fields are C strings that may be null. Streaming a null char pointer is undefined, so
  // an unset one is printed as "-".
  out << "out=" << (o.outputPath ? o.outputPath : "-") << " qxm=" << (o.qxmFile ? o.qxmFile : "-")
      << " random=" << o.randomInput << " inputs=[";
  for (size_t i = 0; i < o.inputFiles.size(); ++i) out << (i ? "," : "") << List(o.inputFiles[i]);
  // The flags run together as ten digits in the order streamed here, starting with
  // checkConsistency and ending with disableDriverFcTime. "1111010001" therefore means the first
  // four, emptyEveryOtherInput and disableDriverFcTime are set, and the other four are not.
  out << "] names=" << List(o.modelNames) << " masks=" << List(o.coreMasks) << " sizes=" << List(o.yuvImgSizes)
      << " coords=" << List(o.yuvRoiCoords) << " roi=" << List(o.yuvRoiSizes) << " strides=" << List(o.yuvStrides)
      << " strideGiven=" << o.yuvStrideGiven << " ds=" << List(o.pyramidDsFactors)
      << " camio=" << (o.camioConfig ? o.camioConfig : "-") << " t=" << o.devTimes << " y=" << o.devFcTimes
      << " flags=" << o.checkConsistency << o.keepGoing << o.noDumpOutput << o.rebootTnx << o.devCheckConsistency
      << o.emptyEveryOtherInput << o.locateVminFailInst << o.zeroMalloc << o.disableMemPool << o.disableDriverFcTime
      << " maxFc=" << o.maxFcTime << " timeout=" << o.fcTimeoutThreshold << " delay=" << o.fcSubmitDelayUs
      << " memory=" << o.memorySize << "\n";
  return out.str();
}

// The record's fields after the core masks when parsing changed none of them, and the whole record
// from the input files on when the case changes nothing else.
const std::string kTail =
    " sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 flags=0000000000 maxFc=9999 "
    "timeout=2000 delay=0 memory=1073741824\n";
// Built from kTail, which has to stay above it: namespace-scope objects of one source file that
// need run-time construction are initialized in the order of their definitions. The mask list is
// not empty by default: it holds one -1 when no model is named, and one per name otherwise, as in
// the case with names m1 and m2.
const std::string kDefaults = "inputs=[] names=[] masks=[-1]" + kTail;

// Each case is judged from outside: Parse runs the parser in a child and the tests compare the
// exit status and the text it wrote. An expected record line proves that parsing returned, because
// the child prints it after the parser.
class RunnerOptionsTest : public ::testing::Test {
 protected:
  // Parsing looks at whether the named files exist and at the model's suffix. The one byte "x" is
  // enough even for m.qxm, since the accepted cases never need a real packed model.
  void SetUp() override {
    for (const char* name : {"a.bin", "b.bin", "c.bin", "m.qxm"}) WriteTestFile(dir_.File(name), "x");
  }

  // Parses `args` (after the program name) in a child working in the fixture's directory; main's
  // general error path is stood in for by printing an escaping exception's text and status 255.
  ChildResult Parse(const std::vector<std::string>& args) {
    // The parser ends the process on a refusal, so it has to run in a child or it would take the
    // test program with it. getopt_long also keeps its scan position in process-wide variables,
    // and what one case does to them stays in its child.
    return RunInChild([&] {
      // The change of directory lets the cases use bare names such as a.bin, and it stays in the
      // child. Status 100 appears in none of the expected results, so a failed set-up cannot pass
      // for a parser refusal.
      if (chdir(dir_.path().c_str()) != 0) _exit(100);
      // The first word is the program name that getopt_long puts in front of its own messages, so
      // UsageText expects lines starting with "qxdk-model-verifier:".
      std::vector<std::string> words = {"qxdk-model-verifier"};
      words.insert(words.end(), args.begin(), args.end());
      // The pointers refer to the characters held in words, so they are taken after the last
      // insertion: growing the vector later could move the strings. They are non-const because
      // getopt_long takes a writable argument array and may reorder it.
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      // An argument vector ends with a null pointer that is not part of the count, which is why
      // the call below passes the size of words and not that of argv.
      argv.push_back(nullptr);
      cmdOptions options;
      try {
        parseCmdOptions(options, static_cast<int>(words.size()), argv.data());
      } catch (const std::exception& e) {
        // One case that arrives here is "-f m": taking the last four characters of a one-character
        // name asks for position 1 - 4, which wraps to 18446744073709551613 in 64 bits, and the
        // standard library's out-of-range text is what the table expects.
        std::cerr << e.what() << "\n";
        // std::exit, unlike _exit, flushes the standard streams, so text printed before the
        // exception is not lost from the captured output.
        std::exit(255);
      }
      // Reached when parsing returned. Warnings come out before this line, so an accepted case may
      // expect several lines with the record last.
      std::cout << Describe(options);
    });
  }

  ScopedTempDir dir_;
};

// Accepted command lines come first in the table, then the refusals with their statuses. The
// output is compared in full, so a changed word, a missing line break or an extra warning fails
// the case.
TEST_F(RunnerOptionsTest, ArgumentVectors) {
  // The start of the record for the common accepted command line: the output directory defaults to
  // "./", and random input needs no file or model name. It ends just where kDefaults begins.
  const std::string rnd = "out=./ qxm=m.qxm random=1 ";
  // List options record flat pairs: "-s 720x1280,360x640" gives sizes 720,1280,360,640, and with
  // no -q the strides become the widths 1280,640 while strideGiven stays 0. An empty item keeps
  // its place as a pair of -1, so "-z ,5x6" gives -1,-1,5,6. Without that, the second size would
  // move to the first image.
  const struct Case {
    const char* name;
    // Several cases rest on how words are split. Repeated -i options add groups just as a colon
    // does, and repeated -p options append to one list. A trailing comma in -i makes an empty file
    // name, which is then looked up and refused.
    std::vector<std::string> args;
    // For -t and -y, 19 means the text could not be converted and 20 that the number is not
    // allowed. 2147483648 is one past the largest 32-bit int, so it gives 19. Zero is accepted for
    // -t but gives 20 for -y. The bare "stoi" in the messages is the text of the library's
    // exception.
    int status;
    std::string output;  // everything written, or for status 0 what follows the lines of `prefix`
  } kCases[] = {
      {"random input with a packed model alone", {"--random-input", "-f", "m.qxm"}, 0, rnd + kDefaults},
      {"an unambiguous long-option prefix", {"--rand", "--qxm=m.qxm"}, 0, rnd + kDefaults},
      {"arguments that are not options are ignored",
       {"stray", "--random-input", "x", "-f", "m.qxm", "y"},
       0,
       rnd + kDefaults},
      {"groups of two models",
       {"-i", "a.bin,b.bin:c.bin", "-n", "m1,m2", "-f", "m.qxm"},
       0,
       "out=./ qxm=m.qxm random=0 inputs=[[a.bin,b.bin],[c.bin]] names=[m1,m2] masks=[-1,-1] sizes=[] coords=[] "
       "roi=[] strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 "
       "memory=1073741824\n"},
      {"two -i options group like one with a colon",
       {"-i", "a.bin", "-i", "c.bin", "-n", "m1,m2", "-f", "m.qxm", "-c", "3,1"},
       0,
       "out=./ qxm=m.qxm random=0 inputs=[[a.bin],[c.bin]] names=[m1,m2] masks=[3,1] sizes=[] coords=[] roi=[] "
       "strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 "
       "memory=1073741824\n"},
      {"one model name makes a file input valid",
       {"-i", "a.bin", "-f", "m.qxm", "-n", "net"},
       0,
       "out=./ qxm=m.qxm random=0 inputs=[[a.bin]] names=[net] masks=[-1]" + kTail},
      {"strides default to the image widths",
       {"--random-input", "-f", "m.qxm", "-s", "720x1280,360x640", "-d", "1x2", "-z", ",5x6"},
       0,
       rnd + "inputs=[] names=[] masks=[-1] sizes=[720,1280,360,640] coords=[1,2] roi=[-1,-1,5,6] strides=[1280,640] "
             "strideGiven=0 ds=[] camio=- t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 "
             "memory=1073741824\n"},
      {"an image size of one comma is two empty pairs",
       {"--random-input", "-f", "m.qxm", "-s", ","},
       0,
       rnd + "inputs=[] names=[] masks=[-1] sizes=[-1,-1,-1,-1] coords=[] roi=[] strides=[-1,-1] strideGiven=0 ds=[] "
             "camio=- t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"a stride that is not a number warns and parsing goes on",
       {"--random-input", "-q", "abc", "-f", "m.qxm", "-q", "96"},
       0,
       "Invalid yuv stride abc\n" + rnd +
           "inputs=[] names=[] masks=[-1] sizes=[] coords=[] roi=[] strides=[96] strideGiven=1 ds=[] camio=- t=1 "
           "y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"pyramid factors print the first of the whole list",
       {"--random-input", "-f", "m.qxm", "-p", "4", "-p", "8,2", "-v", "cam.cfg"},
       0,
       "pym ds factor arg string = 4\npyramid ds factor = 4\npym ds factor arg string = 8,2\npyramid ds factor = 4\n" +
           rnd +
           "inputs=[] names=[] masks=[-1] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[4,8,2] camio=cam.cfg "
           "t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"numbers and flags",
       {"--random-input",
        "-f",
        "m.qxm",
        "-t",
        "0",
        "-y",
        " +7",
        "-b",
        "-k",
        "-u",
        "-m",
        "--dev-empty-every-other-input",
        "--dev-disable-driver-fc-time",
        "--dev-max-fc-time",
        "-5",
        "--dev-fc-timeout-threshold",
        "30",
        "--dev-fc-submit-delay-us",
        "4294967297",
        "--dev-locate-problematic-insts",
        "--dev-locate-temp-dir",
        "d",
        "-a",
        "p",
        "-c",
        "2"},
       0,
       rnd + "inputs=[] names=[] masks=[2] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[] camio=- t=0 y=7 "
             "flags=1111010001 maxFc=-5 timeout=30 delay=1 memory=1073741824\n"},
      {"consistency check with core mask 1",
       {"--random-input", "-f", "m.qxm", "--dev-check-consistency", "-c", "1", "--dev-locate-vmin-fail-inst"},
       0,
       "WARNING: Use --dev-check-consistency without --dev-zero-sram. Check may not be reliable\n"
       "WARNING: Use --dev-check-consistency without --dev-zero-malloc. Check may not be reliable\n"
       "WARNING: Use --dev-check-consistency without --dev-disable-mem-pool. Check may not be reliable\n" +
           rnd +
           "inputs=[] names=[] masks=[1] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 "
           "flags=0000101000 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"consistency check with every setting it asks for",
       {"--random-input", "-f", "m.qxm", "--dev-check-consistency", "-c", "2", "--dev-zero-malloc",
        "--dev-disable-mem-pool"},
       0,
       "WARNING: Use --dev-check-consistency without --dev-zero-sram. Check may not be reliable\n" + rnd +
           "inputs=[] names=[] masks=[2] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 "
           "flags=0000100110 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"consistency check without a core mask",
       {"--random-input", "-f", "m.qxm", "--dev-check-consistency", "--dev-zero-malloc", "--dev-disable-mem-pool"},
       0,
       "WARNING: Use --dev-check-consistency without --dev-zero-sram. Check may not be reliable\n"
       "WARNING: Use --dev-check-consistency without specifying core mask. Check may not be reliable\n" +
           rnd +
           "inputs=[] names=[] masks=[-1] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 ds=[] camio=- t=1 y=1 "
           "flags=0000100110 maxFc=9999 timeout=2000 delay=0 memory=1073741824\n"},
      {"-y 0",
       {"--random-input", "-f", "m.qxm", "-y", "0"},
       20,
       "Illegal argument to -y/--dev-fc-times 0 Non positive value is not allowed\n"},
      {"-y not a number", {"-y", "z"}, 19, "Illegal argument to -y/--dev-fc-times z stoi\n"},
      {"-t negative", {"-t", "-1"}, 20, "Illegal argument to -t/--dev-times -1 Negative value is not allowed\n"},
      {"-t past 32 bits", {"-t", "2147483648"}, 19, "Illegal argument to -t/--dev-times 2147483648 stoi\n"},
      {"core mask 4", {"-c", "4"}, 15, "Illegal core mask. core mask must be in range [1,4].\n"},
      {"core mask 0 after a good one", {"-c", "1,0"}, 15, "Illegal core mask. core mask must be in range [1,4].\n"},
      {"a file input without -n",
       {"-f", "m.qxm", "-i", "a.bin"},
       23,
       "input files are given, but no model name: name the model they feed with -n (--model-name); the inputs of "
       "several models are separated by colon ':', their names by comma\n"},
      {"two input groups, one model name",
       {"-f", "m.qxm", "-i", "a.bin:a.bin", "-n", "m1"},
       23,
       "Model inputs does not match number of models. Please separate inputs filenames by colon ':' for different "
       "models"},
      {"two core masks, one model",
       {"--random-input", "-f", "m.qxm", "-n", "m1", "-c", "1,2"},
       24,
       "Number of core masks does not match number of models. You should separate core masks by comma"},
      {"one core mask, two models",
       {"--random-input", "-f", "m.qxm", "-n", "m1,m2", "-c", "1"},
       24,
       "Number of core masks does not match number of models. You should separate core masks by comma"},
      {"a trailing comma",
       {"-i", "a.bin,"},
       9,
       "Cannot open file  No such file or directory\ninput file does not exist!\n"},
      {"a missing input file",
       {"-i", "a.bin:nope.bin"},
       9,
       "Cannot open file nope.bin No such file or directory\ninput file nope.bindoes not exist!\n"},
      {"an image size without x", {"-s", "720"}, 255, "Illegal yuv image size. coordinate must be in format [HxW].\n"},
      {"a region coordinate without x",
       {"-d", "1X2"},
       255,
       "Illegal yuv ROI coordinate. coordinate must be in format [HxW].\n"},
      {"a region size without x",
       {"-z", "12"},
       255,
       "Illegal yuv ROI coordinate. coordinate must be in format [HxW].\n"},
      {"max fc time not a number", {"--dev-max-fc-time", "q"}, 255, "Illegal argument to --dev-max-fc-time q stoi\n"},
      {"time-out threshold not a number",
       {"--dev-fc-timeout-threshold", ""},
       255,
       "Illegal argument to --dev-fc-timeout-threshold  stoi\n"},
      {"submit delay not a number",
       {"--dev-fc-submit-delay-us", "u"},
       255,
       "Illegal argument to --dev-fc-submit-delay-us u stoul\n"},
      {"a one-character packed-model name",
       {"-f", "m"},
       255,
       "basic_string::substr: __pos (which is 18446744073709551613) > this->size() (which is 1)\n"},
      {"a packed-model name without .qxm", {"-f", "m.bin"}, 12, "qxm file name must end with .qxm\n"},
      {"a missing packed model",
       {"-f", "n.qxm"},
       13,
       "Cannot open file n.qxm No such file or directory\nqxm does not exist.\n"},
      {"a missing output directory",
       {"-o", "nowhere"},
       14,
       "Directory [ nowhere] does not exist.\noutput path does not exist.\n"},
      {"an output path that is a file",
       {"-o", "a.bin"},
       14,
       "Directory [ a.bin] does not exist.\noutput path does not exist.\n"},
      {"no input at all", {"-f", "m.qxm"}, 22, "model input is not provided!\n"},
      {"no packed model", {"--random-input"}, 25, "qxm is not provided!\n"},
      {"no packed model with files", {"-i", "a.bin", "-n", "m"}, 25, "qxm is not provided!\n"},
      {"vmin location without the consistency check",
       {"--random-input", "-f", "m.qxm", "--dev-locate-vmin-fail-inst"},
       28,
       "--locate-vmin-fail-inst requires --dev-check-consistency\n"},
      // The first failing option ends the parse: the later bad one is not looked at.
      {"the first failure wins", {"-c", "9", "-t", "x"}, 15, "Illegal core mask. core mask must be in range [1,4].\n"},
  };
  // The checks do not stop the test, so one failing row does not hide the rows after it. The case
  // name identifies the row in the failure text.
  for (const Case& c : kCases) {
    const ChildResult r = Parse(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

#ifdef QXDK_TEST_HOST_BUILD
// --memory, which only the host twin has: MiB of simulated device memory.
TEST_F(RunnerOptionsTest, MemoryOfTheHostTwin) {
  // The value is given in MiB and recorded in bytes: 2 becomes 2 * 1048576 = 2097152, and the
  // default of 1073741824 is 1024 MiB. The last row is the first value that does not fit:
  // 17592186044416 is 2^44, and times 2^20 that is 2^64.
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } kCases[] = {
      {{"--random-input", "-f", "m.qxm", "--memory", "2"},
       0,
       "out=./ qxm=m.qxm random=1 inputs=[] names=[] masks=[-1] sizes=[] coords=[] roi=[] strides=[] strideGiven=0 "
       "ds=[] camio=- t=1 y=1 flags=0000000000 maxFc=9999 timeout=2000 delay=0 memory=2097152\n"},
      {{"--memory", "lots"}, 19, "Illegal argument to --memory lots stoull\n"},
      {{"--memory", "0"}, 20, "Illegal argument to --memory 0 Must be positive\n"},
      // A byte count past 64 bits is refused, not wrapped to a small memory.
      {{"--memory", "17592186044416"}, 19, "Illegal argument to --memory 17592186044416 stoull\n"},
  };
  for (const Case& c : kCases) {
    // These rows have no name, so the last argument, which is the memory value, labels a failure.
    const ChildResult r = Parse(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back() << "\n" << r.output;
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
}
#endif

// Checks the text by its start, a sample of whole lines, its line count and its last line, then
// checks which command lines print it.
TEST_F(RunnerOptionsTest, UsageText) {
  const std::string usage = usageText();
#ifdef QXDK_TEST_HOST_BUILD
  // The host twin's table: --memory first, then the forty options every runner has.
  const std::string memory_line = "--memory ... \tMemory size (unit: MiB) usable by Tnx in simulator. Default is 1GB\n";
  // Must follow the option table: adding or removing an option changes the number of lines that
  // the count below expects.
  const int options = 41;
#else
  // Left empty so that the comparison of the start of the text can be written once for both
  // builds.
  const std::string memory_line;
  const int options = 40;
#endif
  // The text is cut just before "--output-path", which is why the expected string ends with that
  // option's short form "-o/". If the option were gone, find would return npos, the whole text
  // would be compared and the check would fail.
  EXPECT_EQ(usage.substr(0, usage.find("--output-path")),
            "QXDK TNX Simulator. Lite version.\nUsage:\n" + memory_line +
                "--random-input\tUse random input instead of input from file\n-o/");
  // Each sample begins and ends with a line break, so it matches a complete line and not a part of
  // a longer one.
  for (const char* line : {"\n-f/--qxm ... \tqxm containing model to simulate\n",
                           "\n-b/--check-consistency\tCheck if the output is stable across different runs\n",
                           "\n--dev-max-fc-time ... \t[DEV] The maximum time to wait for funccall to complete\n",
                           "\n-x/--dev-clear-tnx-ddr\t[DEV] Zero out tnx ddr before running model\n",
                           "\n-h/--help\tShow help message and quit\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  // Two heading lines plus one line per option: 43 line breaks in the host build, 42 otherwise. An
  // option whose description broke over two lines would fail here.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 2 + options);
  const std::string last = "\n-h/--help\tShow help message and quit\n";
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);

  // Help asked for ends with status 0, and the other rows print the same text with status 1. In
  // the first row -h is met before the bad core mask, so the result is not 15. Rows with an empty
  // third field are options getopt_long recognizes, so it writes no complaint of its own before
  // the usage text.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string before;  // what getopt_long writes first, in the platform's words
  } kUsageCases[] = {
      {{"-h", "-c", "9"}, 0, ""},
      {{"-x"}, 1, ""},
      {{"--dev-dump-sram", "sram.bin"}, 1, ""},
      {{"--dev-start-since-fc-inst-index=1,2"}, 1, ""},
      {{"--no-such-option"}, 1, "qxdk-model-verifier: unrecognized option '--no-such-option'\n"},
      {{"-f"}, 1, "qxdk-model-verifier: option requires an argument -- 'f'\n"},
#ifndef QXDK_TEST_HOST_BUILD
      {{"--memory", "2"}, 1, "qxdk-model-verifier: unrecognized option '--memory'\n"},
#endif
  };
  for (const auto& c : kUsageCases) {
    const ChildResult r = Parse(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    // The two parts are compared as one string, so the library's complaint has to come first and
    // nothing may follow the usage text.
    EXPECT_EQ(r.output, c.before + usage) << c.args[0];
  }
}

// The exit function is the one way out: a replacement that throws takes every exit.
TEST_F(RunnerOptionsTest, ReplaceableExit) {
  // Carries the status out of the parser. It does not derive from std::exception, so a handler for
  // that type on the way would not catch it.
  struct Exited {
    int status;
  };
  // The exit function is shared by the whole process. The previous one is kept so that tests
  // running later in the same program get it back.
  const runnerExitFunction previous = setRunnerExitFunction([](int status) { throw Exited{status}; });
  cmdOptions options;
  // Named strings give the parser writable storage that lives until the end of the test.
  std::string word0 = "runner", word1 = "-c", word2 = "7";
  char* argv[] = {word0.data(), word1.data(), word2.data(), nullptr};
  // Keeps the refusal message out of the test log. Its wording is already checked in the core mask
  // cases of ArgumentVectors, so the captured text is dropped.
  testing::internal::CaptureStderr();
  // Starts at a value no refusal uses, so a parse that returned without calling the exit function
  // would fail the comparison with 15.
  int status = -1;
  try {
    // Runs in the test process itself, unlike Parse: the exception brings control back here where
    // the ordinary exit would end the program. The count 3 leaves out the closing null pointer.
    parseCmdOptions(options, 3, argv);
  } catch (const Exited& e) {
    status = e.status;
  }
  testing::internal::GetCapturedStderr();
  // Mask 7 is refused with the same status as masks 4, 0 and 9 in ArgumentVectors, which shows
  // that the replacement receives the status the process would have ended with.
  EXPECT_EQ(status, 15);
  setRunnerExitFunction(previous);
}

}  // namespace
}  // namespace qxdk
