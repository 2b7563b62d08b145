// Input, pyramid and warping layer kinds: their archive bodies and their registration with the archives.
#include "qxir/input_layers.h"

#include "qxir/archive_impl.h"

namespace qxdk::qxir {

QXIR_SERIALIZE_BASE_ONLY(QuantiInputLayer)

template <class Archive>
void WarpingLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<WarpingLayer>(version);
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(mode), CEREAL_NVP(stride), CEREAL_NVP(mapping_offset),
     CEREAL_NVP(kernel_shape), CEREAL_NVP(padding_value), CEREAL_NVP(is_mapping_y_then_x));
  // Version 3 predates the unsigned 8-bit mode: such a layer never works on unsigned data,
  // whatever the object held before it was read.
  if (version == 3) is_uint8_mode = false;
  if (version >= 4) ar(CEREAL_NVP(is_uint8_mode));
  if (version >= 5) {
    ar(CEREAL_NVP(is_input_uint8), CEREAL_NVP(is_output_uint8), CEREAL_NVP(enable_rounding),
       CEREAL_NVP(padding_value_uv), CEREAL_NVP(interpolation_mode), CEREAL_NVP(pad_mode));
  }
}

QXIR_SERIALIZE_BASE_ONLY(SQuantiInputLayer)

template <class Archive>
void OpticalPyramidLayer::serialize(Archive& ar, std::uint32_t version) {
  CheckClassVersion<OpticalPyramidLayer>(version);
  // The record order is not the declaration order.
  ar(cereal::base_class<Layer>(this), CEREAL_NVP(pyramid_config_), CEREAL_NVP(border_mode_), CEREAL_NVP(pyramid_level_),
     CEREAL_NVP(scalar_outputs_), CEREAL_NVP(grad_outputs_));
  if (version >= 2) ar(CEREAL_NVP(padding_pixel_), CEREAL_NVP(scalar_element_type_));
  if (version >= 3) ar(CEREAL_NVP(gradient_element_type_), CEREAL_NVP(input_mode_));
}

}  // namespace qxdk::qxir

QXIR_REGISTER_LAYER(QuantiInputLayer)
QXIR_REGISTER_LAYER(WarpingLayer)
QXIR_REGISTER_LAYER(SQuantiInputLayer)
QXIR_REGISTER_LAYER(OpticalPyramidLayer)
QXIR_REGISTER_LAYER_FAMILY(input)
