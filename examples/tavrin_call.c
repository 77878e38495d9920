/* tavrin_call: two phones in one program place a call to each other through
 * a SIP proxy. Each phone is a stack of its own with its own UDP socket; both
 * register their account with the proxy, the caller calls the callee's
 * address of record, the callee rings and answers, the caller hangs up after
 * a while, and both unregister. Every event the library reports is printed.
 * It drives the library through tavrin.h alone and owns everything the
 * library does not: the sockets, the clock and the sleep until the next
 * deadline. The media descriptions are the application's own (a PCMU line
 * each); this program sends no audio.
 *
 *   tavrin_call --server 127.0.0.1:5060 --domain sip.test \
 *               --caller alice --callee bob [--talk-ms 1000] [--target carol]
 *
 * With --target the caller calls that user instead of the callee, to show
 * how a call the proxy cannot deliver ends.
 *
 * The passwords are read from the environment variables
 * TAVRIN_CALLER_PASSWORD and TAVRIN_CALLEE_PASSWORD, never from the command
 * line, where every user of the machine could read them.
 *
 * The drive loop, as every application of the library has it:
 *   loop: send what tavrin_stack_poll_transmit hands out, poll the stack
 *         (events arrive in the callback), wait on the sockets until input
 *         or the stack's next deadline, hand received bytes in.
 * The callback only notes what happened; the loop acts on it.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <tavrin.h>

#define BUFFER_BYTES 65536
#define PHONES 2

struct phone {
  const char *name; /* "caller" or "callee" */
  const char *user;
  tavrin_handle_t stack;
  tavrin_handle_t account;
  tavrin_handle_t call;
  int udp;
  char bound[TAVRIN_ADDRESS_BYTES];
  uint32_t registration;
  int registered;
  int unregistered;
  int failed;
  int incoming;      /* an incoming call waits to be rung and answered */
  int called;        /* an incoming call arrived */
  int confirmed;
  int ended;
  uint32_t end_reason;
  uint64_t ring_at;  /* when the callee rang: it answers a little later */
  uint64_t confirmed_at;
};

static struct timespec start;

static uint64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ms = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  return ms < 0 ? 0 : (uint64_t)ms;
}

static void report(const struct phone *phone, const char *what, uint32_t status) {
  char text[512];
  if (tavrin_last_error_message(text, sizeof text, NULL) != TAVRIN_STATUS_OK) text[0] = '\0';
  fprintf(stderr, "%s: %s: %s: %s\n", phone->name, what, tavrin_status_name(status), text);
}

/* "a.b.c.d:port" to a socket address. */
static int parse_address(const char *text, size_t len, struct sockaddr_in *out) {
  char copy[64];
  if (len == 0 || len >= sizeof copy) return -1;
  memcpy(copy, text, len);
  copy[len] = '\0';
  char *colon = strrchr(copy, ':');
  if (colon == NULL) return -1;
  *colon = '\0';
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return -1;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, copy, &out->sin_addr) == 1 ? 0 : -1;
}

static const char *call_state_name(uint32_t state) {
  static const char *const names[] = {"none",      "calling",    "incoming",    "ringing",   "early media",
                                      "confirmed", "consulting", "terminating", "terminated"};
  return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

static const char *end_reason_name(uint32_t reason) {
  static const char *const names[] = {"alive",     "local hangup", "remote hangup", "refused", "cancelled",
                                      "unreachable", "fork lost",  "abandoned",     "expired"};
  return reason < sizeof names / sizeof names[0] ? names[reason] : "?";
}

static void on_event(const tavrin_event_t *event, void *user_data) {
  struct phone *phone = user_data;
  printf("%s: event %s\n", phone->name, tavrin_event_kind_name(event->kind));
  const tavrin_call_event_t *call = &event->payload.call;
  switch (event->kind) {
    case TAVRIN_EVENT_KIND_REGISTRATION_CHANGED: {
      const tavrin_registration_event_t *registration = &event->payload.registration;
      phone->registration = registration->state;
      printf("  registration state %u, status %u\n", (unsigned)registration->state,
             (unsigned)registration->status_code);
      if (registration->state == TAVRIN_REGISTRATION_STATE_REGISTERED) phone->registered = 1;
      if (registration->state == TAVRIN_REGISTRATION_STATE_UNREGISTERED) phone->unregistered = 1;
      if (registration->state == TAVRIN_REGISTRATION_STATE_FAILED) phone->failed = 1;
      break;
    }
    case TAVRIN_EVENT_KIND_INCOMING_CALL:
      printf("  from %.*s to %.*s\n", (int)call->from_uri_len, (const char *)call->from_uri, (int)call->to_uri_len,
             (const char *)call->to_uri);
      phone->call = event->call;
      phone->incoming = 1;
      phone->called = 1;
      break;
    case TAVRIN_EVENT_KIND_CALL_PROGRESS:
      printf("  status %u, call %s\n", (unsigned)call->status_code, call_state_name(call->state));
      break;
    case TAVRIN_EVENT_KIND_CALL_CONFIRMED:
      printf("  call %s by a message of %zu bytes\n", call_state_name(call->state), event->message_len);
      if (event->call == phone->call) {
        phone->confirmed = 1;
        phone->confirmed_at = now_ms();
      }
      break;
    case TAVRIN_EVENT_KIND_CALL_ENDED:
      printf("  %s, status %u\n", end_reason_name(call->end_reason), (unsigned)call->status_code);
      if (event->call == phone->call) {
        phone->ended = 1;
        phone->end_reason = call->end_reason;
      }
      break;
    default:
      break;
  }
  fflush(stdout);
}

/* Sends everything the stack has queued, all of it on the UDP socket. */
static void send_queued(struct phone *phone) {
  static uint8_t buffer[BUFFER_BYTES];
  char destination[TAVRIN_ADDRESS_BYTES];
  for (;;) {
    tavrin_transmit_t transmit;
    memset(&transmit, 0, sizeof transmit);
    transmit.size = sizeof transmit;
    transmit.data = buffer;
    transmit.capacity = sizeof buffer;
    transmit.destination = destination;
    transmit.destination_capacity = sizeof destination;
    uint32_t status = tavrin_stack_poll_transmit(phone->stack, &transmit);
    if (status != TAVRIN_STATUS_OK) {
      report(phone, "tavrin_stack_poll_transmit", status);
      return;
    }
    if (transmit.len == 0) return;
    struct sockaddr_in to;
    if (parse_address(destination, transmit.destination_len, &to) == 0) {
      sendto(phone->udp, buffer, transmit.len, 0, (struct sockaddr *)&to, sizeof to);
    }
  }
}

/* One turn of the loop for both phones: send, poll, wait for input or the
 * earliest deadline (at most `longest` ms), read. */
static int turn(struct phone phones[PHONES], int longest) {
  int timeout = longest;
  for (int i = 0; i < PHONES; ++i) {
    send_queued(&phones[i]);
    tavrin_poll_result_t result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    uint32_t status = tavrin_stack_poll(phones[i].stack, now_ms(), &result);
    if (status != TAVRIN_STATUS_OK) {
      report(&phones[i], "tavrin_stack_poll", status);
      return -1;
    }
    send_queued(&phones[i]);
    if (result.has_deadline && result.next_poll_in_ms < (uint64_t)timeout) timeout = (int)result.next_poll_in_ms;
  }
  struct pollfd fds[PHONES];
  for (int i = 0; i < PHONES; ++i) {
    fds[i].fd = phones[i].udp;
    fds[i].events = POLLIN;
  }
  if (poll(fds, PHONES, timeout) <= 0) return 0;
  static uint8_t buffer[BUFFER_BYTES];
  for (int i = 0; i < PHONES; ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(phones[i].udp, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_len);
    if (n <= 0) continue;
    char host[INET_ADDRSTRLEN];
    char from_text[TAVRIN_ADDRESS_BYTES];
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    snprintf(from_text, sizeof from_text, "%s:%u", host, (unsigned)ntohs(from.sin_port));
    uint32_t status = tavrin_stack_receive_datagram(phones[i].stack, TAVRIN_TRANSPORT_MAIN, buffer, (size_t)n,
                                                    from_text, strlen(from_text), NULL, 0, now_ms());
    if (status != TAVRIN_STATUS_OK) report(&phones[i], "tavrin_stack_receive_datagram", status);
  }
  return 0;
}

/* A stack on a fresh loopback socket with one account of `domain`. */
static int open_phone(struct phone *phone, const char *server, const char *domain, const char *password) {
  struct sockaddr_in local;
  socklen_t local_len = sizeof local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  phone->udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (phone->udp < 0 || bind(phone->udp, (struct sockaddr *)&local, sizeof local) != 0 ||
      getsockname(phone->udp, (struct sockaddr *)&local, &local_len) != 0) {
    perror("udp socket");
    return -1;
  }
  snprintf(phone->bound, sizeof phone->bound, "127.0.0.1:%u", (unsigned)ntohs(local.sin_port));

  uint8_t entropy[32], media_seed[32];
  if (getrandom(entropy, sizeof entropy, 0) != sizeof entropy ||
      getrandom(media_seed, sizeof media_seed, 0) != sizeof media_seed) {
    perror("getrandom");
    return -1;
  }
  static const char user_agent[] = "tavrin_call";
  tavrin_stack_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.event_callback = on_event;
  config.event_user_data = phone;
  config.transport = TAVRIN_TRANSPORT_UDP;
  config.bind_address = phone->bound;
  config.bind_address_len = strlen(phone->bound);
  config.user_agent = user_agent;
  config.user_agent_len = sizeof user_agent - 1;
  config.entropy = entropy;
  config.entropy_len = sizeof entropy;
  config.media_seed = media_seed;
  config.media_seed_len = sizeof media_seed;
  uint32_t status = tavrin_stack_create(&config, &phone->stack);
  memset(entropy, 0, sizeof entropy);
  memset(media_seed, 0, sizeof media_seed);
  if (status != TAVRIN_STATUS_OK) {
    report(phone, "tavrin_stack_create", status);
    return -1;
  }

  char aor[256], registrar[256], contact[256];
  snprintf(aor, sizeof aor, "sip:%s@%s", phone->user, domain);
  snprintf(registrar, sizeof registrar, "sip:%s", domain);
  snprintf(contact, sizeof contact, "sip:%s@%s", phone->user, phone->bound);
  tavrin_account_config_t account;
  memset(&account, 0, sizeof account);
  account.size = sizeof account;
  account.aor = aor;
  account.aor_len = strlen(aor);
  account.registrar = registrar;
  account.registrar_len = strlen(registrar);
  account.registrar_address = server;
  account.registrar_address_len = strlen(server);
  account.contact = contact;
  account.contact_len = strlen(contact);
  account.auth_user = phone->user;
  account.auth_user_len = strlen(phone->user);
  account.auth_password = password;
  account.auth_password_len = strlen(password);
  account.expires_seconds = 60;
  status = tavrin_account_add(phone->stack, &account, &phone->account);
  if (status != TAVRIN_STATUS_OK) {
    report(phone, "tavrin_account_add", status);
    return -1;
  }
  printf("%s: %s on %s, registering at %s\n", phone->name, aor, phone->bound, server);
  status = tavrin_account_register(phone->stack, phone->account, now_ms());
  if (status != TAVRIN_STATUS_OK) {
    report(phone, "tavrin_account_register", status);
    return -1;
  }
  return 0;
}

/* This program's own description of a session: one PCMU stream on the
 * phone's address, port 2 above its SIP port. */
static size_t describe(const struct phone *phone, char *out, size_t capacity) {
  const char *colon = strrchr(phone->bound, ':');
  unsigned port = (unsigned)strtoul(colon + 1, NULL, 10) + 2;
  int n = snprintf(out, capacity,
                   "v=0\r\no=%s 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   "m=audio %u RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                   phone->user, port);
  return n < 0 || (size_t)n >= capacity ? 0 : (size_t)n;
}

static void usage(void) {
  fprintf(stderr,
          "usage: tavrin_call --server ADDRESS:PORT --domain DOMAIN --caller USER --callee USER\n"
          "                   [--talk-ms MS] [--target USER]\n"
          "  passwords in the environment: TAVRIN_CALLER_PASSWORD and TAVRIN_CALLEE_PASSWORD\n");
}

int main(int argc, char **argv) {
  const char *server = NULL, *domain = NULL, *caller_user = NULL, *callee_user = NULL, *target_user = NULL;
  long talk_ms = 1000;
  static const struct option options[] = {{"server", required_argument, NULL, 's'},
                                          {"domain", required_argument, NULL, 'd'},
                                          {"caller", required_argument, NULL, 'a'},
                                          {"callee", required_argument, NULL, 'b'},
                                          {"talk-ms", required_argument, NULL, 't'},
                                          {"target", required_argument, NULL, 'T'},
                                          {NULL, 0, NULL, 0}};
  for (int option; (option = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (option) {
      case 's': server = optarg; break;
      case 'd': domain = optarg; break;
      case 'a': caller_user = optarg; break;
      case 'b': callee_user = optarg; break;
      case 't': talk_ms = strtol(optarg, NULL, 10); break;
      case 'T': target_user = optarg; break;
      default: usage(); return 2;
    }
  }
  const char *caller_password = getenv("TAVRIN_CALLER_PASSWORD");
  const char *callee_password = getenv("TAVRIN_CALLEE_PASSWORD");
  struct sockaddr_in server_address;
  if (server == NULL || domain == NULL || caller_user == NULL || callee_user == NULL || talk_ms < 0 ||
      parse_address(server, strlen(server), &server_address) != 0) {
    usage();
    return 2;
  }
  if (caller_password == NULL || callee_password == NULL) {
    fprintf(stderr, "the passwords go in TAVRIN_CALLER_PASSWORD and TAVRIN_CALLEE_PASSWORD\n");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);

  struct phone phones[PHONES];
  memset(phones, 0, sizeof phones);
  struct phone *caller = &phones[0];
  struct phone *callee = &phones[1];
  caller->name = "caller";
  caller->user = caller_user;
  callee->name = "callee";
  callee->user = callee_user;
  if (open_phone(caller, server, domain, caller_password) != 0 ||
      open_phone(callee, server, domain, callee_password) != 0) {
    return 1;
  }

  /* Both registered, within ten seconds. */
  uint64_t give_up = now_ms() + 10000;
  while (!(caller->registered && callee->registered) && !caller->failed && !callee->failed && now_ms() < give_up) {
    if (turn(phones, 100) != 0) return 1;
  }
  int ok = caller->registered && callee->registered;
  if (!ok) fprintf(stderr, "the phones did not both register\n");

  /* The call: placed, rung, answered a moment later, hung up by the caller
   * once it has lasted --talk-ms, within twenty seconds. */
  if (ok) {
    char target[256], offer[512];
    snprintf(target, sizeof target, "sip:%s@%s", target_user != NULL ? target_user : callee_user, domain);
    size_t offer_len = describe(caller, offer, sizeof offer);
    tavrin_call_config_t config;
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.target = target;
    config.target_len = strlen(target);
    config.sdp = (const uint8_t *)offer;
    config.sdp_len = offer_len;
    printf("caller: calling %s\n", target);
    fflush(stdout);
    uint32_t status = tavrin_call_place(caller->stack, caller->account, &config, &caller->call, now_ms());
    if (status != TAVRIN_STATUS_OK) {
      report(caller, "tavrin_call_place", status);
      ok = 0;
    }
  }
  int hung_up = 0;
  give_up = now_ms() + 20000;
  while (ok && !(caller->ended && (callee->ended || !callee->called)) && now_ms() < give_up) {
    if (turn(phones, 50) != 0) return 1;
    if (callee->incoming && callee->ring_at == 0) {
      uint32_t status = tavrin_call_ring(callee->stack, callee->call, NULL, 0, now_ms());
      if (status != TAVRIN_STATUS_OK) report(callee, "tavrin_call_ring", status);
      callee->ring_at = now_ms();
    }
    if (callee->incoming && callee->ring_at != 0 && now_ms() >= callee->ring_at + 500) {
      char answer[512];
      size_t answer_len = describe(callee, answer, sizeof answer);
      printf("callee: answering\n");
      fflush(stdout);
      uint32_t status = tavrin_call_answer(callee->stack, callee->call, (const uint8_t *)answer, answer_len, now_ms());
      if (status != TAVRIN_STATUS_OK) report(callee, "tavrin_call_answer", status);
      callee->incoming = 0;
    }
    if (caller->confirmed && !hung_up && now_ms() >= caller->confirmed_at + (uint64_t)talk_ms) {
      printf("caller: hanging up\n");
      fflush(stdout);
      uint32_t status = tavrin_call_hangup(caller->stack, caller->call, now_ms());
      if (status != TAVRIN_STATUS_OK) report(caller, "tavrin_call_hangup", status);
      hung_up = 1;
    }
  }
  int called = caller->confirmed && callee->confirmed && caller->ended && callee->ended &&
               caller->end_reason == TAVRIN_CALL_END_REASON_LOCAL_HANGUP &&
               callee->end_reason == TAVRIN_CALL_END_REASON_REMOTE_HANGUP;

  /* Both unregister, whatever became of the call. */
  for (int i = 0; i < PHONES; ++i) {
    if (!phones[i].registered) continue;
    uint32_t status = tavrin_account_unregister(phones[i].stack, phones[i].account, now_ms());
    if (status != TAVRIN_STATUS_OK) report(&phones[i], "tavrin_account_unregister", status);
  }
  give_up = now_ms() + 10000;
  while (!(caller->unregistered || !caller->registered) || !(callee->unregistered || !callee->registered)) {
    if (now_ms() >= give_up || turn(phones, 100) != 0) break;
  }
  for (int i = 0; i < PHONES; ++i) {
    send_queued(&phones[i]);
    tavrin_stack_destroy(phones[i].stack);
    close(phones[i].udp);
  }
  int unregistered = caller->unregistered && callee->unregistered;
  printf("done: %s, %s\n", called ? "called, answered and hung up" : "the call did not go through",
         unregistered ? "both unregistered" : "not both unregistered");
  return called && unregistered ? 0 : 1;
}
