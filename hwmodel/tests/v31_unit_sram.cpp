// The SRAM set-up of the unit tests.
#include "hwmodel/tests/v31_unit_sram.h"

#include "common/layout_helpers.h"
#include "hwmodel/tqf_records.h"
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {

UnitSram::UnitSram(uint32_t march_code) : simulator(MakeSecondGenerationMarch(march_code)) {
  simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
  Prepare(simulator.store_module);
}

Placement UnitSram::Place(const T4<uint32_t>& dims, uint32_t series, uint32_t bits) {
  const T4<uint32_t> block = GetLayoutBlockShape(simulator.march_config().GetLayoutBySeries(series, bits));
  const T4<uint32_t> blocks = dims.AlignCeil(block) / block;
  Placement where;
  where.range.SetTensorSelector(isa::tensor_selector_t::OUTPUT);
  where.range.SetRangeSliceId(0);
  where.range.SetRangeSliceOffset(next_row_);
  const uint32_t rows = blocks.reduceMultiply();
  where.range.SetRangeSize(rows);
  where.range.SetRangeStart(0);
  where.range.SetElementType(bits == 4    ? isa::element_type_t::BITS_4
                             : bits == 8  ? isa::element_type_t::BITS_8
                             : bits == 16 ? isa::element_type_t::BITS_16
                                          : isa::element_type_t::BITS_32);
  where.stride.SetStrideC(1);
  where.stride.SetStrideW(blocks.c);
  where.stride.SetStrideH(blocks.c * blocks.w);
  where.stride.SetStrideN(blocks.c * blocks.w * blocks.h);
  next_row_ += rows;
  QXDK_CHECK(next_row_ <= simulator.march_config().slice_height, "the test tensors fill the SRAM rows");
  return where;
}

template <typename T>
void UnitSram::Put(const Placement& where, const T4<uint32_t>& dims, uint32_t series,
                   const std::vector<FeatureValue<T>>& data) {
  V31StoreModule& helper = simulator.store_module;
  helper.AddSramAccessRecords({"setup"}, false);
  WriteFeatureToSram<T>(helper, "setup", dims, series, where.range, where.stride, data, {1, 1, 1, 1}, {0, 0, 0, 0});
  helper.sram_access_records.clear();
}

template <typename T>
std::vector<FeatureValue<T>> UnitSram::Get(const Placement& where, const T4<uint32_t>& dims, uint32_t series) {
  return V31ReadFeatureUnaligned<T>(simulator.store_module, kDoNotRecordStream, dims, series, where.range, where.stride,
                                    {0, 0, 0, 0});
}

void UnitSram::Prepare(V31ComputingModule& unit) {
  unit.tqf_index = 0;
  unit.repeat.SetRepeatRegister(15);
  unit.sram_access_records.clear();
  unit.sharing_pairs.clear();
}

#define QXDK_UNIT_SRAM(T)                                                         \
  template void UnitSram::Put<T>(const Placement&, const T4<uint32_t>&, uint32_t, \
                                 const std::vector<FeatureValue<T>>&);            \
  template std::vector<FeatureValue<T>> UnitSram::Get<T>(const Placement&, const T4<uint32_t>&, uint32_t);
QXDK_UNIT_SRAM(int4)
QXDK_UNIT_SRAM(int8_t)
QXDK_UNIT_SRAM(int16_t)
QXDK_UNIT_SRAM(int32_t)
#undef QXDK_UNIT_SRAM

}  // namespace qxdk::testing
