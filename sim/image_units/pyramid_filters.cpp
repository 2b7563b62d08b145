// The two-tap scaling filters of the first-generation pyramid units.
#include "sim/image_units/pyramid_filters.h"

namespace qxsim_ipu {

// Phase 64 makes the first Feed of a pass only lower the phase and return, so no blend happens
// before a row has a predecessor.
PyramidVerticalState StartVerticalState(int32_t factor) {
  PyramidVerticalState state;
  if (factor == 64) {
    state.w0 = 32;
    state.w1 = 32;
  }
  return state;
}

// The weights set here serve the next output row. With factor 32 the phase goes from 0 to 32, so
// the next row blends 32:32; another step gives 64, hence weights 64:0 after one input row is
// skipped.
void UpdateVerticalWeights(PyramidVerticalState& state, int32_t factor) {
  state.p += factor;
  if (factor == 64) {
    state.w0 = 32;
    state.w1 = 32;
  } else {
    state.w1 = state.p & 63;
    state.w0 = 64 - state.w1;
  }
}

// Starting s at 64 skips sample 0, so t[q - 1] is never read before the row.
void HorizontalDownPass(const uint8_t* t, size_t n, int32_t factor, std::vector<uint8_t>& out) {
  int32_t s = 64;
  int32_t a = 64;
  int32_t b = 0;
  if (factor == 64) a = b = 32;
  for (size_t q = 0; q < n; ++q) {
    if (s > 63) {
      s -= 64;
      continue;
    }
    out.push_back(PyramidBlend(a, t[q - 1], b, t[q]));
    s += factor;
    if (factor != 64) {
      b = s & 63;
      a = 64 - b;
    }
  }
}

// The factor must be positive, because the inner loop ends only when s passes 63. A factor of 32
// gives two outputs per sample pair, while a factor of 200 leaves s at 136 and skips the next two
// pairs.
void HorizontalUpPass(const uint8_t* t, size_t n, int32_t factor, std::vector<uint8_t>& out) {
  int32_t s = 0;
  int32_t a = 64;
  int32_t b = 0;
  if (factor == 64) a = b = 32;
  for (size_t m = 1; m < n; ++m) {
    if (s > 63) {
      s -= 64;
      continue;
    }
    if (factor == 64) {
      out.push_back(PyramidBlend(32, t[m - 1], 32, t[m]));
      continue;
    }
    do {
      out.push_back(PyramidBlend(a, t[m - 1], b, t[m]));
      s += factor;
      b = s & 63;
      a = 64 - b;
    } while (s <= 63);
    s -= 64;
  }
}

size_t PyramidOutputCount(size_t n, int32_t factor, bool up) {
  if (n < 2 || factor <= 0) return 0;
  if (factor == 64) return up ? n - 1 : n / 2;
  const uint64_t step = static_cast<uint64_t>(factor) + (up ? 0 : 64);
  const uint64_t span = static_cast<uint64_t>(n - 1) * 64;
  // Counts the positions j * step below (n - 1) * 64. For n = 5 and factor 32 down, step is 96 and
  // span 256, giving 3 outputs at 0, 96 and 192.
  return static_cast<size_t>((span + step - 1) / step);
}

std::vector<uint8_t> PyramidClosedForm(const uint8_t* x, size_t n, int32_t factor, bool up) {
  const size_t count = PyramidOutputCount(n, factor, up);
  std::vector<uint8_t> out(count);
  if (factor == 64) {
    for (size_t j = 0; j < count; ++j) {
      const size_t i = up ? j : 2 * j;
      // Equals PyramidBlend with weights 32 and 32.
      out[j] = static_cast<uint8_t>((x[i] + x[i + 1] + 1) >> 1);
    }
    return out;
  }
  const uint64_t step = static_cast<uint64_t>(factor) + (up ? 0 : 64);
  for (size_t j = 0; j < count; ++j) {
    const uint64_t position = j * step;
    const size_t i = position / 64;
    const int32_t b = static_cast<int32_t>(position % 64);
    // The count keeps i at n - 2 or less, so x[i + 1] stays inside the input.
    out[j] = PyramidBlend(64 - b, x[i], b, x[i + 1]);
  }
  return out;
}

PyramidLayerFilter::PyramidLayerFilter(int32_t factor, bool up, uint32_t roi_l, uint32_t src_w)
    : factor_(factor), up_(up), roi_l_(roi_l), state_(StartVerticalState(factor)), t_(src_w) {
  const size_t count = PyramidOutputCount(src_w, factor, up);
  out_.resize(count);
  // Factor 64 leaves both tables empty, and Horizontal must not read them then.
  if (factor != 64) {
    index_.resize(count);
    weight_.resize(count);
    const uint64_t step = static_cast<uint64_t>(factor) + (up ? 0 : 64);
    for (size_t j = 0; j < count; ++j) {
      index_[j] = static_cast<uint32_t>(j * step / 64);
      weight_[j] = static_cast<uint8_t>(j * step % 64);
    }
  }
}

// Both pointers already start at the region's left column. The weights sum to 64, so the largest
// value is (64 * 255 + 32) >> 6 = 255 and fits a byte.
void PyramidLayerFilter::BlendRows(const uint8_t* prev, const uint8_t* cur) {
  const uint32_t w0 = static_cast<uint32_t>(state_.w0);
  const uint32_t w1 = static_cast<uint32_t>(state_.w1);
  uint8_t* t = t_.data();
  const size_t n = t_.size();
  for (size_t x = 0; x < n; ++x) t[x] = static_cast<uint8_t>((w0 * prev[x] + w1 * cur[x] + 32) >> 6);
}

// Turns the blended row in t_ into out_, overwriting the previous output row; whoever receives it
// from Feed must copy it before the next one.
void PyramidLayerFilter::Horizontal() {
  const uint8_t* t = t_.data();
  uint8_t* out = out_.data();
  const size_t count = out_.size();
  if (factor_ == 64) {
    if (up_) {
      for (size_t j = 0; j < count; ++j) out[j] = static_cast<uint8_t>((t[j] + t[j + 1] + 1) >> 1);
    } else {
      for (size_t j = 0; j < count; ++j) out[j] = static_cast<uint8_t>((t[2 * j] + t[2 * j + 1] + 1) >> 1);
    }
    return;
  }
  const uint32_t* index = index_.data();
  const uint8_t* weight = weight_.data();
  for (size_t j = 0; j < count; ++j) {
    const uint32_t i = index[j];
    const uint32_t b = weight[j];
    out[j] = static_cast<uint8_t>(((64 - b) * t[i] + b * t[i + 1] + 32) >> 6);
  }
}

}  // namespace qxsim_ipu
