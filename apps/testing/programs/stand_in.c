/* A small real program that process tests copy under a sidecar's name (a script would not do: its
 * /proc exe link names the interpreter). "idle" waits until a signal ends it; "ignore-term" ignores
 * SIGTERM first. Either prints "ready" once its signal set-up is in place. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 2;
  for (;;) pause();
}
