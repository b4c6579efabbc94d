/*
 * Process entry point: passes the arguments to agentMain and returns its result.
 */
#include "app/agent_main.h"

int main(int argc, char** argv) { return Agent::agentMain(argc, argv); }
