// The exported pyramid functions: creation after the configuration check, and the dispatch of
// every other call by the model's march code.
#include <cstring>
#include <iostream>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "runtime/base/source_tag.h"
#include "runtime/base/status.h"
#include "sim/image_units/pyramid_check.h"
#include "sim/image_units/pyramid_q7.h"
#include "sim/image_units/pyramid_q7a.h"
#include "sim/image_units/pyramid_q8.h"
#include "sim/image_units/qxsim.h"

// Every function below compares march values with the QXSIM codes, so a difference from the qxdk
// codes has to stop the build here.
static_assert(QXSIM_MARCH_Q7 == qxdk::kMarchQ7 && QXSIM_MARCH_Q7A == qxdk::kMarchQ7A &&
              QXSIM_MARCH_V31 == qxdk::kMarchV31 && QXSIM_MARCH_V3S == qxdk::kMarchV3S);

namespace {

using qxsim_ipu::qxsim_pyramid;

// Undoes the cast made at creation without looking at the object. Callers read the model's march
// straight away, so the handle must belong to a live model.
qxsim_pyramid* Model(qxsim_handle_t handle) { return reinterpret_cast<qxsim_pyramid*>(handle); }

// The model behind a handle whose march names its kind; a handle of another class is a broken
// pointer, never one the creation functions made.
template <typename T>
T& As(qxsim_pyramid* model) {
  // The cast checks the object's real class, so a march value that disagrees with the class ends
  // at the assertion and not in a wrong downcast.
  T* typed = dynamic_cast<T*>(model);
  QXDK_ASSERT(typed != nullptr);
  return *typed;
}

// One model class, qxsim_pyramid_q8, serves both of these codes.
bool IsQ8(uint32_t march) { return march == QXSIM_MARCH_V31 || march == QXSIM_MARCH_V3S; }

// The image holds addresses of the model's own vectors, not copies of the samples, so it is usable
// only until those vectors are reallocated or the model is released. One stride, taken from the
// even width, describes both planes.
qxsim_image_t FirstGenerationImage(const std::vector<uint8_t>& y, const std::vector<uint8_t>& uv, int32_t w,
                                   int32_t h) {
  qxsim_image_t image{};
  image.y_addr = qxsim_ipu::BufferAddress(y);
  image.uv_addr = qxsim_ipu::BufferAddress(uv);
  image.width = qxsim_ipu::Even(static_cast<uint32_t>(w));
  image.height = qxsim_ipu::Even(static_cast<uint32_t>(h));
  image.stride = qxsim_ipu::Align16(image.width);
  return image;
}

}  // namespace

extern "C" {

// The check and the constructor both work on this function's by-value copies, so the caller's
// structures stay as they were. The handle is written only on success; the caller then owns the
// model and gives it back through qxsimPyramidRelease.
int qxsimPyramidInit(qxsim_handle_t* handle_out, uint32_t march, qxsim_pym_ctrl_config_t control_config,
                     qxsim_pym_ds_config_t down_sample_config, qxsim_pym_us_config_t up_sample_config) {
  qxsim_pyramid* model = nullptr;
  if (march == QXSIM_MARCH_Q7) {
    // A non-zero return from this check means the configuration is refused.
    if (qxsim_q7_ipu::qxsimCheckPymConfigLegacy(&control_config, &down_sample_config, &up_sample_config)) {
      return qxrtErrorInvalidConfig;
    }
    model = new qxsim_q7_ipu::qxsim_pyramid_q7(control_config, down_sample_config, up_sample_config);
  } else if (march == QXSIM_MARCH_Q7A) {
    if (qxsim_q7a_ipu::qxsimCheckPymConfigLegacy(&control_config, &down_sample_config, &up_sample_config)) {
      return qxrtErrorInvalidConfig;
    }
    model = new qxsim_q7a_ipu::qxsim_pyramid_q7a(control_config, down_sample_config, up_sample_config);
  } else {
    // The V31 and V3S codes end here too, as their models are made by qxsimPyramidInitVorlek from
    // a different configuration structure.
    return qxrtErrorFunctionNotImplemented;
  }
  *handle_out = reinterpret_cast<qxsim_handle_t>(model);
  return qxrtSuccess;
}

int qxsimPyramidInitVorlek(qxsim_handle_t* handle_out, const qxsim_pym_vorlek_config_t* config) {
  // This check has the opposite sense to the two above: zero means refused.
  if (!qxsim_q8_ipu::checkVorlekPyramidConfigLegacy(config)) {
    std::cerr << QXRT_SOURCE_TAG << " line " << __LINE__ << " CHECK FAILED! checkVorlekPyramidConfigLegacy(config)"
              << std::endl;
    return qxrtErrorInvalidConfig;
  }
  *handle_out = reinterpret_cast<qxsim_handle_t>(new qxsim_q8_ipu::qxsim_pyramid_q8(*config));
  return qxrtSuccess;
}

// Loads one frame into the model and replaces the previous one. The luma samples are read as w * h
// contiguous bytes for Q7 and Q7A, with no gap between rows, and interleaved chroma is split into
// two planes of a quarter of that count. The Q8 model does its own loading.
int qxsimPyramidSetInput(qxsim_handle_t handle, const uint8_t* y, const uint8_t* uv) {
  qxsim_pyramid* model = Model(handle);
  const uint32_t w = model->img_width;
  const uint32_t h = model->img_height;
  const size_t pixels = static_cast<size_t>(w) * h;
  if (model->march == QXSIM_MARCH_Q7) {
    // Called only for its class check; the vectors filled below are reached through the base
    // pointer.
    As<qxsim_q7_ipu::qxsim_pyramid_q7>(model);
    model->y_data32.assign(pixels, 0);
    model->u_data32.assign(pixels / 4, 0);
    model->v_data32.assign(pixels / 4, 0);
    for (size_t i = 0; i < pixels; ++i) model->y_data32[i] = y[i];
    // Without chroma input both planes keep the zeros just assigned, so nothing of an earlier
    // frame remains.
    if (uv != nullptr) {
      qxsim_ipu::SplitChromaPlanes(uv, w / 2, h, model->u_data32.data(), model->v_data32.data());
    }
    return qxrtSuccess;
  }
  if (model->march == QXSIM_MARCH_Q7A) {
    As<qxsim_q7a_ipu::qxsim_pyramid_q7a>(model);
    model->y_data.assign(pixels, 0);
    model->u_data.assign(pixels / 4, 0);
    model->v_data.assign(pixels / 4, 0);
    // memcpy needs valid pointers even for a length of zero, so an empty frame skips the call.
    if (pixels > 0) std::memcpy(model->y_data.data(), y, pixels);
    if (uv != nullptr && w >= 2) qxsim_ipu::SplitChromaPlanes(uv, w / 2, h, model->u_data.data(), model->v_data.data());
    return qxrtSuccess;
  }
  if (IsQ8(model->march)) {
    As<qxsim_q8_ipu::qxsim_pyramid_q8>(model).SetInput(y, uv);
    return qxrtSuccess;
  }
  return qxrtErrorFunctionNotImplemented;
}

// Runs the model on the frame last given to qxsimPyramidSetInput. Success means that a model was
// found for the march; a Q7 model without input returns early and still gives success here.
int qxsimPyramidProcess(qxsim_handle_t handle) {
  qxsim_pyramid* model = Model(handle);
  if (model->march == QXSIM_MARCH_Q7) {
    As<qxsim_q7_ipu::qxsim_pyramid_q7>(model).process();
  } else if (model->march == QXSIM_MARCH_Q7A) {
    As<qxsim_q7a_ipu::qxsim_pyramid_q7a>(model).process();
  } else if (IsQ8(model->march)) {
    As<qxsim_q8_ipu::qxsim_pyramid_q8>(model).process();
  } else {
    return qxrtErrorFunctionNotImplemented;
  }
  return qxrtSuccess;
}

// Describes the layers of a Q7 or Q7A model. The answer is built in a local structure and copied
// out at the end, so the caller's result is untouched when the march is refused.
int qxsimPyramidGetResult(qxsim_handle_t handle, qxsim_pym_result_t* result) {
  qxsim_pyramid* model = Model(handle);
  qxsim_pym_result_t out;
  std::memset(&out, 0, sizeof(out));
  if (model->march == QXSIM_MARCH_Q7) {
    auto& m = As<qxsim_q7_ipu::qxsim_pyramid_q7>(model);
    for (int i = 0; i < 24; ++i)
      out.ds_image[i] = FirstGenerationImage(m.ds_layer_y[i], m.ds_uv[i], m.ds_out_w[i], m.ds_out_h[i]);
    for (int i = 0; i < 6; ++i)
      out.us_image[i] = FirstGenerationImage(m.us_y[i], m.us_uv[i], m.us_out_w[i], m.us_out_h[i]);
  } else if (model->march == QXSIM_MARCH_Q7A) {
    auto& m = As<qxsim_q7a_ipu::qxsim_pyramid_q7a>(model);
    auto image = [](const qxsim_q7a_ipu::qxsim_pym_layer_t& record, const std::vector<uint8_t>& y,
                    const std::vector<uint8_t>& uv) {
      qxsim_image_t im{};
      // A layer that is not enabled is reported as an all-zero image, with no addresses.
      if (record.enable == 0) return im;
      im = FirstGenerationImage(y, uv, record.out_w, record.out_h);
      // Replaces the stride taken from the even width with one taken from the width as recorded.
      im.stride = qxsim_ipu::Align16(static_cast<uint32_t>(record.out_w));
      return im;
    };
    for (int i = 0; i < 24; ++i) out.ds_image[i] = image(m.ds_layer[i], m.ds_y[i], m.ds_uv[i]);
    for (int i = 0; i < 6; ++i) out.us_image[i] = image(m.us_layer[i], m.us_y[i], m.us_uv[i]);
  } else {
    return qxrtErrorFunctionNotImplemented;
  }
  *result = out;
  return qxrtSuccess;
}

// The counterpart of qxsimPyramidGetResult for Q8 models. Sizes and strides come straight from the
// stored configuration, without the even rounding used for Q7 and Q7A.
int qxsimPyramidGetResultVorlek(qxsim_handle_t handle, qxsim_pym_vorlek_result_t* result) {
  // Has to come before the march is read, since that read goes through the handle.
  if (handle == nullptr) return qxrtErrorFunctionNotImplemented;
  qxsim_pyramid* model = Model(handle);
  if (!IsQ8(model->march)) return qxrtErrorFunctionNotImplemented;
  auto& m = As<qxsim_q8_ipu::qxsim_pyramid_q8>(model);
  qxsim_pym_vorlek_result_t out;
  std::memset(&out, 0, sizeof(out));
  auto basic = [](const qxsim_pym_basic_config_t& b, const std::vector<uint8_t>& y, const std::vector<uint8_t>& uv) {
    return qxsim_image_t{qxsim_ipu::BufferAddress(y), qxsim_ipu::BufferAddress(uv),
                         static_cast<uint32_t>(b.output_length_w), static_cast<uint32_t>(b.output_length_h),
                         static_cast<uint32_t>(b.stride)};
  };
  auto roi = [](const qxsim_pym_vorlek_roi_config_t& r, const std::vector<uint8_t>& y, const std::vector<uint8_t>& uv) {
    return qxsim_image_t{qxsim_ipu::BufferAddress(y), qxsim_ipu::BufferAddress(uv), r.out_w, r.out_h,
                         static_cast<uint32_t>(r.stride)};
  };
  for (int k = 0; k < 5; ++k) {
    out.bilinear_image[k] = basic(m.config.bilinear_basic_config[k], m.bl_y[k], m.bl_uv[k]);
    out.gaussian_image[k] = basic(m.config.gaussian_basic_config[k], m.gs_y[k], m.gs_uv[k]);
  }
  for (int i = 0; i < 6; ++i) out.ds_image[i] = roi(m.config.ds_roi_config[i], m.ds_y[i], m.ds_uv[i]);
  // Only the first up-sampling entry is filled.
  out.us_image[0] = roi(m.config.us_roi_config[0], m.us_y, m.us_uv);
  *result = out;
  return qxrtSuccess;
}

// Destroys the model through its concrete class. The handle and every image address obtained from
// it are invalid afterwards.
int qxsimPyramidRelease(qxsim_handle_t handle) {
  qxsim_pyramid* model = Model(handle);
  if (model->march == QXSIM_MARCH_Q7) {
    delete &As<qxsim_q7_ipu::qxsim_pyramid_q7>(model);
  } else if (model->march == QXSIM_MARCH_Q7A) {
    delete &As<qxsim_q7a_ipu::qxsim_pyramid_q7a>(model);
  } else if (IsQ8(model->march)) {
    delete &As<qxsim_q8_ipu::qxsim_pyramid_q8>(model);
  } else {
    return qxrtErrorFunctionNotImplemented;
  }
  return qxrtSuccess;
}

}  // extern "C"
