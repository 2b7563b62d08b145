// Every layer kind class of the layer IR, for code that handles all kinds.
#pragma once

#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/layer.h"
#include "qxir/lut_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"
#include "qxir/tensor.h"
#include "qxir/zoned_lut_layers.h"
