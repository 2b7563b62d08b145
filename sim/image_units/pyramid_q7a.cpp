// The Q7A pyramid unit model: set-up of the layer geometry and buffers, the layer-by-layer plane
// passes, output copy and chroma interleave.
#include "sim/image_units/pyramid_q7a.h"

#include <algorithm>
#include <optional>

#include "sim/image_units/pyramid_check.h"
#include "sim/image_units/pyramid_filters.h"

namespace qxsim_q7a_ipu {

using qxsim_ipu::Align16;
using qxsim_ipu::Align8;
using qxsim_ipu::DsRecordLayer;
using qxsim_ipu::Even;
using qxsim_ipu::PyramidLayerFilter;

namespace {

// The set-up's size rules, ((s - 1)·64) / step + 1 with division toward zero, kept to 32 bits.
int32_t DownSize(int32_t s, int32_t factor) {
  // The caller must rule out a factor of -64, which leaves a zero divisor. Factor 64 halves the
  // size: 1920 gives 1919 * 64 / 128 + 1 = 960.
  return static_cast<int32_t>((static_cast<int64_t>(s) - 1) * 64 / (static_cast<int64_t>(factor) + 64) + 1);
}
int32_t UpSize(int32_t s, int32_t factor) {
  // The factor must not be zero here. Factor 32 roughly doubles: 100 gives 99 * 64 / 32 + 1 = 199,
  // which the constructor then rounds down to 198.
  return static_cast<int32_t>((static_cast<int64_t>(s) - 1) * 64 / factor + 1);
}
// Clearing the low bit rounds down for negative values as well: 199 becomes 198 and -3 becomes -4.
int32_t EvenSigned(int32_t x) { return x & ~1; }
// Negative sizes count as 0 before the cast to unsigned. The aligned width is the same row pitch
// that the copy step of PlanePass uses for luma.
size_t PlaneBytes(const qxsim_pym_layer_t& layer) {
  return static_cast<size_t>(std::max(layer.out_h, 0)) * Align16(static_cast<uint32_t>(std::max(layer.out_w, 0)));
}

// One layer plane as produced: rows × width samples, rows contiguous.
struct Produced {
  std::vector<uint8_t> samples;
  uint32_t width = 0;
  uint32_t rows = 0;
};

}  // namespace

// Fixes the capacity of the Y, U and V planes. PlanePass later stops writing where a plane is full
// and replaces the planned sizes with the produced ones; the interleaved planes get their size in
// process().
qxsim_pyramid_q7a::qxsim_pyramid_q7a(qxsim_pym_ctrl_config_t control, qxsim_pym_ds_config_t down,
                                     qxsim_pym_us_config_t up)
    : qxsim_pyramid(QXSIM_MARCH_Q7A, control.src_h, control.src_w),
      control_config(control),
      down_sample_config(down),
      up_sample_config(up),
      ds_layer_en(control.ds_layer_en),
      ds_uv_bypass(control.ds_uv_bypass),
      us_layer_en(control.us_layer_en),
      us_uv_bypass(control.us_uv_bypass) {
  const uint32_t w = control.src_w;
  const uint32_t h = control.src_h;
  ds_layer[0].out_w = static_cast<int32_t>(w);
  ds_layer[0].out_h = static_cast<int32_t>(h);
  ds_layer[0].enable = 1;
  ds_layer_uv[0].out_w = static_cast<int32_t>(w / 2);
  ds_layer_uv[0].out_h = static_cast<int32_t>(h / 2);
  ds_layer_uv[0].enable = 1;
  ds_y[0].assign(static_cast<size_t>(w) * h, 0);
  ds_u[0].assign(static_cast<size_t>(w) * h / 4, 0);
  ds_v[0].assign(static_cast<size_t>(w) * h / 4, 0);
  // Layers 4, 8, 12, 16 and 20 form a halving chain that needs no configuration record. For an
  // input width of 640, layer 4 goes from 640 to 320 and layer 20 from 40 to 20.
  for (uint32_t g = 1; g <= 5; ++g) {
    qxsim_pym_layer_t& y = ds_layer[4 * g];
    y.factor = 64;
    y.src_w = static_cast<int32_t>(Even(w >> (g - 1)));
    y.src_h = static_cast<int32_t>(Even(h >> (g - 1)));
    y.out_w = static_cast<int32_t>(Even(w >> g));
    y.out_h = static_cast<int32_t>(Even(h >> g));
    y.enable = 1;
    qxsim_pym_layer_t& c = ds_layer_uv[4 * g];
    c.factor = 64;
    c.src_w = static_cast<int32_t>((w >> (g - 1)) >> 1);
    c.src_h = static_cast<int32_t>((h >> (g - 1)) >> 1);
    c.out_w = y.out_w / 2;
    c.out_h = y.out_h / 2;
    c.enable = 1;
    const size_t bytes = PlaneBytes(y);
    ds_y[4 * g].assign(bytes, 0);
    // A chroma plane has half the rows at half the pitch, hence a quarter of the aligned luma
    // size.
    ds_u[4 * g].assign(bytes / 4, 0);
    ds_v[4 * g].assign(bytes / 4, 0);
  }
  for (uint32_t k = 0; k < 18; ++k) {
    const qxsim_pym_roi_config_t& r = down.roi[k];
    const uint32_t n = DsRecordLayer(k);
    // Layers 1 to 4 need only a non-zero factor. From layer 5 on, ds_layer_en is compared as the
    // highest layer number, not as a bit mask.
    const bool enabled = r.factor != 0 && (n < 5 || ds_layer_en >= n);
    qxsim_pym_layer_t& y = ds_layer[n];
    y.factor = static_cast<int32_t>(r.factor);
    y.roi_l = static_cast<int32_t>(r.roi_l);
    y.roi_t = static_cast<int32_t>(r.roi_t);
    y.src_w = static_cast<int32_t>(r.src_w);
    y.src_h = static_cast<int32_t>(r.src_h);
    qxsim_pym_layer_t& c = ds_layer_uv[n];
    c.factor = y.factor;
    c.roi_l = static_cast<int32_t>(r.roi_l >> 1);
    c.roi_t = static_cast<int32_t>(r.roi_t >> 1);
    c.src_w = static_cast<int32_t>(r.src_w >> 1);
    c.src_h = static_cast<int32_t>(r.src_h >> 1);
    // The sum is taken in 64 bits so that a factor near the int32_t limit cannot overflow before
    // the test.
    if (static_cast<int64_t>(y.factor) + 64 != 0) {
      // A disabled record may hold a factor that leaves no divisor: its sizes then stay 0.
      const int32_t dw = DownSize(y.src_w, y.factor);
      const int32_t dh = DownSize(y.src_h, y.factor);
      y.out_w = EvenSigned(dw);
      y.out_h = EvenSigned(dh);
      // The chroma sizes are capacities with two samples to spare, taken from the unrounded luma
      // size: 64 gives 34. The true size is known only after PlanePass has run.
      c.out_w = dw / 2 + 2;
      c.out_h = dh / 2 + 2;
    }
    y.enable = enabled ? 1 : 0;
    // Unlike ds_layer_en, the bypass word is a bit mask, and its bits are indexed by record number
    // k, not by layer number n.
    c.enable = enabled && ((ds_uv_bypass >> k) & 1u) == 0 ? 1 : 0;
    if (enabled) {
      ds_y[n].assign(PlaneBytes(y), 0);
      if (c.enable) {
        ds_u[n].assign(PlaneBytes(c), 0);
        ds_v[n].assign(PlaneBytes(c), 0);
      } else {
        ds_u[n].clear();
        ds_v[n].clear();
      }
    } else {
      // Empty chroma planes also make the interleave step of process() skip the layer.
      ds_y[n].clear();
      ds_u[n].clear();
      ds_v[n].clear();
    }
  }
  for (uint32_t k = 0; k < 6; ++k) {
    const qxsim_pym_roi_config_t& r = up.roi[k];
    qxsim_pym_layer_t& y = us_layer[k];
    y.factor = static_cast<int32_t>(r.factor);
    y.roi_l = static_cast<int32_t>(r.roi_l);
    y.roi_t = static_cast<int32_t>(r.roi_t);
    y.src_w = static_cast<int32_t>(r.src_w);
    y.src_h = static_cast<int32_t>(r.src_h);
    // Here us_layer_en is a count: a value of 2 admits records 0 and 1. The sizes are tested after
    // the signed conversion, so values that turned negative disable the record too.
    const bool enabled = y.factor != 0 && y.src_h > 0 && y.src_w > 0 && us_layer_en > k;
    if (enabled) {
      y.enable = 1;
      y.out_w = EvenSigned(UpSize(y.src_w, y.factor));
      y.out_h = EvenSigned(UpSize(y.src_h, y.factor));
      us_y[k].assign(PlaneBytes(y), 0);
    } else {
      y.enable = 0;
      y.out_w = 0;
      y.out_h = 0;
      us_y[k].clear();
    }
    qxsim_pym_layer_t& c = us_layer_uv[k];
    c.factor = y.factor;
    c.roi_l = y.roi_l / 2;
    c.roi_t = y.roi_t / 2;
    c.src_w = y.src_w / 2;
    c.src_h = y.src_h / 2;
    c.out_w = y.out_w / 2 + 2;
    c.out_h = y.out_h / 2 + 2;
    c.enable = enabled && ((us_uv_bypass >> k) & 1u) == 0 ? 1 : 0;
    // This tests enabled, not c.enable, so a bypassed upsampling layer still holds zero-filled
    // chroma planes.
    if (enabled) {
      us_u[k].assign(PlaneBytes(c), 0);
      us_v[k].assign(PlaneBytes(c), 0);
    } else {
      us_u[k].clear();
      us_v[k].clear();
    }
  }
}

// Runs one plane through the pyramid: 0 is Y, 1 is U and 2 is V. Both chroma passes share the same
// layer records, so the V pass writes its sizes over those of the U pass.
void qxsim_pyramid_q7a::PlanePass(int pass) {
  const uint32_t w = pass == 0 ? control_config.src_w : control_config.src_w >> 1;
  const uint32_t h = pass == 0 ? control_config.src_h : control_config.src_h >> 1;
  const std::vector<uint8_t>& input = pass == 0 ? y_data : pass == 1 ? u_data : v_data;
  // A plane that is too short skips the whole pass, leaving its buffers and records untouched.
  if (input.size() < static_cast<size_t>(w) * h) return;
  auto& ds_records = pass == 0 ? ds_layer : ds_layer_uv;
  auto& us_records = pass == 0 ? us_layer : us_layer_uv;
  auto& ds_buffers = pass == 0 ? ds_y : pass == 1 ? ds_u : ds_v;
  auto& us_buffers = pass == 0 ? us_y : pass == 1 ? us_u : us_v;

  // Plane k of the layer store holds what layer k produced; plane 0 is the input.
  std::array<Produced, 24> store;
  std::array<Produced, 6> us_store;
  // Builds the row callback for the filter. It holds a reference to the target, which must outlive
  // the Feed call, and appends rows without padding, so width is also the pitch.
  auto keep = [](Produced& layer) {
    return [&layer](const uint8_t* row, size_t n) {
      layer.samples.insert(layer.samples.end(), row, row + n);
      layer.width = static_cast<uint32_t>(n);
      ++layer.rows;
    };
  };
  // Feeds the rows [0, rows) of a source plane to one layer; the region must lie inside it.
  auto run = [&keep](const qxsim_pym_layer_t& r, bool up, const uint8_t* source, uint32_t pitch, uint32_t rows,
                     Produced& out) {
    if (r.roi_l < 0 || r.src_w < 0 || static_cast<uint64_t>(r.roi_l) + static_cast<uint64_t>(r.src_w) > pitch) {
      return;  // outside its source: never accepted by the configuration check
    }
    // A new filter for each run keeps row state from passing from one layer to the next.
    PyramidLayerFilter filter(r.factor, up, static_cast<uint32_t>(r.roi_l), static_cast<uint32_t>(r.src_w));
    const int64_t top = r.roi_t;
    const int64_t bottom = top + r.src_h;
    for (uint32_t j = 0; j < rows; ++j) {
      // Rows outside the region are skipped rather than rejected, so a region reaching below the
      // source is cut off at its last row.
      if (j < top || j >= bottom) continue;
      const uint8_t* cur = source + static_cast<size_t>(j) * pitch;
      // The previous row is the real row above, even if it lies outside the region; only row 0
      // stands in for its own predecessor.
      const uint8_t* prev = j == 0 ? cur : cur - pitch;
      filter.Feed(prev, cur, keep(out));
    }
  };
  for (uint32_t i = 0; i < 6; ++i) {
    if (us_records[i].enable == 1 && us_records[i].factor > 0)
      run(us_records[i], true, input.data(), w, h, us_store[i]);
  }
  // Ascending order matters, because layer k reads layer 4 * g, which must be finished first.
  // Layer 9 has g = 2 and reads layer 8; layer 8 has g = 1 and reads layer 4.
  for (uint32_t k = 1; k < 24; ++k) {
    const qxsim_pym_layer_t& r = ds_records[k];
    if (r.enable != 1 || r.factor <= 0) continue;
    const uint32_t g = (k - 1) / 4;
    const uint8_t* source = g == 0 ? input.data() : store[4 * g].samples.data();
    const uint32_t pitch = g == 0 ? w : store[4 * g].width;
    const uint32_t rows = std::min(h >> g, g == 0 ? h : store[4 * g].rows);
    // An enabled layer whose source is empty produces nothing, and the copy step then records its
    // size as 0.
    if (g > 0 && store[4 * g].samples.empty()) continue;
    run(r, false, source, pitch, rows, store[k]);
  }

  auto copy = [pass](const Produced& layer, qxsim_pym_layer_t& record, std::vector<uint8_t>& buffer) {
    uint32_t rows = layer.rows;
    uint32_t n = layer.width;
    uint32_t pitch = 0;
    if (pass == 0) {
      rows = Even(rows);
      n = Even(n);
      pitch = Align16(n);
    } else {
      pitch = Align8(n);
    }
    // The produced size replaces the planned one; process() relies on the luma values when it
    // interleaves.
    record.out_h = static_cast<int32_t>(rows);
    record.out_w = static_cast<int32_t>(n);
    for (uint32_t y = 0; y < rows && n > 0; ++y) {
      // The buffer was sized from the plan, so rows that would run past its end are dropped.
      if (static_cast<size_t>(y) * pitch + n > buffer.size()) break;
      std::copy_n(layer.samples.data() + static_cast<size_t>(y) * layer.width, n,
                  buffer.data() + static_cast<size_t>(y) * pitch);
    }
  };
  // Layer 0 is the input plane itself, its records keep the input sizes.
  std::copy_n(input.data(), std::min(ds_buffers[0].size(), static_cast<size_t>(w) * h), ds_buffers[0].data());
  for (uint32_t k = 1; k < 24; ++k) {
    if (ds_records[k].enable == 1) copy(store[k], ds_records[k], ds_buffers[k]);
  }
  for (uint32_t i = 0; i < 6; ++i) {
    if (us_records[i].enable == 1) copy(us_store[i], us_records[i], us_buffers[i]);
  }
}

void qxsim_pyramid_q7a::process() {
  if (y_data.empty()) return;  // no input yet: the outputs stay as they are
  // The passes come first because interleaving needs the finished U and V planes and the luma
  // sizes written by pass 0.
  for (int pass = 0; pass < 3; ++pass) PlanePass(pass);
  auto interleave = [](const qxsim_pym_layer_t& record, const std::vector<uint8_t>& u, const std::vector<uint8_t>& v,
                       std::vector<uint8_t>& uv) {
    if (record.out_h <= 0 || record.out_w <= 0 || u.empty() || v.empty()) return;
    uv.resize(2 * u.size(), 0);
    if (record.out_h < 2) return;
    // This is the number of samples taken from each chroma plane, row padding included: a 64 x 48
    // layer gives 24 * 64 / 2 = 768.
    const size_t m = static_cast<size_t>(record.out_h / 2) * Align16(static_cast<uint32_t>(record.out_w)) / 2;
    qxsim_ipu::InterleaveChroma(u, v, m, uv);
  };
  for (uint32_t i = 0; i < 24 && i <= control_config.ds_layer_en; ++i)
    interleave(ds_layer[i], ds_u[i], ds_v[i], ds_uv[i]);
  // The bound lets in one index past the enabled count, but that layer has empty chroma planes and
  // returns early.
  for (uint32_t i = 0; i < 6 && i <= control_config.us_layer_en; ++i)
    interleave(us_layer[i], us_u[i], us_v[i], us_uv[i]);
}

}  // namespace qxsim_q7a_ipu
