// Small helpers of code generation over instruction lists and their records: the ordering of the
// nine-field register keys, the load-or-broadcast test, and three out-of-line failure reports.
#pragma once

#include "march/interface/march_types.h"

namespace qxdk {

class Inst;

/// A key of nine 32-bit fields, the first signed: the register requirement record.
using NineFieldKey = RegisterRequirement;

/// Lexicographic order of two keys, field 1 as signed, fields 2 to 9 as unsigned values; equal
/// keys compare false both ways.
bool NineFieldKeyLess(const NineFieldKey& left, const NineFieldKey& right);

/// The ordering of NineFieldKeyLess for ordered sets and maps.
struct NineFieldKeyOrder {
  bool operator()(const NineFieldKey& left, const NineFieldKey& right) const { return NineFieldKeyLess(left, right); }
};

/// True for a LOAD or a BROADCAST instruction.
bool IsLoadOrBroadcast(const Inst& inst);

/// The internal error of an attribute about to be written through a child tensor.
[[noreturn]] void FailAttributesFromRootInCodegen();
/// The internal error of real dimensions read from a tensor whose root has no dimension mapper.
[[noreturn]] void FailRealDimNotSetInCodegen();
/// The assertion failure of a value that does not survive its narrowing to a smaller integer.
[[noreturn]] void FailCheckedNarrowing();

}  // namespace qxdk
