// Fuzz target: the optical-flow unit model over function-call chains, points and programs it did
// not make, laid out in buffers the target owns with their addresses patched in. The input is:
// one byte of choices (bit 0: a program from the input instead of the embedded one; bit 1: two
// function calls), the settings of each call (as the encoder's record), then program words, then
// points and image bytes. Images are 64 × 64 at level 0, halved per level. Points, estimates and
// regions are kept inside the images and program words to register operands, as the unit reads
// the caller's memory where they point; jumps become setParam, so that a program ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  void Bytes(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = Byte();
  }
};

constexpr uint32_t kSize = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t choices = in.Byte();
  const int calls = (choices & 2) ? 2 : 1;
  std::vector<OpticalFlowFunccallConfig> configs(calls);
  for (auto& c : configs) {
    in.Bytes(&c, sizeof(c));
    // Small counts keep one run short: every part runs its row groups times its iterations.
    c.point_count = static_cast<int32_t>(static_cast<uint32_t>(c.point_count) % 16);
    c.iterations = static_cast<int32_t>(static_cast<uint32_t>(c.iterations) % 3);
    c.window = static_cast<int32_t>(static_cast<uint32_t>(c.window) % 12);
    c.roi_x0 = static_cast<int32_t>(static_cast<uint32_t>(c.roi_x0) % kSize);
    c.roi_y0 = static_cast<int32_t>(static_cast<uint32_t>(c.roi_y0) % kSize);
    c.roi_width = 1 + static_cast<int32_t>(static_cast<uint32_t>(c.roi_width) % (kSize - c.roi_x0));
    c.roi_height = 1 + static_cast<int32_t>(static_cast<uint32_t>(c.roi_height) % (kSize - c.roi_y0));
    c.grid_x0 %= 32;
    c.grid_y0 %= 32;
    c.grid_span_x %= 32;
    c.grid_span_y %= 32;
    c.grid_step_x %= 8;
    c.grid_step_y %= 8;
    c.est_x0 %= 32;
    c.est_y0 %= 32;
    c.est_step_x %= 4;
    c.est_step_y %= 4;
  }
  std::vector<qxsim_of::Word128> program;
  if (choices & 1) {
    const size_t words = 1 + in.Byte() % 40;
    for (size_t i = 0; i < words; ++i) {
      qxsim_of::Word128 w;
      in.Bytes(w.w.data(), 16);
      qxsim_of::WriteField(w, 122, 1, 0);  // register operands only: no addresses from fields
      if (qxsim_of::ReadField(w, 123, 5) == 2) qxsim_of::WriteField(w, 123, 5, 3);
      program.push_back(w);
    }
    qxsim_of::Word128 ret;
    qxsim_of::WriteField(ret, 123, 5, 1);
    program.push_back(ret);
  }
  // The pyramids.
  std::vector<std::vector<uint8_t>> src(5), dst(5);
  OpticalFlowInitConfig init{};
  for (int l = 0; l < 5; ++l) {
    const uint32_t w = kSize >> l;
    init.layer_width[l] = init.layer_height[l] = w;
    init.layer_stride[l] = std::max<uint32_t>(w, 16);
    init.marker_word[l] = 0x1000u + l;
    src[l].assign(static_cast<size_t>(init.layer_stride[l]) * (w + 4) + 64, 0);
    dst[l].assign(src[l].size(), 0);
    for (auto& v : src[l]) v = in.Byte();
    for (auto& v : dst[l]) v = in.Byte();
  }
  // The chain.
  std::vector<uint8_t> chain;
  for (const auto& c : configs) {
    uint8_t words[64];
    qxsimOpticalFlowGenFunccallVorlek(words, &c);
    chain.insert(chain.end(), words, words + 64);
    if (c.grid_points & 1) continue;
    const uint32_t q = qxsim_of::PointWords(static_cast<uint32_t>(c.point_count));
    const int blocks = (c.has_estimates & 1) ? 2 : 1;
    for (int b = 0; b < blocks; ++b) {
      std::vector<uint8_t> block(16 * (q + 1), 0);
      for (uint32_t k = 0; k < q; ++k) {
        qxsim_of::Word128 w;
        for (uint32_t slot = 0; slot < 3; ++slot) {
          const uint32_t x_low = in.Byte();
          const uint32_t x = (x_low | in.Byte() << 8) % ((kSize - 1) * 256);
          const uint32_t y_low = in.Byte();
          const uint32_t y = (y_low | in.Byte() << 8) % ((kSize - 1) * 256);
          qxsim_of::WriteField(w, 42 * slot, 20, x);
          qxsim_of::WriteField(w, 42 * slot + 20, 20, y);
          qxsim_of::WriteField(w, 42 * slot + 40, 2, in.Byte());
        }
        std::memcpy(block.data() + 16 * k, w.w.data(), 16);
      }
      const uint32_t marker = (in.Byte() & 1) ? 0 : static_cast<uint32_t>(init.marker_word[b]);
      std::memcpy(block.data() + 16 * q, &marker, 4);
      chain.insert(chain.end(), block.begin(), block.end());
    }
  }
  const uint32_t end_marker = static_cast<uint32_t>(init.marker_word[2]);
  chain.resize(chain.size() + 80, 0);
  std::memcpy(chain.data() + chain.size() - 80, &end_marker, 4);

  if (!program.empty()) {
    init.inst_base_addr = reinterpret_cast<uint64_t>(program.data());
    init.inst_count = static_cast<uint32_t>(program.size());
  }
  qxsim_handle_t unit = nullptr;
  qxsimOpticalFlowInitVorlek(&unit, &init);
  OpticalFlowInput input{};
  for (int l = 0; l < 5; ++l) {
    input.src_layer_addr[l] = reinterpret_cast<uint64_t>(src[l].data());
    input.dst_layer_addr[l] = reinterpret_cast<uint64_t>(dst[l].data());
  }
  input.fc_count = static_cast<uint32_t>(calls);
  qxsimOpticalFlowSetInputVorlek(unit, &input);
  std::vector<std::vector<uint8_t>> out(3 * calls, std::vector<uint8_t>(16 * 40, 0));
  std::vector<uint64_t> lists[3];
  for (int i = 0; i < calls; ++i) {
    for (int k = 0; k < 3; ++k) lists[k].push_back(reinterpret_cast<uint64_t>(out[3 * i + k].data()));
  }
  qxsimOpticalFlowProcessVorlek(
      unit, reinterpret_cast<uint64_t>(chain.data()), reinterpret_cast<uint64_t>(lists[0].data()),
      reinterpret_cast<uint64_t>(lists[1].data()), reinterpret_cast<uint64_t>(lists[2].data()));
  qxsimOpticalFlowReadAPB(unit);
  qxsimOpticalFlowReleaseVorlek(unit);
  return 0;
}
