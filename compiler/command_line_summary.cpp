// The readable summary of a parsed qxdk-cc command line.
#include "compiler/command_line_summary.h"

#include <sstream>

namespace qxdk {
namespace {

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// framework. Any value outside the three cases falls through to "unknown".
const char* FrameworkName(ModelFramework framework) {
  switch (framework) {
    case kFrameworkMxnet:
      return "mxnet";
    case kFrameworkTensorflow:
      return "tensorflow";
    case kFrameworkQxir:
      return "qxir";
  }
  return "unknown";
}

const char* LayoutName(LayoutCode layout) {
  switch (layout) {
    case kLayoutTnxRaw:
      return "tnx_raw";
    case kLayoutNhwc:
      return "nhwc";
    case kLayoutNchw:
      return "nchw";
    case kLayoutRoialign:
      return "roialign";
  }
  return "unknown";
}

// Writes the separator before each item except the first, so an empty list gives an empty text and
// nothing trails the last item. `name` turns an item into something the stream can print: a shape
// of 1, 224, 224, 3 with "x" becomes "1x224x224x3".
template <class List, class Name>
std::string Joined(const List& items, const char* separator, Name name) {
  std::ostringstream text;
  for (std::size_t i = 0; i < items.size(); ++i) text << (i == 0 ? "" : separator) << name(items[i]);
  return text.str();
}

}  // namespace

std::string DescribeCommandLine(const CompilerCommandLine& record) {
  const auto same = [](const auto& item) { return item; };
  std::ostringstream out;
  out << "qxdk-cc read the command line:\n";
  out << "  framework: " << FrameworkName(record.framework) << '\n';
  out << "  model: " << record.model_file << '\n';
  if (!record.param_file.empty()) out << "  parameters: " << record.param_file << '\n';
  out << "  march: " << MarchDisplayName(record.march) << '\n';
  out << "  output: " << record.output_file << '\n';
  out << "  model inputs: " << record.input_shapes.size() << '\n';
  for (std::size_t i = 0; i < record.input_shapes.size(); ++i) {
    // The shapes set the number of lines, while names and sources may be shorter lists, so each is
    // checked against its own size. With two shapes and one name, the second line starts with
    // "input 1", counted from zero.
    out << "    " << (i < record.input_names.size() ? record.input_names[i] : "input " + std::to_string(i))
        << ": shape " << Joined(record.input_shapes[i], "x", same);
    if (i < record.input_sources.size()) out << ", source " << record.input_sources[i];
    out << '\n';
  }
  out << "  input layouts: " << Joined(record.input_layouts, ", ", LayoutName) << '\n';
  out << "  output layouts: " << Joined(record.output_layouts, ", ", LayoutName) << '\n';
  out << "  optimisation level: " << static_cast<int>(record.opt_level) << '\n';
  // Collected first so that an empty result can print as "none" instead of leaving the line blank.
  std::vector<std::string> enabled;
  for (const DetailedOptimization& option : record.detailed_optimizations) {
    if (option.enabled != 0) enabled.push_back(option.name);
  }
  out << "  optimisations on: " << (enabled.empty() ? "none" : Joined(enabled, ", ", same)) << '\n';
  out << "  threads: " << record.jobs << ", cores: " << record.core_num << '\n';
  return out.str();
}

}  // namespace qxdk
