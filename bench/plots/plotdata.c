/* Reading the benchmark's point file, shared by the hosts. */
#include "plotdata.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int plotdata_read(const char* prog, const char* path, size_t* n, float** x, float** y) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open %s\n", prog, path);
    return -1;
  }
  long bytes = -1;
  if (fseek(f, 0, SEEK_END) == 0) bytes = ftell(f);
  rewind(f);
  /* A failed seek or tell leaves bytes at -1 and is refused here along with an empty file; with
     4-byte floats, 24 bytes give n = 3 and 20 are refused. */
  if (bytes <= 0 || bytes % (long)(2 * sizeof(float)) != 0) {
    fprintf(stderr, "%s: %s does not hold pairs of floats\n", prog, path);
    fclose(f);
    return -1;
  }
  *n = (size_t)bytes / (2 * sizeof(float));
  *x = malloc(*n * sizeof(float));
  *y = malloc(*n * sizeof(float));
  const int ok = *x != NULL && *y != NULL && fread(*x, sizeof(float), *n, f) == *n &&
                 fread(*y, sizeof(float), *n, f) == *n;
  fclose(f);
  if (!ok) {
    fprintf(stderr, "%s: cannot read %s\n", prog, path);
    /* Either pointer may be null here, which free accepts; after -1 the caller must not use or
       free them. */
    free(*x);
    free(*y);
    return -1;
  }
  return 0;
}

void plotdata_awaiteof(void) {
  char buf[256];
  for (;;) {
    const ssize_t got = read(0, buf, sizeof buf);
    /* Input is discarded; an interrupted read is retried, while any other error counts as the end. */
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}
