// The rule that a layer-IR constant's bytes fill its shape.
#include "qxir/constant_bytes.h"

#include <cstddef>
#include <cstdint>
#include <set>

#include "common/report.h"
#include "qxir/tensor.h"

namespace qxdk::qxir {

namespace {

// The bytes `tensor`'s shape and element type need, as decimal text, and whether its bytes are
// that many: a damaged shape can ask for more than any size holds, and is still said plainly.
std::string NeededBytesText(const Tensor& tensor, bool& equal) {
  unsigned __int128 needed = ElementBytes(tensor.element_type);
  bool over = false;
  for (const std::uint32_t d : tensor.shape) {
    if (d == 0) {
      needed = 0;
      over = false;
      break;
    }
    // Kept at 2^64 once past it, so that the product stays within 128 bits.
    if (!over && (needed *= d) >> 64 != 0) over = true;
  }
  equal = !over && needed == tensor.data.size();
  if (over) return "more than 18446744073709551615";
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(needed % 10)));
    needed /= 10;
  } while (needed != 0);
  return digits;
}

}  // namespace

std::string ConstantBytesFault(const std::vector<std::shared_ptr<Layer>>& model) {
  std::set<std::string> written;
  for (const auto& layer : model) {
    if (!layer) continue;
    for (const auto& t : layer->output_tensors) {
      if (t) written.insert(t->name);
    }
  }
  for (const auto& layer : model) {
    if (!layer) continue;
    for (const auto& t : layer->input_tensors) {
      if (!t || t->data.empty() || written.count(t->name) != 0) continue;
      bool equal = false;
      const std::string needed = NeededBytesText(*t, equal);
      if (equal) continue;
      return FormatToString("layer ", layer->name, " (", LayerTypeName(layer->GetLayerType()), "): constant ", t->name,
                            " holds ", t->data.size(), " bytes where its shape of ", ElementTypeName(t->element_type),
                            " needs ", needed);
    }
  }
  return "";
}

}  // namespace qxdk::qxir
