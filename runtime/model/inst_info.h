// One record per instruction of an instruction stream: the first-generation readers that fill the
// records and check the stream's discipline, the chain roots, and the writer that puts changed
// register values back into the words of every generation.
#pragma once

#include <cstdint>

extern "C" {

/// One instruction of a stream. Register-set instructions, the work instruction they prepare and
/// the check that checks an asynchronous one form a chain, linked both ways by their indices.
struct InstInfo {
  uint8_t is_set;       ///< first generation: a register-set instruction (opcodes 1 to 6, 10, 11)
  uint8_t has_checked;  ///< a check instruction that consumed a pending asynchronous instruction
  uint8_t set_flag;     ///< the flag bit of a value set; second generation: the register-implicit bit
  uint8_t reg;          ///< the register the instruction writes or addresses; 255 for none
  uint32_t index;
  uint32_t opcode;
  uint32_t prev_related_inst_index;  ///< the previous instruction of its chain (its own index: none)
  uint32_t next_related_inst_index;  ///< the next instruction of its chain (its own index: none)
  int32_t value;                     ///< the value set, or the offset the instruction adds

#ifdef __cplusplus
  /// The first record of `info`'s chain: its prev links followed back to a record that is its own
  /// predecessor. The records lie in one array; a link out of order fails an assertion.
  static InstInfo* FindRelatedRoot(InstInfo* info);
#endif
};

/// Reads the `bytes` bytes of a "Q7A" (first-generation, second variant) or "Q7 " instruction
/// stream, a multiple of 8, into one record per instruction and checks its discipline. On 0 `*out`
/// receives the array (zero-filled storage of the runtime's calloc hook; the caller releases it
/// with the free hook). Otherwise the array is released and the status returned: 7 when memory
/// runs out, 60 for a stream that breaks a rule (with a log line naming it), 57 for an internal
/// inconsistency, or the growable array's status; each with the three-line error trace.
int32_t qxrtInternalQ7AGetInstInfo(InstInfo** out, const uint8_t* inst, uint32_t bytes);
int32_t qxrtInternalQ7GetInstInfo(InstInfo** out, const uint8_t* inst, uint32_t bytes);

/// Writes the register and value of every record back into the `count` bytes of instructions of
/// `march` where they changed: register-set words of the first generation, memory words (opcodes
/// 341, 342, 357) of the second. 0, or 57 for a bad argument or record, 60 or 61 for a word or a
/// field that cannot hold it, 51 for a march without instruction words here; each with the
/// three-line error trace.
int32_t qxrtInternalSetInstInfo(uint8_t* bytes, uint32_t count, const InstInfo* records, uint32_t march);

}  // extern "C"
