/* Prints the first and last real-time signal the C library lets a program
 * catch, on one line, or nothing where there are none (macOS): the fault
 * sweep's range for the tool built with the same library, which keeps a
 * few below it for itself (glibc two, musl three). */
#include <signal.h>
#include <stdio.h>

int main(void) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  return printf("%d %d\n", SIGRTMIN, SIGRTMAX) < 0;
#else
  return 0;
#endif
}
