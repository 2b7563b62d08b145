// The restriction reports of the march-independent and the second-generation managers.
#include "checker/restriction_report.h"

#include <iostream>

#include "common/report.h"

namespace qxdk::checker {

// Each block comes from GetDescription of a registered checker, so a kind missing from the set
// that CreateQxirCheckers builds has no block here. RestrictionBlocks returns its own string, so
// nothing of the set is needed once this statement ends.
void QxirCheckerManager::PrintRestrictions() {
  std::cout << "*** Restrictions of QXIR (first part of each arch) ***\n\n"
            << "------- Network Circle Check -------\nThere should not be any circle structure in the network.\n"
            << "------------------------------------\n\n\n"
            << RestrictionBlocks(*CreateQxirCheckers())
            << "*************** End of QXIR restrictions ***************\n\n\n";
}

void V31CheckerManager::PrintRestrictions() {
  const char* const march = "Doraq";
  std::cout << "****** Restrictions of " << march << " arch ******\n\n";
  // Printed between the arch header and the second-generation blocks, with its own end line,
  // because the march-independent rules hold for this arch too.
  qxir_manager.PrintRestrictions();
  // These limits are plain literals. The pyramid shape repeats the range [1, 4096], [1, 65536],
  // [1, 65536], [1, 3] that CheckModelInputShapes reports, so a changed limit has to be changed in
  // both places.
  std::cout << FormatToString(
      "------- Inputs Check -------\n", "If from DDR:\n", "\tmaximum shape (H,W): [", 65536, ", ", 65536, "]\n",
      "If from pyramid:\n", "\tmaximum shape: [", 4096, ", ", 65536, ", ", 65536, ", 3]\n",
      "If from resizer (note that this model check only checks the output of resizer):\n",
      "\tsrc_h and src_w must be even numbers,\n",
      "\ttop and left must be even numbers, bottom and right must be odd numbers\n", "\tsrc_h >= 32, src_w >= 32.\n",
      "\tScaling range of width:  (0.5, 4]\n", "\tScaling range of height: (0.5, 4]\n", "\tmaximum shape: [", 4096,
      ", ", 65536, ", ", 65536, ", 3]\n", "----------------------------\n\n\n");
  std::cout << "------- Feature channel Check -------\n";
  std::cout << FormatToString("Feature height restriction: 1~", 65536, "\n", "Feature width restriction: 1~", 65536,
                              "\n", "Feature channel restriction: 1~", 65536, "\n");
  // The closing flush also pushes out what the earlier statements left in the buffer.
  std::cout << "-------------------------------------\n\n\n"
            << RestrictionBlocks(*CreateV31Checkers()) << "****** End of " << march << " restrictions ******\n\n\n"
            << std::flush;
}

}  // namespace qxdk::checker
