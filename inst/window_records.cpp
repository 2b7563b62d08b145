// Window record texts, candidates and stage sequences, and the window hash of Stencil2DInst.
#include "inst/window_records.h"

#include "common/report.h"

namespace qxdk {

namespace {

std::string Pair(int32_t h, int32_t w) { return std::to_string(h) + "x" + std::to_string(w); }

struct KernelPair {
  int32_t h;
  int32_t w;
  int32_t dim(int i) const { return i == 0 ? h : w; }
};

// Dimension d (0 height, 1 width) of the record's pairs.
int32_t& Input(WindowParams& p, int d) { return d == 0 ? p.input_h : p.input_w; }
int32_t& Output(WindowParams& p, int d) { return d == 0 ? p.output_h : p.output_w; }
int32_t& Kernel(WindowParams& p, int d) { return d == 0 ? p.kernel_h : p.kernel_w; }
int32_t& Stride(WindowParams& p, int d) { return d == 0 ? p.stride_h : p.stride_w; }
int32_t& BeginPadding(WindowParams& p, int d) { return d == 0 ? p.pad_top : p.pad_left; }

// Appends to `next` the candidates of dimension d of window `w` for every record of `current`.
void AppendCandidates(WindowParams w, int d, const std::vector<WindowParams>& current,
                      std::vector<WindowParams>& next) {
  const int32_t k = Kernel(w, d);
  const int32_t s = Stride(w, d);
  const int32_t p = BeginPadding(w, d);
  for (int32_t i = 0; i <= p + k; ++i) {
    for (const WindowParams& e : current) {
      WindowParams candidate = e;
      int32_t padding = p - i;
      int32_t output = Output(w, d);
      if (padding < 0) {
        output += 1;
        padding += s;
        if (padding < 0) continue;
      }
      if (padding > k / 2) continue;
      BeginPadding(candidate, d) = padding;
      Output(candidate, d) = output;
      Input(candidate, d) = Input(w, d) + i;
      Kernel(candidate, d) = k;
      Stride(candidate, d) = s;
      next.push_back(candidate);
    }
  }
}

}  // namespace

std::string PaddingToString(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  std::string text;
  const std::pair<const char*, int32_t> paddings[] = {
      {"top", top}, {"left", left}, {"bottom", bottom}, {"right", right}};
  for (const auto& [label, value] : paddings) {
    if (value == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(label) + "=" + std::to_string(value);
  }
  return text.empty() ? "no padding" : text;
}

std::string WindowParamsToString(const WindowParams& p) {
  return "input=" + Pair(p.input_h, p.input_w) + ", output=" + Pair(p.output_h, p.output_w) +
         ", kernel=" + Pair(p.kernel_h, p.kernel_w) + ", stride=" + Pair(p.stride_h, p.stride_w) +
         ", padding=" + PaddingToString(p.pad_top, p.pad_left, p.pad_bottom, p.pad_right);
}

std::vector<WindowParams> EnumerateWindowCandidates(const WindowParams& params) {
  std::vector<WindowParams> current(1);
  for (int d = 0; d < 2; ++d) {
    WindowParams w = params;
    const KernelPair kernel{w.kernel_h, w.kernel_w};
    const int i = d;
    QXDK_ASSERT(kernel.dim(i) >= 1);
    std::vector<WindowParams> next;
    AppendCandidates(w, d, current, next);
    if (Stride(w, d) == 1) {
      // The same window as a stride-2 window over an input with every element doubled.
      WindowParams doubled = w;
      Input(doubled, d) *= 2;
      BeginPadding(doubled, d) *= 2;
      Stride(doubled, d) = 2;
      Kernel(doubled, d) = Kernel(w, d) == 1 ? 2 : 2 * Kernel(w, d) - 1;
      AppendCandidates(doubled, d, current, next);
    }
    current = std::move(next);
  }
  return current;
}

std::vector<std::vector<int32_t>> EnumerateStageSequences(uint32_t count, const std::vector<int32_t>& values) {
  std::vector<std::vector<int32_t>> current(1);
  for (uint32_t step = 0; step < count; ++step) {
    std::vector<std::vector<int32_t>> next;
    for (int32_t v : values) {
      for (const auto& sequence : current) {
        next.push_back(sequence);
        next.back().push_back(v);
      }
    }
    if (count > 2) {
      std::erase_if(next, [](const std::vector<int32_t>& sequence) {
        for (size_t i = 0; i + 1 < sequence.size(); ++i) {
          if (sequence[i] < sequence[i + 1]) return true;
        }
        return false;
      });
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace qxdk
