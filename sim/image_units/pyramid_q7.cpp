// The Q7 pyramid unit model: set-up, the streaming plane pass, output copy and chroma interleave.
#include "sim/image_units/pyramid_q7.h"

#include <algorithm>
#include <optional>

#include "sim/image_units/pyramid_check.h"
#include "sim/image_units/pyramid_filters.h"

namespace qxsim_q7_ipu {

using qxsim_ipu::Align16;
using qxsim_ipu::Align8;
using qxsim_ipu::DsRecordLayer;
using qxsim_ipu::Even;
using qxsim_ipu::PyramidLayerFilter;

namespace {

// The record index of ROI layer k (k not a multiple of 4).
uint32_t DsRecordOf(uint32_t k) { return 3 * (k / 4) + k % 4 - 1; }

// A line pair: the current row of a plane and the one before it.
struct LinePair {
  std::vector<uint8_t> prev;
  std::vector<uint8_t> cur;
};

// The region is half-open, and the sum is made in 64 bits so that a large top and height cannot
// overflow.
bool InRegion(int64_t row, int32_t top, int32_t height) {
  return row >= top && row < static_cast<int64_t>(top) + height;
}

}  // namespace

// Sets up one filter per usable layer, then walks the input once, row by row. Layers 1 to 4 and
// all up-sampling layers read the input; layers 4g + 1 to 4g + 4 read base layer 4g. A new base
// row goes down to the next group within the same input row, so no base layer has to be complete
// before its readers start. With 8 input rows, layer 4 gains rows at r = 1, 3, 5 and 7, layer 8 at
// 3 and 7, and layer 12 at 7.
PlanePyramid RunPlanePass(const uint8_t* plane, uint32_t width, uint32_t height, const PlaneTables& t) {
  PlanePyramid out;
  // A layer whose region does not lie inside the rows of its source is not produced (the
  // configuration check keeps every accepted region inside).
  auto fits = [](int32_t left, int32_t w, size_t source_width) {
    return left >= 0 && w >= 0 && static_cast<uint64_t>(left) + static_cast<uint64_t>(w) <= source_width;
  };
  std::array<std::optional<PyramidLayerFilter>, 24> ds;
  std::array<size_t, 6> base_width{};
  base_width[0] = width;
  for (uint32_t k = 1; k < 24; ++k) {
    const uint32_t g = (k - 1) / 4;
    // Layers are set up in rising order because each is checked against the width its base layer
    // really produces. For a 640-wide input, layer 4 makes 320 samples, so layers 5 to 8 must fit
    // in 320. A base layer that is not set up leaves a width of 0 for its group.
    if (t.ds_factor[k - 1] > 0 && k <= t.ds_layer_en && fits(t.ds_roi_l[k - 1], t.ds_src_w[k - 1], base_width[g])) {
      ds[k].emplace(t.ds_factor[k - 1], false, static_cast<uint32_t>(t.ds_roi_l[k - 1]),
                    static_cast<uint32_t>(t.ds_src_w[k - 1]));
      if (k % 4 == 0) base_width[k / 4] = ds[k]->out_width();
    }
  }
  std::array<std::optional<PyramidLayerFilter>, 6> us;
  for (uint32_t i = 0; i < 6; ++i) {
    if (i < t.us_layer_en && t.us_factor[i] > 0 && fits(t.us_roi_l[i], t.us_src_w[i], width)) {
      us[i].emplace(t.us_factor[i], true, static_cast<uint32_t>(t.us_roi_l[i]), static_cast<uint32_t>(t.us_src_w[i]));
    }
  }
  auto store = [](PlaneLayer& layer) {
    // The returned function appends one row to the layer. It holds a reference to the layer, and
    // the width it writes is the same for each row because a filter's output width is fixed.
    return [&layer](const uint8_t* row, size_t n) {
      layer.samples.insert(layer.samples.end(), row, row + n);
      layer.width = static_cast<uint32_t>(n);
      ++layer.height;
    };
  };
  // Pair g holds the rows of base layer 4g (g >= 1); the input rows are read in place.
  std::array<LinePair, 6> pairs;
  // Row 0 has no predecessor, so it stands in for its own. Its samples are not blended in that
  // role, as the first Feed of a filter makes no output.
  const uint8_t* prev0 = plane;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* cur0 = plane + static_cast<size_t>(r) * width;
    for (uint32_t i = 0; i < 6; ++i) {
      // Up-sampling layers read the input rows only, never a base layer.
      if (us[i] && InRegion(r, t.us_roi_t[i], t.us_src_h[i])) us[i]->Feed(prev0, cur0, store(out.us[i]));
    }
    for (uint32_t l = 0; l < 23; ++l) {
      const uint32_t k = l + 1;
      const uint32_t g = l / 4;
      const uint8_t* prev = g == 0 ? prev0 : pairs[g].prev.data();
      const uint8_t* cur = g == 0 ? cur0 : pairs[g].cur.data();
      const bool base = k % 4 == 0;
      bool made = false;
      if (ds[k]) {
        // For deeper groups the current source row is the last one stored in base layer 4g, so its
        // index is that layer's height minus one.
        const int64_t row = g == 0 ? static_cast<int64_t>(r) : static_cast<int64_t>(out.ds[4 * g].height) - 1;
        // Base layers take every row of their source; only the ROI layers are limited to a region
        // of rows.
        if (base || InRegion(row, t.ds_roi_t[l], t.ds_src_h[l])) {
          PlaneLayer& layer = out.ds[k];
          ds[k]->Feed(prev, cur, [&](const uint8_t* row_samples, size_t n) {
            store(layer)(row_samples, n);
            // Tells the code after the feed that the next group has a new row to read.
            made = true;
            out.maxk = std::max(out.maxk, k);
            // The filter reuses its output buffer, so the row is copied into the line pair of the
            // next group.
            if (base) pairs[g + 1].cur.assign(row_samples, row_samples + n);
          });
        }
      }
      if (base) {
        if (g == 0) {
          prev0 = cur0;
        } else {
          // Makes the row just used the predecessor of the next one. This must wait until the
          // whole group has read the pair, and must come before the break, since the row is used
          // up even when it completes no output.
          std::swap(pairs[g].prev, pairs[g].cur);
        }
        // Without a new base row the deeper groups have nothing to read. Feeding them the old row
        // again would advance their phases and repeat samples.
        if (!made) break;
        // The new row of base layer 4(g+1) was stored in pairs[g+1].cur, its predecessor is in
        // pairs[g+1].prev.
      }
      // Layers 21 to 23 have no base layer after them, so their pair is turned over here.
      if (k == 23) std::swap(pairs[5].prev, pairs[5].cur);
    }
    prev0 = cur0;
  }
  return out;
}

namespace {

// The luma-style tables of a plane of width × height: base layers take the whole previous base
// layer with factor 64, ROI layers and up-sampling layers their records as given.
PlaneTables RecordTables(uint32_t width, uint32_t height, const qxsim_pym_ds_config_t& down,
                         const qxsim_pym_us_config_t& up, uint32_t ds_layer_en, uint32_t us_layer_en) {
  PlaneTables t;
  for (uint32_t k = 1; k < 24; ++k) {
    const uint32_t l = k - 1;
    if (k % 4 == 0) {
      const uint32_t g = k / 4;
      t.ds_factor[l] = 64;
      // Base layer 4g reads the plane after g - 1 halvings: for a width of 640, layer 4 takes 640
      // samples and layer 8 takes 320. Its region offsets stay 0.
      t.ds_src_w[l] = static_cast<int32_t>(width >> (g - 1));
      t.ds_src_h[l] = static_cast<int32_t>(height >> (g - 1));
    } else {
      // The records hold ROI layers only, with every fourth layer left out: layer 3 uses record 2,
      // layer 5 record 3 and layer 23 record 17.
      const qxsim_pym_roi_config_t& r = down.roi[DsRecordOf(k)];
      t.ds_factor[l] = static_cast<int32_t>(r.factor);
      t.ds_roi_l[l] = static_cast<int32_t>(r.roi_l);
      t.ds_roi_t[l] = static_cast<int32_t>(r.roi_t);
      t.ds_src_w[l] = static_cast<int32_t>(r.src_w);
      t.ds_src_h[l] = static_cast<int32_t>(r.src_h);
    }
  }
  for (uint32_t i = 0; i < 6; ++i) {
    const qxsim_pym_roi_config_t& r = up.roi[i];
    t.us_factor[i] = static_cast<int32_t>(r.factor);
    t.us_roi_l[i] = static_cast<int32_t>(r.roi_l);
    t.us_roi_t[i] = static_cast<int32_t>(r.roi_t);
    t.us_src_w[i] = static_cast<int32_t>(r.src_w);
    t.us_src_h[i] = static_cast<int32_t>(r.src_h);
  }
  t.ds_layer_en = ds_layer_en;
  t.us_layer_en = us_layer_en;
  return t;
}

}  // namespace

// Works out the luma and chroma region tables, then allocates the output buffers from them, in
// that order because the buffer sizes depend on the factors and regions. The reported sizes start
// at 0 and are filled in by process.
qxsim_pyramid_q7::qxsim_pyramid_q7(qxsim_pym_ctrl_config_t control, qxsim_pym_ds_config_t down,
                                   qxsim_pym_us_config_t up)
    : qxsim_pyramid(QXSIM_MARCH_Q7, control.src_h, control.src_w),
      control_config(control),
      down_sample_config(down),
      up_sample_config(up) {
  const uint32_t w = control.src_w;
  const uint32_t h = control.src_h;
  for (uint32_t k = 1; k < 24; ++k) {
    const uint32_t l = k - 1;
    if (k % 4 == 0) {
      const uint32_t g = k / 4;
      ds_factor[l] = 64;
      ds_src_w[l] = static_cast<int32_t>(w >> (g - 1));
      ds_src_h[l] = static_cast<int32_t>(h >> (g - 1));
      // The chroma planes have half the luma width and height, so each base source is halved once
      // more.
      ds_src_w_uv[l] = static_cast<int32_t>((w >> (g - 1)) >> 1);
      ds_src_h_uv[l] = static_cast<int32_t>((h >> (g - 1)) >> 1);
    } else {
      const qxsim_pym_roi_config_t& r = down.roi[DsRecordOf(k)];
      ds_factor[l] = static_cast<int32_t>(r.factor);
      ds_roi_l[l] = static_cast<int32_t>(r.roi_l);
      ds_roi_t[l] = static_cast<int32_t>(r.roi_t);
      ds_src_w[l] = static_cast<int32_t>(r.src_w);
      ds_src_h[l] = static_cast<int32_t>(r.src_h);
      // ROI offsets and sizes are halved with truncation, so an offset of 33 in luma becomes 16 in
      // chroma.
      ds_roi_l_uv[l] = ds_roi_l[l] / 2;
      ds_roi_t_uv[l] = ds_roi_t[l] / 2;
      ds_src_w_uv[l] = ds_src_w[l] / 2;
      ds_src_h_uv[l] = ds_src_h[l] / 2;
    }
  }
  for (uint32_t i = 0; i < 6; ++i) {
    const qxsim_pym_roi_config_t& r = up.roi[i];
    us_factor[i] = static_cast<int32_t>(r.factor);
    us_roi_l[i] = static_cast<int32_t>(r.roi_l);
    us_roi_t[i] = static_cast<int32_t>(r.roi_t);
    us_src_w[i] = static_cast<int32_t>(r.src_w);
    us_src_h[i] = static_cast<int32_t>(r.src_h);
    us_roi_l_uv[i] = us_roi_l[i] / 2;
    us_roi_t_uv[i] = us_roi_t[i] / 2;
    us_src_w_uv[i] = us_src_w[i] / 2;
    us_src_h_uv[i] = us_src_h[i] / 2;
  }
  ds_out_h.assign(24, 0);
  ds_out_w.assign(24, 0);
  us_out_h.assign(6, 0);
  us_out_w.assign(6, 0);
  // Layer 0, the input itself, always belongs to the set; layers above ds_layer_en keep empty
  // buffers.
  for (uint32_t k = 0; k < 24 && k <= control.ds_layer_en; ++k) {
    uint32_t n = 0;
    if (k == 0) {
      n = w * h;
    } else if (ds_factor[k - 1] <= 0) {
      continue;
    } else {
      uint32_t oh = 0;
      uint32_t ow = 0;
      if (k % 4 == 0) {
        oh = h >> (k / 4);
        ow = w >> (k / 4);
      } else {
        const uint32_t step = static_cast<uint32_t>(ds_factor[k - 1]) + 64u;
        // Gives at least as many samples as the filters make. With factor 32 (step 96), 101 source
        // samples give 67 by both counts, while 100 give 67 here and 66 from the filter.
        oh = (static_cast<uint32_t>(ds_src_h[k - 1]) - 1u) * 64u / step + 1u;
        ow = (static_cast<uint32_t>(ds_src_w[k - 1]) - 1u) * 64u / step + 1u;
      }
      n = Align16(Even(ow)) * Even(oh);
    }
    if (n == 0) continue;
    ds_layer_y[k].assign(n, 0);
    // Each chroma plane takes a quarter of the luma buffer, and the interleaved pair takes half.
    ds_layer_u[k].assign(n / 4, 0);
    ds_layer_v[k].assign(n / 4, 0);
    ds_uv[k].assign(n / 2, 0);
  }
  for (uint32_t i = 0; i < 6; ++i) {
    // Layers that RunPlanePass would not run get no buffers, and the test on the factor also keeps
    // the divisions below from dividing by zero.
    if (i >= control.us_layer_en || us_factor[i] <= 0) continue;
    const uint32_t step = static_cast<uint32_t>(us_factor[i]);
    const uint32_t oh = (static_cast<uint32_t>(us_src_h[i]) - 1u) * 64u / step + 1u;
    const uint32_t ow = (static_cast<uint32_t>(us_src_w[i]) - 1u) * 64u / step + 1u;
    const uint32_t n = Even(oh) * Align16(Even(ow));
    us_y[i].assign(n, 0);
    us_u[i].assign(n / 4, 0);
    us_v[i].assign(n / 4, 0);
    us_uv[i].assign(n / 2, 0);
  }
}

// Only the regions differ between the passes; the factors are shared, since chroma is scaled by
// the same ratio as luma.
PlaneTables qxsim_pyramid_q7::Tables(bool chroma) const {
  PlaneTables t;
  t.ds_factor = ds_factor;
  t.us_factor = us_factor;
  t.ds_roi_l = chroma ? ds_roi_l_uv : ds_roi_l;
  t.ds_roi_t = chroma ? ds_roi_t_uv : ds_roi_t;
  t.ds_src_w = chroma ? ds_src_w_uv : ds_src_w;
  t.ds_src_h = chroma ? ds_src_h_uv : ds_src_h;
  t.us_roi_l = chroma ? us_roi_l_uv : us_roi_l;
  t.us_roi_t = chroma ? us_roi_t_uv : us_roi_t;
  t.us_src_w = chroma ? us_src_w_uv : us_src_w;
  t.us_src_h = chroma ? us_src_h_uv : us_src_h;
  t.ds_layer_en = control_config.ds_layer_en;
  t.us_layer_en = control_config.us_layer_en;
  return t;
}

// Runs one plane from the given records alone, with no model object. RunPlanePass leaves layer 0
// empty, so a copy of the input is put there afterwards.
PlanePyramid qxsim_pyramid_q7::ProcessPlane(const uint8_t* plane, uint32_t width, uint32_t height,
                                            const qxsim_pym_ds_config_t& down_sample_config,
                                            const qxsim_pym_us_config_t& up_sample_config, uint32_t ds_layer_en,
                                            uint32_t us_layer_en) {
  PlanePyramid result =
      RunPlanePass(plane, width, height,
                   RecordTables(width, height, down_sample_config, up_sample_config, ds_layer_en, us_layer_en));
  PlaneLayer& layer0 = result.ds[0];
  layer0.samples.assign(plane, plane + static_cast<size_t>(width) * height);
  layer0.width = width;
  layer0.height = height;
  return result;
}

// Runs luma, then the two chroma planes, through the same plane pass. Each layer is copied into
// its padded buffer, and the chroma planes are interleaved at the end, once both exist and the
// luma pass has set the sizes.
void qxsim_pyramid_q7::process() {
  if (y_data32.empty()) return;  // no input yet: the outputs stay as they are
  const uint32_t w = control_config.src_w;
  const uint32_t h = control_config.src_h;
  for (int pass = 0; pass < 3; ++pass) {
    const std::vector<uint32_t>& input = pass == 0 ? y_data32 : pass == 1 ? u_data32 : v_data32;
    const uint32_t pw = pass == 0 ? w : w / 2;
    const uint32_t ph = pass == 0 ? h : h / 2;
    std::vector<uint8_t> plane(static_cast<size_t>(pw) * ph);
    // Inputs are held as 32-bit values and narrowed here. Samples missing from a short input stay
    // 0.
    for (size_t i = 0; i < plane.size() && i < input.size(); ++i) plane[i] = static_cast<uint8_t>(input[i]);
    PlanePyramid layers = RunPlanePass(plane.data(), pw, ph, Tables(pass != 0));
    // The plane may be moved only now, because the pass reads it through a plain pointer.
    layers.ds[0].samples = std::move(plane);
    layers.ds[0].width = pw;
    layers.ds[0].height = ph;
    auto& ds_buffers = pass == 0 ? ds_layer_y : pass == 1 ? ds_layer_u : ds_layer_v;
    auto& us_buffers = pass == 0 ? us_y : pass == 1 ? us_u : us_v;
    // Copies a tightly packed layer into a buffer with padded rows. Only the luma pass rounds to
    // even and records sizes; chroma layers keep the size the filter gave them and use an 8-sample
    // alignment where luma uses 16.
    auto copy = [pass](const PlaneLayer& layer, std::vector<uint8_t>& buffer, int32_t& out_h, int32_t& out_w) {
      uint32_t rows = layer.height;
      uint32_t n = layer.width;
      uint32_t pitch = 0;
      if (pass == 0) {
        rows = Even(rows);
        n = Even(n);
        out_h = static_cast<int32_t>(rows);
        out_w = static_cast<int32_t>(n);
        pitch = Align16(n);
      } else {
        pitch = Align8(n);
      }
      // Placed after the sizes are written, so an empty luma layer is reported with size 0.
      if (layer.height == 0 || layer.width == 0) return;
      // Rows of the produced plane are layer.width samples apart.
      for (uint32_t y = 0; y < rows; ++y) {
        // Stops at the first row that would run past the buffer; a layer with an empty buffer
        // therefore copies nothing. The last row needs room for its samples only, not for the
        // padding.
        if (static_cast<size_t>(y) * pitch + n > buffer.size()) break;
        std::copy_n(layer.samples.data() + static_cast<size_t>(y) * layer.width, n,
                    buffer.data() + static_cast<size_t>(y) * pitch);
      }
    };
    // Layer 0 is copied even if no filter produced a row, because maxk is then 0.
    for (uint32_t k = 0; k <= layers.maxk; ++k) {
      int32_t unused_h = 0;
      int32_t unused_w = 0;
      copy(layers.ds[k], ds_buffers[k], pass == 0 ? ds_out_h[k] : unused_h, pass == 0 ? ds_out_w[k] : unused_w);
    }
    for (uint32_t i = 0; i < 6; ++i) {
      int32_t unused_h = 0;
      int32_t unused_w = 0;
      copy(layers.us[i], us_buffers[i], pass == 0 ? us_out_h[i] : unused_h, pass == 0 ? us_out_w[i] : unused_w);
    }
  }
  for (uint32_t i = 0; i < 24 && i <= control_config.ds_layer_en; ++i) {
    if (ds_out_h[i] < 2 || ds_out_w[i] < 1 || ds_layer_u[i].empty() || ds_layer_v[i].empty()) continue;
    const size_t pitch = Align16(static_cast<uint32_t>(ds_out_w[i]));
    // Whole padded rows are interleaved, so the chroma rows keep the luma pitch. For a 320 x 180
    // layer the pitch is 320, and 90 * 160 = 14400 samples are taken from each plane.
    qxsim_ipu::InterleaveChroma(ds_layer_u[i], ds_layer_v[i], static_cast<size_t>(ds_out_h[i] / 2) * pitch / 2,
                                ds_uv[i]);
  }
  // The index equal to us_layer_en has no buffers, so the emptiness tests below pass over it.
  for (uint32_t i = 0; i < 6 && i <= control_config.us_layer_en; ++i) {
    if (us_out_h[i] < 2 || us_out_w[i] < 1 || us_u[i].empty() || us_v[i].empty()) continue;
    const size_t pitch = Align16(static_cast<uint32_t>(us_out_w[i]));
    qxsim_ipu::InterleaveChroma(us_u[i], us_v[i], static_cast<size_t>(us_out_h[i] / 2) * pitch / 2, us_uv[i]);
  }
}

}  // namespace qxsim_q7_ipu
