// Pieces of diagnostic lines that several checks share.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace qxdk::pass {

/// Writes to standard error, with nothing between the parts: `layer`, a double quote and " (",
/// `type_name`, "): ", `reason`, `label`, `first`, `separator`, `second`. The caller writes what
/// goes before (the "unsupported model: Layer \"" head) and the line's end.
std::ostream& PrintLayerMismatch(const std::string& layer, const std::string& type_name, const std::string& reason,
                                 const std::string& label, uint32_t first, const std::string& separator,
                                 uint32_t second);

/// Writes "input[" + `index` + "] (" + a double quote + `name` + `closing` into `stream`.
std::ostringstream& FormatInputLabel(std::ostringstream& stream, uint32_t index, const std::string& name,
                                     const std::string& closing);

}  // namespace qxdk::pass
