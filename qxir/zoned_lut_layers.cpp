// Zoned, fast and stepwise lookup-table layer kinds: their archive bodies and their registration with the archives.
#include "qxir/zoned_lut_layers.h"

#include <type_traits>

#include "qxir/archive_impl.h"

// Each body serves loading and saving in both archive forms: the version check, the base part,
// then the fields of that version in record order under their keys. Saving always passes the
// registered version; a field that an older stored version lacks keeps its constructed default.

namespace qxdk::qxir {

namespace {

// The five values of a line or zone: 2, 2, 1, 1 and 2 bytes in binary; an object in JSON.
struct RangeRef {
  Lut2Range& range;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(cereal::make_nvp("b", range.b), cereal::make_nvp("k", range.k), cereal::make_nvp("sum_rsh", range.sum_rsh),
       cereal::make_nvp("add_lsh", range.add_lsh), cereal::make_nvp("max", range.max));
  }
};

// A fixed-size array: its elements alone, without a count. In binary the elements are written
// as one block and read one by one (the same bytes; a short input then names the entry's width).
// In JSON it is an object whose members "value0", "value1", ... are read by position, whatever
// their names, so an array of the same values reads as well; members beyond the size are
// ignored, and too few members fail the load.
template <class T, std::size_t N>
struct FixedArrayRef {
  std::array<T, N>& values;

  template <class Archive>
  void serialize(Archive& ar) {
    if constexpr (std::is_same_v<Archive, cereal::BinaryOutputArchive> && std::is_arithmetic_v<T>) {
      ar(cereal::binary_data(values.data(), sizeof(values)));
    } else {
      for (auto& value : values) {
        if constexpr (std::is_arithmetic_v<T>) {
          ar(value);
        } else if constexpr (std::is_same_v<T, Lut2Range>) {
          ar(RangeRef{value});
        } else {
          ar(FixedArrayRef<typename T::value_type, std::tuple_size_v<T>>{value});
        }
      }
    }
  }
};

template <class T, std::size_t N>
FixedArrayRef<T, N> Fixed(std::array<T, N>& values) {
  return {values};
}

}  // namespace

template <class Archive>
void StepwiseFit::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<StepwiseFit>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(boundary_table), CEREAL_NVP(output_table));
}

template <class Archive>
void Lut2Layer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<Lut2Layer>(version);
  ar(cereal::base_class<Layer>(this), cereal::make_nvp("attr.tables", Fixed(attr.tables)),
     cereal::make_nvp("attr.left_line_range", RangeRef{attr.left_line_range}),
     cereal::make_nvp("attr.table_zone_ranges", Fixed(attr.table_zone_ranges)),
     cereal::make_nvp("attr.right_line_range", RangeRef{attr.right_line_range}),
     cereal::make_nvp("attr.symmetry_mode", attr.symmetry_mode), cereal::make_nvp("attr.round_mode", attr.round_mode));
  if (version >= 2) ar(cereal::make_nvp("attr.enable_saturate", attr.enable_saturate));
}

template <class Archive>
void LutFastLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<LutFastLayer>(version);
  ar(cereal::base_class<Layer>(this), cereal::make_nvp("attr.boundary_left", attr.boundary_left),
     cereal::make_nvp("attr.boundary_right", attr.boundary_right),
     cereal::make_nvp("attr.left_ploy_k", attr.left_ploy_k), cereal::make_nvp("attr.left_ploy_b", attr.left_ploy_b),
     cereal::make_nvp("attr.left_ploy_shift", attr.left_ploy_shift), cereal::make_nvp("attr.mapping_k", attr.mapping_k),
     cereal::make_nvp("attr.mapping_b", attr.mapping_b), cereal::make_nvp("attr.mapping_shift", attr.mapping_shift),
     cereal::make_nvp("attr.params_list", Fixed(attr.params_list)),
     cereal::make_nvp("attr.right_ploy_k", attr.right_ploy_k), cereal::make_nvp("attr.right_ploy_b", attr.right_ploy_b),
     cereal::make_nvp("attr.right_ploy_shift", attr.right_ploy_shift));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(StepwiseFit)
QXIR_REGISTER_LAYER(Lut2Layer)
QXIR_REGISTER_LAYER(LutFastLayer)
QXIR_REGISTER_LAYER_FAMILY(zoned_lut)
