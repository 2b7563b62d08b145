// The builders' checks of their own arguments.
#include "python/argument_checks.h"

#include <sstream>

#include "common/report.h"
#include "python/module_report.h"
#include "python/tensor_data.h"

namespace qxir_helper {

namespace {

// An empty list gives an empty string, and {3, 0, 1} with "," gives "3,0,1". The separator goes
// before each value except the first, so none trails.
template <class T>
std::string Joined(const std::vector<T>& values, const char* separator) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : separator) << values[i];
  return out.str();
}

// The quotes keep an empty or blank name visible in an error message.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Values are widened to 64 bits, which holds both the signed and the unsigned 32-bit lists
// exactly. An empty list passes, so the length is the caller's to check. A refusal prints the
// whole list: a kernel of {3, 0} is reported as "got 3,0".
template <class T>
void CheckEachAtLeast(std::string_view function, std::string_view argument, const std::vector<T>& values,
                      std::int64_t least, std::string_view requirement) {
  for (const T value : values) {
    if (static_cast<std::int64_t>(value) < least) RefuseArgument(function, argument, requirement, Joined(values, ","));
  }
}

// The names the module gives its march codes, in the order the documentation lists them.
constexpr const char* kMarchNames[] = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};

}  // namespace

// Callers rely on this not returning: ElementTypeArgument, for one, would otherwise go on and
// return the code 0 for an unknown name.
void RefuseArgument(std::string_view function, std::string_view argument, std::string_view requirement,
                    std::string_view got) {
  qxdk::ReportErrorAndExit(function, ": ", argument, " must ", requirement, ", got ", got);
}

void CheckPositiveCount(std::string_view function, std::string_view argument, std::int64_t value) {
  if (value < 1) RefuseArgument(function, argument, "be a positive count", std::to_string(value));
}

void CheckPositiveSizes(std::string_view function, std::string_view argument, const std::vector<std::int32_t>& values) {
  CheckEachAtLeast(function, argument, values, 1, "hold sizes of at least 1");
}

// The unsigned overload serves the 3-D convolution's lists; the one value it can refuse is 0.
void CheckPositiveSizes(std::string_view function, std::string_view argument,
                        const std::vector<std::uint32_t>& values) {
  CheckEachAtLeast(function, argument, values, 1, "hold sizes of at least 1");
}

void CheckNonNegativeSizes(std::string_view function, std::string_view argument,
                           const std::vector<std::int32_t>& values) {
  CheckEachAtLeast(function, argument, values, 0, "hold sizes of 0 or more");
}

// With 32 input channels and 64 filters, 16 groups pass; with 12 channels, 8 groups are refused.
void CheckGroups(std::string_view function, std::string_view argument, std::int64_t groups, std::uint32_t channels,
                 std::int64_t filters) {
  // Has to come first: a count of 0 would make the remainders below divide by zero.
  CheckPositiveCount(function, argument, groups);
  if (channels % groups != 0) {
    RefuseArgument(function, argument, qxdk::FormatToString("divide the input's ", channels, " channels"),
                   std::to_string(groups));
  }
  // A negative count, such as the default of -1, means there are no filters to test.
  if (filters >= 0 && filters % groups != 0) {
    RefuseArgument(function, argument, qxdk::FormatToString("divide the ", filters, " filters"),
                   std::to_string(groups));
  }
}

// Code 0 stands for an unknown name.
std::int32_t ElementTypeArgument(std::string_view function, std::string_view argument, const std::string& name) {
  const std::int32_t code = ElementTypeFromName(name);
  if (code == 0) {
    std::vector<std::string> names;
    // The accepted names are collected by walking the codes up from 1 to the first one without a
    // name. A gap in the codes would cut the list in the message short.
    for (std::int32_t c = 1; !ElementTypeName(c).empty(); ++c) names.push_back(ElementTypeName(c));
    RefuseArgument(function, argument, "name an element type (" + Joined(names, ", ") + ")", Quoted(name));
  }
  return code;
}

std::uint32_t MarchArgument(std::string_view function, std::string_view argument, const std::string& name) {
  const std::uint32_t code = MarchCodeFromName(name.c_str());
  // The code given for a null name serves as the mark of an unknown one. kMarchNames feeds the
  // message alone, so a new march has to be added there to be listed.
  if (code == MarchCodeFromName(nullptr)) {
    RefuseArgument(
        function, argument,
        "name a march (" + Joined(std::vector<std::string>(std::begin(kMarchNames), std::end(kMarchNames)), ", ") + ")",
        Quoted(name));
  }
  return code;
}

void CheckFilledTensorSize(std::string_view function, std::string_view what, const std::vector<std::uint64_t>& shape) {
  std::uint64_t count = 1;
  for (const std::uint64_t d : shape) {
    // Past the bound the product is refused anyway; stopping keeps it from wrapping.
    count = d == 0 ? 0 : (count > kMaxFilledTensorValues ? count : count * d);
    // A zero dimension means no values at all, so the shape passes whatever its other dimensions
    // are.
    if (count == 0) return;
  }
  // Exactly 2^28 values still pass. Each multiplication starts from at most 2^28, so a 32-bit
  // dimension keeps the product below 2^60; {4096, 4096, 32} reaches 2^29 and is refused.
  if (count > kMaxFilledTensorValues) {
    qxdk::ReportErrorAndExit(function, ": the ", what, " of shape ", Joined(shape, ","), " would hold more than ",
                             kMaxFilledTensorValues, " values");
  }
}

}  // namespace qxir_helper
