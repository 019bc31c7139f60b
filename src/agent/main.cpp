// The entry point of norvane-agent: the program (agent/program.h) with the real environment.
#include <exception>
#include <string>
#include <vector>

#include "agent/env.h"
#include "agent/program.h"
#include "common/log.h"
#include "common/memory.h"

int main(int argc, char** argv) {
  using namespace norvane;
  common::UseOneHeapArena();  // before any thread starts
  try {
    return agent::RunProgram(std::vector<std::string>(argv, argv + argc), agent::AgentEnv{});
  } catch (const std::exception& e) {
    log::Fatal(std::string("fatal error: ") + e.what());
  } catch (...) {
    log::Fatal("fatal error: unknown exception");
  }
}
