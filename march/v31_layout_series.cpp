// The layout series of the second generation: from a series and an element bit size to a layout,
// from a layout back to its series, and the layout questions answered through them (the layout an
// Inst really uses, reorder costs and reorder legality).
#include <array>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Marks the layouts whose series depends on the march: 0 on "V31", 1 on the others.
constexpr uint8_t kSeriesByMarch = 100;
constexpr uint8_t kNoSeries = 255;

using Range = std::pair<uint32_t, uint32_t>;

struct SeriesRanges {
  uint8_t series;
  std::vector<Range> ranges;
};

// The layout-to-series table: each layout once, the first list that names it wins.
const std::array<uint8_t, LAYOUT_NUM>& LayoutSeriesTable() {
  static const std::array<uint8_t, LAYOUT_NUM> table = [] {
    const std::vector<SeriesRanges> lists = {
        {0,
         {{190, 190},
          {197, 197},
          {242, 242},
          {248, 251},
          {253, 256},
          {260, 268},
          {298, 300},
          {309, 311},
          {314, 321},
          {323, 323},
          {326, 326},
          {331, 332},
          {452, 452},
          {470, 471},
          {479, 481},
          {486, 488},
          {493, 495},
          {500, 502},
          {524, 526}}},
        {kSeriesByMarch,
         {{191, 193}, {198, 200}, {237, 241}, {243, 245}, {278, 279}, {295, 297}, {301, 302}, {324, 325}, {327, 330},
          {386, 386}, {388, 388}, {390, 390}, {401, 401}, {403, 403}, {405, 405}, {416, 416}, {418, 418}, {420, 420},
          {439, 439}, {441, 441}, {443, 443}, {505, 506}, {513, 513}, {515, 515}, {517, 517}}},
        {1, {{194, 195}, {201, 202}, {246, 247}, {322, 322}, {333, 334}, {336, 337}, {342, 344}, {351, 353}, {360, 361},
             {368, 370}, {374, 376}, {387, 387}, {389, 389}, {391, 391}, {402, 402}, {404, 404}, {406, 406}, {417, 417},
             {419, 419}, {421, 421}, {428, 429}, {440, 440}, {442, 442}, {444, 444}, {448, 448}, {450, 450}, {453, 453},
             {456, 456}, {459, 459}, {462, 462}, {465, 465}, {467, 467}, {472, 472}, {475, 475}, {482, 482}, {489, 489},
             {496, 496}, {503, 503}, {514, 514}, {516, 516}, {518, 518}, {527, 527}}},
        {2, {{196, 196}, {203, 203}, {252, 252}, {257, 257}, {335, 335}, {338, 338}, {345, 347}, {354, 356},
             {362, 364}, {371, 373}, {377, 379}, {392, 394}, {407, 409}, {422, 424}, {430, 432}, {445, 447},
             {449, 449}, {451, 451}, {454, 454}, {457, 457}, {460, 460}, {463, 463}, {466, 466}, {468, 468},
             {473, 473}, {476, 476}, {483, 483}, {490, 490}, {497, 497}, {504, 504}, {519, 521}, {528, 528}}},
        {3, {{13, 13},   {136, 136}, {189, 189}, {209, 214}, {230, 232}, {259, 259}, {269, 274}, {280, 281}, {291, 294},
             {357, 359}, {365, 367}, {380, 380}, {382, 382}, {384, 384}, {395, 395}, {397, 397}, {399, 399}, {410, 410},
             {412, 412}, {414, 414}, {425, 427}, {433, 433}, {435, 435}, {437, 437}, {455, 455}, {458, 458}, {464, 464},
             {477, 477}, {484, 484}, {491, 491}, {498, 498}, {507, 507}, {509, 509}, {511, 511}, {522, 522}}},
        {4, {{24, 24},   {185, 186}, {204, 208}, {275, 277}, {282, 290}, {303, 308}, {312, 313}, {339, 341},
             {348, 350}, {381, 381}, {383, 383}, {385, 385}, {396, 396}, {398, 398}, {400, 400}, {411, 411},
             {413, 413}, {415, 415}, {434, 434}, {436, 436}, {438, 438}, {461, 461}, {469, 469}, {474, 474},
             {478, 478}, {485, 485}, {492, 492}, {499, 499}, {508, 508}, {510, 510}, {512, 512}, {523, 523}}},
        {5, {{62, 62}, {72, 72}}},
        {6, {{28, 28}, {225, 228}, {258, 258}, {529, 530}}},
        {7, {{219, 219}}},
        {8, {{220, 220}}},
        {9, {{221, 221}}},
        {10, {{222, 222}}},
        {11, {{223, 223}}},
        {12, {{224, 224}}},
        {13, {{229, 229}}},
    };
    std::array<uint8_t, LAYOUT_NUM> t;
    t.fill(kNoSeries);
    for (const SeriesRanges& list : lists) {
      for (const Range& r : list.ranges) {
        for (uint32_t layout = r.first; layout <= r.second; ++layout) {
          if (t[layout] == kNoSeries) t[layout] = list.series;
        }
      }
    }
    return t;
  }();
  return table;
}

// Columns 4, 8, 16 and 32 bits of one row of the series-to-layout table.
using BitColumns = std::array<uint32_t, 4>;
constexpr uint32_t kNone = LAYOUT_NUM;

BitColumns SeriesRow(uint32_t march, uint32_t series) {
  const bool v31 = march == kMarchV31;
  const bool v3e = march == kMarchV3E;
  switch (series) {
    case V31Config::L_2H_16W_8C:
      return v3e ? BitColumns{248, 249, 250, 251} : BitColumns{190, 191, 192, 193};
    case V31Config::L_2H_32W_4C:
      return v31 ? BitColumns{194, 195, 336, 337} : BitColumns{191, 192, 193, 450};
    case V31Config::L_2H_2W_64C:
      return v31 ? BitColumns{kNone, 196, 252, 338} : BitColumns{kNone, 252, 338, 451};
    case V31Config::L_ALL_C:
      return v3e ? BitColumns{kNone, 213, 214, 136} : BitColumns{kNone, 212, 213, 214};
    case V31Config::L_ALL_W:
      return v3e ? BitColumns{kNone, 205, 24, 185} : BitColumns{kNone, 204, 205, 24};
    case V31Config::L_8W_8C:
      return v31 ? BitColumns{kNone, kNone, kNone, 72} : BitColumns{kNone, kNone, kNone, 62};
    case V31Config::L_128W_2C:
      return v3e ? BitColumns{kNone, 226, 28, kNone} : BitColumns{kNone, 225, 226, kNone};
    case V31Config::L_16N_8C:
      return {219, 219, kNone, kNone};
    case V31Config::L_32N_4C:
      return {220, 220, kNone, kNone};
    case V31Config::L_4G_8N_4C:
      return {221, 221, kNone, kNone};
    case V31Config::L_2G_16N_4C:
      return {222, 222, kNone, kNone};
    case V31Config::L_4G_8N:
      return {kNone, 223, kNone, kNone};
    case V31Config::L_8G_4N:
      return {kNone, 224, kNone, kNone};
    case V31Config::L_32N_8C:
      return {229, 229, kNone, kNone};
    default:
      QXDK_UNREACHABLE("invalid layout series");
  }
}

uint32_t ElementBits(uint32_t element_type) {
  static constexpr std::array<uint32_t, 18> kBits = {0, 8, 16, 32, 64, 32, 64, 8, 16, 32, 64, 1, 2, 4, 1, 2, 4, 8};
  return element_type < kBits.size() ? kBits[element_type] : 0;
}

uint32_t Ceil(uint32_t x, uint32_t k) { return AlignCeil<uint32_t>(x, k) / k; }

}  // namespace

uint32_t V31Config::GetLayoutBySeries(uint32_t series, uint32_t bit_size) const {
  uint32_t column = 0;
  switch (bit_size) {
    case 4:
      column = 0;
      break;
    case 8:
      column = 1;
      break;
    case 16:
      column = 2;
      break;
    case 32:
      column = 3;
      break;
    default:
      QXDK_INTERNAL_ERROR("invalid bit size ", bit_size);
  }
  return SeriesRow(march, series)[column];
}

bool V31Config::HasFeatureLayoutSeries(uint32_t layout) const {
  return layout < LAYOUT_NUM && LayoutSeriesTable()[layout] != kNoSeries;
}

uint32_t V31Config::GetFeatureLayoutSeries(uint32_t layout) const {
  const uint8_t series = layout < LAYOUT_NUM ? LayoutSeriesTable()[layout] : kNoSeries;
  if (series == kNoSeries) QXDK_INTERNAL_ERROR("unknown layout series");
  if (series == kSeriesByMarch) return march == kMarchV31 ? L_2H_16W_8C : L_2H_32W_4C;
  return series;
}

uint32_t V31Config::GetLayoutBySeriesAndElementType(uint32_t series, uint32_t element_type, uint32_t order_type) const {
  const uint32_t layout = GetLayoutBySeries(series, ElementBits(element_type));
  return FindLayoutWithOrder(layout, order_type, /*required=*/true);
}

uint32_t V31Config::GetActualLayout(const Inst& inst, uint32_t layout) const {
  // Only convolutions read their tensors in another order than the one chosen: the CNHW variant.
  if (inst.GetType() == CONV) {
    for (uint32_t candidate : FindEquivalentLayouts(layout)) {
      if (GetLayoutOrderType(candidate) == 6) return candidate;
    }
  }
  return layout;
}

uint32_t V31Config::GetActualLayoutForTensor(const Inst& inst, uint32_t layout, const Tensor& tensor) const {
  if (inst.GetType() == ROI_ALIGN) {
    if (!inst.inputs.empty() && inst.inputs.back().get() == &tensor) return layout;
    for (uint32_t candidate : FindEquivalentLayouts(layout)) {
      const qxrt_layout_info_t* info = nullptr;
      qxrtInternalGetLayoutInfo(&info, candidate);
      if (info != nullptr && info->order_type == 1) return candidate;
    }
    return layout;
  }
  return GetActualLayout(inst, layout);
}

void V31Config::AddBoundaryTensorLayout(const Tensor& tensor, std::set<uint32_t>* candidates) const {
  if (tensor.attributes->on_accelerator) {
    candidates->insert(GetLayoutBySeriesAndElementType(L_ALL_C, tensor.attributes->element_type, 0));
  } else {
    candidates->insert(LAYOUT_NHWC_NATIVE);
  }
}

TensorLayoutMap V31Config::GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                               const std::vector<std::shared_ptr<Inst>>& insts) const {
  return GetV31CandidateLayouts(*this, inst, insts);
}

ReorderCostCallback V31Config::QueryReorderMap(uint32_t from_layout, uint32_t to_layout,
                                               uint32_t element_bit_size) const {
  const uint32_t a = GetFeatureLayoutSeries(from_layout);
  const uint32_t b = GetFeatureLayoutSeries(to_layout);
  const auto either = [a, b](uint32_t s) { return a == s || b == s; };
  const uint32_t bits = element_bit_size;
  const auto two_row = [bits](const T4<uint32_t>& e) -> uint64_t {
    const uint32_t per = 64 / bits;
    return Ceil(e.c, per) * (Ceil(e.h, 2) * Ceil(e.w, 32) * 2) + 36;
  };
  if (either(L_2H_32W_4C)) return two_row;
  if (either(L_ALL_W) || either(L_128W_2C)) {
    const bool two_channel = either(L_128W_2C);
    return [bits, two_channel](const T4<uint32_t>& e) -> uint64_t {
      const uint32_t d = two_channel ? 2 * bits : bits;
      const uint32_t c = two_channel ? Ceil(e.c, 2) : e.c;
      switch (d) {
        case 8:
          return Ceil(c, 8) * (Ceil(e.h, 2) * Ceil(e.w, 128) * 24) + 36;
        case 16:
          return Ceil(c, 4) * (Ceil(e.h, 2) * Ceil(e.w, 128)) * 16 + 36;
        case 32:
          return Ceil(e.h, 2) * Ceil(e.w, 64) * Ceil(c - 1, 2) + 40;
        default:
          ReportErrorAndExit("not support bitwidth");
      }
    };
  }
  if (either(L_ALL_C)) {
    return [bits](const T4<uint32_t>& e) -> uint64_t {
      const uint32_t per = 64 / bits;
      return Ceil(Ceil(e.c, per), 16) * (e.h * 32 * Ceil(e.w, 16)) + 36;
    };
  }
  if (either(L_2H_2W_64C)) return two_row;
  ReportErrorAndExit("not support reorder pair");
}

bool V31Config::IsLegalReorder(const Inst& reorder) const {
  QXDK_ASSERT(reorder.GetType() == REORDER);
  if (reorder.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const uint32_t from = GetFeatureLayoutSeries(reorder.inputs[0]->GetLayout());
  const uint32_t to = GetFeatureLayoutSeries(reorder.outputs.at(0)->GetLayout());
  if (from == to) FailAssertion("from_series != to_series", QXDK_SOURCE_ID, __LINE__);
  return from == L_2H_16W_8C || to == L_2H_16W_8C;
}

}  // namespace qxdk
