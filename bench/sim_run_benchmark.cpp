// A whole qxdk-sim run of the sample's doraq packed model (RunFromQxm: runtime set-up, load, input
// preparation and dump, the segment through the emulated driver, summary, report, output dumps and
// release) beside the same function calls submitted to the simulator directly (target: within
// 1.3 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/compile_driver.h"
#include "runtime/base/global_config.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_cores.h"
#include "sim/emulated_memory.h"
#include "tools/common/funccall_submit.h"
#include "tools/sim/run_inputs.h"
#include "tools/sim/simulator_main.h"

namespace {

// The sample compiled for doraq, its input file and an output folder, made once.
struct Sample {
  std::string dir;
  std::string model;
  std::string input;
  std::string output;
};

const Sample& TheSample() {
  static const Sample sample = [] {
    Sample s;
    s.dir = "/tmp/qxdk_sim_run_benchmark_" + std::to_string(getpid());
    s.model = s.dir + "/demo_net.qxm";
    s.input = s.dir + "/input.bin";
    s.output = s.dir + "/out";
    mkdir(s.dir.c_str(), 0755);
    mkdir(s.output.c_str(), 0755);
    std::mt19937 random(1);
    std::string bytes(32 * 32 * 3, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(s.input, std::ios::binary) << bytes;
    // The compiler runs in a child, as qxdk-cc would, so that none of its state stays here.
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> words = {
          "qxdk-cc", "--framework", "qxir", "--model", QXDK_SOURCE_DIR "/samples/demo_net.qxir",
          "--march", "doraq",       "-o",   s.model,   "--input-layout",
          "NHWC",    "-O3",         "-j",   "1"};
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      qxdk::RunCompileDriver(static_cast<int>(words.size()), argv.data());
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (access(s.model.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "the sample did not compile\n");
      std::exit(1);
    }
    return s;
  }();
  return sample;
}

// Standard output and error go to /dev/null while the object lives.
class Silenced {
 public:
  Silenced() : out_(dup(1)), err_(dup(2)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Silenced() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_;
  int err_;
};

qxdk::InputFileRecord InputOf(const Sample& s) {
  qxdk::InputFileRecord input;
  input.path = s.input.c_str();
  return input;
}

void BM_RunFromQxm(benchmark::State& state) {
  const Sample& s = TheSample();
  const qxdk::InputFileRecord input = InputOf(s);
  const Silenced quiet;
  for (auto _ : state) {
    // Every run writes into an empty folder, as a run of the program does: rewriting the files of
    // the last run would make the file system write them out at each close.
    state.PauseTiming();
    std::filesystem::remove_all(s.output);
    mkdir(s.output.c_str(), 0755);
    state.ResumeTiming();
    qxdk::SimRunRecord record;
    record.output_dir = s.output.c_str();
    benchmark::DoNotOptimize(qxdk::RunFromQxm(s.model.c_str(), "demo_net", 1, &input, 1, &record, nullptr));
  }
}
BENCHMARK(BM_RunFromQxm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FunccallsOnTheSimulator(benchmark::State& state) {
  const Sample& s = TheSample();
  const qxdk::InputFileRecord input = InputOf(s);
  const Silenced quiet;
  // The run set up as RunFromQxm sets it up, up to the first segment's function calls.
  qxrt_global_config_t config{};
  config.device_alloc = tnx_mem_alloc;
  config.cached_alloc = tnx_cpumem_alloc;
  config.device_free = tnx_mem_free;
  config.cached_free = tnx_cpumem_free;
  config.memcpy_hook = tnx_memcpy;
  config.use_memory_pool = 1;
  config.pool_age_limit = 64;
  qxrtSetGlobalConfig(&config);
  qxrt_qxm_handle_t qxm = 0;
  qxrtLoadQXMFromFile(&qxm, s.model.c_str());
  qxrt_model_handle_t model = 0;
  qxrtGetModelHandle(&model, qxm, "demo_net");
  qxdk::SimRunRecord record;
  record.output_dir = s.output.c_str();
  qxdk::PreparedInputs prepared;
  qxdk::PrepareRunInputs(model, 1, &input, 1, &record, prepared);
  uint32_t output_bytes = 0;
  qxrtGetOutputFeatureTotalSize(&output_bytes, model);
  qxrt_ri_config_t ri_config{};
  ri_config.config_tag = qxdk::kQxrtRiConfigTag;
  ri_config.combined_output_region = tnx_mem_alloc(output_bytes, 1 << 16);
  ri_config.combined_output_region_size = output_bytes;
  qxrt_funccall_t* funccalls = nullptr;
  uint32_t count = 0;
  qxrt_ri_input_info_t entry = *prepared.first_entries[0];
  qxrtRiStart(&funccalls, &count, model, &entry, &ri_config, 1, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::SubmitFunccalls(funccalls, count, 1));
    cnn_wait_for_all_interrupts();
  }
  qxrtRiDestroy(1);
  qxrtOffloadQXM(qxm);
  tnx_mem_free(prepared.first_entries[0]->feature_ptr);
  tnx_mem_free(ri_config.combined_output_region);
  qxrtDeepFreeMemory();
}
BENCHMARK(BM_FunccallsOnTheSimulator)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int status = qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"a whole qxdk-sim run of the sample against its function calls on the simulator alone",
        "BM_RunFromQxm/repeats:5", "BM_FunccallsOnTheSimulator/repeats:5", 1.3}});
  std::filesystem::remove_all(TheSample().dir);
  return status;
}
