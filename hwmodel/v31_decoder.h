// The instruction decoder of the hardware model: the words of a function call's instruction
// block in device memory become instruction objects of the simulator's march.
#pragma once

#include <cstdint>
#include <memory>

#include "isa/binst.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class Simulator;

/// The class key of a second-generation word, from its low 16 bits: the register and operation
/// codes, with the tensor registers, the sub-kernels and the load-store registers each under one
/// key. A selector of 0 or 15 with a non-zero operation id fails the assertion "reg_id == 0U".
uint32_t GetV31DecodingKey(uint64_t word);

/// The instruction `word` encodes, every field set from its bits and `go` from bit 11; null for
/// an unknown key. A field holding a code its class refuses (beyond its limit, or its INVALID
/// value) is reported as a user error naming the word and the field.
std::shared_ptr<isa::V31BInst> DecodeV31Word(uint64_t word);

/// Decodes an instruction stream of `march` held in `length` bytes at `bytes`, at most
/// `count_limit` instructions: the first generation's words by the chip's decoder, the second's by
/// DecodeV31Word. A stream whose last instruction would reach past its end stops with "Memory
/// overruns during disassemble. Invalid data size? max_binary_length=<length> byte_size=<size>"
/// (status 2), before that instruction is read.
BInstList DecodeBInsts(uint32_t march, const uint8_t* bytes, uint64_t length, uint64_t count_limit = ~uint64_t{0});

/// Decodes `count` words from device byte offset `offset` by the simulator's march and refills
/// the simulator's instruction index and offset maps. A block outside device memory stops with
/// "Inst access invalid memory region"; an unknown second-generation key with "unrecognized V31
/// opcode <key in hexadecimal>".
BInstList DecodeBinaryInstructions(Simulator& simulator, uint32_t offset, uint32_t count);

}  // namespace qxdk
