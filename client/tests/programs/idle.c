/* A program that takes any arguments and waits until it is signalled: the probe tests copy it
   under the names of the programs they recognise. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
