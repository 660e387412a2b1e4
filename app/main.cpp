// The process entry: fills the table of run modes and hands over to the
// start-up, whose result is the exit status.
#include "frame/app_start.h"

int main(int argc, char** argv) {
  lumen::runModes modes;
  // Run modes are wired here as their subsystems land; until then `run`
  // names the missing mode in its error.
  return lumen::lumenMain(argc, argv, modes);
}
