// Layout conversions of both generations: the layout copy of a tensor, the attributes a made Inst
// takes from the Inst it serves, layout names, and the first generation's conversion table and
// reorders built from convolutions.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Q7Q7AConfig;
class Tensor;

/// The (source, destination) layouts that a conversion between two layout sets may use, in the
/// order they are tried.
const std::vector<std::pair<uint32_t, uint32_t>>& ConversionPairTable();

/// The layout names in ascending order, separated by ", ".
std::string FormatLayoutNames(const std::set<uint32_t>& layouts);

/// The table name of a layout; a layout outside the table ends with the runtime's report.
std::string LayoutName(uint32_t layout);

/// A clone of `tensor` with attributes of its own, its feature type reset and input source DDR; the
/// copy of a literal feature is a feature without data, as it is written at run time.
std::shared_ptr<Tensor> MakeLayoutCopy(const std::shared_ptr<Tensor>& tensor);

/// What an Inst made for `reference` takes from it: the origin link, the PE count (1 when the
/// reference does not run on the accelerator), the segment id, and a whole written output.
void TakeReferenceAttributes(const MarchConfig& march, Inst& made, const Inst& reference);

/// (n, h, ceil(w / 2), 2c) of a root tensor's real dims.
T4<uint32_t> GetHalfWidthS2dDims(const Tensor& tensor);

/// Two stride-2 1x3 convolutions and a reshape that do an NHCW_8W4C_S2D to NCHW_32W reorder.
std::vector<std::shared_ptr<Inst>> LowerS2dReorderToNchw32w(const Q7Q7AConfig& march,
                                                            const std::shared_ptr<Inst>& reorder);

}  // namespace qxdk
