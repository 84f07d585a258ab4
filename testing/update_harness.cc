// The update command as the executable dispatches it, for the update's tests: they copy this
// program into a folder of their own and let it update itself there.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "selfupdate/selfupdate.h"
#include "selfupdate/update.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "version") {
    std::puts("velna 0.6.1 linux/amd64");
    return 0;
  }
  if (!args.empty() && args[0] == "idle") {  // a running node's place: says so, then waits
    std::puts("ready");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (args.empty() || args[0] != "update") return 2;
  velna::selfupdate::SetUpdateKeyForTest(VELNA_TEST_UPDATE_KEY);
  return velna::selfupdate::Main({args.begin() + 1, args.end()});
}
