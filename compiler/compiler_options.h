// The options record now lives below the passes; this name stays for the compiler's own files.
#pragma once

#include "march/interface/compiler_options.h"
