// browser: a host that embeds the framesink plug-in the way a browser does. See docs/browser.md.
#include <signal.h>

#include <cstdio>

#include "hosts/browser/host.h"
#include "hosts/browser/host_options.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  browser::HostOptions options;
  bool help = false;
  std::string error;
  if (!browser::ParseHostOptions(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "browser: %s\n%s", error.c_str(), browser::HostUsage());
    return 2;
  }
  if (help) {
    std::fputs(browser::HostUsage(), stdout);
    return 0;
  }
  browser::Host host(std::move(options));
  return host.Run(argv[0]);
}
