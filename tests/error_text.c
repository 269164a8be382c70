/* Prints the C library's text for each errno name given (EIO, ENOSPC,
 * EACCES), one a line: the fault sweep's reference for what the tool, built
 * with the same library, says of an error. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    int number;
  } known[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
  for (int i = 1; i < argc; ++i) {
    size_t k = 0;
    while (k < sizeof known / sizeof known[0] && strcmp(known[k].name, argv[i]) != 0)
      ++k;
    if (k == sizeof known / sizeof known[0]) {
      fprintf(stderr, "error_text: no errno named %s\n", argv[i]);
      return 2;
    }
    printf("%s\n", strerror(known[k].number));
  }
  return 0;
}
