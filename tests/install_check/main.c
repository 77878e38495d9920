/* Built against an installed tree: checks that the header and the library agree. */
#include <stdio.h>
#include <string.h>
#include <tavrin.h>

int main(void) {
  const char *name = tavrin_status_name(TAVRIN_STATUS_BUSY);
  if (name == NULL || strcmp(name, "busy") != 0) {
    fprintf(stderr, "unexpected status name\n");
    return 1;
  }
  printf("tavrin %d.%d.%d\n", TAVRIN_ABI_VERSION_MAJOR, TAVRIN_ABI_VERSION_MINOR, TAVRIN_ABI_VERSION_PATCH);
  return 0;
}
