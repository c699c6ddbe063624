/*
 * Entry point: runs the whole console program and returns its exit code.
 */
#include "console/ConsoleApp.h"

int main(int argc, char** argv) { return tarnvale::RunConsole(argc, argv); }
