// The camera path of the model runners: the camera library's set-up for a model, and the release
// of the pyramid results the model's inputs were taken from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/model/qxm_load.h"

namespace qxdk {

/// Fields of the camera library's 104-byte source record.
inline constexpr size_t kCamioSourceInfoSize = 104;
inline constexpr size_t kCamioSourceWidth = 24;    ///< u16
inline constexpr size_t kCamioSourceHeight = 26;   ///< u16
inline constexpr size_t kCamioSourceYWrite = 48;   ///< u64 address the runner writes the Y plane at
inline constexpr size_t kCamioSourceUvWrite = 56;  ///< u64 address the runner writes the UV plane at
/// The 1520-byte pyramid result: 24 down-scale layers of 40 bytes from byte 72.
inline constexpr size_t kCamioLayerTable = 72;
inline constexpr size_t kCamioLayerSize = 40;
inline constexpr size_t kCamioLayerWidth = 0;      ///< u16
inline constexpr size_t kCamioLayerHeight = 2;     ///< u16
inline constexpr size_t kCamioLayerStride = 4;     ///< u16
inline constexpr size_t kCamioLayerYDevice = 8;    ///< u64 device address handed to the model
inline constexpr size_t kCamioLayerUvDevice = 16;  ///< u64
inline constexpr size_t kCamioLayerYRead = 24;     ///< u64 address the runner reads the Y plane at
inline constexpr size_t kCamioLayerUvRead = 32;    ///< u64

/// The camera set-up of a model run with --camio-config: only a model of march "Q7 " may use it
/// (else the camio refusal, exit 1); "Initializing camio ...", qx_camio_init (failure: "camio
/// init failed!", exit 4), qx_camio_start (failure: "camio start failed!", exit 5), "Initialize
/// camio done ...".
void setUpCamera(const char* config_path, qxrt_model_handle_t model);

/// The layer index of a pyramid down-scale factor (4 x log2): 1 to 0, 2 to 4, ... 32 to 20; -1 for
/// any other factor.
int32_t pyramidLayerIndex(int32_t factor);

/// Hands a copy of every kept pyramid result to qx_camio_free, in order (results not looked at).
void releaseCameraResults(const std::vector<std::vector<uint8_t>>& results);

}  // namespace qxdk
