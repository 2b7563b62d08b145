// Block shapes, order types, direction orders, order variants, block equality, block steps and
// byte strides from the layout table.
#include "common/layout_helpers.h"

#include <array>
#include <map>
#include <string>

#include "common/report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Innermost to outermost direction per order type: the order's letters read backwards.
constexpr std::array<std::array<int32_t, 4>, 15> kDimPermutations = {{
    {3, 2, 1, 0},  // 0 NHWC
    {2, 3, 1, 0},  // 1 NHCW
    {2, 1, 3, 0},  // 2 NCHW
    {1, 2, 3, 0},  // 3 NCWH
    {2, 0, 3, 1},  // 4 HCNW
    {1, 3, 2, 0},  // 5 NWCH
    {2, 1, 0, 3},  // 6 CNHW
    {3, 2, 0, 1},  // 7 HNWC
    {3, 0, 1, 2},  // 8 WHNC
    {3, 1, 2, 0},  // 9 NWHC
    {2, 3, 0, 1},  // 10 HNCW
    {3, 1, 0, 2},  // 11 WNHC
    {1, 3, 0, 2},  // 12 WNCH
    {1, 2, 0, 3},  // 13 CNWH
    {3, 0, 2, 1},  // 14 HWNC
}};

}  // namespace

namespace {

// A row spreading its PE copies along an axis out of range has no shape with them.
bool HasValidPeDim(const qxrt_layout_info_t& info) { return info.pe_count < 2 || info.pe_dim <= 3; }

// A row's block shape, with its PE copies unless `without_pe`; the PE axis must be valid.
T4<uint32_t> BlockShapeOf(const qxrt_layout_info_t& info, bool without_pe) {
  T4<uint32_t> shape(info.block_n, info.block_h, info.block_w, info.block_c);
  if (info.s2d_flag == 1) shape.w *= 2;
  if (info.pe_count >= 2 && !without_pe) shape.dim(info.pe_dim) *= info.pe_count;
  return shape;
}

// The block shapes of every layout with and without its PE copies, worked out once from the fixed
// table: the tile searches ask for them millions of times. A row whose PE axis is out of range
// keeps no shape, so that asking for it still reports the fault.
struct KnownBlockShapes {
  std::array<T4<uint32_t>, 2 * LAYOUT_NUM> shapes;
  std::array<bool, LAYOUT_NUM> known;
};

const KnownBlockShapes& BlockShapes() {
  static const KnownBlockShapes table = [] {
    KnownBlockShapes t{};
    for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
      const qxrt_layout_info_t* info = nullptr;
      if (qxrtInternalGetLayoutInfo(&info, layout) != qxrtSuccess || !HasValidPeDim(*info)) continue;
      t.shapes[2 * layout + 1] = BlockShapeOf(*info, true);
      t.shapes[2 * layout] = BlockShapeOf(*info, false);
      t.known[layout] = true;
    }
    return t;
  }();
  return table;
}

}  // namespace

T4<uint32_t> GetLayoutBlockShape(uint32_t layout, bool without_pe) {
  if (layout < LAYOUT_NUM) {
    const KnownBlockShapes& table = BlockShapes();
    if (table.known[layout]) return table.shapes[2 * layout + (without_pe ? 1 : 0)];
  }
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  if (!without_pe && !HasValidPeDim(*info)) {
    ReportErrorAndExit("invalid PE dim index ", static_cast<uint32_t>(info->pe_dim));
  }
  return BlockShapeOf(*info, without_pe);
}

uint32_t GetLayoutOrderType(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return info->order_type;
}

std::array<int32_t, 4> GetLayoutDimOrder(uint32_t layout) {
  return OrderTypeToDimPermutation(GetLayoutOrderType(layout));
}

uint32_t FindLayoutWithOrder(uint32_t layout, uint32_t order_type, bool required) {
  if (GetLayoutOrderType(layout) == order_type) return layout;
  const qxrt_layout_info_t* rows = LayoutTableRows();
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    if (rows[id].order_type == order_type && IsSameLayoutBlock(id, layout)) return id;
  }
  if (required) QXDK_INTERNAL_ERROR("no this order variant");
  return LAYOUT_NUM;
}

bool IsSameLayoutBlock(uint32_t a, uint32_t b) {
  const qxrt_layout_info_t* lhs = nullptr;
  const qxrt_layout_info_t* rhs = nullptr;
  // Two separate tests, so that the reported line tells which of the two ids was wrong.
  const int32_t status_a = qxrtInternalGetLayoutInfo(&lhs, a);
  if (status_a != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status_a), QXDK_SOURCE_ID, __LINE__);
  const int32_t status_b = qxrtInternalGetLayoutInfo(&rhs, b);
  if (status_b != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status_b), QXDK_SOURCE_ID, __LINE__);
  return lhs->block_n == rhs->block_n && lhs->block_h == rhs->block_h && lhs->block_w == rhs->block_w &&
         lhs->block_c == rhs->block_c && lhs->s2d_factor == rhs->s2d_factor && lhs->s2d_flag == rhs->s2d_flag &&
         lhs->pe_count == rhs->pe_count && lhs->pe_dim == rhs->pe_dim && lhs->zigzag_dim[0] == rhs->zigzag_dim[0] &&
         lhs->zigzag_dim[1] == rhs->zigzag_dim[1];
}

std::array<int32_t, 4> OrderTypeToDimPermutation(uint32_t order_type) {
  if (order_type >= kDimPermutations.size()) QXDK_UNREACHABLE(nullptr);
  return kDimPermutations[order_type];
}

uint32_t DimPermutationToOrderType(const std::array<int32_t, 4>& permutation) {
  for (uint32_t order_type = 0; order_type < kDimPermutations.size(); ++order_type) {
    if (kDimPermutations[order_type] == permutation) return order_type;
  }
  std::string message = "The order ";
  for (auto it = permutation.rbegin(); it != permutation.rend(); ++it) message += std::to_string(*it);
  QXDK_NOT_IMPLEMENTED(message.c_str());
}

uint32_t ApplyFakeSwapToOrderType(uint32_t order_type, int32_t view_mode) {
  // Each exchange is its own inverse: a mode applied twice gives back the order type.
  const std::map<int32_t, std::array<int32_t, 4>> exchanges = {
      {1, {0, 3, 2, 1}}, {2, {0, 2, 1, 3}}, {3, {0, 1, 3, 2}}, {4, {1, 0, 2, 3}}, {5, {2, 1, 0, 3}}, {6, {3, 1, 2, 0}},
  };
  const std::array<int32_t, 4>& exchange = exchanges.at(view_mode);
  const std::array<int32_t, 4> p = OrderTypeToDimPermutation(order_type);
  return DimPermutationToOrderType({exchange[static_cast<size_t>(p[0])], exchange[static_cast<size_t>(p[1])],
                                    exchange[static_cast<size_t>(p[2])], exchange[static_cast<size_t>(p[3])]});
}

T4<uint32_t> ComputeLayoutSteps(uint32_t order_type, const T4<uint32_t>& block_dim, const T4<uint32_t>& aligned_dim,
                                bool verify) {
  if (verify) QXDK_ASSERT(aligned_dim.IsAligned(block_dim));
  if (order_type >= kDimPermutations.size()) ReportErrorAndExit("unrecognized layout order type ", order_type);
  QXDK_CHECK(block_dim.n != 0 && block_dim.h != 0 && block_dim.w != 0 && block_dim.c != 0, "layout block ",
             block_dim.ToShapeString(), " has a 0 element");
  const std::array<int32_t, 4>& order = kDimPermutations[order_type];
  // Formed in 64 bits (multiplication first) so that an intermediate product past 32 bits neither
  // wraps nor goes unnoticed; each step must still fit its 32-bit element.
  std::array<uint64_t, 4> steps{};
  steps[order[0]] = 1;
  for (size_t k = 1; k < 4; ++k) {
    const auto faster = static_cast<uint32_t>(order[k - 1]);
    steps[order[k]] = steps[faster] * aligned_dim.dim(faster) / block_dim.dim(faster);
  }
  return T4<uint32_t>::FromUint64(steps[0], steps[1], steps[2], steps[3]);
}

T4<uint32_t> GetLayoutByteStrides(uint32_t order_type, const T4<uint32_t>& block_dim, const T4<uint32_t>& aligned_dim,
                                  uint32_t element_bit_size) {
  QXDK_ASSERT(aligned_dim.IsAligned(block_dim));
  QXDK_ASSERT(((block_dim.reduceMultiply() * element_bit_size) % 8U) == 0);
  const T4<uint32_t> steps = ComputeLayoutSteps(order_type, block_dim, aligned_dim, true);
  const uint64_t block_bytes = static_cast<uint64_t>(element_bit_size) * block_dim.reduceMultiply() / 8;
  return T4<uint32_t>::FromUint64(steps.n * block_bytes, steps.h * block_bytes, steps.w * block_bytes,
                                  steps.c * block_bytes);
}

}  // namespace qxdk
