// The fake account service as a program for local runs and browser tests:
//   velmor-fake-account [-port N] [email password api_key]...
// With no account given it knows demo@velmor.test / demo / sk-demo.
// Point the program at it with VELMOR_API_BASE=http://127.0.0.1:N.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/account_fake.h"
#include "fakes/stop_signals.h"

int main(int argc, char** argv) {
  const sigset_t stop = velmor::fakes::BlockStopSignals();
  int port = 0;
  int first = 1;
  if (argc >= 3 && std::strcmp(argv[1], "-port") == 0) {
    port = std::atoi(argv[2]);
    first = 3;
  }
  velmor::fakes::FakeAccountService service(port);
  if (!service.ok()) {
    std::fprintf(stderr, "fake account service: cannot listen on port %d\n", port);
    return 1;
  }
  if (argc - first >= 3) {
    for (int i = first; i + 2 < argc; i += 3) service.AddAccount(argv[i], argv[i + 1], argv[i + 2]);
  } else {
    service.AddAccount("demo@velmor.test", "demo", "sk-demo");
  }
  std::printf("%s\n", service.BaseURL().c_str());
  std::fflush(stdout);
  velmor::fakes::WaitForStopSignal(stop);
  return 0;
}
