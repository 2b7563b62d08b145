// The value grammar of MXNet symbol files: input entries, attribute numbers, pairs, lists and
// booleans, data-type codes and the source of a ROI operator's regions of interest.
//
// MXNet writes every attribute as text. The parsers here throw MxnetValueError for a text they
// cannot read and the JSON library's exceptions for JSON of the wrong shape; ReadMxnetSymbolJson
// turns both into the "incompatible MXNet or corrupted json/param: " stop. The few errors with
// fixed texts of their own stop the process here.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qxdk {

class Tensor;

/// One element of a node's `inputs` or of the graph's `heads`: [node, index, aux].
struct MxnetInputEntry {
  uint32_t node = 0;   ///< index of the producing node
  uint32_t index = 0;  ///< which output of that node
  bool aux = false;    ///< names auxiliary data, which never resolves to a tensor
};

/// Per node index, the tensors that node produces, in output-index order.
using MxnetTensorTable = std::vector<std::vector<std::shared_ptr<Tensor>>>;

/// A text that a number, pair or list of the grammar cannot be read from, or a value that does
/// not fit its target. An std::invalid_argument, as the standard conversions throw for no digits.
class MxnetValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The entries of `inputs` or `heads`; a JSON null is an empty list.
std::vector<MxnetInputEntry> ParseMxnetInputList(const nlohmann::json& list);

/// The number at the start of `text` as the "C" locale reads it, whatever the process locale:
/// leading blanks and a sign, then decimal digits (or hexadecimal ones after "0x" in
/// ParseMxnetInteger); trailing text is ignored. No digits or a value out of range throw.
int64_t ParseMxnetDecimal(const std::string& text);
/// Base 16 when the text begins with "0x" or "0X", else base 10.
int64_t ParseMxnetInteger(const std::string& text);
/// Single precision: decimal and hexadecimal forms, "inf", "infinity" and "nan".
float ParseMxnetFloat(const std::string& text);

/// "(a, b)" or "[a,b]": the first two values; further elements are ignored.
std::pair<float, float> ParseMxnetFloatPair(const std::string& text);
std::pair<int32_t, int32_t> ParseMxnetIntPair(const std::string& text);
std::pair<uint32_t, uint32_t> ParseMxnetUintPair(const std::string& text);

/// "(1, 2, 3)", "[1,2,3]" or "(1, 2, 3,)"; "()" and "[]" are empty. Booleans count 0 and 1.
std::vector<float> ParseMxnetFloatList(const std::string& text);
/// As ParseMxnetFloatList; floats are truncated and every value must fit 32 bits.
std::vector<int32_t> ParseMxnetIntList(const std::string& text);

/// True when `value` is an object that has `key`.
bool MxnetHasKey(const nlohmann::json& value, const std::string& key);
/// The text of attribute `key` of a node's `attr`, or `fallback` when it is absent.
std::string GetMxnetAttrText(const nlohmann::json& attr, const std::string& key, const std::string& fallback);
/// True for "True", "true", "T", "t" and "1"; an absent key (or an `attr` that is no object) is
/// false; a value that is not a JSON string throws the JSON library's type error.
bool GetMxnetBoolAttr(const nlohmann::json& attr, const std::string& key);

/// The element type of an MXNet "__dtype__" code.
uint32_t MxnetDtypeToElementType(uint32_t dtype);

/// Where a ROI operator's regions of interest come from.
enum MxnetRoiSourceKind : int32_t {
  kMxnetRoiFromDetection = 0,
  kMxnetRoiFromRcnn = 1,
  kMxnetRoiFromModelInput = 2,
};

/// The source fields that ResolveMxnetRoiSource gives a ROI record; the shifts only for
/// quantised model-input rois when they were asked for.
struct MxnetRoiSource {
  int32_t roi_source = 0;
  uint32_t roi_count = 0;
  std::optional<int8_t> roi_shift;
  std::optional<int8_t> step_shift;
};

/// The body of ResolveMxnetRoiSource: node `roi_node` reads its rois from node `producer`. A
/// float model input gets its int16 tensor registered here when it has none yet.
MxnetRoiSource ResolveMxnetRoiSourceFields(uint32_t roi_node, const nlohmann::json& nodes, uint32_t producer,
                                           MxnetTensorTable& table, bool with_shifts);

/// Fills `roi_source` (and, when asked for and known, `roi_shift` and `step_shift`) of the
/// converter's zeroed ROI record and the roi count.
template <typename RoiRecord>
void ResolveMxnetRoiSource(RoiRecord& attr, uint32_t& roi_count, uint32_t roi_node, const nlohmann::json& nodes,
                           uint32_t producer, MxnetTensorTable& table, bool with_shifts) {
  const MxnetRoiSource source = ResolveMxnetRoiSourceFields(roi_node, nodes, producer, table, with_shifts);
  attr.roi_source = source.roi_source;
  roi_count = source.roi_count;
  if (source.roi_shift) attr.roi_shift = *source.roi_shift;
  if (source.step_shift) attr.step_shift = *source.step_shift;
}

}  // namespace qxdk
