// The model-input options of qxdk-cc: input names, TensorFlow output nodes, shapes, sources,
// layouts, pyramid strides and the segment-splitting option.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/report.h"
#include "compiler/command_line_steps.h"

namespace qxdk {

namespace {

constexpr uint32_t kWholeDimension = 0xFFFFFFFFu;  // "?" in a split option value

// Fills `out` from a comma-separated name list per occurrence; an empty name is an error.
void ReadNameList(const ParsedOptions& options, const std::string& option, std::vector<std::string>& out) {
  // Clearing per occurrence lets the last one win, yet the earlier ones are still checked. Giving
  // "a,b" and then "c" leaves only "c", while an empty name in the first would still end the run.
  // Without the option, `out` keeps its content.
  for (const std::string& occurrence : options.All(option)) {
    out.clear();
    for (const std::string& piece : SplitText(occurrence, ',')) {
      if (piece.empty()) ReportErrorAndExit("--", option, " has invalid value \"", piece, "\"");
      out.push_back(piece);
    }
  }
}

// A shape dimension: leading white space and a sign allowed, digits up to the first other
// character. Dimensions are stored in 32 bits, so only 1 to 2147483647 is a valid extent.
bool ParseShapeDimension(const std::string& text, int32_t& out) {
  // strtoll sets errno on overflow but never resets it, so a stale ERANGE would otherwise refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return false;
  // The range is tested on the wide value before narrowing: 3000000000 fits long long but not
  // int32_t and is refused. `out` is written only on success.
  if (value < 1 || value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Used for messages: {1, 224, 224, 3} becomes "1x224x224x3", and an empty shape gives an empty
// text.
std::string JoinDims(const std::vector<int32_t>& dims) {
  std::string text;
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "x" : "") + std::to_string(dims[i]);
  return text;
}

// segments[segment][input][dimension] texts of a split option value.
std::vector<std::vector<std::vector<std::string>>> SplitSpecificationTexts(const std::string& value) {
  // The separators nest as colon, comma, then "x". The value "?x1x?x?:?x2x?x?" gives two segments,
  // each with one input of four texts. Nothing is checked here; both the check and the reading
  // step start from this split.
  std::vector<std::vector<std::vector<std::string>>> segments;
  for (const std::string& segment : SplitText(value, ':')) {
    std::vector<std::vector<std::string>> entries;
    for (const std::string& entry : SplitText(segment, ',')) entries.push_back(SplitText(entry, 'x'));
    segments.push_back(std::move(entries));
  }
  return segments;
}

// Turns one dimension text into a number that still tells its kind: a value below 1 with a
// fraction is a share of the input's dimension, a whole number is an extent, and the
// whole-dimension marker stands for "?". Shares are not resolved against the input shape here.
double ConvertSplitDimension(const std::string& text) {
  // The marker is below 2^53, so a double holds it exactly and a later comparison can find it.
  if (text == "?") return kWholeDimension;
  // The dot alone decides how the text is read. "1" is an extent of one, whereas "1.0" is taken as
  // a share and refused because it is not below 1.
  if (text.find('.') == std::string::npos) {
    long long value = 0;
    try {
      value = std::stoll(text);
    } catch (const std::exception& e) {
      ReportErrorAndExit("Cannot parse ", text, " as a number: ", e.what());
    }
    if (value < 0) ReportErrorAndExit("Negative dimension to --split-by-input-dims is not not allowed");
    return static_cast<double>(value);
  }
  double value = 0;
  try {
    value = std::stod(text);
  } catch (const std::exception& e) {
    ReportErrorAndExit("Cannot parse ", text, " as floating pointer number: ", e.what());
  }
  if (value >= 1)
    ReportErrorAndExit("Dimension to --split-by-input-dims must be less than 1 if floating-pointer number");
  if (value < 0) ReportErrorAndExit("Negative dimension to --split-by-input-dims is not allowed");
  return value;
}

// A whole-text unsigned decimal number of at most 32 bits.
bool ParseStrictUnsigned32(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    // Testing after every digit keeps the running value within 32 bits, so the multiplication by
    // ten cannot overflow 64 bits however long the text is. 4294967295 passes, and 4294967296
    // fails at its last digit.
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

// A name that is no layout is refused with the names the option takes: taken as the default, it
// would compile a model that reads or writes its data in another order than the user's program.
std::vector<LayoutCode> ParseLayoutList(const ParsedOptions& options, const std::string& option,
                                        LayoutCode default_code) {
  // The list stays empty when the option is absent, which tells ReadLayouts to keep its default.
  // As with the name lists, the last occurrence counts but earlier ones are still checked.
  std::vector<LayoutCode> codes;
  for (const std::string& occurrence : options.All(option)) {
    codes.clear();
    for (const std::string& given : SplitText(occurrence, ',')) {
      // Keywords match in either case. The text as given is kept for the error message.
      const std::string piece = LowerCase(given);
      if (piece == "tnx_raw") {
        codes.push_back(kLayoutTnxRaw);
      } else if (piece == "nhwc") {
        codes.push_back(kLayoutNhwc);
      } else if (piece == "nchw") {
        codes.push_back(kLayoutNchw);
      } else if (piece == "roialign") {
        codes.push_back(kLayoutRoialign);
      } else if (piece.empty()) {
        // An empty piece holds its position with the default layout, so one input can be left out
        // without shifting the layouts after it.
        codes.push_back(default_code);
      } else {
        const bool output = option == "output-layout";
        ReportErrorAndExit("invalid --", option, " '", given, "': give ",
                           output ? "NHWC, NCHW, TNX_RAW or ROIALIGN" : "NHWC, NCHW or TNX_RAW", ", one per model ",
                           output ? "output" : "input", ", separated by comma");
      }
    }
  }
  return codes;
}

}  // namespace

// ReadInputShapes and ReadInputSources compare their counts with these names, so the names have to
// be read before them.
void ReadInputNames(const ParsedOptions& options, CompilerCommandLine& record) {
  ReadNameList(options, "input-name", record.input_names);
}

void ReadTfOutputNodes(const ParsedOptions& options, CompilerCommandLine& record) {
  // The framework must already be set in the record. For other frameworks the option is refused,
  // not ignored.
  if (record.framework == kFrameworkTensorflow) {
    ReadNameList(options, "tf-output-node-names", record.tf_output_nodes);
  } else if (options.Has("tf-output-node-names")) {
    ReportErrorAndExit("--tf-output-node-names is used for framework TensorFlow only");
  }
}

// Needs the framework, the model file and the input names in the record. ReadInputSources later
// takes the number of inputs from the shapes stored here.
void ReadInputShapes(const ParsedOptions& options, CompilerCommandLine& record) {
  if (record.framework == kFrameworkQxir) {
    // A layer-IR model carries its own input shapes, so --shape is neither required nor read on
    // this road.
    record.input_shapes = ReadQxirModelInputShapes(record.model_file);
  } else {
    if (!options.Has("shape")) ReportErrorAndExit("must specify '--shape'");
    for (const std::string& occurrence : options.All("shape")) {
      // Each occurrence starts afresh, so "1x8x8x3" followed by "1x4x4x3" leaves one shape, not
      // two.
      record.input_shapes.clear();
      for (const std::string& piece : SplitText(occurrence, ',')) {
        std::vector<int32_t> dims;
        for (const std::string& part : SplitText(piece, 'x')) {
          int32_t dim = 0;
          if (!ParseShapeDimension(part, dim)) {
            ReportErrorAndExit("invalid shape \"", piece,
                               "\", the correct format like NxHxWxC and each dimension must be integer");
          }
          dims.push_back(dim);
        }
        record.input_shapes.push_back(std::move(dims));
      }
    }
  }
  // Counts are compared only when both lists have entries; a model whose inputs are not named on
  // the command line passes.
  if (!record.input_names.empty() && !record.input_shapes.empty() &&
      record.input_names.size() != record.input_shapes.size()) {
    ReportErrorAndExit("number of shapes provided does not match number of input names");
  }
}

// Reads the last occurrence of the option into numbers and regroups them from segment first to
// input first. Without the option the record is left untouched, including the minimum split.
void ReadSplitSpecification(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record) {
  if (!options.Has("split-by-input-dims")) return;
  const auto segments = SplitSpecificationTexts(options.Last("split-by-input-dims"));
  std::vector<std::vector<std::vector<double>>> by_segment;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    // Comparing each segment with the one before it is enough to make all counts equal. The
    // regrouping below relies on that, since it sizes the result from the first segment.
    if (s > 0 && segments[s].size() != segments[s - 1].size()) {
      ReportErrorAndExit("Number of model inputs in --split-by-input-dims should be the same across all segments");
    }
    std::vector<std::vector<double>> entries;
    for (const auto& entry : segments[s]) {
      std::vector<double> dims;
      for (const std::string& text : entry) dims.push_back(ConvertSplitDimension(text));
      entries.push_back(std::move(dims));
    }
    by_segment.push_back(std::move(entries));
  }
  // The result is indexed by input, then segment, then dimension. With W for the whole-dimension
  // marker, "?x1x?x?:?x2x?x?" gives split_dims[0] = {{W, 1, W, W}, {W, 2, W, W}}.
  record.split_dims.assign(by_segment.empty() ? 0 : by_segment[0].size(), {});
  for (const auto& entries : by_segment) {
    for (std::size_t i = 0; i < entries.size(); ++i) record.split_dims[i].push_back(entries[i]);
  }
  // Set only when a split was asked for, and dependent on the march family alone, not on the
  // segments given.
  record.min_split[1] = config.IsV31Family() ? 8 : -1;
}

// Leaves one source per input: as listed, repeated from a single entry, or "ddr" throughout
// without the option. The TensorFlow road may keep a single entry. Shapes must be read first, as
// they give the input count and are checked for repeated sources.
void ReadInputSources(const ParsedOptions& options, CompilerCommandLine& record) {
  const std::size_t inputs = record.input_shapes.size();
  if (!options.Has("input-source")) {
    record.input_sources.assign(inputs, "ddr");
  }
  for (const std::string& occurrence : options.All("input-source")) {
    record.input_sources.clear();
    for (const std::string& piece : SplitText(occurrence, ',')) {
      // The source is stored in lower case, so the plain comparisons here and in
      // ReadPyramidStrides work however the user wrote it.
      const std::string source = LowerCase(piece);
      if (source != "ddr" && source != "resizer" && source != "pyramid") {
        ReportErrorAndExit("unrecognized input type ", source);
      }
      record.input_sources.push_back(source);
    }
    const std::size_t sources = record.input_sources.size();
    if (sources == inputs) continue;
    // A single source can be repeated for the other inputs, but a longer list of the wrong length
    // does not say which inputs it means.
    if (sources > 1) {
      ReportErrorAndExit("the model has ", inputs, " inputs, but given ", sources,
                         " sources types. if all source are same, you can just give one");
    }
    QXDK_WARN("the model has ", inputs, " inputs, but given ", sources,
              " sources types. all inputs will be set as the same input type");
    // A TensorFlow model matches sources to its placeholders itself.
    if (record.framework == kFrameworkTensorflow) continue;
    // Copied, not referenced: the loop appends to the same vector, and a reallocation would leave
    // a reference to its first element dangling.
    const std::string source = record.input_sources[0];
    for (std::size_t i = record.input_sources.size(); i < inputs; ++i) {
      // Repeating a pyramid or resizer source onto an input needs a four-dimensional shape there.
      // With one "pyramid" and a second input of shape 1x10, the run ends with "1x10" in the
      // message.
      if ((source == "pyramid" || source == "resizer") && record.input_shapes[i].size() != 4) {
        ReportErrorAndExit("shape of input from ", source, " has to be 4 dim shape, but ",
                           JoinDims(record.input_shapes[i]), " provided.");
      }
      record.input_sources.push_back(source);
    }
  }
  // When inputs are named, one source per name is required. The input count stands in for the name
  // count, since ReadInputShapes has already matched the two.
  if (!record.input_names.empty() && record.input_sources.size() != inputs) {
    ReportErrorAndExit("number of input sources provided does not match number of input names");
  }
}

// Checks the text of the last occurrence without storing anything, so it needs no record and no
// march configuration. ReadSplitSpecification does the conversion separately.
void CheckSplitSpecification(const ParsedOptions& options) {
  if (!options.Has("split-by-input-dims")) return;
  for (const auto& segment : SplitSpecificationTexts(options.Last("split-by-input-dims"))) {
    for (const auto& entry : segment) {
      for (const std::string& text : entry) {
        // "?" is accepted before number parsing, which would throw on it.
        if (text == "?") continue;
        if (text.find('.') == std::string::npos) {
          try {
            (void)std::stoul(text);
          } catch (const std::exception& e) {
            ReportErrorAndExit("Cannot parse ", text, " as unsigned integer: ", e.what());
          }
          continue;
        }
        double value = 0;
        try {
          value = std::stod(text);
        } catch (const std::exception& e) {
          ReportErrorAndExit("Cannot parse ", text, " as float number: ", e.what());
        }
        // Both ends are excluded: "0.0" and "1.0" are refused, while "0.25" passes. An unused
        // input is written with the integer 0, which takes the branch above.
        if (!(value > 0 && value < 1)) {
          ReportErrorAndExit("Any float number in --split-by-input-dims must between 0 and 1");
        }
      }
    }
  }
}

// Fills the layout lists and their native-mode copies. A list may be shorter than the model's
// input or output count, because an option that is not given leaves a single default entry.
void ReadLayouts(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record) {
  // The conditional binds more loosely than the "or", so the V31 family and kMarchV3S both default
  // to NCHW and other marches to NHWC.
  const LayoutCode default_code =
      config.IsV31Family() || config.requested_march == kMarchV3S ? kLayoutNchw : kLayoutNhwc;
  record.input_layouts = {default_code};
  record.output_layouts = {default_code};
  std::vector<LayoutCode> codes = ParseLayoutList(options, "input-layout", default_code);
  // An empty result means the option gave no layout, and the default set above must then survive.
  if (!codes.empty()) record.input_layouts = std::move(codes);
  codes = ParseLayoutList(options, "output-layout", default_code);
  if (!codes.empty()) record.output_layouts = std::move(codes);
  // The passes read the same lists as native modes, whose values are the keywords' codes; they
  // fit them to the model's input and output counts.
  record.input_native_mode.assign(record.input_layouts.begin(), record.input_layouts.end());
  record.output_native_mode.assign(record.output_layouts.begin(), record.output_layouts.end());
}

// Gives every entry of `input_sources` a stride, so the sources have to be read before this. A
// stored 0 stands for a non-pyramid input or for a pyramid input that takes its aligned width.
void ReadPyramidStrides(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record) {
  const std::size_t inputs = record.input_sources.size();
  const bool given = options.Has("pyramid-stride");
  // Marches that ignore the option take each pyramid input's aligned width.
  if (config.aux_flags_b[0]) {
    if (given) QXDK_WARN(MarchDisplayName(config.march), " does not support --pyramid-stride.");
    record.pyramid_strides.assign(inputs, 0);
    return;
  }
  if (!given) {
    for (std::size_t i = 0; i < inputs; ++i) {
      if (record.input_sources[i] == "pyramid") {
        QXDK_WARN("missing stride for pyramid input[", i, "], use its aligned width by default.");
      }
    }
    record.pyramid_strides.assign(inputs, 0);
    return;
  }
  // Every occurrence is checked against the value that counts, the last one: an earlier
  // occurrence is overridden, not validated.
  const std::vector<std::string> pieces = SplitText(options.Last("pyramid-stride"), ',');
  for (std::size_t occurrence = 0; occurrence < options.Count("pyramid-stride"); ++occurrence) {
    record.pyramid_strides.clear();
    // There must be one piece per source, counting those that take no stride; a non-pyramid source
    // is given an empty piece. The check also keeps the index into `pieces` in range.
    if (pieces.size() != inputs) ReportErrorAndExit("number of pyramid stride and input source mismatch");
    for (std::size_t i = 0; i < inputs; ++i) {
      const std::string& piece = pieces[i];
      if (record.input_sources[i] != "pyramid") {
        // For sources "ddr" and "pyramid", the pieces "" and "1920" give the strides {0, 1920} if
        // the march allows 1920. A number in the first piece would be refused, as it would most
        // likely belong to another input.
        if (!piece.empty()) ReportErrorAndExit("cannot specify pyramid stride for non-pyramid input source");
        record.pyramid_strides.push_back(0);
      } else if (piece.empty()) {
        QXDK_WARN("missing stride for pyramid input[", i, "], use its aligned width by default.");
        record.pyramid_strides.push_back(0);
      } else {
        uint32_t stride = 0;
        // Unlike the shape parser, this one takes digits only, so a sign, a blank or trailing text
        // ends the run.
        if (!ParseStrictUnsigned32(piece, stride)) ReportErrorAndExit("invalid pyramid-stride ", piece);
        // The upper limit itself is valid, and so is an explicit 0, which is stored like a missing
        // stride but without the warning.
        if (stride > config.max_pyramid_stride) {
          ReportErrorAndExit("pyramid stride valid range is [0, ", config.max_pyramid_stride, "], bug given ", stride);
        }
        record.pyramid_strides.push_back(stride);
      }
    }
  }
}

void PrintSplitByInputDimsHelp() {
  static const char* const kLines[] = {
      "Help message for --help-split-by-input-dims:",
      "Split the model into extra segments. Each segment increasing requires a portion of inputs.",
      "This allows you to begin TNX computation earlier when only a portion of ROI of input is available.",
      "The last segment always requires all data of inputs, so there is no need to specify in the commandline",
      "Do not include any space in the command argument to \"split-by-input-dims\"",
      "The segment should be split by colon(\":\")",
      "Each segment must include input number of input dimensions, split by comma",
      "",
      "The format of input dimension:",
      "The dimensions should be split by 'x'",
      "If any dim is zero, then this segment does not need this input.",
      "If a dim is integer, it indicates raw dimension.",
      "If a dim is ?, it means that dimension of corresponding input.",
      "If a dim is floating point number (contains dot (\".\") which is between 0 and 1, ",
      "the dim is calculated by the dim of input times that value, ceil up to integer",
      "",
      "The requires input dimension of later segment must not be less than the input dimension of earlier segment",
      "The compiler does not support arbitrary split setup due to hardware restrictions.",
      "The compiler will raise fatal error if this split setup is not supported.",
      "",
      "Example 1:",
      "?x1x?x?:?x2x?x? means to split an one-input model into three segments.",
      "The first segment requires first row of the input.",
      "The second segment requires first two rows of the input",
      "The final segment requires all data of the input.",
      "",
      "Example 2:",
      "1x2x3x4:5x6x7x8 means to split an one-input model into three segments.",
      "The first segment requires top-left most 1x2x3x4 of the input data to compute the correct result.",
      "The second segment requires top-left most 4x5x6x7 of the input data to compute the correct result.",
      "The final segment requires all data of the input.",
      "",
      "Example 3:",
      "?x0.33x?x?,?x0.25x?x?:?x0.66x?x?,?x0.5x?x? means to split a two-input model into three segments.",
      "The first segment requires first one third rows of first input, and first one fourth rows of second input.",
      "The second segment requires first two thirds rows of first input, and first half rows of second input.",
      "The final segment requires all data of all inputs.",
  };
  // The text goes to standard output and is flushed once after the last line, so it is complete
  // even if the process ends right after this call.
  for (const char* line : kLines) std::cout << line << '\n';
  std::cout.flush();
}

}  // namespace qxdk
