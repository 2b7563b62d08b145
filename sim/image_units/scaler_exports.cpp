// The exported scaler functions: creation by march code and the dispatch of every other call to
// the model class its march code names.
#include <cstring>
#include <iostream>

#include "runtime/base/status.h"
#include "sim/image_units/qxsim.h"
#include "sim/image_units/scaler.h"

namespace {

using qxsim_ipu::qxsim_scaler;

// The handle is the object pointer itself, so it must come from qxsimScalerInit and not have been
// released. The cast also relies on qxsim_scaler lying at the start of each model object.
qxsim_scaler* Model(qxsim_handle_t handle) { return reinterpret_cast<qxsim_scaler*>(handle); }

// Each export except qxsimScalerInit asks this before it calls Checked, which takes any march
// other than Q7 for Q7A. A new model therefore needs a case here, in Checked and in
// qxsimScalerInit.
bool Served(uint32_t march) { return march == QXSIM_MARCH_Q7 || march == QXSIM_MARCH_Q7A; }

// The model behind a handle whose class is the one its march code names; any other object ends
// the process with the model's line.
qxsim_scaler& Checked(qxsim_scaler* model, bool release) {
  const bool q7 = model->march == QXSIM_MARCH_Q7;
  const bool ok = q7 ? dynamic_cast<qxsim_q7_ipu::qxsim_scaler_q7*>(model) != nullptr
                     : dynamic_cast<qxsim_q7a_ipu::qxsim_scaler_q7a*>(model) != nullptr;
  if (!ok) {
    std::cerr << (q7 || release ? "q7 scaler handle is uninitialized when calling process function!"
                                : "q7a scaler handle is uninitialized when calling process function!")
              << std::endl;
    std::abort();
  }
  return *model;
}

}  // namespace

extern "C" {

// The caller owns the new model and gives it back through qxsimScalerRelease. For any other march
// *handle_out is left untouched.
int qxsimScalerInit(qxsim_handle_t* handle_out, uint32_t march, crop_config crop, scale_config scale) {
  if (march == QXSIM_MARCH_Q7) {
    *handle_out = reinterpret_cast<qxsim_handle_t>(new qxsim_q7_ipu::qxsim_scaler_q7(march, crop, scale));
  } else if (march == QXSIM_MARCH_Q7A) {
    *handle_out = reinterpret_cast<qxsim_handle_t>(new qxsim_q7a_ipu::qxsim_scaler_q7a(march, crop, scale));
  } else {
    return qxrtErrorIllegalMARCH;
  }
  return qxrtSuccess;
}

int qxsimScalerSetInput(qxsim_handle_t handle, const uint8_t* y, const uint8_t* u, const uint8_t* v) {
  qxsim_scaler* model = Model(handle);
  if (!Served(model->march)) return qxrtErrorIllegalMARCH;
  // Emptied first, so that the unsupported-format branch leaves no planes from an earlier call.
  model->y.clear();
  model->u.clear();
  model->v.clear();
  const uint32_t pixels = model->crop.h * model->crop.w;
  // With crop.w 64 and crop.h 32 there are 2048 pixels: format 2 copies 1024 bytes each of u and
  // v, format 3 copies 2048 of each.
  if (model->crop.input_format == 2) {
    model->y.assign(y, y + pixels);
    model->u.assign(u, u + (pixels >> 1));
    model->v.assign(v, v + (pixels >> 1));
  } else if (model->crop.input_format == 3) {
    model->y.assign(y, y + pixels);
    model->u.assign(u, u + pixels);
    model->v.assign(v, v + pixels);
  } else {
    std::cerr << "fatal: scaler module only support YUV444 and YUV422SP input!" << std::endl;
  }
  return qxrtSuccess;
}

int qxsimScalerProcess(qxsim_handle_t handle) {
  qxsim_scaler* model = Model(handle);
  if (!Served(model->march)) return qxrtErrorIllegalMARCH;
  Checked(model, false).process();
  return qxrtSuccess;
}

int qxsimScalerGetResult(qxsim_handle_t handle, qxsim_image_t* result) {
  qxsim_scaler* model = Model(handle);
  if (!Served(model->march)) return qxrtErrorIllegalMARCH;
  qxsim_scaler& m = Checked(model, false);
  const uint32_t stride = m.Stride();
  qxsim_image_t image{};
  // The result points into the model's own output buffer, so its addresses are invalid once the
  // model is released.
  image.y_addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m.output.data()));
  // Chroma starts stride·ed_h bytes after luma: ed_w 100 gives stride 112, so with ed_h 50 the
  // offset is 5600. The cast keeps the product from wrapping at 32 bits.
  image.uv_addr = image.y_addr + static_cast<uint64_t>(stride) * m.scale.ed_h;
  image.width = m.scale.ed_w;
  image.height = m.scale.ed_h;
  image.stride = stride;
  *result = image;
  return qxrtSuccess;
}

int qxsimScalerRelease(qxsim_handle_t handle) {
  qxsim_scaler* model = Model(handle);
  if (!Served(model->march)) return qxrtErrorIllegalMARCH;
  // The virtual destructor lets a delete through the base type destroy the whole model.
  delete &Checked(model, true);
  return qxrtSuccess;
}

}  // extern "C"
