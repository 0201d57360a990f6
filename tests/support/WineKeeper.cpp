// An ordinary Wine process that only waits, started by cmake/wine-run with the
// prefix's server and ended with it. Wine ends a prefix's services and system
// processes once no ordinary process is left; while this one runs, the prefix
// never reaches that moment in the middle of a run.

#include <windows.h>

int main() {
  Sleep(INFINITE);
  return 0;
}
