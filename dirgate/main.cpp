#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "dirgate/run.h"

int main(int argc, char** argv) {
  // A closed stderr pipe must cost log lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a stderr file that reaches the file-size limit: the write fails with EFBIG and the line is lost.
  std::signal(SIGXFSZ, SIG_IGN);
  // Requests are small and short: one shared heap serves the few threads well and keeps the footprint
  // of an idle service low, where a heap per thread would hold memory in each.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  return dirgate::run(args, std::cerr);
}
