// The empty program, the context-switch programs and the second-generation hardware parameters.
#include "runtime/base/preset_programs.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/march_facts.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

constexpr uint32_t kMarchQ7 = QXRT_MARCH_Q7;
constexpr uint32_t kMarchQ7A = QXRT_MARCH_Q7A;
constexpr uint32_t kMarchV31 = QXRT_MARCH_V31;
constexpr uint32_t kMarchV3E = QXRT_MARCH_V3E;
constexpr uint32_t kMarchV3S = QXRT_MARCH_V3S;

bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

// --- Device memory of the preset programs -------------------------------------------------------
// A block of flag 0 straight from the driver (pool 0), filled through its CPU view and then copied
// to the device.

int32_t AllocatePresetBlock(uint64_t* out, uint32_t size) { return qxrtInternalDeviceMalloc(out, size, 0, 0); }

int32_t PresetBlockCpuView(uint64_t address, uint32_t size, void** view) {
  return qxrtInternalMapTnxMemoryToCpu(view, size, 0, 2, address);
}

int32_t CopyPresetBlockToDevice(uint64_t address, const void* cpu_view, uint32_t size) {
  return qxrtInternalCopyToDevice(address, cpu_view, size);
}

void FreePresetBlock(uint64_t address) { qxrtInternalDeviceFree(address); }

// Allocates 8 bytes per word, writes `words` through the CPU view and copies them to the device.
int32_t MakeProgramBlock(const uint64_t* words, uint32_t count, uint64_t* out) {
  const uint32_t size = count * static_cast<uint32_t>(sizeof(uint64_t));
  uint64_t address = 0;
  int32_t status = AllocatePresetBlock(&address, size);
  if (status != qxrtSuccess) return status;
  void* view = nullptr;
  status = PresetBlockCpuView(address, size, &view);
  if (status != qxrtSuccess) {
    FreePresetBlock(address);
    return status;
  }
  std::memcpy(view, words, size);  // the words are little-endian, as the host and device are
  status = CopyPresetBlockToDevice(address, view, size);
  if (status != qxrtSuccess) {
    FreePresetBlock(address);
    return status;
  }
  *out = address;
  return qxrtSuccess;
}

// --- The programs ---------------------------------------------------------------------------------

// Both kinds of program are made once per process, under this mutex, for the march of their first
// use; one process normally serves one march.
std::mutex g_preset_mutex;
uint64_t g_empty_program = 0;
bool g_context_switch_ready = false;
QxrtContextSwitchPrograms g_context_switch;

constexpr uint32_t kEmptyProgramWords = 4;
constexpr uint64_t kEmptyProgramV31[kEmptyProgramWords] = {0, 0, 0, 0x000000000000000F};
constexpr uint64_t kEmptyProgramQ7[kEmptyProgramWords] = {0, 0, 0, 0x2400000000000000};

// The second generation's two programs, ten words each, as "V31" runs them. The other marches of
// the generation differ only in the SRAM bounds of words 2, 3, 5 and 7 of each program.
constexpr uint32_t kV31ProgramWords = 10;
constexpr uint64_t kContextSwitchV31[2 * kV31ProgramWords] = {
    0x0000000400002006, 0x4000600000000056, 0xF97FF00000000106, 0x0000100000000116, 0x0000F17FF0000126,
    0x0000040000000136, 0x0018000018000146, 0x0000000000000956, 0x0000000000040800, 0x000000000000000F,
    0x0000000400002005, 0x4000600000000015, 0xF97FF00000000105, 0x0000100000000115, 0x0000F17FF0000125,
    0x0000040000000135, 0x0018000018000145, 0x0000000000000955, 0x0000000000020800, 0x000000000000000F,
};

// Words 2, 3, 5 and 7 (counted from 1) of the first program; the second program's words at the
// same places end in 0x15, 0x05, 0x25 and 0x45 where the first program's end in 0x56, 0x06, 0x26
// and 0x46.
struct SramBoundWords {
  uint64_t first[4];
  uint64_t second[4];
};
constexpr size_t kSramBoundPositions[4] = {1, 2, 4, 6};  // zero-based

constexpr SramBoundWords kV3SDefaultBounds = {
    {0x4000400000000056, 0xF8FFF00000000106, 0x0000F0FFF0000126, 0x0010000010000146},
    {0x4000400000000015, 0xF8FFF00000000105, 0x0000F0FFF0000125, 0x0010000010000145},
};
constexpr SramBoundWords kV3S2MBounds = {
    {0x4000200000000056, 0xF87FF00000000106, 0x0000F07FF0000126, 0x0008000008000146},
    {0x4000200000000015, 0xF87FF00000000105, 0x0000F07FF0000125, 0x0008000008000145},
};
constexpr SramBoundWords kV3EBounds = {
    {0x4000400000000056, 0x78FFF00000000106, 0x0000F07FF0000126, 0x0010000008000146},
    {0x4000400000000015, 0x78FFF00000000105, 0x0000F07FF0000125, 0x0010000008000145},
};

constexpr uint64_t kContextSwitchQ7[2 * 8] = {
    0x0400000001400000, 0x8800000000200000, 0x2080000000000000, 0x0400140001400000,
    0x8800000000250000, 0x2080000000000000, 0x0000000000000000, 0x2400000000000000,
    0x0400000001400000, 0x8000000000200000, 0x2200000000000000, 0x0400140001400000,
    0x8000000000250000, 0x2200000000000000, 0x0000000000000000, 0x2400000000000000,
};

constexpr uint64_t kContextSwitchQ7A[2 * 14] = {
    0x0400000000A00000, 0x8800000000200000, 0x2080000000000000, 0x0400140000A00000, 0x8800000000228000,
    0x2080000000000000, 0x0400280000A00000, 0x8800000000250000, 0x2080000000000000, 0x04003C0000A00000,
    0x8800000000278000, 0x2080000000000000, 0x0000000000000000, 0x2400000000000000, 0x0400000000A00000,
    0x8000000000200000, 0x2200000000000000, 0x0400140000A00000, 0x8000000000228000, 0x2200000000000000,
    0x0400280000A00000, 0x8000000000250000, 0x2200000000000000, 0x04003C0000A00000, 0x8000000000278000,
    0x2200000000000000, 0x0000000000000000, 0x2400000000000000,
};

constexpr size_t kMaxContextSwitchWords = std::size(kContextSwitchQ7A);

// The words of both programs of `march` into `words`, with the count per program and the
// estimated times; false for a march without context-switch programs.
bool ContextSwitchWordsOf(uint32_t march, uint64_t* words, QxrtContextSwitchPrograms* programs) {
  uint32_t count = 0;
  if (march == kMarchQ7) {
    count = 8;
    std::memcpy(words, kContextSwitchQ7, sizeof kContextSwitchQ7);
    programs->first_time_us = 91;
    programs->second_time_us = 82;
  } else if (march == kMarchQ7A) {
    count = 14;
    std::memcpy(words, kContextSwitchQ7A, sizeof kContextSwitchQ7A);
    programs->first_time_us = 146;
    programs->second_time_us = 132;
  } else if (IsSecondGeneration(march)) {
    count = kV31ProgramWords;
    std::memcpy(words, kContextSwitchV31, sizeof kContextSwitchV31);
    const SramBoundWords* bounds = nullptr;
    if (march == kMarchV3E) {
      bounds = &kV3EBounds;
    } else if (march == kMarchV3S) {
      switch (QueryK317SramSetting()) {
        case K317SramSetting::k2M:
          bounds = &kV3S2MBounds;
          break;
        case K317SramSetting::k6M:
          break;  // the SRAM of "V31"
        case K317SramSetting::kDefault:
          bounds = &kV3SDefaultBounds;
          break;
      }
    }
    if (bounds != nullptr) {
      for (size_t i = 0; i < std::size(kSramBoundPositions); ++i) {
        words[kSramBoundPositions[i]] = bounds->first[i];
        words[kV31ProgramWords + kSramBoundPositions[i]] = bounds->second[i];
      }
    }
    programs->first_time_us = 1280;
    programs->second_time_us = 765;
  } else {
    return false;
  }
  programs->first_count = count;
  programs->second_count = count;
  return true;
}

}  // namespace

int32_t qxrtInternalInitContextSwitchInsts(uint32_t march) {
  std::lock_guard<std::mutex> lock(g_preset_mutex);
  if (g_context_switch_ready) return qxrtSuccess;
  uint64_t words[kMaxContextSwitchWords];
  QxrtContextSwitchPrograms programs;
  if (!ContextSwitchWordsOf(march, words, &programs)) return qxrtSuccess;
  uint64_t address = 0;
  const int32_t status = MakeProgramBlock(words, programs.first_count + programs.second_count, &address);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  programs.first_address = address;
  programs.second_address = address + sizeof(uint64_t) * programs.first_count;
  g_context_switch = programs;
  g_context_switch_ready = true;
  return qxrtSuccess;
}

bool qxrtInternalGetContextSwitchPrograms(QxrtContextSwitchPrograms* out) {
  std::lock_guard<std::mutex> lock(g_preset_mutex);
  if (!g_context_switch_ready) return false;
  *out = g_context_switch;
  return true;
}

void qxrtInternalFreePresetPrograms() {
  std::lock_guard<std::mutex> lock(g_preset_mutex);
  FreePresetBlock(g_empty_program);
  g_empty_program = 0;
  if (g_context_switch_ready) FreePresetBlock(g_context_switch.first_address);
  g_context_switch = QxrtContextSwitchPrograms{};
  g_context_switch_ready = false;
}

QxrtV31HardwareParams* qxrtInternalGetV31HardwareParams(uint32_t march) {
  static QxrtV31HardwareParams v31 = {
      {32, 1024, 768, 8, 32768, 16, 191, 32, 196, 32, 256, 262144, 16, 32, 191, 32, 262144}};
  static QxrtV31HardwareParams v3e = {
      {16, 1024, 256, 8, 32768, 16, 249, 16, 252, 16, 128, 131072, 8, 16, 249, 16, 131072}};
  static QxrtV31HardwareParams v3s = {
      {32, 1024, 512, 8, 32768, 16, 191, 32, 196, 32, 256, 262144, 16, 32, 191, 32, 262144}};
  if (march == kMarchV31) return &v31;
  if (march == kMarchV3E) return &v3e;
  if (march != kMarchV3S) return nullptr;
  // The SRAM setting changes the record once, on the first lookup; later writes by callers stay.
  static const bool applied = [] {
    const K317SramSetting setting = QueryK317SramSetting();
    if (setting == K317SramSetting::k6M) v3s.words[2] = 768;
    if (setting == K317SramSetting::k2M) v3s.words[1] = 512;
    return true;
  }();
  (void)applied;
  return &v3s;
}

}  // namespace qxdk

extern "C" int32_t qxrtGenFunccallForEmptyFc(qxrt_funccall_t* funccall, uint32_t interrupt_number, uint32_t march) {
  using namespace qxdk;
  if (funccall == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const uint64_t* words = nullptr;
  if (IsSecondGeneration(march)) {
    words = kEmptyProgramV31;
  } else if (IsFirstGeneration(march)) {
    words = kEmptyProgramQ7;
  } else {
    FILE* stream = GetStderrDetail();
    qxrtInternalWriteLogLine(1, stream, __LINE__, __func__, QXRT_SOURCE_TAG,
                             "can not generate functioncall for this march, enum val = %u\n", march);
    std::fflush(stream);
    QXRT_REPORT_ERROR(qxrtErrorIllegalMARCH);
    return qxrtErrorIllegalMARCH;
  }

  qxrt_funccall_t record;
  std::memset(&record, 0, sizeof record);
  record.format_word = kQxrtFunccallFormatWord;
  record.march = march;
  record.fc_flag = 1;
  record.interrupt_number = interrupt_number;
  record.core_index = 0;
  record.instruction_length = kEmptyProgramWords;
  record.estimated_time_us = 1;
  record.worst_estimated_time_us = 1;
  if (IsSecondGeneration(march)) {
    for (int32_t& type : record.reg_type) type = kQxrtRegisterTypeUnused;
  }
  {
    std::lock_guard<std::mutex> lock(g_preset_mutex);
    if (g_empty_program != 0) {
      qxrtLogAtLevel(2, 1, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                     "Fc that does nothing has been generated. Try to save the previous fc and use");
    } else {
      const int32_t status = MakeProgramBlock(words, kEmptyProgramWords, &g_empty_program);
      if (status != qxrtSuccess) {
        QXRT_REPORT_ERROR(status);
        return status;
      }
    }
    record.instruction_address = g_empty_program;
  }
  std::memcpy(funccall, &record, sizeof record);
  return qxrtSuccess;
}
