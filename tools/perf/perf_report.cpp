// The report files of one analysed model and the page they are shown on.
#include "tools/perf/perf_report.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/report.h"

namespace qxdk {

// The text of report_page.html, compiled in at build time.
extern const char kPerfReportPage[];

namespace {

constexpr char kNamePlaceholder[] = "@@qxdk_model_name@@";
constexpr char kJsonPlaceholder[] = "@@qxdk_json_content@@";

// One pass over the characters, so the '&' of an added entity is never escaped again: "a<b"
// becomes "a&lt;b".
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// JSON text that cannot end the page's script element or a line of its script.
std::string ScriptSafeJson(const std::string& json) {
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are three bytes in UTF-8. The loop's own step passes the first; without
      // this the other two would follow the escape as stray bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Call it right after the failed open, since a later library call may change errno.
[[noreturn]] void CannotOpen(const std::string& path) {
  ReportErrorAndExit("cannot open file (for writing): ", path, " ", std::strerror(errno));
}

}  // namespace

const std::string& PerfReportHtmlTemplate() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::string page = kPerfReportPage;
  return page;
}

// The inserted value is not searched again: "a@b@" with "@" replaced by "x" gives "axb@".
std::string ReplaceFirstPlaceholder(const std::string& text, const std::string& placeholder, const std::string& value) {
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) QXDK_INTERNAL_ERROR("there is no ", placeholder, "?");
  return text.substr(0, at) + value + text.substr(at + placeholder.size());
}

std::string BuildPerfReportPage(const std::string& name, const nlohmann::json& summary) {
  // Find both places in the template first, so neither the name nor the data can supply the
  // other's placeholder.
  const std::string& page = PerfReportHtmlTemplate();
  const size_t name_at = page.find(kNamePlaceholder);
  const size_t json_at = page.find(kJsonPlaceholder);
  if (name_at == std::string::npos) QXDK_INTERNAL_ERROR("there is no ", kNamePlaceholder, "?");
  if (json_at == std::string::npos) QXDK_INTERNAL_ERROR("there is no ", kJsonPlaceholder, "?");
  // In the other order the length of the middle piece below would wrap, being unsigned.
  QXDK_CHECK(name_at < json_at, "the page title comes before the data");
  // Without the replace handler, dump throws on invalid UTF-8.
  const std::string json = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // sizeof counts the terminating zero, hence the - 1. With the 19-character name placeholder at
  // 100 and the data at 500, the middle piece starts at 119 and is 381 long.
  return page.substr(0, name_at) + HtmlEscape(name) +
         page.substr(name_at + sizeof kNamePlaceholder - 1, json_at - name_at - (sizeof kNamePlaceholder - 1)) +
         ScriptSafeJson(json) + page.substr(json_at + sizeof kJsonPlaceholder - 1);
}

void WritePerfReports(const std::string& base, const nlohmann::json& result) {
  const std::string json_path = base + ".json";
  {
    std::ofstream out(json_path, std::ios::binary | std::ios::trunc);
    if (!out) CannotOpen(json_path);
    out << result.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    // Flushed before the test, so that an error in writing buffered bytes, such as a full disk,
    // shows in the stream state.
    out.flush();
    if (!out) ReportErrorAndExit("Fail to write ", json_path, " ", std::strerror(errno));
  }
  // The contains test is needed because operator[] on a const object must not be given a missing
  // key. Without a summary the page gets null as its data.
  const nlohmann::json summary = result.contains("summary") ? result["summary"] : nlohmann::json();
  std::string name = "instruction sequence";
  if (summary.is_object() && summary.contains("model name")) name = summary["model name"].get<std::string>();
  const std::string page = BuildPerfReportPage(name, summary);
  const std::string html_path = base + ".html";
  std::ofstream out(html_path, std::ios::binary | std::ios::trunc);
  if (!out) CannotOpen(html_path);
  out << page << '\n';
}

}  // namespace qxdk
