// The builders' checks of their own arguments, made before anything is looked up or built: counts
// and sizes, channel groups, element-type and march names. A refusal is a user error that names
// the function, the argument, the values it takes and the value it got.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxir_helper {

/// The most values a tensor that a builder fills itself (a weight, a bias, a literal operand) may
/// hold: its zeros or random values are made at once, so a count past this is refused instead of
/// allocated.
inline constexpr std::uint64_t kMaxFilledTensorValues = std::uint64_t{1} << 28;

/// Raises the user error "<function>: <argument> must <requirement>, got <got>".
[[noreturn]] void RefuseArgument(std::string_view function, std::string_view argument, std::string_view requirement,
                                 std::string_view got);

/// `value` must be a count of at least 1.
void CheckPositiveCount(std::string_view function, std::string_view argument, std::int64_t value);
/// Every value must be at least 1 (kernel sizes, strides, dilations, factors).
void CheckPositiveSizes(std::string_view function, std::string_view argument, const std::vector<std::int32_t>& values);
void CheckPositiveSizes(std::string_view function, std::string_view argument, const std::vector<std::uint32_t>& values);
/// Every value must be at least 0 (paddings).
void CheckNonNegativeSizes(std::string_view function, std::string_view argument,
                           const std::vector<std::int32_t>& values);

/// `groups` must divide `channels`, the input's channel count, and, when `filters` is not
/// negative, the filter count `filters` too.
void CheckGroups(std::string_view function, std::string_view argument, std::int64_t groups, std::uint32_t channels,
                 std::int64_t filters = -1);

/// The element-type code of `name`, which must be one of the module's element-type names.
std::int32_t ElementTypeArgument(std::string_view function, std::string_view argument, const std::string& name);
/// The march code of `name`, which must be one of the march names the module knows (case ignored).
std::uint32_t MarchArgument(std::string_view function, std::string_view argument, const std::string& name);

/// The values of a tensor of `shape` that a builder fills itself, refused past
/// kMaxFilledTensorValues; `what` names the tensor in the message ("weight", "bias").
void CheckFilledTensorSize(std::string_view function, std::string_view what, const std::vector<std::uint64_t>& shape);

}  // namespace qxir_helper
