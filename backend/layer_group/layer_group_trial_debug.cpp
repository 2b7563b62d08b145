// The debug group of a run ("QXDK_DEBUG_LAYER") and the per-thread log of trial texts.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_trial.h"
#include "common/report.h"

namespace qxdk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One part of a number pair: digits only between optional white space, at most 4294967295. A sign
// is refused rather than read, so "-1" never becomes a large unsigned value.
bool ParseUnsignedPart(std::string_view part, uint32_t& value) {
  size_t begin = 0;
  size_t end = part.size();
  while (begin < end && IsBlank(part[begin])) ++begin;
  while (end > begin && IsBlank(part[end - 1])) --end;
  if (begin == end) return false;
  uint64_t number = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = part[i];
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > 0xFFFFFFFFull) return false;  // checked per digit, so the sum never wraps
  }
  value = static_cast<uint32_t>(number);
  return true;
}

thread_local ScopedTrialTextLog* current_log = nullptr;

}  // namespace

std::pair<uint32_t, uint32_t> ParseNumberPair(const std::string& text) {
  const std::string_view view(text);
  const size_t comma = view.find(',');
  std::pair<uint32_t, uint32_t> numbers{0, 0};
  if (comma == std::string_view::npos || view.find(',', comma + 1) != std::string_view::npos ||
      !ParseUnsignedPart(view.substr(0, comma), numbers.first) ||
      !ParseUnsignedPart(view.substr(comma + 1), numbers.second)) {
    ReportErrorAndExit("Expect \"", text, "\" to be two numbers separated by ", ",");
  }
  return numbers;
}

bool IsDebugLayerGroup(const LayerGroup& group) {
  const char* value = std::getenv("QXDK_DEBUG_LAYER");
  if (value == nullptr) return false;
  const auto [first, last] = ParseNumberPair(value);
  return first == group.first_index_ && last == group.last_index_;
}

ScopedTrialTextLog::ScopedTrialTextLog() : previous_(current_log) { current_log = this; }

ScopedTrialTextLog::ScopedTrialTextLog(uint64_t fixed_start_ns) : ScopedTrialTextLog() { start_ns = fixed_start_ns; }

ScopedTrialTextLog::~ScopedTrialTextLog() { current_log = previous_; }

ScopedTrialTextLog* ScopedTrialTextLog::Current() { return current_log; }

uint64_t TrialStartTime() {
  if (current_log != nullptr && current_log->start_ns.has_value()) return *current_log->start_ns;
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

void LogTrialText(std::string text) {
  if (current_log != nullptr) current_log->texts.push_back(std::move(text));
}

}  // namespace qxdk
