// The agent as the end-to-end tests run it: the shipped program (agent/program.h) with one part of
// its environment replaced. The loop's random wait of 0 to 29 s before its first check-in is 0, so a
// test that waits for a few check-ins waits for the agent's work and not for dice. Everything
// else (options, files, clocks, network, host programs) is the real one. The shipped binary has
// no switch for this: its behaviour stays exactly as users get it.
#include <exception>
#include <string>
#include <vector>

#include "agent/env.h"
#include "agent/program.h"
#include "common/log.h"
#include "common/memory.h"

int main(int argc, char** argv) {
  using namespace norvane;
  common::UseOneHeapArena();
  try {
    agent::AgentEnv env;
    env.jitter = [] { return 0; };
    return agent::RunProgram(std::vector<std::string>(argv, argv + argc), env);
  } catch (const std::exception& e) {
    log::Fatal(std::string("fatal error: ") + e.what());
  } catch (...) {
    log::Fatal("fatal error: unknown exception");
  }
}
