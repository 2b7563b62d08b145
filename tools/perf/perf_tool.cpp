// The command line of qxdk-perf: the options, the checks on the one input file, the packed model's
// validation, then the analysis of every model in name-table order.
#include "tools/perf/perf_tool.h"

#include <algorithm>
#include <cxxopts.hpp>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "march/interface/march_code.h"
#include "qxir/layer_archive.h"
#include "qxm/qxm_builder.h"
#include "runtime/model/qxm_records.h"
#include "tools/common/file_kinds.h"
#include "tools/common/repeated_options.h"
#include "tools/common/tool_files.h"
#include "tools/perf/model_analysis.h"

namespace qxdk {

namespace {

// A longer --time path is cut to this many bytes without a message, not refused.
constexpr size_t kTimePathLimit = 4096;

// The "hidden" group is never passed to help(), so its three options parse but stay out of the
// printed help. Since `time` has an implicit value, cxxopts doesn't take the next word as its
// value: in `--time m.bin` the path is empty and m.bin becomes the input file, while
// `--time=t.txt` sets the path.
std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>("qxdk-perf", "QXDK performance analysis tool");
  options->custom_help("[OPTION...]");
  options->positional_help("positional parameters");
  options->add_options("hidden")("binfile", "Input binary file", cxxopts::value<std::vector<std::string>>())(
      "time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""))(
      "internal-detail", "Report detailed info for dev use");
  options->add_options("optional")(
      "o,output-dir",
      "Output directory to hold the results of each model performance analysis, default to the current path",
      cxxopts::value<std::string>()->default_value(""))("h,help", "Display this help and exit")(
      "v,version", "Display version info and exit")(
      "model",
      "Layer-IR model (.qxir) the packed model was compiled from: adds the network's bound (MAC and DDR time) and "
      "the latency's ratio to it to the summary",
      cxxopts::value<std::string>());
  // `binfile` is a vector, so surplus positional words collect there and the count check can list
  // them all in its message.
  options->parse_positional({"binfile"});
  return options;
}

bool IsKnownMarch(uint32_t march) {
  return march == kMarchQ7 || march == kMarchQ7A || march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
}

// Help and version return before any input is looked at. What this body throws, parse errors
// included, is turned into a message and status 2 by RunPerfTool.
int RunPerfToolBody(int argc, char** argv) {
  const std::unique_ptr<cxxopts::Options> options = DeclareOptions();
  // A bare call counts as a request for help, status 0. With any option but no file, such as
  // `--time` alone, the call reaches the "no binary file" error instead.
  if (argc == 1) {
    std::cout << options->help({"optional"});
    return 0;
  }
  const cxxopts::ParseResult result = options->parse(argc, argv);
  if (result.count("help") != 0) {
    std::cout << options->help({"required", "optional"});
    return 0;
  }
  if (result.count("version") != 0) {
    std::cout << BuildVersionText() << '\n';
    return 0;
  }
  if (result.count("time") != 0) {
    TimeRecordRequest& request = GetTimeRecordRequest();
    // The path may be empty when --time has no value, so this flag is what records that timing was
    // asked for.
    request.requested = true;
    request.path = result["time"].as<std::string>().substr(0, kTimePathLimit);
  }
  if (result.count("binfile") == 0) {
    ReportErrorAndExit("no binary file, please provide one\n", options->help({"optional"}));
  }
  const auto& inputs = result["binfile"].as<std::vector<std::string>>();
  if (inputs.size() > 1) {
    std::string listed;
    for (const std::string& name : inputs) listed += "\"" + name + "\" ";
    ReportErrorAndExit("more than one binary file provided, only one is acceptable. You provide: ", listed, "\n",
                       options->help({"optional"}));
  }
  const std::string& path = inputs[0];
  std::string kind_name = "qxm";
  std::string march_name;
  const FileKindAndMarch kind = DetectInputKind(path, kind_name, march_name);
  CheckPackedModelLength(path);
  // A magic whose march is none of the five is refused like one without a march.
  if (!IsKnownMarch(kind.march)) {
    std::cerr << "unrecognized MARCH, use --march to specify\n\n" << options->help({"required", "optional"}) << '\n';
    return 2;
  }
  const std::string output_dir = result["output-dir"].as<std::string>();
  std::vector<std::pair<std::string, std::string>> occurrences;
  // arguments() keeps each occurrence in command-line order, while as<std::string>() gives just
  // the last value of a repeated option, so repeats are gathered from here.
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.emplace_back(kv.key(), kv.value());
  WarnRepeatedOptions(occurrences, "binfile");

  const std::vector<uint8_t> file = ReadWholeFile(path, "cannot open file (for reading): ", " ");
  // Must come before the subtraction below: the sizes are unsigned, and a file shorter than the
  // magic would wrap to a huge length.
  if (file.size() < kQxmMagicSize) ReportErrorAndExit("Corrupted QXM? the header lies outside the file");
  QxmBuilder qxm;
  qxm.Load(file.data() + kQxmMagicSize, file.size() - kQxmMagicSize);
  // The names come from the whole file, magic included, while the builder was given the bytes
  // after it. The two counts must agree before names are used to pick models.
  const std::vector<std::string> names = ListModelNames(file);
  QXDK_CHECK(qxm.model_count() == names.size(), "should have same number.");
  LayerModel model;
  const bool with_model = result.count("model") != 0;
  if (with_model) {
    model.path = result["model"].as<std::string>();
    // One layer-IR model can describe one packed model, so a file of two models, or of none, is
    // refused with --model.
    if (names.size() != 1) {
      ReportErrorAndExit("--model gives the layer-IR model of a packed model of one model; ", path, " holds ",
                         names.size());
    }
    // Caught here so that the message names the file and the option; RunPerfTool would print the
    // bare exception text.
    try {
      qxir::LoadQxirModelFile(model.path, model.layers);
    } catch (const std::exception& e) {
      ReportErrorAndExit("cannot read the layer-IR model ", model.path, " of --model: ", e.what());
    }
  }
  // A failed model doesn't stop the loop: if the second of three fails, the third is still
  // analysed and the status is 2.
  bool reports_failed = false;
  for (const std::string& name : names) {
    if (!AnalyzeModelPerformance(file, name, MakeOutputBase(output_dir, name), with_model ? &model : nullptr)) {
      reports_failed = true;
    }
  }
  return reports_failed ? 2 : 0;
}

}  // namespace

// The directory keeps its slashes and the model name loses its own, so a name can't add a
// subdirectory: "out" and "a/b" give "out/a.b", and an empty directory gives "a.b".
std::string MakeOutputBase(const std::string& output_dir, const std::string& model_name) {
  std::string base = output_dir;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string name = model_name;
  std::replace(name.begin(), name.end(), '/', '.');
  return base + name;
}

// The handlers run from specific to general: std::exception placed first would also take the other
// two, and the "invalid argument: " prefix would be lost.
int RunPerfTool(int argc, char** argv) {
  try {
    return RunPerfToolBody(argc, argv);
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (const std::invalid_argument& e) {
    std::cerr << "invalid argument: " << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 2;
}

}  // namespace qxdk
