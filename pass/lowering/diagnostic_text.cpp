// Pieces of diagnostic lines that several checks share.
#include "pass/lowering/diagnostic_text.h"

#include <iostream>

namespace qxdk::pass {

// Writes fragments of diagnostic lines, part after part, and returns the stream it wrote to, so
// that a caller can go on chaining the rest of the line.
std::ostream& PrintLayerMismatch(const std::string& layer, const std::string& type_name, const std::string& reason,
                                 const std::string& label, uint32_t first, const std::string& separator,
                                 uint32_t second) {
  std::cerr << layer << "\" (" << type_name << "): " << reason << label << first << separator << second;
  return std::cerr;
}

std::ostringstream& FormatInputLabel(std::ostringstream& stream, uint32_t index, const std::string& name,
                                     const std::string& closing) {
  // The quote opened before the name is not closed here, so closing has to bring its own.
  stream << "input[" << index << "] (\"" << name << closing;
  return stream;
}

}  // namespace qxdk::pass
