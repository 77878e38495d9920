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

/* The records are usable from C: their sizes and the event's payload offset
 * hold under a C compiler too (the header pins every member with
 * _Static_assert), and a C caller reaches the library-level functions. */
_Static_assert(sizeof(tavrin_event_t) == 384, "the event record is 384 bytes");
_Static_assert(offsetof(tavrin_event_t, payload) == 56, "the payload starts at 56");
_Static_assert(sizeof(tavrin_stack_config_t) == 432, "the stack configuration is 432 bytes");
_Static_assert(sizeof(TavrinEventPayload) == 328, "twin names name the same types");

int tavrin_c_header_records_check(void);
int tavrin_c_header_records_check(void) {
  tavrin_event_t event = {0};
  tavrin_abi_version_t version = {0};
  tavrin_codec_info_t info = {0};
  const char *kind;
  event.size = sizeof event;
  event.kind = TAVRIN_EVENT_KIND_MEDIA_STALLED;
  event.payload.media.silent_for_ms = 10000;
  kind = tavrin_event_kind_name(event.kind);
  if (kind == NULL || kind[0] != 'm') return 1;
  if (tavrin_abi_check(TAVRIN_ABI_VERSION_MAJOR, TAVRIN_ABI_VERSION_MINOR) != TAVRIN_STATUS_OK) return 2;
  version.size = sizeof version;
  if (tavrin_abi_version(&version) != TAVRIN_STATUS_OK || version.minor != TAVRIN_ABI_VERSION_MINOR) return 3;
  info.size = sizeof info;
  if (tavrin_codec_at(1, &info) != TAVRIN_STATUS_OK || info.codec != TAVRIN_CODEC_G722) return 4;
  {
    static const char message[] = "SIP/2.0 200 OK\r\nCall-ID: c1\r\nContent-Length: 0\r\n\r\n";
    size_t offset = 0;
    size_t length = 0;
    if (tavrin_message_header((const uint8_t *)message, sizeof message - 1, "i", 1, 0, &offset, &length) !=
            TAVRIN_STATUS_OK ||
        length != 2 || message[offset] != 'c')
      return 5;
  }
  return 0;
}

/* The exports that answer and ring with the stack's own description are
 * reachable from C and check their arguments before any handle: 0 when each
 * refused its missing argument with TAVRIN_STATUS_INVALID_ARGUMENT. */
int tavrin_c_header_media_answer_check(void);
int tavrin_c_header_media_answer_check(void) {
  if (tavrin_call_answer_media(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, NULL, 0, 0) != TAVRIN_STATUS_INVALID_ARGUMENT)
    return 1;
  if (tavrin_call_answer_with(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, NULL, 0) != TAVRIN_STATUS_INVALID_ARGUMENT)
    return 2;
  if (tavrin_call_ring_media(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, NULL, 0) != TAVRIN_STATUS_INVALID_ARGUMENT)
    return 3;
  return 0;
}

/* The media family is reachable from C: argument checks come before the
 * handle, and a media function given no handle says so. 0 when each
 * answered as expected. */
int tavrin_c_header_media_family_check(void);
int tavrin_c_header_media_family_check(void) {
  if (tavrin_call_media(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, NULL) != TAVRIN_STATUS_INVALID_ARGUMENT) return 1;
  if (tavrin_media_release(TAVRIN_HANDLE_NONE) != TAVRIN_STATUS_INVALID_HANDLE) return 2;
  if (tavrin_media_capture(TAVRIN_HANDLE_NONE, 0, NULL, 0, NULL) != TAVRIN_STATUS_INVALID_ARGUMENT) return 3;
  if (tavrin_media_playback(TAVRIN_HANDLE_NONE, NULL, 0, NULL, NULL) != TAVRIN_STATUS_INVALID_HANDLE) return 4;
  if (tavrin_media_receive(TAVRIN_HANDLE_NONE, NULL, 0, NULL, 0, 0, NULL) != TAVRIN_STATUS_INVALID_ARGUMENT) return 5;
  if (tavrin_media_send_text(TAVRIN_HANDLE_NONE, NULL, 0) != TAVRIN_STATUS_INVALID_ARGUMENT) return 6;
  if (tavrin_media_poll_text(TAVRIN_HANDLE_NONE, 0, NULL) != TAVRIN_STATUS_INVALID_ARGUMENT) return 7;
  return 0;
}
