// What the trials of a layer group share beside the group object: the debug group of a run, named
// by the environment variable "QXDK_DEBUG_LAYER", and the per-thread log that receives the texts
// a trial composes (its outcome line and its report), which are written to no stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxdk {

class LayerGroup;

/// Two unsigned 32-bit numbers written as decimal digits, each optionally surrounded by white
/// space, separated by one comma ("3,7", " 3 , 7 "). Anything else (a sign, an empty part, a
/// value above 4294967295, another separator, one or three parts) is the user error
/// "Expect \"<text>\" to be two numbers separated by ," with status 2.
std::pair<uint32_t, uint32_t> ParseNumberPair(const std::string& text);

/// Whether `group` is the debug group of the run: "QXDK_DEBUG_LAYER" is set and names its first
/// and last instruction numbers. Read at every call; a malformed value is the user error of
/// ParseNumberPair whichever group asks.
bool IsDebugLayerGroup(const LayerGroup& group);

/// While one exists on a thread, the trials run on that thread hand it every text they compose,
/// in order, and also compose their one-line outcome, which is otherwise left out. Logs nest:
/// the innermost one receives. With `start_ns` set, trials take it as their start time instead of
/// reading the clock, so that the elapsed milliseconds of their texts are fixed.
class ScopedTrialTextLog {
 public:
  ScopedTrialTextLog();
  explicit ScopedTrialTextLog(uint64_t fixed_start_ns);
  ~ScopedTrialTextLog();
  ScopedTrialTextLog(const ScopedTrialTextLog&) = delete;
  ScopedTrialTextLog& operator=(const ScopedTrialTextLog&) = delete;

  /// The log of the calling thread, or null.
  static ScopedTrialTextLog* Current();

  std::optional<uint64_t> start_ns;
  std::vector<std::string> texts;

 private:
  ScopedTrialTextLog* previous_;
};

/// The start time of a trial: the fixed time of the thread's log, else the monotonic clock in
/// nanoseconds.
uint64_t TrialStartTime();

/// Hands `text` to the thread's log, if any.
void LogTrialText(std::string text);

}  // namespace qxdk
