// Fuzz target: the road that runs a packed model. The input is one model as the compiler's pieces
// give it (fuzz/run_road_input.h): our writer lays it out as a packed model file after the
// record's checksums are set to those of the streams, so that any byte of the record, the
// parameters and the debug stream may differ from what the compiler wrote and the file still
// passes the verification. The instructions stay as compiled (an input whose instruction or
// dynamic stream no longer matches the record's checksum is skipped): the simulators end on an
// impossible instruction stream by design.
// The runtime then loads the file from a file and from memory, and qxdk-sim runs its model as the
// program does: the inspection load, the inputs (files of the sizes the model asks for) prepared
// into device memory, a run instance, its function calls simulated on the emulated driver of the
// model's generation and its outputs dumped. Then the verifier's road runs the same file with the
// same inputs: the runners' run loop over the emulated driver with no debug record installed, so
// that the driver finds the run instance of the records and derives its regions itself. Seeds are
// the packed models of the compile road's seeds, both generations.
//
// A user error, a runtime status through the programs' check (the runners' exits and aborts
// after their checks, which this program turns into exceptions), a stage not built yet, and the
// simulator's end on an impossible instruction stream (which this program turns into a user
// error) end a run; what a run that ended early left (the driver's debug records, run instances,
// packed models, device blocks) is released before the next. An internal error, an uncaught
// exception or a sanitizer report is a finding.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/run_road_input.h"
#include "qxm/qxm_builder.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "sim/emulated_cores.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "tools/runner/run_model.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_driver.h"
#include "tools/runner/runner_options.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {

// The simulators end the process on an impossible instruction stream; here that is one more way
// for a run to end, raised as a user error on the simulation's thread, which the emulated driver
// hands to the submitting thread.
void AbortOnInstructionError(const char* text) { RaiseUserError("", text, 134); }

}  // namespace qxdk

namespace {

using qxdk::fuzz::RunRoadInput;

// The runners end a run through their exit and their abort after a fatal check.
struct RunnerEnd {
  int status;
};
[[noreturn]] void ThrowRunnerExit(int status) { throw RunnerEnd{status}; }
[[noreturn]] void ThrowRunnerAbort() { throw RunnerEnd{134}; }

// Every run of the runners' loop in this process takes this run-instance id: each destroys its
// run instance, or ReleaseRuntime does when it ended early.
constexpr uint32_t kVerifierRunInstance = 0;

constexpr uint64_t kLargestInput = 1u << 20;
// A DDR input is padded, converted and dumped in its aligned bytes, which the format bounds only
// by 32 bits: a few valid bytes may ask for a gigabyte of work, as a model of that size would.
constexpr uint64_t kLargestAlignedInput = 16u << 20;

// Every device block made since `before` is released: what a run ended by an error left of the
// program's own buffers, after the runtime has freed what it holds.
void ReleaseBlocksSince(const std::set<uint32_t>& before) {
  qxdk::EmulatedMemoryState& memory = qxdk::ProcessTnxMemory();
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  std::vector<qxdk::EmulatedAllocationRecord> left;
  for (const auto& [key, record] : memory.allocations) {
    if (before.count(key) == 0) left.push_back(record);
  }
  for (const qxdk::EmulatedAllocationRecord& record : left) memory.tnx_internal_free_block(record);
}

std::set<uint32_t> LiveBlocks() {
  qxdk::EmulatedMemoryState& memory = qxdk::ProcessTnxMemory();
  std::lock_guard<std::recursive_mutex> lock(memory.mutex);
  std::set<uint32_t> keys;
  for (const auto& entry : memory.allocations) keys.insert(entry.first);
  return keys;
}

// The driver's debug records of a run that ended early (they point into the run's own records),
// run instances, packed models and the runtime's blocks, as a program ending its runs frees them;
// then the march is unknown again.
void ReleaseRuntime() {
  cnn_wait_for_all_interrupts();
  for (uint32_t id = 0; id < qxdk::kQxrtRiCount; ++id) {
    if (qxdk::g_qxrt_run_instances[id].in_use != 0) qxrtRiDestroy(id);
  }
  for (uint32_t i = 0; i < qxdk::kQxrtQxmSlotCount; ++i) {
    if (qxdk::g_qxrt_qxm_slots[i].load() == nullptr) continue;
    qxdk::g_qxrt_qxm_slots[i].load()->ref_count = 0;
    qxrtOffloadQXM(qxdk::MakeQxmHandle(i));
  }
  qxrtDeepFreeMemory();
  // The first load of a process fixes its march, and a process runs one model of one march; the
  // next input may be of the other generation, so it starts as a new process would.
  __atomic_store_n(&qxdk::g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
}

// The input files of the first model of `file`, as the model's queries size them: a feature map
// of its valid byte size, or an image of its valid height and width (gray for one channel, else
// NV12). Empty when the file does not load or an input is too large to be worth a run (its file,
// or the aligned bytes the program prepares it in).
std::string MakeInputFiles(const std::vector<uint8_t>& file, std::string* model_name) {
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, file.data(), file.size()) != qxrtSuccess) return "";
  std::string list;
  const char* const* names = nullptr;
  qxrt_model_handle_t model = 0;
  uint32_t inputs = 0;
  const qxrt_feature_handle_t* handles = nullptr;
  bool usable = qxrtGetModelNamesInQXM(&names, qxm) == qxrtSuccess && qxrtGetModelHandle(&model, qxm, names[0]) == 0 &&
                qxrtGetInputFeatureNumber(&inputs, model) == qxrtSuccess &&
                qxrtGetInputFeatureHandles(&handles, model) == qxrtSuccess && inputs > 0 && inputs <= 8;
  if (usable) *model_name = names[0];
  for (uint32_t i = 0; usable && i < inputs; ++i) {
    int32_t source = 0;
    uint32_t dims[4] = {};
    uint64_t bytes = 0;
    usable = qxrtGetInputFeatureSource(&source, handles[i]) == qxrtSuccess &&
             qxrtGetFeatureValidDimension(dims, handles[i]) == qxrtSuccess;
    if (!usable) break;
    if (source == 0) {
      uint32_t size = 0;
      uint32_t aligned = 0;
      usable = qxrtGetFeatureValidTotalByteSize(&size, handles[i]) == qxrtSuccess &&
               qxrtGetFeatureAlignedTotalByteSize(&aligned, handles[i]) == qxrtSuccess &&
               aligned <= kLargestAlignedInput;
      bytes = size;
    } else {
      const uint64_t h = dims[1];
      const uint64_t w = dims[2];
      bytes = h * w + (dims[3] >= 2 ? (w + 1) / 2 * ((h + 1) / 2) * 2 : 0);
      bytes *= dims[0];
    }
    if (!usable || bytes > kLargestInput) {
      usable = false;
      break;
    }
    std::vector<uint8_t> data(bytes);
    for (uint64_t k = 0; k < bytes; ++k) data[k] = static_cast<uint8_t>(k * 37 % 251);
    const std::string name = "input" + std::to_string(i) + ".bin";
    list += (list.empty() ? "" : ",") + qxdk::fuzz::WriteScratchFile(name, data.data(), data.size());
  }
  qxrtOffloadQXM(qxm);
  return usable ? list : "";
}

// The verifier's road on `path`: what its main does around one run of the model (the memory, the
// cores, the configuration and the load), then the run loop of the runners, once, with the same
// input files as qxdk-sim's run. The run's outputs are dumped into `out`.
void RunAsVerifier(const std::string& path, const std::string& model_name, const std::string& inputs,
                   const std::string& out) {
  std::vector<std::string> words = {"qxdk-model-verifier", "-f", path, "-n", model_name, "-o", out, "-i", inputs};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  qxrt_qxm_handle_t qxm = 0;
  try {
    qxdk::cmdOptions options;
    qxdk::parseCmdOptions(options, static_cast<int>(words.size()), argv.data());
    qxrt_global_config_t& config = qxdk::runnerGlobalConfig();
    config.device_alloc = tnx_mem_alloc;
    config.cached_alloc = tnx_cpumem_alloc;
    config.device_free = tnx_mem_free;
    config.cached_free = tnx_cpumem_free;
    config.memcpy_hook = tnx_memcpy;
    QXDK_RUNNER_CHECK(qxrtSimMemoryInit(options.memorySize));
    qx_tnx_core_open(0);
    qx_tnx_core_open(1);
    QXDK_RUNNER_CHECK(qxrtSetGlobalConfig(&config));
    QXDK_RUNNER_CHECK(qxrtLoadQXMFromFile(&qxm, options.qxmFile));
    qxdk::runModelWithId(options, qxm, static_cast<uint32_t>(options.coreMasks.at(0)), 0, kVerifierRunInstance);
  } catch (const qxdk::UserError&) {
    // The simulation ended with its message.
  } catch (const RunnerEnd&) {
    // The runners ended the run with their message.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    qxdk::setRunnerExitFunction(&ThrowRunnerExit);
    qxdk::setRunnerAbortFunction(&ThrowRunnerAbort);
    return qxdk::fuzz::PrepareFuzzProcess();
  }();
  RunRoadInput input;
  if (!qxdk::fuzz::DecodeRunRoadInput(data, size, &input) || !qxdk::fuzz::StreamsAsCompiled(input)) return 0;
  std::vector<uint8_t> file;
  try {
    file = qxdk::fuzz::LayOutRunRoadInput(input);
  } catch (const qxdk::UserError&) {
    return 0;  // a record the writer refuses
  }
  const std::set<uint32_t> before = LiveBlocks();
  const std::string path = qxdk::fuzz::WriteScratchFile("model.qxm", file.data(), file.size());
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromFile(&qxm, path.c_str()) == qxrtSuccess) qxrtOffloadQXM(qxm);
  std::string model_name;
  const std::string inputs = MakeInputFiles(file, &model_name);
  if (!inputs.empty()) {
    const std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> words = {"qxdk-sim", "-f", path, "-n", model_name, "-o", out, "-i", inputs};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    try {
      qxdk::SimulatorMain(static_cast<int>(words.size()), argv.data());
    } catch (const qxdk::UserError&) {
      // The run ended with its message.
    }
    ReleaseRuntime();
    ReleaseBlocksSince(before);
    RunAsVerifier(path, model_name, inputs, out);
  }
  ReleaseRuntime();
  ReleaseBlocksSince(before);
  for (uint32_t i = 0; i < qxdk::kQxrtQxmSlotCount; ++i) {
    if (qxdk::g_qxrt_qxm_slots[i].load() != nullptr) std::abort();
  }
  return 0;
}
