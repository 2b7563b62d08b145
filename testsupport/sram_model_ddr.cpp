// The test SRAM model's loads and stores: the DDR image of bytes it keeps per root tensor, filled
// by stores (or, for a constant, from its data) and read back by loads through any view of that
// root.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_detail.h"

namespace qxdk::testing {

using sram_model_detail::Coord;
using sram_model_detail::Describe;
using sram_model_detail::ForEachCoord;
using sram_model_detail::InsideRoot;

namespace {

// Copies element bytes between the SRAM and a per-root image whose offsets come from the root's
// aligned extent, so the layout and position of a view matter just for the SRAM address. The first
// load or store of a root makes its image, with a parallel flag per byte that tells whether it
// holds a value; a first load may fill it from the root's integer data. Region, image size and,
// for a load, the flags are checked before any SRAM byte changes.
template <typename T>
bool WidenAll(const std::vector<T>& data, std::vector<int64_t>* values) {
  values->assign(data.begin(), data.end());
  return true;
}

// The integer data of a root, or false when it holds none of an integer type.
bool IntegerData(const Tensor& root, std::vector<int64_t>* values) {
  switch (root.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      return WidenAll(root.GetData<int8_t>(), values);
    case ELEMENT_TYPE_UINT8:
      return WidenAll(root.GetData<uint8_t>(), values);
    case ELEMENT_TYPE_INT16:
      return WidenAll(root.GetData<int16_t>(), values);
    case ELEMENT_TYPE_UINT16:
      return WidenAll(root.GetData<uint16_t>(), values);
    case ELEMENT_TYPE_INT32:
      return WidenAll(root.GetData<int32_t>(), values);
    case ELEMENT_TYPE_UINT32:
      return WidenAll(root.GetData<uint32_t>(), values);
    case ELEMENT_TYPE_INT64:
      return WidenAll(root.GetData<int64_t>(), values);
    default:
      return false;
  }
}

}  // namespace

void SramModel::RunLoadStore(const Inst& inst) {
  const bool is_load = inst.GetType() == LOAD;
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  // Only the SRAM end is a tensor of the instruction; the DDR end is found through that tensor's
  // root, so the other list must be empty.
  const std::vector<std::shared_ptr<Tensor>>& sram_side = is_load ? inst.outputs : inst.inputs;
  const std::vector<std::shared_ptr<Tensor>>& other_side = is_load ? inst.inputs : inst.outputs;
  if (sram_side.size() != 1 || !other_side.empty()) {
    return fail(is_load ? "a load has one output and no input" : "a store has one input and no output");
  }
  const Tensor& tensor = *sram_side[0];
  Geometry g;
  if (!GetGeometry(tensor, is_load ? "load" : "store", &g)) return;
  const Tensor& root = *tensor.GetParentOrSelf();
  const T4<uint32_t> extent = root.GetAlignedDim();
  const Roi region = inst.written_roi.Empty() ? Roi(tensor.root_offset, tensor.GetRealDim()) : inst.written_roi;
  bool inside = true;
  ForEachCoord(region, [&](const T4<int32_t>& x) { inside = inside && InsideRoot(tensor, x); });
  if (!inside) return fail("its region lies outside the aligned extent of the root " + root.name);

  const size_t size = static_cast<size_t>(extent.reduceMultiply()) * g.element_bytes;
  // The map makes an empty entry on first use, which the test below takes as the sign that the
  // image is still to be made.
  std::vector<uint8_t>& image = ddr_bytes_[root.id];
  std::vector<bool>& written = ddr_written_[root.id];
  if (image.empty()) {
    image.assign(size, 0);
    written.assign(size, false);
    std::vector<int64_t> data;
    const T4<uint32_t> real = root.GetRealDim();
    // A store that comes first takes nothing from the data, so the bytes it does not write stay
    // refused for later loads.
    if (is_load && IntegerData(root, &data) && data.size() == real.reduceMultiply()) {
      size_t i = 0;
      ForEachCoord(Roi(T4<int32_t>(0, 0, 0, 0), real), [&](const T4<int32_t>& x) {
        // The data is packed by the real extent, the image by the aligned one: with 3 real
        // channels aligned to 4, data[3] is the element at w 1, c 0 and goes to image element 4.
        // The padding keeps its flags false.
        const size_t first = ElementIndex(extent, x) * g.element_bytes;
        for (uint32_t b = 0; b < g.element_bytes; ++b) {
          // Little end first, as in SRAM: a 2-byte -2 gives 0xFE, then 0xFF.
          image[first + b] = static_cast<uint8_t>(static_cast<uint64_t>(data[i]) >> (8 * b));
          written[first + b] = true;
        }
        ++i;
      });
    }
  }
  if (image.size() != size) return fail("the aligned extent of " + root.name + " changed since its DDR image was made");

  if (!is_load) {
    ForEachCoord(region, [&](const T4<int32_t>& x) {
      const uint64_t address = Address(tensor, g, x - tensor.root_offset);
      const size_t first = ElementIndex(extent, x) * g.element_bytes;
      for (uint32_t b = 0; b < g.element_bytes; ++b) {
        image[first + b] = bytes_.at(address + b);
        written[first + b] = true;
      }
    });
    return;
  }
  // The flags of the whole region are tested in a pass of their own, so a refused load has not
  // written part of it.
  bool stored = true;
  T4<int32_t> missing;
  ForEachCoord(region, [&](const T4<int32_t>& x) {
    const size_t first = ElementIndex(extent, x) * g.element_bytes;
    for (uint32_t b = 0; b < g.element_bytes && stored; ++b) {
      if (!written[first + b]) {
        stored = false;
        missing = x;
      }
    }
  });
  if (!stored) return fail("the DDR image of " + root.name + " holds nothing at " + Coord(missing));
  ForEachCoord(region, [&](const T4<int32_t>& x) {
    const uint64_t address = Address(tensor, g, x - tensor.root_offset);
    const size_t first = ElementIndex(extent, x) * g.element_bytes;
    for (uint32_t b = 0; b < g.element_bytes; ++b) bytes_.at(address + b) = image[first + b];
  });
}

}  // namespace qxdk::testing
