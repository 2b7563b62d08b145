// The command line of qxdk-pred: the model options of qxdk-cc, the input files of qxdk-sim and
// the reference model to write.
#include "tools/pred/pred_tool.h"

#include <algorithm>
#include <cxxopts.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/command_line_steps.h"
#include "compiler/compile_driver.h"
#include "compiler/time_record.h"
#include "inst/model_io_tensors.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/interface/march_name.h"
#include "reference/evaluate.h"
#include "tools/pred/pred_inputs.h"
#include "tools/pred/reference_writer.h"
#include "tools/sim/sim_options.h"

namespace qxdk {

namespace {

// The group names are shared by text: CheckRequiredGroup is called with "required", and the help
// shows the groups that kHelpGroups names. A group renamed here has to be renamed in those places
// too.
std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>(
      "qxdk-pred", "QXDK predictor: the reference values of a model's layers, for qxdk-sim -r\n");
  cxxopts::Options& o = *options;
  using cxxopts::value;
  o.custom_help("[OPTION...]");
  o.positional_help("positional parameters");
  // Options of this group parse like the others but stay out of the help, because kHelpGroups
  // leaves "hidden" out. The implicit value lets --time stand alone, which gives it an empty path.
  o.add_options("hidden")("infile", "Input binary file", value<std::vector<std::string>>())(
      "time", "Time individual commands", value<std::string>()->implicit_value(""));
  o.add_options("required")("m,model", "one of mxnet model (*.json), tensorflow model (*.pb) and QXDK IR (*.qxir)",
                            value<std::string>())(
      "i,input-binary",
      "input binary files, separated by comma: one per model input holding its batch, or one per frame; each "
      "holds the input's elements in NHWC order, for an input the model quantises either quantised as qxdk-sim "
      "takes them or as float values",
      value<std::string>())("o,output", "reference model file to write (ONNX), the -r of qxdk-sim",
                            value<std::string>());
  o.add_options("mxnet required")("p,param", "mxnet parameters (*.params)", value<std::string>());
  o.add_options("mxnet/tensorflow required")("s,shape", "NHWC shape for input features, separated by comma",
                                             value<std::string>());
  o.add_options("optional")("h,help", "Display this help and exit")("v,version", "Display version info and exit")(
      "f,framework", "Neural network model framework ( mxnet(mx)/tensorflow(tf)/qxir ), default mxnet",
      value<std::string>())("input-name", "Model input names, separated by comma", value<std::string>())(
      "all-layers", "Write every layer's output tensors, not only the model outputs")(
      "march",
      "The march whose arithmetic a layer takes where it computes only an approximation of the layer's value "
      "(velna, velna2, doraq, doraq-e, doraq-k317-03), and whose resizer makes an image input's values; without "
      "it every layer's exact value",
      value<std::string>())("yuv-size", "size (HxW) for YUV, empty for feature, separated by comma",
                            value<std::string>())("yuv-stride", "stride for YUV, empty for feature, separated by comma",
                                                  value<std::string>())(
      "yuv-roi-coord", "ROI coordinate (HxW) for YUV, empty for feature, separated by comma", value<std::string>())(
      "yuv-roi-size", "ROI size (HxW) for YUV, empty for feature, separated by comma", value<std::string>())(
      "input-source",
      "The model inputs' sources as qxdk-cc takes them (ddr/resizer/pyramid), separated by comma: an image feeds a "
      "pyramid input of velna or velna2 its bytes as they are",
      value<std::string>());
  o.add_options("tensorflow optional")("tf-output-node-names", "TensorFlow model output node names, separated by comma",
                                       value<std::string>());
  // Sends arguments that belong to no option into infile, so that RunParsed can refuse them by
  // name.
  o.parse_positional({"infile"});
  return options;
}

// The groups the help prints. A group added to DeclareOptions is accepted on the command line
// without an entry here, but the help does not show it.
const std::vector<std::string> kHelpGroups = {"required", "mxnet required", "mxnet/tensorflow required", "optional",
                                              "tensorflow optional"};

void RequireReadable(const std::string& path, const char* what) {
  std::string reason;
  if (!CanOpenForReading(path, reason)) ReportErrorAndExit("cannot open ", what, " \"", path, "\" ", reason);
}

// The model's inputs in the order the compile numbers them, as layer tensors of `model`.
std::vector<std::shared_ptr<qxir::Tensor>> InputsInCompiledOrder(const DriverModel& model) {
  // The layers give the tensors and the instructions give the order, and the two lists are joined
  // by name. The order matters because the files of -i and the sources of --input-source are
  // matched with inputs by position.
  std::vector<std::shared_ptr<qxir::Tensor>> layer_inputs = reference::ModelInputs(model.layers);
  std::vector<std::shared_ptr<qxir::Tensor>> ordered;
  for (const Tensor* input : GetModelInputTensors(model.insts)) {
    const auto found =
        std::find_if(layer_inputs.begin(), layer_inputs.end(), [&](const auto& t) { return t->name == input->name; });
    if (found == layer_inputs.end()) {
      ReportErrorAndExit("model input ", input->name, " is no input of the model's layers");
    }
    ordered.push_back(*found);
  }
  // The loop has found a layer input for each compiled one, so a difference in count means a layer
  // input the compile does not take. With layers reading a and b and a compile taking only a, the
  // loop passes and 1 against 2 ends the run here, before b could go without a value.
  if (ordered.size() != layer_inputs.size()) {
    ReportErrorAndExit("the model's layers read ", layer_inputs.size(), " inputs, its compile takes ", ordered.size());
  }
  return ordered;
}

// Joins the dimensions for the summary lines: {1, 224, 224, 3} gives 1x224x224x3, and an empty
// shape gives "scalar".
std::string DimsText(const std::vector<uint32_t>& shape) {
  std::string text;
  for (const uint32_t d : shape) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text.empty() ? "scalar" : text;
}

// Takes the parsed line through checks, reading, evaluation and writing. Help and version come
// before the check for required options, so each works alone, and help wins when both are given.
// The options are read before the model is loaded.
int RunParsed(const cxxopts::Options& table, const cxxopts::ParseResult& result) {
  std::vector<OptionOccurrence> occurrences;
  // Keeps each occurrence, repeats included, in command-line order. Last and All depend on that
  // order.
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.push_back({kv.key(), kv.value()});
  const ParsedOptions parsed(std::move(occurrences));
  if (parsed.Has("help")) {
    std::cout << table.help(kHelpGroups);
    return 0;
  }
  if (parsed.Has("version")) {
    std::cout << BuildVersionText() << '\n';
    return 0;
  }
  // A blank in a file list ends up here: "-i a.bin, b.bin" leaves b.bin as a positional argument,
  // and the message names it.
  if (result.count("infile")) {
    std::string message = "invalid option :";
    for (const std::string& arg : result["infile"].as<std::vector<std::string>>()) message += " \"" + arg + "\"";
    ReportErrorAndExit(message);
  }
  if (parsed.Has("time")) {
    // Bound by reference because the request is shared state; a copy would lose the settings
    // below.
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    // Cuts the path to at most 4095 characters; an empty path passes through unchanged.
    request.path = parsed.Last("time").substr(0, 4095);
  }
  // Has to come before the calls of Last for model, input-binary and output, which are made
  // without asking Has first.
  CheckRequiredGroup(parsed, table, "required", {"model", "input-binary", "output"});

  // The model options and their checks are qxdk-cc's.
  CompilerCommandLine record;
  ReadFramework(parsed, record);
  CheckFrameworkGroups(parsed, table, record);
  record.model_file = parsed.Last("model");
  RequireReadable(record.model_file, "model file");
  if (parsed.Has("param")) {
    record.param_file = parsed.Last("param");
    RequireReadable(record.param_file, "parameter file");
  }
  ReadInputNames(parsed, record);
  ReadTfOutputNodes(parsed, record);
  ReadInputShapes(parsed, record);
  ReadInputSources(parsed, record);
  reference::EvaluateOptions evaluate;
  // The names qxdk-cc takes, in any case; the last one given counts.
  for (const std::string& occurrence : parsed.All("march")) {
    const std::string name = LowerCase(occurrence);
    evaluate.march = GetMarchFromName(name.c_str());
    // Each occurrence is checked, not only the one that counts: an unknown name followed by
    // "--march velna" still ends the run.
    if (evaluate.march == kMarchUnset) ReportErrorAndExit("march '", name, "' is not supported");
  }
  const std::vector<std::string> files = SplitAtEvery(parsed.Last("input-binary"), ',');
  // The image options of qxdk-sim, for the image files among the inputs.
  PredImages images;
  // One march serves both the evaluation and the resizing of images. When it is unset, layers take
  // their exact values and an image file among the inputs is refused.
  images.march = evaluate.march;
  if (parsed.Has("yuv-size")) images.options.size = parsed.Last("yuv-size");
  if (parsed.Has("yuv-stride")) images.options.stride = parsed.Last("yuv-stride");
  if (parsed.Has("yuv-roi-coord")) images.options.roi_coord = parsed.Last("yuv-roi-coord");
  if (parsed.Has("yuv-roi-size")) images.options.roi_size = parsed.Last("yuv-roi-size");
  // Without the option the list stays empty, and ReadPredInputs then treats no input as a pyramid
  // one.
  if (parsed.Has("input-source")) images.input_sources = record.input_sources;
  const std::string output = parsed.Last("output");
  WarnRepeatedOptions(parsed);

  const DriverModel model = ReadDriverModel(record, ProductionDriverSteps());
  const std::vector<std::shared_ptr<qxir::Tensor>> ordered = InputsInCompiledOrder(model);
  // One source given for a layer-IR model, whose inputs the command line does not count, is every
  // input's, as qxdk-cc takes it.
  if (images.input_sources.size() == 1) images.input_sources.resize(ordered.size(), images.input_sources[0]);
  // For a 1x4x4x3 float32 input quantised to int8, a file of 48 bytes is stored under the
  // quantised tensor's name and one of 192 bytes under the input's own name.
  const reference::TensorValues inputs = ReadPredInputs(files, PredInputsOf(model.layers, ordered), images);
  // The input values are used twice: to drop the quantisation layers whose output a file already
  // gave, and as the values the evaluation starts from. Evaluating all layers instead would
  // compute such an output from a float input that has no value.
  const reference::Evaluation evaluation =
      reference::Evaluate(LayersToEvaluate(model.layers, inputs), inputs, evaluate);
  // These pointers own nothing, so the evaluation and the model they are gathered from have to
  // live until the last summary line is printed.
  const std::vector<const qxir::Tensor*> tensors = ReferenceTensors(evaluation, model.layers, parsed.Has("all-layers"));
  WriteReferenceModel(output, tensors);
  for (const qxir::Tensor* tensor : tensors) {
    std::cout << "reference " << tensor->name << " " << DimsText(tensor->shape) << " "
              << qxir::ElementTypeName(tensor->element_type) << '\n';
  }
  std::cout << "== wrote " << output << " (" << tensors.size() << " tensors)" << std::endl;
  return 0;
}

}  // namespace

// A call without arguments prints the help and returns 0 instead of reporting missing options.
int RunPredTool(int argc, char** argv) {
  const std::unique_ptr<cxxopts::Options> table = DeclareOptions();
  if (argc <= 1) {
    std::cout << table->help(kHelpGroups);
    return 0;
  }
  CheckArgumentLengths(argc, argv);
  // The parser's own text is the whole line, with no "ERROR: " before it, as in qxdk-cc.
  try {
    // RunParsed is inside the try as well, so a cxxopts exception from reading a parsed value is
    // reported like a parse error.
    return RunParsed(*table, table->parse(argc, argv));
  } catch (const cxxopts::exceptions::exception& e) {
    // No return follows, so this call must not come back.
    RaiseUserError("", e.what(), 2);
  }
}

}  // namespace qxdk
