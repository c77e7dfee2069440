// parly-cli: the client and, under `__daemon`, the background daemon.
#include <cstdio>

int main() {
  std::fputs("error: not available in this build yet\n", stderr);
  return 1;
}
