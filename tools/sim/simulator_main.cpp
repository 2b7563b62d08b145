// qxdk-sim's command line, the inspection of the packed model's inputs, and the hand-over of the
// checked run to the run of the packed model.
#include "tools/sim/simulator_main.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cxxopts.hpp>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/report.h"
#include "common/runtime_status.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "qxir/constant_bytes.h"
#include "qxir/layer_archive.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "sim/emulated_driver.h"
#include "tools/common/repeated_options.h"
#include "tools/sim/output_compare.h"
#include "tools/sim/sim_options.h"

namespace qxdk {

namespace {

// The load that reads the model's inputs: a refusal raised while it is held (an unknown model name,
// a failed query) unloads it again, so that a caller that goes on (a test, or a later run in the
// same process) finds no packed model left loaded and can release the device memory in full.
struct InspectionLoad {
  qxrt_qxm_handle_t qxm = 0;
  InspectionLoad() = default;
  InspectionLoad(const InspectionLoad&) = delete;
  InspectionLoad& operator=(const InspectionLoad&) = delete;
  ~InspectionLoad() {
    if (qxm != 0) qxrtOffloadQXM(qxm);
  }
};

constexpr size_t kMagicBytes = 16;
// The packed model's header: its size field (the bytes after the magic) lies at byte 92 of it.
constexpr size_t kSizeFieldOffset = 108;

cxxopts::Options MakeOptions() {
  cxxopts::Options options("qxdk-sim", "QXDK simulator\n");
  options.custom_help("[OPTION...]");
  options.positional_help("positional parameters");
  options.add_options("hidden")("infile", "Input binary file", cxxopts::value<std::vector<std::string>>());
  options.add_options("required")("o,output", "output directory", cxxopts::value<std::string>());
  options.add_options("optional")("h,help", "display this help and exit");
  options.add_options("hidden")("dev-duplicate-fc-times", "Number of times to duplicate fc submission",
                                cxxopts::value<uint32_t>())(
      "r,reference", "model file containing layers' reference values (The output of qxdk-pred)",
      cxxopts::value<std::string>());
  options.add_options("optional")("v,version", "display this version and exit");
  options.add_options("hidden")("time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""));
  options.add_options("optional")("memory", "TNX memory pre-allocated for simulator. Unit: MB. Default 1024MB.",
                                  cxxopts::value<uint32_t>())(
      "perf", "Dump perf info into output directory named perf_summary.json");
  options.add_options("hidden")(
      "s,shape",
      "If model uses dynamic shape, this optional argument provides NHWC shape for input features, separated by comma",
      cxxopts::value<std::string>());
  options.add_options("qxm required")("f,qxm", "QXM file", cxxopts::value<std::string>())(
      "n,model-name", "model name", cxxopts::value<std::string>())(
      "i,input-binary",
      "input binary files (feature or YUV), separated by comma. For YUV or GRAY image, filename must end with .yuv/.y",
      cxxopts::value<std::string>());
  options.add_options("qxm optional")("core-id", "Deprecated. kept for backward compatibility",
                                      cxxopts::value<std::string>())(
      "input-source", "Deprecated. kept for backward compatibility", cxxopts::value<std::string>())(
      "yuv-size", "size (HxW) for YUV, empty for feature, separated by comma", cxxopts::value<std::string>())(
      "yuv-stride", "stride for YUV, empty for feature, separated by comma", cxxopts::value<std::string>())(
      "yuv-roi-coord", "ROI coordinate (HxW) for YUV, empty for feature, separated by comma",
      cxxopts::value<std::string>())("yuv-roi-size", "ROI size (HxW) for YUV, empty for feature, separated by comma",
                                     cxxopts::value<std::string>());
  options.parse_positional({"infile"});
  return options;
}

std::vector<std::string> HelpGroups() { return {"required", "optional", "qxm required", "qxm optional"}; }

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

uint32_t ReadLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Whether the file at `path`, whose bytes are `bytes`, is a layer-IR model: named as one, or read
// whole as one (the archive's reader bounds every count by the bytes it is given). `fault` says
// which constant of a model that reads whole does not fill its shape, and is otherwise left empty.
bool IsLayerIrModel(const std::string& path, const std::vector<uint8_t>& bytes, std::string& fault) {
  std::string name = path;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool named = name.size() > 5 && name.compare(name.size() - 5, 5, ".qxir") == 0;
  if (bytes.empty()) return named;
  const ScopedUserErrorsAsExceptions as_exceptions;
  try {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<std::shared_ptr<qxir::Layer>> layers;
    qxir::ReadLayerListArchive(in, layers);
    return named || !layers.empty();
  } catch (const qxir::ConstantBytesError& e) {
    fault = e.what();
    return true;
  } catch (...) {
    return named;
  }
}

// The march of the packed model in `bytes`, read from `path`. A layer-IR model is the user's
// mistake of a step left out, said with the step; any other file whose magic names no march is an
// internal error.
uint32_t MarchOfPackedModel(const std::string& path, const std::vector<uint8_t>& bytes) {
  uint32_t march = 0;
  if (bytes.size() < kMagicBytes || qxrtInternalGetMarchFromMagic(&march, bytes.data()) != 0) {
    if (std::string fault; IsLayerIrModel(path, bytes, fault)) {
      if (!fault.empty()) {
        ReportErrorAndExit(path, " is a layer-IR model (.qxir), not a packed model, and one no compile takes: ", fault);
      }
      ReportErrorAndExit(path, " is a layer-IR model (.qxir), not a packed model: compile it to a .qxm with qxdk-cc (",
                         "qxdk-cc -f qxir -m ", path, " --march MARCH -o MODEL.qxm) and give that to -f");
    }
    QXDK_INTERNAL_ERROR("Recognize march from qxm failed. qxm file format invalid?");
  }
  return march;
}

// The megabytes of simulated device memory that --memory gave the run; 0 without it (the emulated
// driver's 1024).
std::atomic<uint32_t> memory_megabytes{0};
// The packed model the run loads, named in the advice on a file the runtime refuses. Set before
// the first load, read only after.
std::string advised_model_path;

// What the user does about the runtime's refusals that a command line can mend: a model that does
// not fit the simulated device memory is given more; a file that is no whole packed model is
// written again.
std::string SimulatorAdvice(int32_t status) {
  if (status == qxrtErrorIllegalQXM || status == qxrtErrorQXMCRC32VerifyFail) {
    return FormatToString(advised_model_path,
                          " is not a packed model as qxdk-cc writes it (cut short, or changed since): compile the "
                          "model again with qxdk-cc, or copy the file again");
  }
  if (status != qxrtErrorTNXMemAllocFail && status != qxrtErrorTNXCPUMemAllocFail) return "";
  const uint32_t given = memory_megabytes.load();
  if (given == 0) {
    return "the model does not fit the simulated device memory of 1024 MiB: give more with --memory (in MiB, up to "
           "4095)";
  }
  return FormatToString("the model does not fit the simulated device memory of ", given, " MiB (--memory ", given,
                        "): give a larger --memory (in MiB, up to 4095",
                        given < 1024 ? ", or leave it out for 1024" : "", ")");
}

// The checks of a packed model of a known march before it is loaded, each failure named through
// the runtime status report: the file must hold the size its header declares (so that nothing
// reads past it), and every region its checksum.
void VerifyPackedModel(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kSizeFieldOffset + 4 ||
      uint64_t{ReadLe32(bytes.data() + kSizeFieldOffset)} + kMagicBytes > bytes.size()) {
    QXDK_CHECK_RUNTIME_STATUS(qxrtErrorIllegalQXM);
  }
  QXDK_CHECK_RUNTIME_STATUS(qxrtVerifyQXM(bytes.data()));
}

// Steps after the parse; user errors end the run, parser exceptions reach PrepareSimulatorRun.
std::optional<int> PrepareParsed(cxxopts::Options& options, const cxxopts::ParseResult& result, PreparedSimRun& run) {
  std::vector<std::pair<std::string, std::string>> occurrences;
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.emplace_back(kv.key(), kv.value());
  if (result.count("help")) {
    std::cout << options.help(HelpGroups());
    return 0;
  }
  if (result.count("version")) {
    std::cout << BuildVersionText() << '\n';
    return 0;
  }
  if (result.count("infile")) {
    std::string stray;
    for (const std::string& argument : result["infile"].as<std::vector<std::string>>())
      stray += " \"" + argument + "\"";
    ReportErrorAndExit("invalid option :", stray);
  }
  if (result.count("time")) {
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = result["time"].as<std::string>().substr(0, 4096);
  }
  SimRunRecord& record = run.record;
  if (!result.count("qxm")) ReportErrorAndExit("must specify -f (--qxm)");
  if (!result.count("output")) ReportErrorAndExit("must specify -o (--output)");
  run.output_dir = result["output"].as<std::string>();
  if (!IsDirectory(run.output_dir)) ReportErrorAndExit("output path does not exist!");
  record.output_dir = run.output_dir.c_str();
  if (result.count("perf")) record.perf = 1;
  if (result.count("shape")) {
    run.shapes = ParseShapeList(result["shape"].as<std::string>());
    record.user_shapes = run.shapes.data();
    record.user_shape_count = static_cast<uint32_t>(run.shapes.size());
  }
  if (result.count("dev-duplicate-fc-times"))
    record.duplicate_fc_times = result["dev-duplicate-fc-times"].as<uint32_t>();
  if (result.count("reference")) {
    run.reference_path = result["reference"].as<std::string>();
    record.reference_path = run.reference_path.c_str();
    record.reference = LoadReferenceModel(run.reference_path);
  }
  if (result.count("memory")) {
    const uint32_t megabytes = result["memory"].as<uint32_t>();
    if (megabytes >= 4096) {
      ReportErrorAndExit("Max memory setting is 4095 mega bytes. Can not simulate with ", megabytes,
                         " mega bytes memory.");
    }
    run.memory_bytes = uint64_t{megabytes} * 1048576;
    memory_megabytes.store(megabytes);
    // Device memory is sized before anything uses it (the model load below does); the first sizing wins.
    qxrtSimMemoryInit(run.memory_bytes);
  }
  run.model_path = result["qxm"].as<std::string>();
  advised_model_path = run.model_path;
  if (!result.count("model-name")) ReportErrorAndExit("must specify --model-name");
  run.model_name = result["model-name"].as<std::string>();
  if (!result.count("input-binary")) ReportErrorAndExit("must specify --input-binary");
  run.files = SplitAtEvery(result["input-binary"].as<std::string>(), ',');
  run.core_mask = CoreMaskFromOptions(occurrences);

  // The model's inputs, from a load that is undone before the run loads the model again.
  std::vector<ModelInputInfo> inputs;
  {
    const std::vector<uint8_t> bytes = ReadWholeFile(run.model_path.c_str(), {});
    record.march = MarchOfPackedModel(run.model_path, bytes);
    VerifyPackedModel(bytes);
    InspectionLoad load;
    QXDK_CHECK_RUNTIME_STATUS(qxrtLoadQXMFromAddr(&load.qxm, bytes.data(), bytes.size()));
    const qxrt_qxm_handle_t qxm = load.qxm;
    qxrt_model_handle_t model = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetModelHandle(&model, qxm, run.model_name.c_str()));
    uint32_t count = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureNumber(&count, model));
    const qxrt_feature_handle_t* features = nullptr;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureHandles(&features, model));
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t dims[4] = {};
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidDimension(dims, features[i]));
      int32_t source = 0;
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureSource(&source, features[i]));
      inputs.push_back({{dims[0], dims[1], dims[2], dims[3]}, static_cast<uint32_t>(source)});
    }
    load.qxm = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtOffloadQXM(qxm));
  }
  if (result.count("input-source")) {
    WarnOnce("WARNING: ",
             "--input-source has been deprecated and is ignored. Input source information is now read directly from "
             "the qxm file");
  }
  ImageOptions image;
  if (result.count("yuv-size")) image.size = result["yuv-size"].as<std::string>();
  if (result.count("yuv-stride")) image.stride = result["yuv-stride"].as<std::string>();
  if (result.count("yuv-roi-coord")) image.roi_coord = result["yuv-roi-coord"].as<std::string>();
  if (result.count("yuv-roi-size")) image.roi_size = result["yuv-roi-size"].as<std::string>();
  run.inputs = BuildInputFileRecords(run.files, inputs, image);
  WarnRepeatedOptions(occurrences, "infile");
  return std::nullopt;
}

}  // namespace

std::optional<int> PrepareSimulatorRun(int argc, char** argv, PreparedSimRun& run) {
  run = PreparedSimRun{};
  memory_megabytes.store(0);
  cxxopts::Options options = MakeOptions();
  if (argc <= 1) {
    std::cout << options.help(HelpGroups());
    return 0;
  }
  try {
    const cxxopts::ParseResult result = options.parse(argc, argv);
    return PrepareParsed(options, result, run);
  } catch (const cxxopts::exceptions::exception& e) {
    RaiseUserError("", e.what(), 2);
  } catch (const std::invalid_argument& e) {
    RaiseUserError("invalid argument: ", e.what(), 2);
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
}

std::optional<std::string> CommandLineModelPath(int argc, char** argv) {
  try {
    cxxopts::Options options = MakeOptions();
    const cxxopts::ParseResult result = options.parse(argc, argv);
    if (result.count("qxm")) return result["qxm"].as<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

int SimulatorMain(int argc, char** argv) {
  SetRuntimeStatusAdvice(&SimulatorAdvice);
  PreparedSimRun run;
  if (const std::optional<int> status = PrepareSimulatorRun(argc, argv, run)) return *status;
  return RunFromQxm(run.model_path.c_str(), run.model_name.c_str(), run.core_mask, run.inputs.data(),
                    static_cast<uint32_t>(run.inputs.size()), &run.record,
                    run.record.reference ? &CompareOutputsWithReference : nullptr);
}

int CompareOutputsWithReference(SimRunRecord* record) { return CompareRunOutputs(1, *record); }

}  // namespace qxdk
