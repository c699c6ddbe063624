#pragma once
// The command-line switches that print something and end the program instead of serving, and the
// console form of configuration warnings that the server's start-up shares with them.

#include <string>
#include <vector>

namespace tarnvale {

struct TConfigWarning;

// The switches' lines of the usage text, each ending with a line end.
std::string SwitchUsageLines();

// "--version": the program's name and version.
int PrintVersion();

// "--check-config [file]": loads the file (the default one when the path is empty), prints its
// warnings and the settings in force in the configured language. 0 for a clean file, 1 with any
// warning, 2 when it cannot be read. Unlike a start it creates no root directory.
int CheckConfiguration(const std::string& path);

// One WARN console line per warning.
void PrintConfigWarnings(const std::vector<TConfigWarning>& warnings);

} // namespace tarnvale
