/* tavrin_presence: a presence client on tavrin.h alone. It registers one
 * account, publishes its presence in the steps given, watches a buddy's
 * presence and a busy lamp, sends instant messages and prints every one it
 * receives.
 *
 *   tavrin_presence --server 127.0.0.1:5060 --domain sip.test --user alice \
 *                   --publish open:"at my desk" --publish closed:"gone home" \
 *                   --watch sip:bob@sip.test --lamp sip:bob@sip.test \
 *                   --message sip:bob@sip.test "lunch?" --seconds 30
 *
 * (--help lists every option.) The password is read from the environment
 * variable TAVRIN_PASSWORD, never from the command line, where every user of
 * the machine could read it.
 *
 * The steps, in order:
 *   1. register (tavrin_account_register) and wait until it stands;
 *   2. subscribe to "presence" of --watch and to "dialog" of --lamp
 *      (tavrin_account_subscribe) and wait until the server answered both;
 *   3. publish the first --publish state (tavrin_account_publish_presence);
 *      each further one goes out once the one before was published and,
 *      with --watch, once the buddy's presence was told again since it went
 *      out, so that two of these programs watching each other take turns
 *      and each sees every state the other publishes;
 *   4. send the --message texts (tavrin_account_message) one after the
 *      other, once the buddy's presence has been told (the buddy is then
 *      registered and can take them), at once without --watch;
 *   5. after --seconds (or on SIGINT or SIGTERM): end the subscriptions,
 *      withdraw the presence, unregister, and exit 0 when every step above
 *      succeeded: registered and unregistered, no subscription ended by the
 *      server, every state published, every message answered with 2xx.
 *
 * What it prints, one line each, for a script to read:
 *   registered | unregistered
 *   subscription URI PACKAGE state=STATE reason=N status=N
 *   published STATE "NOTE"
 *   presence URI BASIC activity=N "NOTE"
 *   lamp URI PHASE dialogs=N
 *   message sent to URI status=N
 *   message from URI "TEXT"
 *   done registered=N published=N/N messages=N/N
 *
 * The drive loop, as every application of the library has it: one UDP
 * socket the program owns; each turn sends what tavrin_stack_poll_transmit
 * hands out, polls the stack (events arrive in on_event), sends again,
 * waits on the socket until input or the stack's next deadline, and hands
 * what arrived to tavrin_stack_receive_datagram.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <tavrin.h>

#define MAX_STEPS 8
#define MAX_MESSAGES 8
#define BUFFER_BYTES 65536

/* One subscription this program keeps: the buddy's presence or the lamp. */
struct watch {
  const char *uri;     /* NULL: not asked for */
  const char *package; /* "presence" or "dialog" */
  tavrin_handle_t handle;
  uint32_t state;      /* TavrinSubscriptionState */
  int started;         /* the SUBSCRIBE was asked for */
};

struct step {
  tavrin_basic_t basic;
  const char *note; /* "" for none */
};

struct message {
  const char *target;
  const char *text;
};

static struct {
  const char *server, *domain, *user, *listen;
  long seconds;
  struct step steps[MAX_STEPS];
  size_t step_count;
  struct message messages[MAX_MESSAGES];
  size_t message_count;
} opt = {.listen = "127.0.0.1:0"};

static tavrin_handle_t stack;
static tavrin_handle_t account;
static int sip_socket = -1;
static struct timespec start;
static volatile sig_atomic_t stop_requested;
static int registered, unregistered, registration_failed;
static int closing, subscription_failed;
static struct watch presence_watch = {.package = "presence"};
static struct watch lamp_watch = {.package = "dialog"};
static struct watch *const watches[] = {&presence_watch, &lamp_watch};

/* The publication steps: how many went out, whether the last one out was
 * published, and whether the buddy's presence was told since it went out. */
static size_t steps_sent, steps_published;
static int step_published, buddy_told_since_step, buddy_seen;
static int withdrawn, publication_failed;

/* The messages: how many went out, and whether one waits for its answer. */
static size_t messages_sent, messages_delivered;
static tavrin_handle_t message_in_flight = TAVRIN_HANDLE_NONE;

static uint64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ms = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  return ms < 0 ? 0 : (uint64_t)ms;
}

static void report(const char *what, uint32_t status) {
  char text[512];
  if (tavrin_last_error_message(text, sizeof text, NULL) != TAVRIN_STATUS_OK) text[0] = '\0';
  fprintf(stderr, "%s: %s: %s\n", what, tavrin_status_name(status), text);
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

static void format_address(const struct sockaddr_in *address, char *out, size_t capacity) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address->sin_addr, host, sizeof host);
  snprintf(out, capacity, "%s:%u", host, (unsigned)ntohs(address->sin_port));
}

/* ---- names for what is printed ---- */

static const char *basic_name(tavrin_basic_t basic) {
  return basic == TAVRIN_BASIC_OPEN ? "open" : basic == TAVRIN_BASIC_CLOSED ? "closed" : "unknown";
}

static const char *subscription_state_name(uint32_t state) {
  static const char *const names[] = {"none", "requesting", "pending", "active", "retrying", "ended"};
  return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

static const char *phase_name(uint32_t phase) {
  static const char *const names[] = {"none",      "trying",     "proceeding", "early",
                                      "confirmed", "terminated", "other"};
  return phase < sizeof names / sizeof names[0] ? names[phase] : "?";
}

/* Prints `len` bytes of outside text with every control byte as '?'. */
static void print_text(const char *text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = (unsigned char)text[i];
    putchar(c < 0x20 || c == 0x7f ? '?' : c);
  }
}

static struct watch *watch_of(tavrin_handle_t handle) {
  for (size_t i = 0; i < sizeof watches / sizeof watches[0]; ++i) {
    if (watches[i]->started && watches[i]->handle == handle) return watches[i];
  }
  return NULL;
}

/* ---- events ---- */

/* The URI of a message's From header, without its display name and
 * parameters; the whole value when it has no angle brackets. */
static void print_sender(const tavrin_event_t *event) {
  size_t offset = 0, len = 0;
  if (event->message == NULL ||
      tavrin_message_header(event->message, event->message_len, "From", 4, 0, &offset, &len) != TAVRIN_STATUS_OK) {
    printf("?");
    return;
  }
  const char *value = (const char *)event->message + offset;
  const char *open = memchr(value, '<', len);
  const char *close = open != NULL ? memchr(open, '>', len - (size_t)(open - value)) : NULL;
  if (open != NULL && close != NULL) {
    value = open + 1;
    len = (size_t)(close - value);
  } else {
    const char *semicolon = memchr(value, ';', len);
    if (semicolon != NULL) len = (size_t)(semicolon - value);
  }
  print_text(value, len);
}

static void presence_event(const tavrin_presence_event_t *p) {
  if (p->kind == TAVRIN_PRESENCE_KIND_PUBLICATION) {
    printf("publication state=%u failure=%u status=%u expires_ms=%llu\n", (unsigned)p->publication_state,
           (unsigned)p->failure, (unsigned)p->status_code, (unsigned long long)p->expires_ms);
    if (p->publication_state == TAVRIN_PUBLICATION_STATE_PUBLISHED && steps_sent > 0 && !step_published) {
      const struct step *s = &opt.steps[steps_sent - 1];
      step_published = 1;
      ++steps_published;
      printf("published %s \"%s\"\n", basic_name(s->basic), s->note);
    }
    if (p->publication_state == TAVRIN_PUBLICATION_STATE_REMOVED) withdrawn = 1;
    if (p->publication_state == TAVRIN_PUBLICATION_STATE_FAILED) publication_failed = 1;
    return;
  }
  const struct watch *w = watch_of(p->subscription);
  printf("presence ");
  if (w != NULL) printf("%s", w->uri);
  else print_text(p->entity, p->entity_len);
  printf(" %s activity=%u \"", basic_name(p->basic), (unsigned)p->activity);
  if (p->note != NULL) print_text(p->note, p->note_len);
  printf("\"\n");
  if (w == &presence_watch && p->basic != TAVRIN_BASIC_UNKNOWN) {
    buddy_seen = 1;
    buddy_told_since_step = 1;
  }
}

/* The lamp after a NOTIFY that carried dialog state. */
static void lamp_event(const struct watch *w) {
  uint32_t phase = 0;
  size_t dialogs = 0;
  uint32_t status = tavrin_subscription_lamp(stack, w->handle, &phase);
  if (status == TAVRIN_STATUS_OK) status = tavrin_subscription_dialog_count(stack, w->handle, &dialogs);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_subscription_lamp", status);
    return;
  }
  printf("lamp %s %s dialogs=%zu\n", w->uri, phase_name(phase), dialogs);
}

static void on_event(const tavrin_event_t *event, void *user_data) {
  (void)user_data;
  switch (event->kind) {
    case TAVRIN_EVENT_KIND_REGISTRATION_CHANGED: {
      const tavrin_registration_event_t *r = &event->payload.registration;
      printf("event %s state=%u status=%u\n", tavrin_event_kind_name(event->kind), (unsigned)r->state,
             (unsigned)r->status_code);
      if (r->state == TAVRIN_REGISTRATION_STATE_REGISTERED && !registered) {
        registered = 1;
        printf("registered\n");
      }
      if (r->state == TAVRIN_REGISTRATION_STATE_UNREGISTERED) {
        unregistered = 1;
        printf("unregistered\n");
      }
      if (r->state == TAVRIN_REGISTRATION_STATE_FAILED) registration_failed = 1;
      break;
    }
    case TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED: {
      const tavrin_subscription_event_t *s = &event->payload.subscription;
      struct watch *w = watch_of(s->subscription);
      if (w == NULL) {
        printf("subscription (another notifier) state=%s\n", subscription_state_name(s->state));
        break;
      }
      w->state = s->state;
      /* Ended by the server before this program ends it: a failure. */
      if (s->state == TAVRIN_SUBSCRIPTION_STATE_ENDED && !closing) subscription_failed = 1;
      printf("subscription %s %s state=%s reason=%u status=%u\n", w->uri, w->package,
             subscription_state_name(s->state), (unsigned)s->reason, (unsigned)s->status_code);
      break;
    }
    case TAVRIN_EVENT_KIND_NOTIFIED: {
      const struct watch *w = watch_of(event->payload.subscription.subscription);
      if (w == &lamp_watch && event->payload.subscription.has_dialog_info) lamp_event(w);
      break;
    }
    case TAVRIN_EVENT_KIND_PRESENCE_CHANGED:
      presence_event(&event->payload.presence);
      break;
    case TAVRIN_EVENT_KIND_MESSAGE_RECEIVED: {
      const tavrin_message_event_t *m = &event->payload.message;
      printf("message from ");
      print_sender(event);
      printf(" \"");
      if (m->body != NULL) print_text((const char *)m->body, m->body_len);
      printf("\"\n");
      break;
    }
    case TAVRIN_EVENT_KIND_MESSAGE_SENT: {
      const tavrin_message_event_t *m = &event->payload.message;
      if (message_in_flight == TAVRIN_HANDLE_NONE || m->message != message_in_flight) break;
      printf("message sent to %s status=%u\n", opt.messages[messages_sent - 1].target, (unsigned)m->status_code);
      if (m->status_code >= 200 && m->status_code < 300) ++messages_delivered;
      message_in_flight = TAVRIN_HANDLE_NONE;
      break;
    }
    default:
      printf("event %s\n", tavrin_event_kind_name(event->kind));
      break;
  }
  fflush(stdout);
}

/* ---- the steps ---- */

static void subscribe(struct watch *w) {
  tavrin_subscribe_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.target = w->uri;
  config.target_len = strlen(w->uri);
  config.package = w->package;
  config.package_len = strlen(w->package);
  uint32_t status = tavrin_account_subscribe(stack, account, &config, &w->handle, now_ms());
  w->started = status == TAVRIN_STATUS_OK;
  if (!w->started) {
    report("tavrin_account_subscribe", status);
    w->state = TAVRIN_SUBSCRIPTION_STATE_ENDED;
    subscription_failed = 1;
    return;
  }
  w->state = TAVRIN_SUBSCRIPTION_STATE_REQUESTING;
  printf("subscribing %s %s\n", w->uri, w->package);
}

/* Whether the server has answered every subscription asked for. */
static int subscriptions_answered(void) {
  for (size_t i = 0; i < sizeof watches / sizeof watches[0]; ++i) {
    const struct watch *w = watches[i];
    if (w->uri != NULL && (w->state == TAVRIN_SUBSCRIPTION_STATE_REQUESTING || w->state == TAVRIN_SUBSCRIPTION_STATE_NONE))
      return 0;
  }
  return 1;
}

static void publish_next(void) {
  const struct step *s = &opt.steps[steps_sent];
  tavrin_presence_t presence;
  memset(&presence, 0, sizeof presence);
  presence.size = sizeof presence;
  presence.basic = s->basic;
  presence.note = s->note;
  presence.note_len = strlen(s->note);
  uint32_t status = tavrin_account_publish_presence(stack, account, &presence, now_ms());
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_publish_presence", status);
    publication_failed = 1;
    return;
  }
  ++steps_sent;
  step_published = 0;
  buddy_told_since_step = 0;
  printf("publishing %s \"%s\"\n", basic_name(s->basic), s->note);
}

static void send_next_message(void) {
  const struct message *m = &opt.messages[messages_sent];
  uint32_t status = tavrin_account_message(stack, account, m->target, strlen(m->target), "text/plain", 10,
                                           (const uint8_t *)m->text, strlen(m->text), &message_in_flight, now_ms());
  if (status == TAVRIN_STATUS_BUSY) return; /* the stack is busy, or one to this target waits: next turn */
  ++messages_sent;
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_message", status);
    message_in_flight = TAVRIN_HANDLE_NONE;
    return;
  }
  printf("sending message to %s\n", m->target);
}

/* Whatever step is due now. */
static void advance(void) {
  if (!registered || stop_requested) return;
  for (size_t i = 0; i < sizeof watches / sizeof watches[0]; ++i) {
    if (watches[i]->uri != NULL && !watches[i]->started && watches[i]->state == TAVRIN_SUBSCRIPTION_STATE_NONE)
      subscribe(watches[i]);
  }
  if (!subscriptions_answered()) return;
  int turn_taken = steps_sent == 0 || (step_published && (presence_watch.uri == NULL || buddy_told_since_step));
  if (steps_sent < opt.step_count && turn_taken && !publication_failed) publish_next();
  int buddy_there = presence_watch.uri == NULL || buddy_seen;
  if (messages_sent < opt.message_count && message_in_flight == TAVRIN_HANDLE_NONE && buddy_there)
    send_next_message();
  fflush(stdout);
}

/* ---- the loop ---- */

static void send_queued(void) {
  static uint8_t buffer[BUFFER_BYTES];
  static char destination[TAVRIN_ADDRESS_BYTES];
  for (;;) {
    tavrin_transmit_t transmit;
    memset(&transmit, 0, sizeof transmit);
    transmit.size = sizeof transmit;
    transmit.data = buffer;
    transmit.capacity = sizeof buffer;
    transmit.destination = destination;
    transmit.destination_capacity = sizeof destination;
    uint32_t status = tavrin_stack_poll_transmit(stack, &transmit);
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_stack_poll_transmit", status);
      return;
    }
    if (transmit.len == 0) return;
    struct sockaddr_in to;
    if (parse_address(transmit.destination, transmit.destination_len, &to) == 0)
      sendto(sip_socket, transmit.data, transmit.len, 0, (struct sockaddr *)&to, sizeof to);
  }
}

/* One turn: send, poll, wait for input or the deadline (at most `most_ms`),
 * read what came. */
static void turn(uint64_t most_ms) {
  send_queued();
  tavrin_poll_result_t result;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  uint32_t status = tavrin_stack_poll(stack, now_ms(), &result);
  if (status != TAVRIN_STATUS_OK) report("tavrin_stack_poll", status);
  send_queued();
  uint64_t wait = most_ms;
  if (result.has_deadline && result.next_poll_in_ms < wait) wait = result.next_poll_in_ms;
  struct pollfd one = {.fd = sip_socket, .events = POLLIN};
  if (poll(&one, 1, (int)wait) <= 0) return;
  static uint8_t buffer[BUFFER_BYTES];
  for (int i = 0; i < 64; ++i) {
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sip_socket, buffer, sizeof buffer, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n <= 0) return;
    char from_text[TAVRIN_ADDRESS_BYTES];
    format_address(&from, from_text, sizeof from_text);
    status = tavrin_stack_receive_datagram(stack, TAVRIN_TRANSPORT_MAIN, buffer, (size_t)n, from_text,
                                           strlen(from_text), NULL, 0, now_ms());
    if (status != TAVRIN_STATUS_OK && status != TAVRIN_STATUS_INVALID_ARGUMENT)
      report("tavrin_stack_receive_datagram", status);
  }
}

/* The socket, the stack and the account, registering. 0 on success. */
static int open_stack(void) {
  struct sockaddr_in local;
  if (parse_address(opt.listen, strlen(opt.listen), &local) != 0) {
    fprintf(stderr, "--listen %s is not an IPv4 address and a port\n", opt.listen);
    return -1;
  }
  socklen_t local_len = sizeof local;
  sip_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sip_socket < 0 || bind(sip_socket, (struct sockaddr *)&local, sizeof local) != 0 ||
      getsockname(sip_socket, (struct sockaddr *)&local, &local_len) != 0) {
    perror("udp socket");
    return -1;
  }
  char bound[TAVRIN_ADDRESS_BYTES];
  format_address(&local, bound, sizeof bound);

  uint8_t entropy[32], media_seed[32];
  if (getrandom(entropy, sizeof entropy, 0) != sizeof entropy ||
      getrandom(media_seed, sizeof media_seed, 0) != sizeof media_seed) {
    perror("getrandom");
    return -1;
  }
  static const char user_agent[] = "tavrin_presence";
  tavrin_stack_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.event_callback = on_event;
  config.transport = TAVRIN_TRANSPORT_UDP;
  config.bind_address = bound;
  config.bind_address_len = strlen(bound);
  config.user_agent = user_agent;
  config.user_agent_len = sizeof user_agent - 1;
  config.entropy = entropy;
  config.entropy_len = sizeof entropy;
  config.media_seed = media_seed;
  config.media_seed_len = sizeof media_seed;
  uint32_t status = tavrin_stack_create(&config, &stack);
  memset(entropy, 0, sizeof entropy);
  memset(media_seed, 0, sizeof media_seed);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_create", status);
    return -1;
  }

  const char *password = getenv("TAVRIN_PASSWORD");
  char aor[256], registrar[256], contact[256];
  snprintf(aor, sizeof aor, "sip:%s@%s", opt.user, opt.domain);
  snprintf(registrar, sizeof registrar, "sip:%s", opt.domain);
  snprintf(contact, sizeof contact, "sip:%s@%s", opt.user, bound);
  tavrin_account_config_t a;
  memset(&a, 0, sizeof a);
  a.size = sizeof a;
  a.aor = aor;
  a.aor_len = strlen(aor);
  a.registrar = registrar;
  a.registrar_len = strlen(registrar);
  a.contact = contact;
  a.contact_len = strlen(contact);
  a.registrar_address = opt.server;
  a.registrar_address_len = strlen(opt.server);
  if (password != NULL && password[0] != '\0') {
    a.auth_user = opt.user;
    a.auth_user_len = strlen(opt.user);
    a.auth_password = password;
    a.auth_password_len = strlen(password);
  }
  a.expires_seconds = 300;
  status = tavrin_account_add(stack, &a, &account);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_add", status);
    return -1;
  }
  printf("registering %s at %s from %s\n", aor, opt.server, bound);
  status = tavrin_account_register(stack, account, now_ms());
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_register", status);
    return -1;
  }
  fflush(stdout);
  return 0;
}

/* Ends the subscriptions, withdraws the presence and unregisters, waiting
 * at most 5 s for all of it to be answered. */
static void close_down(void) {
  closing = 1;
  for (size_t i = 0; i < sizeof watches / sizeof watches[0]; ++i) {
    struct watch *w = watches[i];
    if (!w->started || w->state == TAVRIN_SUBSCRIPTION_STATE_ENDED) continue;
    uint32_t status = tavrin_subscription_end(stack, w->handle, now_ms());
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_subscription_end", status);
      w->state = TAVRIN_SUBSCRIPTION_STATE_ENDED;
    }
  }
  if (steps_sent > 0) {
    uint32_t status = tavrin_account_unpublish_presence(stack, account, now_ms());
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_account_unpublish_presence", status);
      withdrawn = 1;
    }
  } else {
    withdrawn = 1;
  }
  if (registered) {
    uint32_t status = tavrin_account_unregister(stack, account, now_ms());
    if (status != TAVRIN_STATUS_OK) report("tavrin_account_unregister", status);
  }
  fflush(stdout);
  uint64_t give_up = now_ms() + 5000;
  while (now_ms() < give_up) {
    int ended = presence_watch.state == TAVRIN_SUBSCRIPTION_STATE_ENDED || !presence_watch.started;
    ended = ended && (lamp_watch.state == TAVRIN_SUBSCRIPTION_STATE_ENDED || !lamp_watch.started);
    if (ended && withdrawn && (unregistered || !registered)) break;
    turn(100);
  }
  send_queued();
}

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static void usage(void) {
  fprintf(stderr,
          "usage: tavrin_presence --server IP:PORT --domain DOMAIN --user USER [options]\n"
          "  --listen IP:PORT        the SIP socket (default 127.0.0.1:0)\n"
          "  --publish open|closed[:NOTE]   a presence to publish; each one more is a later step\n"
          "  --watch URI             subscribe to URI's presence\n"
          "  --lamp URI              subscribe to URI's dialogs (a busy lamp)\n"
          "  --message URI TEXT      send TEXT to URI (text/plain); each one more goes after it\n"
          "  --seconds N             run N seconds, then close down (0: until SIGINT or SIGTERM)\n"
          "  the password of USER is read from TAVRIN_PASSWORD\n");
}

static int parse_step(char *text, struct step *out) {
  char *colon = strchr(text, ':');
  if (colon != NULL) *colon = '\0';
  out->note = colon != NULL ? colon + 1 : "";
  if (strcasecmp(text, "open") == 0) out->basic = TAVRIN_BASIC_OPEN;
  else if (strcasecmp(text, "closed") == 0) out->basic = TAVRIN_BASIC_CLOSED;
  else return -1;
  return 0;
}

static int parse_options(int argc, char **argv) {
  static const struct option options[] = {
      {"server", required_argument, NULL, 's'}, {"domain", required_argument, NULL, 'd'},
      {"user", required_argument, NULL, 'u'},   {"listen", required_argument, NULL, 'l'},
      {"publish", required_argument, NULL, 'p'}, {"watch", required_argument, NULL, 'w'},
      {"lamp", required_argument, NULL, 'b'},   {"message", required_argument, NULL, 'm'},
      {"seconds", required_argument, NULL, 'n'}, {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0}};
  /* "+": parsing stops at the first word that is not an option, so that
   * --message can take the word after its URI as its text. */
  for (int o; (o = getopt_long(argc, argv, "+", options, NULL)) != -1;) {
    switch (o) {
      case 's': opt.server = optarg; break;
      case 'd': opt.domain = optarg; break;
      case 'u': opt.user = optarg; break;
      case 'l': opt.listen = optarg; break;
      case 'w': presence_watch.uri = optarg; break;
      case 'b': lamp_watch.uri = optarg; break;
      case 'n': {
        char *end = NULL;
        opt.seconds = strtol(optarg, &end, 10);
        if (*end != '\0' || opt.seconds < 0) return -1;
        break;
      }
      case 'p':
        if (opt.step_count == MAX_STEPS || parse_step(optarg, &opt.steps[opt.step_count]) != 0) return -1;
        ++opt.step_count;
        break;
      case 'm':
        if (opt.message_count == MAX_MESSAGES || optind >= argc) return -1;
        opt.messages[opt.message_count].target = optarg;
        opt.messages[opt.message_count].text = argv[optind++];
        ++opt.message_count;
        break;
      default: return -1;
    }
  }
  if (optind != argc || opt.server == NULL || opt.domain == NULL || opt.user == NULL) return -1;
  return 0;
}

int main(int argc, char **argv) {
  if (parse_options(argc, argv) != 0) {
    usage();
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  if (open_stack() != 0) return 1;

  const uint64_t give_up_registering = now_ms() + 10000;
  const uint64_t stop_at = opt.seconds > 0 ? (uint64_t)opt.seconds * 1000 : UINT64_MAX;
  while (!stop_requested && now_ms() < stop_at) {
    if (registration_failed || (!registered && now_ms() >= give_up_registering)) {
      fprintf(stderr, "the account did not register\n");
      break;
    }
    advance();
    uint64_t now = now_ms();
    uint64_t left = stop_at > now ? stop_at - now : 0;
    turn(left < 1000 ? left : 1000);
  }
  close_down();
  tavrin_stack_destroy(stack);
  close(sip_socket);
  printf("done registered=%d published=%zu/%zu messages=%zu/%zu\n", registered, steps_published, opt.step_count,
         messages_delivered, opt.message_count);
  int ok = registered && unregistered && !subscription_failed && !publication_failed &&
           steps_published == opt.step_count && messages_delivered == opt.message_count;
  return ok ? 0 : 1;
}
