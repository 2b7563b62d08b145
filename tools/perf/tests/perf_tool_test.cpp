// Tests of qxdk-perf over small packed models: the command line's refusals, the report files and
// their names, the summary line, and a model name that must stay text on the page.
#include "tools/perf/perf_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "qxm/qxm_image.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/perf/model_analysis.h"
#include "tools/perf/perf_report.h"

namespace qxdk {
namespace {

// A velna2 model of one function call over a short load stream.
packed_test::Model SmallModel(const std::string& name) {
  packed_test::Model m;
  m.name = name;
  m.inst = packed_test::FirstGenerationStream(1, {0});
  // The call starts at 0 and takes in the whole stream: its second value is the stream's length in
  // units of 8 bytes.
  m.calls = {packed_test::Call{0, static_cast<uint32_t>(m.inst.size() / 8)}};
  return m;
}

// The file name is fixed, so a second call with the same folder replaces the first file and
// returns the same path. A test that needs both files must finish with the first before it writes
// the second.
std::string WriteModels(const ScopedTempDir& dir, const std::vector<packed_test::Model>& models) {
  const std::vector<uint8_t> file = packed_test::MakeFile(models);
  const std::string path = dir.File("m.qxm");
  WriteTestFile(path, std::string(file.begin(), file.end()));
  return path;
}

// The arguments are taken by value because argv needs writable pointers into strings that live as
// long as the call. Running in a child lets a test see the exit code and the printed text even
// when the tool ends the process itself.
ChildResult RunTool(std::vector<std::string> args) {
  return RunInChild([&args] {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // std::exit flushes the standard streams, so text the tool has only buffered still reaches the
    // captured output.
    std::exit(RunPerfTool(static_cast<int>(argv.size()), argv.data()));
  });
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// not as an error, so a missing report shows up as failed content checks.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PerfTool, OutputBaseKeepsReportsInTheFolder) {
  // A slash in the model name becomes a dot, so the name can neither open a subfolder nor climb
  // out of the folder: "../x" turns into "...x". A folder that already ends in a slash gets no
  // second one, and an empty folder gives a bare file name with no slash in front.
  const struct {
    const char* dir;
    const char* name;
    const char* base;
  } cases[] = {{"out", "net/a", "out/net.a"},
               {"out/", "net/a", "out/net.a"},
               {"", "net/a", "net.a"},
               {"out", "../x", "out/...x"}};
  for (const auto& c : cases) EXPECT_EQ(MakeOutputBase(c.dir, c.name), c.base) << c.dir << " " << c.name;
}

TEST(PerfTool, CommandLineRefusals) {
  ScopedTempDir dir;
  // With no arguments the tool prints its help and succeeds. The help leaves out
  // --internal-detail, although the option is accepted, as the report test below relies on.
  const ChildResult none = RunTool({"qxdk-perf"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.output.find("--output-dir"), std::string::npos);
  EXPECT_EQ(none.output.find("--internal-detail"), std::string::npos);

  const ChildResult two = RunTool({"qxdk-perf", "a.qxm", "b.qxm"});
  EXPECT_EQ(two.exit_code, 2);
  // rfind with start position 0 can only match at the very beginning, so this is a prefix test;
  // whatever the tool prints after the message is left open.
  EXPECT_EQ(two.output.rfind("ERROR: more than one binary file provided, only one is acceptable. You provide: "
                             "\"a.qxm\" \"b.qxm\" \n",
                             0),
            0u)
      << two.output;

  // The option takes "x" as its value, so no argument is left over as the input file.
  const ChildResult no_file = RunTool({"qxdk-perf", "-o", "x"});
  EXPECT_EQ(no_file.exit_code, 2);
  EXPECT_EQ(no_file.output.rfind("ERROR: no binary file, please provide one\n", 0), 0u) << no_file.output;

  // The compile driver accepts doraq as a march, but this option does not. Exit code 2 is shared
  // by all the refusals here, so the text has to show that the march was the cause.
  const ChildResult march = RunTool({"qxdk-perf", "--march", "doraq", "a.qxm"});
  EXPECT_EQ(march.exit_code, 2);
  EXPECT_NE(march.output.find("march"), std::string::npos);

  const std::string text = dir.File("t.qxm");
  WriteTestFile(text, "not a packed model at all");
  const ChildResult unknown = RunTool({"qxdk-perf", text});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.output.find(text + " is specified as qxm, but it seems not"), std::string::npos) << unknown.output;

  const std::string graph = dir.File("g.json");
  // The leading newline and the space after the brace make sure that JSON is still recognized when
  // white space surrounds its first characters.
  WriteTestFile(graph, "\n{ \"nodes\" : [ ] }");
  const ChildResult json = RunTool({"qxdk-perf", graph});
  EXPECT_EQ(json.exit_code, 2);
  // The whole output is compared, so nothing may follow this message, unlike the prefix tests
  // above.
  EXPECT_EQ(json.output, "ERROR: " + graph + " is specified as qxm, but it seems to be json\n");

  // A packed-model magic with a march outside the five is refused like one without a march.
  std::vector<uint8_t> file = packed_test::MakeFile({SmallModel("net")});
  // Bytes 1 to 3 of the file hold the march. Changing the first of them leaves the rest of the
  // magic intact, so the file still counts as a packed model.
  file[1] = 'Z';
  const std::string odd = dir.File("odd.qxm");
  WriteTestFile(odd, std::string(file.begin(), file.end()));
  const ChildResult odd_march = RunTool({"qxdk-perf", odd});
  EXPECT_EQ(odd_march.exit_code, 2);
  EXPECT_EQ(odd_march.output.rfind("unrecognized MARCH, use --march to specify\n\n", 0), 0u) << odd_march.output;
  // A packed model without a march, and one of each march the tool knows.
  const struct {
    // Each march must be exactly three characters, because three bytes are copied into the magic;
    // the short "Q7 " is filled up with a space.
    const char* march;
    int exit_code;
  } marches[] = {{"???", 2}, {"Q7 ", 0}, {"Q7A", 0}, {"V31", 0}, {"V3E", 0}, {"V3S", 0}};
  for (const auto& m : marches) {
    // All three bytes are overwritten on every round, so neither the 'Z' from above nor the march
    // of the previous round remains.
    std::memcpy(file.data() + 1, m.march, 3);
    WriteTestFile(odd, std::string(file.begin(), file.end()));
    const ChildResult run = RunTool({"qxdk-perf", odd, "-o", dir.path()});
    EXPECT_EQ(run.exit_code, m.exit_code) << m.march << ": " << run.output;
    // Two truth values are compared: the message must stand at the start when 2 is expected and
    // must not stand there when 0 is.
    EXPECT_EQ(run.output.rfind("unrecognized MARCH, use --march to specify\n\n", 0) == 0, m.exit_code == 2)
        << m.march << ": " << run.output;
  }
}

TEST(PerfTool, EstimatesEveryModelIntoItsReports) {
  ScopedTempDir dir;
  const std::string path = WriteModels(dir, {SmallModel("net/a"), SmallModel("b")});
  const std::string out = dir.File("out");
  // The folder has to exist before the run, since writing reports into a missing folder ends with
  // exit code 2.
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // The option is given twice on purpose: the last value wins, and the warning names that value
  // once.
  const ChildResult run = RunTool({"qxdk-perf", path, "--output-dir", "res", "--output-dir", out, "--internal-detail"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(CountOccurrences(run.output, "WARNING: specify --output-dir multi times, use \"output-dir=" + out + "\"\n"),
            1);
  const size_t first = run.output.find("  FPS=");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(run.output.find(" us, DDR = ", first), std::string::npos);
  // Reports are announced in the order of the models in the file, net/a before b, each with the
  // slash in its name already replaced.
  EXPECT_LT(run.output.find("   (see " + out + "/net.a.html)\n"), run.output.find("   (see " + out + "/b.html)\n"));

  const nlohmann::json report = nlohmann::json::parse(ReadText(out + "/net.a.json"));
  EXPECT_EQ(report["summary"]["model name"], "net/a");
  EXPECT_EQ(report["summary"]["TNX march"], "VELNA2");
  // Row 0 of the table is not an input; the first input's row is row 1, and its first column is
  // the feature's name.
  EXPECT_EQ(report["summary"]["input features"][1][0], "in");
  const std::string json_text = ReadText(out + "/net.a.json");
  // These 18 characters fix the layout of the JSON text: one brace, a line break, an indent of
  // four spaces, then the key with a space after its colon.
  EXPECT_EQ(json_text.substr(0, 18), "{\n    \"summary\": {");
  EXPECT_EQ(json_text.back(), '\n');
  const std::string page = ReadText(out + "/net.a.html");
  EXPECT_NE(page.find("<title>net/a</title>"), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
}

TEST(PerfTool, ACompiledModelIsEstimatedIntoItsReports) {
  ScopedTempDir dir;
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled = RunInChild(
      [&] {
        // The name given to the compiler is stored in the packed model, and the tool later derives
        // both the report names and the page title from it.
        std::vector<std::string> args = {
            "qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir",
            "--march", "doraq",       "-o",   qxm,       "--input-layout",
            "NHWC",    "--name",      "net/a"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The list ends in a null pointer as argv does in main; the count passed below is one less
        // so that it leaves this entry out.
        argv.push_back(nullptr);
        const int status = RunCompileDriver(static_cast<int>(argv.size() - 1), argv.data()).status;
        // _Exit does not flush buffered output, so without this call the compiler's messages could
        // be missing from the text shown when the compile fails.
        std::fflush(stdout);
        std::_Exit(status);
      },
      120);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
  const std::string out = dir.File("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const ChildResult run = RunTool({"qxdk-perf", qxm, "-o", out});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(CountOccurrences(run.output, "  FPS="), 1) << run.output;
  EXPECT_NE(run.output.find(" bytes   (see " + out + "/net.a.html)\n"), std::string::npos) << run.output;
  const nlohmann::json report = nlohmann::json::parse(ReadText(out + "/net.a.json"));
  EXPECT_EQ(report["summary"]["model name"], "net/a");
  // The tool was given no --march, so this value comes from the packed model itself.
  EXPECT_EQ(report["summary"]["TNX march"], "DORAQ");
  EXPECT_TRUE(report["summary"]["FPS"].is_number()) << report.dump();
  EXPECT_NE(ReadText(out + "/net.a.html").find("<title>net/a</title>"), std::string::npos);
}

// The sample (conv1: 32 x 32 x 16 outputs of 27 products; conv2: 16 x 16 x 10 of 16) on doraq with
// the layer-IR model it was compiled from: the bound is the DDR time of its constants (weights 432
// and 160, int32 biases 64 and 40: 696 bytes, which doraq may read compressed), the 32 x 32 x 3
// input and the 10 scores at 15 bytes a cycle of 600 MHz, about 0.42 us; its 16,384-byte features
// fit the SRAM.
TEST(PerfTool, TheLayerModelGivesTheBoundBesideTheLatency) {
  ScopedTempDir dir;
  const std::string model = std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir";
  const std::string qxm = dir.File("demo_net.qxm");
  const ChildResult compiled = RunInChild(
      [&] {
        std::vector<std::string> args = {"qxdk-cc", "--framework", "qxir", "--model",        model, "--march",
                                         "doraq",   "-o",          qxm,    "--input-layout", "NHWC"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = RunCompileDriver(static_cast<int>(argv.size() - 1), argv.data()).status;
        std::fflush(stdout);
        std::_Exit(status);
      },
      120);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
  const ChildResult run = RunTool({"qxdk-perf", qxm, "-o", dir.path(), "--model", model});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The constants, input and output make at most 696 + 3072 + 10 = 3778 bytes. At 15 x 600 = 9000
  // bytes a microsecond that is 0.42 us, printed with one decimal as 0.4.
  EXPECT_NE(run.output.find(" bytes, bound = 0.4 us (latency / bound "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" without the feature traffic of 0 bytes)   (see "), std::string::npos) << run.output;
  const nlohmann::json s = nlohmann::json::parse(ReadText(dir.File("demo_net.json")))["summary"];
  const std::string text = s["bound assumption"].get<std::string>();
  // 16,384 outputs of 27 products are 442,368, and 2,560 outputs of 16 are 40,960, together
  // 483,328. Their 0.049 us is far below the DDR time, so the DDR time sets the bound.
  EXPECT_NE(text.find("(483328 MACs, 0.049 us)"), std::string::npos) << text;
  // The constants' bytes read: at most their 696.
  const std::smatch read = [&] {
    std::smatch m;
    std::regex_search(text, m,
                      std::regex("the constants \\(696 bytes(, read as ([0-9]+) compressed)?\\), the inputs "
                                 "\\(3072\\) and the outputs \\(10\\) moved once"));
    return m;
  }();
  // Without a match the groups below would be empty and the sizes would silently fall back to 696,
  // so the test stops here.
  ASSERT_FALSE(read.empty()) << text;
  const double constants = read[2].matched ? std::stod(read[2].str()) : 696;
  EXPECT_LE(constants, 696) << text;
  const double bound_us = (constants + 3072 + 10) / (15 * 600e6) * 1e6;
  // The report gives runs per second; one million divided by that is the latency of one run in
  // microseconds.
  const double latency_us = 1e6 / s["run per second"].get<double>();
  EXPECT_EQ(s["bound (us)"], 0.4) << s.dump();
  EXPECT_EQ(s["bound without feature traffic (us)"], 0.4) << s.dump();
  // The ratio is taken from the unrounded bound. Dividing by the printed 0.4 instead of about 0.42
  // would shift it by some five percent, which the tolerance can reject.
  EXPECT_NEAR(s["latency / bound"].get<double>(), latency_us / bound_us, 0.01) << s.dump();
  // With no feature traffic there is nothing to leave out, so both forms of the bound and of the
  // ratio must agree exactly.
  EXPECT_EQ(s["latency / bound without feature traffic"], s["latency / bound"]) << s.dump();
  EXPECT_EQ(s["feature traffic bytes per run"], 0u) << s.dump();
  EXPECT_NE(text.find("the SRAM (6291456 bytes)"), std::string::npos) << text;
  // The peak is conv1's output, 32 x 32 x 16 values of one byte. It is far below the SRAM size
  // checked above, which is why no feature traffic is counted.
  EXPECT_NE(text.find("the most live at once is 16384 bytes, after layer conv1"), std::string::npos) << text;
  EXPECT_NE(ReadText(dir.File("demo_net.html")).find("\"bound (us)\""), std::string::npos);

  // Without the model the summary has no bound.
  const ChildResult plain = RunTool({"qxdk-perf", qxm, "-o", dir.path()});
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(plain.output.find("bound"), std::string::npos) << plain.output;
  EXPECT_FALSE(nlohmann::json::parse(ReadText(dir.File("demo_net.json")))["summary"].contains("bound (us)"));
}

// A layer-IR model that cannot be read, one whose inputs are not the packed model's, or one for a
// packed model of several models, is refused before any report is written.
TEST(PerfTool, TheLayerModelsRefusals) {
  ScopedTempDir dir;
  const std::string one = WriteModels(dir, {SmallModel("a")});
  const std::string missing = dir.File("missing.qxir");
  const ChildResult unreadable = RunTool({"qxdk-perf", one, "-o", dir.path(), "--model", missing});
  EXPECT_EQ(unreadable.exit_code, 2);
  // The prefix stops before the reason for the failed read, so the wording of that reason is not
  // fixed here.
  EXPECT_EQ(unreadable.output.rfind("ERROR: cannot read the layer-IR model " + missing + " of --model: ", 0), 0u)
      << unreadable.output;
  // The check proves something only while no earlier run in this folder has succeeded, so a
  // successful run must not be added above it.
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.json")));

  // A Relu over a 1 x 3 x 5 x 7 input: not the packed model's input.
  const std::string other = dir.File("other.qxir");
  {
    auto in = std::make_shared<qxir::Tensor>("in", std::vector<uint32_t>{1, 3, 5, 7}, qxir::Tensor::INT8);
    auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 3, 5, 7}, qxir::Tensor::INT8);
    out->is_model_output = true;
    qxir::SaveQxirModelFile(other,
                            {std::make_shared<qxir::ReluLayer>("relu", std::vector<std::shared_ptr<qxir::Tensor>>{in},
                                                               std::vector<std::shared_ptr<qxir::Tensor>>{out})});
  }
  const ChildResult mismatched = RunTool({"qxdk-perf", one, "-o", dir.path(), "--model", other});
  EXPECT_EQ(mismatched.exit_code, 2);
  // The expected text ends where the packed model's own shapes begin; only the shapes of the
  // layer-IR model are fixed.
  EXPECT_NE(mismatched.output.find("ERROR: the layer-IR model " + other +
                                   " of --model is not the one model \"a\" was compiled from: its inputs are "
                                   "1x3x5x7, the packed model's "),
            std::string::npos)
      << mismatched.output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.json")));

  // This overwrites the file that `one` names, since both paths are the same. The single-model
  // cases therefore have to come first.
  const std::string two = WriteModels(dir, {SmallModel("a"), SmallModel("b")});
  const ChildResult several =
      RunTool({"qxdk-perf", two, "-o", dir.path(), "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir"});
  EXPECT_EQ(several.exit_code, 2);
  EXPECT_EQ(several.output,
            "ERROR: --model gives the layer-IR model of a packed model of one model; " + two + " holds 2\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.json")));
}

// The sample compiled with its debug records (-g) on both generations: qxdk-perf reads the records
// in the form the compiler wrote them and lists the layers with their own operation counts (a 3 x 3
// convolution of 32 x 32 x 3 to 16 channels: 2 x 32 x 32 x 16 x 9 x 3) and output shapes.
TEST(PerfTool, TheDebugRecordsOfACompileGiveTheLayerTable) {
  // Each row holds the layer's name, its operation count as text with thousands separators, and
  // its output shape. A product and its addition count as two operations, so conv2 gives 2 x 16 x
  // 16 x 10 x 16 = 81,920, while the pooling layers count 0.
  const nlohmann::json kRows = nlohmann::json::parse(R"([
      ["conv1", "884,736", "[1,32,32,16]"], ["pool1", "0", "[1,16,16,16]"], ["conv2", "81,920", "[1,16,16,10]"],
      ["gap", "0", "[1,1,1,10]"]])");
  for (const char* march : {"doraq", "velna2"}) {
    // Each march gets its own folder, so a report left by the first cannot stand in for a missing
    // one of the second.
    ScopedTempDir dir;
    const std::string qxm = dir.File("demo_net.qxm");
    const ChildResult compiled = RunInChild(
        [&] {
          std::vector<std::string> args = {
              "qxdk-cc", "--framework", "qxir", "--model", std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir",
              "--march", march,         "-o",   qxm,       "--input-layout",
              "NHWC",    "-O3",         "-g"};
          std::vector<char*> argv;
          for (std::string& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          const int status = RunCompileDriver(static_cast<int>(argv.size() - 1), argv.data()).status;
          std::fflush(stdout);
          std::_Exit(status);
        },
        120);
    ASSERT_EQ(compiled.exit_code, 0) << march << "\n" << compiled.output;
    const ChildResult run = RunTool({"qxdk-perf", qxm, "-o", dir.path()});
    ASSERT_EQ(run.exit_code, 0) << march << "\n" << run.output;
    EXPECT_EQ(run.output.find("Invalid debug data size"), std::string::npos) << march << "\n" << run.output;
    const nlohmann::json summary = nlohmann::json::parse(ReadText(dir.File("demo_net.json")))["summary"];
    // Reading an absent key of a const JSON object is undefined, so the key is checked before the
    // table is taken.
    ASSERT_TRUE(summary.contains("layer details")) << march << "\n" << summary.dump();
    const nlohmann::json& table = summary["layer details"];
    // One row more than the layers, because the table starts with a header row; the comparisons
    // below are shifted by one for the same reason.
    ASSERT_EQ(table.size(), kRows.size() + 1) << march << "\n" << table.dump();
    EXPECT_EQ(table[0][1], "ops");
    for (size_t i = 0; i < kRows.size(); ++i) {
      for (size_t k = 0; k < 3; ++k) EXPECT_EQ(table[i + 1][k], kRows[i][k]) << march << " row " << i + 1;
    }
    // The page shows the same table.
    EXPECT_NE(ReadText(dir.File("demo_net.html")).find("\"884,736\""), std::string::npos) << march;
  }
}

TEST(PerfTool, ControlBytesOfThePrintedPathAreEscaped) {
  ScopedTempDir dir;
  // The name carries an escape byte and a tab. Printed raw, the escape sequence would clear the
  // terminal.
  const std::string path = WriteModels(dir, {SmallModel("a\x1b[2Jb\tc")});
  const ChildResult run = RunTool({"qxdk-perf", path, "-o", dir.path()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The doubled backslashes stand for literal text: each control byte is shown as \x and two hex
  // digits, so the tab becomes \x09.
  EXPECT_NE(run.output.find("   (see " + dir.path() + "/a\\x1b[2Jb\\x09c.html)\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  // The file itself keeps the name's bytes.
  EXPECT_TRUE(std::ifstream(dir.File("a\x1b[2Jb\tc.json")).good());
}

TEST(PerfTool, NameTableEntriesOutsideTheFileAreCorruptions) {
  ScopedTempDir dir;
  std::vector<uint8_t> file = packed_test::MakeFile({SmallModel("a"), SmallModel("b")});
  uint32_t table = 0;
  // Offsets in the packed model count from the end of the magic, so the magic's length is added
  // both to find this field and to use the table offset it holds.
  std::memcpy(&table, file.data() + kQxmMagicBytes + 88, sizeof table);
  // The name table follows the two record offsets of the model table.
  const struct {
    // The first offset lies far past the end. The second is the first byte after the file's last
    // one, the smallest offset that is already outside, so it catches a comparison that is off by
    // one.
    size_t entry;
    uint64_t offset;
    const char* message;
  } cases[] = {
      {0, uint64_t{1} << 40, "ERROR: Corrupted QXM? model name of model 0 lies outside the file\n"},
      {1, file.size() - kQxmMagicBytes, "ERROR: Corrupted QXM? model name of model 1 lies outside the file\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from the intact file, so that only one name entry is wrong at a time.
    std::vector<uint8_t> bad = file;
    // Table entries are 8 bytes long and the two record offsets come first, so the name entry of
    // model 1 is at 8 x (2 + 1) = 24 bytes into the table.
    std::memcpy(bad.data() + kQxmMagicBytes + table + 8 * (2 + c.entry), &c.offset, sizeof c.offset);
    const std::string path = dir.File("bad.qxm");
    WriteTestFile(path, std::string(bad.begin(), bad.end()));
    const ChildResult run = RunTool({"qxdk-perf", path, "-o", dir.path()});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(run.output, c.message);
  }
}

TEST(PerfTool, TheTimingRecordFollowsTheSummaryLines) {
  ScopedTempDir dir;
  const std::string path = WriteModels(dir, {SmallModel("net")});
  // The timing test runs the real program, not RunPerfTool. It is looked up beside the test
  // binary, so both must be built into the same folder.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qxdk-perf";
  const auto run = [&](const std::string& time) {
    return RunInChild([&] {
      execl(program.c_str(), "qxdk-perf", time.c_str(), path.c_str(), "-o", dir.path().c_str(),
            static_cast<char*>(nullptr));
      // execl returns only when the program could not be started; 127 is the shell's code for that
      // and makes the exit code check fail.
      std::exit(127);
    });
  };
  // Without a value the record goes to standard error, after the model's line; the argument after
  // the option stays the input file.
  const ChildResult to_stderr = run("--time");
  ASSERT_EQ(to_stderr.exit_code, 0) << to_stderr.output;
  const size_t line = to_stderr.output.find("  FPS=");
  const size_t record = to_stderr.output.find("# ");
  ASSERT_NE(line, std::string::npos) << to_stderr.output;
  ASSERT_NE(record, std::string::npos) << to_stderr.output;
  EXPECT_LT(line, record);
  // regex_match must cover everything from the record on, so the record is also the last thing
  // printed: the program's name and three numbers with three decimals each.
  EXPECT_TRUE(std::regex_match(to_stderr.output.substr(record),
                               std::regex("# qxdk-perf [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3}\n")))
      << to_stderr.output;
  const std::string times = dir.File("times.txt");
  const ChildResult to_file = run("--time=" + times);
  ASSERT_EQ(to_file.exit_code, 0) << to_file.output;
  EXPECT_EQ(to_file.output.find("# "), std::string::npos) << to_file.output;
  // In a file the record names the arguments too.
  EXPECT_TRUE(std::regex_match(ReadText(times), std::regex("# [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]{3} "
                                                           "qxdk-perf --time=[^ ]+ [^ ]+ -o [^ ]+\n")))
      << ReadText(times);
}

TEST(PerfTool, PageKeepsNamesAndDataAsText) {
  const nlohmann::json summary = {{"model name", "</title><script>"}, {"note", "a</script>&\u2028b"}};
  // The name contains the placeholder of the data. If the name were filled in first, the first
  // data placeholder on the page would be the one in the title, and the data would land there.
  const std::string page = BuildPerfReportPage("</title><script>@@qxdk_json_content@@", summary);
  EXPECT_NE(page.find("<title>&lt;/title&gt;&lt;script&gt;@@qxdk_json_content@@</title>"), std::string::npos);
  // The data adds no end of a script element to the template's own.
  EXPECT_EQ(CountOccurrences(page, "</script>"), CountOccurrences(PerfReportHtmlTemplate(), "</script>"));
  EXPECT_NE(page.find(R"("note":"a\u003c/script\u003e\u0026\u2028b")"), std::string::npos) << page;
  EXPECT_EQ(ReplaceFirstPlaceholder("a@@x@@b@@x@@", "@@x@@", "1"), "a1b@@x@@");
  // A missing placeholder ends the process instead of returning the text unchanged; the question
  // mark is escaped because the message is matched as a regular expression.
  EXPECT_DEATH(ReplaceFirstPlaceholder("abc", "@@x@@", "1"), "there is no @@x@@\\?");
}

TEST(PerfTool, TheTemplateHoldsEachPlaceholderOnceAndLoadsNothing) {
  const std::string& page = PerfReportHtmlTemplate();
  EXPECT_EQ(CountOccurrences(page, "@@qxdk_model_name@@"), 1);
  EXPECT_EQ(CountOccurrences(page, "@@qxdk_json_content@@"), 1);
  EXPECT_NE(page.find("<title>@@qxdk_model_name@@</title>"), std::string::npos);
  // The order matters because replacement takes the first occurrence: a name placeholder inside
  // the data comes after the title's own and is not the one found.
  EXPECT_LT(page.find("@@qxdk_model_name@@"), page.find("@@qxdk_json_content@@"));
  // Self-contained: no script, style sheet or image from a file or server.
  for (const char* load : {"src=", "href=", "<link", "@import", "url(", "https:", "fetch(", "XMLHttpRequest"}) {
    EXPECT_EQ(page.find(load), std::string::npos) << load;
  }
}

TEST(PerfTool, ReportsWithoutNameAndUnwritableFolder) {
  ScopedTempDir dir;
  const std::string base = dir.File("r");
  // The summary has no model name, so the page falls back to a fixed title.
  WritePerfReports(base, {{"summary", {{"FPS", 1.5}}}});
  EXPECT_NE(ReadText(base + ".html").find("<title>instruction sequence</title>"), std::string::npos);
  const std::string missing = dir.File("missing/r");
  // The JSON file is opened first, so the message names it, and the page is never started.
  EXPECT_EXIT(WritePerfReports(missing, {{"summary", nlohmann::json::object()}}), testing::ExitedWithCode(2),
              "ERROR: cannot open file \\(for writing\\): " + missing + ".json No such file or directory");
  EXPECT_FALSE(std::ifstream(missing + ".html").good());
}

TEST(PerfTool, AModelNameThatIsNoTextIsTheJsonLibrarysTypeError) {
  ScopedTempDir dir;
  const std::string base = dir.File("t");
  try {
    WritePerfReports(base, {{"summary", {{"model name", 5}}}});
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::type_error& e) {
    // 302 is the library's number for a value read as the wrong type. The error reaches the caller
    // as an exception and does not end the process.
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos) << e.what();
  }
  // The JSON file was written before the page failed.
  EXPECT_TRUE(std::ifstream(base + ".json").good());
  EXPECT_FALSE(std::ifstream(base + ".html").good());
}

TEST(PerfTool, HostileModelNameStaysText) {
  ScopedTempDir dir;
  const std::string path = WriteModels(dir, {SmallModel("</title><script>")});
  const ChildResult run = RunTool({"qxdk-perf", path, "-o", dir.path()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Only the slash is replaced in the file name; the angle brackets stay as they are.
  const std::string page = ReadText(dir.File("<.title><script>.html"));
  EXPECT_NE(page.find("<title>&lt;/title&gt;&lt;script&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find(R"("model name":"\u003c/title\u003e\u003cscript\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

// The image offset of function call `c` of segment 0 of model 0 in `file`.
size_t FunccallAt(const std::vector<uint8_t>& file, uint32_t c) {
  // The reader starts 16 bytes into the file and its offsets count from there, so the result adds
  // the 16 back to index `file` directly.
  const QxmImageReader image(file.data() + 16, file.size() - 16);
  const QxmRecordView record = image.Record(0);
  const int64_t segment = record.I32(232, "segments");
  // The stored offset of the calls is relative to the segment, and the segment's to the record, so
  // the offsets are added step by step. Call records are 1208 bytes each, so call 1 starts 1208
  // bytes after call 0.
  const int64_t calls = segment + record.I32(static_cast<uint64_t>(segment) + 56, "calls");
  return 16 + image.RecordOffset(0) + static_cast<size_t>(calls) + 1208 * c;
}

TEST(PerfAnalysis, FunctionCallsStartingAtOneByte) {
  packed_test::Model m = SmallModel("net");
  const uint32_t words = static_cast<uint32_t>(m.inst.size() / 8);
  // Both calls start at 0: the first has no length, the second covers the whole stream.
  m.calls = {packed_test::Call{0, 0}, packed_test::Call{0, words}};
  std::vector<uint8_t> file = packed_test::MakeFile({m});
  // Same segment and core: one start, and the analysis goes through.
  const ModelAnalysis analysis = AnalyzeModel(file, "net");
  EXPECT_GE(analysis.info.total_cycles, 4u);
  ASSERT_EQ(analysis.info.input_feature_rows.size(), 1u);
  EXPECT_EQ(analysis.info.input_feature_rows[0][0], "in");
  EXPECT_EQ(analysis.info.model_name, "net");
  // The second call on another core starts inside no instruction of its own.
  file[FunccallAt(file, 1) + 24] = 1;
  EXPECT_DEATH(AnalyzeModel(file, "net"), "different core id for one instruction");
  // The file still holds the changed core id, yet the message is about the name: the model is
  // looked up before its calls are checked.
  EXPECT_DEATH(AnalyzeModel(file, "other"), "Get model info of model \"other\" failed.");
}

TEST(PerfAnalysis, InvalidUtf8IsReplacedInReports) {
  ScopedTempDir dir;
  const std::string base = dir.File("u");
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library throws on it by default. Both
  // reports must instead show the replacement character U+FFFD, whose bytes are EF BF BD.
  WritePerfReports(base, {{"summary", {{"model name", "a\xff"}}}});
  EXPECT_NE(ReadText(base + ".json").find("\"a\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(ReadText(base + ".html").find("\"a\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace qxdk
