// The module's native API in one header: what the Python wrapper of _qxir_base calls.
#pragma once

#include "python/activation_builders.h"
#include "python/conv_builders.h"
#include "python/detection_builders.h"
#include "python/elementwise_builders.h"
#include "python/gather_builders.h"
#include "python/join_builders.h"
#include "python/lut_builders.h"
#include "python/lut_records.h"
#include "python/matrix_builders.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/pool_builders.h"
#include "python/reduce_builders.h"
#include "python/sampling_builders.h"
#include "python/scaled_builders.h"
#include "python/shape_builders.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "qxir/attr_types.h"

namespace qxir_helper {

using round_mode_t = qxdk::qxir::round_mode_t;

}  // namespace qxir_helper
