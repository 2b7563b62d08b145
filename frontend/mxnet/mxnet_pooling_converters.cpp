// The pooling and flatten converters, and the slice tuples of "slice".
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_pooling_messages.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {

using nlohmann::json;
namespace text = mxnet_pooling_text;

// Turns pooling and flatten nodes of the symbol JSON into instructions and parses the bound tuples
// of slices. Both converters take the same path: read the node, insist on exactly one input, fetch
// its tensor from the table, create an output feature named after the node, and return an
// instruction joining the two. Neither sets shifts. The tuple parser stands apart and works on
// text alone.
std::shared_ptr<Inst> ConvertMxnetAlphaPooling(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  const json& attr = c.node.at("attr");
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kPoolingCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  const std::pair<int32_t, int32_t> kernel = ParseMxnetIntPair(GetMxnetRequiredAttrText(attr, c.name, "kernel"));
  const std::pair<int32_t, int32_t> pad = ParseMxnetIntPair(GetMxnetAttrText(attr, "pad", "(0, 0)"));
  const std::pair<int32_t, int32_t> stride = ParseMxnetIntPair(GetMxnetAttrText(attr, "stride", "(2, 2)"));
  const bool global_pool = GetMxnetBoolAttr(attr, "global_pool");
  const bool int16 = GetMxnetAttrText(attr, "out_type", "int8") == "int16";
  const std::string pool_type = GetMxnetRequiredAttrText(attr, c.name, "pool_type");
  // MXNet's "full" convention rounds the output size up and "valid" rounds it down: width 6 with
  // kernel 3, stride 2 and no padding gives 3 instead of 2.
  const bool ceil_mode = GetMxnetAttrText(attr, "pooling_convention", "valid") == "full";

  std::shared_ptr<Tensor> output =
      Tensor::CreateFeature(c.name + "_output", int16 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8);
  // Global pooling keeps mode 2 whatever pool_type says, though the attribute must be present
  // because it was read as required above.
  int32_t mode = 2;
  if (!global_pool) {
    if (pool_type == "max") {
      mode = 0;
    } else if (pool_type == "avg") {
      mode = 1;
    } else {
      ReportCorruptedMxnetText(text::UnknownPoolType(c.name, pool_type));
    }
  }
  std::shared_ptr<PoolingInst> pooling = std::make_shared<PoolingInst>(
      c.name, feature, output,
      HwPair<uint32_t>{static_cast<uint32_t>(kernel.first), static_cast<uint32_t>(kernel.second)},
      HwPair<int32_t>{pad.first, pad.second},
      HwPair<uint32_t>{static_cast<uint32_t>(stride.first), static_cast<uint32_t>(stride.second)}, mode);
  pooling->ceil_mode_ = ceil_mode;
  pooling->avg_shift_ = int16 ? 15 : 9;
  pooling->pooling_option_b_ = 0;
  return pooling;
}

std::shared_ptr<Inst> ConvertMxnetQuantiFlatten(const json& nodes, uint32_t node, MxnetTensorTable& table) {
  const MxnetConverterNode c = ReadMxnetConverterNode(nodes, node);
  if (c.inputs.size() != 1) ReportMxnetInputCount(c.name, text::kFlattenCount, c.inputs.size());
  std::shared_ptr<Tensor> feature = GetMxnetRequiredInputTensor(table, nodes, c.name, c.inputs, 0);
  // Flattening rearranges values without converting them, so the element type carries over.
  std::shared_ptr<Tensor> output = Tensor::CreateFeature(c.name + "_output", feature->GetElementType());
  return MakeQuantiFlattenInst(c.name, feature, output);
}

// Positions that are "None" or absent take the fallback: "(1, None, 3)" with fallback 0 gives {1,
// 0, 3, 0}.
std::array<uint32_t, 4> ParseMxnetSliceTuple(const std::string& t, int32_t fallback, const std::string& where) {
  const size_t close = t.find_first_of(")]");
  // The first closing bracket has to be the last character, which rejects "(1)(2)" and a lone "(".
  // The empty test comes first because front() needs a character. Past this point the text has at
  // least two characters, so the substr below is in range.
  if (t.empty() || (t.front() != '(' && t.front() != '[') || close != t.size() - 1) {
    ReportErrorAndExit(text::InvalidSequence(t));
  }
  std::vector<std::string> pieces;
  const std::string inner = t.substr(1, t.size() - 2);
  size_t start = 0;
  while (true) {
    const size_t comma = inner.find(',', start);
    pieces.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() > 4) ReportCorruptedMxnetText(text::TooManySliceValues(where, t));
  std::array<uint32_t, 4> values;
  // A negative fallback wraps to a large unsigned value, -1 to 4294967295.
  values.fill(static_cast<uint32_t>(fallback));
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = pieces[i];
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const size_t first = piece.find_first_not_of(' ');
    piece = first == std::string::npos ? "" : piece.substr(first, piece.find_last_not_of(' ') - first + 1);
    if (piece == "none") continue;
    int64_t value = -1;
    try {
      value = ParseMxnetDecimal(piece);
    } catch (const MxnetValueError&) {
      ReportCorruptedMxnetText(text::BadSliceValue(where, pieces[i]));
    }
    // Keeps the cast below from changing the value. The message quotes the piece as written,
    // before lowercasing and trimming.
    if (value < 0 || value > 0xFFFFFFFFll) ReportCorruptedMxnetText(text::BadSliceValue(where, pieces[i]));
    values[i] = static_cast<uint32_t>(value);
  }
  return values;
}

}  // namespace qxdk
