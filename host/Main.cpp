#include <windows.h>

#include "host/HostModule.h"

// The command line and show state that the runtime prepares are not used:
// the entry reads the whole line itself.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return static_cast<int>(TheHostModule().Main(instance));
}
