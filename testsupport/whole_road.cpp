// The whole road of one model: inputs, the reference evaluation, the compile, the simulator run
// and the comparison of every output dump with the reference.
#include "testsupport/whole_road.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "common/report.h"
#include "compiler/compile_driver.h"
#include "march/interface/march_name.h"
#include "qxir/layer_archive.h"
#include "reference/values.h"
#include "runtime/base/current_march.h"
#include "runtime/model/qxm_load.h"
#include "testsupport/child_process.h"
#include "tools/pred/pred_inputs.h"
#include "tools/sim/simulator_main.h"

namespace qxdk::whole_road {

namespace {

constexpr unsigned kChildSeconds = 120;
constexpr size_t kReportTailBytes = 3000;

std::string SafeName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!kept) c = '_';
  }
  return safe.empty() ? "model" : safe;
}

std::string Tail(const std::string& text) {
  return text.size() <= kReportTailBytes ? text : "..." + text.substr(text.size() - kReportTailBytes);
}

// The files of one road: its folder, model, packed model, input files and run folder.
struct RoadFiles {
  std::string folder;
  std::string name;  // the packed model's model, the stem of its file
  std::string model;
  std::string qxm;
  std::string out;
  std::vector<std::string> inputs;

  RoadFiles(const Road& road, const std::string& dir, size_t input_count) {
    name = SafeName(road.name);
    folder = dir + "/" + name + "_" + SafeName(road.march);
    model = folder + "/" + name + ".qxir";
    qxm = folder + "/" + name + ".qxm";
    out = folder + "/out";
    for (size_t i = 0; i < input_count; ++i) inputs.push_back(folder + "/input_" + std::to_string(i) + ".bin");
  }
};

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ",") + w;
  return text;
}

// qxdk-sim's image options, one entry per model input (empty for an input of values).
struct ImageOptions {
  std::vector<std::string> size, stride, roi_coord, roi_size;
  void Add(const std::string& hxw, const std::string& pitch, const std::string& coord, const std::string& region) {
    size.push_back(hxw);
    stride.push_back(pitch);
    roi_coord.push_back(coord);
    roi_size.push_back(region);
  }
};

// The image of a resizer-fed input: its file (the run's input), and the input's values as qxdk-pred
// reads them from that file: the image resized as qxdk-resize resizes it for the march, each byte
// less 128 as the resizer hands it to the accelerator.
std::optional<Result> PrepareResizerImage(const Road& road, const RoadFiles& files, const qxir::Tensor& input,
                                          size_t index, std::pair<uint32_t, uint32_t> image, std::string& run_input,
                                          ImageOptions& images, std::optional<qxir::Tensor>& value) {
  const auto [height, width] = image;
  if (input.shape.size() != 4 || input.shape[0] != 1 || (input.shape[3] != 1 && input.shape[3] != 3)) {
    return Result{Outcome::kNotEvaluated, "resizer input " + input.name + " is not 1 x H x W x 1 or 3"};
  }
  const bool colour = input.shape[3] == 3;
  const size_t bytes = size_t{height} * width + (colour ? size_t{(height + 1) / 2} * ((width + 1) / 2) * 2 : 0);
  qxir::Tensor pixels("image", {static_cast<uint32_t>(bytes)}, qxir::Tensor::UINT8);
  pixels = PseudoRandomValues(pixels, road.seed, index);
  run_input = files.folder + "/input_" + std::to_string(index) + (colour ? ".yuv" : ".y");
  std::ofstream(run_input, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data.data()), static_cast<std::streamsize>(pixels.data.size()));
  const std::string hxw = std::to_string(height) + "x" + std::to_string(width);
  images.Add(hxw, std::to_string(width), "0x0", hxw);

  // The values are qxdk-pred's of the same file and image options.
  PredImages pred;
  pred.march = GetMarchFromName(road.march.c_str());
  pred.options.size = hxw;
  pred.options.stride = std::to_string(width);
  pred.options.roi_coord = "0x0";
  pred.options.roi_size = hxw;
  if (road.images_from_pyramid) pred.input_sources = {kInputSourcePyramid};
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    reference::TensorValues read =
        ReadPredInputs({run_input}, {PredInput{std::make_shared<qxir::Tensor>(input), nullptr}}, pred);
    value = std::move(read.at(input.name));
  } catch (const UserError& e) {
    return Result{Outcome::kNotEvaluated, "qxdk-pred's reading of the image of " + input.name + ": " + e.text()};
  }
  return std::nullopt;
}

// Everything before the compile: the inputs' values and files, the evaluation and the model file.
struct Prepared {
  reference::Evaluation evaluation;
  std::vector<std::string> compile;  // qxdk-cc's arguments
  std::vector<std::string> run;      // qxdk-sim's arguments
};

std::optional<Result> Prepare(const Road& road, const RoadFiles& files,
                              const std::vector<std::shared_ptr<qxir::Tensor>>& inputs, Prepared& prepared) {
  std::filesystem::remove_all(files.folder);
  std::filesystem::create_directories(files.out);
  reference::TensorValues values;
  std::vector<std::string> names;
  std::vector<std::string> run_inputs = files.inputs;
  ImageOptions images;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto image = road.resizer_images.find(inputs[i]->name);
    if (image != road.resizer_images.end()) {
      std::optional<qxir::Tensor> value;
      const std::optional<Result> stop =
          PrepareResizerImage(road, files, *inputs[i], i, image->second, run_inputs[i], images, value);
      if (stop) return stop;
      names.push_back(inputs[i]->name);
      values.insert_or_assign(inputs[i]->name, std::move(*value));
      continue;
    }
    images.Add("", "", "", "");
    const auto given = road.inputs.find(inputs[i]->name);
    qxir::Tensor value = given != road.inputs.end() ? given->second
                         : road.input_high >= road.input_low
                             ? PseudoRandomValuesIn(*inputs[i], road.seed, i, road.input_low, road.input_high)
                             : PseudoRandomValues(*inputs[i], road.seed, i);
    // As qxdk-sim takes the file: elements narrower than a byte packed.
    const std::vector<uint8_t> bytes = InputFileBytes(value);
    std::ofstream(files.inputs[i], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    names.push_back(inputs[i]->name);
    values.insert_or_assign(inputs[i]->name, std::move(value));
  }
  std::optional<Result> not_evaluated;
  {
    ScopedUserErrorsAsExceptions as_exceptions;
    try {
      // The march's own arithmetic where it computes a layer only approximately, as qxdk-pred
      // --march does: the compiled model is held to that.
      reference::EvaluateOptions options;
      options.march = GetMarchFromName(road.march.c_str());
      prepared.evaluation = reference::Evaluate(road.layers, values, options);
    } catch (const UserError& e) {
      not_evaluated = Result{Outcome::kNotEvaluated, e.text()};
    }
  }
  std::string model = road.model_file;
  if (model.empty()) {
    qxir::SaveQxirModelFile(files.model, road.layers);
    model = files.model;
  }
  prepared.compile = {"qxdk-cc", "--framework", road.framework, "--model", model,
                      "--march", road.march,    "-o",           files.qxm};
  prepared.compile.insert(prepared.compile.end(), road.options.begin(), road.options.end());
  if (!names.empty()) prepared.compile.insert(prepared.compile.end(), {"--input-name", Joined(names)});
  prepared.run = {"qxdk-sim", "-f", files.qxm, "-n", files.name, "-o", files.out, "--input-binary", Joined(run_inputs)};
  if (!road.resizer_images.empty()) {
    prepared.run.insert(prepared.run.end(),
                        {"--yuv-size", Joined(images.size), "--yuv-stride", Joined(images.stride), "--yuv-roi-coord",
                         Joined(images.roi_coord), "--yuv-roi-size", Joined(images.roi_size)});
  }
  return not_evaluated;
}

std::string CommandText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Whether a compile's text holds a legality pass's list of findings ("<pass> has <n> error(s):"),
// with which the pass refuses the model at status 2.
bool RefusedByLegalityPass(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type pass = line.find("Pass");
    const std::string::size_type has = line.find(" has ");
    if (pass == std::string::npos || has == std::string::npos || has < pass) continue;
    if (line.size() > has + 5 && line.compare(line.size() - 10, 10, " error(s):") == 0 &&
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(has + 5), line.end() - 10,
                    [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return true;
    }
  }
  return false;
}

// The compile's outcome from its status and text: 1 is a refused model, and so is 2 after a
// legality pass's findings; anything else another stop.
Result CompileStop(int status, const std::string& what, const std::vector<std::string>& command,
                   const std::string& text = {}) {
  const bool refused = status == 1 || (status == 2 && RefusedByLegalityPass(text));
  const Outcome outcome = refused ? Outcome::kUnsupported : Outcome::kCompileError;
  return {outcome, "compile (" + CommandText(command) + ") ended with " + what + "\n"};
}

// One output dump: its index, name, dims and values.
struct Dump {
  uint32_t index = 0;
  std::string name;
  std::string operator_name;
  uint32_t dims[4] = {};
  uint32_t dynamic_n = 0;
  int64_t box_count = -1;  // the boxes of a box-list dump, -1 for a dense one
  // A filter dump: its batches, and its records (rows) of four heads and the position's channels.
  uint32_t filter_batches = 0, filter_rows = 0, filter_columns = 0;
  bool has_dims = false;
  std::vector<double> values;
  std::vector<int64_t> integers;
};

// Reads the header lines and the values of one dump file into `dump` (integers or doubles).
bool ReadDumpFile(const std::string& path, Dump& dump, bool integers, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      uint32_t n = 0, h = 0, w = 0, c = 0;
      int d = 0;
      if (std::sscanf(line.c_str(), "#valid_dim=%ux%ux%ux%u", &n, &h, &w, &c) == 4) {
        dump.dims[0] = n;
        dump.dims[1] = h;
        dump.dims[2] = w;
        dump.dims[3] = c;
        dump.has_dims = true;
      } else if (std::sscanf(line.c_str(), "#dynamic_n=%d", &d) == 1) {
        dump.dynamic_n = d < 0 ? 0 : static_cast<uint32_t>(d);
      } else if (line.rfind("#operator: ", 0) == 0) {
        dump.operator_name = line.substr(11);
      } else if (std::sscanf(line.c_str(), "#box_num = %d", &d) == 1) {
        dump.box_count = d;
      } else if (std::sscanf(line.c_str(), "#valid_dim = %ux%u", &h, &w) == 2) {
        dump.filter_rows = h;
        dump.filter_columns = w;
      } else if (std::sscanf(line.c_str(), "#total_batch = %u", &n) == 1) {
        dump.filter_batches = n;
      }
      continue;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      char* end = nullptr;
      if (integers) {
        dump.integers.push_back(std::strtoll(word.c_str(), &end, 10));
      } else {
        dump.values.push_back(std::strtod(word.c_str(), &end));
      }
      if (end == nullptr || *end != '\0') {
        error = path + ": \"" + word + "\" is no number";
        return false;
      }
    }
  }
  return true;
}

const qxir::Tensor* ReferenceOf(const reference::Evaluation& evaluation, const std::string& name) {
  for (const std::string& candidate : {name + "_inhardwarelayout", name, name + "0"}) {
    const auto found = evaluation.tensors.find(candidate);
    if (found != evaluation.tensors.end()) return &found->second;
  }
  return nullptr;
}

std::string DimsText(const uint32_t dims[4]) {
  return std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" + std::to_string(dims[2]) + "x" +
         std::to_string(dims[3]);
}

template <typename T>
std::string ValueText(T value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The line of a box-list output at fault, or "" when it holds its reference's boxes. The dump
// gives the first image's boxes, six values each (left, top, right, bottom, score, class); the
// reference is the int16 list of records of five (a header whose first element is 16 per box,
// then per box its four coordinates and its score byte under its class byte).
std::string CompareBoxDump(const std::string& head, const Dump& dump, const qxir::Tensor& reference);

// The float list of an R-CNN post-process: records of six floats (left, top, right, bottom,
// score, class) behind a header whose first float is 24 per box. The dump gives the boxes' six
// values each.
std::string CompareFloatBoxDump(const std::string& head, const Dump& dump, const qxir::Tensor& reference) {
  const size_t records = reference::ElementCount(reference.shape) / 6;
  const int64_t boxes = static_cast<int64_t>(reference::GetFloat(reference, 0)) / 24;
  if (dump.box_count != boxes || boxes < 0 || static_cast<size_t>(boxes) >= records) {
    return head + "the dump holds " + std::to_string(dump.box_count) + " boxes, the reference " + reference.name + " " +
           std::to_string(boxes);
  }
  if (dump.values.size() != static_cast<size_t>(boxes) * 6) {
    return head + "the dump holds " + std::to_string(dump.values.size()) + " values for " + std::to_string(boxes) +
           " boxes of 6";
  }
  size_t differing = 0;
  std::string first;
  for (size_t k = 0; k < static_cast<size_t>(boxes); ++k) {
    for (size_t i = 0; i < 6; ++i) {
      const double want = reference::GetFloat(reference, (k + 1) * 6 + i);
      const double got = dump.values[k * 6 + i];
      if (got == want || differing++ != 0) continue;
      first = "box " + std::to_string(k) + " value " + std::to_string(i) + ": simulator " + ValueText(got) +
              ", reference " + ValueText(want);
    }
  }
  if (differing == 0) return "";
  return head + std::to_string(differing) + " of " + std::to_string(boxes * 6) + " box values differ; the first at " +
         first;
}

std::string CompareBoxDump(const std::string& head, const Dump& dump, const qxir::Tensor& reference) {
  if (reference.element_type == qxir::Tensor::F32 && !reference.shape.empty() && reference.shape.back() == 6) {
    return CompareFloatBoxDump(head, dump, reference);
  }
  if (reference.element_type != qxir::Tensor::INT16 || reference.shape.empty() || reference.shape.back() != 5) {
    return head + "the reference " + reference.name + " is no int16 box list of records of 5";
  }
  const size_t records = reference::ElementCount(reference.shape) / 5 / std::max<size_t>(reference.shape[0], 1);
  const int64_t boxes = (reference::GetInt(reference, 0) & 0xFFFF) / 16;
  // A reference list that fills its records holds the first boxes of a longer list, cut at the
  // layer's box count: a dump that holds more (the first generation keeps every box it finds) is
  // compared on its first ones.
  const bool reference_full = static_cast<size_t>(boxes) + 1 == records;
  if (dump.box_count != boxes && !(reference_full && dump.box_count > boxes)) {
    return head + "the dump holds " + std::to_string(dump.box_count) + " boxes, the reference " + reference.name + " " +
           std::to_string(boxes);
  }
  if (static_cast<size_t>(boxes) >= records || dump.integers.size() != static_cast<size_t>(dump.box_count) * 6) {
    return head + "the dump holds " + std::to_string(dump.integers.size()) + " values for " +
           std::to_string(dump.box_count) + " boxes of 6";
  }
  size_t differing = 0;
  std::string first;
  for (size_t k = 0; k < static_cast<size_t>(boxes); ++k) {
    const size_t at = (k + 1) * 5;
    const int64_t packed = reference::GetInt(reference, at + 4);
    const int64_t want[6] = {reference::GetInt(reference, at),     reference::GetInt(reference, at + 1),
                             reference::GetInt(reference, at + 2), reference::GetInt(reference, at + 3),
                             static_cast<int8_t>(packed & 0xFF),   (packed >> 8) & 0xFF};
    for (size_t i = 0; i < 6; ++i) {
      const int64_t got = dump.integers[k * 6 + i];
      if (got == want[i] || differing++ != 0) continue;
      first = "box " + std::to_string(k) + " value " + std::to_string(i) + ": simulator " + std::to_string(got) +
              ", reference " + std::to_string(want[i]);
    }
  }
  if (differing == 0) return "";
  return head + std::to_string(differing) + " of " + std::to_string(boxes * 6) + " box values differ; the first at " +
         first;
}

// A filter's records as the reference holds them: in position order from the start of the output,
// each its index and score, its row and column (16-bit values, two bytes each in an int8 output)
// and the position's channels, zeros after the last. The unit writes them in the order its tiles
// run; a later record of a position replaces an earlier one.
std::string CompareFilterDump(const std::string& head, const Dump& dump, const qxir::Tensor& reference) {
  const uint32_t columns = dump.filter_columns;
  if (dump.filter_batches != 1)
    return head + "a filter dump of " + std::to_string(dump.filter_batches) + " batches is not compared";
  if (columns < 4 || dump.integers.size() != size_t{dump.filter_rows} * columns) {
    return head + "the filter dump holds " + std::to_string(dump.integers.size()) + " values for " +
           std::to_string(dump.filter_rows) + " records of " + std::to_string(columns);
  }
  const bool wide = reference.element_type == qxir::Tensor::INT16;
  const size_t record = wide ? columns : columns + 4;
  const size_t references = reference::ElementCount(reference.shape) / record;
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> by_position;
  for (size_t r = 0; r < dump.filter_rows; ++r) {
    const auto row = dump.integers.begin() + static_cast<std::ptrdiff_t>(r * columns);
    by_position[{row[2], row[3]}] = std::vector<int64_t>(row, row + columns);
  }
  const auto at = [&](size_t i) { return reference::GetInt(reference, i); };
  const auto u16 = [&](size_t i) { return wide ? at(i) & 0xFFFF : (at(i) & 0xFF) | ((at(i + 1) & 0xFF) << 8); };
  size_t k = 0;
  auto next = by_position.begin();
  for (; k < references; ++k) {
    const size_t base = k * record;
    std::vector<int64_t> want = {u16(base), static_cast<int16_t>(u16(base + (wide ? 1 : 2))),
                                 u16(base + (wide ? 2 : 4)), u16(base + (wide ? 3 : 6))};
    for (size_t v = wide ? 4 : 8; v < record; ++v) want.push_back(at(base + v));
    const std::vector<int64_t> got = next == by_position.end() ? std::vector<int64_t>(columns, 0) : next->second;
    if (next != by_position.end()) ++next;
    if (got != want) {
      size_t v = 0;
      while (got[v] == want[v]) ++v;
      return head + "record " + std::to_string(k) + " value " + std::to_string(v) + ": simulator " +
             std::to_string(got[v]) + ", reference " + std::to_string(want[v]);
    }
  }
  if (next != by_position.end()) return head + "the simulator wrote more records than the output holds";
  return "";
}

// The line of an output at fault, or "" when it holds its reference's values.
std::string CompareDump(const Dump& dump, const qxir::Tensor& reference) {
  const std::string head = "output " + std::to_string(dump.index) + " (" + dump.name + "): ";
  if (dump.box_count >= 0 && dump.operator_name != "AUX_DPP_STABLE_SORT") return CompareBoxDump(head, dump, reference);
  if (dump.operator_name == "FILTER") return CompareFilterDump(head, dump, reference);
  // The dense dumps: every producer but the detection, filter and run-length ones.
  const bool dense = dump.operator_name.empty() || dump.operator_name == "CONV" ||
                     dump.operator_name == "CHANNEL_ARGMAX" || dump.operator_name == "unregistered operator";
  if (!dense) {
    return head + "a dump of operator " + dump.operator_name + " is not compared";
  }
  if (!dump.has_dims) return head + "the dump gives no #valid_dim";
  const ShapeNhwc shape = NhwcOfShape(reference.shape);
  const uint32_t want[4] = {shape.n, shape.h, shape.w, shape.c};
  if (!std::equal(want, want + 4, dump.dims)) {
    return head + "the dump is " + DimsText(dump.dims) + ", the reference " + reference.name + " " + DimsText(want);
  }
  const uint32_t batches = std::min(dump.dynamic_n, dump.dims[0]);
  const size_t count = size_t{batches} * dump.dims[1] * dump.dims[2] * dump.dims[3];
  const bool floating = !reference::IsIntegerType(reference.element_type);
  const size_t given = floating ? dump.values.size() : dump.integers.size();
  if (given != count) {
    return head + "the dump holds " + std::to_string(given) + " values for " + std::to_string(count) + " elements";
  }
  size_t differing = 0;
  std::string first;
  for (size_t i = 0; i < count; ++i) {
    bool same = true;
    std::string values;
    if (floating) {
      const double want_value = reference::GetFloat(reference, i);
      same = dump.values[i] == want_value;
      values = "simulator " + ValueText(dump.values[i]) + ", reference " + ValueText(want_value);
    } else {
      const int64_t want_value = reference::GetInt(reference, i);
      same = dump.integers[i] == want_value;
      values = "simulator " + std::to_string(dump.integers[i]) + ", reference " + std::to_string(want_value);
    }
    if (same) continue;
    if (differing++ == 0) {
      const size_t c = i % dump.dims[3];
      const size_t w = i / dump.dims[3] % dump.dims[2];
      const size_t h = i / (size_t{dump.dims[3]} * dump.dims[2]) % dump.dims[1];
      const size_t n = i / (size_t{dump.dims[3]} * dump.dims[2] * dump.dims[1]);
      first = "(" + std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) + ", " + std::to_string(c) +
              "): " + values;
    }
  }
  if (differing == 0) return "";
  return head + std::to_string(differing) + " of " + std::to_string(count) + " elements differ; the first at " + first;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSame:
      return "same";
    case Outcome::kNotEvaluated:
      return "not evaluated";
    case Outcome::kUnsupported:
      return "unsupported";
    case Outcome::kCompileError:
      return "compile error";
    case Outcome::kSimError:
      return "simulator error";
    case Outcome::kDiffers:
      return "differs";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, Outcome outcome) { return out << OutcomeName(outcome); }

qxir::Tensor PseudoRandomValues(const qxir::Tensor& input, std::uint32_t seed, std::size_t index) {
  qxir::Tensor value = input;
  const size_t count = reference::ElementCount(input.shape);
  value.data.assign(count * reference::ElementBytes(input.element_type), 0);
  uint64_t state = (uint64_t{seed} << 32 | index) * 6364136223846793005ull + 1442695040888963407ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 32);
  };
  const bool integer = reference::IsIntegerType(input.element_type);
  for (size_t i = 0; i < count; ++i) {
    if (integer) {
      const int64_t low = reference::MinValue(input.element_type);
      // The span in unsigned arithmetic: the int64 range's is 2^64, which wraps to 0.
      const uint64_t span =
          static_cast<uint64_t>(reference::MaxValue(input.element_type)) - static_cast<uint64_t>(low) + 1;
      const uint64_t draw = uint64_t{next()} << 32 | next();
      reference::SetInt(value, i, span == 0 ? static_cast<int64_t>(draw) : low + static_cast<int64_t>(draw % span));
    } else {
      reference::SetFloat(value, i, static_cast<double>(static_cast<int32_t>(next() % 256) - 128) / 16);
    }
  }
  return value;
}

qxir::Tensor PseudoRandomValuesIn(const qxir::Tensor& input, std::uint32_t seed, std::size_t index, std::int64_t low,
                                  std::int64_t high) {
  qxir::Tensor value = PseudoRandomValues(input, seed, index);
  if (!reference::IsIntegerType(input.element_type)) return value;
  const int64_t lowest = reference::MinValue(input.element_type);
  const int64_t span = high - low + 1;
  for (size_t i = 0; i < reference::ElementCount(input.shape); ++i) {
    reference::SetInt(value, i, low + (reference::GetInt(value, i) - lowest) % span);
  }
  return value;
}

Result CompareOutputDumps(const reference::Evaluation& evaluation, const LayerList& layers,
                          const std::string& output_dir) {
  std::map<uint32_t, Dump> dumps;
  std::string faults;
  for (const auto& entry : std::filesystem::directory_iterator(output_dir)) {
    const std::string file = entry.path().filename().string();
    // An integer output is dumped both ways, a float32 one only as floats.
    const auto ends_with = [&file](const std::string& suffix) {
      return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const std::string int_suffix = "_elem_int.txt";
    const std::string float_suffix = "_elem_float.txt";
    std::string suffix;
    if (ends_with(int_suffix)) {
      suffix = int_suffix;
    } else if (ends_with(float_suffix)) {
      const std::string stem = file.substr(0, file.size() - float_suffix.size());
      if (std::filesystem::exists(entry.path().parent_path() / (stem + int_suffix))) continue;
      suffix = float_suffix;
    } else {
      continue;
    }
    unsigned index = 0;
    int name_at = 0;
    if (std::sscanf(file.c_str(), "qxdk_output%u_feature_%n", &index, &name_at) != 1 || name_at == 0) continue;
    Dump dump;
    dump.index = index;
    dump.name = file.substr(name_at, file.size() - suffix.size() - name_at);
    std::string error;
    const qxir::Tensor* reference = ReferenceOf(evaluation, dump.name);
    const bool floating = reference != nullptr && !reference::IsIntegerType(reference->element_type);
    std::string path = entry.path().string();
    if (floating) path = path.substr(0, path.size() - suffix.size()) + float_suffix;
    if (!ReadDumpFile(path, dump, !floating, error)) {
      faults += "output " + std::to_string(index) + " (" + dump.name + "): " + error + "\n";
    }
    dumps.emplace(index, std::move(dump));
  }
  for (const auto& [index, dump] : dumps) {
    const qxir::Tensor* reference = ReferenceOf(evaluation, dump.name);
    if (reference == nullptr) {
      faults += "output " + std::to_string(index) + " (" + dump.name + "): no tensor of the model has its name\n";
      continue;
    }
    const std::string line = CompareDump(dump, *reference);
    if (!line.empty()) faults += line + "\n";
  }
  for (const auto& output : reference::ModelOutputs(layers)) {
    const bool dumped = std::any_of(dumps.begin(), dumps.end(), [&](const auto& d) {
      return ReferenceOf(evaluation, d.second.name) == &evaluation.tensors.at(output->name);
    });
    if (!dumped) faults += "model output " + output->name + " has no dump\n";
  }
  if (dumps.empty()) faults += "the run dumped no output\n";
  return faults.empty() ? Result{} : Result{Outcome::kDiffers, faults};
}

namespace {

// The "WARNING: " lines of a compile's output.
std::vector<std::string> WarningLines(const std::string& output) {
  std::vector<std::string> warnings;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("WARNING: ");
    if (at != std::string::npos) warnings.push_back(line.substr(at));
  }
  return warnings;
}

// The compile of `compile` in a child: nothing when it wrote its packed model (its warnings in
// `warnings`), else how it ended.
std::optional<Result> CompileInChild(const std::vector<std::string>& compile, const RoadFiles& files,
                                     std::vector<std::string>* warnings = nullptr) {
  std::filesystem::remove(files.qxm);
  const ChildResult compiled = RunMainInChild(
      [](int argc, char** argv) {
        const DriverResult result = RunCompileDriver(argc, argv);
        // A failed model check has printed its findings: the model is refused.
        return result.outcome == DriverOutcome::kCheckFailed ? 1 : 0;
      },
      compile, kChildSeconds);
  if (compiled.exit_code == 0 && std::filesystem::exists(files.qxm)) {
    if (warnings != nullptr) *warnings = WarningLines(compiled.output);
    return std::nullopt;
  }
  // The child's alarm ends a compile still running at the limit: that is the road's limit, not a
  // compile that failed.
  const std::string what = compiled.signal == SIGALRM
                               ? "signal " + std::to_string(compiled.signal) + ", past the time limit of " +
                                     std::to_string(kChildSeconds) + " s"
                           : compiled.signal != 0 ? "signal " + std::to_string(compiled.signal)
                                                  : "status " + std::to_string(compiled.exit_code);
  Result stop = CompileStop(compiled.signal != 0 ? -1 : compiled.exit_code, what, compile, compiled.output);
  stop.report += Tail(compiled.output);
  return stop;
}

// The run `run` of the packed model in a child and the comparison of its dumps in `files.out`.
Result RunAndCompare(const Road& road, const RoadFiles& files, const std::vector<std::string>& run,
                     const reference::Evaluation& evaluation) {
  std::filesystem::remove_all(files.out);
  std::filesystem::create_directories(files.out);
  const ChildResult ran = RunMainInChild(SimulatorMain, run, kChildSeconds);
  if (ran.exit_code != 0) {
    const std::string what =
        ran.signal != 0 ? "signal " + std::to_string(ran.signal) : "status " + std::to_string(ran.exit_code);
    return {Outcome::kSimError, "run (" + CommandText(run) + ") ended with " + what + "\n" + Tail(ran.output)};
  }
  return CompareOutputDumps(evaluation, road.layers, files.out);
}

// `words` with every word `from` made `to`.
std::vector<std::string> Replaced(std::vector<std::string> words, const std::string& from, const std::string& to) {
  std::replace(words.begin(), words.end(), from, to);
  return words;
}

}  // namespace

Result RunRoad(const Road& road, const std::string& dir) {
  const std::vector<std::shared_ptr<qxir::Tensor>> inputs = reference::ModelInputs(road.layers);
  const RoadFiles files(road, dir, inputs.size());
  Prepared prepared;
  if (std::optional<Result> stop = Prepare(road, files, inputs, prepared)) return *stop;
  if (std::optional<Result> stop = CompileInChild(prepared.compile, files)) return *stop;
  return RunAndCompare(road, files, prepared.run, prepared.evaluation);
}

std::vector<Result> RunRoadAtLevels(const Road& road, const std::vector<std::vector<std::string>>& level_options,
                                    const std::string& dir) {
  const std::vector<std::shared_ptr<qxir::Tensor>> inputs = reference::ModelInputs(road.layers);
  const RoadFiles files(road, dir, inputs.size());
  Prepared prepared;
  const std::optional<Result> not_evaluated = Prepare(road, files, inputs, prepared);
  std::vector<Result> results;
  for (const std::vector<std::string>& options : level_options) {
    // Each level writes its packed model and its dumps into a folder of its own, so that the
    // commands of a level's finding still rerun that level's packed model once later levels ran.
    RoadFiles level = files;
    std::string level_name = SafeName(CommandText(options));
    level_name.erase(0, level_name.find_first_not_of('-'));
    const std::string level_folder = files.folder + "/" + (level_name.empty() ? "level" : level_name);
    level.qxm = level_folder + "/" + files.name + ".qxm";
    level.out = level_folder + "/out";
    std::filesystem::create_directories(level_folder);
    std::vector<std::string> compile = Replaced(prepared.compile, files.qxm, level.qxm);
    compile.insert(compile.end(), options.begin(), options.end());
    const std::vector<std::string> run = Replaced(Replaced(prepared.run, files.qxm, level.qxm), files.out, level.out);
    std::vector<std::string> warnings;
    if (std::optional<Result> stop = CompileInChild(compile, level, &warnings)) {
      results.push_back(*stop);
    } else if (not_evaluated) {
      results.push_back({Outcome::kNotEvaluated, "the compile (" + CommandText(compile) +
                                                     ") wrote a packed model, but the reference library refused "
                                                     "the model: " +
                                                     not_evaluated->report});
    } else {
      results.push_back(RunAndCompare(road, level, run, prepared.evaluation));
    }
    results.back().warnings = std::move(warnings);
  }
  return results;
}

Result RunRoadInProcess(const Road& road, const std::string& dir) {
  const std::vector<std::shared_ptr<qxir::Tensor>> inputs = reference::ModelInputs(road.layers);
  const RoadFiles files(road, dir, inputs.size());
  Prepared prepared;
  if (std::optional<Result> stop = Prepare(road, files, inputs, prepared)) return *stop;
  try {
    std::vector<char*> argv = Argv(prepared.compile);
    const DriverResult result = RunCompileDriver(static_cast<int>(prepared.compile.size()), argv.data());
    if (result.outcome == DriverOutcome::kCheckFailed) return CompileStop(1, "a failed model check", prepared.compile);
  } catch (const UserError& e) {
    return CompileStop(e.status(), "status " + std::to_string(e.status()) + ": " + e.text(), prepared.compile,
                       e.text());
  }
  try {
    std::vector<char*> argv = Argv(prepared.run);
    PreparedSimRun run;
    // The runtime serves one march per process, the first one loaded; this road stands for a run
    // of its own, whose packed model sets it.
    char magic[16] = {};
    std::ifstream(files.qxm, std::ios::binary).read(magic, sizeof magic);
    uint32_t march = 0;
    if (qxrtInternalGetMarchFromMagic(&march, magic) == 0) qxrtInternalSetMarchMayCheck(march, 0);
    if (PrepareSimulatorRun(static_cast<int>(prepared.run.size()), argv.data(), run)) {
      return {Outcome::kSimError, "run (" + CommandText(prepared.run) + ") ended before the run\n"};
    }
    const int status = RunFromQxm(run.model_path.c_str(), run.model_name.c_str(), run.core_mask, run.inputs.data(),
                                  static_cast<uint32_t>(run.inputs.size()), &run.record, nullptr);
    if (status != 0) {
      return {Outcome::kSimError, "run (" + CommandText(prepared.run) + ") ended with " + std::to_string(status)};
    }
  } catch (const UserError& e) {
    return {Outcome::kSimError, "run (" + CommandText(prepared.run) + ") ended with status " +
                                    std::to_string(e.status()) + ": " + e.text()};
  }
  return CompareOutputDumps(prepared.evaluation, road.layers, files.out);
}

}  // namespace qxdk::whole_road
