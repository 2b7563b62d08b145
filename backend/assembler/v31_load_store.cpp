// The load and store generators of the second generation: plain, compressed, run-length encoded
// and split transfers, pyramid and native-layout model inputs read through run-time registers,
// the two special store modes, and the split of a transfer into SRAM-contiguous pieces.
#include <algorithm>
#include <string>
#include <vector>

#include "backend/assembler/v31_ddr_address.h"
#include "backend/assembler/v31_generators.h"
#include "backend/transfer_registers.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::module_selector_t;

// DDR address fields of the load and store words count units of 16 bytes. SplitTransfer multiplies
// by this unit to get bytes before cutting a transfer and divides by it again for each piece.
constexpr int64_t kDdrAddressUnit = 16;
constexpr uint32_t kCompressedSizeUnit = 512;
// These numbers are the `kind` part of the keys looked up in the RegisterIndexMap, so they must
// equal the kinds under which the registers were entered there. kRegisterParamRegion is also
// compared with a tensor's `located_region`.
constexpr int32_t kRegisterPyramidUvAddress = 9;
constexpr int32_t kRegisterPyramidYStride = 10;
constexpr int32_t kRegisterPyramidUvStride = 11;
constexpr int32_t kRegisterLiteral = 12;
constexpr int32_t kRegisterParamRegion = 6;

// The meaning of `first` and `second` depends on the kind. A literal key carries the number the
// register holds, and the pyramid keys carry the model input's index. Only the pyramid UV address
// also uses `second`, for the image index.
RegisterRequirement Key(int32_t kind, uint32_t first = 0, uint32_t second = 0) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = first;
  r.values[1] = second;
  return r;
}

/// `v` / `d`, which must divide exactly (signed addresses).
int64_t DivideAddress(int64_t v, int64_t d) {
  // The remainder test also works for negative addresses: -32 by 16 leaves 0 and gives -2, while
  // -8 by 16 leaves -8 and stops the compile.
  if (v % d != 0) QXDK_INTERNAL_ERROR(v, " cannot be divisible by ", d);
  return v / d;
}

// A position in the three outer loops of a transfer: `n` counts loop 3, `h` loop 2 and `w` loop 1.
// These are loop indices and not tensor coordinates.
struct Coord {
  uint64_t n, h, w;
};

bool HasNativeFlag(const Tensor& tensor) {
  const TensorAttributes& a = *tensor.attributes;
  return a.reduced_alignment_set || a.alternate_reduced_alignment;
}

/// A transfer of a tensor whose DDR copy keeps a reduced alignment moves each SRAM block of the
/// reduced axis in one unit, and a block of which DDR holds only the first part (the 16 bytes of a
/// 136-channel input past its first 128 in 128-channel blocks) in a shorter unit: one transfer
/// cannot do both. The written region cut at the first such block, or nothing when one transfer
/// does.
std::vector<Roi> CutAtPartialNativeBlock(const V31Config& config, const Inst& inst, const Tensor& tensor) {
  // An empty result means "assemble as one transfer". Only layout parameters 0 and 2 have an axis
  // to cut here, axis 3 and axis 2 respectively.
  if (!HasNativeFlag(tensor)) return {};
  const int32_t param = tensor.GetDdrLayoutParam();
  if (param != 0 && param != 2) return {};
  const uint32_t axis = param == 0 ? 3 : 2;
  const int64_t block = GetLayoutBlockShape(tensor.GetLayout()).dim(axis);
  const int64_t extent = config.GetLoadStoreAlignedDim(tensor).dim(axis);
  const Roi written = inst.GetOutputWrittenRoi();
  const int64_t begin = written.coord.dim(axis);
  const int64_t end = begin + written.size.dim(axis);
  // The cut is the end of the last block that DDR holds in full. With blocks of 128 and an aligned
  // extent of 136 it is 128, so a written range 0 to 136 becomes 0 to 128 and 128 to 136.
  const int64_t cut = extent / block * block;
  // No cut is needed when the region's last block fits in the extent (an end of 100 rounds up to
  // 128, within 136), or when the region lies wholly on one side of the cut. Both pieces returned
  // below meet one of these conditions themselves, so cutting a piece again gives nothing.
  if (block == 0 || (end + block - 1) / block * block <= extent || cut <= begin || cut >= end) return {};
  Roi first = written;
  Roi second = written;
  first.size.dim(axis) = static_cast<uint32_t>(cut - begin);
  second.coord.dim(axis) = static_cast<int32_t>(cut);
  second.size.dim(axis) = static_cast<uint32_t>(end - cut);
  return {first, second};
}

/// The words of `assemble` for each piece of `pieces`, each a copy of `inst` writing that piece,
/// with a check on `unit` between two pieces.
template <typename Assemble>
V31BInstList AssemblePieces(const Inst& inst, const std::vector<Roi>& pieces, module_selector_t unit,
                            Assemble assemble) {
  V31BInstList list;
  for (const Roi& piece : pieces) {
    // The check goes between pieces only, so the list neither starts nor ends with one, and a
    // single piece gets none.
    if (!list.empty()) list.push_back(MakeWaitCheck(unit));
    // The piece is set on a clone because `inst` is const and shared by all pieces. The generator
    // reads the written region from the instruction, so it needs no other sign that it handles a
    // part.
    const std::shared_ptr<Inst> part = inst.Clone();
    part->SetOutputWrittenRoi(piece, Inst::UnsetRoi());
    const V31BInstList words = assemble(*part);
    list.insert(list.end(), words.begin(), words.end());
  }
  return list;
}

/// The native layout of a model input of `element_bytes` bytes: the 32-wide layouts on doraq, the
/// 16-wide ones elsewhere; LAYOUT_NUM for 3 bytes or more than 4.
uint32_t NativeInputLayout(const V31Config& config, uint32_t element_bytes) {
  const bool doraq = config.march == kMarchV31;
  switch (element_bytes) {
    case 1:
      return doraq ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C;
    case 2:
      return doraq ? LAYOUT_NHWC_2H32W2C : LAYOUT_NHWC_2H16W2C;
    case 4:
      return doraq ? LAYOUT_NHWC_2H32W1C : LAYOUT_NHWC_2H16W1C;
    default:
      return LAYOUT_NUM;
  }
}

/// The slices of the whole SRAM width, the only block width a split transfer may have.
uint32_t FullSramWidth(const V31Config& config) {
  // The width decides whether a transfer can be split: callers refuse a split unless the slice
  // step equals this value. A march other than these two is an internal error, not a default
  // width.
  if (config.march == kMarchV31) return 32;
  if (config.march == kMarchV3E) return 16;
  QXDK_INTERNAL_ERROR("must be a v31 march");
}

/// The compressed size of a transfer in 512-byte units.
uint32_t CompressedUnits(const V31Config& config, const Inst& inst, const Tensor& tensor) {
  uint64_t bytes = 0;
  // Other tensors than features carry their size on the instruction, which must be set and a
  // multiple of 512 before assembling: 1536 bytes give 3 units. A feature's size is computed from
  // its SRAM size instead, so `compressed_byte_size` is not read for it.
  if (tensor.GetTensorType() != kTensorFeature) {
    const auto& transfer = static_cast<const LoadStoreInst&>(inst);
    bytes = transfer.compressed_byte_size;
    if (bytes == 0) QXDK_INTERNAL_ERROR(inst.name, " compressed byte size is not set when assembling");
    if (bytes % kCompressedSizeUnit != 0) {
      QXDK_INTERNAL_ERROR(inst.name, " compressed byte size ", bytes, " is not aligned to ", kCompressedSizeUnit);
    }
  } else {
    bytes = config.GetTensorSramByteSize(tensor, true);
  }
  return static_cast<uint32_t>(DivExactly<uint64_t>(bytes, kCompressedSizeUnit));
}

/// The shape words of one transfer: [range, SRAM size, SRAM stride, DDR size, DDR stride].
void AppendShapeWords(const tinfo& info, V31BInstList* list) {
  list->push_back(MakeTensorRange(info));
  list->push_back(MakeLoadStoreSramSize(info));
  list->push_back(MakeLoadStoreSramStride(info));
  list->push_back(MakeLoadStoreDdrSize(info));
  list->push_back(MakeLoadStoreDdrStride(info));
}

/// The runs of a split transfer: per piece its repeat and shape words, the shared n-stride word
/// and a copy of `word` at the piece's DDR address, a check on `unit` between two pieces.
template <typename Word>
V31BInstList SplitTransfer(const V31Config& config, const tinfo& info, const RegisterIndexMap& registers,
                           const std::shared_ptr<isa::V31Repeat>& repeat,
                           const std::shared_ptr<isa::V31LoadStoreNstride>& nstride, const std::shared_ptr<Word>& word,
                           module_selector_t unit) {
  // The word must already hold the DDR address of the whole transfer, since that address, turned
  // into bytes, is the base for the offset of each piece.
  const std::vector<tinfo> pieces = split_tinfo(info, int64_t{word->GetDdrAddress()} * kDdrAddressUnit, config);
  V31BInstList list;
  uint32_t least_start = 0xFFFFFFFFu;
  uint32_t largest_end = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) list.push_back(MakeWaitCheck(unit));
    const auto piece_repeat = MakeRepeat(pieces[i], registers);
    // With repeat register 15 the repeat word is left as MakeRepeat built it. The callers pass a
    // null `nstride` in that same case, which the list may hold.
    if (piece_repeat->GetRepeatRegister() != 15) {
      // A piece repeats over its own images only: one that starts at a later image, or ends
      // before the last, would otherwise move every image from its own first element on.
      piece_repeat->SetRepeatStart(repeat->GetRepeatStart() + pieces[i].repeat_offset);
      piece_repeat->SetRepeatSize(pieces[i].loop_sizes[3]);
    }
    least_start = std::min(least_start, piece_repeat->GetRepeatStart());
    largest_end = std::max(largest_end, piece_repeat->GetRepeatStart() + piece_repeat->GetRepeatSize());
    list.push_back(piece_repeat);
    AppendShapeWords(pieces[i], &list);
    // Each piece gets the same n-stride object, so a later change through one list entry would
    // show in all of them.
    list.push_back(nstride);
    // The word is copied because the pieces differ in DDR address. Setting the address on the
    // shared word would give each piece the address of the last one.
    auto copy = std::make_shared<Word>(*word);
    SetDdrAddress(copy, DivideAddress(pieces[i].ddr_byte_offset, kDdrAddressUnit));
    list.push_back(copy);
  }
  // The earliest start and latest end over the pieces must give back the repeat of the whole
  // transfer. A repeat from 0 of size 4, cut into images 0 to 1 and 2 to 3, gives starts 0 and 2
  // and a largest end of 4.
  if (least_start != repeat->GetRepeatStart()) QXDK_INTERNAL_ERROR("splited repeat range start error");
  if (largest_end - least_start != repeat->GetRepeatSize()) QXDK_INTERNAL_ERROR("splited repeat range size error");
  return list;
}

[[noreturn]] void FailTwoCompressions(const Tensor& tensor) {
  QXDK_INTERNAL_ERROR("tensor[\"", tensor.name,
                      "\"] use packet compression and RLE compression at the same time? should use at most one");
}

// Builds the words for modes 4 and 5, which share everything but the start of the range. Unlike a
// normal store, the list has no n-stride word, and the transfer is never split or cut.
V31BInstList assemble_special_store(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                                    isa::store_mode_t mode) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& x = *inst.GetInput(0);
  const tinfo info = MakeTensorInfo(config, inst, x);
  const auto repeat = MakeRepeat(info, registers);
  auto store = std::make_shared<isa::V31Store>();
  SetStoreDdrOperand(config, inst, registers, x, *store, false);
  if (IsPacketCompressed(x) && IsRunLengthEncoded(x)) FailTwoCompressions(x);
  store->SetCompressedSize(0);
  store->SetStoreMode(mode);
  // The count moves between DDR and the counter register named by the literal-0 register.
  store->SetAddressRegister(registers.at(Key(kRegisterLiteral, 0)));
  auto range = MakeTensorRange(info);
  // Mode 5 also clears where the range begins. Mode 4 keeps the slice, offset and start that the
  // tensor's record gives.
  if (mode == isa::store_mode_t::MODE_5) {
    range->SetRangeSliceId(0);
    range->SetRangeSliceOffset(0);
    range->SetRangeStart(0);
  }
  range->SetRangeSize(0);
  range->SetRangeSizePow2(false);
  auto sram_size = MakeLoadStoreSramSize(info);
  sram_size->SetSramSize3(0);
  return {
      repeat, range, sram_size, MakeLoadStoreSramStride(info), MakeLoadStoreDdrSize(info), MakeLoadStoreDdrStride(info),
      store};
}

/// A load that fills a second SRAM place runs its transfer twice from the same DDR data: the
/// repeat of two steps from no DDR offset to the rows of the second place, which lies whole
/// slice groups further on at the same row in a plain range.
void RepeatIntoSecondCopy(const V31Config& config, const LoadInst& inst, const tinfo& info, isa::V31Repeat& repeat,
                          isa::V31LoadStoreNstride* nstride) {
  const int32_t slices = inst.SlicesToSecondCopy(*inst.second_copy);
  const Tensor& x = *inst.GetOutput(0);
  // The repeat is free for the second copy only if the transfer has one image and a repeat
  // register. The transfer must also need no split, be narrower than the SRAM, be uncompressed,
  // and have its second place a whole number of slice groups away.
  if (slices == 0 || nstride == nullptr || repeat.GetRepeatRegister() == 15 || info.loop_sizes[3] != 1 ||
      info.inner_unit != info.slice_step || info.slice_step == FullSramWidth(config) || IsPacketCompressed(x) ||
      static_cast<uint32_t>(slices) % info.slice_step != 0) {
    QXDK_INTERNAL_ERROR(inst.name, " cannot fill its second SRAM place by a repeat (", slices, " slices, width ",
                        info.slice_step, ")");
  }
  repeat.SetRepeatStart(0);
  repeat.SetRepeatSize(2);
  // An n-stride of 0 makes the second step read the same DDR data again, while the n-parameter
  // moves the SRAM target. For 16 slices at a width of 8 the move is 2 groups, so twice
  // `slice_height` rows.
  nstride->SetNStride(0);
  nstride->SetNParam(static_cast<uint32_t>(slices) / info.slice_step * config.slice_height);
}

}  // namespace

void CheckCompressionGroupWidth(const Inst& inst, uint32_t width) {
  if (width == 8 || width == 16 || width == 32) return;
  if (inst.GetType() == LOAD)
    QXDK_INTERNAL_ERROR("decompress load ", inst.name, " group width ", width, " is not supported.");
  QXDK_INTERNAL_ERROR("compress store ", inst.name, " group width ", width, " is not supported.");
}

// Works in two stages. It first walks the loops in order and gathers runs of elements that stay in
// one slice group, then cuts each run into boxes that three loop sizes can describe. The result is
// empty if a loop has size 0.
std::vector<tinfo> split_tinfo(const tinfo& info, int64_t ddr_base, const V31Config& config) {
  if (info.loop_sizes[0] != 1) QXDK_INTERNAL_ERROR("To split tinfo, the innermost size must be 1");
  if (info.adjusted_sram_strides[0] != 0) QXDK_INTERNAL_ERROR("To split tinfo, the innermost sram_stride must be 0");
  const int64_t h = config.slice_height;
  const int64_t range = info.range_size;
  QXDK_CHECK(range > 0, "a transfer without SRAM range");
  // A stored stride of 0 counts as 1 here, for the loops outside the innermost one.
  const auto stride = [&info](uint32_t k) {
    return int64_t{info.adjusted_sram_strides[k] == 0 ? 1u : info.adjusted_sram_strides[k]};
  };
  // Where a row falls in the circular SRAM range: `lap` is how often the range has wrapped,
  // `slice` the first slice of the group, and `offset` the row inside that group.
  struct Place {
    int64_t lap;
    int64_t slice;
    int64_t offset;
  };
  const auto place_of_row = [&](int64_t row) {
    // The row is wrapped into the range first and then divided into slice groups. If a slice had
    // 1024 rows, the step were 32, the range 4096 and both starts 0, row 1500 would be slice 32 at
    // offset 476, and row 5000 would be lap 1, slice 0, offset 904.
    const int64_t position = row % range + info.range_second;
    return Place{row / range, position / h * info.slice_step + info.range_start_row, position % h};
  };
  const uint64_t n1 = info.loop_sizes[1];
  const uint64_t n2 = info.loop_sizes[2];
  const uint64_t n3 = info.loop_sizes[3];
  const auto row_of = [&](uint64_t i3, uint64_t i2, uint64_t i1) {
    return int64_t{info.offset_in_range} + int64_t(i3) * stride(3) + int64_t(i2) * stride(2) + int64_t(i1) * stride(1);
  };

  // Runs of linear indices whose rows stay in one slice group, lap and ascending row.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t n = 0;
  uint64_t run_begin = 0;
  Place run_start{};
  Place previous{};
  for (uint64_t i3 = 0; i3 < n3; ++i3) {
    for (uint64_t i2 = 0; i2 < n2; ++i2) {
      for (uint64_t i1 = 0; i1 < n1; ++i1, ++n) {
        const Place p = place_of_row(row_of(i3, i2, i1));
        if (n == 0) {
          // The slice is compared with the previous element but the offset with the run's first,
          // so rows may step back inside a run as long as they stay at or after its start. The lap
          // test also separates a wrap that lands in the same slice group, as when the range is
          // one group long.
          run_start = p;
        } else if (p.slice != previous.slice || p.offset < run_start.offset || p.lap != run_start.lap) {
          runs.emplace_back(run_begin, n);
          run_begin = n;
          run_start = p;
        }
        previous = p;
      }
    }
  }
  // The walk closes a run only when the next one begins, so the last run is closed here.
  if (n > 0) runs.emplace_back(run_begin, n);

  const uint64_t b = n1;
  const uint64_t plane = n1 * n2;
  const auto up = [](uint64_t v, uint64_t m) { return AlignCeil<uint64_t>(v, m); };
  const auto down = [](uint64_t v, uint64_t m) { return v / m * m; };
  const auto coords = [&](uint64_t index) { return Coord{index / plane, index / n1 % n2, index % n1}; };

  std::vector<tinfo> pieces;
  for (const auto& [v, e] : runs) {
    // A run can begin and end in the middle of a row, so it becomes up to five boxes: the rest of
    // the first row, whole rows to the end of that plane, whole planes, whole rows of the last
    // plane, and the start of the last row. With rows of 4 and planes of 12, the run 2 to 31 gives
    // 2-4, 4-12, 12-24, 24-28 and 28-31.
    const uint64_t boxes[5][2] = {
        {v, std::min(up(v, b), e)},          {up(v, b), std::min(down(e, b), up(v, plane))},
        {up(v, plane), down(e, plane)},      {std::max(down(e, plane), up(v, plane)), down(e, b)},
        {std::max(up(v, b), down(e, b)), e},
    };
    for (const auto& box : boxes) {
      // The clamps leave begin at or past end for boxes a run does not have. With rows of 4, the
      // run 2 to 3 keeps only its first box.
      if (box[0] >= box[1]) continue;
      const Coord first = coords(box[0]);
      const Coord last = coords(box[1] - 1);
      tinfo piece = info;
      // The sizes follow from the first and last element alone because each box is a full
      // rectangle in the loops: a partial row lies in one row, and whole rows or planes start at
      // 0.
      piece.loop_sizes = {1, static_cast<uint32_t>(last.w + 1 - first.w), static_cast<uint32_t>(last.h + 1 - first.h),
                          static_cast<uint32_t>(last.n + 1 - first.n)};
      // The DDR strides are added in bytes, so the caller must convert the result to address
      // units.
      piece.ddr_byte_offset = ddr_base + int64_t(first.w) * info.adjusted_ddr_strides[1] +
                              int64_t(first.h) * info.adjusted_ddr_strides[2] +
                              int64_t(first.n) * info.adjusted_ddr_strides[3];
      const Place p = place_of_row(row_of(first.n, first.h, first.w));
      piece.start_slice = static_cast<uint32_t>(p.slice);
      piece.slice_offset = static_cast<uint32_t>(p.offset);
      // A piece is only as wide as the inner unit, so its step and inner unit agree, which is the
      // condition under which a transfer needs no split.
      piece.slice_step = info.inner_unit;
      // `first.n` records the image at which the piece starts, so that SplitTransfer can shift the
      // start of its repeat.
      piece.repeat_offset = info.repeat_offset + static_cast<uint32_t>(first.n);
      pieces.push_back(piece);
    }
  }
  return pieces;
}

// The order of the tests matters: pyramid inputs and matching native inputs leave for the register
// path before any cut, a cut comes before the tensor record is built, and compression is settled
// before a split is considered.
V31BInstList assemble_load(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* load_inst = dynamic_cast<const LoadInst*>(&inst);
  QXDK_ASSERT(load_inst);
  // The loaded tensor is the load's one tensor (its output).
  if (inst.GetOutputNumber() != 1 || inst.GetInputNumber() != 0) QXDK_INTERNAL_ERROR();
  const Tensor& x = *inst.GetOutput(0);
  const TensorAttributes& a = *x.attributes;
  if (a.input_source == kInputFromPyramid) {
    if (x.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    const uint32_t channels = x.GetRealDim().c;
    if (channels == 1 || channels == 3) return assemble_load_from_register(config, inst, registers, false);
    const std::string message = "Load pyramid " + std::to_string(channels) + " channels are not supported.";
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  if (a.input_source == kInputFromResizer)
    RefuseByRule(SupportRuleId::kSecondGenerationResizerInput, "Unsupported input source on TNX 2.5");
  if (HasNativeFlag(x)) {
    const uint32_t bytes = x.GetElementBitSize() / 8;
    if (bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
    const uint32_t native = NativeInputLayout(config, bytes);
    // A native input takes the register path only if its recorded layout is the one the march
    // expects for its element size and its first row is at most 8191, as that row goes into the
    // load's start-row field. Otherwise it is handled as an ordinary load below.
    if (native != LAYOUT_NUM && a.reduced_alignment_layout == native && inst.GetOutputWrittenRoi().coord.h <= 8191) {
      return assemble_load_from_register(config, inst, registers, true);
    }
  }

  // Each piece comes back through this function once, finds nothing more to cut and goes on to the
  // words below.
  if (const std::vector<Roi> pieces = CutAtPartialNativeBlock(config, inst, x); !pieces.empty()) {
    return AssemblePieces(inst, pieces, module_selector_t::LOAD,
                          [&](const Inst& part) { return assemble_load(config, part, registers); });
  }
  const tinfo info = MakeTensorInfo(config, inst, x);
  const auto repeat = MakeRepeat(info, registers);
  const std::shared_ptr<isa::V31LoadStoreNstride> nstride =
      repeat->GetRepeatRegister() == 15 ? nullptr : MakeLoadStoreNstride(info);
  auto load = std::make_shared<isa::V31Load>();
  // The start row and stride register serve loads through run-time registers, so they are zero
  // here.
  load->SetStartRow(0);
  load->SetStrideRegister(0);
  SetLoadDdrOperand(config, inst, registers, x, *load, false);

  V31BInstList list = {repeat};
  if (IsPacketCompressed(x)) {
    // A compressed load carries its size in the UV word, so that word is needed even though its
    // address and stride fields are zero.
    auto uv = std::make_shared<isa::V31LoadUv>();
    uv->SetAddressRegister(0);
    uv->SetDdrAddress(0);
    uv->SetAbsoluteAddress(false);
    uv->SetIsPyramid(false);
    uv->SetStrideRegister(0);
    load->SetLoadMode(isa::load_mode_t::COMPRESSED);
    CheckCompressionGroupWidth(inst, info.slice_step);
    uv->SetCompressedSize(CompressedUnits(config, inst, x));
    AppendShapeWords(info, &list);
    list.push_back(nstride);
    list.push_back(uv);
    list.push_back(load);
    return list;
  }
  load->SetLoadMode(isa::load_mode_t::PLAIN);
  if (load_inst->second_copy != nullptr) {
    // This changes the repeat word already in `list` and the n-stride word added later, both
    // through their shared objects, so it must run before the words are used.
    RepeatIntoSecondCopy(config, *load_inst, info, *repeat, nstride.get());
  }
  // Equal widths mean that the whole slice group moves as one unit, and one set of shape words is
  // enough. Otherwise the transfer must span the full SRAM width and is split.
  if (info.inner_unit == info.slice_step) {
    AppendShapeWords(info, &list);
    list.push_back(nstride);
    list.push_back(load);
    return list;
  }
  if (info.slice_step != FullSramWidth(config)) QXDK_INTERNAL_ERROR("load native feature maybe need split only");
  return SplitTransfer(config, info, registers, repeat, nstride, load, module_selector_t::LOAD);
}

V31BInstList assemble_load_from_register(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                                         bool native) {
  const Tensor& y = *inst.GetOutput(0);
  const Tensor& root = *y.GetParentOrSelf();
  const tinfo info = MakeTensorInfo(config, inst, y);
  const auto repeat = MakeRepeat(info, registers);
  const std::shared_ptr<isa::V31LoadStoreNstride> nstride =
      repeat->GetRepeatRegister() == 15 ? nullptr : MakeLoadStoreNstride(info);
  if (!native && root.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  // A pyramid input has 1 or 3 channels, checked by the caller. Three channels mean that the UV
  // plane is read along with the Y plane.
  const bool chroma = !native && y.GetRealDim().c == 3;
  const Roi written = inst.GetOutputWrittenRoi();
  const uint32_t element_bytes = y.GetElementBitSize() / 8;

  auto load = std::make_shared<isa::V31Load>();
  load->SetLoadMode(chroma ? isa::load_mode_t::PYRAMID_WITH_CHROMA : isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE);
  SetLoadDdrOperand(config, inst, registers, y, *load, true);
  {
    const int32_t v = written.coord.h;
    QXDK_ASSERT(v >= 0);
    load->SetStartRow(static_cast<uint32_t>(v));
  }
  if (native) {
    // The address is scaled by the bytes of one pixel, using the root tensor's channels: an
    // address of 2 with 3 channels of 2 bytes becomes 12.
    SetDdrAddress(load, int64_t{load->GetDdrAddress()} * root.GetRealDim().c * element_bytes);
  }
  const uint32_t pitch = root.GetRealDim().w + root.extra_alignment.w;
  const bool param_region = y.attributes->located_region == kRegisterParamRegion;
  if (param_region) {
    load->SetStrideRegister(registers.at(Key(kRegisterLiteral, pitch)));
  } else if (!native) {
    load->SetStrideRegister(registers.at(Key(kRegisterPyramidYStride, static_cast<uint32_t>(y.GetInputIndex()))));
  } else {
    // The stride of a native input is a literal in 16-byte units: 4 channels at a pitch of 224 and
    // 1 byte per element are 896 bytes, so the register must hold 56.
    const uint32_t row_units =
        DivExactly<uint32_t>(root.GetRealDim().c * pitch * element_bytes, static_cast<uint64_t>(kDdrAddressUnit));
    load->SetStrideRegister(registers.at(Key(kRegisterLiteral, row_units)));
  }

  auto uv = std::make_shared<isa::V31LoadUv>();
  uv->SetAbsoluteAddress(false);
  if (chroma) {
    QXDK_ASSERT(written.coord.w >= 0);
    // The first column must be a multiple of 16, or DivideAddress stops the compile. Column 32
    // gives an offset of 2 units.
    const int64_t column_units = DivideAddress(written.coord.w, kDdrAddressUnit);
    if (param_region) {
      const RegisterRequirement reg_info = FindRegisterInfoByType(config, inst, kRegisterParamRegion);
      QXDK_ASSERT(reg_info.kind != kRegisterEmpty);
      uv->SetAddressRegister(registers.at(reg_info));
      const int64_t rows = int64_t{root.GetRealDim().h} + root.extra_alignment.h;
      SetDdrAddress(uv, rows * pitch + column_units);
      uv->SetStrideRegister(registers.at(Key(kRegisterLiteral, pitch / 2)));
    } else {
      const auto input = static_cast<uint32_t>(y.GetInputIndex());
      SetDdrAddress(uv, column_units);
      // The UV address register depends on the model input and on the first image written, while
      // the UV stride register is shared by the images of that input.
      uv->SetAddressRegister(
          registers.at(Key(kRegisterPyramidUvAddress, input, static_cast<uint32_t>(written.coord.n))));
      uv->SetStrideRegister(registers.at(Key(kRegisterPyramidUvStride, input)));
    }
  } else {
    // Without chroma the UV word still goes into the list, with nothing for it to address.
    uv->SetAddressRegister(0);
    uv->SetDdrAddress(0);
    uv->SetStrideRegister(0);
  }
  uv->SetIsPyramid(!native);
  uv->SetCompressedSize(0);

  auto range = MakeTensorRange(info);
  auto size = MakeTensorSize(info);
  const uint32_t bits = y.GetElementBitSize();
  // Wider native elements are moved as bytes, so the element type and the channel count must
  // change together. The size field holds the count less one: 3 channels of 16 bits are stored as
  // 2 and become 3 * 2 - 1 = 5, which stands for 6 bytes.
  if (native && (bits == 16 || bits == 32)) {
    range->SetElementType(isa::element_type_t::BITS_8);
    size->SetSizeC((size->GetSizeC() + 1) * (bits / 8) - 1);
  }
  return {repeat,
          range,
          size,
          MakeLoadStoreSramSize(info),
          MakeLoadStoreSramStride(info),
          MakeLoadStoreDdrSize(info),
          MakeLoadStoreDdrStride(info),
          nstride,
          load,
          uv};
}

V31BInstList assemble_store(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* store_inst = dynamic_cast<const StoreInst*>(&inst);
  QXDK_ASSERT(store_inst);
  // Flags 0, 1 and 2 take the same path, with the mode chosen there from the tensor's compression.
  // Flag 3 has no case and ends in the default.
  switch (store_inst->store_flag) {
    case 0:
    case 1:
    case 2:
      return assemble_normal_store(config, inst, registers);
    case 4:
      return assemble_store_mode4(config, inst, registers);
    case 5:
      return assemble_store_mode5(config, inst, registers);
    default:
      QXDK_NOT_IMPLEMENTED("unrecognized store mode.");
  }
}

V31BInstList assemble_normal_store(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& x = *inst.GetInput(0);
  // The cut is taken from the store's written region but from the layout of its input tensor,
  // before that tensor's record is built.
  if (const std::vector<Roi> pieces = CutAtPartialNativeBlock(config, inst, x); !pieces.empty()) {
    return AssemblePieces(inst, pieces, module_selector_t::STORE,
                          [&](const Inst& part) { return assemble_normal_store(config, part, registers); });
  }
  const tinfo info = MakeTensorInfo(config, inst, x);
  const auto repeat = MakeRepeat(info, registers);
  const std::shared_ptr<isa::V31LoadStoreNstride> nstride =
      repeat->GetRepeatRegister() == 15 ? nullptr : MakeLoadStoreNstride(info);
  auto store = std::make_shared<isa::V31Store>();
  SetStoreDdrOperand(config, inst, registers, x, *store, false);

  V31BInstList list = {repeat};
  // Adds the remaining words of an unsplit store. The store mode and compressed size may be set
  // after this definition but must be set before the call.
  const auto whole = [&] {
    AppendShapeWords(info, &list);
    list.push_back(nstride);
    list.push_back(store);
    return list;
  };
  if (IsPacketCompressed(x)) {
    // The two encodings exclude each other, and this test comes first because a packet-compressed
    // store returns before the run-length case is reached.
    if (IsRunLengthEncoded(x)) FailTwoCompressions(x);
    store->SetStoreMode(isa::store_mode_t::PACKET_COMPRESSED);
    CheckCompressionGroupWidth(inst, info.slice_step);
    store->SetCompressedSize(CompressedUnits(config, inst, x));
    return whole();
  }
  // Run-length encoded and plain stores carry no compressed size. The size is cleared before the
  // split below so that each copied store word has it too.
  store->SetCompressedSize(0);
  if (IsRunLengthEncoded(x)) {
    store->SetStoreMode(isa::store_mode_t::RUN_LENGTH_ENCODED);
    return whole();
  }
  store->SetStoreMode(isa::store_mode_t::PLAIN);
  if (info.inner_unit == info.slice_step) return whole();
  if (info.slice_step != FullSramWidth(config)) QXDK_INTERNAL_ERROR("store native feature maybe need split only");
  return SplitTransfer(config, info, registers, repeat, nstride, store, module_selector_t::STORE);
}

V31BInstList assemble_store_mode4(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  return assemble_special_store(config, inst, registers, isa::store_mode_t::MODE_4);
}

V31BInstList assemble_store_mode5(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  return assemble_special_store(config, inst, registers, isa::store_mode_t::MODE_5);
}

}  // namespace qxdk::v31
