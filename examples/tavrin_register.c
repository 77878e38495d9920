/* tavrin_register: registers one account with a SIP registrar, keeps the
 * binding refreshed and removes it again on SIGINT or SIGTERM (or after a
 * given number of refreshes), printing every event the library reports. It
 * drives the library through tavrin.h alone and owns everything the library
 * does not: the UDP socket, the TCP connections (the one to a server given
 * by address opened first, so that the Contact names its own end; any other
 * when the stack asks), the clock and the sleep until the next deadline.
 *
 *   tavrin_register --server 127.0.0.1:5060 --aor sip:alice@sip.test \
 *                   --user alice [--tcp] [--expires 60] [--refreshes N] \
 *                   [--snapshot FILE]
 *
 * With --snapshot the binding outlives the process: at exit it is written
 * down (tavrin_account_freeze) into FILE instead of being removed, and the
 * next start thaws it from there (tavrin_account_thaw) and refreshes it with
 * the same Call-ID instead of registering anew.
 *
 * With --move-to ADDRESS the machine moves once the first registration
 * stands: the program reports the move (tavrin_stack_network_changed, from
 * the bound address to ADDRESS, both wired), binds the main transport again
 * on a new UDP socket at ADDRESS (tavrin_stack_transport_bind) and moves the
 * account onto it (tavrin_account_rebind), printing `moved from OLD to NEW
 * reaction=R`; when the registration stands again it prints `registered
 * from NEW after MS ms`.
 *
 * The password is read from the environment variable TAVRIN_PASSWORD (or the
 * one --password-env names), never from the command line, where every user
 * of the machine could read it.
 *
 * The drive loop, as every application of the library has it:
 *   create the stack, add the account, register;
 *   loop: send what tavrin_stack_poll_transmit hands out, poll the stack
 *         (events arrive in the callback), wait on the sockets until input
 *         or the stack's next deadline, hand received bytes in.
 *
 * With --stun ADDRESS the stack asks that STUN server where its UDP socket
 * is seen from and registers with the public address in its Contact. With
 * --turn ADDRESS as well (user --turn-user, password in TAVRIN_TURN_PASSWORD)
 * it holds a TURN relay for a media socket this program opens (--media,
 * UDP; with --turn-tcp over a TCP connection it opens when the stack asks),
 * printing the mapping and relay events.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <tavrin.h>

#define MAX_CONNECTIONS 8
#define MAX_ANSWERS 16
#define BUFFER_BYTES 65536

/* A look-up answer from the command line: "SRV _sip._udp.example.net=300 10
 * 0 5060 sip1.example.net" answers the SRV look-up of that name. */
struct dns_answer {
  uint32_t record;
  const char *name;
  size_t name_len;
  const char *records;
};

struct connection {
  int fd;
  uint32_t transport;
};

struct app {
  tavrin_handle_t stack;
  tavrin_handle_t account;
  int udp;
  struct connection connections[MAX_CONNECTIONS];
  size_t connection_count;
  uint32_t next_transport;
  struct timespec start;
  uint32_t state;
  struct nat_side {
    const char *stun, *turn, *turn_user, *media; /* --stun, --turn, --turn-user, --media */
    int turn_tcp;                                /* --turn-tcp */
    int media_fd;                                /* -1: none */
    int turn_fd;                                 /* the media socket's TCP connection to the TURN server; -1: none */
    char media_address[TAVRIN_ADDRESS_BYTES];
    int relayed;                                 /* 1: a relay was allocated; -1: it failed */
  } nat;
  struct dns_answer answers[MAX_ANSWERS];
  size_t answer_count;
  int registered_count;
  int unregistered;
  int failed;
  struct move {
    const char *to;        /* --move-to: the new address, an IP literal; NULL: none */
    int done, reported;
    uint64_t at;           /* when the move was reported */
    int registered_before; /* registered_count at the move */
    char address[TAVRIN_ADDRESS_BYTES];
  } move;
};

static volatile sig_atomic_t stop_requested = 0;

static void move_registered(struct app *app);

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static uint64_t now_ms(const struct app *app) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ms = (int64_t)(now.tv_sec - app->start.tv_sec) * 1000 + (now.tv_nsec - app->start.tv_nsec) / 1000000;
  return ms < 0 ? 0 : (uint64_t)ms;
}

static void report(const char *what, uint32_t status) {
  char text[512];
  if (tavrin_last_error_message(text, sizeof text, NULL) != TAVRIN_STATUS_OK) text[0] = '\0';
  fprintf(stderr, "%s: %s: %s\n", what, tavrin_status_name(status), text);
}

/* "host:port" to a socket address; IPv4 and bracketed IPv6. */
static int parse_address(const char *text, size_t len, struct sockaddr_storage *out, socklen_t *out_len) {
  char host[64];
  const char *colon = NULL;
  for (size_t i = len; i > 0; --i) {
    if (text[i - 1] == ':') {
      colon = text + i - 1;
      break;
    }
  }
  if (colon == NULL) return -1;
  size_t host_len = (size_t)(colon - text);
  const char *host_start = text;
  if (host_len >= 2 && text[0] == '[' && text[host_len - 1] == ']') {
    host_start = text + 1;
    host_len -= 2;
  }
  if (host_len == 0 || host_len >= sizeof host) return -1;
  memcpy(host, host_start, host_len);
  host[host_len] = '\0';
  /* The text is not NUL-terminated: the port is read from a copy. */
  char port_text[8];
  size_t port_len = len - (size_t)(colon + 1 - text);
  if (port_len == 0 || port_len >= sizeof port_text) return -1;
  memcpy(port_text, colon + 1, port_len);
  port_text[port_len] = '\0';
  char *end = NULL;
  long port = strtol(port_text, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return -1;
  memset(out, 0, sizeof *out);
  struct sockaddr_in *v4 = (struct sockaddr_in *)out;
  struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)out;
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((uint16_t)port);
    *out_len = sizeof *v4;
    return 0;
  }
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((uint16_t)port);
    *out_len = sizeof *v6;
    return 0;
  }
  return -1;
}

static void format_address(const struct sockaddr_storage *address, char *out, size_t capacity) {
  char host[INET6_ADDRSTRLEN];
  if (address->ss_family == AF_INET6) {
    const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *)address;
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    snprintf(out, capacity, "[%s]:%u", host, (unsigned)ntohs(v6->sin6_port));
  } else {
    const struct sockaddr_in *v4 = (const struct sockaddr_in *)address;
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    snprintf(out, capacity, "%s:%u", host, (unsigned)ntohs(v4->sin_port));
  }
}

static const char *registration_state_name(uint32_t state) {
  static const char *const names[] = {"none",         "idle",   "registering", "registered", "refreshing", "retrying",
                                      "unregistered", "failed", "unverified",  "restored",   "not registering"};
  return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

/* Prints each Contact of a registrar's answer: the bindings it holds. */
static void print_contacts(const tavrin_event_t *event) {
  size_t count = 0;
  if (event->message == NULL ||
      tavrin_message_header_count(event->message, event->message_len, "Contact", 7, &count) != TAVRIN_STATUS_OK) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t offset = 0;
    size_t len = 0;
    if (tavrin_message_header(event->message, event->message_len, "Contact", 7, i, &offset, &len) ==
        TAVRIN_STATUS_OK) {
      printf("  binding: %.*s\n", (int)len, (const char *)event->message + offset);
    }
  }
  if (count == 0) printf("  binding: none\n");
}

/* Connects a TCP socket to the address and binds it to a new transport
 * number; the number, or 0 when the connection or the bind failed. The
 * connection's local address goes to `local_text`. */
static uint32_t connect_stream(struct app *app, const struct sockaddr_storage *remote, socklen_t remote_len,
                               char local_text[TAVRIN_ADDRESS_BYTES]) {
  if (app->connection_count == MAX_CONNECTIONS) return 0;
  int fd = socket(remote->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_storage local;
  socklen_t local_len = sizeof local;
  if (fd < 0 || connect(fd, (const struct sockaddr *)remote, remote_len) != 0 ||
      getsockname(fd, (struct sockaddr *)&local, &local_len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  char remote_text[TAVRIN_ADDRESS_BYTES];
  format_address(&local, local_text, TAVRIN_ADDRESS_BYTES);
  format_address(remote, remote_text, sizeof remote_text);
  uint32_t number = app->next_transport++;
  uint32_t status = tavrin_stack_transport_bind(app->stack, number, TAVRIN_TRANSPORT_TCP, local_text,
                                                strlen(local_text), remote_text, strlen(remote_text), now_ms(app),
                                                NULL);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_transport_bind", status);
    close(fd);
    return 0;
  }
  app->connections[app->connection_count].fd = fd;
  app->connections[app->connection_count].transport = number;
  ++app->connection_count;
  printf("connected transport %u: %s -> %s\n", (unsigned)number, local_text, remote_text);
  return number;
}

/* Opens the TCP connection the stack asked for. */
static void open_connection(struct app *app, const tavrin_transport_wanted_event_t *wanted) {
  struct sockaddr_storage remote;
  socklen_t remote_len = 0;
  char local_text[TAVRIN_ADDRESS_BYTES];
  if (wanted->protocol != TAVRIN_TRANSPORT_TCP ||
      parse_address(wanted->destination, wanted->destination_len, &remote, &remote_len) != 0 ||
      connect_stream(app, &remote, remote_len, local_text) == 0) {
    tavrin_stack_transport_failed(app->stack, app->next_transport++, TAVRIN_TRANSPORT_ERROR_REFUSED, now_ms(app));
  }
}

/* Answers a look-up from the command line's records; a name nobody gave
 * has no records. */
static void answer_lookup(struct app *app, tavrin_handle_t account, const tavrin_locate_event_t *wanted) {
  for (size_t i = 0; i < app->answer_count; ++i) {
    const struct dns_answer *answer = &app->answers[i];
    if (answer->record != wanted->record || answer->name_len != wanted->name_len ||
        strncasecmp(answer->name, wanted->name, wanted->name_len) != 0) {
      continue;
    }
    printf("  answering %.*s from the command line\n", (int)wanted->name_len, wanted->name);
    uint32_t status = tavrin_account_looked_up(app->stack, account, wanted->name, wanted->name_len, wanted->record, 1,
                                               answer->records, strlen(answer->records), now_ms(app));
    if (status != TAVRIN_STATUS_OK) report("tavrin_account_looked_up", status);
    return;
  }
  printf("  no records for %.*s\n", (int)wanted->name_len, wanted->name);
  tavrin_account_looked_up(app->stack, account, wanted->name, wanted->name_len, wanted->record, 2, NULL, 0,
                           now_ms(app));
}

/* "TYPE NAME=RECORDS" from --dns. */
static int parse_dns_option(const char *text, struct dns_answer *out) {
  static const char *const types[] = {"NAPTR", "SRV", "A", "AAAA"};
  const char *space = strchr(text, ' ');
  const char *equals = space != NULL ? strchr(space, '=') : NULL;
  if (space == NULL || equals == NULL) return -1;
  out->record = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (strlen(types[i]) == (size_t)(space - text) && strncasecmp(types[i], text, (size_t)(space - text)) == 0) {
      out->record = i + 1;
    }
  }
  out->name = space + 1;
  out->name_len = (size_t)(equals - out->name);
  out->records = equals + 1;
  return out->record == 0 || out->name_len == 0 ? -1 : 0;
}

/* ---- sending what the stack queued ---- */

/* The next message `poll_queue` (tavrin_stack_poll_transmit or
 * tavrin_stack_poll_stun) hands out, in one buffer shared by both queues;
 * 1 when one was taken, 0 when the queue is empty or the call failed. */
static int take_queued(struct app *app, uint32_t (*poll_queue)(tavrin_handle_t, tavrin_transmit_t *),
                       const char *name, tavrin_transmit_t *transmit) {
  static uint8_t buffer[BUFFER_BYTES];
  static char destination[TAVRIN_ADDRESS_BYTES];
  memset(transmit, 0, sizeof *transmit);
  transmit->size = sizeof *transmit;
  transmit->data = buffer;
  transmit->capacity = sizeof buffer;
  transmit->destination = destination;
  transmit->destination_capacity = sizeof destination;
  uint32_t status = poll_queue(app->stack, transmit);
  if (status != TAVRIN_STATUS_OK) {
    report(name, status);
    return 0;
  }
  return transmit->len != 0;
}

/* Sends a taken message from the datagram socket `fd` to its destination. */
static void send_datagram(int fd, const tavrin_transmit_t *transmit) {
  struct sockaddr_storage to;
  socklen_t to_len = 0;
  if (parse_address(transmit->destination, transmit->destination_len, &to, &to_len) == 0) {
    sendto(fd, transmit->data, transmit->len, 0, (struct sockaddr *)&to, to_len);
  }
}

/* Writes a taken message on the connection `fd`, until it is all written or
 * the connection refuses more. */
static void send_on_stream(int fd, const tavrin_transmit_t *transmit) {
  for (size_t sent = 0; sent < transmit->len;) {
    ssize_t written = send(fd, transmit->data + sent, transmit->len - sent, MSG_NOSIGNAL);
    if (written <= 0) break;
    sent += (size_t)written;
  }
}

/* ---- NAT: STUN mapping and a TURN relay (--stun, --turn) ---- */

/* The stack's configuration for --stun and --turn. */
static void nat_configure(struct app *app, tavrin_stack_config_t *config, const char *turn_password) {
  const struct nat_side *n = &app->nat;
  if (n->stun == NULL) return;
  config->nat = TAVRIN_NAT_STUN;
  config->stun_server = n->stun;
  config->stun_server_len = strlen(n->stun);
  if (n->turn == NULL) return;
  config->turn_server = n->turn;
  config->turn_server_len = strlen(n->turn);
  config->turn_username = n->turn_user;
  config->turn_username_len = strlen(n->turn_user);
  config->turn_password = turn_password;
  config->turn_password_len = strlen(turn_password);
  config->turn_transport = n->turn_tcp ? TAVRIN_TRANSPORT_TCP : TAVRIN_TRANSPORT_UDP;
}

/* Opens the media socket and names it to the stack; 0 on success. */
static int nat_start(struct app *app) {
  struct nat_side *n = &app->nat;
  if (n->media == NULL) return 0;
  struct sockaddr_storage local;
  socklen_t local_len = 0;
  if (parse_address(n->media, strlen(n->media), &local, &local_len) != 0) {
    fprintf(stderr, "--media %s is not an address and a port\n", n->media);
    return -1;
  }
  n->media_fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n->media_fd < 0 || bind(n->media_fd, (struct sockaddr *)&local, local_len) != 0 ||
      getsockname(n->media_fd, (struct sockaddr *)&local, &local_len) != 0) {
    perror("media socket");
    return -1;
  }
  format_address(&local, n->media_address, sizeof n->media_address);
  uint32_t status = tavrin_stack_nat_map(app->stack, n->media_address, strlen(n->media_address), now_ms(app));
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_nat_map", status);
    return -1;
  }
  printf("mapping media socket %s\n", n->media_address);
  return 0;
}

static void nat_event(struct app *app, const tavrin_event_t *event) {
  struct nat_side *n = &app->nat;
  if (event->kind == TAVRIN_EVENT_KIND_NAT_MAPPING) {
    const tavrin_nat_event_t *e = &event->payload.nat;
    printf("  mapping %u local: %.*s mapped: %.*s previous: %.*s accounts: %u\n", (unsigned)e->mapping,
           (int)e->local_len, e->local, (int)e->mapped_len, e->mapped, (int)e->previous_len, e->previous,
           (unsigned)e->accounts);
  } else if (event->kind == TAVRIN_EVENT_KIND_NAT_RELAY) {
    const tavrin_nat_relay_event_t *e = &event->payload.relay;
    printf("  relay %u local: %.*s relayed: %.*s mapped: %.*s code: %u reason: %.*s\n", (unsigned)e->outcome,
           (int)e->local_len, e->local, (int)e->relayed_len, e->relayed, (int)e->mapped_len, e->mapped,
           (unsigned)e->code, (int)e->reason_len, e->reason);
    n->relayed = e->outcome == TAVRIN_NAT_RELAY_ALLOCATED ? 1 : -1;
  } else if (event->kind == TAVRIN_EVENT_KIND_STUN_SERVER) {
    const tavrin_stun_server_event_t *e = &event->payload.stun_server;
    printf("  stun server %u: %.*s\n", (unsigned)e->state, (int)e->server_len, e->server);
  } else if (event->kind == TAVRIN_EVENT_KIND_TURN_STREAM) {
    const tavrin_turn_stream_event_t *e = &event->payload.turn_stream;
    printf("  turn stream %u local: %.*s server: %.*s\n", (unsigned)e->state, (int)e->local_len, e->local,
           (int)e->server_len, e->server);
    if (e->state == TAVRIN_TURN_STREAM_CLOSED && n->turn_fd >= 0) {
      close(n->turn_fd);
      n->turn_fd = -1;
      return;
    }
    if (e->state != TAVRIN_TURN_STREAM_WANTED || n->turn_fd >= 0) return;
    struct sockaddr_storage server;
    socklen_t server_len = 0;
    int fd = -1;
    if (parse_address(e->server, e->server_len, &server, &server_len) == 0) {
      fd = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0 || connect(fd, (struct sockaddr *)&server, server_len) != 0) {
      if (fd >= 0) close(fd);
      tavrin_stack_turn_closed(app->stack, e->local, e->local_len, now_ms(app));
      return;
    }
    n->turn_fd = fd;
    uint32_t status = tavrin_stack_turn_connected(app->stack, e->local, e->local_len, now_ms(app));
    if (status != TAVRIN_STATUS_OK) report("tavrin_stack_turn_connected", status);
  }
}

/* Sends what the stack queued for the media socket: datagrams from it, or
 * bytes on its connection to the TURN server. */
static void nat_send_queued(struct app *app) {
  struct nat_side *n = &app->nat;
  if (n->media_fd < 0) return;
  tavrin_transmit_t transmit;
  while (take_queued(app, tavrin_stack_poll_stun, "tavrin_stack_poll_stun", &transmit)) {
    if (transmit.protocol != TAVRIN_TRANSPORT_TCP) {
      send_datagram(n->media_fd, &transmit);
    } else if (n->turn_fd >= 0) {
      send_on_stream(n->turn_fd, &transmit);
    }
  }
}

/* The media socket and the TURN connection for poll(); how many. */
static size_t nat_poll_fds(const struct app *app, struct pollfd *fds) {
  const int wanted[2] = {app->nat.media_fd, app->nat.turn_fd};
  size_t count = 0;
  for (size_t i = 0; i < 2; ++i) {
    if (wanted[i] < 0) continue;
    fds[count].fd = wanted[i];
    fds[count].events = POLLIN;
    fds[count].revents = 0;
    ++count;
  }
  return count;
}

/* Hands what the media socket and the TURN connection received in. */
static void nat_read(struct app *app, const struct pollfd *fds, size_t count) {
  struct nat_side *n = &app->nat;
  static uint8_t buffer[BUFFER_BYTES];
  const char *local = n->media_address;
  for (size_t i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == n->media_fd) {
      struct sockaddr_storage from;
      socklen_t from_len = sizeof from;
      ssize_t got = recvfrom(n->media_fd, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_len);
      if (got <= 0) continue;
      char from_text[TAVRIN_ADDRESS_BYTES];
      format_address(&from, from_text, sizeof from_text);
      uint32_t status = tavrin_stack_receive_stun(app->stack, buffer, (size_t)got, from_text, strlen(from_text), local,
                                                  strlen(local), now_ms(app));
      if (status != TAVRIN_STATUS_OK) report("tavrin_stack_receive_stun", status);
    } else if (fds[i].fd == n->turn_fd) {
      ssize_t got = recv(n->turn_fd, buffer, sizeof buffer, 0);
      uint32_t status = got > 0 ? tavrin_stack_turn_receive(app->stack, buffer, (size_t)got, local, strlen(local),
                                                            now_ms(app))
                                : TAVRIN_STATUS_STREAM_BROKEN;
      if (status == TAVRIN_STATUS_OK) continue;
      if (got > 0) report("tavrin_stack_turn_receive", status);
      tavrin_stack_turn_closed(app->stack, local, strlen(local), now_ms(app));
      close(n->turn_fd);
      n->turn_fd = -1;
    }
  }
}

static int turn(struct app *app);

/* With --turn, the relay's outcome is waited for (at most 10 s) before the
 * program goes on to unregister. */
static void nat_wait(struct app *app) {
  uint64_t give_up = now_ms(app) + 10000;
  while (app->nat.turn != NULL && app->nat.relayed == 0 && !stop_requested && now_ms(app) < give_up) {
    if (turn(app) != 0) return;
  }
}

static void on_event(const tavrin_event_t *event, void *user_data) {
  struct app *app = user_data;
  printf("event %s\n", tavrin_event_kind_name(event->kind));
  nat_event(app, event);
  switch (event->kind) {
    case TAVRIN_EVENT_KIND_REGISTRATION_CHANGED: {
      const tavrin_registration_event_t *registration = &event->payload.registration;
      app->state = registration->state;
      printf("  state: %s status: %u expires_ms: %llu refresh_in_ms: %llu\n",
             registration_state_name(registration->state), (unsigned)registration->status_code,
             (unsigned long long)registration->expires_ms, (unsigned long long)registration->refresh_in_ms);
      if (registration->state == TAVRIN_REGISTRATION_STATE_REGISTERED) ++app->registered_count;
      if (registration->state == TAVRIN_REGISTRATION_STATE_REGISTERED) move_registered(app);
      if (registration->state == TAVRIN_REGISTRATION_STATE_UNREGISTERED) app->unregistered = 1;
      if (registration->state == TAVRIN_REGISTRATION_STATE_FAILED) app->failed = 1;
      print_contacts(event);
      break;
    }
    case TAVRIN_EVENT_KIND_TRANSPORT_WANTED:
      open_connection(app, &event->payload.transport_wanted);
      break;
    case TAVRIN_EVENT_KIND_LOOKUP_WANTED:
      answer_lookup(app, event->account, &event->payload.locate);
      break;
    case TAVRIN_EVENT_KIND_LOCATED:
      printf("  targets: %.*s\n", (int)event->payload.locate.targets_len, event->payload.locate.targets);
      break;
    default:
      break;
  }
  fflush(stdout);
}

/* Sends everything the stack has queued. */
static void send_queued(struct app *app) {
  tavrin_transmit_t transmit;
  while (take_queued(app, tavrin_stack_poll_transmit, "tavrin_stack_poll_transmit", &transmit)) {
    if (transmit.transport == TAVRIN_TRANSPORT_MAIN) {
      send_datagram(app->udp, &transmit);
      continue;
    }
    for (size_t i = 0; i < app->connection_count; ++i) {
      if (app->connections[i].transport == transmit.transport) send_on_stream(app->connections[i].fd, &transmit);
    }
  }
}

/* One turn of the loop: send, poll, wait for input or the deadline, read. */
static int turn(struct app *app) {
  send_queued(app);
  tavrin_poll_result_t result;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  uint32_t status = tavrin_stack_poll(app->stack, now_ms(app), &result);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_poll", status);
    return -1;
  }
  send_queued(app);
  nat_send_queued(app);
  int timeout = 1000;
  if (result.has_deadline && result.next_poll_in_ms < 1000) timeout = (int)result.next_poll_in_ms;

  struct pollfd fds[1 + MAX_CONNECTIONS + 2];
  fds[0].fd = app->udp;
  fds[0].events = POLLIN;
  for (size_t i = 0; i < app->connection_count; ++i) {
    fds[1 + i].fd = app->connections[i].fd;
    fds[1 + i].events = POLLIN;
  }
  const size_t nat_first = 1 + app->connection_count;
  const size_t nat_count = nat_poll_fds(app, fds + nat_first);
  int ready = poll(fds, nat_first + nat_count, timeout);
  if (ready <= 0) return 0;
  nat_read(app, fds + nat_first, nat_count);

  static uint8_t buffer[BUFFER_BYTES];
  if (fds[0].revents & POLLIN) {
    struct sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(app->udp, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_len);
    if (n > 0) {
      char from_text[TAVRIN_ADDRESS_BYTES];
      format_address(&from, from_text, sizeof from_text);
      status = tavrin_stack_receive_datagram(app->stack, TAVRIN_TRANSPORT_MAIN, buffer, (size_t)n, from_text,
                                             strlen(from_text), NULL, 0, now_ms(app));
      if (status != TAVRIN_STATUS_OK) report("tavrin_stack_receive_datagram", status);
    }
  }
  for (size_t i = 0; i < app->connection_count; ++i) {
    if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(app->connections[i].fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      status = tavrin_stack_receive_stream(app->stack, app->connections[i].transport, buffer, (size_t)n, now_ms(app));
      if (status != TAVRIN_STATUS_OK) report("tavrin_stack_receive_stream", status);
      continue;
    }
    tavrin_stack_stream_closed(app->stack, app->connections[i].transport, now_ms(app));
    close(app->connections[i].fd);
    app->connections[i] = app->connections[--app->connection_count];
    --i;
  }
  return 0;
}

/* Thaws the binding FILE holds, written down by an earlier run; its age is
 * the time since the file was written. 0 when the account now stands
 * restored. */
static int thaw_snapshot(struct app *app, const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return -1;
  uint8_t record[4096];
  size_t len = fread(record, 1, sizeof record, file);
  struct stat info;
  int have_time = fstat(fileno(file), &info) == 0;
  fclose(file);
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  uint64_t age_ms = 0;
  if (have_time && wall.tv_sec >= info.st_mtim.tv_sec) {
    age_ms = (uint64_t)(wall.tv_sec - info.st_mtim.tv_sec) * 1000;
  }
  uint32_t status = tavrin_account_thaw(app->stack, app->account, record, len, age_ms, now_ms(app));
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_thaw", status);
    return -1;
  }
  printf("thawed the binding from %s, written %llu s ago\n", path, (unsigned long long)(age_ms / 1000));
  return 0;
}

/* Writes the standing binding down into FILE, readable by its owner only. */
static int freeze_snapshot(struct app *app, const char *path) {
  uint8_t record[4096];
  size_t len = 0;
  uint32_t status = tavrin_account_freeze(app->stack, app->account, record, sizeof record, &len, now_ms(app));
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_freeze", status);
    return -1;
  }
  /* Made with owner-only permissions from the start: no moment in which
     another user could open it. */
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *file = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (file == NULL && fd >= 0) close(fd);
  if (file == NULL || fchmod(fileno(file), 0600) != 0 || fwrite(record, 1, len, file) != len) {
    perror(path);
    if (file != NULL) fclose(file);
    return -1;
  }
  if (fclose(file) != 0) {
    perror(path);
    return -1;
  }
  printf("kept the binding in %s\n", path);
  return 0;
}

/* ---- a move of the machine (--move-to ADDRESS) ---- */

/* The machine left the address of `bound` for app->move.to: the stack hears
 * of it, the main transport is bound again on a new socket there, and the
 * account moves onto it. 0 when all of it was taken. */
static int move_network(struct app *app, const char *server, const char *user, const char *bound) {
  struct move *m = &app->move;
  m->done = 1;
  m->at = now_ms(app);
  m->registered_before = app->registered_count;
  /* The address alone, without the port (and the brackets of IPv6). */
  const char *colon = strrchr(bound, ':');
  const char *host = bound;
  size_t host_len = colon != NULL ? (size_t)(colon - bound) : strlen(bound);
  if (host_len >= 2 && host[0] == '[') {
    ++host;
    host_len -= 2;
  }
  uint32_t reaction = 0;
  uint32_t status = tavrin_stack_network_changed(app->stack, TAVRIN_LINK_WIRED, host, host_len, NULL, 0, 1,
                                                 TAVRIN_LINK_WIRED, m->to, strlen(m->to), NULL, 0, 1, m->at, &reaction);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_network_changed", status);
    return -1;
  }
  char with_port[TAVRIN_ADDRESS_BYTES];
  snprintf(with_port, sizeof with_port, strchr(m->to, ':') != NULL ? "[%s]:0" : "%s:0", m->to);
  struct sockaddr_storage local;
  socklen_t local_len = 0;
  if (parse_address(with_port, strlen(with_port), &local, &local_len) != 0) {
    fprintf(stderr, "--move-to %s is not an address\n", m->to);
    return -1;
  }
  int udp = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0 || bind(udp, (struct sockaddr *)&local, local_len) != 0 ||
      getsockname(udp, (struct sockaddr *)&local, &local_len) != 0) {
    perror("udp socket after the move");
    if (udp >= 0) close(udp);
    return -1;
  }
  close(app->udp);
  app->udp = udp;
  format_address(&local, m->address, sizeof m->address);
  status = tavrin_stack_transport_bind(app->stack, TAVRIN_TRANSPORT_MAIN, TAVRIN_TRANSPORT_UDP, m->address,
                                       strlen(m->address), NULL, 0, now_ms(app), NULL);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_transport_bind", status);
    return -1;
  }
  char contact[256];
  snprintf(contact, sizeof contact, "sip:%s@%s", user, m->address);
  status = tavrin_account_rebind(app->stack, app->account, TAVRIN_TRANSPORT_MAIN, server, strlen(server), contact,
                                 strlen(contact), now_ms(app));
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_rebind", status);
    return -1;
  }
  printf("moved from %s to %s reaction=%u\n", bound, m->address, (unsigned)reaction);
  fflush(stdout);
  return 0;
}

/* Moves once the first registration stands. */
static int move_tick(struct app *app, const char *server, const char *user, const char *bound) {
  struct move *m = &app->move;
  if (m->to == NULL || m->done) return 0;
  return app->registered_count >= 1 ? move_network(app, server, user, bound) : 0;
}

/* A registration stands: the first after the move says how long it took. */
static void move_registered(struct app *app) {
  struct move *m = &app->move;
  if (!m->done || m->reported || app->registered_count <= m->registered_before) return;
  m->reported = 1;
  printf("registered from %s after %llu ms\n", m->address, (unsigned long long)(now_ms(app) - m->at));
}

static void usage(void) {
  fprintf(stderr,
          "usage: tavrin_register (--server ADDRESS:PORT | --server-uri URI) --aor sip:USER@DOMAIN\n"
          "                       --user NAME [--password-env VARIABLE] [--tcp] [--bind ADDRESS:PORT]\n"
          "                       [--expires SECONDS] [--refreshes N] [--dns \"TYPE NAME=RECORDS\" ...]\n"
          "                       [--snapshot FILE] [--move-to ADDRESS]\n"
          "  --move-to moves the machine to ADDRESS (an IP literal) once registered, over UDP only\n"
          "  --snapshot keeps the binding at exit in FILE and thaws it from there at the next start\n"
          "  --server-uri has the registrar located (RFC 3263) with the look-ups answered from the\n"
          "  --dns records, e.g. --dns \"SRV _sip._udp.sip.test=60 0 0 5060 registrar.test\"\n"
          "                      --dns \"A registrar.test=60 127.0.0.1\"\n"
          "  [--stun ADDRESS:PORT [--turn ADDRESS:PORT --turn-user NAME [--turn-tcp]] [--media ADDRESS:PORT]]\n"
          "  --stun registers from the public address that STUN server sees; --turn holds a TURN relay\n"
          "  (password in TAVRIN_TURN_PASSWORD) for the --media socket, over TCP with --turn-tcp\n");
}

int main(int argc, char **argv) {
  const char *server = NULL, *server_uri = NULL, *aor = NULL, *user = NULL, *password_env = "TAVRIN_PASSWORD", *bind_text = "127.0.0.1:0",
             *snapshot = NULL;
  int tcp = 0;
  long expires = 0, refreshes = -1;
  static const struct option options[] = {
      {"stun", required_argument, NULL, 'N'},       {"turn", required_argument, NULL, 'T'},
      {"turn-user", required_argument, NULL, 'V'},  {"turn-tcp", no_argument, NULL, 'C'},
      {"media", required_argument, NULL, 'm'},
      {"server", required_argument, NULL, 's'},   {"aor", required_argument, NULL, 'a'},
      {"user", required_argument, NULL, 'u'},     {"password-env", required_argument, NULL, 'p'},
      {"tcp", no_argument, NULL, 't'},            {"bind", required_argument, NULL, 'b'},
      {"expires", required_argument, NULL, 'e'},  {"refreshes", required_argument, NULL, 'r'},
      {"server-uri", required_argument, NULL, 'U'}, {"dns", required_argument, NULL, 'd'},
      {"snapshot", required_argument, NULL, 'S'},   {"move-to", required_argument, NULL, 'M'},
      {NULL, 0, NULL, 0}};
  struct app app;
  memset(&app, 0, sizeof app);
  app.nat.media_fd = -1;
  app.nat.turn_fd = -1;
  for (int option; (option = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (option) {
      case 'N': app.nat.stun = optarg; break;
      case 'T': app.nat.turn = optarg; break;
      case 'V': app.nat.turn_user = optarg; break;
      case 'C': app.nat.turn_tcp = 1; break;
      case 'm': app.nat.media = optarg; break;
      case 's': server = optarg; break;
      case 'a': aor = optarg; break;
      case 'u': user = optarg; break;
      case 'p': password_env = optarg; break;
      case 't': tcp = 1; break;
      case 'b': bind_text = optarg; break;
      case 'e': expires = strtol(optarg, NULL, 10); break;
      case 'r': refreshes = strtol(optarg, NULL, 10); break;
      case 'U': server_uri = optarg; break;
      case 'S': snapshot = optarg; break;
      case 'M': app.move.to = optarg; break;
      case 'd':
        if (app.answer_count == MAX_ANSWERS || parse_dns_option(optarg, &app.answers[app.answer_count]) != 0) {
          fprintf(stderr, "--dns %s is not \"TYPE NAME=RECORDS\" (or there are too many)\n", optarg);
          return 2;
        }
        ++app.answer_count;
        break;
      default: usage(); return 2;
    }
  }
  const char *password = getenv(password_env);
  const char *at = aor != NULL ? strchr(aor, '@') : NULL;
  if ((server == NULL) == (server_uri == NULL) || aor == NULL || user == NULL || at == NULL ||
      strncmp(aor, "sip:", 4) != 0) {
    usage();
    return 2;
  }
  if (app.move.to != NULL && (tcp || server == NULL)) {
    fprintf(stderr, "--move-to moves a registration over UDP to a server given by address\n");
    return 2;
  }
  if (password == NULL) {
    fprintf(stderr, "the password goes in the environment variable %s\n", password_env);
    return 2;
  }
  const char *turn_password = getenv("TAVRIN_TURN_PASSWORD");
  if ((app.nat.turn != NULL || app.nat.media != NULL) && app.nat.stun == NULL) {
    fprintf(stderr, "--turn and --media go with --stun\n");
    return 2;
  }
  if (app.nat.turn != NULL && (app.nat.turn_user == NULL || turn_password == NULL || app.nat.media == NULL)) {
    fprintf(stderr, "--turn needs --turn-user, --media and the password in TAVRIN_TURN_PASSWORD\n");
    return 2;
  }

  app.next_transport = 1;
  clock_gettime(CLOCK_MONOTONIC, &app.start);

  struct sockaddr_storage local;
  socklen_t local_len = 0;
  if (parse_address(bind_text, strlen(bind_text), &local, &local_len) != 0) {
    fprintf(stderr, "--bind %s is not an address and a port\n", bind_text);
    return 2;
  }
  app.udp = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (app.udp < 0 || bind(app.udp, (struct sockaddr *)&local, local_len) != 0 ||
      getsockname(app.udp, (struct sockaddr *)&local, &local_len) != 0) {
    perror("udp socket");
    return 1;
  }
  char bound[TAVRIN_ADDRESS_BYTES];
  format_address(&local, bound, sizeof bound);

  uint8_t entropy[32], media_seed[32];
  if (getrandom(entropy, sizeof entropy, 0) != sizeof entropy ||
      getrandom(media_seed, sizeof media_seed, 0) != sizeof media_seed) {
    perror("getrandom");
    return 1;
  }
  static const char user_agent[] = "tavrin_register";
  tavrin_stack_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.event_callback = on_event;
  config.event_user_data = &app;
  config.transport = TAVRIN_TRANSPORT_UDP;
  config.bind_address = bound;
  config.bind_address_len = strlen(bound);
  config.user_agent = user_agent;
  config.user_agent_len = sizeof user_agent - 1;
  config.entropy = entropy;
  config.entropy_len = sizeof entropy;
  config.media_seed = media_seed;
  config.media_seed_len = sizeof media_seed;
  nat_configure(&app, &config, turn_password);
  uint32_t status = tavrin_stack_create(&config, &app.stack);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_create", status);
    return 1;
  }
  if (nat_start(&app) != 0) return 1;
  memset(entropy, 0, sizeof entropy);
  memset(media_seed, 0, sizeof media_seed);

  /* Over TCP to a server given by address, the connection opens first: the
   * Contact names the connection's own end, where the registrar reaches this
   * program over that connection (this program listens for no connection, so
   * the UDP socket's port with transport=tcp would name nothing). A server
   * located by name is connected when the stack asks, and keeps the UDP
   * address in the Contact. */
  uint32_t flow = TAVRIN_TRANSPORT_MAIN;
  char flow_local[TAVRIN_ADDRESS_BYTES];
  if (tcp && server != NULL) {
    struct sockaddr_storage remote;
    socklen_t remote_len = 0;
    if (parse_address(server, strlen(server), &remote, &remote_len) != 0 ||
        (flow = connect_stream(&app, &remote, remote_len, flow_local)) == 0) {
      fprintf(stderr, "cannot connect to %s over TCP\n", server);
      return 1;
    }
  }
  char registrar[256], contact[256];
  snprintf(registrar, sizeof registrar, "sip:%s", at + 1);
  snprintf(contact, sizeof contact, "sip:%s@%s%s", user, flow != TAVRIN_TRANSPORT_MAIN ? flow_local : bound,
           tcp ? ";transport=tcp" : "");
  tavrin_account_config_t account;
  memset(&account, 0, sizeof account);
  account.size = sizeof account;
  account.aor = aor;
  account.aor_len = strlen(aor);
  account.registrar = registrar;
  account.registrar_len = strlen(registrar);
  account.contact = contact;
  account.contact_len = strlen(contact);
  if (server != NULL) {
    account.registrar_address = server;
    account.registrar_address_len = strlen(server);
  } else {
    account.server_uri = server_uri;
    account.server_uri_len = strlen(server_uri);
  }
  account.auth_user = user;
  account.auth_user_len = strlen(user);
  account.auth_password = password;
  account.auth_password_len = strlen(password);
  account.expires_seconds = expires > 0 ? (uint64_t)expires : 0;
  account.stream_protocol = tcp ? TAVRIN_TRANSPORT_TCP : 0;
  account.transport = flow;
  status = tavrin_account_add(app.stack, &account, &app.account);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_account_add", status);
    return 1;
  }
  printf("registering %s at %s over %s from %s\n", aor, server != NULL ? server : server_uri, tcp ? "TCP" : "UDP",
         flow != TAVRIN_TRANSPORT_MAIN ? flow_local : bound);
  if (snapshot != NULL && thaw_snapshot(&app, snapshot) == 0) {
    /* The restored binding is refreshed now, under the Call-ID it had. */
    status = tavrin_account_refresh_binding(app.stack, app.account, now_ms(&app));
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_account_refresh_binding", status);
      return 1;
    }
  } else {
    status = tavrin_account_register(app.stack, app.account, now_ms(&app));
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_account_register", status);
      return 1;
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  /* Registered, refreshed as often as asked, until a signal or a failure. */
  while (!stop_requested && !app.failed) {
    if (refreshes >= 0 && app.registered_count > refreshes) break;
    if (move_tick(&app, server, user, bound) != 0) return 1;
    if (turn(&app) != 0) return 1;
  }
  nat_wait(&app);
  int was_registered = app.registered_count > 0;
  if (snapshot != NULL && was_registered && !app.failed) {
    int kept = freeze_snapshot(&app, snapshot) == 0;
    send_queued(&app);
    tavrin_stack_destroy(app.stack);
    for (size_t i = 0; i < app.connection_count; ++i) close(app.connections[i].fd);
    close(app.udp);
    printf("done: %s\n", kept ? "registered and kept" : "registered, and the binding could not be kept");
    return kept ? 0 : 1;
  }
  if (was_registered && !app.failed) {
    printf("unregistering\n");
    fflush(stdout);
    status = tavrin_account_unregister(app.stack, app.account, now_ms(&app));
    if (status != TAVRIN_STATUS_OK) report("tavrin_account_unregister", status);
    uint64_t give_up = now_ms(&app) + 10000;
    while (status == TAVRIN_STATUS_OK && !app.unregistered && !app.failed && now_ms(&app) < give_up) {
      if (turn(&app) != 0) break;
    }
    send_queued(&app);
  }
  tavrin_stack_destroy(app.stack);
  for (size_t i = 0; i < app.connection_count; ++i) close(app.connections[i].fd);
  close(app.udp);
  printf("done: %s\n", was_registered && app.unregistered ? "registered and unregistered" : "not registered");
  return was_registered && app.unregistered ? 0 : 1;
}
