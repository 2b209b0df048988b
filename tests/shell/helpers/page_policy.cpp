// Prints the policy the shell sends with the page, so the page's browser
// tests run under exactly that text (tests/web/run.sh).
#include <cstdio>

#include "shell/app_config.hpp"

int main() {
  std::puts(vdm::page_csp().c_str());
  return 0;
}
