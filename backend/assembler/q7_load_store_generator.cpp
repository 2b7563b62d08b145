// First-generation loads and stores: a load from DDR (one transfer, or two 8-slice halves for a
// 16-slice block, a pair of them per row for a part of each row), from the image resizer or from
// the image pyramid, and a store to DDR, split outputs written as two halves per batch with the
// wrapped segments of their SRAM sources.
#include <climits>
#include <memory>
#include <set>
#include <vector>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/numeric.h"
#include "inst/in_place_input.h"
#include "inst/movement_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/support_rules.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

using q7_generators::LayoutInfoOrDie;

// These constants index the fields of a check instruction, which has one field per unit.
// MakeCheckOf relies on the unit values being below kFieldCount, since a larger one would leave a
// check with no field set.
constexpr uint32_t kLoadUnit = isa::q7_check::kLoad;
constexpr uint32_t kStoreUnit = isa::q7_check::kStore;
constexpr uint32_t kCheckUnits = isa::q7_check::kFieldCount;
// The column of the first extra buffer: the first after the 160 regular slices.
constexpr uint32_t kExtraBufferSliceGroup = 40;

// Writes each field explicitly, 1 for the given unit and 0 for the others, so the check concerns
// that unit alone and no field is left at a default.
template <typename F>
std::shared_ptr<typename F::Check> MakeCheckOf(uint32_t unit) {
  auto check = std::make_shared<typename F::Check>();
  for (uint32_t i = 0; i < kCheckUnits; ++i) check->SetFieldValue(i, i == unit ? 1 : 0);
  return check;
}

// Multiplies the counts of the levels and ignores their strides, so gaps between runs are not
// counted. Two levels with counts 128 and 10 give 1280 bytes, whatever the distance between the
// runs. An empty pattern gives 1.
uint32_t ByteCount(const AccessPattern& pattern) {
  uint32_t bytes = 1;
  for (const AccessPatternEntry& level : pattern) bytes *= level.count;
  return bytes;
}

// The DDR offset of a transfer: the one the Inst was given, or the root's byte offset of `start`.
uint32_t DdrOffset(const Q7Q7AConfig& march, const LoadStoreInst& inst, const Tensor& root, const T4<uint32_t>& start) {
  // INT_MAX marks an offset that was not given. Any other value is used as it stands, and the
  // start coordinate then plays no part.
  if (inst.first_ddr_offset_in_root != INT_MAX) return static_cast<uint32_t>(inst.first_ddr_offset_in_root);
  return march.GetDdrByteOffset(root, start, true, false, false);
}

// Builds the key under which a pyramid plane's register is looked up: kind 8 for the Y plane and 9
// for the UV plane, then the input index and the batch coordinate. The lookup uses at(), so a key
// that differs from the one registered throws.
RegisterRequirement PyramidKey(int32_t kind, uint32_t input_index, uint32_t n) {
  RegisterRequirement key;
  key.kind = kind;
  key.values[0] = input_index;
  key.values[1] = n;
  return key;
}

// Takes the SRAM region of the Inst in the root tensor's coordinates, derives both the DDR offset
// and the SRAM position from it, and then builds the instructions for the input source. DDR and
// pyramid loads put their address set-ups ahead of the load; the resizer needs one instruction and
// no address.
template <typename F>
BInstList AssembleLoad(const Q7Q7AConfig* march_ptr, const CompilerOptions& options, const RegisterIndexMap& registers,
                       const LoadInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  const Tensor& sram = *inst->GetOutput();
  const Tensor& root = *sram.GetParentOrSelf();
  const TensorAttributes& a = *sram.attributes;
  const Roi region = inst->GetSramRoi(march);
  // Only the DDR side drops the batch index of a model input. The region itself keeps its n, which
  // the SRAM position needs to place the batch correctly.
  T4<int32_t> ddr_coord = region.coord;
  if (root.attributes->region == kFeatureModelInput) ddr_coord.n = 0;
  const uint32_t ddr_offset = DdrOffset(march, *inst, root, ddr_coord.ToUnsigned());
  if (a.is_sram_needed) {
    // A load carries one SRAM start and no SRAM stride, so a region with gaps in SRAM cannot be
    // expressed. The region is first moved from the root's coordinates to the tensor's own, as the
    // query is made on the tensor.
    if (!march.GetTensorAccessBlocks(sram, sram.RoiFromParent(region)).empty()) {
      QXDK_INTERNAL_ERROR("Not a consecutive load in SRAM");
    }
  }
  // Evaluated on demand, because a load into the extra buffer uses a fixed place and never asks
  // for a position.
  const auto position = [&]() { return sram.GetSramPositionOfCoordEx(march, region.coord, true); };
  const uint32_t real_c = sram.GetRealDim().c;
  switch (a.input_source) {
    case kInputFromDdr: {
      // The first entry is the innermost level: its count is the length of a contiguous run in
      // bytes, and the second entry's stride is the distance between the starts of two runs.
      const AccessPattern pattern = GetDdrAccessPattern(march, root, region);
      if (pattern.size() > 3) QXDK_INTERNAL_ERROR("Not a one-stride load in DDR");
      auto set_up = std::make_shared<typename F::SetDdrAddr>();
      set_up->SetParam3(ddr_offset + static_cast<uint32_t>(root.attributes->ddr_index));
      const uint32_t bytes = ByteCount(pattern);
      set_up->SetParam0(0);
      // A DDR load works from a single base register. Its number goes into the set-up, and the
      // load itself also carries a flag for register 7.
      const std::set<RegisterRequirement> keys = march.GetRequiredRegisters(*inst);
      if (keys.size() != 1) QXDK_INTERNAL_ERROR();
      const uint32_t reg = registers.at(*keys.begin());
      set_up->SetParam1(reg);
      auto load = std::make_shared<typename F::Load>();
      load->SetParam6(reg == 7 ? 1 : 0);
      // Both stay 0 for a pattern of at most one level, which is a contiguous transfer.
      uint32_t line = 0;
      uint32_t stride = 0;
      if (pattern.size() == 2) {
        line = pattern[0].count;
        stride = pattern[1].stride;
        // A line longer than the stride would make successive rows overlap in DDR.
        if (line > stride) QXDK_INTERNAL_ERROR("line byte (", line, ") > load stride (", stride, ")");
      } else if (pattern.size() == 3) {
        QXDK_INTERNAL_ERROR();
      }
      // For such a family the two fields count units of kDdrLengthUnit bytes. The size in the
      // address set-up is not converted and stays in bytes.
      if constexpr (F::kDdrLengthUnit != 1) {
        line = DivExactly<uint32_t>(line, F::kDdrLengthUnit);
        stride = DivExactly<uint32_t>(stride, F::kDdrLengthUnit);
      }
      load->SetParam5(line);
      load->SetParam4(stride);
      // The value 255 means the regular slices; region 0, handled further down, is the extra
      // buffer.
      if (a.special_region_id == 255) {
        const SramPosition start = position();
        const uint32_t slices = TensorBlockUnits(sram, march);
        // The load unit writes blocks of 4, 8 or 64 slices. A 16-slice block's 64-byte line goes as
        // two 32-byte halves that land 8 slices apart, the halves of a run of whole lines by two
        // 8-slice loads; the check makes each DDR address set-up wait for the load before it. A
        // load of a part of each row (a region narrower than its DDR rows) is a run per row, each
        // at the SRAM position of its row.
        const bool row_runs = pattern.size() == 2 && pattern[0].count % 64 == 0 && pattern[1].stride % 64 == 0 &&
                              pattern[1].count == region.size.h && region.size.n == 1;
        const bool whole_lines = pattern.size() <= 1 || row_runs;
        if (slices == 16 && whole_lines) {
          // The halves are picked out of the DDR data by plain byte offsets, which have no meaning
          // inside compressed data.
          if (inst->compressed_access) QXDK_INTERNAL_ERROR("not support split compression data");
          if (q7_generators::LastSliceIndex(sram.sram_range) != 0) QXDK_INTERNAL_ERROR();
          // A contiguous transfer is handled as one run holding all the bytes, so the loop below
          // serves both shapes.
          const uint32_t rows = pattern.size() == 2 ? pattern[1].count : 1;
          const uint32_t run_bytes = pattern.size() == 2 ? pattern[0].count : bytes;
          const uint32_t row_stride = pattern.size() == 2 ? pattern[1].stride : 0;
          BInstList split;
          // For runs of 128 bytes with a stride of 256, row 2 starts 512 bytes in. Its first half
          // takes 64 bytes as two 32-byte pieces 64 apart, and its second half does the same from
          // byte 544.
          for (uint32_t r = 0; r < rows; ++r) {
            T4<int32_t> coord = region.coord;
            coord.h += static_cast<int32_t>(r);
            const SramPosition row_start = sram.GetSramPositionOfCoordEx(march, coord, true);
            // Copying the shared set-up carries over the register and the plane field; only the
            // address and size change per row. The second set-up is copied after these are set, so
            // it inherits the halved size.
            auto first_set_up = std::make_shared<typename F::SetDdrAddr>(*set_up);
            first_set_up->SetParam3(set_up->GetParam3() + r * row_stride);
            first_set_up->SetParam2(run_bytes / 2);
            auto second_set_up = std::make_shared<typename F::SetDdrAddr>(*first_set_up);
            second_set_up->SetParam3(first_set_up->GetParam3() + 32);
            auto first = std::make_shared<typename F::Load>();
            first->SetParam6(reg == 7 ? 1 : 0);
            // Reading 32 bytes out of every 64 skips the piece that belongs to the other half.
            first->SetParam5(32 / F::kDdrLengthUnit);
            first->SetParam4(64 / F::kDdrLengthUnit);
            first->SetParam3(static_cast<uint32_t>(q7_generators::LoadSliceCode(8)));
            first->SetParam2(0);
            first->SetParam1(static_cast<uint32_t>(row_start.slice_id) / 4u);
            first->SetParam0(static_cast<uint32_t>(row_start.slice_offset));
            auto second = std::make_shared<typename F::Load>(*first);
            // Slice positions are given in groups of four, so adding 2 moves the second half 8
            // slices on.
            second->SetParam1(first->GetParam1() + 2);
            // Makes the new row wait for the second load of the row before. The sequence therefore
            // neither begins nor ends with a check.
            if (r != 0) split.push_back(MakeCheckOf<F>(kLoadUnit));
            split.insert(split.end(), {first_set_up, first, MakeCheckOf<F>(kLoadUnit), second_set_up, second});
          }
          return split;
        }
        // A negative code marks a slice count the load cannot encode. A 16-slice block whose runs
        // are not whole lines also arrives here, since it could not be split above.
        const int32_t code = q7_generators::LoadSliceCode(slices);
        if (code < 0) QXDK_INTERNAL_ERROR("load instruction does not support ", slices, " slices");
        set_up->SetParam2(bytes);
        load->SetParam3(static_cast<uint32_t>(code));
        load->SetParam2(inst->compressed_access ? 1 : 0);
        // The field holds the column of four slices, so slice 20 becomes 5; the offset is the row
        // within the slice.
        load->SetParam1(static_cast<uint32_t>(start.slice_id) / 4u);
        load->SetParam0(static_cast<uint32_t>(start.slice_offset));
        return {set_up, load};
      }
      if (a.special_region_id == 0) {
        // The whole transfer has to fit the size configured for the extra buffer.
        if (bytes > march.special_storage_regions.at(0).second) QXDK_INTERNAL_ERROR();
        set_up->SetParam2(bytes);
        load->SetParam3(static_cast<uint32_t>(q7_generators::LoadSliceCode(4)));
        load->SetParam0(0);
        // The place is fixed: row 0 of column 40, which is slice 160, written as a block of 4
        // slices.
        load->SetParam1(kExtraBufferSliceGroup);
        load->SetParam2(0);
        return {set_up, load};
      }
      QXDK_INTERNAL_ERROR();
    }
    case kInputFromResizer: {
      auto fetch = std::make_shared<typename F::FetchResizedImage>();
      const SramPosition start = position();
      fetch->SetParam5(static_cast<uint32_t>(start.slice_id) / 4u);
      fetch->SetParam4(static_cast<uint32_t>(start.slice_offset));
      const uint32_t aligned_w = sram.GetAlignedDim().w;
      if (aligned_w % march.resizer_config.resizer_value_b != 0) QXDK_INTERNAL_ERROR();
      // Sizes are stored less one, after being raised to the resizer's minimum. With a minimum of
      // 16, an aligned width of 8 is written as 15. The width comes from the aligned tensor and
      // the height from the region.
      fetch->SetParam3(std::max(aligned_w, march.resizer_config.resizer_min_width) - 1);
      fetch->SetParam2(std::max(region.size.h, march.resizer_config.resizer_min_height) - 1);
      const qxrt_layout_info_t& info = LayoutInfoOrDie(sram.GetLayout(), QXDK_SOURCE_ID, __LINE__);
      fetch->SetParam1(info.s2d_factor - 1);
      fetch->SetParam0(real_c > 1 ? 1 : 0);
      return {fetch};
    }
    case kInputFromPyramid: {
      const std::set<RegisterRequirement> keys = march.GetRequiredRegisters(*inst);
      // An image with more than one channel needs a register for each of its two planes, a
      // single-channel one just the first.
      if (keys.size() != (real_c > 1 ? 2u : 1u)) QXDK_INTERNAL_ERROR();
      const uint32_t input_index = static_cast<uint32_t>(a.input_index);
      const uint32_t stride = options.pyramid_strides.at(input_index);
      // The stride comes from the compiler options, so an excessive one is refused under a support
      // rule with both values in the message, not as an internal error.
      if (stride > march.max_pyramid_stride) {
        RefuseByRule(SupportRuleId::kFirstGenerationPyramidStride, "max pyramid stride is ", march.max_pyramid_stride,
                     ", but ", stride, " is provided");
      }
      const uint32_t row = static_cast<uint32_t>(region.coord.h);
      const uint32_t column = static_cast<uint32_t>(region.coord.w);
      // The Y plane has one byte per pixel. The UV plane has half as many rows, but its
      // interleaved pairs keep the column unchanged. For row 10, column 4 and stride 1920 the
      // offsets are 19204 and 5 * 1920 + 4 = 9604.
      const uint32_t y_offset = row * stride + column;
      const uint32_t uv_offset = real_c > 1 ? (row / 2) * stride + column : 0;
      // The plane offsets are worked out here from the region, so an offset already fixed on the
      // Inst would be silently lost.
      if (inst->first_ddr_offset_in_root != INT_MAX) QXDK_INTERNAL_ERROR();
      const uint32_t n = static_cast<uint32_t>(inst->GetOutputWrittenRoi().coord.n);
      auto y_plane = std::make_shared<typename F::SetDdrAddr>();
      y_plane->SetParam3(y_offset);
      y_plane->SetParam2(region.size.h * region.size.w);
      y_plane->SetParam0(0);
      y_plane->SetParam1(registers.at(PyramidKey(8, input_index, n)));
      auto uv_plane = std::make_shared<typename F::SetDdrAddr>();
      // The second set-up is emitted even without chroma. Its address, size and register are then
      // 0, and the load's own flag says whether there is a second plane.
      uv_plane->SetParam0(1);
      if (real_c > 1) {
        uv_plane->SetParam3(uv_offset);
        uv_plane->SetParam2(2 * region.size.h * region.size.w);
        uv_plane->SetParam1(registers.at(PyramidKey(9, input_index, n)));
      } else {
        uv_plane->SetParam3(0);
        uv_plane->SetParam2(0);
        uv_plane->SetParam1(0);
      }
      auto load = std::make_shared<typename F::LoadPyramid>();
      load->SetParam7(0);
      load->SetParam6(real_c > 1 ? 1 : 0);
      const SramPosition start = position();
      const uint32_t aligned_w = sram.GetAlignedDim().w;
      if (aligned_w % march.bus_width != 0) QXDK_INTERNAL_ERROR();
      if (aligned_w > 3983) QXDK_INTERNAL_ERROR();
      load->SetParam4(region.size.w);
      load->SetParam5(region.size.h);
      load->SetParam3(stride);
      const qxrt_layout_info_t& info = LayoutInfoOrDie(sram.GetLayout(), QXDK_SOURCE_ID, __LINE__);
      load->SetParam2(info.s2d_factor - 1);
      load->SetParam1(static_cast<uint32_t>(start.slice_id) / 4u);
      load->SetParam0(static_cast<uint32_t>(start.slice_offset));
      // One UV row serves two Y rows, so heights are kept even, with a single line as the one odd
      // case let through. The test applies to single-channel images too.
      if (region.size.h != 1 && region.size.h % 2 == 1) {
        QXDK_INTERNAL_ERROR("pyramid only support even lines or 1 line, but ", region.size.h);
      }
      return {y_plane, uv_plane, load};
    }
    default:
      QXDK_UNREACHABLE(nullptr);
  }
}

// The fields a store copies from the template store of a split output.
template <typename F>
std::shared_ptr<typename F::Store> CopyStoreFields(const typename F::Store& from) {
  // Parameters 1 and 2, the SRAM position, are left out on purpose: emit_half sets them for each
  // half.
  auto store = std::make_shared<typename F::Store>();
  store->SetParam0(from.GetParam0());
  store->SetParam4(from.GetParam4());
  store->SetParam3(from.GetParam3());
  store->SetParam5(from.GetParam5());
  store->SetParam6(from.GetParam6());
  store->SetParam7(from.GetParam7());
  return store;
}

// An ordinary store becomes one address set-up and one store. For a split output the same two
// objects are not emitted but serve as templates, from which each batch gets two halves with their
// own DDR and SRAM positions.
template <typename F>
BInstList AssembleStore(const Q7Q7AConfig* march_ptr, const RegisterIndexMap& registers, const StoreInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  const Tensor& sram = *inst->GetInput(0);
  const Tensor& root = *sram.GetParentOrSelf();
  const TensorAttributes& root_attributes = *root.attributes;
  const Roi region = inst->GetSramRoi(march);
  const uint32_t ddr_offset = DdrOffset(march, *inst, root, region.coord.ToUnsigned());
  const bool split = root_attributes.channel_max_split_output;
  // A split output is exempt because its rows may wrap in SRAM, and emit_half cuts the store at
  // that point.
  if (!split) {
    if (!march.GetTensorAccessBlocks(sram, sram.RoiFromParent(region)).empty()) {
      QXDK_INTERNAL_ERROR("Not a consecutive store in SRAM");
    }
  }
  const AccessPattern pattern = GetDdrAccessPattern(march, root, region);
  if (pattern.size() > 3) QXDK_INTERNAL_ERROR("Not a one-stride store in DDR");
  const uint32_t bytes = ByteCount(pattern);
  uint32_t address = ddr_offset + static_cast<uint32_t>(root_attributes.ddr_index);
  const std::set<RegisterRequirement> keys = march.GetRequiredRegisters(*inst);
  if (keys.size() != 1) QXDK_INTERNAL_ERROR();
  // Uses find, not at(), so that the error can name the Inst that has no register.
  const auto found = registers.find(*keys.begin());
  if (found == registers.end()) {
    QXDK_INTERNAL_ERROR("inst[\"", inst->name,
                        "\"] does not have register info. Can not determine register index for it!");
  }
  const uint32_t reg = found->second;

  auto store = std::make_shared<typename F::Store>();
  store->SetParam7(reg == 7 ? 1 : 0);
  uint32_t line = 0;
  uint32_t stride = 0;
  // A split output keeps line and stride at 0, as each of its halves is written as a contiguous
  // run. Any other store may have two pattern levels at most.
  if (pattern.size() >= 2 && !split) {
    if (pattern.size() == 3) QXDK_INTERNAL_ERROR();
    line = pattern[0].count;
    stride = pattern[1].stride;
    if (stride < line) QXDK_INTERNAL_ERROR();
  }
  if constexpr (F::kDdrLengthUnit != 1) {
    line = DivExactly<uint32_t>(line, F::kDdrLengthUnit);
    stride = DivExactly<uint32_t>(stride, F::kDdrLengthUnit);
  }
  store->SetParam5(line);
  store->SetParam6(stride);
  const SramPosition start = sram.GetSramPositionOfCoordEx(march, region.coord, true);
  const uint32_t slices = TensorBlockUnits(sram, march);
  store->SetParam4(static_cast<uint32_t>(q7_generators::StoreSliceCode(slices)));
  store->SetParam3(inst->compressed_access ? 1 : 0);
  store->SetParam2(static_cast<uint32_t>(start.slice_id) / 4u);
  store->SetParam1(static_cast<uint32_t>(start.slice_offset));
  store->SetParam0(root_attributes.is_dpp_output ? 1 : 0);

  auto set_up = std::make_shared<typename F::SetDdrAddr>();
  set_up->SetParam0(0);
  set_up->SetParam1(reg);
  if (!split) {
    static const std::vector<int32_t> kNoOffset = {0, 0, 0, 0};
    // Only a model output with a non-zero offset is shifted, by the bytes that offset amounts to
    // along the tensor's DDR dimension.
    if (root_attributes.region == kFeatureModelOutput && root_attributes.output_offset != kNoOffset) {
      address += static_cast<uint32_t>(root.GetOutputOffsetInDdr(sram.attributes->ddr_dim));
    }
    set_up->SetParam3(address);
    set_up->SetParam2(bytes);
    return {set_up, store};
  }

  // A split output: per batch, two halves to the two halves of the root's DDR area.
  const uint32_t batches = region.size.n;
  // The halves are written without a stride, so each row must fill the root's aligned width or the
  // next one would land in the wrong place.
  if (region.size.w != root.GetAlignedDim().w) QXDK_INTERNAL_ERROR();
  if (inst->first_ddr_offset_in_root != INT_MAX) QXDK_INTERNAL_ERROR();
  // Each half area holds half of every batch, so an offset into the whole root counts for half as
  // much within an area.
  const uint32_t half = march.GetDdrByteOffset(root, region.coord.ToUnsigned(), true, false, false) / 2;
  // The bytes of one half of one batch. In SRAM a batch takes two such runs, one straight after
  // the other.
  const uint32_t size = bytes / batches;
  set_up->SetParam3(half + static_cast<uint32_t>(root_attributes.ddr_index));
  set_up->SetParam2(size);
  // Bytes per SRAM row of the tensor's slice group: each slice row holds one word.
  const uint32_t unit = slices * march.slice_word;
  const uint32_t ddr_bytes = root.GetByteSizeInDdr();
  // The distance between batches within one half area. A root of 8192 bytes and 4 batches has
  // areas of 4096 and a step of 1024; batch 1 writes its halves at 1024 and 5120 from the root's
  // start.
  const uint32_t step = (ddr_bytes / 2) / root.GetAlignedDim().n;
  const uint32_t half_area = ddr_bytes / 2;

  BInstList output;
  // What the wrapped pieces have in common. Its start is filled in only when a half wraps, and its
  // pointers refer to objects of this call, so it must not outlive it.
  Q7StoreSegmentState segment;
  segment.march = &march;
  segment.set_ddr_addr = set_up;
  segment.store = store;
  segment.total_bytes = size;
  segment.row_bytes = unit;
  segment.source = &sram;
  segment.output = &output;
  const int32_t rows = static_cast<int32_t>(size / unit);
  // One half from `from`: its SetDdrAddr and Store, cut where its rows wrap past the range's end.
  const auto emit_half = [&](uint32_t half_address, const SramPosition& from) {
    auto half_set_up = std::make_shared<typename F::SetDdrAddr>();
    half_set_up->SetParam0(0);
    half_set_up->SetParam1(set_up->GetParam1());
    half_set_up->SetParam3(half_address);
    auto half_store = CopyStoreFields<F>(*store);
    half_store->SetParam2(static_cast<uint32_t>(from.slice_id) / 4u);
    half_store->SetParam1(static_cast<uint32_t>(from.slice_offset));
    const SramPosition end = from.Advance(&march, rows, sram.sram_range);
    uint32_t half_bytes = size;
    // An end row below the start row means the rows ran past the range and went on from row 0. For
    // 20 rows of 128 bytes from row 90 of 100, the end is row 10: 1280 bytes wrap and 1280 stay.
    // An end at row 0 fills the range exactly and leaves nothing to wrap.
    if (end.slice_offset < from.slice_offset && end.slice_offset != 0) {
      const uint32_t wrapped = static_cast<uint32_t>(end.slice_offset) * unit;
      half_bytes = size - wrapped;
      // Must be set before the call below, which reads the state. The wrapped bytes go to DDR
      // directly behind those that stay.
      segment.start = from;
      if constexpr (F::kSecondRevision) {
        EmitWrappedStoreSegmentQ7A(segment, half_address + half_bytes, wrapped);
      } else {
        EmitWrappedStoreSegmentQ7(segment, half_address + half_bytes, wrapped);
      }
    }
    // The size is known only now, as a wrap shortens it; without one it is the full half.
    half_set_up->SetParam2(half_bytes);
    output.push_back(half_set_up);
    output.push_back(half_store);
  };
  for (uint32_t k = 0; k < batches; ++k) {
    const uint32_t first_address = set_up->GetParam3() + k * step;
    // Both halves of all earlier batches come first in SRAM. With a size of 2560 and a unit of
    // 128, batch 1 starts 40 rows on.
    const SramPosition first_start =
        start.Advance(&march, static_cast<int32_t>((2 * size * k) / unit), sram.sram_range);
    emit_half(first_address, first_start);
    // The first half must be stored before the second one's address is set up.
    output.push_back(MakeCheckOf<F>(kStoreUnit));
    // The second half lies directly behind the first in SRAM but half the root's area further on
    // in DDR.
    emit_half(first_address + half_area, first_start.Advance(&march, rows, sram.sram_range));
    // Separates the batches; nothing follows the last half, so no check is added there.
    if (k + 1 < batches) output.push_back(MakeCheckOf<F>(kStoreUnit));
  }
  return output;
}

}  // namespace

// The family argument decides the instruction types and the DDR length unit; the steps are the
// same for both entry points.
BInstList AssembleLoadQ7(const Q7Q7AConfig* march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const LoadInst* inst) {
  return AssembleLoad<Q7Family>(march, options, registers, inst);
}
BInstList AssembleLoadQ7A(const Q7Q7AConfig* march, const CompilerOptions& options, const RegisterIndexMap& registers,
                          const LoadInst* inst) {
  return AssembleLoad<Q7AFamily>(march, options, registers, inst);
}
// The family also selects which emitter handles the wrapped segments of a split output.
BInstList AssembleStoreQ7(const Q7Q7AConfig* march, const RegisterIndexMap& registers, const StoreInst* inst) {
  return AssembleStore<Q7Family>(march, registers, inst);
}
BInstList AssembleStoreQ7A(const Q7Q7AConfig* march, const RegisterIndexMap& registers, const StoreInst* inst) {
  return AssembleStore<Q7AFamily>(march, registers, inst);
}

}  // namespace qxdk
