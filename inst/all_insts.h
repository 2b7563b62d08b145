// Every instruction class: one include for the code that works on all kinds.
#pragma once

#include "inst/conv_insts.h"
#include "inst/ddr_inst.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/squanti_inst.h"
#include "inst/stencil2d_inst.h"
#include "inst/structure_insts.h"
#include "inst/view_insts.h"
