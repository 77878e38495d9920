/* Compiled as strict C11: the public header must stay plain C. */
#include <tavrin.h>

_Static_assert(sizeof(tavrin_handle_t) == 8, "handles are 64 bits");
_Static_assert(TAVRIN_HANDLE_NONE == 0, "the empty handle is 0");

int tavrin_c_header_status_count(void);
int tavrin_c_header_status_count(void) {
  int named = 0;
  for (uint32_t status = 0; status < 40; ++status) {
    if (tavrin_status_name(status) != NULL) ++named;
  }
  return named;
}
