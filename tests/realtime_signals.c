/* Prints the first and last real-time signal the C library lets a program
 * catch, on one line: the fault sweep's range for the tool built with the
 * same library, which keeps a few below it for itself (glibc two, musl
 * three). */
#include <signal.h>
#include <stdio.h>

int main(void) {
  return printf("%d %d\n", SIGRTMIN, SIGRTMAX) < 0;
}
