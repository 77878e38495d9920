/* tavrin_info: prints what the library in hand offers: its interface version
 * and whether this program's matches it, what the build can do, its codecs,
 * and the names of every status and event kind it reports. */
#include <stdio.h>
#include <tavrin.h>

static void print_last_error(const char *what, uint32_t status) {
  char text[256];
  if (tavrin_last_error_message(text, sizeof text, NULL) != TAVRIN_STATUS_OK) text[0] = '\0';
  printf("%s: %s (%s)\n", what, tavrin_status_name(status), text);
}

int main(void) {
  tavrin_abi_version_t version = {0};
  version.size = sizeof version;
  uint32_t status = tavrin_abi_version(&version);
  if (status != TAVRIN_STATUS_OK) {
    print_last_error("tavrin_abi_version", status);
    return 1;
  }
  printf("tavrin interface %u.%u.%u (this program was built against %d.%d.%d)\n", (unsigned)version.major,
         (unsigned)version.minor, (unsigned)version.patch, TAVRIN_ABI_VERSION_MAJOR, TAVRIN_ABI_VERSION_MINOR,
         TAVRIN_ABI_VERSION_PATCH);
  status = tavrin_abi_check(TAVRIN_ABI_VERSION_MAJOR, TAVRIN_ABI_VERSION_MINOR);
  if (status != TAVRIN_STATUS_OK) {
    print_last_error("tavrin_abi_check", status);
    return 1;
  }

  tavrin_capabilities_t capabilities = {0};
  capabilities.size = sizeof capabilities;
  status = tavrin_capabilities(&capabilities);
  if (status != TAVRIN_STATUS_OK) {
    print_last_error("tavrin_capabilities", status);
    return 1;
  }
  printf("transports 0x%02x:%s%s%s%s%s\n", (unsigned)capabilities.transports,
         capabilities.transports & TAVRIN_TRANSPORT_BIT_UDP ? " UDP" : "",
         capabilities.transports & TAVRIN_TRANSPORT_BIT_TCP ? " TCP" : "",
         capabilities.transports & TAVRIN_TRANSPORT_BIT_TLS ? " TLS" : "",
         capabilities.transports & TAVRIN_TRANSPORT_BIT_WS ? " WS" : "",
         capabilities.transports & TAVRIN_TRANSPORT_BIT_WSS ? " WSS" : "");
  printf("features 0x%08x%s\n", (unsigned)capabilities.features,
         capabilities.features & TAVRIN_FEATURE_AUDIO_DEVICE ? "" : " (no audio device engine: the application pumps audio)");

  printf("codecs (%zu):\n", capabilities.codec_count);
  for (size_t index = 0; index < capabilities.codec_count; ++index) {
    tavrin_codec_info_t info = {0};
    info.size = sizeof info;
    status = tavrin_codec_at(index, &info);
    if (status != TAVRIN_STATUS_OK) {
      print_last_error("tavrin_codec_at", status);
      return 1;
    }
    printf("  %-10s clock %5u Hz, samples at %5u Hz", tavrin_codec_name(info.codec), (unsigned)info.clock_rate,
           (unsigned)info.sample_rate);
    if (info.has_static_payload_type) printf(", static payload type %u", (unsigned)info.static_payload_type);
    printf("\n");
  }

  printf("statuses:\n");
  for (uint32_t code = 0; code <= 64; ++code) {
    const char *name = tavrin_status_name(code);
    if (name != NULL) printf("  %2u  %s\n", (unsigned)code, name);
  }
  printf("event kinds:\n");
  for (uint32_t kind = 0; kind <= 64; ++kind) {
    const char *name = tavrin_event_kind_name(kind);
    if (name != NULL) printf("  %2u  %s\n", (unsigned)kind, name);
  }
  return 0;
}
