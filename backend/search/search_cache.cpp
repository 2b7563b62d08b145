// The layer-group search cache: candidate keys, entries and their replay, the answers of the
// first generation's repeated candidates, and the locked reads and writes of the cache file.
#include "backend/search/search_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <unordered_map>

#include "backend/layer_group/layer_group_graph_hash.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/search/residency_candidates.h"
#include "backend/search/search_cache_json.h"
#include "backend/search/trial_driver.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Json = nlohmann::json;
using Result = LayerGroup::TryAllocationResult;

// ---- Hash combining ----

uint64_t Seed(uint64_t n) { return (n + 242687845684ull) ^ 0xdeadbeefull; }
// The old state is shifted into the sum, so the order of the combined values counts. A zero value
// is mixed in too: from s = 0, Combine(s, 0) gives 0x9e3779b9, so cleared flags still leave a
// trace in a key.
void Combine(uint64_t& s, uint64_t v) { s ^= v + 0x9e3779b9ull + (s << 6) + (s >> 2); }

// Folds the top 17 bits into the lowest ones. A multiplication carries bits upward only, so
// without this step the high bits of a word would not reach the low bits of the hash.
uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// The 64-bit Murmur-style byte hash with seed 0xc70f6907 over little-endian words.
uint64_t HashBytes(const uint8_t* data, size_t len) {
  // The two halves make the multiplier 0xc6a4a7935bd1e995.
  constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  // Rounds down to whole 8-byte words: a length of 13 gives 8, which leaves 5 bytes for the tail
  // step.
  const size_t aligned = len & ~size_t{7};
  // The length is part of the starting state because the tail is padded with zero bits: the inputs
  // {1} and {1, 0} build the same tail word and differ here alone.
  uint64_t hash = 0xc70f6907ull ^ (len * kMul);
  for (size_t i = 0; i < aligned; i += 8) {
    uint64_t word = 0;
    // Building the word by shifts gives the same value on any host byte order, which matters for
    // keys and codes kept in a file. The bytes 01 02 followed by six zeros give 0x0201.
    for (size_t j = 0; j < 8; ++j) word |= uint64_t{data[i + j]} << (8 * j);
    hash ^= ShiftMix(word * kMul) * kMul;
    hash *= kMul;
  }
  // One to seven bytes are left over. They are mixed in without the ShiftMix round of the full
  // words, and a length divisible by 8 skips the step, the empty input included.
  if ((len & 7) != 0) {
    uint64_t word = 0;
    for (size_t j = 0; j < (len & 7); ++j) word |= uint64_t{data[aligned + j]} << (8 * j);
    hash ^= word;
    hash *= kMul;
  }
  hash = ShiftMix(hash) * kMul;
  return ShiftMix(hash);
}

// Spells the word out from its low byte, so the result equals HashBytes over the same value stored
// little-endian.
uint64_t HashWord(uint64_t word) {
  uint8_t bytes[8];
  for (size_t j = 0; j < 8; ++j) bytes[j] = static_cast<uint8_t>(word >> (8 * j));
  return HashBytes(bytes, 8);
}

// Hashes the SRAM state by content: two allocators with equal slices, reservations and placements
// give equal values, wherever they lie in memory. Tensors enter through Hash() and not by address.
// A null allocator gives Seed(0). A change of the fields, their order or their packing changes the
// candidate keys, and entries in existing cache files would then no longer be found.
uint64_t HashAllocator(const SramAllocator* allocator) {
  if (allocator == nullptr) return Seed(0);
  uint64_t s1 = Seed(allocator->slice_tenants.size());
  for (const auto& tenants : allocator->slice_tenants) {
    // A slice's tenants are a bit set over placement indexes, so the order of the placements
    // counts here as well as in the loop over them below.
    const auto bytes = PackedSliceTenants(tenants);
    Combine(s1, HashBytes(bytes.data(), bytes.size()));
  }
  uint64_t u = Seed(s1);
  uint64_t s2 = Seed(allocator->slice_row_blocks.size());
  for (const uint64_t blocks : allocator->slice_row_blocks) Combine(s2, HashWord(blocks));
  Combine(u, s2);
  // Adds one value per slice, cleared or set, so the position of a reserved slice counts and not
  // just how many there are.
  for (uint32_t s = 0; s < allocator->slice_tenants.size(); ++s) Combine(u, allocator->IsSliceReserved(s) ? 1 : 0);
  for (const bool held : allocator->held_before) Combine(u, held ? 1 : 0);
  Combine(u, allocator->placements.size());
  for (const SramGroupPlacement& p : allocator->placements) {
    // Each placement gets a hash of its own, started from its tensor count, and enters the total
    // as one value. The counts keep the tensors of a placement apart from the dimensions that
    // follow them.
    uint64_t s = Seed(p.tensors.size());
    for (const Tensor* t : p.tensors) Combine(s, t->Hash());
    Combine(s, p.allocated_dims.size());
    for (const T4<uint32_t>& d : p.allocated_dims) {
      // Packs a shape into one 32-bit word, with wrap-around on overflow: n = 1, h = 2, w = 3, c =
      // 64 gives 131072 + 4096 + 1536 + 64 = 136768. The word is for hashing and is not meant to
      // be unpacked.
      Combine(s, static_cast<uint32_t>(d.n * 131072u + d.h * 2048u + d.w * 512u + d.c));
    }
    for (const int32_t v :
         {p.start_slice, p.slice_offset, p.size, p.group_count, p.first_slice, p.row_block_begin, p.row_block_count}) {
      // The cast to 32 bits comes before the widening, so -1 enters as 0xFFFFFFFF and not as 64
      // set bits.
      Combine(s, static_cast<uint32_t>(v));
    }
    Combine(s, p.circular ? 1 : 0);
    Combine(s, static_cast<uint32_t>(p.ping_pong_index));
    Combine(u, s);
  }
  return Seed(u);
}

// Covers the timing a group starts from: the cycles and DDR bytes of the record, the end cycle of
// each feature and the occupation of the resource units. A null record gives 0. Two groups with
// the same instructions but different records therefore get different keys, as their schedules may
// differ.
uint64_t HashRunInfo(const LayerGroupRunInfo* info) {
  if (info == nullptr) return 0;
  uint64_t r = Seed(info->start_cycle);
  Combine(r, info->end_cycle);
  Combine(r, info->ddr_bytes);
  Combine(r, info->flag);
  for (const auto& [tensor, cycle] : info->feature_end_cycles) {
    Combine(r, tensor->Hash());
    Combine(r, cycle);
  }
  // A unit's instruction and its two cycles are hashed together first, then added in the order of
  // the units.
  for (const ResourceUnitInfo& slot : info->resource_infos) {
    uint64_t h = Seed(static_cast<uint32_t>(slot.inst_id));
    Combine(h, static_cast<uint64_t>(slot.start_cycle));
    Combine(h, static_cast<uint64_t>(slot.end_cycle));
    Combine(r, h);
  }
  return r;
}

// The touched-tensor numbering of a group: every tensor its instructions touch, numbered in order
// of first appearance over inputs, then outputs.
std::unordered_map<const Tensor*, uint64_t> TouchedNumbers(const LayerGroup& group) {
  std::unordered_map<const Tensor*, uint64_t> numbers;
  for (const auto& inst : group.insts_) {
    const uint32_t count = inst->GetInputNumber() + inst->GetOutputNumber();
    // The second appearance of a tensor changes nothing, since emplace keeps the first number, so
    // the numbers run from 0 without gaps. With instructions A, B -> C and C, A -> D the result is
    // A 0, B 1, C 2, D 3.
    for (uint32_t i = 0; i < count; ++i) numbers.emplace(inst->GetInputOutput(i), numbers.size());
  }
  return numbers;
}

// Names a resident tensor by its hash and its place in `beginning`, the list of ResidentTensors in
// order of id. The place tells apart tensors of equal hash. The list must come from the same group
// state when a code is written and when it is looked up, or the places shift.
uint64_t BeginningCode(const std::vector<const Tensor*>& beginning, const Tensor* t) {
  const auto it = std::find(beginning.begin(), beginning.end(), t);
  if (it == beginning.end()) QXDK_INTERNAL_ERROR("tensor not found in beginning sram!");
  return TensorCode(t->Hash(), static_cast<uint64_t>(it - beginning.begin()));
}

// The counterpart of BeginningCode for tensors the instructions touch, with the number from
// TouchedNumbers as position. Asking for an untouched tensor is an internal error, so callers that
// are not sure check `numbers` first.
uint64_t TouchedCode(const std::unordered_map<const Tensor*, uint64_t>& numbers, const Tensor* t) {
  const auto it = numbers.find(t);
  if (it == numbers.end()) QXDK_INTERNAL_ERROR("tensor not found in touched tensor!");
  return TensorCode(t->Hash(), it->second);
}

// The tensors a first-generation candidate is described by, numbered: those its instructions
// touch (TouchedNumbers), then the group's other tensors, the kept input and the resident tensors.
struct CandidateTensors {
  // Gives the numbers a fixed order: touched tensors, the group's list, the kept input, the
  // resident tensors. Remembered answers store these numbers instead of pointers, so the order
  // must be the same when an answer is made and when it is replayed on another group.
  explicit CandidateTensors(const LayerGroup& group) : numbers(TouchedNumbers(group)) {
    // Taken before the first Add, so it marks where the touched tensors end.
    touched = numbers.size();
    list.resize(touched);
    // The map is walked in no particular order, but each tensor goes into the slot of its own
    // number, so the list comes out the same each time.
    for (const auto& [t, n] : numbers) list[n] = t;
    for (const Tensor* t : group.tensors_) Add(t);
    Add(group.kept_input_);
    for (const Tensor* t : ResidentTensors(group)) Add(t);
  }
  // Skips null and tensors already numbered. The new number is the size of the list before the
  // push, which keeps `list` and `numbers` inverse to each other.
  void Add(const Tensor* t) {
    if (t != nullptr && numbers.emplace(t, list.size()).second) list.push_back(t);
  }
  // The numbers of `tensors`, else nullopt when one is not numbered.
  template <typename Range>
  std::optional<std::vector<uint64_t>> NumbersOf(const Range& tensors) const {
    std::vector<uint64_t> result;
    for (const Tensor* t : tensors) {
      const auto it = numbers.find(t);
      // One tensor without a number voids the whole list: a shorter list would describe another
      // choice.
      if (it == numbers.end()) return std::nullopt;
      result.push_back(it->second);
    }
    return result;
  }
  // The inverse of NumbersOf, on the tensors of this group. A number past the end means that the
  // answer belongs to a group with more tensors, and that is an internal error.
  std::vector<const Tensor*> TensorsOf(const std::vector<uint64_t>& codes) const {
    std::vector<const Tensor*> result;
    for (const uint64_t code : codes) {
      if (code >= list.size()) QXDK_INTERNAL_ERROR("a remembered answer names tensor ", code, " of ", list.size());
      result.push_back(list[code]);
    }
    return result;
  }

  std::unordered_map<const Tensor*, uint64_t> numbers;
  std::vector<const Tensor*> list;
  // Numbers from here on belong to tensors that no instruction of the group touches.
  size_t touched = 0;
};

// The position of the last instruction after a group that a first-generation trial looks at (the
// window of the keep candidates): the last one before a view instruction, at most half the
// look-ahead count after the group; the one right after the group at least.
size_t LookAheadWindowEnd(const LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts) {
  const size_t last = group.last_index_;
  // Follows the same rule as the window in CollectKeepInSramCandidates and has to change together
  // with it. With last_index_ 10 and a look-ahead count of 8 the limit is 14, so the window ends
  // at 14 unless a view instruction or the end of the list comes earlier.
  const uint64_t limit = uint64_t{group.last_index_} + group.march_config_->look_ahead_count / 2;
  // The start value also stands when nothing follows the group; it is then insts.size(), one past
  // the last instruction, and must not be used as an index.
  size_t window_end = last + 1;
  for (size_t i = window_end; i < insts.size(); ++i) {
    if (insts[i]->GetViewMode() || i > limit) break;
    window_end = i;
  }
  return window_end;
}

// Appends the code of `t` in the group: its touched number, else its hash.
void AppendTensorCode(std::string& text, const std::unordered_map<const Tensor*, uint64_t>& numbers, const Tensor* t) {
  if (t == nullptr) {
    text += "-,";
    return;
  }
  const auto it = numbers.find(t);
  if (it != numbers.end()) {
    text += std::to_string(it->second) + ",";
  } else {
    // The letter keeps a hash apart from a tensor number, and the comma after either keeps
    // neighbours apart: "1,2," is not "12,".
    text += "h" + std::to_string(t->Hash()) + ",";
  }
}

// `sorted` is for containers whose iteration order must not reach the text; for lists the order
// carries meaning and is kept. Codes are sorted as strings, so "10," comes before "2,", which is
// enough since only a repeatable order is needed.
template <typename Range>
void AppendTensorCodes(std::string& text, const std::unordered_map<const Tensor*, uint64_t>& numbers,
                       const Range& tensors, bool sorted) {
  std::vector<std::string> codes;
  for (const Tensor* t : tensors) {
    std::string code;
    AppendTensorCode(code, numbers, t);
    codes.push_back(std::move(code));
  }
  if (sorted) std::sort(codes.begin(), codes.end());
  // The brackets make an empty range visible as "[]" and keep neighbouring ranges from running
  // together.
  text += "[";
  for (const std::string& code : codes) text += code;
  text += "]";
}

// The 21 choice flags of entry member "a", bit 0 first.
uint32_t ChoiceFlags(const layer_group_choices_t& c) {
  // The index in this array is the bit number stored in cache files, and SetChoiceFlags must list
  // the same fields in the same order. Inserting a field in the middle would give old entries
  // another meaning. With store_ram (bit 0) and slide_window (bit 8) alone set, the word is 1 +
  // 256 = 257.
  const uint8_t flags[21] = {c.store_ram,
                             c.reuse_h_overlap,
                             c.spare_flag_a,
                             static_cast<uint8_t>(c.spare_flag_b != 0),
                             c.shared,
                             c.shared2,
                             c.shared3,
                             c.fixed_sram,
                             c.slide_window,
                             c.start_from_end_cycle,
                             c.allocate_with_schedule,
                             c.load_store_buffer,
                             c.pp_weight,
                             c.pp_input,
                             c.pp_output,
                             c.aligned_split,
                             c.share_conv_fin,
                             c.ping_pong_single_broadcast_conv,
                             c.is_fast_and_simple,
                             c.enable_evaluate_cycles,
                             c.enable_inst_sched};
  uint32_t word = 0;
  for (uint32_t i = 0; i < 21; ++i) {
    if (flags[i] != 0) word |= 1u << i;
  }
  return word;
}

// The inverse of ChoiceFlags. Each of the 21 fields is overwritten with 0 or 1, so a field that
// held another nonzero value comes back as 1. Higher bits of the word are ignored.
void SetChoiceFlags(layer_group_choices_t& c, uint32_t word) {
  uint8_t* flags[21] = {&c.store_ram,
                        &c.reuse_h_overlap,
                        &c.spare_flag_a,
                        &c.spare_flag_b,
                        &c.shared,
                        &c.shared2,
                        &c.shared3,
                        &c.fixed_sram,
                        &c.slide_window,
                        &c.start_from_end_cycle,
                        &c.allocate_with_schedule,
                        &c.load_store_buffer,
                        &c.pp_weight,
                        &c.pp_input,
                        &c.pp_output,
                        &c.aligned_split,
                        &c.share_conv_fin,
                        &c.ping_pong_single_broadcast_conv,
                        &c.is_fast_and_simple,
                        &c.enable_evaluate_cycles,
                        &c.enable_inst_sched};
  for (uint32_t i = 0; i < 21; ++i) *flags[i] = (word >> i) & 1u;
}

// "NxHxWxC" that reads back identically, else the user error of the format.
T4<uint32_t> ParseSplittingNumbers(const std::string& text) {
  T4<uint32_t> sn{0, 0, 0, 0};
  size_t pos = 0;
  bool ok = true;
  for (uint32_t d = 0; d < 4 && ok; ++d) {
    if (d > 0) {
      if (pos >= text.size() || text[pos] != 'x') ok = false;
      ++pos;
    }
    const size_t begin = pos;
    uint64_t value = 0;
    // At most ten digits are taken, so the 64-bit value cannot overflow. 4294967296 has ten digits
    // and fails the range check below; with eleven digits the next character is no 'x', or is left
    // over at the end, and the text is refused.
    while (ok && pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 10) {
      value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == begin || value > 0xFFFFFFFFull) ok = false;
    if (ok) sn.dim(d) = static_cast<uint32_t>(value);
  }
  // Printing the numbers again and comparing catches spellings that parse but are not the written
  // form, such as "01x2x3x4" with its leading zero.
  if (!ok || pos != text.size() || sn.ToShapeString() != text) {
    ReportErrorAndExit("String ", text, " format error. Expected N", 'x', "H", 'x', "W", 'x', "C");
  }
  return sn;
}

// The integer `value` of member `name` as T. A value that is no number is the JSON library's type
// error; a fraction or a value outside T, CacheEntryError.
template <typename T>
T ReadInteger(const Json& value, const char* name) {
  if (!value.is_number()) return value.get<T>();
  // Also refuses whole values written with a fraction, such as 2.0, since the library keeps them
  // as floating point. An integer literal too large for 64 bits is parsed as floating point as
  // well and ends here.
  if (value.is_number_float()) throw CacheEntryError(std::string(name) + " is not an integer");
  bool fits;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so the range
  // is checked by the stored kind. For uint8_t, 255 passes and 256 does not; a negative value
  // fails for every unsigned T before it is cast.
  if (value.is_number_unsigned()) {
    fits = value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else {
    const auto v = value.get<int64_t>();
    fits = std::is_signed_v<T> ? v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                     v <= static_cast<int64_t>(std::numeric_limits<T>::max())
                               : v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
  }
  if (!fits) throw CacheEntryError(std::string(name) + " is out of range");
  return value.is_number_unsigned() ? static_cast<T>(value.get<uint64_t>()) : static_cast<T>(value.get<int64_t>());
}

// The content of a new cache file: the version alone, compact, and a newline.
std::string InitialCacheText() {
  Json initial = Json::object();
  initial["#V"] = kCacheVersion;
  return initial.dump() + "\n";
}

// Does not return, which is why the handlers in ReplayCacheHit need no return value after it.
[[noreturn]] void ReportDamagedCache(const std::string& path, const std::string& reason) {
  ReportErrorAndExit("invalid layer-group search cache ", path, ": ", reason);
}

}  // namespace

// Bit i of the set goes to bit i % 8 of byte i / 8: placement 13 alone gives byte 1 the value
// 0x20. HashAllocator hashes these bytes, so the layout is part of the keys.
std::array<uint8_t, SramAllocator::kMaxPlacements / 8> PackedSliceTenants(
    const std::bitset<SramAllocator::kMaxPlacements>& tenants) {
  // Without whole bytes the array would be too short for the last placements.
  static_assert(SramAllocator::kMaxPlacements % 8 == 0);
  // A slice has few tenants: only the placements present are visited, not every one that could be.
  std::array<uint8_t, SramAllocator::kMaxPlacements / 8> bytes{};
  // _Find_first and _Find_next are extensions of libstdc++. They return the size of the set when
  // no bit is left, so an empty slice leaves the bytes zero.
  for (size_t i = tenants._Find_first(); i < tenants.size(); i = tenants._Find_next(i)) {
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (1u << (i % 8)));
  }
  return bytes;
}

// The common form of BeginningCode and TouchedCode. The position counts in a different list in
// each, so a code of one kind must not be looked up among codes of the other.
uint64_t TensorCode(uint64_t tensor_hash, uint64_t position) {
  uint64_t s = Seed(tensor_hash);
  Combine(s, position);
  return s;
}

// Depends on the order of the instructions and on their number; an empty list gives Seed(0). It
// identifies the instructions of a group in a key and also checks that a replay generated the same
// instructions as the recorded trial.
uint64_t InstListHash(const std::vector<std::shared_ptr<Inst>>& insts) {
  uint64_t s = Seed(insts.size());
  for (const auto& inst : insts) Combine(s, inst->Hash());
  return s;
}

namespace {

// The key of `group` whose instructions hash to `g`: with its starting SRAM by content, its run
// record, its kept input, its position and core count, and the options.
std::string KeyWithInstructions(const SearchSettings& settings, const LayerGroup& group, uint64_t g) {
  const uint64_t a = HashAllocator(group.begin_allocation_.get());
  const uint64_t r = HashRunInfo(group.run_info_.get());
  uint64_t k = a;
  Combine(k, r);
  // A missing kept input enters as 0, so the number of combined values stays the same.
  Combine(k, group.kept_input_ == nullptr ? 0 : group.kept_input_->Hash());
  uint64_t h = Seed(g);
  Combine(h, k);
  Combine(h, group.even_position_ ? 1 : 0);
  Combine(h, static_cast<uint32_t>(group.core_count_));
  uint64_t o = Seed(h);
  const CompilerOptions& options = *settings.options;
  // The options are part of the key because the same group can get other choices under other
  // options. The detailed flags enter by position and without a name, so reordering them changes
  // the keys.
  Combine(o, options.opt_level);
  Combine(o, options.detailed_optimizations.size());
  for (const DetailedOptimization& flag : options.detailed_optimizations) Combine(o, flag.enabled);
  // Decimal text, so a key cannot clash with the "#V" member that stands beside the entries in the
  // file.
  return std::to_string(o);
}

}  // namespace

// Takes the instructions through the graph hash of the group. FirstGenerationCandidateKey uses
// their exact order instead and adds the context, so the two kinds of key are not interchangeable.
std::string CandidateCacheKey(const SearchSettings& settings, const LayerGroup& group) {
  return KeyWithInstructions(settings, group, ComputeGraphHash(group));
}

// Describes the group and its surroundings as text in which tensors appear by number and
// instructions by offset, so the same pattern at another place of the model can give the same
// text. Equal texts mean that the tensors correspond number by number, which ReplayCandidateAnswer
// relies on. The group's roles must be filled in before the call. Anything else that starts to
// influence a trial has to be added here, or different candidates would share an answer.
std::string FirstGenerationCandidateContext(const LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts) {
  const CandidateTensors tensors(group);
  const std::vector<const Tensor*>& subjects = tensors.list;
  const std::unordered_map<const Tensor*, uint64_t>& index = tensors.numbers;
  const std::vector<const Tensor*> resident = ResidentTensors(group);
  const size_t touched = tensors.touched;

  std::string text = "f" + std::to_string(group.flags_) + "," + std::to_string(group.flags2_);
  const size_t last = group.last_index_;
  const size_t window_end = LookAheadWindowEnd(group, insts);
  // The window is written relative to the group: last 10 and window end 14 give ";w4". A group at
  // the end of the list gives ";w1e"; the "e" tells it from a group followed by a window of one
  // instruction.
  text += ";w" + std::to_string(window_end - last) + (last + 1 >= insts.size() ? "e" : "");
  // CollectKeepInSramCandidates drops some large features on the first generation when such a
  // convolution follows, so the fact belongs to the description.
  bool fully_connected_after = false;
  for (size_t i = last + 1; i < insts.size(); ++i) {
    if (insts[i]->GetType() != CONV) continue;
    const auto* conv = dynamic_cast<const ConvInst*>(insts[i].get());
    if (conv != nullptr && conv->conv_type == 2) fully_connected_after = true;
  }
  text += fully_connected_after ? ";fc" : ";-";

  // What the model's instructions outside the group do with each tensor: read before it, the
  // readers after it within the look-ahead window (by offset), a reader past the window, a view
  // instruction after it reading the tensor, and a large-kernel convolution reading it first.
  struct Outside {
    bool before = false;
    std::vector<size_t> within;
    bool past = false;
    bool view_after = false;
    bool large_kernel = false;
  };
  // One record per numbered tensor, under the same number.
  std::vector<Outside> outside(subjects.size());
  const MarchConfig& march = *group.march_config_;
  // Walks the whole list, not just the window, because a reader far behind the group still decides
  // whether an output may be kept.
  for (size_t pos = 0; pos < insts.size(); ++pos) {
    const Inst& inst = *insts[pos];
    const bool inside = pos >= group.first_index_ && pos <= last;
    const int32_t type = inst.GetType();
    const bool large =
        (type == CONV && march.IsLargeConvKernel(inst)) || (type == CONV3D && march.IsLargeConv3dKernel(inst));
    for (size_t k = 0; k < inst.inputs.size(); ++k) {
      const auto it = index.find(inst.inputs[k].get());
      if (it == index.end()) continue;
      Outside& o = outside[it->second];
      // Checked before the skip of the group's own instructions, as a large-kernel convolution
      // counts inside the group too. Only the first input qualifies, as in
      // CollectLargeKernelInputs.
      if (large && k == 0) o.large_kernel = true;
      if (inside) continue;
      if (pos < group.first_index_) {
        o.before = true;
        continue;
      }
      if (pos <= window_end) {
        // An instruction that reads the tensor through two inputs is noted once. Positions only
        // grow in this loop, so a comparison with the last offset is enough.
        if (o.within.empty() || o.within.back() != pos - last) o.within.push_back(pos - last);
      } else {
        o.past = true;
      }
      // Set inside and beyond the window alike: a later view instruction that reads an output
      // rules it out as a keep candidate at any distance.
      if (inst.GetViewMode()) o.view_after = true;
    }
  }
  // The order of the tensors by id, which the group's ordered sets and maps follow.
  std::vector<size_t> by_id(subjects.size());
  // Selections such as ResidentTensors go by id, and of two conflicting resident tensors the later
  // one is freed, so the id order can change a result. Tensors 0, 1, 2 with ids 30, 10, 20 give
  // ";i1,2,0,"; the ids themselves stay out of the text.
  for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return subjects[a]->id < subjects[b]->id; });
  text += ";i";
  for (const size_t i : by_id) text += std::to_string(i) + ",";
  for (size_t i = 0; i < subjects.size(); ++i) {
    const Tensor* t = subjects[i];
    const Outside& o = outside[i];
    text += ";t" + std::to_string(i) + ":";
    // No instruction of the group names these tensors, so the instruction hash in the key cannot
    // tell them apart and their own hash is written.
    if (i >= touched) text += "h" + std::to_string(t->Hash()) + ",";
    text += o.before ? "b" : "";
    // A tensor read one and three instructions after the group and again past the window gives
    // "r1r3p". The marks are case-sensitive: "v" is a later view reader, "V" a member of
    // view_inputs_.
    for (const size_t offset : o.within) text += "r" + std::to_string(offset);
    text += o.past ? "p" : "";
    text += o.view_after ? "v" : "";
    text += o.large_kernel ? "k" : "";
    text += group.view_inputs_.count(t) != 0 ? "V" : "";
    text += group.fake_compression_tensors_.count(t) != 0 ? "c" : "";
    text += t->attributes->shared_data.expired() ? "" : "s";
    text += t->attributes->external_data != nullptr ? "x" : "";
    text += "^";
    AppendTensorCode(text, index, t->GetParent());
    const auto user = group.first_user_.find(t);
    if (user != group.first_user_.end()) {
      const auto in_group = std::find_if(group.insts_.begin(), group.insts_.end(),
                                         [&](const auto& inst) { return inst.get() == user->second; });
      // A first user inside the group is written by its position, as "u0" for the first
      // instruction; one outside has no position here and is written by its hash.
      text += in_group != group.insts_.end() ? "u" + std::to_string(in_group - group.insts_.begin())
                                             : "U" + std::to_string(user->second->Hash());
    }
  }

  // The tensors each instruction reads and writes.
  text += ";I";
  for (const auto& inst : group.insts_) {
    // The slash closes each operand list, so reading 0 and 1 and writing 2 gives "0,1,/2,/" and
    // cannot be confused with reading 0 and writing 1 and 2.
    for (const auto* operands : {&inst->inputs, &inst->outputs}) {
      for (const auto& t : *operands) AppendTensorCode(text, index, t.get());
      text += "/";
    }
  }
  // The roles Prepare gave the tensors.
  const auto lists = {
      &group.tensors_,          &group.input_tensors_,    &group.output_tensors_, &group.independent_outputs_,
      &group.internal_tensors_, &group.prefree_tensors_,  &group.repr_tensors_,   &group.nonresident_tensors_,
      &group.load_buffer_list_, &group.store_buffer_list_};
  // The lists share one tag and are told apart by their order in the array, so a new list changes
  // the text of every candidate.
  for (const LgTensorList* list : lists) {
    text += ";l";
    AppendTensorCodes(text, index, *list, false);
  }
  const auto sets = {&group.live_out_inputs_,   &group.consecutive_tensors_,  &group.no_sram_tensors_,
                     &group.fixed_tensors_,     &group.contained_tensors_,    &group.complete_in_sram_,
                     &group.transient_tensors_, &group.transient_candidates_, &group.large_kernel_conv_inputs_,
                     &group.load_buffer_set_,   &group.store_buffer_set_,     &group.fake_compression_tensors_};
  for (const LgTensorSet* set : sets) {
    text += ";s";
    AppendTensorCodes(text, index, *set, true);
  }
  for (const LgTensorTreeSet* set : {&group.chain_pointwise_, &group.chain_pointwise_style_}) {
    // These tree sets have an order of their own, which goes into the text unchanged.
    text += ";o";
    AppendTensorCodes(text, index, *set, false);
  }
  text += ";k";
  AppendTensorCode(text, index, group.keep_candidate_);
  AppendTensorCode(text, index, group.kept_input_);
  text += ";B";
  for (const auto& [t, value] : group.scratch_buffers_) {
    AppendTensorCode(text, index, t);
    text += std::to_string(value.first) + "/" + std::to_string(value.second) + ",";
  }
  text += ";O";
  for (const auto& [t, amount] : group.roi_overrun_) {
    AppendTensorCode(text, index, t);
    text += std::to_string(amount) + ",";
  }
  text += ";M";
  for (const auto& [inst, value] : group.must_in_place_index_) {
    // The map is keyed by instruction pointer, so the position in the group is written instead; an
    // instruction that is not in the group becomes "x".
    const auto in_group = std::find_if(group.insts_.begin(), group.insts_.end(),
                                       [&](const auto& member) { return member.get() == inst; });
    text += (in_group != group.insts_.end() ? std::to_string(in_group - group.insts_.begin()) : "x") + "=" +
            std::to_string(value) + ",";
  }
  text += ";P";
  // The order inside an in-place group is kept because its last tensor is special:
  // CollectForcedPrefreeTensors frees the resident members other than the last.
  for (const LgTensorList& list : group.in_place_groups_) AppendTensorCodes(text, index, list, false);
  text += ";L";
  for (const LgTensorSet& set : group.linked_tensor_sets_) AppendTensorCodes(text, index, set, true);
  text += ";C";
  for (const auto& [t, set] : group.conflicts_) {
    AppendTensorCode(text, index, t);
    AppendTensorCodes(text, index, set, true);
  }
  text += ";A";
  for (const auto* alignments :
       {&group.extra_alignments_, &group.own_extra_alignments_, &group.later_read_alignments_}) {
    // The entries are collected and sorted first, so the iteration order of the maps does not
    // reach the text. The bar after each map shows to which of the three an entry belongs.
    std::vector<std::string> entries;
    for (const auto& [t, a] : *alignments) {
      std::string entry;
      AppendTensorCode(entry, index, t);
      entries.push_back(entry + a.ToShapeString());
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) text += entry + ",";
    text += "|";
  }
  text += ";U";
  {
    std::vector<std::string> entries;
    for (const auto& [t, count] : group.conv_use_counts_) {
      std::string entry;
      AppendTensorCode(entry, index, t);
      entries.push_back(entry + std::to_string(count));
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) text += entry + ",";
  }
  // The SRAM the group starts from, tensor by tensor.
  text += ";R";
  AppendTensorCodes(text, index, resident, false);
  if (group.begin_allocation_ != nullptr) {
    // The tensors of a placement stay in their order, since the last one is the tensor that is
    // resident when the group begins.
    for (const SramGroupPlacement& p : group.begin_allocation_->placements)
      AppendTensorCodes(text, index, p.tensors, false);
  }
  return text;
}

// The key has three decimal parts, "instructions and state:context hash:context length". The
// length is a second check beside the hash: contexts of different lengths cannot share a key. The
// context itself can grow long and is not stored.
std::string FirstGenerationCandidateKey(const SearchSettings& settings, const LayerGroup& group,
                                        const std::vector<std::shared_ptr<Inst>>& insts) {
  // The instructions in order, and (in the context) the tensors each reads and writes: exact where
  // the graph hash of CandidateCacheKey folds two groups of other dependences alike.
  const std::string context = FirstGenerationCandidateContext(group, insts);
  const uint64_t hash = HashBytes(reinterpret_cast<const uint8_t*>(context.data()), context.size());
  return KeyWithInstructions(settings, group, InstListHash(group.insts_)) + ":" + std::to_string(hash) + ":" +
         std::to_string(context.size());
}

// Returns a copy, so the caller can use the answer after the lock is released while other threads
// add more.
std::optional<CandidateAnswer> CandidateAnswers::Find(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

// Keeps the first answer of a key: when two threads have worked on the same candidate, the second
// emplace does nothing.
void CandidateAnswers::Remember(const std::string& key, CandidateAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.emplace(key, std::move(answer));
}

size_t CandidateAnswers::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_.size();
}

namespace {

// Fills the figures both for a new answer and for its replay, so the comparison in
// ReplayCandidateAnswer sets like against like. A figure added here must also be compared there.
// Feature and other loads are stored as one sum.
void SetAnswerFigures(const SearchSettings& settings, const Result& result, CandidateAnswer& answer) {
  answer.cycles = result.cycles;
  answer.ddr_bytes = ResultDdrBytes(settings, result);
  answer.conv_cycles = result.conv_cycles;
  answer.load_cycles = result.load_feature_cycles + result.load_other_cycles;
  answer.store_cycles = result.store_cycles;
  answer.other_cycles = result.other_cycles;
  answer.code_hash = InstListHash(result.generated_insts);
  answer.code_size = result.generated_insts.size();
}

}  // namespace

// A failed trial gives an answer with just its statuses, which is enough to repeat the failure. A
// success gives one only if the group is no DDR layer and all its chosen tensors can be numbered;
// otherwise nullopt, and the candidate is not remembered. The group must still hold the
// large-kernel inputs of the trial that produced `result`.
std::optional<CandidateAnswer> MakeCandidateAnswer(const SearchSettings& settings, const LayerGroup& group,
                                                   const LayerGroup::TryAllocationResult& result) {
  CandidateAnswer answer;
  answer.status = result.status_code;
  answer.statuses = StatusesOf(result);
  if (result.status_code != LayerGroup::SUCCESS) return answer;
  if ((group.flags_ & kLgFlagDdrLayer) != 0) return std::nullopt;
  const CandidateTensors tensors(group);
  auto pre_free = tensors.NumbersOf(result.choices.pre_free);
  auto keep_sram = tensors.NumbersOf(result.choices.keep_sram);
  auto large = tensors.NumbersOf(group.large_kernel_conv_inputs_);
  if (!pre_free || !keep_sram || !large) return std::nullopt;
  answer.pre_free = std::move(*pre_free);
  answer.keep_sram = std::move(*keep_sram);
  answer.large_kernel_inputs = std::move(*large);
  // The source is a set, so sorting makes the stored list independent of its iteration order.
  std::sort(answer.large_kernel_inputs.begin(), answer.large_kernel_inputs.end());
  answer.choices = result.choices;
  // These lists point to the tensors of this group, and the group that replays the answer has
  // others; the numbers stored above take their place.
  answer.choices.pre_free.clear();
  answer.choices.keep_sram.clear();
  // The selector works on the state of one group and its driver, which the answer may outlive.
  // Without a selector CallKeepSelector simply returns true.
  answer.choices.update_keep_sram = nullptr;
  answer.pe_count = result.pe_count;
  SetAnswerFigures(settings, result, answer);
  return answer;
}

// Runs the one chosen trial again on `group` instead of the whole search. False means that the
// outcome differs from the answer; `result` is then untouched, but `group` already carries the
// answer's residency and large-kernel inputs, so the caller must not take it for unchanged.
bool ReplayCandidateAnswer(const SearchSettings& settings, const CandidateAnswer& answer, LayerGroup& group,
                           LayerGroup::TryAllocationResult& result) {
  // A recorded failure is repeated from its statuses alone; nothing is compiled and the group is
  // not changed.
  if (answer.status != LayerGroup::SUCCESS) {
    result = MakeFailedResult(answer.status, answer.statuses);
    return true;
  }
  const CandidateTensors tensors(group);
  // Works on a copy, into which the numbers are put back as tensors of this group; the answer
  // stays usable for further groups.
  layer_group_choices_t choices = answer.choices;
  choices.pre_free = tensors.TensorsOf(answer.pre_free);
  choices.keep_sram = tensors.TensorsOf(answer.keep_sram);
  // The residency and the large-kernel inputs the chosen trial ran with, as the trial driver sets
  // them before its trials.
  ApplyResidency(group, choices.pre_free, choices.keep_sram);
  group.PrepareConvInsts();
  const std::vector<const Tensor*> large = tensors.TensorsOf(answer.large_kernel_inputs);
  group.large_kernel_conv_inputs_.insert(large.begin(), large.end());
  Result replayed = group.TryCompile(choices, true);
  if (replayed.status_code != LayerGroup::SUCCESS) return false;
  const CompilerOptions& options = *settings.options;
  // The cores come from the split along H: sn.h = 4 with two cores gives 2, and sn.h = 1 gives 1.
  // A group that cannot be split runs on one core.
  const uint32_t cores = group.IsSplittable() ? std::min(replayed.choices.sn.h, options.core_num) : 1;
  group.ScheduleInstructions(replayed, replayed.choices.enable_evaluate_cycles != 0, static_cast<int32_t>(cores),
                             options.opt_level <= 2, settings.DetailedFlag(kInstSched));
  CandidateAnswer again;
  SetAnswerFigures(settings, replayed, again);
  // Cycles, DDR bytes, the generated instructions and the split must agree exactly. This catches
  // two different candidates that ended up with the same key.
  if (again.cycles != answer.cycles || again.ddr_bytes != answer.ddr_bytes || again.conv_cycles != answer.conv_cycles ||
      again.load_cycles != answer.load_cycles || again.store_cycles != answer.store_cycles ||
      again.other_cycles != answer.other_cycles || again.code_hash != answer.code_hash ||
      again.code_size != answer.code_size || !(replayed.choices.sn == answer.choices.sn)) {
    return false;
  }
  ApplyResidency(group, replayed.choices.pre_free, replayed.choices.keep_sram);
  replayed.status_set.clear();
  // The replay ran a single trial, so the statuses met by the full search are taken from the
  // answer, as is the pe_count below.
  replayed.status_set.insert(answer.statuses.begin(), answer.statuses.end());
  replayed.pe_count = answer.pe_count;
  result = std::move(replayed);
  return true;
}

// Writes the choices, tensor selections, status and instruction hash of a finished trial as
// compact JSON. Pre-freed tensors are coded by their place among the resident ones, the others by
// their touched number. A tensor missing from its list is an internal error, so the group must be
// in the state the trial left it in.
std::string MakeCacheEntry(const LayerGroup& group, const LayerGroup::TryAllocationResult& result) {
  const std::vector<const Tensor*> beginning = ResidentTensors(group);
  const auto numbers = TouchedNumbers(group);
  const layer_group_choices_t& c = result.choices;
  Json a = Json::object();
  a["a"] = ChoiceFlags(c);
  a["b"] = c.sn.ToShapeString();
  a["c"] = c.spare_value;
  a["d"] = c.core_number;
  Json y = Json::array();
  for (const Tensor* t : c.pre_free) y.push_back(BeginningCode(beginning, t));
  Json z = Json::array();
  for (const Tensor* t : c.keep_sram) z.push_back(TouchedCode(numbers, t));
  a["y"] = std::move(y);
  a["z"] = std::move(z);
  Json entry = Json::object();
  entry["A"] = std::move(a);
  Json prefree = Json::array();
  for (const Tensor* t : group.prefree_tensors_) prefree.push_back(BeginningCode(beginning, t));
  entry["B"] = std::move(prefree);
  Json kept = Json::array();
  for (const Tensor* t : group.tensors_) {
    const int32_t kind = t->GetTensorType();
    if ((kind == kTensorFeature || kind == kTensorLiteralFeature) && group.ContainsTensor(t)) {
      kept.push_back(TouchedCode(numbers, t));
    }
  }
  entry["C"] = std::move(kept);
  std::vector<const Tensor*> large(group.large_kernel_conv_inputs_.begin(), group.large_kernel_conv_inputs_.end());
  // Sorted by id because the set has no order that the entry could rely on.
  std::sort(large.begin(), large.end(), TensorIdLess());
  Json large_codes = Json::array();
  for (const Tensor* t : large) large_codes.push_back(TouchedCode(numbers, t));
  entry["D"] = std::move(large_codes);
  entry["E"] = static_cast<int32_t>(result.status_code);
  // ReplayCacheHit compares this hash with the instructions it generates again.
  entry["F"] = InstListHash(result.generated_insts);
  return entry.dump();
}

// Rebuilds a trial from its entry: the choices are decoded, the coded tensors are found again in
// `group`, and the group is compiled and scheduled once. A recorded failure returns early and
// leaves the group alone. Malformed members throw, a malformed split text ends the process, and a
// tensor code without a match is an internal error.
LayerGroup::TryAllocationResult ReplayCachedTrial(const SearchSettings& settings, const std::string& text,
                                                  LayerGroup& group, const std::vector<std::shared_ptr<Inst>>& insts) {
  const Json entry = Json::parse(text);
  const auto status = ReadInteger<int64_t>(entry.at("E"), "E");
  if (status != 0) {
    // MIXED_CHANGEVIEW is the highest status accepted, so a status added after it needs this bound
    // moved too.
    if (status < 0 || status > LayerGroup::MIXED_CHANGEVIEW) {
      throw CacheEntryError("status " + std::to_string(status) + " is no trial status");
    }
    const auto code = static_cast<int32_t>(status);
    return MakeFailedResult(static_cast<LayerGroup::status_t>(code), {code});
  }
  const Json& a = entry.at("A");
  layer_group_choices_t choices;
  choices.core_number = 1;
  SetChoiceFlags(choices, ReadInteger<uint32_t>(a.at("a"), "a"));
  choices.sn = ParseSplittingNumbers(a.at("b").get<std::string>());
  choices.spare_value = ReadInteger<uint32_t>(a.at("c"), "c");
  // Read as uint8_t, so 256 is refused as out of range instead of wrapping to 0.
  choices.core_number = ReadInteger<uint8_t>(a.at("d"), "d");
  const std::vector<const Tensor*> beginning = ResidentTensors(group);
  for (const Json& code : a.at("y")) {
    const auto wanted = ReadInteger<uint64_t>(code, "a tensor code");
    const Tensor* found = nullptr;
    for (const Tensor* t : beginning) {
      // A code cannot be turned back into a tensor, so the code of each resident tensor is
      // computed and compared. The order of the entry is kept in pre_free.
      if (BeginningCode(beginning, t) == wanted) {
        found = t;
        break;
      }
    }
    if (found == nullptr) QXDK_INTERNAL_ERROR("not found pre freed tensor.");
    choices.pre_free.push_back(found);
  }
  const auto numbers = TouchedNumbers(group);
  for (const Json& code : a.at("z")) {
    const auto wanted = ReadInteger<uint64_t>(code, "a tensor code");
    const Tensor* found = nullptr;
    // Only a tensor the group's instructions touch has a touched code; the group's other tensors
    // are never kept.
    for (const Tensor* t : group.tensors_) {
      if (numbers.count(t) != 0 && TouchedCode(numbers, t) == wanted) {
        found = t;
        break;
      }
    }
    if (found == nullptr) QXDK_INTERNAL_ERROR("not found keeep in sram tensor.");
    choices.keep_sram.push_back(found);
  }
  ApplyResidency(group, choices.pre_free, choices.keep_sram);
  group.PrepareConvInsts();
  // The large-kernel inputs are worked out again from the instructions. UnstoredTensors includes
  // the tensors kept in SRAM, so this has to follow ApplyResidency.
  for (const Tensor* t : CollectLargeKernelInputs(*settings.march, UnstoredTensors(group), insts)) {
    group.large_kernel_conv_inputs_.insert(t);
  }
  Result result = group.TryCompile(choices, true);
  if (result.status_code == LayerGroup::SUCCESS) {
    ApplyResidency(group, result.choices.pre_free, result.choices.keep_sram);
    // The replayed result gets its figures as the trial that made the entry did.
    const CompilerOptions& options = *settings.options;
    const uint32_t cores = group.IsSplittable() ? std::min(result.choices.sn.h, options.core_num) : 1;
    // The entry does not store pe_count; it is taken from the split along H.
    result.pe_count = result.choices.sn.h;
    group.ScheduleInstructions(result, result.choices.enable_evaluate_cycles != 0, static_cast<int32_t>(cores),
                               options.opt_level <= 2, settings.DetailedFlag(kInstSched));
  }
  return result;
}

// Returns whether `result` may stand for the candidate. A recorded failure is accepted as it is; a
// recorded success must compile again to instructions of the same hash. Errors in the entry's JSON
// or its values end the process with the name of the cache file.
bool ReplayCacheHit(const SearchSettings& settings, const std::string& entry_text, LayerGroup& group,
                    const std::vector<std::shared_ptr<Inst>>& insts, LayerGroup::TryAllocationResult& result) {
  try {
    const Json entry = Json::parse(entry_text);
    const bool recorded_success = ReadInteger<int64_t>(entry.at("E"), "E") == 0;
    // The hash is read for successes only, so a failure entry without a usable "F" is still
    // accepted.
    const uint64_t recorded_hash = recorded_success ? ReadInteger<uint64_t>(entry.at("F"), "F") : 0;
    result = ReplayCachedTrial(settings, entry_text, group, insts);
    const bool reproduced =
        result.status_code == LayerGroup::SUCCESS && recorded_hash == InstListHash(result.generated_insts);
    return reproduced || !recorded_success;
  } catch (const nlohmann::json::exception& error) {
    ReportDamagedCache(settings.options->cache_file, error.what());
  } catch (const CacheEntryError& error) {
    ReportDamagedCache(settings.options->cache_file, error.what());
  }
}

// Answers a candidate from the cache, or else by a full trial. It does not change the cache: a new
// entry is returned in `lookup.entry` for CommitCacheLookup, so the caller decides when it becomes
// visible. On a hit the entry stays empty.
CacheLookupResult LookUpCandidate(const SearchSettings& settings, LayerGroup& group,
                                  const std::vector<std::shared_ptr<Inst>>& insts, const ipc::Socket* socket,
                                  CacheInfo& cache) {
  const CompilerOptions& options = *settings.options;
  if (options.cache_file.empty()) QXDK_INTERNAL_ERROR("no cache file available");
  CacheLookupResult lookup;
  lookup.key = CandidateCacheKey(settings, group);
  std::string cached;
  bool same_version = false;
  {
    // The lock covers just the copying of the entry's text. The replay and the trial below are
    // long and run without it, so workers do not wait for each other.
    std::lock_guard<std::mutex> lock(cache.mutex);
    const Json& content = cache.json->cache;
    if (content.is_object()) {
      const auto it = content.find(lookup.key);
      if (it != content.end()) cached = it->dump();
      const auto version = content.find("#V");
      same_version = version != content.end() && version->is_string() && *version == kCacheVersion;
    }
  }
  if (!cached.empty()) {
    if (ReplayCacheHit(settings, cached, group, insts, lookup.result)) {
      lookup.used = true;
      return lookup;
    }
    // When the file comes from another version, different instructions are to be expected and
    // LoadSearchCache has already warned. With the same version the mismatch points to a shared
    // key.
    if (same_version) QXDK_WARN("There is a problem with the cache, there may be a hash collision.");
  }
  // Reached on a miss and also after a replay that did not match; in the second case the new entry
  // replaces the old one when it is committed.
  lookup.result = MakeChoices1(settings, group, insts, socket);
  lookup.entry = MakeCacheEntry(group, lookup.result);
  return lookup;
}

// Counts the lookup and stores its entry if there is one. The entry goes to two places: `cache`,
// where later lookups find it, and `new_entries`, which an update merges into the file.
void CommitCacheLookup(CacheInfo& cache, const CacheLookupResult& lookup) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  ++cache.lookups;
  if (lookup.used) ++cache.used;
  if (lookup.entry.empty()) return;
  Json entry = Json::parse(lookup.entry);
  // Before anything is stored the two values may be null, and they become empty objects here.
  if (!cache.json->cache.is_object()) cache.json->cache = Json::object();
  if (!cache.json->new_entries.is_object()) cache.json->new_entries = Json::object();
  cache.json->cache[lookup.key] = entry;
  cache.json->new_entries[lookup.key] = std::move(entry);
}

// Null and an empty object or array count as nothing new. No lock is taken, so the call belongs
// where no worker can still commit.
bool HasNewCacheEntries(const CacheInfo& cache) {
  const Json& entries = cache.json->new_entries;
  return !entries.is_null() && !((entries.is_object() || entries.is_array()) && entries.empty());
}

// Checks the whole file before any of it is used, so damage is reported at once and not in the
// middle of a search. It takes no lock itself: AccessCacheFile calls it with cache.mutex held, and
// that mutex cannot be locked twice.
void ParseCacheText(const std::string& path, const std::string& text, CacheInfo& cache, bool merge_new) {
  Json content;
  try {
    // A file another process has just created and not yet filled holds the fresh content.
    content = Json::parse(text.empty() ? InitialCacheText() : text);
  } catch (const nlohmann::json::exception& error) {
    ReportDamagedCache(path, error.what());
  }
  if (!content.is_object()) ReportDamagedCache(path, "the content is not a JSON object");
  const auto version = content.find("#V");
  if (version == content.end() || !version->is_string()) ReportDamagedCache(path, "\"#V\" is not a string");
  for (const auto& [key, entry] : content.items()) {
    if (key != "#V" && !entry.is_object()) ReportDamagedCache(path, "entry " + key + " is not a JSON object");
  }
  if (merge_new) {
    // Null means that no entry was added and is accepted; the merge below is then skipped.
    if (!cache.json->new_entries.is_null() && !cache.json->new_entries.is_object()) {
      QXDK_INTERNAL_ERROR("merge non-object and cache is not allowed");
    }
    // The patch goes onto the content just read from the file, so entries that other processes
    // added in the meantime survive. Where both have a key, the new entry's members win. The
    // file's "#V" stays, as new_entries receives candidate keys alone.
    if (cache.json->new_entries.is_object()) content.merge_patch(cache.json->new_entries);
  }
  cache.json->cache = std::move(content);
}

namespace {

const char* ModeName(CacheAccessMode mode) { return mode == kCacheLoad ? "load" : "update"; }

int64_t ModificationTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) QXDK_INTERNAL_ERROR("getting file (", path, ") status failed");
  return static_cast<int64_t>(st.st_mtime);
}

std::string ReadAll(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  char buffer[65536];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    // A signal interrupted the call before any byte arrived, so the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    // One call may take just a part of the text: of 100000 bytes the first may write 65536, and
    // the next then starts there with the remaining 34464.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The number of a temporary name: a minimal-standard generator seeded once per process from the
// wall clock.
uint32_t DrawTemporaryNumber() {
  static std::mutex mutex;
  static std::minstd_rand generator = [] {
    const auto ns = std::chrono::system_clock::now().time_since_epoch();
    auto seed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
    // This generator multiplies its state modulo 2147483647, so a state of 0 would stay 0. A seed
    // of 0, 2147483647 or 4294967294 is therefore replaced by 1.
    if (seed % 2147483647u == 0) seed = 1;
    return std::minstd_rand(seed);
  }();
  // Drawing a number changes the generator's state, which the threads of the process share.
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_int_distribution<uint32_t>(0, 100000)(generator);
}

// Writes `content` to a new temporary file beside `path` and renames it onto `path`.
void ReplaceFile(const std::string& path, const std::string& content) {
  // The number goes before the suffix: "cache.json" becomes, for example, "cache48213.json". The
  // new file lies in the same directory, since rename cannot move a file across file systems.
  const size_t dot = path.rfind('.');
  const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  const std::string suffix = dot == std::string::npos ? std::string() : path.substr(dot);
  std::string name;
  int fd = -1;
  while (fd < 0) {
    name = stem + std::to_string(DrawTemporaryNumber()) + suffix;
    // O_EXCL makes the call fail if the name exists, so another process's temporary file is not
    // overwritten. The loop then draws a new number; other errors end the process.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      ReportErrorAndExit("Fail to open (for write) file: ", name, ", when update cache ", std::strerror(errno));
    }
  }
  // The data must be on disk before the rename, or a crash could leave `path` naming an incomplete
  // file.
  if (!WriteAll(fd, content) || fsync(fd) != 0) {
    // Saved first, because close and unlink may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    unlink(name.c_str());
    ReportErrorAndExit("Fail to open (for write) file: ", name, ", when update cache ", reason);
  }
  close(fd);
  // The rename swaps the name in one step: a process that opens `path` gets the complete old file
  // or the complete new one.
  if (rename(name.c_str(), path.c_str()) != 0) QXDK_INTERNAL_ERROR("when update cache, rename file failed");
}

}  // namespace

// Loads the file under a shared lock, or updates it under an exclusive one. An update reads,
// merges and replaces within one lock, so two processes updating at the same time do not lose each
// other's entries. Failures to open, lock or unlock are internal errors.
void AccessCacheFile(const std::string& path, CacheAccessMode mode, CacheInfo& cache) {
  while (true) {
    // A write lock needs a descriptor open for writing, hence O_RDWR for an update although the
    // text itself goes to a new file.
    const int fd = open(path.c_str(), (mode == kCacheLoad ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
      QXDK_INTERNAL_ERROR("Fail to open file: ", path, ", when ", ModeName(mode), " cache ", std::strerror(errno));
    }
    // The zeroed start and length make the lock cover the whole file, whatever its size.
    struct flock lock {};
    lock.l_type = mode == kCacheLoad ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    int locked;
    do {
      locked = fcntl(fd, F_SETLKW, &lock);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) QXDK_INTERNAL_ERROR("when ", ModeName(mode), " cache, lock file (", path, ") failed");
    // A writer may have replaced the file between the open and the lock: then the lock holds the
    // old file, and the operation starts again on the new one.
    struct stat held {};
    struct stat named {};
    // Device and inode together identify a file, so equal pairs mean that `path` still names the
    // file that is locked.
    const bool same = fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino;
    if (same) {
      const std::string text = ReadAll(fd);
      {
        // The file lock belongs to the process and does not separate its threads; the mutex does
        // that for the cached JSON.
        std::lock_guard<std::mutex> guard(cache.mutex);
        ParseCacheText(path, text, cache, mode == kCacheUpdate);
        cache.file_mtime = ModificationTime(path);
        // The rename gives `path` a new inode. A process that waited for the lock on the old file
        // sees the difference in the check above and opens the new one.
        if (mode == kCacheUpdate) ReplaceFile(path, cache.json->cache.dump() + "\n");
      }
    }
    lock.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
      QXDK_INTERNAL_ERROR("when ", ModeName(mode), " cache, unlock file (", path, ") failed");
    }
    // A lock of this kind also ends when the process closes any descriptor of the file, so code
    // between the lock and the unlock must not open and close `path` itself.
    close(fd);
    if (same) return;
  }
}

// Creates the file if needed, loads it and compares its version. A different version gives a
// warning and no more: the entries stay in use, and each success is still checked against its
// instruction hash when it is replayed.
void LoadSearchCache(const std::string& path, CacheInfo& cache) {
  if (path.empty()) QXDK_INTERNAL_ERROR("no cache file available");
  if (access(path.c_str(), R_OK) != 0) {
    // Created without truncation and filled under the write lock, so that a process creating the
    // file at the same moment never empties what another one wrote.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // If the file cannot be created, nothing is reported here; AccessCacheFile then fails to open
    // it and gives the error.
    if (fd >= 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      int locked;
      do {
        locked = fcntl(fd, F_SETLKW, &lock);
      } while (locked != 0 && errno == EINTR);
      struct stat st {};
      // The size is checked under the lock. Of two processes creating the file together, the
      // second finds it filled and leaves it alone.
      if (locked == 0 && fstat(fd, &st) == 0 && st.st_size == 0) (void)WriteAll(fd, InitialCacheText());
      close(fd);
    }
  }
  AccessCacheFile(path, kCacheLoad, cache);
  // The member is known to exist and to be a string, as ParseCacheText has checked both.
  const std::string version = cache.json->cache.at("#V").get<std::string>();
  if (version != kCacheVersion) {
    QXDK_WARN(
        "The QXDK version when the cache file was generated is inconsistent with the current version, which "
        "may cause incorrect compilation result! \nRecommend to update the cache file.\nThe QXDK version in "
        "the cache is: ",
        version, "\nCurrent QXDK version is: ", kCacheVersion);
  }
}

}  // namespace qxdk
