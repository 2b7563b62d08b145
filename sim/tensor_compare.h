// Tensor comparison of a simulated ("bad") tensor with a reference ("good") tensor of any two
// comparable element types: the entry CompareTensors, the element comparison with its difference
// report, the floating-point against integer comparison over estimated per-channel shifts, and the
// helpers they share (view rows of the mismatch maps, box-score order).
//
// Every comparer takes (bad elements, good elements, bad count, good count, bad dims, good dims,
// bad region, good region, output kind, abort_at_first_difference, report_flags) and returns the
// number of differing elements, 0 when the compared regions agree. A region whose size has a zero
// element stands for the whole tensor. Argument faults are internal errors and end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// Element types whose values are held one per byte: int4 as a sign-extended byte, uint4 in the
/// low four bits. They need types of their own because int8 and uint8 share their storage.
struct Int4Element {};
struct Uint4Element {};

/// What the comparison needs to know of an element type: how it is stored, whether it is floating
/// point, its signedness and width, and the range a quantised value is saturated to.
template <typename E>
struct ElementTraits {
  static_assert(std::is_arithmetic_v<E>, "not a comparable element type");
  using Storage = E;
  static constexpr bool kFloating = std::is_floating_point_v<E>;
  static constexpr bool kSigned = std::is_signed_v<E>;
  static constexpr int kBits = 8 * sizeof(E);
};
template <>
struct ElementTraits<Int4Element> {
  using Storage = int8_t;
  static constexpr bool kFloating = false;
  static constexpr bool kSigned = true;
  static constexpr int kBits = 4;
};
template <>
struct ElementTraits<Uint4Element> {
  using Storage = uint8_t;
  static constexpr bool kFloating = false;
  static constexpr bool kSigned = false;
  static constexpr int kBits = 4;
};
template <typename E>
using ElementStorage = typename ElementTraits<E>::Storage;

/// Output kinds that change how a comparison runs.
inline constexpr int kOutputByDetectionPostProcess = 2;
inline constexpr int kOutputByRcnnPostProcess = 3;
inline constexpr int kOutputByDetectionPostProcessStableSort = 4;
inline constexpr int kOutputByAuxDppStableSort = 6;
inline constexpr int kOutputByRle = 11;

/// Bit values of `report_flags`: any non-zero word writes the report; 1 adds the front view, 2 the
/// side view.
inline constexpr int kReportFrontView = 1;
inline constexpr int kReportSideView = 2;
inline constexpr int kReportAll = 7;

/// One power-of-two shift per channel of the floating-point tensor: the ratio of the summed integer
/// magnitudes to the summed floating-point magnitudes of each channel of the regions, as the nearest
/// integer to its base-2 logarithm (low 8 bits). Channels outside the floating-point region hold 0;
/// a channel whose ratio cannot be formed holds 31.
template <typename T, typename F>
std::vector<int8_t> EstimateChannelShifts(const ElementStorage<T>* ints, const F* floats, uint64_t int_count,
                                          uint64_t float_count, T4<uint32_t> int_dims, T4<uint32_t> float_dims,
                                          Roi int_roi, Roi float_roi);

/// floor(value x 2^shift of its channel) in single precision for every element of the region,
/// saturated to T's range (NaN as +inf); elements outside the region are 0.
template <typename T>
std::vector<ElementStorage<T>> QuantizeByChannelShifts(const float* values, uint64_t count, T4<uint32_t> dims,
                                                       const int8_t* shifts, size_t shift_count, Roi roi);

/// What PrintViewRows frames: the elements one map character stands for (its h is the row step),
/// the stream, and the two normalised regions of the comparison.
struct ViewRowsContext {
  T4<uint32_t> pixel_block;
  std::ostream* out = nullptr;
  Roi bad_roi;
  Roi good_roi;
};

/// Writes the body of one mismatch map: a frame line, one row per group of `pixel_block.h` rows of
/// the regions between the two regions' h ranges, and the frame line again.
void PrintViewRows(const ViewRowsContext& context, const std::vector<std::string>& rows, uint32_t width);

/// True when the scores (low byte, signed, of channel 4) of boxes 1 to `box_count` at w = 1.. of
/// batch `n` never rise; true for no boxes.
bool AreBoxScoresSorted(const int16_t* data, uint64_t element_count, uint32_t n, T4<uint32_t> dims, uint64_t box_count);

/// The element comparison of two tensors of the same kind (both integer or both floating point),
/// with the difference report on the error stream when `report_flags` is not 0. For the run-length
/// kind both tensors are compared as flat lists; for an int16 bad tensor of a box-list kind whose
/// bad region has 5 channels, as box lists.
template <typename Bad, typename Good>
int CompareTensorData(const ElementStorage<Bad>* bad, const ElementStorage<Good>* good, uint64_t bad_count,
                      uint64_t good_count, T4<uint32_t> bad_dims, T4<uint32_t> good_dims, Roi bad_roi, Roi good_roi,
                      int output_kind, bool abort_at_first_difference, int report_flags);

/// A floating-point bad tensor against an integer good tensor: the bad tensor is quantised with
/// shifts estimated from both, then compared with CompareTensorData.
template <typename F, typename T>
int CompareFloatWithInt(const F* bad, const ElementStorage<T>* good, uint64_t bad_count, uint64_t good_count,
                        T4<uint32_t> bad_dims, T4<uint32_t> good_dims, Roi bad_roi, Roi good_roi, int output_kind,
                        bool abort_at_first_difference, int report_flags);

/// An integer bad tensor against a floating-point good tensor: the good tensor is quantised.
template <typename T, typename F>
int CompareIntWithFloat(const ElementStorage<T>* bad, const F* good, uint64_t bad_count, uint64_t good_count,
                        T4<uint32_t> bad_dims, T4<uint32_t> good_dims, Roi bad_roi, Roi good_roi, int output_kind,
                        bool abort_at_first_difference, int report_flags);

/// The comparison entry: checks both byte buffers against their element types and dims, selects
/// the comparer of the pair of runtime element-type codes and returns its count (report on, no
/// stop at the first difference).
int CompareTensors(const std::vector<uint8_t>& bad, const std::vector<uint8_t>& good, uint32_t bad_type,
                   uint32_t good_type, T4<uint32_t> bad_dims, T4<uint32_t> good_dims, Roi bad_roi, Roi good_roi,
                   int output_kind);

/// The bytes one element of a comparable runtime element type occupies in a buffer (one for the
/// 4-bit types); 0 for a code that is not comparable.
size_t ComparableElementSize(uint32_t element_type);

}  // namespace qxdk
