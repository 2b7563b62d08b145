// main of the model runners: qxdk-model-verifier, qxdk-run-model-doraq-aarch64 and
// qxdk-run-model-velna-aarch64.
#include "tools/runner/runner_main.h"

int main(int argc, char** argv) { return qxdk::runnerMain(argc, argv); }
