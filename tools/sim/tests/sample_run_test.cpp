// qxdk-sim on the repository's sample compiled for doraq: whole runs in child processes with their
// report, repeated submissions, the summary's figures, and the comparison with a reference made
// from the run's own dump; the checks of every access against the run instance's regions on
// velna2 too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compile_driver.h"
#include "hwmodel/execute_debug_info.h"
#include "runtime/base/global_config.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_cores.h"
#include "sim/simulate_funccalls.h"
#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

class SampleRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    std::filesystem::create_directories(dir_->File("velna2"));
    for (const auto& [march, model] : {std::pair{"doraq", Model()}, std::pair{"velna2", Velna2Model()}}) {
      const ChildResult compiled = RunInChild(
          [march = std::string(march), model = model] {
            std::vector<std::string> words = {
                "qxdk-cc", "--framework", "qxir", "--model", QXDK_SOURCE_DIR "/samples/demo_net.qxir",
                "--march", march,         "-o",   model,     "--input-layout",
                "NHWC",    "-O3",         "-j",   "1"};
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            RunCompileDriver(static_cast<int>(words.size()), argv.data());
          },
          120);
      ASSERT_EQ(compiled.exit_code, 0) << march << "\n" << compiled.output;
    }
    std::string input(32 * 32 * 3, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 37 % 251);
    WriteTestFile(dir_->File("input.bin"), input);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Model() { return dir_->File("demo_net.qxm"); }
  // The sample compiled for the first generation.
  static std::string Velna2Model() { return dir_->File("velna2/demo_net.qxm"); }

  // qxdk-sim with the sample, its input and a fresh output folder `out`, then `more`.
  static ChildResult Sim(const std::string& out, std::vector<std::string> more = {}) {
    std::filesystem::create_directories(dir_->File(out));
    std::vector<std::string> words = {
        "qxdk-sim", "-f", Model(), "-n", "demo_net", "-o", dir_->File(out), "-i", dir_->File("input.bin")};
    words.insert(words.end(), more.begin(), more.end());
    return RunInChild(
        [words]() mutable {
          std::vector<char*> argv;
          for (std::string& word : words) argv.push_back(word.data());
          argv.push_back(nullptr);
          std::exit(SimulatorMain(static_cast<int>(words.size()), argv.data()));
        },
        60);
  }

  static ScopedTempDir* dir_;
};
ScopedTempDir* SampleRunTest::dir_ = nullptr;

std::string ReportPart(const std::string& output) {
  const size_t from = output.find("[info] Simulation done.");
  return from == std::string::npos ? "" : output.substr(from);
}

TEST_F(SampleRunTest, ReportOfTheRunAndRepeatedSubmissions) {
  const ChildResult once = Sim("once", {"--perf"});
  ASSERT_EQ(once.exit_code, 0) << once.output;
  EXPECT_NE(once.output.find("[info] Generate 1 function calls, send to execution ...\n"
                             "[info] 1 function calls execution done.\n"),
            std::string::npos)
      << once.output;
  // The simulator's counts reach the report: a non-zero latency and traffic that adds up.
  const std::regex figures(
      "\\* Estimated model latency: ([1-9][0-9]*) us\n\n"
      "                  DDR Bandwidth Info                \n"
      "\\* Total DDR bandwidth: ([1-9][0-9]*) bytes\n"
      "\\* Tnx read           : ([1-9][0-9]*) bytes\n"
      "\\* Tnx write          : ([1-9][0-9]*) bytes\n");
  std::smatch m;
  const std::string report = ReportPart(once.output);
  ASSERT_TRUE(std::regex_search(report, m, figures)) << report;
  EXPECT_EQ(std::stoull(m[2]), std::stoull(m[3]) + std::stoull(m[4]));
  // The summary holds the same traffic and the model record's figures.
  const std::string summary = ReadTestFile(dir_->File("once/perf_summary.json"));
  EXPECT_NE(summary.find("\"DDR bytes per run\": " + m[2].str() + ",\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"model name\": \"demo_net\",\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"TNX march\": \"DORAQ\",\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"compiling options\": \"--framework qxir"), std::string::npos) << summary;

  // Two more submissions of the segment: one note, one count, the same outputs.
  const ChildResult thrice = Sim("thrice", {"--dev-duplicate-fc-times", "2"});
  ASSERT_EQ(thrice.exit_code, 0) << thrice.output;
  EXPECT_NE(thrice.output.find("[info] Generate 1 function calls, send to execution ...\n"
                               "NOTE: Stage 0, duplicate funccalls by 2 times\n"
                               "[info] 1 function calls execution done.\n"),
            std::string::npos)
      << thrice.output;
  EXPECT_EQ(CountOccurrences(thrice.output, "NOTE: Stage"), 1);
  for (const auto& entry : std::filesystem::directory_iterator(dir_->File("once"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("qxdk_output", 0) != 0) continue;
    EXPECT_EQ(ReadTestFile(entry.path().string()), ReadTestFile(dir_->File("thrice/" + name))) << name;
  }
}

// The run derives the memory regions of its calls from the run instance and checks every access
// of every instruction against them, on both generations; the sample's accesses all lie inside.
TEST_F(SampleRunTest, EveryAccessIsCheckedAgainstTheRunInstancesRegions) {
  const struct {
    const char* march;
    std::string model;
    const char* regions;
  } kCases[] = {
      // The output, the check-done slots, the weights and the input, then the batch's own region.
      {"doraq", Model(),
       "output region;check done region input;check done region output;param region;"
       "input region 0 batch0 feature_ptr;funccall region;"},
      // The first generation names its feature regions "batch index" without a blank before n.
      {"velna2", Velna2Model(),
       "output region;check done region input;check done region output;param region;"
       "input region 0 batch index0 feature_ptr;funccall region;"},
  };
  for (const auto& c : kCases) {
    const std::string out = dir_->File(std::string("checked_") + c.march);
    std::filesystem::create_directories(out);
    std::vector<std::string> words = {
        "qxdk-sim", "-f", c.model, "-n", "demo_net", "-o", out, "-i", dir_->File("input.bin")};
    const ChildResult run = RunInChild(
        [&words] {
          std::vector<char*> argv;
          for (std::string& word : words) argv.push_back(word.data());
          argv.push_back(nullptr);
          if (SimulatorMain(static_cast<int>(words.size()), argv.data()) != 0) std::exit(3);
          // The core's simulator keeps the regions and flags of its last batch.
          const std::shared_ptr<Simulator> simulator = CachedSimulator(0);
          if (simulator == nullptr || simulator->check_reads != 1 || simulator->check_writes != 1) std::exit(4);
          std::string names;
          for (const MemoryRegion& region : simulator->regions) names += region.name + ";";
          std::fprintf(stderr, "regions: %s\n", names.c_str());
          std::exit(0);
        },
        60);
    ASSERT_EQ(run.exit_code, 0) << c.march << "\n" << run.output;
    EXPECT_NE(run.output.find(std::string("regions: ") + c.regions + "\n"), std::string::npos) << c.march << "\n"
                                                                                               << run.output;
  }
}

// A call whose instructions read or write outside the regions of its run instance stops the
// simulator with the instruction error, on both generations: after the start the run instance's
// record names other buffers than the ones the calls were made for, the input they read or the
// output they write.
TEST_F(SampleRunTest, AnAccessOutsideTheRunInstancesRegionsStopsTheRun) {
  const struct {
    const char* name;
    std::string model;
    bool moves_output;
  } kCases[] = {
      {"doraq read", Model(), false},
      {"doraq write", Model(), true},
      {"velna2 read", Velna2Model(), false},
      {"velna2 write", Velna2Model(), true},
  };
  for (const auto& c : kCases) {
    const ChildResult run = RunInChild(
        [&c] {
          qxrt_global_config_t config{};
          config.device_alloc = tnx_mem_alloc;
          config.cached_alloc = tnx_cpumem_alloc;
          config.device_free = tnx_mem_free;
          config.cached_free = tnx_cpumem_free;
          config.memcpy_hook = tnx_memcpy;
          config.use_memory_pool = 1;
          config.pool_age_limit = 64;
          const std::string bytes = ReadTestFile(c.model);
          qxrt_qxm_handle_t qxm = 0;
          qxrt_model_handle_t model = 0;
          const qxrt_feature_handle_t* inputs = nullptr;
          uint32_t input_bytes = 0, output_bytes = 0;
          if (qxrtSetGlobalConfig(&config) != 0 || qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != 0 ||
              qxrtGetModelHandle(&model, qxm, "demo_net") != 0 || qxrtGetInputFeatureHandles(&inputs, model) != 0 ||
              qxrtGetFeatureAlignedTotalByteSize(&input_bytes, inputs[0]) != 0 ||
              qxrtGetOutputFeatureTotalSize(&output_bytes, model) != 0) {
            std::exit(3);
          }
          qxrt_ri_input_info_t input{};
          input.feature_handle = inputs[0];
          input.feature_ptr = tnx_mem_alloc(input_bytes, 1 << 16);
          qxrt_ri_config_t ri_config{};
          ri_config.config_tag = kQxrtRiConfigTag;
          ri_config.combined_output_region = tnx_mem_alloc(output_bytes, 1 << 16);
          ri_config.combined_output_region_size = output_bytes;
          qxrt_funccall_t* funccalls = nullptr;
          uint32_t count = 0;
          QxrtRunInstance* ri = nullptr;
          if (qxrtRiStart(&funccalls, &count, model, &input, &ri_config, 1, 0) != 0 || count == 0 ||
              qxrtInternalGetRiFromId(&ri, 1) != 0) {
            std::exit(4);
          }
          if (c.moves_output) {
            ri->ri_config.combined_output_region = tnx_mem_alloc(output_bytes, 1 << 16);
          } else {
            ri->input_infos[0][0].feature_ptr = tnx_mem_alloc(input_bytes, 1 << 16);
          }
          qxrt_tnx_execute_debug_info_t record = MakeDefaultExecuteDebugInfo();
          record.run_instance = ri;
          record.run_instance_index = 1;
          InstallDriverDebugRecords(&record);
          if (cnn_core_set_fc(funccalls, static_cast<int32_t>(count), 1, 0) != 0) std::exit(5);
          cnn_wait_for_all_interrupts();
          std::exit(0);
        },
        60);
    EXPECT_EQ(run.signal, SIGABRT) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find("Instruction error detected\n"), std::string::npos) << c.name << "\n" << run.output;
  }
}

// An ONNX model of one float32 initializer `name` with `dims` and `values`.
std::string FloatReference(const std::string& name, const std::vector<int64_t>& dims,
                           const std::vector<float>& values) {
  const auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  const auto field = [&](std::string& out, int number, const std::string& bytes) {
    varint(out, static_cast<uint64_t>(number << 3 | 2));
    varint(out, bytes.size());
    out += bytes;
  };
  std::string tensor;
  for (const int64_t d : dims) {
    varint(tensor, 1 << 3);
    varint(tensor, static_cast<uint64_t>(d));
  }
  varint(tensor, 2 << 3);
  varint(tensor, 1);
  field(tensor, 8, name);
  field(tensor, 9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  std::string graph, model;
  field(graph, 5, tensor);
  field(model, 7, graph);
  return model;
}

TEST_F(SampleRunTest, ComparisonWithAReferenceFromTheRunsOwnDump) {
  const ChildResult plain = Sim("plain");
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  // The float dump: comment lines, then the values of the 1x1x1x10 output "scores".
  std::ifstream dump(dir_->File("plain/qxdk_output0_feature_scores_elem_float.txt"));
  std::vector<float> values;
  std::string word;
  while (dump >> word) {
    if (word[0] == '#') {
      std::getline(dump, word);
      continue;
    }
    values.push_back(std::stof(word));
  }
  ASSERT_EQ(values.size(), 10u);
  WriteTestFile(dir_->File("same.onnx"), FloatReference("scores", {1, 1, 1, 10}, values));
  const ChildResult same = Sim("same", {"-r", dir_->File("same.onnx")});
  EXPECT_EQ(same.exit_code, 0) << same.output;
  EXPECT_NE(same.output.find("compare tensor scores\nsuccess: output 0 is identical to the reference model\n"),
            std::string::npos)
      << same.output;
  values[3] += 1.0f;
  WriteTestFile(dir_->File("changed.onnx"), FloatReference("scores", {1, 1, 1, 10}, values));
  const ChildResult changed = Sim("changed", {"-r", dir_->File("changed.onnx")});
  EXPECT_EQ(changed.signal, SIGABRT) << changed.output;
  EXPECT_NE(changed.output.find("failed:  output 0 is different from the reference model\n\n"), std::string::npos)
      << changed.output;
  // A reference without the output's name ends the run with status 1.
  WriteTestFile(dir_->File("other.onnx"), FloatReference("other", {1, 1, 1, 10}, values));
  const ChildResult other = Sim("other", {"-r", dir_->File("other.onnx")});
  EXPECT_EQ(other.exit_code, 1) << other.output;
  EXPECT_NE(other.output.find("No reference data for scores\n"), std::string::npos) << other.output;
}

TEST_F(SampleRunTest, ResponseFileWithATimeRecordOfTheArgumentsAsGiven) {
  const std::string words = "-f " + Model() + " -n demo_net -o " + dir_->path() + " -i " + dir_->File("input.bin") +
                            " --time=" + dir_->File("time.txt");
  WriteTestFile(dir_->File("args"), words);
  const std::string program = QXDK_BINARY_DIR "/tools/sim/qxdk-sim";
  const std::string at = "@" + dir_->File("args");
  const ChildResult run = RunInChild(
      [&] {
        execl(program.c_str(), "qxdk-sim", at.c_str(), static_cast<char*>(nullptr));
        std::_Exit(99);
      },
      60);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[info] Simulation done."), std::string::npos) << run.output;
  // The record names the program's own arguments, not the words of the file.
  const std::string record = ReadTestFile(dir_->File("time.txt"));
  EXPECT_TRUE(
      std::regex_match(record, std::regex("# [0-9.]+ [0-9.]+ [0-9.]+ qxdk-sim " + testsupport::RegexEscape(at) + "\n")))
      << record;
}

}  // namespace
}  // namespace qxdk
