/* tavrin_info: prints the interface version this program was built against
 * and the name of every status the library reports. */
#include <stdio.h>
#include <tavrin.h>

int main(void) {
  printf("tavrin interface %d.%d.%d\n", TAVRIN_ABI_VERSION_MAJOR, TAVRIN_ABI_VERSION_MINOR,
         TAVRIN_ABI_VERSION_PATCH);
  printf("statuses:\n");
  for (uint32_t status = 0; status <= 32; ++status) {
    const char *name = tavrin_status_name(status);
    if (name != NULL) printf("  %2u  %s\n", (unsigned)status, name);
  }
  char text[256];
  size_t needed = 0;
  if (tavrin_last_error_message(text, sizeof text, &needed) == TAVRIN_STATUS_OK) {
    printf("last error on this thread: \"%s\" (%zu bytes with its NUL)\n", text, needed);
  }
  return 0;
}
