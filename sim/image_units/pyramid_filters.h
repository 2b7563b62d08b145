// The two-tap scaling filters of the first-generation pyramid units (6-bit fixed point): the
// streaming vertical and horizontal passes, their closed form, and the per-layer filter that both
// pyramid models run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxsim_ipu {

/// (w0·x + w1·y + 32) / 64 for non-negative weights summing to 64.
inline uint8_t PyramidBlend(int32_t w0, uint32_t x, int32_t w1, uint32_t y) {
  return static_cast<uint8_t>((static_cast<uint32_t>(w0) * x + static_cast<uint32_t>(w1) * y + 32) >> 6);
}

/// The vertical state of one layer during one plane pass: phase and weight pair.
struct PyramidVerticalState {
  int32_t p = 64;
  int32_t w0 = 64;
  int32_t w1 = 0;
};

/// The state at the start of a plane pass: phase 64, weights (64, 0), or (32, 32) for factor 64.
PyramidVerticalState StartVerticalState(int32_t factor);

/// The weight update after each output row: the phase advances by the factor.
void UpdateVerticalWeights(PyramidVerticalState& state, int32_t factor);

/// The streaming horizontal passes over t[0..n-1], as the unit walks a row; outputs appended.
void HorizontalDownPass(const uint8_t* t, size_t n, int32_t factor, std::vector<uint8_t>& out);
void HorizontalUpPass(const uint8_t* t, size_t n, int32_t factor, std::vector<uint8_t>& out);

/// The closed form of either direction over x[0..n-1]: output j blends x[i] and x[i+1] with
/// i = j·S/64 and weight (j·S) mod 64, S = factor + 64 for down-sampling and factor for
/// up-sampling; factor 64 takes pair means (pairs 0-1, 2-3, ... down; a sliding mean up).
std::vector<uint8_t> PyramidClosedForm(const uint8_t* x, size_t n, int32_t factor, bool up);

/// The number of outputs the filters make from n samples: ceil((n - 1)·64 / S), none for n < 2.
size_t PyramidOutputCount(size_t n, int32_t factor, bool up);

/// One layer of one plane pass: the vertical state, and the horizontal pass as a table of source
/// positions and weights worked out once for the region width.
class PyramidLayerFilter {
 public:
  /// factor > 0; the region columns are [roi_l, roi_l + src_w) of the rows it is fed.
  PyramidLayerFilter(int32_t factor, bool up, uint32_t roi_l, uint32_t src_w);

  /// Feeds one source row of the region (prev: the row before it). Calls emit(row, width) for
  /// every output row the row completes (at most one for down-sampling).
  template <typename Emit>
  void Feed(const uint8_t* prev, const uint8_t* cur, Emit&& emit) {
    for (;;) {
      if (state_.p > 63) {
        state_.p -= 64;
        return;
      }
      BlendRows(prev + roi_l_, cur + roi_l_);
      UpdateVerticalWeights(state_, factor_);
      Horizontal();
      emit(static_cast<const uint8_t*>(out_.data()), out_.size());
      if (!up_) return;
    }
  }

  size_t out_width() const { return out_.size(); }

 private:
  void BlendRows(const uint8_t* prev, const uint8_t* cur);
  void Horizontal();

  int32_t factor_;
  bool up_;
  uint32_t roi_l_;
  PyramidVerticalState state_;
  std::vector<uint8_t> t_;
  std::vector<uint8_t> out_;
  // General factors: output j blends t[index_[j]] and t[index_[j] + 1] with weight weight_[j].
  std::vector<uint32_t> index_;
  std::vector<uint8_t> weight_;
};

}  // namespace qxsim_ipu
