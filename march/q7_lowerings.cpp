// The first-generation lowerings that the transform registry chooses; each is built with the
// instruction lowering of the first generation.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

}  // namespace qxdk
