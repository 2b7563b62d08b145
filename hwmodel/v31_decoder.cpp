// The decoder of instruction words: the class key of a second-generation word, the field-by-field
// decoding of each class from the field table, and the block decoder over device memory.
#include "hwmodel/v31_decoder.h"

#include <cstring>
#include <sstream>

#include "common/report.h"
#include "hwmodel/simulator.h"
#include "isa/q7/q7_decoding.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Bits 0 to 3 hold the selector and bits 4 to 10 the register id; together they form the plain
// key, and higher bits play no part. Grouped registers get keys from 0x1000 up, beyond the 11 bits
// of a plain key, so the two kinds cannot collide. The order of the tests matters: selectors 0, 8
// and 15 must return first, since their low register ids would otherwise fall into the tensor
// group.
uint32_t GetV31DecodingKey(uint64_t word) {
  const uint32_t b = static_cast<uint32_t>(word & 0xFFFF);
  uint32_t sel = b & 0xF;
  const uint32_t reg_id = (b >> 4) & 0x7F;
  uint32_t k = b & 0x7FF;
  // Both convolution units and their broadcast share the classes of the first.
  if (sel == 7 || sel == 9) {
    // The register id is kept and only the selector changes, so 0x107 and 0x109 both become 0x101.
    k = (b & 0x7F0) | 1;
    sel = 1;
  }
  if (sel == 0 || sel == 15) {
    QXDK_ASSERT(reg_id == 0U);
    return k;
  }
  if (sel == 8) return k;
  // Only the two low bits of the register id survive. Low bits 0x095 hold selector 5 and id 9, and
  // 0x095 & 0x30 gives key 0x1010, a tensor range.
  if (reg_id <= 15) return 0x1000 + (k & 0x30);
  // Ids 20 to 23 differ only in the bits cleared here, so 0x141, 0x151, 0x161 and 0x171 all give
  // 0x2141.
  if (sel == 1 && reg_id >= 20 && reg_id <= 23) return 0x2000 + (k & ~uint32_t{0x30});
  // This group drops the selector and keeps the id: 0x125 and 0x126 both give 0x3120. Ids 21 and
  // 22 stay outside it, so loads and stores keep separate keys such as 0x155 and 0x156.
  if ((sel == 5 || sel == 6) && reg_id >= 16 && reg_id <= 20) return 0x3000 + (k & ~uint32_t{0xF});
  return k;
}

namespace isa {
namespace {

uint32_t Bits(uint64_t word, uint32_t first, uint32_t width) {
  // Shifting a 64-bit value by 64 is undefined, so a full-width field takes its own mask.
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  return static_cast<uint32_t>((word >> first) & mask);
}

// Sign-extends by flipping the sign bit and subtracting its weight: a 4-bit 0xF becomes 7, then 7
// - 8 = -1. The width must be at least 1.
int32_t SignedBits(uint64_t word, uint32_t first, uint32_t width) {
  const uint32_t raw = Bits(word, first, width);
  if (width >= 32) return static_cast<int32_t>(raw);
  const uint32_t sign = uint32_t{1} << (width - 1);
  return static_cast<int32_t>(static_cast<int64_t>(raw ^ sign) - static_cast<int64_t>(sign));
}

[[noreturn]] void FailField(uint64_t word, const char* cls, const char* field, int64_t value) {
  std::ostringstream hex;
  hex << std::hex << word;
  ReportErrorAndExit("invalid V31 instruction word 0x", hex.str(), ": ", cls, " field ", field, " cannot hold ", value);
}

// The field list included below expands these macros into one decoder function per class. This one
// opens the function and QXDK_V31_END closes it; the field macros between them rely on its locals
// `word`, `inst` and `kClass`.
#define QXDK_V31_CLASS(cls, opcode, count)                       \
  std::shared_ptr<V31BInst> Decode##cls(uint64_t word) {         \
    [[maybe_unused]] static constexpr const char* kClass = #cls; \
    auto inst = std::make_shared<cls>();
#define QXDK_V31_END(cls, extra) \
  return inst;                   \
  }
// The raw bits are checked before the setter runs, so a value above `max` ends in FailField and
// never reaches the instruction.
#define QXDK_V31_UINT(k, Name, name, first, width, max)       \
  {                                                           \
    const uint32_t v = Bits(word, first, width);              \
    if (v > uint32_t{max}) FailField(word, kClass, #Name, v); \
    inst->Set##Name(v);                                       \
  }
#define QXDK_V31_WORD(k, Name, name, first) inst->Set##Name(Bits(word, first, 32));
// Both limits are compared in 64 bits, after sign extension, so negative minimums work as written.
#define QXDK_V31_SINT(k, Name, name, first, width, min, max)                     \
  {                                                                              \
    const int32_t v = SignedBits(word, first, width);                            \
    if (v < int64_t{min} || v > int64_t{max}) FailField(word, kClass, #Name, v); \
    inst->Set##Name(v);                                                          \
  }
#define QXDK_V31_SWORD(k, Name, name, first) inst->Set##Name(SignedBits(word, first, 32));
// The field may be wider than one bit; a code of 2 or more is refused rather than taken as true.
#define QXDK_V31_BOOL(k, Name, name, first, width) \
  {                                                \
    const uint32_t v = Bits(word, first, width);   \
    if (v > 1) FailField(word, kClass, #Name, v);  \
    inst->Set##Name(v != 0);                       \
  }
// INVALID is tested on its own because its code may lie within `max`. The cast comes after both
// tests.
#define QXDK_V31_ENUM(k, Name, name, type, first, width, max, initial)    \
  {                                                                       \
    const uint32_t v = Bits(word, first, width);                          \
    if (v > uint32_t{max} || v == static_cast<uint32_t>(type::INVALID)) { \
      FailField(word, kClass, #Name, v);                                  \
    }                                                                     \
    inst->Set##Name(static_cast<type>(v));                                \
  }
#include "isa/v31/v31_binst_fields.def"

}  // namespace
}  // namespace isa

// The key picks the class and that class's decoder fills the fields. An unknown key returns null
// before the go bit is set, and the caller has to handle it.
std::shared_ptr<isa::V31BInst> DecodeV31Word(uint64_t word) {
  std::shared_ptr<isa::V31BInst> inst;
  switch (GetV31DecodingKey(word)) {
    // clang-format off
    case 0x000: inst = isa::DecodeV31Check(word); break;
    case 0x008: inst = isa::DecodeV31DfsEn(word); break;
    case 0x00F: inst = isa::DecodeV31Interrupt(word); break;
    case 0x018: inst = isa::DecodeV31DfsCfg(word); break;
    case 0x028: inst = isa::DecodeV31Conv01ShareMode(word); break;
    case 0x101: inst = isa::DecodeV31Conv(word); break;
    case 0x102: inst = isa::DecodeV31Eltwise(word); break;
    case 0x103: inst = isa::DecodeV31Transform(word); break;
    case 0x104: inst = isa::DecodeV31DsuPool(word); break;
    case 0x112: inst = isa::DecodeV31EltwisePoolSize(word); break;
    case 0x113: inst = isa::DecodeV31PadConst(word); break;
    case 0x114: inst = isa::DecodeV31DsuResizeStep(word); break;
    case 0x122: inst = isa::DecodeV31EltwisePoolPad(word); break;
    case 0x124: inst = isa::DecodeV31DsuResizeStart(word); break;
    case 0x134: inst = isa::DecodeV31Dsu(word); break;
    case 0x155: inst = isa::DecodeV31Load(word); break;
    case 0x156: inst = isa::DecodeV31Store(word); break;
    case 0x165: inst = isa::DecodeV31LoadUv(word); break;
    case 0x166: inst = isa::DecodeV31Filter(word); break;
    case 0x181: inst = isa::DecodeV31ConvTestPattern(word); break;
    case 0x1000: inst = isa::DecodeV31Repeat(word); break;
    case 0x1010: inst = isa::DecodeV31TensorRange(word); break;
    case 0x1020: inst = isa::DecodeV31TensorSize(word); break;
    case 0x1030: inst = isa::DecodeV31TensorStride(word); break;
    case 0x2141: inst = isa::DecodeV31ConvSubKernel(word); break;
    case 0x3100: inst = isa::DecodeV31LoadStoreSramSize(word); break;
    case 0x3110: inst = isa::DecodeV31LoadStoreSramStride(word); break;
    case 0x3120: inst = isa::DecodeV31LoadStoreDdrSize(word); break;
    case 0x3130: inst = isa::DecodeV31LoadStoreDdrStride(word); break;
    case 0x3140: inst = isa::DecodeV31LoadStoreNstride(word); break;
    // clang-format on
    default:
      return nullptr;
  }
  // The key leaves bit 11 out, so a word decodes to the same class with or without go, and the bit
  // is set here once for all classes.
  inst->SetGo(((word >> 11) & 1) != 0);
  return inst;
}

namespace {

// Assembles the word with byte 0 lowest, whatever the host's byte order or the pointer's
// alignment: bytes 34 12 followed by zeros give 0x1234.
uint64_t LoadWord(const uint8_t* bytes) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

std::shared_ptr<BInst> DecodeOneWord(uint32_t march, const uint8_t* bytes) {
  switch (march) {
    case kMarchQ7:
      return std::shared_ptr<BInst>(isa::DecodeQ7Inst(bytes));
    case kMarchQ7A:
      return std::shared_ptr<BInst>(isa::DecodeQ7AInst(bytes));
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S: {
      const uint64_t word = LoadWord(bytes);
      std::shared_ptr<isa::V31BInst> inst = DecodeV31Word(word);
      if (inst == nullptr) {
        std::ostringstream key;
        key << std::hex << GetV31DecodingKey(word);
        ReportErrorAndExit("unrecognized V31 opcode ", key.str());
      }
      return inst;
    }
    default:
      QXDK_INTERNAL_ERROR("create BInst from binary of march ", MarchDisplayName(march));
  }
}

}  // namespace

BInstList DecodeBInsts(uint32_t march, const uint8_t* bytes, uint64_t length, uint64_t count_limit) {
  BInstList insts;
  // Every word of both generations is 8 bytes long, so the room is checked before a word is read.
  constexpr uint32_t kWordBytes = 8;
  uint64_t p = 0;
  while (p < length && insts.size() < count_limit) {
    // `p` is below `length` here, so the subtraction cannot wrap. With 20 bytes, words at 0 and 8
    // are decoded and the 4 bytes left at 16 raise the error, unless `count_limit` is 2 or less
    // and ends the loop first.
    if (length - p < kWordBytes) {
      ReportErrorAndExit("Memory overruns during disassemble. Invalid data size? max_binary_length=", length,
                         " byte_size=", kWordBytes);
    }
    std::shared_ptr<BInst> inst = DecodeOneWord(march, bytes + p);
    // The room check above assumed this size, so an instruction reporting another one would put
    // the stream out of step.
    QXDK_CHECK(inst->GetEncodedSize() == kWordBytes);
    p += kWordBytes;
    insts.push_back(std::move(inst));
  }
  return insts;
}

BInstList DecodeBinaryInstructions(Simulator& simulator, uint32_t offset, uint32_t count) {
  // The maps are emptied before the zero-count return, so an empty block also leaves no entries
  // from an earlier one.
  simulator.inst_index.clear();
  simulator.inst_offset.clear();
  BInstList insts;
  if (count == 0) return insts;
  // Every word must lie in device memory (formed in 64 bits, so that no block wraps round). A
  // simulator bound to host memory from address 0 has a null base, and one never bound has size 0.
  if (uint64_t{offset} + uint64_t{8} * count > uint64_t{simulator.tnx_memory_size}) {
    ReportErrorAndExit("Inst access invalid memory region");
  }
  const uint32_t march = simulator.march_config().march;
  insts.reserve(count);
  uint64_t p = 0;
  while (insts.size() < count) {
    std::shared_ptr<BInst> inst = DecodeOneWord(march, simulator.tnx_memory_base + offset + p);
    p += inst->GetEncodedSize();
    if (p > 0xFFFFFFFFull) {
      ReportErrorAndExit("Memory overruns during disassemble. Invalid data size? max_binary_length=", 4294967295u,
                         " byte_size=", inst->GetEncodedSize());
    }
    insts.push_back(std::move(inst));
    if (p == 0xFFFFFFFFull) break;
  }
  if (insts.size() != count) QXDK_INTERNAL_ERROR();
  // The maps are filled only after the whole block has decoded. They are keyed by object address,
  // so equal words keep separate entries, and the keys refer to objects held by the returned list.
  // Offsets count from the start of device memory: a block at 0x100 gives 0x100, 0x108, 0x110.
  uint64_t position = offset;
  for (uint32_t i = 0; i < count; ++i) {
    simulator.inst_index[insts[i].get()] = i;
    simulator.inst_offset[insts[i].get()] = static_cast<uint32_t>(position);
    position += insts[i]->GetEncodedSize();
  }
  return insts;
}

}  // namespace qxdk
