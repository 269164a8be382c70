/* Runs a command and prints its peak resident kilobytes. A child that
 * Python itself forked or spawned would carry the interpreter's pages into
 * that figure, since the kernel keeps the high-water mark across exec; this
 * small process passes on only its own.
 *
 * usage: peak_memory COMMAND [ARGUMENT...]   (its output goes to /dev/null) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  pid_t child;
  int status;
  struct rusage usage;
  if (argc < 2) {
    fprintf(stderr, "usage: peak_memory COMMAND [ARGUMENT...]\n");
    return 2;
  }
  child = fork();
  if (child < 0)
    return 2;
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
      dup2(null, 1);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 1;
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
