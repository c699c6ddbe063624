#pragma once

namespace tarnvale {

// The whole console program: command line, start-up summary, server run and shutdown.
int RunConsole(int argc, char** argv);

} // namespace tarnvale
