/*
 * Hands the program's arguments to the agent's Main and exits with its result.
 */
#include "agent/entry.h"

int main(int argc, char** argv) { return tamro::agent::Main(argc, argv); }
