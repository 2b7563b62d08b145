// The body of the model runners' main, in the library so that tests run it in child processes.
#pragma once

namespace qxdk {

/// Sets up the process (memory hooks, priority and driver error handler on the device), parses the
/// command line, opens the cores, loads the packed model, runs every model (one thread per model
/// when several are named) and unloads it. Returns the combined run status; 255 after an escaping
/// standard exception, whose text goes to standard error.
int runnerMain(int argc, char** argv);

}  // namespace qxdk
