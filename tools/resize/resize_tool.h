// qxdk-resize's command line, its image input buffer and the resize per march generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qxdk {

class MarchConfig;

/// The checked request of one resize.
struct ResizeRequest {
  uint32_t march = 0;
  uint32_t src_height = 0;
  uint32_t src_width = 0;
  uint32_t dst_height = 0;
  uint32_t dst_width = 0;
  int32_t roi_top = 0;
  int32_t roi_left = 0;
  uint32_t roi_height = 0;
  uint32_t roi_width = 0;
  /// Row pitch of the Y plane in the input buffer.
  uint32_t stride = 0;
  bool stride_given = false;
  bool compatible_nv12 = false;
  bool is_nv12 = false;
  std::shared_ptr<const MarchConfig> march_config;
};

/// The fixed-point steps of a request (vertical, horizontal).
std::pair<uint32_t, uint32_t> ComputeResizeSteps(const ResizeRequest& request);

/// (height, width) of an "HxW" text; malformed text or a part past 32 bits ends with status 2.
std::pair<uint32_t, uint32_t> ParseResizeHxW(const std::string& text);

/// The input buffer of `request` from the image file at `path`: the Y plane at the stride's pitch,
/// zeros up to 16 bytes, and for NV12 the UV plane; sets `request.is_nv12`. Refusals end with 2.
std::vector<uint8_t> ReadResizeInput(const std::string& path, ResizeRequest& request);

/// The output file's bytes: NV12, gray or packed 4:4:4.
std::vector<uint8_t> ResizeImage(const ResizeRequest& request, std::vector<uint8_t>& input);

/// The tool's body: 0 after the output file was written; help and version exit 0, refusals 2.
int RunResizeTool(int argc, char** argv);

}  // namespace qxdk
