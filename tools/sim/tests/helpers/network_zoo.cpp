// Runs the network zoo (`make networks`): every published network of testsupport/network_models.h
// at its own input size on every march, in worker processes. Each network takes three routes into
// qxdk-cc: its layers as a layer-IR file ("qxir"), and the same weights written as an MXNet symbol
// and parameter file ("mxnet") and as a GraphDef ("tensorflow"). Each (network, route, march) is
// compiled by qxdk-cc at each level (the model check first, as qxdk-cc runs it), run by qxdk-sim,
// and every output compared with the reference evaluation and, for the framework routes, byte for
// byte with the layer-IR route's output at the same march and level and with qxdk-pred's values
// for the route's own files (qxdk-sim -r of the reference model qxdk-pred writes from them); the table gives per
// network, route, march and level whether it compiled, ran and gave the reference's values, its simulated latency, the
// network's bound on the march (hwmodel/network_bound.h: the MAC and DDR time no schedule beats, with the feature
// traffic its order forces) with the latency's ratio to it, and its compile's wall and processor time. A network a
// framework cannot express is "not written" on that route, with the layer and the reason.
//
// The latency is the device's simulated time, the same on every run of a packed model. Layers a
// model runs on the host are left out of it, as the estimator leaves them out (it prices them at
// no time): the host's clock measures them differently from run to run, so the table marks such
// rows in its column "host layers" and the notes give the measured time apart.
//
//   tools_sim_network_zoo [--networks a,b] [--routes qxir,mxnet,tensorflow] [--marches a,b]
//                         [--levels -O0,-O3] [--side N] [--classes N] [--jobs N] [--compile-jobs N]
//                         [--known-faults FILE] [--results FILE] [--dir DIR] [--keep] [--stats] [--bounds]
//                         [--runs N] [--compile-option X]...
//
// --side and --classes build every network at that input side and class count instead of its own.
// Each --compile-option is given to every compile after the network's own options (as
// `--compile-option --core-num --compile-option 2`).
// A case is at fault when its compile stops other than by a refusal that names a layer and says
// why, when its run stops, when an output differs, or (on the -O3 row) when -O3's latency exceeds
// -O0's, or when the --runs runs of one packed model (two or more) give different latencies or
// outputs. Without --known-faults the exit status is 1 when any case is at fault; with it, when a
// case at fault is not listed there or a listed case that ran is not at fault ("<network> <route>
// <march> <level>: <why>" lines). --stats evaluates the networks alone and prints, per layer, the
// fraction of zeros and of saturated values of its output and its mean magnitude. --bounds prints,
// without compiling, each network's bound on each march and what it is made of.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compile_driver.h"
#include "hwmodel/network_bound.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "qxir/layer_archive.h"
#include "qxir/roi_layers.h"
#include "reference/evaluate.h"
#include "testsupport/child_process.h"
#include "testsupport/network_framework_files.h"
#include "testsupport/network_models.h"
#include "testsupport/whole_road.h"
#include "tools/pred/pred_tool.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

const std::vector<std::string> kMarches = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};
const std::vector<std::string> kRoutes = {"qxir", "mxnet", "tensorflow"};

struct Options {
  std::vector<std::string> networks;
  std::vector<std::string> routes = kRoutes;
  std::vector<std::string> marches = kMarches;
  std::vector<std::string> levels = {"-O0", "-O3"};
  unsigned side = 0;     // 0: each network's own
  unsigned classes = 0;  // 0: each network's own
  unsigned jobs = 0;
  unsigned compile_jobs = 0;
  std::string known_faults;
  std::string results;
  std::string dir;
  bool keep = false;
  bool stats = false;
  bool bounds = false;
  unsigned runs = 1;                         // simulator runs of each packed model, held to one latency and one output
  std::vector<std::string> compile_options;  // given to every compile after the network's own
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string text;
    bool ok = true;
    if (arg == "--networks") {
      ok = value(text);
      o.networks = SplitCommas(text);
    } else if (arg == "--routes") {
      ok = value(text);
      o.routes = SplitCommas(text);
    } else if (arg == "--marches") {
      ok = value(text);
      o.marches = SplitCommas(text);
    } else if (arg == "--levels") {
      ok = value(text);
      o.levels = SplitCommas(text);
    } else if (arg == "--jobs" || arg == "--compile-jobs" || arg == "--side" || arg == "--classes" || arg == "--runs") {
      ok = value(text) && !text.empty() && text.size() < 9 && text.find_first_not_of("0123456789") == std::string::npos;
      unsigned& into = arg == "--jobs"           ? o.jobs
                       : arg == "--compile-jobs" ? o.compile_jobs
                       : arg == "--side"         ? o.side
                       : arg == "--runs"         ? o.runs
                                                 : o.classes;
      if (ok) into = static_cast<unsigned>(std::stoul(text));
      ok = ok && (arg != "--runs" || o.runs != 0);
    } else if (arg == "--known-faults") {
      ok = value(o.known_faults);
    } else if (arg == "--results") {
      ok = value(o.results);
    } else if (arg == "--dir") {
      ok = value(o.dir);
    } else if (arg == "--compile-option") {
      ok = value(text);
      o.compile_options.push_back(text);
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--bounds") {
      o.bounds = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "network_zoo: bad option " << arg
                << "\nusage: network_zoo [--networks a,b] [--routes qxir,mxnet,tensorflow] [--marches a,b] "
                   "[--levels -O0,-O3] [--side N] [--classes N] [--jobs N] [--compile-jobs N] [--known-faults FILE] "
                   "[--results FILE] [--dir DIR] [--keep] [--stats] [--bounds] [--runs N] [--compile-option X]...\n";
      return false;
    }
  }
  for (const std::string& level : o.levels) {
    if (level != "-O0" && level != "-O1" && level != "-O2" && level != "-O3") {
      std::cerr << "network_zoo: unknown level " << level << "\n";
      return false;
    }
  }
  for (const std::string& route : o.routes) {
    if (std::find(kRoutes.begin(), kRoutes.end(), route) == kRoutes.end()) {
      std::cerr << "network_zoo: unknown route " << route << "\n";
      return false;
    }
  }
  for (const std::string& march : o.marches) {
    if (std::find(kMarches.begin(), kMarches.end(), march) == kMarches.end()) {
      std::cerr << "network_zoo: unknown march " << march << "\n";
      return false;
    }
  }
  return true;
}

// The input every network is run on: pseudo-random bytes over the whole int8 range.
std::string InputBytes(const NetworkModel& network) {
  std::size_t count = 1;
  for (const std::uint32_t d : network.input->shape) count *= d;
  std::string bytes(count, '\0');
  std::uint32_t state = 7;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// The bytes of a given input's values, little-endian in its element type's size.
std::string GivenBytes(const NetworkModel::GivenInput& given) {
  const std::size_t size = given.tensor->element_type == qxir::Tensor::INT16 ? 2 : 1;
  std::string bytes;
  for (const std::int64_t v : given.values) {
    for (std::size_t k = 0; k < size; ++k) bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * k)));
  }
  return bytes;
}

reference::Evaluation EvaluateNetwork(const NetworkModel& network, const std::string& bytes,
                                      std::uint32_t march = kMarchUnset) {
  qxir::Tensor values = *network.input;
  values.data.assign(bytes.begin(), bytes.end());
  reference::TensorValues inputs = {{network.input->name, values}};
  for (const NetworkModel::GivenInput& given : network.given_inputs) {
    qxir::Tensor tensor = *given.tensor;
    const std::string given_bytes = GivenBytes(given);
    tensor.data.assign(given_bytes.begin(), given_bytes.end());
    inputs.insert_or_assign(given.tensor->name, std::move(tensor));
  }
  reference::EvaluateOptions options;
  options.march = march;
  return reference::Evaluate(network.layers, inputs, options);
}

// Whether the network's values depend on the march beyond what it computes exactly: a RoiAlign's
// boxes take the DSU's arithmetic on the marches that generate them at run time.
bool TakesMarchArithmetic(const NetworkModel& network) {
  return std::any_of(network.layers.begin(), network.layers.end(),
                     [](const auto& layer) { return layer->GetLayerType() == qxir::ROIAlignLayer::kLayerType; });
}

// The microseconds after the colon of the run report's line that starts with `key`, or -1.
long ReportMicroseconds(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key);
  const std::size_t colon = at == std::string::npos ? at : output.find(':', at);
  return colon == std::string::npos ? -1 : std::stol(output.substr(colon + 1));
}

// The times of one simulator run, from its report.
struct RunTimes {
  long device_us = -1;  // simulated: the same on every run of the packed model
  long host_us = -1;    // measured by the host's clock; -1 when the model runs on the device alone
};

RunTimes TimesOfRun(const std::string& output) {
  RunTimes times;
  // A model with host layers reports the device's time on a line of its own; the model latency
  // line then adds the host's measured time to it.
  const long device = ReportMicroseconds(output, "* Estimated Tnx time");
  if (device < 0) {
    times.device_us = ReportMicroseconds(output, "* Estimated model latency");
    return times;
  }
  times.device_us = device;
  times.host_us = std::max(ReportMicroseconds(output, "* Estimated Cpu time"), 0L);
  return times;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The refusal line of a compile's text ("unsupported model: ..." or the model check's "Layer ..."
// findings), or empty.
std::string Refusal(const std::string& text) {
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (const std::string& line : all) {
    const std::size_t at = line.find("unsupported model");
    if (at != std::string::npos) return Trimmed(line.substr(at));
  }
  // The model check's findings: "Layer <name>" and its indented lines.
  std::string found;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (all[k].rfind("Layer ", 0) != 0) continue;
    found += (found.empty() ? "" : " | ") + Trimmed(all[k]);
    for (std::size_t m = k + 1; m < all.size() && !all[m].empty() && (all[m][0] == '\t' || all[m][0] == ' '); ++m) {
      found += (m == k + 1 ? ": " : "; ") + Trimmed(all[m]);
    }
  }
  return found;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `message` names one of `layers` as a word and says more than the name.
bool NamesLayerAndReason(const std::string& message, const whole_road::LayerList& layers) {
  // The framework writers name the node of a model output after that output, so a framework
  // route's refusal names the output where the layer-IR route names its layer.
  std::vector<std::string> names;
  for (const auto& layer : layers) {
    names.push_back(layer->name);
    for (const auto& t : layer->output_tensors) {
      if (t->is_model_output) names.push_back(t->name);
    }
  }
  for (const std::string& name : names) {
    for (std::size_t at = message.find(name); at != std::string::npos; at = message.find(name, at + 1)) {
      const bool left = at == 0 || !IsWordChar(message[at - 1]);
      const bool right = at + name.size() >= message.size() || !IsWordChar(message[at + name.size()]);
      if (left && right) return message.size() > name.size() + 30;
    }
  }
  return false;
}

// The last lines of a stage's text, on one line.
std::string Tail(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!Trimmed(line).empty()) lines.push_back(Trimmed(line));
  }
  std::string tail;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : " | ") + lines[i];
  }
  return tail;
}

// One row of the table.
struct Row {
  std::string network, route, march, level;
  std::string compiled = "-";      // yes, refused, error, not written
  std::string simulated = "-";     // yes, error
  std::string equal = "-";         // yes, no
  long latency = -1;               // microseconds the device's run simulates, host layers left out
  bool host_layers = false;        // the model runs layers on the host too
  double bound = -1;               // microseconds, with the feature traffic; -1 when not made
  double bound_plain = -1;         // microseconds, without it
  double compile_seconds = 0;      // wall
  double compile_cpu_seconds = 0;  // processor time of qxdk-cc and its threads
  bool fault = false;
  std::string note;  // the refusal, the error or the difference
};

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\t' || c == '\n' ? ' ' : c;
  return out;
}

// How qxdk-cc reads one route's model: its files, its --framework and the arguments they need, and
// the name the route gives each model output; or why the route's framework cannot express it.
struct RouteFiles {
  std::string route;
  testing::FrameworkModelFiles files;
};

// The files of one network's cases: its model on every route, its input and the reference
// evaluation.
struct NetworkFiles {
  NetworkModel network;
  std::vector<RouteFiles> routes;
  std::string input;
  std::string bytes;  // the first input's
  reference::Evaluation evaluation;
};

NetworkOptions OptionsOf(const ZooNetwork& zoo, const Options& options) {
  NetworkOptions o = zoo.options;
  if (options.side != 0) o.input_side = options.side;
  if (options.classes != 0) o.classes = options.classes;
  return o;
}

NetworkFiles PrepareNetwork(const ZooNetwork& zoo, const Options& options, const std::string& folder) {
  NetworkFiles f{zoo.build(OptionsOf(zoo, options)), {}, folder + "/input.bin", {}, {}};
  for (const std::string& route : options.routes) {
    RouteFiles r{route, {}};
    if (route == "qxir") {
      r.files.framework = "qxir";
      r.files.model = folder + "/" + zoo.name + ".qxir";
      qxir::SaveQxirModelFile(r.files.model, f.network.layers);
      for (const auto& t : f.network.outputs) r.files.output_names.push_back(t->name);
    } else if (route == "mxnet") {
      r.files = testing::WriteMxnetModelFiles(f.network.layers, folder, zoo.name);
    } else {
      r.files = testing::WriteGraphDefModelFile(f.network.layers, folder, zoo.name);
    }
    f.routes.push_back(std::move(r));
  }
  const std::string bytes = InputBytes(f.network);
  std::ofstream(f.input, std::ios::binary) << bytes;
  // Every further input in a file of its own: qxdk-sim and qxdk-pred take the files in the model's
  // input order, separated by commas.
  for (std::size_t k = 0; k < f.network.given_inputs.size(); ++k) {
    const std::string file = folder + "/input_" + std::to_string(k + 1) + ".bin";
    std::ofstream(file, std::ios::binary) << GivenBytes(f.network.given_inputs[k]);
    f.input += "," + file;
  }
  f.bytes = bytes;
  f.evaluation = EvaluateNetwork(f.network, bytes);
  return f;
}

// The value lines of every output dump of a run, by output index.
std::map<int, std::string> OutputValues(const std::string& dir) {
  // Every output is dumped as "_elem_float.txt"; an integer one also as "_elem_int.txt", whose
  // exact values are the ones to compare (a float32 output, such as a softmax's, has only the
  // first). The directory's order is no order: the integer dump wins wherever it is met.
  std::map<int, std::string> values;
  std::set<int> integer;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    const std::string prefix = "qxdk_output";
    const auto ends_with = [&](const std::string& suffix) {
      return file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const bool is_integer = ends_with("_elem_int.txt");
    if (file.rfind(prefix, 0) != 0 || !(is_integer || ends_with("_elem_float.txt"))) continue;
    const std::size_t digits = file.find_first_not_of("0123456789", prefix.size());
    if (digits == prefix.size() || digits == std::string::npos) continue;
    const int index = std::stoi(file.substr(prefix.size(), digits - prefix.size()));
    if (!is_integer && integer.count(index) != 0) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      if (!line.empty() && line[0] != '#') lines += line + "\n";
    }
    values[index] = lines;
    if (is_integer) integer.insert(index);
  }
  return values;
}

uint32_t MarchCode(const std::string& march) {
  if (march == "velna") return kMarchQ7;
  if (march == "velna2") return kMarchQ7A;
  if (march == "doraq") return kMarchV31;
  if (march == "doraq-e") return kMarchV3E;
  return kMarchV3S;
}

// latency / bound to two decimals, or "-" when either is missing.
std::string Ratio(long latency, double bound) {
  if (latency <= 0 || bound <= 0) return "-";
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << static_cast<double>(latency) / bound;
  return text.str();
}

// Compiles, runs and compares one network on one march on every route at every level of `options`.
std::vector<Row> RunCase(const ZooNetwork& zoo, NetworkFiles& files, const std::string& march, const Options& options,
                         const std::string& folder) {
  NetworkModel& network = files.network;
  const std::string& input = files.input;
  const std::string jobs = std::to_string(options.compile_jobs);
  const NetworkBound bound = ComputeNetworkBound(network.layers, BoundMarchOf(*MakeMarchConfig(MarchCode(march))));
  if (TakesMarchArithmetic(network)) files.evaluation = EvaluateNetwork(network, files.bytes, MarchCode(march));

  std::vector<Row> rows;
  for (const std::string& level : options.levels) {
    std::map<int, std::string> layer_ir_values;  // the layer-IR route's outputs at this level
    bool have_layer_ir_values = false;
    std::vector<std::string> folders;
    for (const RouteFiles& route : files.routes) {
      Row row;
      row.network = zoo.name;
      row.route = route.route;
      row.march = march;
      row.level = level;
      row.bound = bound.bound_with_features_us;
      row.bound_plain = bound.bound_us;
      if (!route.files.unsupported.empty()) {
        row.compiled = "not written";
        row.note = route.files.unsupported;
        rows.push_back(row);
        continue;
      }
      const std::string run = std::string(zoo.name) + "_" + route.route + "_" + march + level;
      const std::string qxm = folder + "/" + run + ".qxm";
      // qxdk-pred reads the route's own files: its reference model holds what the framework's
      // model computes, for the run to be held to (once per route and march).
      const std::string reference = folder + "/" + zoo.name + "_" + route.route + "_" + march + ".onnx";
      if (route.route != "qxir" && !std::filesystem::exists(reference)) {
        std::vector<std::string> pred = {
            "qxdk-pred", "-f", route.files.framework, "-m", route.files.model, "-i", input, "-o", reference,
            "--march",   march};
        pred.insert(pred.end(), route.files.options.begin(), route.files.options.end());
        const ChildResult predicted = RunMainInChild(RunPredTool, pred, 3600);
        if (predicted.exit_code != 0) {
          std::filesystem::remove(reference);
          row.compiled = "-";
          row.fault = true;
          row.note = "qxdk-pred " +
                     (predicted.signal != 0 ? "signal " + std::to_string(predicted.signal)
                                            : "status " + std::to_string(predicted.exit_code)) +
                     ": " + Tail(predicted.output);
          rows.push_back(row);
          continue;
        }
      }
      std::vector<std::string> compile = {"qxdk-cc",
                                          "-f",
                                          route.files.framework,
                                          "-m",
                                          route.files.model,
                                          "--march",
                                          march,
                                          "-o",
                                          qxm,
                                          "-j",
                                          jobs,
                                          "--input-layout",
                                          "NHWC",
                                          level};
      compile.insert(compile.end(), route.files.options.begin(), route.files.options.end());
      compile.insert(compile.end(), options.compile_options.begin(), options.compile_options.end());
      const auto start = std::chrono::steady_clock::now();
      const ChildResult compiled =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; }, compile, 3600);
      row.compile_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      row.compile_cpu_seconds = compiled.cpu_seconds;
      if (compiled.exit_code != 0) {
        const std::string refusal = Refusal(compiled.output);
        if (!refusal.empty() && compiled.signal == 0) {
          row.compiled = "refused";
          row.note = refusal;
          if (!NamesLayerAndReason(refusal, network.layers)) {
            row.fault = true;
            row.note = "a refusal that names no layer or gives no reason: " + refusal;
          }
        } else {
          row.compiled = "error";
          row.fault = true;
          row.note = (compiled.signal != 0 ? "signal " + std::to_string(compiled.signal)
                                           : "status " + std::to_string(compiled.exit_code)) +
                     ": " + Tail(compiled.output);
        }
        rows.push_back(row);
        continue;
      }
      row.compiled = "yes";
      const std::string out = folder + "/" + run;
      std::filesystem::create_directories(out);
      folders.push_back(out);
      std::vector<std::string> sim = {"qxdk-sim", "-f", qxm, "-n", run, "-o", out, "--input-binary", input};
      if (route.route != "qxir") sim.insert(sim.end(), {"-r", reference});
      const ChildResult simulated = RunMainInChild(SimulatorMain, sim, 3600);
      if (simulated.exit_code != 0) {
        row.simulated = "error";
        row.fault = true;
        row.note = (simulated.signal != 0 ? "signal " + std::to_string(simulated.signal)
                                          : "status " + std::to_string(simulated.exit_code)) +
                   ": " + Tail(simulated.output);
        rows.push_back(row);
        continue;
      }
      row.simulated = "yes";
      const RunTimes times = TimesOfRun(simulated.output);
      row.latency = times.device_us;
      row.host_layers = times.host_us >= 0;
      if (row.host_layers) {
        row.note = "its host layers took " + std::to_string(times.host_us) +
                   " us of the host's clock, left out of the latency";
      }
      // The route names the model outputs after its own nodes: the layers' outputs take those
      // names for the comparison, and the evaluation holds their values under them too.
      std::vector<std::string> names;
      for (std::size_t k = 0; k < network.outputs.size(); ++k) {
        names.push_back(network.outputs[k]->name);
        const std::string& routed = route.files.output_names.at(k);
        if (files.evaluation.tensors.count(routed) == 0) {
          files.evaluation.tensors.emplace(routed, files.evaluation.tensors.at(names.back()));
        }
        network.outputs[k]->name = routed;
      }
      const whole_road::Result compared = whole_road::CompareOutputDumps(files.evaluation, network.layers, out);
      for (std::size_t k = 0; k < network.outputs.size(); ++k) network.outputs[k]->name = names[k];
      row.equal = compared.outcome == whole_road::Outcome::kSame ? "yes" : "no";
      if (compared.outcome != whole_road::Outcome::kSame) {
        row.fault = true;
        row.note = Tail(compared.report);
      }
      // Every route is to give the layer-IR route's bytes.
      const std::map<int, std::string> values = OutputValues(out);
      if (values.size() != network.outputs.size()) {
        row.fault = true;
        row.note += (row.note.empty() ? "" : "; ") + std::string("the run dumped ") + std::to_string(values.size()) +
                    " outputs of " + std::to_string(network.outputs.size());
      } else if (route.route == "qxir") {
        layer_ir_values = values;
        have_layer_ir_values = true;
      } else if (have_layer_ir_values && values != layer_ir_values) {
        row.equal = "no";
        row.fault = true;
        row.note += (row.note.empty() ? "" : "; ") + std::string("its outputs differ from the layer-IR route's bytes");
      }
      // Every further run of the same packed model is to give the first one's latency and bytes.
      for (unsigned k = 2; k <= options.runs; ++k) {
        const std::string again = out + "_run" + std::to_string(k);
        std::filesystem::create_directories(again);
        folders.push_back(again);
        std::vector<std::string> rerun = sim;
        rerun[std::find(rerun.begin(), rerun.end(), out) - rerun.begin()] = again;
        const ChildResult repeated = RunMainInChild(SimulatorMain, rerun, 3600);
        std::string differs;
        if (repeated.exit_code != 0) {
          differs = "status " + std::to_string(repeated.exit_code) + ": " + Tail(repeated.output);
        } else if (const long us = TimesOfRun(repeated.output).device_us; us != row.latency) {
          differs = "a latency of " + std::to_string(us) + " us against the first run's " +
                    std::to_string(row.latency) + " us";
        } else if (OutputValues(again) != values) {
          differs = "other output bytes than the first run's";
        }
        if (!differs.empty()) {
          row.fault = true;
          row.note += (row.note.empty() ? "" : "; ") + std::string("run ") + std::to_string(k) + " gave " + differs;
        }
      }
      rows.push_back(row);
    }
    if (!options.keep) {
      for (const std::string& out : folders) std::filesystem::remove_all(out);
    }
  }
  // -O3 is to be no slower than -O0, on each route (the device's simulated times).
  for (Row& r : rows) {
    const Row* o0 = nullptr;
    for (const Row& q : rows) o0 = q.route == r.route && q.level == "-O0" && q.latency > 0 ? &q : o0;
    if (o0 == nullptr || r.level != "-O3") continue;
    if (r.latency > o0->latency) {
      r.fault = true;
      r.note += (r.note.empty() ? "" : "; ") + std::string("-O3 latency ") + std::to_string(r.latency) +
                " us exceeds -O0's " + std::to_string(o0->latency) + " us";
    }
  }
  return rows;
}

// Per layer output: the fraction of zeros and of values at the type's bounds.
void PrintStats(const ZooNetwork& zoo, const Options& options) {
  const NetworkModel network = zoo.build(OptionsOf(zoo, options));
  const auto start = std::chrono::steady_clock::now();
  const reference::Evaluation evaluation = EvaluateNetwork(network, InputBytes(network));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ostringstream text;
  double worst_zero = 0, worst_saturated = 0;
  std::string worst_zero_layer, worst_saturated_layer;
  const NetworkOptions built = OptionsOf(zoo, options);
  text << "== " << zoo.name << " (" << built.input_side << " x " << built.input_side << ", " << network.layers.size()
       << " layers, evaluated in " << std::fixed << std::setprecision(1) << seconds << " s)\n";
  for (const auto& layer : network.layers) {
    const qxir::Tensor& t = evaluation.tensors.at(layer->output_tensors.at(0)->name);
    std::size_t zeros = 0, saturated = 0;
    double magnitude = 0;
    for (const char c : t.data) {
      const auto v = static_cast<std::int8_t>(c);
      magnitude += std::abs(static_cast<double>(v));
      zeros += v == 0 ? 1 : 0;
      saturated += v == 127 || v == -128 ? 1 : 0;
    }
    const double z = static_cast<double>(zeros) / static_cast<double>(t.data.size());
    const double s = static_cast<double>(saturated) / static_cast<double>(t.data.size());
    text << "  " << std::left << std::setw(36) << layer->name << std::right << " zeros " << std::setw(5)
         << std::setprecision(3) << z << "  saturated " << std::setw(5) << s << "  mean |x| " << std::setw(6)
         << std::setprecision(1) << magnitude / static_cast<double>(t.data.size()) << std::setprecision(3) << "\n";
    if (z > worst_zero) {
      worst_zero = z;
      worst_zero_layer = layer->name;
    }
    if (s > worst_saturated) {
      worst_saturated = s;
      worst_saturated_layer = layer->name;
    }
  }
  text << "  most zeros: " << worst_zero_layer << " " << worst_zero << "; most saturated: " << worst_saturated_layer
       << " " << worst_saturated << "\n";
  std::cout << text.str() << std::flush;
}

// Per march, the network's bound and its parts: which of the MAC array and the DDR bounds it, and
// how many feature bytes the SRAM cannot hold.
void PrintBounds(const ZooNetwork& zoo, const Options& options) {
  const NetworkModel network = zoo.build(OptionsOf(zoo, options));
  std::ostringstream text;
  text << std::fixed << std::setprecision(1);
  for (const std::string& march : options.marches) {
    const BoundMarch m = BoundMarchOf(*MakeMarchConfig(MarchCode(march)));
    const NetworkBound b = ComputeNetworkBound(network.layers, m);
    text << "| " << zoo.name << " | " << march << " | " << static_cast<double>(b.macs) / 1e9 << " | "
         << static_cast<double>(b.parameter_read_bytes) / 1e6 << " | "
         << static_cast<double>(b.peak_live_feature_bytes) / 1e6 << " (" << b.peak_after_layer << ") | "
         << static_cast<double>(m.sram_bytes) / 1e6 << " | " << static_cast<double>(b.feature_traffic_bytes) / 1e6
         << " | " << b.compute_us << " | " << b.transfer_us << " | " << b.transfer_with_features_us << " | "
         << b.bound_us << " | " << b.bound_with_features_us << " |\n";
  }
  std::cout << text.str() << std::flush;
}

std::string Key(const Row& r) { return r.network + " " + r.route + " " + r.march + " " + r.level; }

std::map<std::string, std::string> ReadKnownFaults(const std::string& path, std::string& errors) {
  std::map<std::string, std::string> known;
  std::ifstream in(path);
  if (!in) {
    errors += "cannot read " + path + "\n";
    return known;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      errors += path + ":" + std::to_string(number) + ": not \"<network> <march> <level>: <why>\"\n";
      continue;
    }
    if (!known.emplace(line.substr(0, colon), line.substr(colon + 2)).second) {
      errors += path + ":" + std::to_string(number) + ": listed twice\n";
    }
  }
  return known;
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (options.jobs == 0) options.jobs = cores;
  if (options.compile_jobs == 0) options.compile_jobs = cores;
  std::vector<const ZooNetwork*> networks;
  for (const ZooNetwork& zoo : NetworkZoo()) {
    if (options.networks.empty() ||
        std::find(options.networks.begin(), options.networks.end(), zoo.name) != options.networks.end()) {
      networks.push_back(&zoo);
    }
  }
  if (networks.size() != (options.networks.empty() ? NetworkZoo().size() : options.networks.size())) {
    std::cerr << "network_zoo: an unknown network in --networks; the zoo holds";
    for (const ZooNetwork& zoo : NetworkZoo()) std::cerr << " " << zoo.name;
    std::cerr << "\n";
    return 2;
  }
  if (options.stats) {
    for (const ZooNetwork* zoo : networks) PrintStats(*zoo, options);
    return 0;
  }
  if (options.bounds) {
    std::cout << "| network | march | GMACs | constants read (MB) | most live features (MB, after) | SRAM (MB) | "
                 "feature traffic (MB) | MAC time (us) | DDR time (us) | with feature traffic (us) | bound (us) | "
                 "with feature traffic (us) |\n"
              << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ZooNetwork* zoo : networks) PrintBounds(*zoo, options);
    return 0;
  }
  std::map<std::string, std::string> known;
  if (!options.known_faults.empty()) {
    std::string errors;
    known = ReadKnownFaults(options.known_faults, errors);
    if (!errors.empty()) {
      std::cerr << errors;
      return 2;
    }
  }
  const bool own_dir = options.dir.empty();
  if (own_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "network_zoo_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "network_zoo: cannot make a temporary folder\n";
      return 2;
    }
    options.dir = pattern;
  }
  std::filesystem::create_directories(options.dir);

  // One item per network: its evaluation is made once for all its marches.
  const std::size_t items = networks.size();
  std::cout << networks.size() << " networks, " << options.routes.size() << " routes, " << options.marches.size()
            << " marches, " << options.jobs << " workers, qxdk-cc -j " << options.compile_jobs << std::endl;
  const auto start = std::chrono::steady_clock::now();
  // The workers take the networks one at a time from a shared counter, in the table's order; each
  // writes its rows to a file of its own.
  void* shared =
      mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::cerr << "network_zoo: cannot map the workers' counter\n";
    return 2;
  }
  auto* next = new (shared) std::atomic<std::size_t>(0);
  std::vector<pid_t> workers;
  for (unsigned k = 0; k < options.jobs && k < items; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::ofstream out(options.dir + "/rows_" + std::to_string(k) + ".txt");
      for (std::size_t item = next->fetch_add(1); item < items; item = next->fetch_add(1)) {
        const ZooNetwork& zoo = *networks[item];
        const std::string folder = options.dir + "/" + zoo.name;
        std::filesystem::create_directories(folder);
        // The network's cases in a child of their own, so that a user error of the evaluation or a
        // crash ends that network alone; its rows are written as each march ends.
        const std::string rows_file = folder + "/rows.txt";
        const ChildResult ran = RunInChild(
            [&] {
              NetworkFiles files = PrepareNetwork(zoo, options, folder);
              std::ofstream rows(rows_file);
              for (std::size_t m = 0; m < options.marches.size(); ++m) {
                for (const Row& r : RunCase(zoo, files, options.marches[m], options, folder)) {
                  rows << m << "\t" << r.route << "\t" << r.level << "\t" << r.compiled << "\t" << r.simulated << "\t"
                       << r.equal << "\t" << r.latency << "\t" << r.host_layers << "\t" << r.bound << "\t"
                       << r.bound_plain << "\t" << r.compile_seconds << "\t" << r.compile_cpu_seconds << "\t" << r.fault
                       << "\t" << Escaped(r.note) << std::endl;
                }
              }
            },
            8 * 3600);
        std::ifstream rows(rows_file);
        std::set<std::size_t> done;
        for (std::string line; std::getline(rows, line);) {
          out << item << "\t" << line << std::endl;
          done.insert(std::stoul(line.substr(0, line.find('\t'))));
        }
        for (std::size_t m = 0; m < options.marches.size(); ++m) {
          if (done.count(m) != 0) continue;
          for (const std::string& level : options.levels) {
            for (const std::string& route : options.routes) {
              out << item << "\t" << m << "\t" << route << "\t" << level
                  << "\t-\t-\t-\t-1\t0\t-1\t-1\t0\t0\t1\tthe case ended before its rows: " << Escaped(Tail(ran.output))
                  << std::endl;
            }
          }
        }
        if (!options.keep) std::filesystem::remove_all(folder);
      }
      std::_Exit(0);
    }
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<Row> rows;
  for (std::size_t k = 0; k < workers.size(); ++k) {
    std::ifstream in(options.dir + "/rows_" + std::to_string(k) + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string item, march, latency, host_layers, bound, bound_plain, compile, compile_cpu, fault;
      Row r;
      std::getline(fields, item, '\t');
      std::getline(fields, march, '\t');
      std::getline(fields, r.route, '\t');
      std::getline(fields, r.level, '\t');
      std::getline(fields, r.compiled, '\t');
      std::getline(fields, r.simulated, '\t');
      std::getline(fields, r.equal, '\t');
      std::getline(fields, latency, '\t');
      std::getline(fields, host_layers, '\t');
      std::getline(fields, bound, '\t');
      std::getline(fields, bound_plain, '\t');
      std::getline(fields, compile, '\t');
      std::getline(fields, compile_cpu, '\t');
      std::getline(fields, fault, '\t');
      std::getline(fields, r.note);
      r.network = networks[std::stoul(item)]->name;
      r.march = options.marches[std::stoul(march)];
      r.latency = std::stol(latency);
      r.host_layers = host_layers == "1";
      r.bound = std::stod(bound);
      r.bound_plain = std::stod(bound_plain);
      r.compile_seconds = std::stod(compile);
      r.compile_cpu_seconds = std::stod(compile_cpu);
      r.fault = fault == "1";
      rows.push_back(r);
    }
  }
  auto order = [&](const Row& r) {
    const std::size_t n = static_cast<std::size_t>(
        std::find_if(networks.begin(), networks.end(), [&](const ZooNetwork* z) { return r.network == z->name; }) -
        networks.begin());
    const std::size_t m =
        static_cast<std::size_t>(std::find(kMarches.begin(), kMarches.end(), r.march) - kMarches.begin());
    const std::size_t route =
        static_cast<std::size_t>(std::find(kRoutes.begin(), kRoutes.end(), r.route) - kRoutes.begin());
    return std::make_tuple(n, m, r.level, route);
  };
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return order(a) < order(b); });

  std::ofstream results;
  if (!options.results.empty()) results.open(options.results);
  std::cout << "\n| network | route | march | level | compiled | simulated | equal | latency (us) | host layers | "
               "bound (us) | "
               "latency / bound | without feature traffic | compile time (s) | compile processor time (s) |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  int faults = 0, unexpected = 0;
  std::set<std::string> seen;
  std::ostringstream notes;
  for (const Row& r : rows) {
    std::ostringstream compile;
    compile << std::fixed << std::setprecision(1) << r.compile_seconds;
    std::ostringstream compile_cpu;
    compile_cpu << std::fixed << std::setprecision(1) << r.compile_cpu_seconds;
    std::ostringstream bound;
    if (r.bound > 0) bound << std::fixed << std::setprecision(1) << r.bound;
    std::cout << "| " << r.network << " | " << r.route << " | " << r.march << " | " << r.level << " | " << r.compiled
              << " | " << r.simulated << " | " << r.equal << " | " << (r.latency > 0 ? std::to_string(r.latency) : "-")
              << " | " << (r.host_layers ? "left out" : "-") << " | " << (r.bound > 0 ? bound.str() : "-") << " | "
              << Ratio(r.latency, r.bound) << " | " << Ratio(r.latency, r.bound_plain) << " | " << compile.str()
              << " | " << compile_cpu.str() << " |\n";
    if (results.is_open()) {
      results << r.network << "\t" << r.route << "\t" << r.march << "\t" << r.level << "\t" << r.compiled << "\t"
              << r.simulated << "\t" << r.equal << "\t" << r.latency << "\t" << (r.host_layers ? "host" : "-") << "\t"
              << compile.str() << "\t" << (r.fault ? "fault" : "ok") << "\t" << r.note << "\t"
              << (r.bound > 0 ? bound.str() : "-") << "\t" << Ratio(r.latency, r.bound) << "\t"
              << Ratio(r.latency, r.bound_plain) << "\t" << compile_cpu.str() << "\n";
    }
    const std::string key = Key(r);
    seen.insert(key);
    const bool listed = known.count(key) != 0;
    if (r.fault) ++faults;
    if (!r.note.empty() || r.fault || listed) {
      notes << "- " << key << ": " << (r.fault ? "FAULT" : "ok") << (listed ? " (known)" : "")
            << (r.note.empty() ? "" : ": " + r.note) << "\n";
    }
    if (!options.known_faults.empty() && r.fault != listed) {
      ++unexpected;
      std::cerr << "network_zoo: " << key
                << (r.fault ? " is at fault and not listed in " : " is listed in ") + options.known_faults +
                       (r.fault ? "" : " but is not at fault")
                << "\n";
    }
  }
  std::cout << "\n"
            << notes.str() << "\n"
            << rows.size() << " rows, " << faults << " at fault, " << static_cast<int>(seconds) << " s" << std::endl;
  if (!options.keep && own_dir) std::filesystem::remove_all(options.dir);
  if (!options.known_faults.empty()) return unexpected == 0 ? 0 : 1;
  return faults == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) { return qxdk::Main(argc, argv); }
