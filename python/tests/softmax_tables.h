// The tables a softmax takes: the second generation's exponent and reciprocal tables (zoned int16
// table parameters, or the same parameters as text) and the first generation's 256-entry exponent
// table, for the models the module's tests build.
#pragma once

#include <cstdint>
#include <vector>

namespace qxir_helper {

/// The exponent table of a softmax over int8 differences d = x - max (-255..0), as the parameters
/// of a zoned int16 table.
std::vector<std::int32_t> SoftmaxExpTable();
/// The reciprocal table of the exponents' sum, as the parameters of a zoned int16 table.
std::vector<std::int32_t> SoftmaxReciprocalTable();
/// The parameters written as the text of an int8 table tensor: decimal fields separated by '#'.
std::vector<std::int32_t> AsText(const std::vector<std::int32_t>& params);
/// The 256 entries of a first-generation exponent table, entry 255 - d being
/// round(top e^(-d / scale)).
std::vector<std::int32_t> ExpTable(double top, double scale);

}  // namespace qxir_helper
