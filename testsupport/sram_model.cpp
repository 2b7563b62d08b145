// The test SRAM model: element addresses through tensors' SRAM placement, and the data-movement
// instructions it carries out on both generations (the first generation's own rules are in
// sram_model_first_generation.cpp).
#include "testsupport/sram_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "common/layout_helpers.h"
#include "common/sram_range.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model_detail.h"

namespace qxdk::testing {

using sram_model_detail::Coord;
using sram_model_detail::Describe;
using sram_model_detail::ElementBits;
using sram_model_detail::FloorDiv;
using sram_model_detail::ForEachCoord;
using sram_model_detail::InsideRoot;
using sram_model_detail::IsSignedType;
using sram_model_detail::WrapToBits;
using sram_model_detail::WrittenRootRegion;

// Models SRAM as one flat byte array, slice after slice, and runs data-movement instructions on it
// element by element. Place gives a tensor its slices and rows. GetGeometry then checks that
// placement and gathers what Address needs to turn a coordinate into a byte index, and reads,
// writes and the instruction runners here go through that pair. These runners check an instruction
// before they store, and report a broken rule as a test failure with the bytes left as they were.
// A tensor must therefore be placed before it is written, read or used by an instruction.
SramModel::SramModel(const MarchConfig& march, uint8_t fill)
    : march_(march), bytes_(static_cast<size_t>(march.slice_num) * march.slice_height * march.slice_word, fill) {}

// ---- Placement ----

uint32_t SramModel::FootprintRows(const Tensor& tensor) const {
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  const T4<uint32_t> blocks = tensor.GetAlignedDim().DivCeil(block);
  const T4<uint32_t> steps = tensor.GetSramByteSteps(march_);
  // Starts with the extent of one block and adds, for each dimension, the steps from its first
  // block to its last. A block of 4 with 3 blocks along h at a step of 4 takes 4 + 2 * 4 = 12.
  uint64_t rows = tensor.GetSramBlockBytes(march_);
  for (uint32_t d = 0; d < 4; ++d) {
    // Without this, blocks - 1 would wrap around in unsigned arithmetic. The 0 makes the automatic
    // Place refuse an empty tensor.
    if (blocks.dim(d) == 0) return 0;
    rows += static_cast<uint64_t>(blocks.dim(d) - 1) * steps.dim(d);
  }
  return static_cast<uint32_t>(rows);
}

// Takes the next unused slice groups, as many as the rows need. When the blocks are unknown or the
// slices run out, it reports a failure and leaves both the tensor's placement and next_free_slice_
// as they were.
void SramModel::Place(Tensor& tensor) {
  std::string why;
  if (!KnowsBlocks(tensor, &why)) {
    ADD_FAILURE() << "SramModel cannot place " << tensor.name << ": " << why;
    return;
  }
  const uint32_t width = TensorBlockUnits(tensor, march_);
  const uint32_t rows = FootprintRows(tensor);
  if (width == 0 || rows == 0) {
    ADD_FAILURE() << "SramModel cannot place " << tensor.name << ": its blocks take no SRAM words or rows";
    return;
  }
  // Rounds up to whole groups: 300 rows at a slice height of 256 need 2.
  const uint32_t groups = (rows + march_.slice_height - 1) / march_.slice_height;
  // A group starts at a multiple of its width. With next_free_slice_ at 5 and a width of 4, (5 +
  // 3) / 4 * 4 gives 8, and slices 5 to 7 stay unused.
  const uint32_t first = (next_free_slice_ + width - 1) / width * width;
  if (static_cast<uint64_t>(first) + static_cast<uint64_t>(groups) * width > march_.slice_num) {
    ADD_FAILURE() << "SramModel has no free slices left for " << tensor.name;
    return;
  }
  Place(tensor, first, 0, rows);
  next_free_slice_ = first + groups * width;
}

// Puts the tensor where the caller says, with 0 rows standing for its footprint. It does not move
// next_free_slice_, so the automatic Place may later hand out the same slices. Whether the range
// is valid is checked by GetGeometry when the tensor is used.
void SramModel::Place(Tensor& tensor, uint32_t first_slice, uint32_t start_row, uint32_t rows) {
  std::string why;
  if (!KnowsBlocks(tensor, &why)) {
    ADD_FAILURE() << "SramModel cannot place " << tensor.name << ": " << why;
    return;
  }
  const uint32_t width = TensorBlockUnits(tensor, march_);
  tensor.sram_range =
      SramRange(width, march_.slice_height, first_slice, start_row, rows != 0 ? rows : FootprintRows(tensor));
  tensor.sram_position = SramPosition(static_cast<int32_t>(first_slice), static_cast<int32_t>(start_row));
}

// ---- Addresses ----

bool SramModel::KnowsBlocks(const Tensor& tensor, std::string* why) const {
  // Decides whether the arithmetic in Address holds for this tensor, and fills *why when it does
  // not. The bound on the layout comes first because the value then indexes the layout table.
  const uint32_t layout = tensor.GetLayout();
  if (layout >= LAYOUT_NUM) {
    *why = "no layout";
    return false;
  }
  const qxrt_layout_info_t& info = LayoutTableRows()[layout];
  if (info.pe_count != 1 || info.s2d_flag != 0 || info.zigzag_dim[0] != 255) {
    *why = std::string("the model does not lay out ") + info.name;
    return false;
  }
  const uint32_t bits = ElementBits(tensor.GetElementType());
  // Load and Store move whole bytes through a 64-bit integer, which sets both limits.
  if (bits == 0 || bits % 8 != 0 || bits > 64) {
    *why = "elements are not whole bytes";
    return false;
  }
  if (!march_.is_second_generation && !sram_model_detail::FirstGenerationKnows(layout, bits / 8, why)) return false;
  // Asked before the block's rows, which the library counts only for a block of whole rows.
  const uint64_t block_bytes = static_cast<uint64_t>(GetLayoutBlockShape(layout).reduceMultiply()) * (bits / 8);
  const uint64_t row_bytes = static_cast<uint64_t>(TensorBlockUnits(tensor, march_)) * march_.slice_word;
  // Address cuts a block into rows as wide as the slice group. With rows of 64 bytes, a block of
  // 256 bytes makes 4 rows, while one of 96 would end in the middle of its second row and is
  // refused.
  if (row_bytes == 0 || block_bytes % row_bytes != 0) {
    *why = "a block does not fill whole rows of its slice group";
    return false;
  }
  return true;
}

// Checks what Address takes for granted, then fills g. On false the test failure is already
// reported and g is untouched, so the caller must return without using it.
bool SramModel::GetGeometry(const Tensor& tensor, const std::string& what, Geometry* g) const {
  const auto fail = [&](const std::string& why) {
    ADD_FAILURE() << "SramModel cannot " << what << " through tensor " << tensor.name << ": " << why;
    return false;
  };
  std::string why;
  if (!KnowsBlocks(tensor, &why)) return fail(why);
  const SramRange& range = tensor.sram_range;
  if (march_.slice_group_map.count(range.slice_width) == 0) return fail("not placed in SRAM");
  if (!range.IsValid(&march_) || !tensor.sram_position.IsValid(&march_) || !tensor.sram_position.IsInSramRange(range)) {
    return fail("not placed in SRAM");
  }
  if (tensor.sram_position.pe_id != 0 || tensor.sram_position.byte_offset != 0) {
    return fail("its position starts inside an SRAM word");
  }
  // row_bytes below comes from the range's width, while KnowsBlocks tested whole rows with
  // TensorBlockUnits, so the two widths must agree.
  if (range.slice_width != TensorBlockUnits(tensor, march_)) return fail("its slice group is not one block wide");
  const uint32_t layout = tensor.GetLayout();
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (!tensor.GetMinAlignment().IsAligned(block)) return fail("its minimum alignment is not whole blocks");
  const T4<int32_t>& offset = tensor.root_offset;
  if (offset.n < 0 || offset.h < 0 || offset.w < 0 || offset.c < 0) return fail("a negative offset in its root");

  g->block = block;
  g->steps = tensor.GetSramByteSteps(march_);
  // How far inside a block of its root the tensor starts: an offset of 20 along c with a block of
  // 16 gives 4, so the tensor's own c = 0 is element 4 of that block.
  g->phase = offset % block;
  g->element_bytes = ElementBits(tensor.GetElementType()) / 8;
  g->is_signed = IsSignedType(tensor.GetElementType());
  g->row_bytes = range.slice_width * march_.slice_word;
  return true;
}

// Finds the block that holds the coordinate, then the row and the byte inside it. The geometry
// must come from GetGeometry for the same tensor. The coordinate counts from the tensor's own
// start and may be negative, which reaches elements of the root that lie before a view.
uint64_t SramModel::Address(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord) const {
  T4<int32_t> in_block;
  int64_t q[4];
  bool aligned_walk = g.phase == T4<int32_t>(0, 0, 0, 0);
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t p = static_cast<int64_t>(coord.dim(d)) + g.phase.dim(d);
    // Rounding down keeps the place in the block from going negative. With a block of 16, a phase
    // of 4 and a coordinate of -6, p is -2, the block is -1 and the place in it is 14.
    q[d] = FloorDiv(p, g.block.dim(d));
    in_block.dim(d) = static_cast<int32_t>(p - q[d] * g.block.dim(d));
    aligned_walk = aligned_walk && q[d] >= 0;
  }
  const SramRange& range = tensor.sram_range;
  SramPosition position;
  if (aligned_walk) {
    // The first element of the block, such as 32 for a coordinate of 37 and a block of 16. The
    // rest of the way is added below.
    const T4<uint32_t> first = T4<uint32_t>::FromInt64(q[0], q[1], q[2], q[3]) * g.block;
    position = GetSramPositionOfCoord(tensor, march_, first, nullptr);
  } else {
    // Blocks before the first one or counted from a block the tensor starts inside: the same
    // walk from the tensor's position, which GetSramPositionOfCoord does not take.
    int64_t rows = 0;
    for (uint32_t d = 0; d < 4; ++d) rows += q[d] * static_cast<int64_t>(g.steps.dim(d));
    const int64_t size = range.GetSize();
    // The % operator keeps the sign of its left side, so size is added before the second one: -3
    // rows in a range of 64 become row 61.
    rows = ((rows % size) + size) % size;
    position = tensor.sram_position.Advance(&march_, static_cast<int32_t>(rows), range);
  }
  const T4<uint32_t>& b = g.block;
  // Inside a block c runs fastest, then w, h and n. In a block of 1 x 2 x 16 x 8, the place (0, 1,
  // 3, 5) is element (1 * 16 + 3) * 8 + 5 = 157.
  const uint64_t element =
      ((static_cast<uint64_t>(in_block.n) * b.h + in_block.h) * b.w + in_block.w) * b.c + in_block.c;
  const uint64_t byte_in_block = element * g.element_bytes;
  position = position.Advance(&march_, static_cast<int32_t>(byte_in_block / g.row_bytes), range);
  const uint64_t in_row = byte_in_block % g.row_bytes;
  // A row of the group crosses its slices one word at a time: with words of 16 bytes, byte 35 of
  // the row is byte 3 of the word two slices on.
  const uint64_t slice = static_cast<uint64_t>(position.slice_id) + in_row / march_.slice_word;
  // The array holds all rows of one slice before the next slice, so neighbouring words of a group
  // row lie slice_height words apart.
  return (slice * march_.slice_height + static_cast<uint64_t>(position.slice_offset)) * march_.slice_word +
         in_row % march_.slice_word;
}

int64_t SramModel::Load(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord) const {
  const uint64_t address = Address(tensor, g, coord);
  uint64_t v = 0;
  // The lowest byte comes first: 0x34, 0x12 reads as 0x1234. at() throws for an address past the
  // model's end.
  for (uint32_t i = 0; i < g.element_bytes; ++i) v |= static_cast<uint64_t>(bytes_.at(address + i)) << (8 * i);
  return WrapToBits(static_cast<int64_t>(v), 8 * g.element_bytes, g.is_signed);
}

void SramModel::Store(const Tensor& tensor, const Geometry& g, const T4<int32_t>& coord, int64_t value) {
  const uint64_t address = Address(tensor, g, coord);
  for (uint32_t i = 0; i < g.element_bytes; ++i) {
    // Keeps the low bytes of the value and drops the rest without a report, so a caller that cares
    // about range tests it first, as RunSetConstant does.
    bytes_.at(address + i) = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

uint64_t SramModel::ElementAddress(const Tensor& tensor, const T4<int32_t>& coord) const {
  Geometry g;
  // The largest value marks a failure because 0 is a real address.
  if (!GetGeometry(tensor, "address", &g)) return std::numeric_limits<uint64_t>::max();
  return Address(tensor, g, coord);
}

std::vector<uint64_t> SramModel::RegionAddresses(const Tensor& tensor, const Roi& region) const {
  Geometry g;
  std::vector<uint64_t> addresses;
  if (!GetGeometry(tensor, "address", &g)) return addresses;
  ForEachCoord(region, [&](const T4<int32_t>& c) {
    const uint64_t first = Address(tensor, g, c);
    for (uint32_t i = 0; i < g.element_bytes; ++i) addresses.push_back(first + i);
  });
  // Sorting comes first because std::unique drops only neighbouring duplicates. The ascending
  // result can be compared directly with that of ChangedSince.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

std::vector<uint64_t> SramModel::ChangedSince(const std::vector<uint8_t>& before) const {
  std::vector<uint64_t> changed;
  if (before.size() != bytes_.size()) {
    ADD_FAILURE() << "SramModel::ChangedSince needs a copy of the model's bytes";
    return changed;
  }
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // A store of the value a byte already held leaves no trace here, so an instruction may have
    // written more bytes than are listed.
    if (bytes_[i] != before[i]) changed.push_back(i);
  }
  return changed;
}

// ---- Element values ----

void SramModel::Write(const Tensor& tensor, const std::vector<int64_t>& values) {
  Geometry g;
  if (!GetGeometry(tensor, "write", &g)) return;
  const T4<uint32_t> dims = tensor.GetRealDim();
  if (values.size() != dims.reduceMultiply()) {
    ADD_FAILURE() << "SramModel::Write of " << tensor.name << " got " << values.size() << " values for "
                  << dims.ToShapeString();
    return;
  }
  size_t i = 0;
  // The values are taken in the order of ForEachCoord, which Read uses too, so Read gives them
  // back in the same order, each cut to the element's width.
  ForEachCoord(Roi(T4<int32_t>(0, 0, 0, 0), dims), [&](const T4<int32_t>& c) { Store(tensor, g, c, values[i++]); });
}

std::vector<int64_t> SramModel::Read(const Tensor& tensor) const {
  return Read(tensor, Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()));
}

std::vector<int64_t> SramModel::Read(const Tensor& tensor, const Roi& region) const {
  Geometry g;
  std::vector<int64_t> values;
  if (!GetGeometry(tensor, "read", &g)) return values;
  ForEachCoord(region, [&](const T4<int32_t>& c) { values.push_back(Load(tensor, g, c)); });
  return values;
}

// ---- Instructions ----

void SramModel::Run(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) Run(*inst);
}

void SramModel::Run(const Inst& inst) {
  switch (inst.GetType()) {
    case SLICE_FILL:
      RunSliceFill(inst);
      return;
    case SET_CONSTANT:
      RunSetConstant(inst);
      return;
    case FETCH_ROI:
    case MOVE_TENSOR:
      RunRegionCopy(inst);
      return;
    case ROI_RESIZE:
      RunRoiResize(inst);
      return;
    case LOAD:
    case STORE:
      RunLoadStore(inst);
      return;
    default:
      ADD_FAILURE() << "SramModel cannot run " << Describe(inst) << ": it knows SLICE_FILL, SET_CONSTANT, FETCH_ROI,"
                    << " MOVE_TENSOR, ROI_RESIZE, LOAD and STORE";
  }
}

// Copies a strided grid of input elements to a strided grid of the output, with both grids given
// in root coordinates.
void SramModel::RunSliceFill(const Inst& inst) {
  const auto& fill = dynamic_cast<const SliceFillInst&>(inst);
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  if (fill.inputs.empty() || fill.inputs.size() > 2 || fill.outputs.size() != 1) {
    return fail("a slice fill has one or two inputs and one output");
  }
  if (march_.is_second_generation && (fill.work_mode_ < 4 || fill.work_mode_ > 6)) {
    return fail("work mode " + std::to_string(fill.work_mode_) + " is not a copy mode of the second generation");
  }
  if (!march_.is_second_generation && fill.work_mode_ != 3) {
    return fail("work mode " + std::to_string(fill.work_mode_) + " is not the copy mode of the first generation");
  }
  for (uint32_t d = 0; d < 4; ++d) {
    // An output step of 0 is refused because the count below divides by it. An input step of 0 is
    // allowed and reads the same input position for each output position along that dimension.
    if (fill.begin_.dim(d) < 0 || fill.end_.dim(d) < 0 || fill.step_.dim(d) < 0 || fill.output_begin_.dim(d) < 0 ||
        fill.output_end_.dim(d) < 0 || fill.output_step_.dim(d) <= 0) {
      return fail("a begin, end or step is unresolved or negative, or an output step is not positive");
    }
  }
  const Tensor& in = *fill.inputs[0];
  const Tensor& out = *fill.outputs[0];
  Geometry gi, go, gb;
  if (!GetGeometry(in, "read", &gi) || !GetGeometry(out, "write", &go)) return;
  const Tensor* in_place = fill.inputs.size() == 2 ? fill.inputs[1].get() : nullptr;
  if (in_place != nullptr && !GetGeometry(*in_place, "write in place", &gb)) return;

  T4<uint32_t> count;
  for (uint32_t d = 0; d < 4; ++d) {
    const int64_t span = static_cast<int64_t>(fill.output_end_.dim(d)) - fill.output_begin_.dim(d);
    // Rounds up because the end is exclusive: from 1 to 8 in steps of 3 the span is 7, and (7 + 2)
    // / 3 = 3 positions, namely 1, 4 and 7.
    count.dim(d) =
        span <= 0 ? 0 : static_cast<uint32_t>((span + fill.output_step_.dim(d) - 1) / fill.output_step_.dim(d));
  }
  const Roi written = fill.written_roi;
  std::vector<std::pair<T4<int32_t>, int64_t>> moves;
  bool ok = true;
  ForEachCoord(Roi(T4<int32_t>(0, 0, 0, 0), count), [&](const T4<int32_t>& k) {
    // The walk goes on after a failure, so later calls return at once and one instruction reports
    // one failure.
    if (!ok) return;
    const T4<int32_t> o = fill.output_begin_ + k * fill.output_step_;
    const T4<int32_t> i = fill.begin_ + k * fill.step_;
    for (uint32_t d = 0; d < 4; ++d) {
      const bool inside = fill.step_.dim(d) == 0 ? fill.begin_.dim(d) < fill.end_.dim(d) : i.dim(d) < fill.end_.dim(d);
      if (!inside) {
        ok = false;
        return fail("output position " + Coord(o) + " reads " + Coord(i) + ", past the input end " + Coord(fill.end_));
      }
    }
    if (!InsideRoot(in, i)) {
      ok = false;
      return fail("input position " + Coord(i) + " lies outside the root extent of " + in.name);
    }
    if (!InsideRoot(out, o)) {
      ok = false;
      return fail("output position " + Coord(o) + " lies outside the root extent of " + out.name);
    }
    // An empty written region sets no limit here.
    if (!written.Empty() && written.Intersect(Roi(o, T4<uint32_t>(1, 1, 1, 1))).Empty()) {
      ok = false;
      return fail("output position " + Coord(o) + " lies outside the written region");
    }
    // Address counts from the tensor's own start: with a root offset of 16 along c, root position
    // 20 is the tensor's 4.
    const T4<int32_t> own = o - out.root_offset;
    // The second input is never loaded. It only has to map each written element to the same
    // address as the output does.
    if (in_place != nullptr && Address(*in_place, gb, o - in_place->root_offset) != Address(out, go, own)) {
      ok = false;
      return fail("the in-place input " + in_place->name + " does not hold the bytes of the output at " + Coord(o));
    }
    // Kept for later instead of stored at once, so each load sees the bytes from before the
    // instruction even where input and output overlap.
    moves.emplace_back(own, Load(in, gi, i - in.root_offset));
  });
  if (!ok) return;
  for (const auto& [own, value] : moves) Store(out, go, own, value);
}

void SramModel::RunSetConstant(const Inst& inst) {
  const auto& set = dynamic_cast<const SetConstantInst&>(inst);
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  if (set.outputs.size() != 1) return fail("a set-constant has one output");
  const Tensor& out = *set.outputs[0];
  const auto* v31 = dynamic_cast<const V31Config*>(&march_);
  // The pointer cast gives null for a configuration that is not a V31Config, so the layout series
  // are asked of that class alone.
  if (v31 == nullptr) return fail("set-constant work modes are those of the second generation");
  const uint32_t layout = out.GetLayout();
  const auto in_series = [&](uint32_t series) {
    // The first call guards the second, which is made only for a layout that has a series.
    return v31->HasFeatureLayoutSeries(layout) && v31->GetFeatureLayoutSeries(layout) == series;
  };
  if (set.constant_mode_ == 1) {
    if (!in_series(V31Config::L_2H_16W_8C)) return fail("set constant output layout series must be L_2H_16W_8C");
  } else if (set.constant_mode_ == 4) {
    if (!in_series(V31Config::L_ALL_W)) return fail("set constant output layout series must be L_ALL_W");
  } else {
    return fail("unknown set constant working mode");
  }
  Geometry g;
  if (!GetGeometry(out, "write", &g)) return;
  const int64_t value = set.constant_value_;
  // A constant fits when wrapping leaves it unchanged: 200 becomes -56 in a signed byte and is
  // refused, but stays 200 in an unsigned one. Elements of four bytes or more take the constant's
  // low bytes without this test.
  if (g.element_bytes < 4 && WrapToBits(value, 8 * g.element_bytes, g.is_signed) != value) {
    return fail("the constant " + std::to_string(value) + " does not fit the output's element type");
  }
  const Roi region = WrittenRootRegion(set);
  bool ok = true;
  // Walks the whole region before the second walk stores anything, so a failure changes no byte.
  ForEachCoord(region, [&](const T4<int32_t>& x) { ok = ok && InsideRoot(out, x); });
  if (!ok) return fail("the written region lies outside the root extent of " + out.name);
  ForEachCoord(region, [&](const T4<int32_t>& x) { Store(out, g, x - out.root_offset, value); });
}

void SramModel::RunRegionCopy(const Inst& inst) {
  const auto fail = [&](const std::string& why) { ADD_FAILURE() << "SramModel: " << Describe(inst) << ": " << why; };
  if (inst.inputs.size() != 1 || inst.outputs.size() != 1) return fail("a copy has one input and one output");
  const Tensor& in = *inst.inputs[0];
  const Tensor& out = *inst.outputs[0];
  // A fetch needs the very same root on both sides, whereas a move needs only roots of equal
  // extent.
  if (inst.GetType() == FETCH_ROI && in.GetParentOrSelf() != out.GetParentOrSelf()) {
    return fail("a fetch copies between two views of one root");
  }
  if (inst.GetType() == MOVE_TENSOR && !(in.GetParentOrSelf()->GetRealDim() == out.GetParentOrSelf()->GetRealDim())) {
    return fail("a move copies between roots of one extent");
  }
  Geometry gi, go;
  if (!GetGeometry(in, "read", &gi) || !GetGeometry(out, "write", &go)) return;
  const Roi region = WrittenRootRegion(inst);
  bool ok = true;
  ForEachCoord(region, [&](const T4<int32_t>& x) { ok = ok && InsideRoot(in, x) && InsideRoot(out, x); });
  if (!ok) return fail("the written region lies outside the root extent of " + in.name + " or " + out.name);
  std::vector<int64_t> values;
  // The whole region is read before any of it is written, so overlapping views copy as if through
  // a separate buffer. One root position names the element in both tensors, and each subtracts its
  // own root offset.
  ForEachCoord(region, [&](const T4<int32_t>& x) { values.push_back(Load(in, gi, x - in.root_offset)); });
  size_t i = 0;
  // Repeats the walk over the same region, so each value goes to the root position it was read
  // from.
  ForEachCoord(region, [&](const T4<int32_t>& x) { Store(out, go, x - out.root_offset, values[i++]); });
}

// ---- Helpers ----

std::vector<int64_t> Iota(size_t count, uint32_t element_type) {
  const uint32_t bits = ElementBits(element_type);
  std::vector<int64_t> values(count);
  for (size_t i = 0; i < count; ++i) {
    // Numbers wrap at the element's width: for a signed byte, index 127 gives 127, 128 gives -128
    // and 256 gives 0 again.
    values[i] =
        bits == 0 ? static_cast<int64_t>(i) : WrapToBits(static_cast<int64_t>(i), bits, IsSignedType(element_type));
  }
  return values;
}

// Sets by hand the layout, the aligned extent and the alignments that the model asks a tensor for.
// The tensor has no SRAM range yet and must go through Place before use.
std::shared_ptr<Tensor> MakeSramTensor(const std::string& name, const T4<uint32_t>& dims, uint32_t layout,
                                       uint32_t element_type) {
  std::shared_ptr<Tensor> t = Tensor::CreateFeature(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  TensorAttributes& a = *t->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  // Each extent grows to whole blocks: (1, 3, 20, 5) with a block of (1, 2, 16, 8) becomes (1, 4,
  // 32, 8).
  t->SetAlignedDim(dims.AlignCeil(block));
  a.min_loadstore_alignment = block;
  a.min_sram_layout_alignment = block;
  a.stage_dim_a = block;
  a.ddr_dim = t->GetAlignedDim();
  return t;
}

// Row-major index with c fastest: in dims (1, 2, 3, 4) the coordinate (0, 1, 2, 3) gives (1 * 3 +
// 2) * 4 + 3 = 23, the last of 24. The coordinate must not be negative, since the casts would wrap
// it.
size_t ElementIndex(const T4<uint32_t>& dims, const T4<int32_t>& coord) {
  return ((static_cast<size_t>(coord.n) * dims.h + static_cast<size_t>(coord.h)) * dims.w +
          static_cast<size_t>(coord.w)) *
             dims.c +
         static_cast<size_t>(coord.c);
}

}  // namespace qxdk::testing
