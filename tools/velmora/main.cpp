// velmora: the application side of Velmora as a command line. Every command works through
// Outside, as the application does: in this process, or through the helper when
// APP_SANDBOX_CONTAINER_ID is set. CommandLine reads the arguments; each command has a file of
// its own.
#include "CommandLine.h"

int main(int argc, char** argv) {
  return velmora::runCommandLine(argc, argv);
}
