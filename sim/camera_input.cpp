// The emulated video input: the configuration file, the source buffer, the pyramid of its six
// base layers through the first-generation pyramid unit model, the reports and releases, and the
// camera functions that are accepted and ignored on the host.
#include "sim/camera_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/base/tnx_driver.h"
#include "sim/image_units/pyramid_q7.h"

namespace {

using nlohmann::json;

// Every buffer of the camera is allocated with this flag, as on the device.
constexpr int32_t kCameraAllocFlags = 0x10000;
constexpr uint32_t kBaseLayers = 6;

// The video input's own remembered set of warning texts (32-bit FNV-1a hashes). Never
// destroyed: a camera call may come from another object's destructor at exit.
void CameraWarnOnce(const std::string& line) {
  static std::mutex* const mutex = new std::mutex;
  static std::unordered_set<uint32_t>* const seen = new std::unordered_set<uint32_t>;
  uint32_t hash = 2166136261u;
  for (const char c : line) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  std::lock_guard<std::mutex> lock(*mutex);
  if (!seen->insert(hash).second) return;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void WarnIgnored(const char* function, const char* ending = " is ignored in pseudo camio.") {
  CameraWarnOnce(std::string("WARNING: ") + function + ending + "\n");
}

// One buffer of the emulated device memory: its address (device and CPU alike) and its size.
struct CameraBuffer {
  uint64_t address = 0;
  uint64_t size = 0;
};

// The emulation state; calls come from one thread at a time, as on the device.
struct CameraState {
  int32_t src_w = 0;
  int32_t src_h = 0;
  int32_t ds_layer_en = 0;
  int32_t us_layer_en = 0;
  int32_t ds_uv_bypass = 0;
  int32_t us_uv_bypass = 0;
  // The current source buffer (type 8).
  uint64_t source_y = 0;
  uint64_t source_uv = 0;
  // The layer buffer of base layer k (Y rows, then the interleaved UV part) and its UV part.
  std::array<CameraBuffer, kBaseLayers> layer{};
  std::array<uint64_t, kBaseLayers> layer_uv{};
};

CameraState& State() {
  static CameraState* const state = new CameraState;
  return *state;
}

uint8_t* HostPointer(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// A configuration value as a signed 32-bit integer: a number truncated toward zero, or a boolean
// as 0 or 1. Other types, and numbers outside signed 32 bits, have no value.
std::optional<int32_t> ConfigInteger(const json& value) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < kMin || v > kMax) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (!(v >= static_cast<double>(kMin) && v <= static_cast<double>(kMax))) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

// Whether a source of width × height has an NV12 buffer whose size fits signed 32 bits (the
// sizes themselves must not be negative: the planes are read with them).
bool SourceSizeFits(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return false;
  const int64_t bytes = static_cast<int64_t>(width) * height * 3 / 2;
  return bytes <= std::numeric_limits<int32_t>::max();
}

uint64_t Allocate(uint64_t size) {
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return 0;
  return tnx_mem_alloc(static_cast<uint32_t>(size), kCameraAllocFlags);
}

enum class PlaneMode { kY, kU, kV };

// One plane through the pyramid unit model; the six base layers come back in new buffers of the
// emulated memory: in mode Y sized for the layer's NV12 image, in modes U and V for the plane.
std::array<CameraBuffer, kBaseLayers> ProcessPlane(const uint8_t* plane, PlaneMode mode) {
  const CameraState& state = State();
  const bool luma = mode == PlaneMode::kY;
  const auto width = static_cast<uint32_t>(luma ? state.src_w : state.src_w / 2);
  const auto height = static_cast<uint32_t>(luma ? state.src_h : state.src_h / 2);
  // Layers 3, 7, 11, 15 and 19 halve the whole of their base layer; the other region layers are
  // off. The up-scale layers run as the configuration enables them; nothing reads them.
  qxsim_pym_ds_config_t down{};
  for (uint32_t k = 0; k < 5; ++k) {
    const uint32_t w = static_cast<uint32_t>(state.src_w) >> k;
    const uint32_t h = static_cast<uint32_t>(state.src_h) >> k;
    down.roi[3 * k + 2] = {0, 0, luma ? w : w / 2, luma ? h : h / 2, 64};
  }
  qxsim_pym_us_config_t up{};
  constexpr uint32_t kUpFactors[6] = {50, 40, 32, 25, 20, 16};
  for (uint32_t i = 0; i < 6; ++i) up.roi[i].factor = kUpFactors[i];
  const qxsim_q7_ipu::PlanePyramid layers = qxsim_q7_ipu::qxsim_pyramid_q7::ProcessPlane(
      plane, width, height, down, up, 23, static_cast<uint32_t>(state.us_layer_en) & 0x3fu);
  std::array<CameraBuffer, kBaseLayers> buffers{};
  for (uint32_t k = 0; k < kBaseLayers; ++k) {
    const qxsim_q7_ipu::PlaneLayer& layer = layers.ds[4 * k];
    const uint64_t pixels = static_cast<uint64_t>(layer.width) * layer.height;
    const uint64_t size = luma ? pixels * 3 / 2 : pixels;
    CameraBuffer& buffer = buffers[k];
    buffer.address = Allocate(size);
    if (buffer.address == 0) continue;
    buffer.size = size;
    // The filters' rows are contiguous, width samples each, as the layer buffer holds them.
    std::memcpy(HostPointer(buffer.address), layer.samples.data(), std::min<uint64_t>(pixels, layer.samples.size()));
  }
  return buffers;
}

}  // namespace

namespace qxdk {

CameraConfiguration CurrentCameraConfiguration() {
  const CameraState& s = State();
  return {s.src_w, s.src_h, s.ds_layer_en, s.us_layer_en, s.ds_uv_bypass, s.us_uv_bypass};
}

}  // namespace qxdk

extern "C" {

int qx_camio_init(const char* path) {
  if (path == nullptr) return -1;
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  const json document = json::parse(in, nullptr, false);
  if (in.bad() || document.is_discarded() || !document.is_object()) return -1;
  const auto ipu = document.find("ipu");
  if (ipu == document.end() || !ipu->is_object()) return -1;
  const json* control = nullptr;
  for (const char* section : {"pymid_ctrl_config", "pymid_ds_config", "pymid_us_config"}) {
    const auto found = ipu->find(section);
    if (found == ipu->end() || !found->is_object()) return -1;
    if (control == nullptr) control = &*found;
  }
  CameraState& state = State();
  // Each value is stored as soon as it is read, so a failure keeps the earlier keys' new values.
  // The source size is checked against the other side as it stands, so that the stored pair
  // always has an NV12 buffer size within signed 32 bits.
  struct Key {
    const char* name;
    int32_t* target;
  };
  const Key keys[] = {{"src_h", &state.src_h},
                      {"src_w", &state.src_w},
                      {"ds_layer_en", &state.ds_layer_en},
                      {"us_layer_en", &state.us_layer_en},
                      {"ds_uv_bypass", &state.ds_uv_bypass},
                      {"us_uv_bypass", &state.us_uv_bypass}};
  for (const Key& key : keys) {
    const auto found = control->find(key.name);
    if (found == control->end()) return -1;
    const std::optional<int32_t> value = ConfigInteger(*found);
    if (!value) return -1;
    if (key.target == &state.src_h && !SourceSizeFits(state.src_w, *value)) return -1;
    if (key.target == &state.src_w && !SourceSizeFits(*value, state.src_h)) return -1;
    *key.target = *value;
  }
  return 0;
}

int qx_camio_get_info(int32_t type, void* record) {
  CameraState& state = State();
  if (type == QX_CAMIO_INFO_SOURCE) {
    if (record == nullptr) return -1;
    auto* info = static_cast<CamioSourceInfo*>(record);
    std::memset(info, 0, sizeof(*info));
    const int64_t pixels = static_cast<int64_t>(state.src_w) * state.src_h;
    const uint64_t buffer = Allocate(static_cast<uint64_t>(pixels * 3 / 2));
    // A failed allocation leaves the record zeroed: a caller that writes the image into address
    // 0 would otherwise write into the host's memory.
    if (buffer == 0) return -1;
    info->width = static_cast<uint16_t>(state.src_w);
    info->height = static_cast<uint16_t>(state.src_h);
    info->stride = static_cast<uint16_t>(state.src_w);
    info->y_device_address = info->y_cpu_address = buffer;
    info->uv_device_address = info->uv_cpu_address = buffer + static_cast<uint64_t>(pixels);
    state.source_y = buffer;
    state.source_uv = info->uv_device_address;
    return 0;
  }
  if (type == QX_CAMIO_INFO_PYRAMID_RESULT) {
    if (record == nullptr) return -1;
    auto* result = static_cast<CamioPyramidResult*>(record);
    std::memset(result, 0, sizeof(*result));
    result->down_scale_count = 24;
    CamioPyramidLayer& source = result->source;
    source.width = static_cast<uint16_t>(state.src_w);
    source.height = static_cast<uint16_t>(state.src_h);
    source.y_device_address = source.y_cpu_address = state.source_y;
    source.uv_device_address = source.uv_cpu_address = state.source_uv;
    for (uint32_t k = 0; k < kBaseLayers; ++k) {
      CamioPyramidLayer& layer = result->down_scale[4 * k];
      // Sizes are reported even; the buffers keep the model's own sizes.
      layer.width = static_cast<uint16_t>((static_cast<uint32_t>(state.src_w) >> k) & ~1u);
      layer.height = static_cast<uint16_t>((static_cast<uint32_t>(state.src_h) >> k) & ~1u);
      layer.stride = layer.width;
      layer.y_device_address = layer.y_cpu_address = state.layer[k].address;
      layer.uv_device_address = layer.uv_cpu_address = state.layer_uv[k];
      result->base_copy[k] = layer;
    }
    return 0;
  }
  CameraWarnOnce("WARNING: qx_camio_get_info with info type " + std::to_string(type) +
                 " is not implemented in pseudo camio.\n");
  return -1;
}

int qx_camio_pym_process(CamioSourceInfo* source) {
  if (source == nullptr) return -1;
  CameraState& state = State();
  const uint32_t width = source->width;
  const uint32_t height = source->height;
  if (source->y_cpu_address != 0) {
    state.layer = ProcessPlane(HostPointer(source->y_cpu_address), PlaneMode::kY);
  } else {
    // Without a Y plane there are no layer buffers to put the chroma into (the earlier ones may
    // have been released); they stay allocated as processing again always leaves them.
    state.layer = {};
  }
  // The chroma planes, each as large as the model reads it; what the source's UV plane does not
  // cover stays zero.
  const size_t chroma_pixels = static_cast<size_t>(state.src_w / 2) * static_cast<size_t>(state.src_h / 2);
  std::vector<uint8_t> u(chroma_pixels, 0);
  std::vector<uint8_t> v(chroma_pixels, 0);
  if (source->uv_cpu_address != 0) {
    const uint8_t* uv = HostPointer(source->uv_cpu_address);
    const size_t pairs = std::min<size_t>((static_cast<size_t>(width) * height) >> 2, chroma_pixels);
    for (size_t i = 0; i < pairs; ++i) {
      u[i] = uv[2 * i];
      v[i] = uv[2 * i + 1];
    }
  }
  const std::array<CameraBuffer, kBaseLayers> u_layers = ProcessPlane(u.data(), PlaneMode::kU);
  const std::array<CameraBuffer, kBaseLayers> v_layers = ProcessPlane(v.data(), PlaneMode::kV);
  for (uint32_t k = 0; k < kBaseLayers; ++k) {
    const uint64_t n = static_cast<uint64_t>(width >> (k + 1)) * (height >> (k + 1));
    const CameraBuffer& layer = state.layer[k];
    state.layer_uv[k] = layer.address == 0 ? 0 : layer.address + 4 * n;
    // The pairs that lie inside the layer buffer and whose samples the chroma layers hold.
    uint64_t pairs = std::min({n, u_layers[k].size, v_layers[k].size});
    pairs = layer.size >= 4 * n ? std::min(pairs, (layer.size - 4 * n) / 2) : 0;
    if (layer.address != 0 && u_layers[k].address != 0 && v_layers[k].address != 0) {
      uint8_t* out = HostPointer(state.layer_uv[k]);
      const uint8_t* us = HostPointer(u_layers[k].address);
      const uint8_t* vs = HostPointer(v_layers[k].address);
      for (uint64_t i = 0; i < pairs; ++i) {
        out[2 * i] = us[i];
        out[2 * i + 1] = vs[i];
      }
    }
    tnx_mem_free(v_layers[k].address);
    tnx_mem_free(u_layers[k].address);
  }
  return 0;
}

int qx_camio_src_free(CamioSourceInfo* source) {
  if (source == nullptr) return -1;
  if (source->y_device_address != 0) {
    tnx_mem_free(source->y_device_address);
    source->y_cpu_address = 0;
  }
  if (source->uv_device_address != 0) source->uv_cpu_address = 0;
  return 0;
}

int qx_camio_free(CamioPyramidResult* result) {
  if (result == nullptr) return -1;
  auto release = [](CamioPyramidLayer& layer) {
    if (layer.y_cpu_address == 0) return;
    tnx_mem_free(layer.y_device_address);
    layer.y_cpu_address = 0;
  };
  for (CamioPyramidLayer& layer : result->down_scale) release(layer);
  for (CamioPyramidLayer& layer : result->up_scale) release(layer);
  return 0;
}

int qx_cam_init(void) { return 0; }
int qx_cam_deinit(void) { return 0; }
int qx_cam_start(void) { return 0; }
int qx_cam_stop(void) { return 0; }

int qx_camio_start(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_stop(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_deinit(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_mmap(void) {
  WarnIgnored(__func__);
  return 0;
}
void qx_camio_munmap(void) { WarnIgnored(__func__); }
int qx_camio_set_info(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_test_info(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_free_info(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_meminfo(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_get_info_conditional(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_mult_pym_process(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_mult_src_free(void) {
  WarnIgnored(__func__);
  return 0;
}
// Its warning is followed by an empty line.
int qx_camio_mult_free(void) {
  WarnIgnored(__func__, " is ignored in pseudo camio.\n");
  return 0;
}
int qx_camio_sif_mot_det_config(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_camio_sif_mot_det_enable(void) {
  WarnIgnored(__func__);
  return 0;
}
int qx_vin_set_bypass(void) {
  WarnIgnored(__func__);
  return 0;
}
int enter_freeze_state(void) {
  WarnIgnored(__func__);
  return 0;
}

}  // extern "C"
