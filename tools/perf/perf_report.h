// The report files of one analysed model: the result object as indented JSON and a self-contained
// page that shows its summary.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qxdk {

/// The page the summary is shown on (tools/perf/report_page.html): a self-contained application
/// that shows the headline figures, the segment latencies and interval series as charts, the layer
/// table and timeline, the input table and every member of the summary. It holds
/// "@@qxdk_model_name@@" once (in its title) and "@@qxdk_json_content@@" once (the initial value of
/// its data object).
const std::string& PerfReportHtmlTemplate();

/// `text` with the first `placeholder` replaced by `value`; internal error "there is no
/// <placeholder>?" when it has none.
std::string ReplaceFirstPlaceholder(const std::string& text, const std::string& placeholder, const std::string& value);

/// The page for the summary `summary` named `name`: the name HTML-escaped in the title, the
/// summary as compact JSON with '<', '>', '&', U+2028 and U+2029 written as \uXXXX. Both
/// placeholders are found in the template before either is filled.
std::string BuildPerfReportPage(const std::string& name, const nlohmann::json& summary);

/// Writes `<base>.json` (the result, four-space indented, invalid UTF-8 as U+FFFD) and
/// `<base>.html` (the page of its "summary", named by the summary's "model name" or "instruction
/// sequence"); an unwritable file ends the run with status 2.
void WritePerfReports(const std::string& base, const nlohmann::json& result);

}  // namespace qxdk
