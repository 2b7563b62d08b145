// A test-only model of the accelerators' on-chip SRAM: the bytes of every slice, where the
// elements of a tensor lie in them (through the tensor's own SRAM range, position and layout),
// and the data-movement instructions of the lowerings carried out on those bytes, so that a
// lowering can be run on known data and its result compared with a plain reference loop.
//
// Addressing. A tensor's SRAM position is that of the layout block holding its first element;
// its blocks follow from there by its SRAM byte steps (Tensor::GetSramByteSteps: the order type
// of its layout), wrapping round its SRAM range (SramPosition::Advance), exactly as
// GetSramPositionOfCoord walks them. A block takes GetSramBlockBytes consecutive rows of its slice
// group (one row for the first generation's 8-bit blocks: a group as many 4-byte words wide as
// the block has bytes); inside a block the elements lie in n, h, w, c order, the order of the
// layout's name (NHCW_8W4C: 8 columns of 4 channels), each in its element's bytes, little end
// first, filling a row slice by slice and word by word. A view whose first element lies inside a
// block (a child at an offset that is not a whole number of blocks) counts its blocks from the
// block that holds that element.
//
// The model knows layouts with one PE, without space-to-depth or zig-zag rows, and element types
// of whole bytes; on the first generation only NHCW_8W4C, NHWC_32C, NCHW_8C, NCHW_8W, NCHW_32W,
// NHWC_32W2C, NHCW_16W16C, NHCW_16W32C and NCHW_16N, with the element sizes the configuration
// gives a block of whole rows. Another layout, an instruction kind it does not carry out, or an
// instruction that breaks the rules below fails the running test (ADD_FAILURE) and changes
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "runtime/base/element_type.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

namespace testing {

class SramModel {
 public:
  /// The SRAM of `march` (slice_num x slice_height rows of slice_word bytes), every byte `fill`.
  /// The configuration must outlive the model.
  explicit SramModel(const MarchConfig& march, uint8_t fill = 0);

  // ---- Placement ----
  /// Gives `tensor` an SRAM range of its own, just long enough for its aligned extent (its
  /// footprint), on slice groups no earlier Place took, and the range's first row as position.
  void Place(Tensor& tensor);
  /// Gives `tensor` the range of `rows` rows (0: its footprint) from `start_row` of the slice group
  /// at `first_slice`, and that first row as position. Nothing is reserved.
  void Place(Tensor& tensor, uint32_t first_slice, uint32_t start_row, uint32_t rows = 0);
  /// The rows from the start of the tensor's first block to the end of its last one.
  uint32_t FootprintRows(const Tensor& tensor) const;

  // ---- Element values ----
  /// Writes `values`, one per element of the tensor's real extent in n, h, w, c order (c
  /// fastest), through the tensor; each is cut to the element's bytes.
  void Write(const Tensor& tensor, const std::vector<int64_t>& values);
  /// The elements of the tensor's real extent in n, h, w, c order; signed element types are sign
  /// extended.
  std::vector<int64_t> Read(const Tensor& tensor) const;
  /// The elements of `region` (in the tensor's own coordinates) in n, h, w, c order.
  std::vector<int64_t> Read(const Tensor& tensor, const Roi& region) const;

  // ---- Instructions ----
  /// Carries out one instruction. Known kinds:
  /// - SLICE_FILL, work mode 4, 5 or 6: the k-th output position output_begin + k * output_step
  ///   (below output_end) gets the input element begin + k * step, which must lie below end
  ///   (with a step of 0, begin must); both in root coordinates. Every position must lie inside
  ///   its tensor's root extent, and inside the written region when one is set; a second input
  ///   is written in place and must hold the output's bytes at every written position.
  /// - SET_CONSTANT: the written region (root coordinates) gets the constant; work mode 1 needs
  ///   an output layout of series L_2H_16W_8C, 4 one of L_ALL_W, and the constant must fit the
  ///   output's element type.
  /// - FETCH_ROI (one root) and MOVE_TENSOR (roots of equal extent): the written region of the
  ///   output gets the input's elements at the same root coordinates.
  /// - SLICE_FILL on the first generation: as above, with its copy mode 3.
  /// - ROI_RESIZE with whole-pixel starts and steps (not negative; no align mode, no calibrated
  ///   steps), between a root or a view at its root's origin and another, of one element type:
  ///   the output element (n, h, w, c) of the written region reads the input at (n, start h +
  ///   h x step h, start w + w x step w, c). The region read is the first `resizing_roi_size_`
  ///   rows and columns of the input ((0, 0): its real extent), which must lie inside it; with
  ///   pad mode 1 a read before that region takes its first row or column, and a read past its
  ///   end reads 0, as the first generation's resizer does; with pad mode 0 a read outside it is
  ///   refused. A step of 0 repeats the start.
  /// - ROI_RESIZE from a literal of one element (sram_model_literal_fill.cpp): every output
  ///   element of the written region gets the literal's value, whatever the starts and steps.
  /// - STORE and LOAD (sram_model_ddr.cpp), through a DDR image of bytes that the model keeps
  ///   per root tensor: the bytes of the elements of the root's aligned extent in n, h, w, c
  ///   order. A store copies the elements of its written region (root coordinates; none set: the
  ///   tensor's own region) from the tensor's SRAM into the image of its root, a load copies them
  ///   from the image into the tensor's SRAM, so that a load through another view of the root
  ///   puts them where that view lies. A load of a root never stored reads the root's integer
  ///   data when it holds one value per element of its real extent; any other byte never stored
  ///   is refused.
  void Run(const Inst& inst);
  /// Runs the instructions in order.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts);

  // ---- Bytes ----
  /// The address of the first byte of the element at `coord` (the tensor's own coordinates):
  /// ((slice x slice_height) + row) x slice_word + byte.
  uint64_t ElementAddress(const Tensor& tensor, const T4<int32_t>& coord) const;
  /// The addresses of every byte of the elements of `region` (own coordinates), ascending.
  std::vector<uint64_t> RegionAddresses(const Tensor& tensor, const Roi& region) const;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  /// The addresses whose byte differs from `before` (a copy of bytes() taken earlier), ascending.
  std::vector<uint64_t> ChangedSince(const std::vector<uint8_t>& before) const;

 private:
  struct Geometry;
  // Whether the model lays out the tensor's blocks; when not, `why` says so.
  bool KnowsBlocks(const Tensor& tensor, std::string* why) const;
  // The block layout of a tensor, or a failure of the running test (`what` names the use).
  bool GetGeometry(const Tensor& tensor, const std::string& what, Geometry* geometry) const;
  uint64_t Address(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord) const;
  int64_t Load(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord) const;
  void Store(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord, int64_t value);

  void RunSliceFill(const Inst& inst);
  void RunSetConstant(const Inst& inst);
  void RunRegionCopy(const Inst& inst);
  void RunRoiResize(const Inst& inst);
  void RunLiteralRoiResize(const Inst& inst);
  void RunLoadStore(const Inst& inst);

  const MarchConfig& march_;
  std::vector<uint8_t> bytes_;
  // The DDR image of each root stored to or loaded from, by tensor id, and which of its bytes
  // hold a value.
  std::map<uint32_t, std::vector<uint8_t>> ddr_bytes_;
  std::map<uint32_t, std::vector<bool>> ddr_written_;
  uint32_t next_free_slice_ = 0;
};

/// 0, 1, 2, ... for `count` elements, wrapped to `element_type` as SramModel::Read gives them
/// back (int8: ..., 126, 127, -128, ...).
std::vector<int64_t> Iota(size_t count, uint32_t element_type = ELEMENT_TYPE_INT8);

/// A root feature of `dims` and `element_type` in `layout` as the layout choice leaves it: the
/// layout fixed, both minimum alignments and the aligned extent at the layout block, DDR dims the
/// aligned extent. Not placed in SRAM.
std::shared_ptr<Tensor> MakeSramTensor(const std::string& name, const T4<uint32_t>& dims, uint32_t layout,
                                       uint32_t element_type = ELEMENT_TYPE_INT8);

/// The index of `coord` in the n, h, w, c order of `dims` (c fastest), for reference loops.
size_t ElementIndex(const T4<uint32_t>& dims, const T4<int32_t>& coord);

/// Calls f on every coordinate of `region`, n slowest, c fastest, for reference loops.
template <typename F>
void ForEachCoord(const Roi& region, F f) {
  const T4<int32_t> end = region.OuterEndCoord();
  for (int32_t n = region.coord.n; n < end.n; ++n)
    for (int32_t h = region.coord.h; h < end.h; ++h)
      for (int32_t w = region.coord.w; w < end.w; ++w)
        for (int32_t c = region.coord.c; c < end.c; ++c) f(T4<int32_t>(n, h, w, c));
}

}  // namespace testing
}  // namespace qxdk
