#include "console/ConsoleApp.h"

namespace tarnvale {

int RunConsole(int, char**) { return 0; }

} // namespace tarnvale
