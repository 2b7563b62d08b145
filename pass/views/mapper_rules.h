// The desired dim-vector mappers of each instruction kind that does not state its own: one rule
// per kind, kept in one table, used by the mapper assignment pass.
#pragma once

#include <optional>
#include <vector>

#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "pass/views/dim_vector_pieces.h"

namespace qxdk::pass {

/// The mappers that the rule of `inst`'s kind wants for its tensors (inputs, then outputs); some
/// rules also turn an axis field from a real axis into a hardware axis. nullopt for a kind
/// without a rule.
std::optional<std::vector<DimMapper>> ApplyMapperRule(Inst& inst);

/// The candidate mappers of an ELEMENTWISE or MIN_MAX instruction over its output's rank: the
/// four-piece cuts whose pieces never mix broadcast and full positions of an input, in the order
/// (C start from the back, then W length, then N length from the longest).
std::vector<DimMapper> ElementwiseMapperCandidates(const Inst& inst);

/// {input mapper, output mapper} of a transpose of rank 5 or more with at most four pieces, each
/// piece of its permutation kept on one hardware axis.
std::vector<DimMapper> TransposeMapperRule(const TransposeInst& transpose);

}  // namespace qxdk::pass
