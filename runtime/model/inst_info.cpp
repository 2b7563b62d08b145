// The instruction records of a stream: the first-generation readers with their checks of the
// stream's discipline (asynchronous instructions checked before the return, register sets
// followed by their work instruction, consistent chains), chain roots, and the write-back of
// changed register values.
#include "runtime/model/inst_info.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/internal_report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

// Turns a stream of 8-byte instructions into an array of records, refuses streams that break the
// ordering rules, and puts edited records back into the words. Run walks the words once: register
// sets collect in sets_ until a work instruction links them, asynchronous instructions wait in
// pending_ until Check links their check, and a final pass verifies the links. Both
// first-generation formats share this code through a Q7Variant of bit positions. The writers pair
// record k with word k, so the records must describe the same stream in the same order. Links are
// array indices, which FindRelatedRoot follows backwards.
InstInfo* InstInfo::FindRelatedRoot(InstInfo* info) {
  InstInfo* prev_info = info;
  uint32_t prev_index = info->index;
  for (;;) {
    QXRT_ASSERT(prev_info->index == prev_index);
    QXRT_ASSERT(prev_info->prev_related_inst_index <= prev_index);
    if (prev_info->prev_related_inst_index == prev_index) return prev_info;
    const uint32_t next = prev_info->prev_related_inst_index;
    // The pointer moves by the difference of the indices, so the array's base is not needed: from
    // index 9 with a prev link of 6 it steps back 3 records. The assertion above keeps the
    // unsigned difference from wrapping.
    prev_info -= prev_index - next;
    prev_index = next;
  }
}

namespace {

// Marks an empty slot or an unset index; 0 cannot serve, because it is the index of the first
// instruction.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// An opcode is the top 6 bits of the upper word, so 64 entries cover every value it can take.
constexpr uint32_t kTableSize = 64;

// Where the two first-generation variants keep the fields the reader and the writer use.
struct Q7Variant {
  const char* function;
  uint32_t flag_bit;     // opcode 1: the flag
  uint32_t reg_shift;    // opcode 1: the 3-bit register
  uint32_t length_bits;  // opcode 1: the length field, from just above the register
  uint32_t chain_bit;    // opcode 34: the chain flag
  uint32_t related_bit;  // opcode 41: the related flag
};
// For opcode 1 this puts the flag in bit 1, the register in bits 2-4 and the length in bits 5-25.
// The second variant has them in bit 2, bits 3-5 and bits 6-25. In both the length ends just below
// bit 26, where the low part of the value starts.
constexpr Q7Variant kQ7A = {"qxrtInternalQ7AGetInstInfo", 1, 2, 21, 2, 3};
constexpr Q7Variant kQ7 = {"qxrtInternalQ7GetInstInfo", 2, 3, 20, 3, 4};

// Half 0 is the first four bytes of instruction k and half 1 the last four. The copy through
// memcpy puts no alignment demand on the stream, and the 64-bit k keeps 8 * k from wrapping.
uint32_t Word(const uint8_t* inst, uint64_t k, uint32_t half) {
  uint32_t w;
  std::memcpy(&w, inst + 8 * k + 4 * half, sizeof w);
  return w;
}

// The three predicates do not overlap. Opcodes 0, 7, 8 and 9 belong to none of them: Run has its
// own branches for 7, 8 and 9, and 0 only gets an unlinked record.
bool IsInvalidOpcode(uint32_t op) { return op > 41 || (op >= 12 && op <= 31) || op == 39; }
bool IsSetOpcode(uint32_t op) { return (op >= 1 && op <= 6) || op == 10 || op == 11; }
bool IsAsyncOpcode(uint32_t op) { return (op >= 32 && op <= 38) || op == 40 || op == 41; }

// A growable array of u32 with room for `capacity` elements, its storage from the malloc hook.
int32_t ArrayInit(qxdk::QxrtGrowableArray* array, uint32_t capacity) {
  *array = qxdk::QxrtGrowableArray{};
  array->element_size = sizeof(uint32_t);
  array->data = qxdk::g_qxrt_memory_hook.malloc_hook(sizeof(uint32_t) * capacity);
  if (array->data == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryAllocationFail);
    *array = qxdk::QxrtGrowableArray{};
    return qxrtErrorMemoryAllocationFail;
  }
  array->capacity = capacity;
  return qxrtSuccess;
}

// Only the count is reset. The storage stays, so the next group of register sets is collected
// without a new allocation.
int32_t ArrayClear(qxdk::QxrtGrowableArray* array) {
  if (const int32_t status = qxrtInternalArrayCheck(array); status != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  array->count = 0;
  return qxrtSuccess;
}

// There is no bounds check here; callers keep i below the array's count.
uint32_t At(const qxdk::QxrtGrowableArray& array, uint32_t i) { return static_cast<const uint32_t*>(array.data)[i]; }

// One call of a reader: the records, the working state and the way out.
class Q7Reader {
 public:
  // Bytes beyond the last full group of 8 are not read.
  Q7Reader(const Q7Variant& variant, const uint8_t* inst, uint32_t bytes) : v_(variant), inst_(inst), n_(bytes / 8) {}

  int32_t Run(InstInfo** out);

 private:
  // Writes one log line naming the broken rule.
  template <typename... Args>
  void Message(int line, const char* format, Args... args) {
    qxdk::qxrtInternalWriteLogLine(1, nullptr, line, v_.function, QXRT_SOURCE_TAG, format, args...);
    std::fflush(qxdk::GetStderrDetail());
  }
  // The three-line report of `status` and the release of everything; returns the status.
  int32_t Fail(int32_t status, int line) {
    // The report comes first, then everything the reader still owns is released. Once a helper has
    // returned through Fail, its caller must pass the status on as it is, or the error would be
    // reported twice.
    qxdk::qxrtInternalReportErrorTrace(static_cast<uint32_t>(status), QXRT_SOURCE_TAG, line);
    if (records_ != nullptr) qxdk::g_qxrt_memory_hook.free_hook(records_);
    records_ = nullptr;
    qxrtInternalArrayRelease(&sets_);
    qxrtInternalArrayRelease(&checked_);
    return status;
  }
  void Warn(int line, const char* text) {
    char stamp[qxdk::kQxrtTimeStampSize];
    qxdk::qxrtInternalFormatTime(stamp);
    std::FILE* err = qxdk::GetStderrDetail();
    std::fprintf(err, "%s %d %d [QXRT WARN] (LINE %d in %s from %s) %s", stamp, static_cast<int>(getpid()),
                 static_cast<int>(syscall(SYS_gettid)), line, v_.function, QXRT_SOURCE_TAG, text);
    std::fflush(err);
  }
  uint32_t W0(uint32_t k) const { return Word(inst_, k, 0); }
  uint32_t W1(uint32_t k) const { return Word(inst_, k, 1); }
  int32_t LinkPendingSets(uint32_t j);
  int32_t CheckLengths(uint32_t j, uint32_t op);
  int32_t Check(uint32_t j);

  // This is a reference, so the variant must outlive the reader; both variants in use are
  // namespace constants.
  const Q7Variant& v_;
  const uint8_t* inst_;
  uint32_t n_;
  InstInfo* records_ = nullptr;
  qxdk::QxrtGrowableArray sets_{};     // pending register-set records
  qxdk::QxrtGrowableArray checked_{};  // the opcodes one check instruction checks
  uint32_t pending_[kTableSize] = {};  // pending asynchronous record by opcode
  // The length field of the latest opcode 1 set whose flag is 0. CheckLengths resets it to 0 at
  // opcodes 32, 33 and 34, so one length cannot serve two of them.
  uint32_t pending_length_ = 0;
  // The index of the check that checked the load, not of the load itself.
  uint32_t last_dpp_load_ = kNone;
  // The index of the check that ended the latest Dpp part of the open chain; kNone while no chain
  // is open.
  uint32_t open_dpp_end_ = kNone;
};

// These are macros because they return from the calling member function and pass on the line where
// they are used.
#define Q7_FAIL(status) return Fail((status), __LINE__)
#define Q7_INTERNAL(cond)                                      \
  do {                                                         \
    if (!(cond)) return Fail(qxrtErrorForDeveloper, __LINE__); \
  } while (0)

// Joins the collected sets to each other and the last one to the work instruction j. With sets at
// 3 and 4 and work at 5, the links become 3-4 and 4-5, while record 3 keeps its own index as prev
// and is therefore the root.
int32_t Q7Reader::LinkPendingSets(uint32_t j) {
  if (sets_.count == 0) return qxrtSuccess;
  for (uint32_t i = 0; i < sets_.count; ++i) {
    InstInfo& s = records_[At(sets_, i)];
    Q7_INTERNAL(s.is_set == 1);
    if (i + 1 < sets_.count) {
      InstInfo& t = records_[At(sets_, i + 1)];
      Q7_INTERNAL(s.index < t.index);
      s.next_related_inst_index = t.index;
      t.prev_related_inst_index = s.index;
    }
  }
  InstInfo& last = records_[At(sets_, sets_.count - 1)];
  Q7_INTERNAL(last.index < j);
  last.next_related_inst_index = j;
  records_[j].prev_related_inst_index = last.index;
  // The list must be empty before the next instruction, or these sets would be linked again to the
  // next work instruction and be reported as pending at the return.
  if (const int32_t status = ArrayClear(&sets_); status != qxrtSuccess) return Fail(status, __LINE__);
  return qxrtSuccess;
}

int32_t Q7Reader::CheckLengths(uint32_t j, uint32_t op) {
  if (op == 32 || op == 34) {
    // The opcode 1 set has to stand directly before the instruction, and a non-zero length must
    // have been set since the last instruction that used one. Testing j first keeps j - 1 from
    // wrapping at the start of the stream.
    Q7_INTERNAL(j >= 1 && records_[j - 1].opcode == 1 && pending_length_ != 0);
    pending_length_ = 0;
  } else if (op == 33) {
    Q7_INTERNAL(((W1(j) >> 12) & 0xFFF) != 0);
    // Bit 24 of the upper word decides how many value sets must stand directly before: one when it
    // is clear, two when it is set.
    if (((W1(j) >> 24) & 1) == 0) {
      Q7_INTERNAL(j >= 1 && records_[j - 1].opcode == 1);
    } else {
      Q7_INTERNAL(j >= 2 && records_[j - 1].opcode == 1 && records_[j - 2].opcode == 1);
      // The two sets must differ in their flag, in either order.
      Q7_INTERNAL((records_[j - 1].set_flag != 0) != (records_[j - 2].set_flag != 0));
    }
    pending_length_ = 0;
  }
  return qxrtSuccess;
}

// Links the check at j to each asynchronous instruction it names, then joins Dpp chains across
// checks. Take a load at 1 checked at 2, a Dpp at 4 with its set at 3 and its check at 5. Record 3
// gets prev 2, record 2 gets next 3, and 5 becomes the open end. A second Dpp whose root is 6 is
// then joined to 5.
int32_t Q7Reader::Check(uint32_t j) {
  // The check bits in the order they are read, with the opcode each one checks.
  static constexpr struct {
    uint32_t bit;
    uint32_t opcode;
  } kCheckBits[] = {{20, 37}, {25, 32}, {24, 33}, {23, 34}, {19, 38}, {15, 41}, {22, 35}, {21, 36}, {17, 40}};
  if (const int32_t status = ArrayInit(&checked_, 1); status != qxrtSuccess) return Fail(status, __LINE__);
  const uint32_t w1 = W1(j);
  for (const auto& c : kCheckBits) {
    // Opcode 41 is named by two bits, 15 and 16, and either one is enough; the other opcodes have
    // one bit each.
    const bool set = c.opcode == 41 ? ((w1 >> 15) & 3) != 0 : ((w1 >> c.bit) & 1) != 0;
    if (!set) continue;
    if (const int32_t status = qxrtInternalArrayAppend(&checked_, &c.opcode); status != qxrtSuccess) {
      return Fail(status, __LINE__);
    }
  }
  if (checked_.count == 0) {
    Message(__LINE__, "Check inst at index %u checks nothing\n", j);
    Q7_FAIL(qxrtErrorInvalidInstruction);
  }
  // This is a warning only and the loop below still handles every opcode. Each checked instruction
  // gets j as its successor, while the prev link of j ends up naming the one handled last.
  if (checked_.count > 1) {
    Warn(__LINE__,
         "Warning: Current implementation assumes each check instruction only check one async instruction\n"
         ".May have issues if check more than one\n");
  }
  for (uint32_t k = 0; k < checked_.count; ++k) {
    const uint32_t c = At(checked_, k);
    Q7_INTERNAL(c < kTableSize);
    const uint32_t p = pending_[c];
    // A pending instruction is still its own successor, so a next link that points elsewhere means
    // it has already been joined to something.
    if (p == kNone || records_[p].next_related_inst_index != records_[p].index) {
      Message(__LINE__, "Check inst at index %u finds no pending async inst with opcode %u\n", j, c);
      Q7_FAIL(qxrtErrorInvalidInstruction);
    }
    InstInfo& pending = records_[p];
    Q7_INTERNAL(pending.index < j);
    // Emptying the slot allows the same opcode to be issued again after this check.
    pending_[c] = kNone;
    records_[j].has_checked = 1;
    pending.next_related_inst_index = j;
    records_[j].prev_related_inst_index = pending.index;
    // The root as FindRelatedRoot finds it, but a stream whose links run out of order (a Dpp chain
    // joined to a later check) is refused here instead of failing its assertion.
    InstInfo* root = &pending;
    while (root->prev_related_inst_index != root->index) {
      // Requiring each step to go to a smaller index also guarantees that the walk ends.
      Q7_INTERNAL(root->prev_related_inst_index < root->index);
      InstInfo* prev = records_ + root->prev_related_inst_index;
      Q7_INTERNAL(prev->index == root->prev_related_inst_index);
      root = prev;
    }
    const uint32_t pw0 = W0(pending.index);
    if (pending.opcode == 32) {
      // Only a load with 40 in bits 14-19 of its lower word can start a Dpp chain; other loads
      // leave the remembered one in place.
      if (((pw0 >> 14) & 0x3F) == 40) last_dpp_load_ = j;
    } else if (pending.opcode == 34) {
      // An opcode 34 instruction with its chain flag set is the last link: its root is attached to
      // the open end, and the chain is closed. Without an open chain the flag has no effect here.
      if (((pw0 >> v_.chain_bit) & 1) == 1 && open_dpp_end_ != kNone) {
        root->prev_related_inst_index = open_dpp_end_;
        records_[open_dpp_end_].next_related_inst_index = root->index;
        open_dpp_end_ = kNone;
      }
    } else if (pending.opcode == 41 && ((pw0 >> v_.related_bit) & 1) == 0) {
      if (last_dpp_load_ == kNone) {
        Message(__LINE__, "The Dpp instruction at index %u finds no match checked dpp load\n", pending.index);
        Q7_FAIL(qxrtErrorInvalidInstruction);
      }
      if (open_dpp_end_ == kNone) {
        root->prev_related_inst_index = last_dpp_load_;
        InstInfo& load = records_[last_dpp_load_];
        // Several chains may start from one load. Each root points back to it, but the load's
        // check keeps the first chain as its successor.
        if (load.next_related_inst_index == load.index) load.next_related_inst_index = root->index;
      } else {
        root->prev_related_inst_index = open_dpp_end_;
        records_[open_dpp_end_].next_related_inst_index = root->index;
      }
      // The next Dpp, or the closing opcode 34, attaches to this check.
      open_dpp_end_ = j;
    }
  }
  if (const int32_t status = qxrtInternalArrayRelease(&checked_); status != qxrtSuccess) {
    return Fail(status, __LINE__);
  }
  return qxrtSuccess;
}

int32_t Q7Reader::Run(InstInfo** out) {
  // An empty stream still asks for one record, so a null result can only mean that memory ran out.
  // The zero fill also gives is_set, has_checked, set_flag and value their defaults, which the
  // loop changes only where needed.
  records_ = static_cast<InstInfo*>(qxdk::g_qxrt_memory_hook.calloc_hook(n_ == 0 ? 1 : n_, sizeof(InstInfo)));
  if (records_ == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  // The member starts zero-filled, and 0 would read as a pending instruction at index 0.
  for (uint32_t& p : pending_) p = kNone;
  if (const int32_t status = ArrayInit(&sets_, 5); status != qxrtSuccess) return Fail(status, __LINE__);

  for (uint32_t j = 0; j < n_; ++j) {
    const uint32_t w0 = W0(j);
    const uint32_t op = W1(j) >> 26;
    InstInfo& r = records_[j];
    r.index = j;
    r.opcode = op;
    // A record linked to its own index on both sides is unlinked; root searches and the pending
    // test in Check depend on this.
    r.prev_related_inst_index = r.next_related_inst_index = j;
    r.reg = 255;
    if (IsInvalidOpcode(op)) {
      Message(__LINE__, "Invalid inst opcode %u\n", op);
      Q7_FAIL(qxrtErrorInvalidInstruction);
    }
    // The return does not end the loop. Words after it are read under the same rules, which is why
    // both kinds of leftovers are looked for again after the loop.
    if (op == 9) {
      if (sets_.count != 0) {
        Message(__LINE__, "Pending set inst at index %u exists when reach return inst at index %u\n", At(sets_, 0), j);
        Q7_FAIL(qxrtErrorInvalidInstruction);
      }
      for (uint32_t c = 0; c < kTableSize; ++c) {
        if (pending_[c] == kNone) continue;
        Message(__LINE__,
                "Pending unchecked inst with opcode %u at index %u exists when reach return inst at index %u\n", c,
                pending_[c], j);
        Q7_FAIL(qxrtErrorInvalidInstruction);
      }
    } else if (IsSetOpcode(op)) {
      r.is_set = 1;
      if (const int32_t status = qxrtInternalArrayAppend(&sets_, &j); status != qxrtSuccess) {
        return Fail(status, __LINE__);
      }
      if (op == 1) {
        r.reg = static_cast<uint8_t>((w0 >> v_.reg_shift) & 7);
        r.set_flag = static_cast<uint8_t>((w0 >> v_.flag_bit) & 1);
        // The 32-bit value is split: its low 6 bits are the top of the lower word and its high 26
        // bits the bottom of the upper word. The value 100 is stored as 36 and 1, since 1 * 64 +
        // 36 = 100.
        r.value = static_cast<int32_t>((w0 >> 26) | (W1(j) & 0x3FFFFFFu) << 6);
        if (r.set_flag == 0) pending_length_ = (w0 >> (v_.reg_shift + 3)) & ((1u << v_.length_bits) - 1);
      }
    } else if (op == 7) {
      // Opcode 7 takes the collected sets as a work instruction does but is not asynchronous, so
      // it needs no check.
      if (const int32_t status = LinkPendingSets(j); status != qxrtSuccess) return status;
    } else if (IsAsyncOpcode(op)) {
      // There is one slot per opcode, so a second instruction of the same opcode has to wait until
      // the first is checked.
      if (pending_[op] != kNone) {
        Message(__LINE__, "Pending unchecked inst with opcode %u at index %u when reach same opcode as index %u\n", op,
                pending_[op], j);
        Q7_FAIL(qxrtErrorInvalidInstruction);
      }
      pending_[op] = j;
      if (const int32_t status = LinkPendingSets(j); status != qxrtSuccess) return status;
      if (const int32_t status = CheckLengths(j, op); status != qxrtSuccess) return status;
    } else if (op == 8) {
      if (const int32_t status = Check(j); status != qxrtSuccess) return status;
    }
  }

  for (uint32_t c = 0; c < kTableSize; ++c) {
    if (pending_[c] == kNone) continue;
    Message(__LINE__, "inst opcode %u at index %u is not checked\n", c, pending_[c]);
    Q7_FAIL(qxrtErrorInvalidInstruction);
  }
  if (sets_.count != 0) {
    Message(__LINE__, "%u pending set insts without work inst\n", sets_.count);
    Q7_FAIL(qxrtErrorInvalidInstruction);
  }
  // The joins in Check can point a root at a later check, for example when a load is checked after
  // the Dpp was issued. This pass refuses such streams, so in an accepted array prev links never
  // point forward and next links never point back.
  for (uint32_t j = 0; j < n_; ++j) {
    const InstInfo& r = records_[j];
    Q7_INTERNAL(r.index == j);
    Q7_INTERNAL(r.prev_related_inst_index < n_ && r.next_related_inst_index < n_);
    Q7_INTERNAL(r.prev_related_inst_index <= j && j <= r.next_related_inst_index);
    Q7_INTERNAL(r.is_set == 0 || r.next_related_inst_index > j);
    Q7_INTERNAL(r.has_checked == 0 || r.prev_related_inst_index < j);
  }
  *out = records_;
  records_ = nullptr;
  if (const int32_t status = qxrtInternalArrayRelease(&sets_); status != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(status);
    return status;
  }
  return qxrtSuccess;
}

#undef Q7_FAIL
#undef Q7_INTERNAL

// Writes the register and value of each register-set record back into its first-generation word.
int32_t SetQ7Words(uint8_t* bytes, uint32_t count, const InstInfo* records, const Q7Variant& v) {
  // The count is in bytes, not in instructions.
  if (count % 8 != 0 || bytes == nullptr || records == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  const uint32_t field_bits = v.length_bits;
  const uint32_t field_shift = v.reg_shift + 3;
  for (uint32_t k = 0; k < count / 8; ++k) {
    uint32_t w0 = Word(bytes, k, 0);
    uint32_t w1 = Word(bytes, k, 1);
    // Words of other opcodes are skipped, and their records are not looked at.
    if (w1 >> 26 != 1) continue;
    const uint32_t flag = (w0 >> v.flag_bit) & 1;
    const uint32_t reg = (w0 >> v.reg_shift) & 7;
    const uint32_t field = (w0 >> field_shift) & ((1u << field_bits) - 1);
    const uint32_t value = (w0 >> 26) | (w1 & 0x3FFFFFFu) << 6;
    const InstInfo& r = records[k];
    // Only registers 0 to 5 can be written. The 255 of a record without a register also stops
    // here; words before this one may already have been rewritten.
    if (r.reg > 5) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
      return qxrtErrorForDeveloper;
    }
    const auto new_value = static_cast<uint32_t>(r.value);
    // An unchanged word is left untouched bit for bit.
    if (r.reg == reg && new_value == value) continue;
    // The flag and the length come from the old word, not from the record, so editing set_flag has
    // no effect. Bits below the flag are written as 0. For value 100 the low part is 36 in bits
    // 26-31, and the upper word gets 1 beside its opcode.
    w0 = flag << v.flag_bit | uint32_t{r.reg} << v.reg_shift | field << field_shift | (new_value & 0x3F) << 26;
    w1 = ((new_value >> 6) & 0x3FFFFFFu) | 1u << 26;
    std::memcpy(bytes + 8 * k, &w0, 4);
    std::memcpy(bytes + 8 * k + 4, &w1, 4);
  }
  return qxrtSuccess;
}

// The second generation's memory words: the offset in bits 16-43 in units of 16 bytes, the
// register in bits 12-15 unless bit 44 makes it implicit.
int32_t SetV3Words(uint8_t* bytes, uint32_t count, const InstInfo* records) {
  if (count % 8 != 0 || bytes == nullptr || records == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  for (uint32_t k = 0; k < count / 8; ++k) {
    uint64_t w;
    std::memcpy(&w, bytes + 8 * k, 8);
    const uint64_t op = w & 0x7FF;
    // The opcode is the low 11 bits here, not the top 6 as in the first generation.
    if (op != 341 && op != 342 && op != 357) continue;
    const InstInfo& r = records[k];
    // An implicit register is not in the word, and its record names none.
    if (r.set_flag == 0 && r.reg >= 12) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
      return qxrtErrorForDeveloper;
    }
    // The word holds the offset divided by 16, so a remainder could not be stored.
    if (r.value % 16 != 0) {
      QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
      return qxrtErrorForDeveloper;
    }
    w = (w & ~(uint64_t{1} << 44)) | uint64_t{r.set_flag != 0 ? 1u : 0u} << 44;
    // An offset of 288 is stored as 18. The unsigned cast makes the shift logical, so -16 becomes
    // 0xFFFFFFF, which just fills the 28 bits.
    w = (w & ~(uint64_t{0xFFFFFFF} << 16)) | uint64_t{static_cast<uint32_t>(r.value) >> 4} << 16;
    // With an implicit register, bits 12-15 keep what they held.
    if (r.set_flag == 0) w = (w & ~(uint64_t{0xF} << 12)) | uint64_t{r.reg & 0xFu} << 12;
    std::memcpy(bytes + 8 * k, &w, 8);
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

int32_t qxrtInternalQ7AGetInstInfo(InstInfo** out, const uint8_t* inst, uint32_t bytes) {
  return Q7Reader(kQ7A, inst, bytes).Run(out);
}

int32_t qxrtInternalQ7GetInstInfo(InstInfo** out, const uint8_t* inst, uint32_t bytes) {
  return Q7Reader(kQ7, inst, bytes).Run(out);
}

// The records must come from a stream of the same march, since reg and set_flag mean different
// things in the two generations.
int32_t qxrtInternalSetInstInfo(uint8_t* bytes, uint32_t count, const InstInfo* records, uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q7:
      return SetQ7Words(bytes, count, records, kQ7);
    case QXRT_MARCH_Q7A:
      return SetQ7Words(bytes, count, records, kQ7A);
    case QXRT_MARCH_V31:
    case QXRT_MARCH_V3E:
    case QXRT_MARCH_V3S:
      return SetV3Words(bytes, count, records);
    default:
      QXRT_REPORT_ERROR_TRACE(qxrtErrorFunctionNotImplemented);
      return qxrtErrorFunctionNotImplemented;
  }
}

}  // extern "C"
