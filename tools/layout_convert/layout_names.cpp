// Layout names: the layout an unambiguous part of a name designates, and the listing of the
// typical layouts with their blocks.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "common/report.h"
#include "tools/layout_convert/layout_convert.h"

namespace qxdk {

// Works out a layout's block, whose multiples the extents of a tensor must be, finds layouts by
// full or partial name, and lists the typical ones. LayoutBlock doubles the width when s2d_flag is
// 1 and multiplies dimension pe_dim by pe_count. ResolveLayoutName searches the runtime's table; a
// name it can't settle gets a printed list and a ToolExit with status 2.
T4<uint32_t> LayoutBlock(const qxrt_layout_info_t& layout) {
  T4<uint32_t> block(layout.block_n, layout.block_h, layout.block_w * (layout.s2d_flag == 1 ? 2 : 1), layout.block_c);
  if (layout.pe_count > 1) {
    if (layout.pe_dim > 3) ReportErrorAndExit("invalid PE dim index ", static_cast<char>(layout.pe_dim));
    block.dim(layout.pe_dim) *= layout.pe_count;
  }
  return block;
}

void PrintTypicalLayouts() {
  static const std::set<std::string> kTypical = {
      "NHWC_NATIVE", "NHCW_32C",  "NHCW_8W4C",    "NHCW_8W4C_S2D", "NHCW_16W16C", "NHCW_16W16C_S2D", "NCHW_8C",
      "NHWC_32W2C",  "NHWC_4W8C", "NHWC_2H16W8C", "NHWC_2H32W4C",  "NHWC_256W",   "NHWC_256C"};
  std::vector<std::pair<std::string, std::string>> rows;
  const qxrt_layout_info_t* table = LayoutTableRows();
  for (uint32_t i = 0; i < LAYOUT_NUM; ++i) {
    if (kTypical.count(table[i].name) != 0) rows.emplace_back(table[i].name, LayoutBlock(table[i]).ToShapeString());
  }
  // Sorting makes the listing independent of the table's order. The NV12 row is added afterwards
  // and so stays last.
  std::sort(rows.begin(), rows.end());
  rows.emplace_back("YUV (NV12, source only)", T4<uint32_t>(1, 2, 2, 3).ToShapeString());
  std::printf(
      "NOTE: layout={order}_{block}, the alignment size is only related to the block, some typical layouts "
      "are:\n");
  for (const auto& [name, block] : rows) std::printf("  %-25s %s\n", name.c_str(), block.c_str());
  std::fflush(stdout);
}

const qxrt_layout_info_t& ResolveLayoutName(const std::string& given) {
  std::string name = given;
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const qxrt_layout_info_t* table = LayoutTableRows();
  const qxrt_layout_info_t* exact = nullptr;
  std::vector<const qxrt_layout_info_t*> candidates;
  std::vector<const qxrt_layout_info_t*> suffixes;
  for (uint32_t i = 0; i < LAYOUT_NUM; ++i) {
    const std::string layout = table[i].name;
    // An empty name is found in every entry and so ends as ambiguous.
    if (layout.find(name) == std::string::npos) continue;
    candidates.push_back(&table[i]);
    if (layout.size() >= name.size() && layout.compare(layout.size() - name.size(), name.size(), name) == 0) {
      suffixes.push_back(&table[i]);
    }
    if (layout == name) {
      if (exact != nullptr) QXDK_INTERNAL_ERROR("multi matched?");
      exact = &table[i];
    }
  }
  // A full name wins over longer ones that contain it: NHCW_8W4C is also part of NHCW_8W4C_S2D.
  if (exact != nullptr) return *exact;
  if (candidates.empty()) {
    std::printf("No layout type named \"%s\", should be one of:\n", name.c_str());
    PrintTypicalLayouts();
    throw ToolExit{2};
  }
  // A part that ends exactly one name selects it, even if other names contain it elsewhere. A part
  // that ends none is refused, even with a single candidate.
  if (suffixes.size() == 1) return *suffixes[0];
  std::printf("Ambiguous layout name \"%s\", candidates are:\n", name.c_str());
  for (const qxrt_layout_info_t* c : candidates) std::printf("  %s\n", c->name);
  std::fflush(stdout);
  throw ToolExit{2};
}

}  // namespace qxdk
