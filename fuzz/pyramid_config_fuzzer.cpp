// Fuzz target: the pyramid unit models over configuration records and images they did not make.
// Byte 0 picks the model: bit 0 clear, a first-generation model (bit 1: Q7A, else Q7) from the
// three records that follow; bit 0 set, a Q8 model from its record. The rest of the input is the
// image (luma, then chroma), repeated to fill it. Each input runs Init, SetInput, Process twice,
// the result calls of both kinds and Release. Images above 256 × 256 and Q8 buffers above 16 MiB
// are skipped, so that one run stays short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace {

constexpr uint64_t kMaxBufferBytes = 16u << 20;

std::vector<uint8_t> Fill(const uint8_t* data, size_t size, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  for (size_t i = 0; i < bytes && size > 0; ++i) out[i] = data[i % size];
  return out;
}

// Both factors are 32-bit values or one more (below 2^32), so the product fits 64 bits.
uint64_t Product(int64_t a, int64_t b) {
  return a <= 0 || b <= 0 ? 0 : static_cast<uint64_t>(a) * static_cast<uint64_t>(b);
}

// What a Q8 model's creation would allocate, about: three planes of each product. Each product is
// cut at the limit before it counts, so that the sum cannot wrap.
uint64_t Q8Bytes(const qxsim_pym_vorlek_config_t& c) {
  uint64_t total = 0;
  const auto add = [&total](int64_t a, int64_t b) { total += 3 * std::min(Product(a, b), kMaxBufferBytes + 1); };
  for (int k = 0; k < 5; ++k) {
    add(c.bilinear_basic_config[k].output_length_h, c.bilinear_basic_config[k].stride);
    add(int64_t{c.gaussian_basic_config[k].output_length_h} + 1, int64_t{c.gaussian_basic_config[k].stride} + 1);
  }
  for (int i = 0; i < 6; ++i) add(c.ds_roi_config[i].out_h, c.ds_roi_config[i].stride);
  add(c.us_roi_config[0].out_h, c.us_roi_config[0].stride);
  return total;
}

void Run(qxsim_handle_t handle, uint32_t w, uint32_t h, bool full_height_chroma, const uint8_t* data, size_t size) {
  const size_t pixels = static_cast<size_t>(w) * h;
  const std::vector<uint8_t> y = Fill(data, size, pixels);
  const std::vector<uint8_t> uv = Fill(size > 0 ? data + size / 2 : data, size - size / 2,
                                       full_height_chroma ? pixels : static_cast<size_t>(w) * ((h + 1) / 2));
  qxsimPyramidSetInput(handle, y.data(), (size & 1) ? nullptr : uv.data());
  qxsimPyramidProcess(handle);
  qxsimPyramidProcess(handle);
  qxsim_pym_result_t result;
  qxsim_pym_vorlek_result_t vorlek;
  qxsimPyramidGetResult(handle, &result);
  qxsimPyramidGetResultVorlek(handle, &vorlek);
  qxsimPyramidRelease(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0];
  ++data;
  --size;
  if ((kind & 1) == 0) {
    qxsim_pym_ctrl_config_t control{};
    qxsim_pym_ds_config_t down{};
    qxsim_pym_us_config_t up{};
    if (size < sizeof(control) + sizeof(down) + sizeof(up)) return 0;
    std::memcpy(&control, data, sizeof(control));
    std::memcpy(&down, data + sizeof(control), sizeof(down));
    std::memcpy(&up, data + sizeof(control) + sizeof(down), sizeof(up));
    const size_t used = sizeof(control) + sizeof(down) + sizeof(up);
    if (control.src_w > 256 || control.src_h > 256) return 0;
    qxsim_handle_t handle = nullptr;
    const uint32_t march = (kind & 2) ? QXSIM_MARCH_Q7A : QXSIM_MARCH_Q7;
    if (qxsimPyramidInit(&handle, march, control, down, up) != 0) return 0;
    Run(handle, control.src_w, control.src_h, false, data + used, size - used);
    return 0;
  }
  qxsim_pym_vorlek_config_t config{};
  if (size < sizeof(config)) return 0;
  std::memcpy(&config, data, sizeof(config));
  if (config.input_width > 256 || config.input_height > 256 || Q8Bytes(config) > kMaxBufferBytes) return 0;
  qxsim_handle_t handle = nullptr;
  if (qxsimPyramidInitVorlek(&handle, &config) != 0) return 0;
  Run(handle, config.input_width, config.input_height, config.input_format == 2, data + sizeof(config),
      size - sizeof(config));
  return 0;
}
