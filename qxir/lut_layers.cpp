// Lookup-table layer kinds: their archive bodies and their registration with the archives.
#include "qxir/lut_layers.h"

#include "qxir/archive_impl.h"

// Each body serves loading and saving in both archive forms: the version check, the base part,
// then the fields of that version in record order under their keys. Saving always passes the
// registered version; a field that an older stored version lacks keeps its constructed default.

// LutLayerAttr fields by the version that added them, in record order.
// clang-format does not settle on one layout of these X-macro lists.
// clang-format off
#define QXIR_LUT_FIELDS_SINCE_1(X)                                                                                     \
  X(dense_shift)                                                                                                       \
  X(dense_scale) X(dense_beta) X(dense_min) X(dense_max) X(dense_table) X(sparse_shift) X(sparse_scale) X(sparse_beta) \
      X(sparse_min) X(sparse_max) X(sparse_table) X(left_shift) X(left_scale) X(left_beta) X(right_shift)              \
          X(right_scale) X(right_beta) X(x_min) X(x_max) X(enable_symmetry) X(symmetry_k) X(symmetry_b) X(idx_bits)
#define QXIR_LUT_FIELDS_SINCE_3(X)                                                                                \
  X(share_table)                                                                                                  \
  X(pointwise_shift) X(dense_min_float) X(dense_max_float) X(sparse_min_float) X(sparse_max_float) X(x_min_float) \
      X(x_max_float)
#define QXIR_LUT_FIELDS_SINCE_4(X) X(use_float_min_max)
// clang-format on

// The nine values of one SLut zone, keyed by the zone's name, "_" and the value's name.
#define QXIR_SLUT_ZONE(ar, zone)                                                                         \
  ar(cereal::make_nvp(#zone "_k", zone.k), cereal::make_nvp(#zone "_b", zone.b),                         \
     cereal::make_nvp(#zone "_lsh", zone.lsh), cereal::make_nvp(#zone "_rsh", zone.rsh),                 \
     cereal::make_nvp(#zone "_min", zone.min), cereal::make_nvp(#zone "_max", zone.max),                 \
     cereal::make_nvp(#zone "_neg_min", zone.neg_min), cereal::make_nvp(#zone "_neg_max", zone.neg_max), \
     cereal::make_nvp(#zone "_neg_k", zone.neg_k))

namespace qxdk::qxir {

#define QXIR_FLAT_KEY(field) ar(cereal::make_nvp("attr." #field, attr.field));

template <class Archive>
void LutLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<LutLayer>(version);
  ar(cereal::base_class<Layer>(this));
  if (version == 1) {
    // The oldest record keeps its fields inside one JSON object "attr" under their bare names.
    auto nested = Nested([this](auto& inner) {
#define QXIR_BARE_KEY(field) inner(cereal::make_nvp(#field, attr.field));
      QXIR_LUT_FIELDS_SINCE_1(QXIR_BARE_KEY)
#undef QXIR_BARE_KEY
    });
    ar(cereal::make_nvp("attr", nested));
  } else {
    QXIR_LUT_FIELDS_SINCE_1(QXIR_FLAT_KEY)
  }
  if (version >= 3) {
    QXIR_LUT_FIELDS_SINCE_3(QXIR_FLAT_KEY)
  }
  if (version >= 4) {
    QXIR_LUT_FIELDS_SINCE_4(QXIR_FLAT_KEY)
  }
  // Only loading meets the older versions: the fields they lack are the constructed values,
  // whatever the object held before.
  const LutLayerAttr fresh;
  if (version < 3) {
    attr.share_table = fresh.share_table;
    attr.pointwise_shift = fresh.pointwise_shift;
    attr.dense_min_float = fresh.dense_min_float;
    attr.dense_max_float = fresh.dense_max_float;
    attr.sparse_min_float = fresh.sparse_min_float;
    attr.sparse_max_float = fresh.sparse_max_float;
    attr.x_min_float = fresh.x_min_float;
    attr.x_max_float = fresh.x_max_float;
  }
  if (version < 4) attr.use_float_min_max = fresh.use_float_min_max;
}

template <class Archive>
void SLutLayerAttr::serialize(Archive& ar) {
  QXIR_SLUT_ZONE(ar, dense);
  QXIR_SLUT_ZONE(ar, sparse);
  QXIR_SLUT_ZONE(ar, left);
  QXIR_SLUT_ZONE(ar, right);
  QXIR_SLUT_ZONE(ar, xmin);
  QXIR_SLUT_ZONE(ar, xmax);
  ar(CEREAL_NVP(symmetry_k), CEREAL_NVP(symmetry_b), CEREAL_NVP(sparse_table), CEREAL_NVP(dense_table));
}

template <class Archive>
void SLutLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<SLutLayer>(version);
  // The flags joined the record later and stand beside the nested "attr" object, not in it.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(attr));
  if (version >= 2) {
    ar(cereal::make_nvp("attr.enable_symmetry", attr.enable_symmetry),
       cereal::make_nvp("attr.enable_rounding", attr.enable_rounding));
  }
}

#undef QXIR_FLAT_KEY

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(LutLayer)
QXIR_REGISTER_LAYER(SLutLayer)
QXIR_REGISTER_LAYER_FAMILY(lut)
