// Fuzz target: the qxdk-resize image reader. The first 16 bytes are the request (march, image
// height and width, whether a stride was given and how far it lies past the width, the compatible
// NV12 flag, the output size); the rest is the image file. An image that is read must lie in the
// input buffer row by row as the file holds it, in a buffer of the size the stride makes; a small
// one is then resized as the tool resizes it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "tools/resize/resize_tool.h"

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint64_t kResizedBufferLimit = std::uint64_t{1} << 20;

// Ends the run as a finding when a read image does not lie in the buffer as the file holds it.
void Require(bool holds) {
  if (!holds) std::abort();
}

// The rows of a plane: `rows` rows of `bytes` bytes, at `file_pitch` in the file and at `pitch`
// in the buffer, with zeros after each row up to the pitch.
void CheckRows(const std::uint8_t* file, const std::uint8_t* buffer, std::uint64_t rows, std::uint64_t bytes,
               std::uint64_t file_pitch, std::uint64_t pitch) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    Require(std::memcmp(buffer + r * pitch, file + r * file_pitch, bytes) == 0);
    for (std::uint64_t c = bytes; c < pitch; ++c) Require(buffer[r * pitch + c] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), true);
  (void)prepared;
  if (size < kHeaderBytes) return 0;
  qxdk::fuzz::ByteReader in{data, kHeaderBytes};
  constexpr std::uint32_t kMarches[] = {qxdk::kMarchQ7, qxdk::kMarchQ7A, qxdk::kMarchV31, qxdk::kMarchV3E,
                                        qxdk::kMarchV3S};
  // The configurations are made once: making one costs more than a whole small resize.
  static const std::vector<std::shared_ptr<const qxdk::MarchConfig>> configs = [&] {
    std::vector<std::shared_ptr<const qxdk::MarchConfig>> made;
    for (const std::uint32_t march : kMarches) made.push_back(qxdk::MakeMarchConfig(march));
    return made;
  }();
  qxdk::ResizeRequest request;
  const std::uint8_t march = in.Byte() % 5;
  request.march = kMarches[march];
  request.src_height = in.Word();
  request.src_width = in.Word();
  const std::uint8_t flags = in.Byte();
  const std::uint64_t past_width = in.Word();
  request.dst_height = 2 + in.Byte() % 40;
  request.dst_width = 2 + in.Byte() % 40;
  // What the command line lets through: positive sides, a stride of 32 bits not below the width.
  if (request.src_height == 0 || request.src_width == 0) return 0;
  request.stride_given = (flags & 1) != 0;
  const std::uint64_t stride =
      request.stride_given ? request.src_width + past_width : qxdk::AlignCeil(std::uint64_t{request.src_width}, 16);
  if (stride > 0xFFFFFFFFu) return 0;
  request.stride = static_cast<std::uint32_t>(stride);
  const bool second_generation = request.march != qxdk::kMarchQ7 && request.march != qxdk::kMarchQ7A;
  request.compatible_nv12 = second_generation && (flags & 2) != 0;
  request.roi_height = request.src_height;
  request.roi_width = request.src_width;
  request.march_config = configs[march];

  const std::uint8_t* file = data + kHeaderBytes;
  const std::size_t file_size = size - kHeaderBytes;
  const std::string path = qxdk::fuzz::WriteScratchFile("image.bin", file, file_size);
  std::vector<std::uint8_t> buffer;
  try {
    buffer = qxdk::ReadResizeInput(path, request);
  } catch (const qxdk::UserError&) {
    return 0;  // a refusal with its line
  }

  const std::uint64_t height = request.src_height;
  const std::uint64_t width = request.src_width;
  const std::uint64_t file_pitch = request.stride_given ? stride : width;
  const std::uint64_t uv_rows = (height + 1) / 2;
  const std::uint64_t y_bytes = qxdk::AlignCeil(height * stride, 16);
  Require(file_size == height * file_pitch + (request.is_nv12 ? qxdk::AlignCeil(file_pitch, 2) * uv_rows : 0));
  Require(buffer.size() == y_bytes + (request.is_nv12 ? uv_rows * qxdk::AlignCeil(stride, 2) : 0));
  Require(buffer.size() < (std::uint64_t{1} << 32));
  // A strided file is taken as it is; packed rows move to the stride, zeros between them.
  const std::uint64_t y_row = request.stride_given ? stride : width;
  const std::uint64_t uv_row = qxdk::AlignCeil(request.stride_given ? stride : width, 2);
  CheckRows(file, buffer.data(), height, y_row, file_pitch, stride);
  for (std::uint64_t i = height * stride; i < y_bytes; ++i) Require(buffer[i] == 0);
  if (request.is_nv12) {
    CheckRows(file + height * file_pitch, buffer.data() + y_bytes, uv_rows, uv_row, qxdk::AlignCeil(file_pitch, 2),
              qxdk::AlignCeil(stride, 2));
  }

  // The whole image, as the tool's region checks let it through.
  if (buffer.size() > kResizedBufferLimit || height > INT32_MAX || width > INT32_MAX) return 0;
  try {
    const std::vector<std::uint8_t> out = qxdk::ResizeImage(request, buffer);
    const std::uint64_t pixels = std::uint64_t{request.dst_height} * request.dst_width;
    Require(out.size() >= pixels);
  } catch (const qxdk::UserError&) {
    // A refusal of the first generation's resizer.
  }
  return 0;
}
