// The rows of a tensor's SRAM range that one Inst touches, when the range is a ring buffer and
// the window may wrap past its end; and the pairs of Insts that code generation must keep in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// A contiguous run of rows, both ends included.
using SramSpan = std::pair<SramPosition, SramPosition>;

/// Position order: (PE, slice, row, byte), the first three unsigned.
bool SramPositionLess(const SramPosition& a, const SramPosition& b);

/// The first coordinate of the Inst's SRAM region of `tensor`, aligned down to the layout block.
T4<uint32_t> GetTensorFirstCoord(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// The rows of `tensor`'s range that the Inst touches: none, one span, or two when the window
/// wraps past the range's end (the tail first, then the head).
std::vector<SramSpan> GetTensorSramSpans(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// Whether GetTensorSramSpans gives `tensor` any span: the tensor lives in SRAM and the Inst
/// touches some of its region. Answered without walking to the window's first and last rows.
bool TouchesTensorSramRows(const Inst& inst, const Tensor& tensor);

/// Whether the rows of `tensor` the Inst touches, from its first to its last, are more than the
/// tensor's range holds, so that the window comes round onto its own first rows (false for a
/// tensor outside SRAM or not touched). An input counts up to the end of its region, not up to
/// the alignment the Inst reads it with.
bool IsTensorSramWindowLongerThanRange(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// Whether every SRAM window the Insts of `insts` touch wraps round its tensor's range at most
/// once and never onto its own first rows. A tile spread over several images or channel planes
/// of a ring buffer (a view or a layout that puts N or C in front of H) walks more rows than its
/// ring holds: its later planes overwrite its earlier ones, so a tiling that makes one cannot run.
bool WindowsFitTheirRings(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

/// The first and last rows of the windows of a list of Insts, by Inst and tensor, as
/// WindowsFitTheirRings walked them.
class KnownSramWindows {
 public:
  struct Window {
    const Inst* inst;
    const Tensor* tensor;
    SramPosition first;
    int32_t first_wraps;
    SramPosition last;
    int32_t last_wraps;
  };
  /// The window of `tensor` in `inst`, or null.
  const Window* Find(const Inst* inst, const Tensor* tensor) const;
  void Keep(const Window& window);
  /// Room for `count` more windows.
  void Reserve(size_t count);

 private:
  // In the order they were kept: the Insts of the list, each with its operands.
  std::vector<Window> windows_;
  // The scheduling of the list asks for the windows of its Insts in their order: a question is
  // first looked for from the first window of the Inst of the last answer on, a few windows far.
  mutable size_t next_ = 0;
  // The other questions (the pieces a long transfer is cut into, an operand a window skipped) are
  // answered from the windows' places by Inst and tensor (an order of addresses, that only
  // finds them), made at the first of them.
  mutable std::vector<uint32_t> by_key_;
  mutable bool sorted_ = false;
  mutable bool asked_ = false;
};

/// WindowsFitTheirRings, keeping in `known` the window of every operand it walked.
bool WindowsFitTheirRings(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                          KnownSramWindows& known);

/// While one lives, GetTensorSramSpans on its thread makes the spans of a window that `known`
/// holds from its first and last rows instead of walking them again. For a caller that schedules
/// the very Insts, unchanged and alive, whose windows WindowsFitTheirRings kept. Scopes nest; the
/// innermost one answers.
class KnownSramWindowsScope {
 public:
  explicit KnownSramWindowsScope(const KnownSramWindows* known);
  ~KnownSramWindowsScope();
  KnownSramWindowsScope(const KnownSramWindowsScope&) = delete;
  KnownSramWindowsScope& operator=(const KnownSramWindowsScope&) = delete;

 private:
  const KnownSramWindows* outer_;
};

/// While one lives, GetTensorSramSpans on its thread answers a question it answered before (the
/// same Inst and tensor) from that answer instead of inferring the regions again. For a caller that
/// asks about one Inst several times (its accesses, then the slots the march marks) while nothing
/// changes the Inst or its tensors. Scopes nest; the innermost one answers.
class SramSpanMemo {
 public:
  SramSpanMemo();
  ~SramSpanMemo();
  SramSpanMemo(const SramSpanMemo&) = delete;
  SramSpanMemo& operator=(const SramSpanMemo&) = delete;

  struct Entry {
    const Inst* inst;
    const Tensor* tensor;
    std::vector<SramSpan> spans;
  };
  std::vector<Entry> entries;

 private:
  SramSpanMemo* outer_;
};

/// One SRAM range per span of GetTensorSramSpans.
std::vector<SramRange> GetTensorSramRanges(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

/// `tensor`'s circular range cut down to the slice groups the Inst touches; any other range as it is.
SramRange GetTouchedSramRange(const MarchConfig& march, const Inst& inst, const Tensor& tensor);

// ---- The same, from positions and spans already found ----
/// The spans of a window from its first to its last row, each with the number of times the walk
/// to it wrapped around `range`.
std::vector<SramSpan> SpansOfWindow(const MarchConfig& march, const SramRange& range, const SramPosition& first,
                                    int32_t first_wraps, const SramPosition& last, int32_t last_wraps);
/// The rows a window from `first` to `last` (both included) walks through `range`, each end with the
/// number of times the walk to it wrapped around the range; more than the range's size when the
/// window comes round onto its own first rows.
int64_t RowsOfWindow(const SramRange& range, const SramPosition& first, int32_t first_wraps, const SramPosition& last,
                     int32_t last_wraps);
/// One range of `whole`'s geometry per span.
std::vector<SramRange> RangesOfSpans(const MarchConfig& march, const SramRange& whole,
                                     const std::vector<SramSpan>& spans);
/// `range` cut down to the slice groups from the first to the last row of `spans`.
SramRange NarrowRangeToSpans(const MarchConfig& march, SramRange range, const std::vector<SramSpan>& spans);

/// Pairs (earlier position, later position) of Insts of `insts` that must stay in that order:
/// the writer of a special-region tensor with the last later reader on its core, and the links
/// of the detection post-process chain and, on the first generation, of the filter chain.
std::map<size_t, size_t> CollectOrderingPairs(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                              bool special_regions);

}  // namespace qxdk
