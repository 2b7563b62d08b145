// qxdk-pred: the reference values of a model's layers for given inputs, written as the reference
// model that qxdk-sim -r compares a run with.
#include "tools/common/tool_main.h"
#include "tools/pred/pred_tool.h"

int main(int argc, char** argv) { return qxdk::RunToolMain(argc, argv, qxdk::RunPredTool); }
