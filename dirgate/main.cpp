#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "dirgate/run.h"

int main(int argc, char** argv) {
  // A closed stderr pipe must cost log lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return dirgate::run(args, std::cerr);
}
