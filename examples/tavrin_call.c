/* tavrin_call: one phone per process that places or answers calls with
 * audio, driving the library through tavrin.h alone.
 *
 *   tavrin_call --answer [--tone 1000] [--listen 127.0.0.1:5080]
 *   tavrin_call --call sip:tavrin@127.0.0.1:5080 --tone 400 --talk-ms 3000
 *   tavrin_call --register --server 127.0.0.1:5060 --domain sip.test --user alice \
 *               --call sip:bob@sip.test --codec opus --srtp sdes --expect 1000
 *   tavrin_call --call sip:bob@127.0.0.1:5080 --srtp dtls --tone 400 --talk-ms 3000
 *   tavrin_call --call sip:bob@127.0.0.1:5080 --transfer sip:carol@127.0.0.1:5090
 *   tavrin_call --conference 3 --conference-record mix.wav --seconds 60 --listen 127.0.0.1:5080
 *
 * (--help lists every option.) The password of --register is read from the
 * environment variable TAVRIN_PASSWORD, never from the command line, where
 * every user of the machine could read it.
 *
 * A walk through one call, as this program makes it:
 *
 * Sockets. The library opens none: the program binds one UDP socket for SIP
 * (--listen) and hands the stack that address as its bind address. For each
 * call it asks the stack for an RTP port pair (tavrin_stack_rtp_port_reserve,
 * from the stack's range, --rtp-ports) and binds two UDP sockets, RTP on the
 * even port and RTCP on the one above; a port another process holds is given
 * back (tavrin_stack_rtp_port_release) and the next pair tried. The call is
 * placed (tavrin_call_place) or answered (tavrin_call_answer_media) with the
 * RTP socket's address as its `media_address`: the stack then writes the
 * session description itself, from its codec order (--codec first) and its
 * SRTP policy (--srtp), answers the far end's later offers and runs the
 * call's media; the program never reads SDP, and writes one only for the
 * consultation of --transfer-to (see Transfers).
 *
 * Look-ups. The library resolves no name. An account with a server address
 * (--server) needs none for its own requests; where the stack still asks
 * ("lookup wanted" for an account, "resolve needed" for a dialog's next hop
 * named by a host), the program answers from its arguments: a numeric host as
 * it is, any other name with --server.
 *
 * The poll loop. One thread, one poll() over the SIP socket and every call's
 * two media sockets (a table of call slots; slot i owns entries 1+2i and
 * 2+2i, so a readable socket leads straight to its call, and an event's call
 * handle finds its slot through a small hash table). Each turn: send what
 * tavrin_stack_poll_transmit hands out, tavrin_stack_poll (events arrive in
 * on_event), send again, send the RTCP goodbyes of ended calls
 * (tavrin_stack_poll_farewell) from their RTCP sockets and close those
 * calls, then wait until a socket is readable, the stack's deadline or the
 * next 20 ms frame. A SIP datagram goes to tavrin_stack_receive_datagram, an
 * RTP or RTCP one to tavrin_media_receive of the socket's call.
 *
 * Capture and playback. The stack runs in application mode: the program is
 * the sound card. When the call's media starts ("media started") it mints a
 * media handle (tavrin_call_media), sets the application rate (8000 Hz, or
 * the rate of the --play file) and reads how the stream is protected
 * (tavrin_media_encryption_at). Every 20 ms, for each call with media, it
 * hands one frame of its tone or file to tavrin_media_capture and sends the
 * RTP packet that comes back, takes one frame from tavrin_media_playback
 * (decoded, concealed or silence) and measures it, and sends whatever
 * tavrin_media_poll_rtcp and tavrin_media_poll_transmit hand out.
 *
 * DTLS-SRTP (--srtp dtls). The stack offers or answers with its certificate's
 * fingerprint and a=setup, and asks for RTCP on the RTP port (a DTLS answer
 * needs it). The handshake runs on the call's RTP socket: its flights and
 * retransmissions come out of tavrin_media_poll_transmit, polled every frame
 * and at once after a datagram the handshake took, and every datagram of the
 * socket goes to tavrin_media_receive as before. Until the keys are installed
 * ("media secured") tavrin_media_capture hands back no packet and nothing is
 * played; the program then reads the settled suite again.
 *
 * ICE (--ice full|lite). The stack writes this end's credentials and
 * candidates into its offers and answers; the connectivity checks, their
 * answers and the keep-alives come out of tavrin_media_poll_transmit with
 * their destinations and leave from the call's RTP socket like the DTLS
 * flights, and the far end's checks arrive through tavrin_media_receive.
 * Once a path is chosen ("media path chosen") RTP goes to its far address.
 *
 * The measure (the tone check). After the first 0.5 s of the call each
 * 20 ms block played is run through a Goertzel filter at every multiple of
 * 50 Hz up to half the rate (one bin of a 20 ms block each) and the energies
 * summed over the call. The strongest bin is the tone heard; `heard`, `own`
 * and `expect` are the shares of the total at the strongest bin, at this
 * end's own tone and at --expect. A call passes when expect >= 0.9 and
 * own < 0.01 (what this end sends does not come back to it).
 *
 * Hold. --hold MS holds each call (tavrin_call_hold: a re-INVITE asking the
 * far end to stop sending, this end sending silence meanwhile) one second
 * after it is confirmed, and resumes it (tavrin_call_resume) MS later. At
 * every "session changed" either end reads tavrin_call_hold_state and prints
 * `hold call=N here=H there=T`; when a hold ends it prints
 * `held call=N ms=D frames=K level=R` (K frames measured), R being the mean energy of the frames played
 * while held against that of the call's other frames (the first 200 ms after
 * each change left out): below 0.01 the audio stopped.
 *
 * Codec change. --change-codec CODECS@MS re-offers each call's audio with
 * CODECS (tavrin_call_change_codecs, a comma-separated list in the order of
 * preference) MS after it is confirmed. When the far end's answer changes the
 * codec ("media changed") it prints `changed call=N codec=NAME/RATE`, and at
 * the call's end `after_change call=N frames=K expect=E`: E is the share of
 * the energy played after the change that lies at --expect (the first 200 ms
 * after the change left out), measured per frame, so that the far end's tone
 * must cross the new codec too.
 *
 * Recording. --record FILE records the first call into FILE
 * (tavrin_media_record_start_with once its media starts): Ogg Opus when the
 * name ends in .opus or .ogg, else WAV, both directions mixed, or one per
 * channel with --record-stereo (this end left). The library writes the file
 * itself, readable by its owner only. The program prints `recording call=N
 * file=F format=wav|opus layout=mixed|stereo`, and when it stops the
 * recording before hanging up (tavrin_media_record_stop), or the call ends,
 * `recorded call=N ms=M`; a recording that stops by itself ("recording
 * stopped", say a full disk) prints its event with `recorded_ms` and the
 * reason, and the call goes on.
 *
 * Transfers. --transfer URI sends a REFER (tavrin_call_transfer) two
 * seconds after a call this end placed is confirmed, asking the far end to
 * call URI instead (a blind transfer): `transferring call=N to=URI`.
 * --transfer-to URI first places a consultation call to URI on the same
 * account (tavrin_call_consult: `consulting call=M for=N target=URI`); its
 * offer is written here, PCMU marked inactive, since this program runs no
 * audio on it. Once the consultation is answered the first call is
 * transferred to its far end with the Replaces of its dialog
 * (tavrin_call_transfer_to: `transferring call=N to=call M`), so that the
 * far end of N calls the far end of M in place of this end. The far end's
 * reports print `event transfer progress call=N status=S` and `event
 * transfer done call=N status=S`; after a success the stack hangs the call
 * up. Either way, a transfer the far end asks of this phone ("transfer
 * requested") is accepted: the call it names is placed on a fresh RTP
 * socket with the stack's media (tavrin_call_accept_transfer), printing
 * `accepting transfer call=N placed=M target=URI attended=A`, and runs and
 * ends as any other call (its result line names the target as peer).
 *
 * Keypad digits. --dtmf DIGITS sends the keys (0-9 * # A-D) on each call one
 * second after it is confirmed (tavrin_call_send_dtmf, 100 ms each) by
 * --dtmf-method N: 1 through the media (RFC 4733 named events, tones when
 * the call agreed none; the default), 2 INFO with application/dtmf-relay, 3
 * INFO with application/dtmf, 4 tones in the audio. Lines printed:
 *   dialling call=N digits=D method=M    the digits were queued
 *   dialled call=N                       methods 1 and 4: the last one is out
 *                                        (tavrin_media_dialling reads 0)
 *   dtmf sent call=N key=K status=S      methods 2 and 3: an INFO's answer
 *   digit call=N key=K source=S held_ms=H   a key the far end sent, S being
 *                                        rtp, info or in_band (a tone heard
 *                                        in the audio); H 0 when unknown
 *
 * Conference. --conference N answers up to N calls (later ones get 486)
 * into one local conference it creates on its stack at the start
 * (tavrin_local_conference_create, N members, this end left out: the
 * library mixes the calls among themselves, each hearing the others and not
 * itself). A call joins once its media starts (tavrin_local_conference_add);
 * from then on the conference, not the program, captures and plays its
 * frames: every 20 ms the program steps it (tavrin_local_conference_tick)
 * and sends each packet tavrin_local_conference_poll_transmit hands out from
 * the RTP socket of the member's call. Datagrams, RTCP and the end of a call
 * go on as for any call. --conference-record FILE records the mix from the
 * start (tavrin_local_conference_record_start; Ogg Opus when the name ends
 * in .opus or .ogg, else WAV). The "local conference changed" events print
 *   conference joined call=N members=M
 *   conference left call=N departure=removed|media_ended|media_changed members=M
 *   conference talkers=T loudest=N
 * --seconds S hangs every call up S seconds after the start (as SIGINT
 * does); at the end one more step lets the ended calls leave, the recording
 * is finished and the conference destroyed:
 *   conference done joined=J left=L members=M recorded_ms=R packets_dropped=D
 *
 * Hang-up. --talk-ms hangs a call up (tavrin_call_hangup: a BYE) that long
 * after it is confirmed; SIGINT or SIGTERM hangs up every call and waits for
 * their ends. The "call ended" event closes the call: its statistics come
 * with "media statistics" (tavrin_media_statistics on the way), its RTCP
 * BYE out of tavrin_stack_poll_farewell, and the program prints one line:
 *
 *   result call=1 peer=sip:bob@sip.test codec=PCMU/8000 encryption=none heard_hz=1000 heard=1.000
 *     own_hz=400 own=0.000 sent=150 received=149 lost=0 jitter_ms=0.4 rtcp_sent=2 rtcp_received=2
 *     ended=local error=none
 *
 * (on one line; expect_hz and expect with --expect), then, at the end,
 * `counters sip_refused=N media_refused=M` (the datagrams that arrived and
 * were refused: SIP the stack could neither take nor answer, media no call
 * took) and `done calls=N passed=P`. The exit status is 0 when every call
 * passed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <tavrin.h>

#define SIP_BYTES 65536
#define FRAME_MS 20
#define SKIP_FRAMES (500 / FRAME_MS) /* the first 0.5 s is not measured */
#define MAX_SAMPLES 960              /* one 20 ms frame at 48000 Hz */
#define MAX_BINS (MAX_SAMPLES / 2 + 1)

/* ---- options ---- */

struct options {
  const char *listen;
  const char *call_uri;
  int answer;
  long calls;
  long parallel;
  long ring_ms;
  int do_register;
  const char *server;
  const char *domain;
  const char *user;
  const char *codec;
  const char *srtp;
  const char *ice; /* --ice: off, full (offered, falling back to none) or lite */
  double tone_hz;
  const char *play;
  const char *save;
  long talk_ms;
  double expect_hz;
  unsigned rtp_min, rtp_max;
  long hold_ms; /* --hold: hold each call this long, 1 s after it is confirmed */
  const char *change_codecs; /* --change-codec: the new codec list, and when */
  long change_ms;
  const char *record; /* --record: the first call's recording file */
  int record_stereo;  /* --record-stereo: one direction per channel */
  const char *transfer_uri; /* --transfer or --transfer-to: where calls this end placed go */
  int transfer_attended;    /* --transfer-to: after a consultation, with Replaces */
  const char *dtmf;  /* --dtmf: keys to send 1 s after a call is confirmed */
  long dtmf_method;  /* --dtmf-method: 1 to 4 */
  long conference;   /* --conference: answer up to N calls into one local conference; 0: none */
  const char *conference_record; /* --conference-record: the mix's recording file */
  long seconds;      /* --seconds: hang every call up this long after the start; 0: never */
};

static struct options opt = {
    .listen = "127.0.0.1:0", .calls = 1, .parallel = 1, .user = "tavrin", .codec = "pcmu", .srtp = "none",
    .ice = "off", .rtp_min = 40000, .rtp_max = 49999, .dtmf_method = 1};

/* ---- one call ---- */

/* What --dtmf plans for a call: when to send, and whether digits sent
 * through the media are still going out. */
struct dtmf_watch {
  uint64_t send_at; /* 0: nothing planned */
  int dialling;
};

/* What --hold plans for a call and what either end measures of a hold: the
 * hold state the last session change left, and the mean energy of the
 * frames played while held against that of the frames played outside it. */
struct hold_watch {
  uint64_t hold_at, resume_at; /* planned; 0: none */
  int held;                    /* held here or there */
  uint64_t held_since;
  uint64_t settle;             /* frames still to pass over after a change */
  double held_energy, call_energy;
  uint64_t held_frames, call_frames;
};

/* What --change-codec plans for a call, and the tone heard after the change:
 * the energy at --expect and the whole energy of the frames played since. */
struct codec_change {
  uint64_t at;   /* planned; 0: none */
  int changed;   /* the far end's answer changed the codec */
  uint64_t settle; /* frames still to pass over after the change */
  double at_expect, total;
  uint64_t frames;
};
struct call;
static void change_report(const struct call *c);
/* What --transfer and --transfer-to plan for a call, and how a call came
 * to be: a consultation placed for another call, or a call placed for a
 * transfer the far end asked for. */
struct transfer_watch {
  uint64_t transfer_at;           /* planned; 0: none */
  struct call *consultation_for;  /* this call consults for that one */
  int placed_for_transfer;
};

struct call {
  int used;
  unsigned number; /* 1, 2, ... in the order the calls began */
  tavrin_handle_t handle;
  tavrin_handle_t media;
  char peer[256];
  uint32_t port; /* the reserved RTP port */
  int rtp, rtcp; /* sockets */
  int rtcp_mux;
  uint64_t answer_at; /* incoming: when to answer; 0 once answered */
  uint64_t hangup_at; /* 0: not planned */
  int confirmed, hung_up, ended;
  uint32_t end_reason;
  char error[96];
  /* media */
  size_t frame; /* samples per frame at the application rate */
  uint32_t rate;
  double phase;
  size_t play_at;
  char codec[32];
  char encryption[48];
  uint64_t frames_played;
  double bins[MAX_BINS];
  size_t bin_count;
  tavrin_stream_stats_t stats;
  uint64_t rtcp_sent, rtcp_received;
  FILE *save;
  uint32_t saved_samples;
  struct hold_watch hold;
  struct codec_change change;
  int recording;        /* --record runs on this call */
  uint64_t recorded_ms; /* what it has written, as last read */
  struct transfer_watch transfer;
  struct dtmf_watch dtmf;
  int conference_call;  /* answered for --conference */
  int in_conference;    /* a member: the conference drives its audio */
};

static struct call *calls;    /* the slots */
static size_t slot_count;     /* how many */
static struct pollfd *fds;    /* fds[0] SIP, then two per slot */
static size_t *free_slots;    /* a stack of free slot numbers */
static size_t *ended_slots;   /* calls ended and not yet closed */
static size_t ended_waiting;
static size_t free_count;
static size_t *by_handle;     /* open addressing: slot + 1, 0 empty */
static size_t hash_size;      /* a power of two, at least twice slot_count */

static tavrin_handle_t stack;
static tavrin_handle_t account;
static int sip_socket = -1;
static char bound[TAVRIN_ADDRESS_BYTES];
static char listen_host[INET_ADDRSTRLEN];
static int registered, unregistered, registration_failed;
static unsigned next_number = 1;
static long placed, ended_count, passed_count, live;
/* What arrived and was refused: SIP datagrams the stack could neither take
 * nor answer, and media datagrams no call took (not RTP of the far end, an
 * RTCP packet refused, SRTP before its keys, or for a call without media). */
static unsigned long long sip_refused, media_refused;
static volatile sig_atomic_t stop_requested;
static struct timespec start;
static int16_t *play_samples;
static size_t play_len;
static uint32_t play_rate;
static long conference_calls; /* answered for --conference and not yet closed */
static void conference_add(struct call *c, uint64_t now);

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

static int bind_udp(const char *host, unsigned port, struct sockaddr_in *out) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &local.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t len = sizeof local;
  if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0 || getsockname(fd, (struct sockaddr *)&local, &len) != 0) {
    close(fd);
    return -1;
  }
  if (out != NULL) *out = local;
  return fd;
}

/* ---- the call table ---- */

static size_t hash_of(tavrin_handle_t handle) {
  uint64_t h = handle * 0x9E3779B97F4A7C15ull;
  return (size_t)(h >> 17) & (hash_size - 1);
}

static struct call *find_call(tavrin_handle_t handle) {
  if (handle == TAVRIN_HANDLE_NONE) return NULL;
  for (size_t i = hash_of(handle);; i = (i + 1) & (hash_size - 1)) {
    if (by_handle[i] == 0) return NULL;
    struct call *c = &calls[by_handle[i] - 1];
    if (c->handle == handle) return c;
  }
}

static void index_call(struct call *c) {
  size_t i = hash_of(c->handle);
  while (by_handle[i] != 0) i = (i + 1) & (hash_size - 1);
  by_handle[i] = (size_t)(c - calls) + 1;
}

/* Removal from a linear-probing table: the entries after the hole that
 * belong before it move up. */
static void unindex_call(struct call *c) {
  size_t slot = (size_t)(c - calls) + 1, i = hash_of(c->handle);
  while (by_handle[i] != slot) {
    if (by_handle[i] == 0) return;
    i = (i + 1) & (hash_size - 1);
  }
  by_handle[i] = 0;
  for (size_t j = (i + 1) & (hash_size - 1); by_handle[j] != 0; j = (j + 1) & (hash_size - 1)) {
    size_t home = hash_of(calls[by_handle[j] - 1].handle);
    /* j's entry may fill the hole at i unless its home lies in (i, j]. */
    int stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      by_handle[i] = by_handle[j];
      by_handle[j] = 0;
      i = j;
    }
  }
}

static int table_create(size_t slots) {
  slot_count = slots;
  for (hash_size = 16; hash_size < slots * 2; hash_size *= 2) {
  }
  calls = calloc(slots, sizeof *calls);
  fds = calloc(1 + 2 * slots, sizeof *fds);
  free_slots = calloc(slots, sizeof *free_slots);
  ended_slots = calloc(slots, sizeof *ended_slots);
  by_handle = calloc(hash_size, sizeof *by_handle);
  if (calls == NULL || fds == NULL || free_slots == NULL || ended_slots == NULL || by_handle == NULL) return -1;
  for (size_t i = 0; i < 1 + 2 * slots; ++i) {
    fds[i].fd = -1;
    fds[i].events = POLLIN;
  }
  for (size_t i = 0; i < slots; ++i) free_slots[free_count++] = slots - 1 - i;
  return 0;
}

/* A free slot with a fresh RTP/RTCP socket pair on a port the stack
 * reserved; NULL when there is no room or no port. */
static struct call *open_call(void) {
  if (free_count == 0) return NULL;
  static uint32_t taken[4096];
  size_t taken_count = 0;
  int rtp = -1, rtcp = -1;
  uint32_t port = 0;
  while (taken_count < sizeof taken / sizeof taken[0]) {
    uint32_t status = tavrin_stack_rtp_port_reserve(stack, &port);
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_stack_rtp_port_reserve", status);
      break;
    }
    rtp = bind_udp(listen_host, port, NULL);
    rtcp = rtp < 0 ? -1 : bind_udp(listen_host, port + 1, NULL);
    if (rtcp >= 0) break;
    if (rtp >= 0) close(rtp);
    rtp = -1;
    taken[taken_count++] = port; /* another process has it: try the next pair */
  }
  for (size_t i = 0; i < taken_count; ++i) tavrin_stack_rtp_port_release(stack, taken[i]);
  if (rtcp < 0) return NULL;
  size_t slot = free_slots[--free_count];
  struct call *c = &calls[slot];
  memset(c, 0, sizeof *c);
  c->used = 1;
  c->number = next_number++;
  c->port = port;
  c->rtp = rtp;
  c->rtcp = rtcp;
  strcpy(c->codec, "none");
  strcpy(c->encryption, "none");
  strcpy(c->error, "none");
  fds[1 + 2 * slot].fd = rtp;
  fds[2 + 2 * slot].fd = rtcp;
  /* With DTLS-SRTP the far end's first flight can arrive before the answer
   * that starts the media: the RTP socket is left unread until then, so the
   * flight waits in it instead of being dropped. */
  fds[1 + 2 * slot].events = strcmp(opt.srtp, "dtls") == 0 ? 0 : POLLIN;
  ++live;
  return c;
}

/* ---- WAV files ---- */

static void put_le(uint8_t *p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(value >> (8 * i));
}

static void wav_header(FILE *f, uint32_t rate, uint32_t samples) {
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  put_le(h + 4, 36 + samples * 2, 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2); /* PCM */
  put_le(h + 22, 1, 2); /* mono */
  put_le(h + 24, rate, 4);
  put_le(h + 28, rate * 2, 4);
  put_le(h + 32, 2, 2);
  put_le(h + 34, 16, 2);
  memcpy(h + 36, "data", 4);
  put_le(h + 40, samples * 2, 4);
  fseek(f, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, f);
  fseek(f, 0, SEEK_END);
}

static uint32_t get_le(const uint8_t *p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

/* Reads a 16-bit PCM mono WAV at 8000, 16000, 24000 or 48000 Hz. */
static int read_wav(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    return -1;
  }
  uint8_t header[12], chunk[8], fmt[16];
  int ok = fread(header, 1, 12, f) == 12 && memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0;
  int have_fmt = 0;
  while (ok && fread(chunk, 1, 8, f) == 8) {
    uint32_t len = get_le(chunk + 4, 4);
    if (memcmp(chunk, "fmt ", 4) == 0 && len >= 16) {
      ok = fread(fmt, 1, 16, f) == 16 && fseek(f, (long)(len - 16 + (len & 1)), SEEK_CUR) == 0;
      have_fmt = 1;
    } else if (memcmp(chunk, "data", 4) == 0 && have_fmt) {
      play_rate = get_le(fmt + 4, 4);
      if (get_le(fmt, 2) != 1 || get_le(fmt + 2, 2) != 1 || get_le(fmt + 14, 2) != 16 ||
          (play_rate != 8000 && play_rate != 16000 && play_rate != 24000 && play_rate != 48000)) {
        break;
      }
      play_len = len / 2;
      play_samples = malloc(play_len * sizeof *play_samples + 1);
      uint8_t *bytes = malloc((size_t)len + 1);
      if (play_samples == NULL || bytes == NULL || fread(bytes, 1, len, f) != len) ok = 0;
      for (size_t i = 0; ok && i < play_len; ++i) play_samples[i] = (int16_t)get_le(bytes + 2 * i, 2);
      free(bytes);
      fclose(f);
      return ok && play_len > 0 ? 0 : -1;
    } else {
      ok = fseek(f, (long)(len + (len & 1)), SEEK_CUR) == 0;
    }
  }
  fclose(f);
  fprintf(stderr, "%s: not a 16-bit PCM mono WAV at 8000, 16000, 24000 or 48000 Hz\n", path);
  return -1;
}

/* ---- the tone check ---- */

/* What a frame played gives the hold and codec-change measures besides its
 * bins: the sum of its squares and its power at --expect's bin. */
struct frame_energy {
  double squares;
  double at_expect;
};

/* Adds one block's energy at every multiple of 50 Hz (a 20 ms block holds a
 * whole number of periods of each, so each is one bin of the block): a
 * Goertzel filter per bin, all bins stepped together sample by sample so
 * that the compiler runs them side by side. */
static struct frame_energy measure(struct call *c, const int16_t *samples, size_t n) {
  static float coefficient[MAX_BINS];
  static size_t coefficient_n;
  size_t bins = n / 2 + 1;
  if (coefficient_n != n) {
    for (size_t k = 0; k < bins; ++k) coefficient[k] = (float)(2.0 * cos(2.0 * M_PI * (double)k / (double)n));
    coefficient_n = n;
  }
  struct frame_energy frame = {0.0, 0.0};
  float s1[MAX_BINS] = {0}, s2[MAX_BINS] = {0};
  for (size_t i = 0; i < n; ++i) {
    float x = (float)samples[i];
    frame.squares += (double)samples[i] * samples[i];
    for (size_t k = 0; k < bins; ++k) {
      float s = x + coefficient[k] * s1[k] - s2[k];
      s2[k] = s1[k];
      s1[k] = s;
    }
  }
  size_t expect_bin = opt.expect_hz > 0 ? (size_t)(opt.expect_hz * (double)n / (double)c->rate + 0.5) : bins;
  c->bin_count = bins;
  for (size_t k = 0; k < bins; ++k) {
    double power = (double)s1[k] * s1[k] + (double)s2[k] * s2[k] - (double)coefficient[k] * s1[k] * s2[k];
    if (power < 0.0) power = 0.0;
    c->bins[k] += power;
    if (k == expect_bin) frame.at_expect = power;
  }
  return frame;
}

/* The share of the call's energy at `hz`'s bin. */
static double share_at(const struct call *c, double hz, double total) {
  if (c->bin_count == 0 || total <= 0.0) return 0.0;
  size_t k = (size_t)(hz / 50.0 + 0.5);
  return k < c->bin_count ? c->bins[k] / total : 0.0;
}

/* ---- the end of a call ---- */

static const char *end_reason_name(uint32_t reason) {
  static const char *const names[] = {"alive",       "local_hangup", "remote_hangup", "refused", "cancelled",
                                      "unreachable", "fork_lost",    "abandoned",     "expired"};
  return reason < sizeof names / sizeof names[0] ? names[reason] : "unknown";
}

static void finish_call(struct call *c) {
  double total = 0.0;
  size_t strongest = 0;
  for (size_t k = 0; k < c->bin_count; ++k) {
    total += c->bins[k];
    if (c->bins[k] > c->bins[strongest]) strongest = k;
  }
  double heard = total > 0.0 ? c->bins[strongest] / total : 0.0;
  double own = opt.tone_hz > 0 ? share_at(c, opt.tone_hz, total) : 0.0;
  double expect = opt.expect_hz > 0 ? share_at(c, opt.expect_hz, total) : 0.0;
  /* The result line is space-separated key=value fields: a status name
   * with spaces in it is printed with underscores. */
  for (char *p = c->error; *p != '\0'; ++p) {
    if (*p == ' ') *p = '_';
  }
  int ended_cleanly = strcmp(c->error, "none") == 0;
  int pass = opt.expect_hz > 0 ? ended_cleanly && expect >= 0.9 && own < 0.01 : ended_cleanly;
  const char *ended = c->end_reason == TAVRIN_CALL_END_REASON_LOCAL_HANGUP || c->hung_up ? "local" : "remote";

  char line[1024];
  int n = snprintf(line, sizeof line, "result call=%u peer=%s codec=%s encryption=%s heard_hz=%zu heard=%.3f",
                   c->number, c->peer[0] ? c->peer : "-", c->codec, c->encryption, strongest * 50, heard);
  if (opt.tone_hz > 0) n += snprintf(line + n, sizeof line - (size_t)n, " own_hz=%g own=%.3f", opt.tone_hz, own);
  if (opt.expect_hz > 0) {
    n += snprintf(line + n, sizeof line - (size_t)n, " expect_hz=%g expect=%.3f", opt.expect_hz, expect);
  }
  snprintf(line + n, sizeof line - (size_t)n,
           " sent=%llu received=%llu lost=%llu jitter_ms=%.1f rtcp_sent=%llu rtcp_received=%llu ended=%s error=%s",
           (unsigned long long)c->stats.packets_sent, (unsigned long long)c->stats.packets_received,
           (unsigned long long)c->stats.packets_lost, (double)c->stats.jitter_us / 1000.0,
           (unsigned long long)c->rtcp_sent, (unsigned long long)c->rtcp_received, ended, c->error);
  printf("%s\n", line);
  change_report(c);
  fflush(stdout);
  ++ended_count;
  passed_count += pass;

  if (c->save != NULL) {
    wav_header(c->save, c->rate, c->saved_samples);
    fclose(c->save);
  }
  if (c->media != TAVRIN_HANDLE_NONE) tavrin_media_release(c->media);
  size_t slot = (size_t)(c - calls);
  close(c->rtp);
  close(c->rtcp);
  fds[1 + 2 * slot].fd = -1;
  fds[2 + 2 * slot].fd = -1;
  if (c->handle != TAVRIN_HANDLE_NONE) unindex_call(c);
  if (c->conference_call) --conference_calls;
  c->used = 0;
  free_slots[free_count++] = slot;
  --live;
}

/* ---- media ---- */

static const char *suite_name(uint32_t suite) {
  static const char *const names[] = {"none",
                                      "AES_CM_128_HMAC_SHA1_80",
                                      "AES_CM_128_HMAC_SHA1_32",
                                      "F8_128_HMAC_SHA1_80",
                                      "AES_256_CM_HMAC_SHA1_80",
                                      "AES_256_CM_HMAC_SHA1_32",
                                      "AEAD_AES_128_GCM",
                                      "AEAD_AES_256_GCM"};
  return suite < sizeof names / sizeof names[0] ? names[suite] : "unknown";
}

static void send_packet(int fd, const tavrin_media_packet_t *packet) {
  struct sockaddr_in to;
  if (packet->len == 0 || parse_address(packet->destination, packet->destination_len, &to) != 0) return;
  sendto(fd, packet->data, packet->len, 0, (struct sockaddr *)&to, sizeof to);
}

static void init_packet(tavrin_media_packet_t *packet, uint8_t *data, char *destination) {
  memset(packet, 0, sizeof *packet);
  packet->size = sizeof *packet;
  packet->data = data;
  packet->capacity = TAVRIN_MEDIA_PACKET_BYTES;
  packet->destination = destination;
  packet->destination_capacity = TAVRIN_ADDRESS_BYTES;
}

/* Sends what the call's media hands out besides RTP and RTCP: ICE and the
 * DTLS handshake's flights, from its RTP socket. */
static void send_media_transmit(struct call *c, uint64_t now) {
  static uint8_t data[TAVRIN_MEDIA_PACKET_BYTES];
  static char destination[TAVRIN_ADDRESS_BYTES];
  for (;;) {
    tavrin_media_packet_t packet;
    init_packet(&packet, data, destination);
    if (tavrin_media_poll_transmit(c->media, now, &packet) != TAVRIN_STATUS_OK || packet.len == 0) break;
    send_packet(c->rtp, &packet);
  }
}

/* How the call's audio stream is protected now: the suite, "none", or
 * "awaiting_keys" while a DTLS-SRTP handshake is under way. */
static void read_encryption(struct call *c, uint32_t *authenticated) {
  tavrin_stream_encryption_t encryption;
  memset(&encryption, 0, sizeof encryption);
  encryption.size = sizeof encryption;
  if (tavrin_media_encryption_at(c->media, 0, &encryption) != TAVRIN_STATUS_OK) return;
  snprintf(c->encryption, sizeof c->encryption, "%s",
           encryption.encrypted       ? suite_name(encryption.suite)
           : encryption.awaiting_keys ? "awaiting_keys"
                                      : "none");
  if (authenticated != NULL) *authenticated = encryption.authenticated;
}

/* ---- recording (--record FILE) ---- */

static int ends_with(const char *text, const char *tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcasecmp(text + n - m, tail) == 0;
}

/* The first call's media has started: the library opens FILE and records. */
static void record_begin(struct call *c) {
  if (opt.record == NULL || c->number != 1 || c->recording) return;
  tavrin_recording_options_t options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  int opus = ends_with(opt.record, ".opus") || ends_with(opt.record, ".ogg");
  options.format = opus ? TAVRIN_RECORDING_FORMAT_OGG_OPUS : TAVRIN_RECORDING_FORMAT_WAV;
  options.layout = opt.record_stereo ? TAVRIN_RECORDING_LAYOUT_STEREO : TAVRIN_RECORDING_LAYOUT_MIXED;
  uint32_t status = tavrin_media_record_start_with(c->media, opt.record, strlen(opt.record), &options);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_media_record_start_with", status);
    return;
  }
  c->recording = 1;
  printf("recording call=%u file=%s format=%s layout=%s\n", c->number, opt.record, opus ? "opus" : "wav",
         opt.record_stereo ? "stereo" : "mixed");
}

/* Once a frame: how much the recording has written (0 once it stopped). */
static void record_frame(struct call *c) {
  if (!c->recording) return;
  uint32_t running = 0;
  uint64_t recorded = 0;
  if (tavrin_media_record_state(c->media, &running, &recorded) == TAVRIN_STATUS_OK && running) {
    c->recorded_ms = recorded;
  }
}

/* The recording is over, however it ended. */
static void record_done(struct call *c) {
  c->recording = 0;
  printf("recorded call=%u ms=%llu\n", c->number, (unsigned long long)c->recorded_ms);
}

/* Before hanging up: the file is finished and closed. */
static void record_end(struct call *c) {
  if (!c->recording) return;
  record_frame(c);
  uint32_t status = tavrin_media_record_stop(c->media);
  if (status != TAVRIN_STATUS_OK) report("tavrin_media_record_stop", status);
  record_done(c);
}

/* The call's media has started: its handle, its rate, what it agreed. */
static void start_media(struct call *c) {
  if (c->media != TAVRIN_HANDLE_NONE) return;
  uint32_t status = tavrin_call_media(stack, c->handle, &c->media);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_call_media", status);
    return;
  }
  uint32_t rate = play_samples != NULL ? play_rate : 8000;
  /* A conference member's frames cross no interface: the conference takes them at the codec's rate. */
  if (!c->conference_call) status = tavrin_media_set_app_rate(c->media, rate);
  if (status != TAVRIN_STATUS_OK) report("tavrin_media_set_app_rate", status);
  tavrin_media_info_t info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (tavrin_media_info(c->media, &info) == TAVRIN_STATUS_OK) {
    const char *name = tavrin_codec_name(info.codec);
    snprintf(c->codec, sizeof c->codec, "%s/%u", name != NULL ? name : "unknown", (unsigned)info.clock_rate);
    c->rtcp_mux = info.rtcp == TAVRIN_RTCP_MUX;
  }
  size_t frame = 0;
  tavrin_media_playback(c->media, NULL, 0, &frame, NULL);
  c->frame = frame <= MAX_SAMPLES ? frame : 0;
  c->rate = rate;
  fds[1 + 2 * (size_t)(c - calls)].events = POLLIN;
  read_encryption(c, NULL);
  printf("media call=%u codec=%s rate=%u frame=%zu encryption=%s rtcp=%s\n", c->number, c->codec, (unsigned)rate,
         c->frame, c->encryption, c->rtcp_mux ? "mux" : "separate");
  if (c->conference_call) {
    conference_add(c, now_ms());
    return;
  }
  record_begin(c);
  if (opt.save != NULL && c->number == 1) {
    c->save = fopen(opt.save, "wb");
    if (c->save == NULL) perror(opt.save);
    else wav_header(c->save, rate, 0);
  }
}

/* One 20 ms frame of one call: capture, playback, RTCP and ICE. */
/* ---- hold and resume (--hold MS) ---- */

/* Frames passed over after a hold state changes: the far end's last packets
 * still in the jitter buffer, or its first after the resume. */
#define HOLD_SETTLE_FRAMES 10

static void hold_tick(struct call *c, uint64_t now) {
  struct hold_watch *h = &c->hold;
  if (h->hold_at != 0 && now >= h->hold_at) {
    h->hold_at = 0;
    h->resume_at = now + (uint64_t)opt.hold_ms;
    printf("holding call=%u\n", c->number);
    uint32_t status = tavrin_call_hold(stack, c->handle, now);
    if (status != TAVRIN_STATUS_OK) report("tavrin_call_hold", status);
  }
  if (h->resume_at != 0 && now >= h->resume_at) {
    h->resume_at = 0;
    printf("resuming call=%u\n", c->number);
    uint32_t status = tavrin_call_resume(stack, c->handle, now);
    if (status != TAVRIN_STATUS_OK) report("tavrin_call_resume", status);
  }
}

/* One frame played: its mean energy goes to the held or the unheld sum. */
static void hold_measure(struct call *c, const struct frame_energy *frame, size_t n) {
  struct hold_watch *h = &c->hold;
  if (h->settle > 0) {
    --h->settle;
    return;
  }
  double energy = frame->squares / (double)n;
  if (h->held) {
    h->held_energy += energy;
    ++h->held_frames;
  } else {
    h->call_energy += energy;
    ++h->call_frames;
  }
}

/* A session change: prints the call's hold state ("hold call=N here=H
 * there=T") and, when a hold ends, how loud it was against the call outside
 * it ("held call=N ms=D frames=K level=R", R the ratio of mean frame energies; below
 * 0.01 the audio stopped). */
static void hold_changed(struct call *c, uint64_t now) {
  struct hold_watch *h = &c->hold;
  uint32_t here = 0, there = 0;
  uint32_t status = tavrin_call_hold_state(stack, c->handle, &here, &there);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_call_hold_state", status);
    return;
  }
  printf("hold call=%u here=%u there=%u\n", c->number, (unsigned)here, (unsigned)there);
  int held = here != 0 || there != 0;
  if (held == h->held) return;
  h->settle = HOLD_SETTLE_FRAMES;
  if (held) {
    h->held_since = now;
    h->held_energy = 0.0;
    h->held_frames = 0;
  } else {
    double inside = h->held_frames > 0 ? h->held_energy / (double)h->held_frames : 0.0;
    double outside = h->call_frames > 0 ? h->call_energy / (double)h->call_frames : 0.0;
    printf("held call=%u ms=%llu frames=%llu level=%.4f\n", c->number, (unsigned long long)(now - h->held_since),
           (unsigned long long)h->held_frames, outside > 0.0 ? inside / outside : 0.0);
  }
  h->held = held;
}

/* ---- codec change (--change-codec CODECS@MS) ---- */

static void change_tick(struct call *c, uint64_t now) {
  struct codec_change *k = &c->change;
  if (k->at == 0 || now < k->at) return;
  k->at = 0;
  printf("changing call=%u codecs=%s\n", c->number, opt.change_codecs);
  uint32_t status = tavrin_call_change_codecs(stack, c->handle, opt.change_codecs, strlen(opt.change_codecs), now);
  if (status != TAVRIN_STATUS_OK) report("tavrin_call_change_codecs", status);
}

/* "media changed": the call's codec as it is now; a new one starts the
 * measure after the change. */
static void codec_changed(struct call *c) {
  if (c->media == TAVRIN_HANDLE_NONE) return;
  tavrin_media_info_t info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (tavrin_media_info(c->media, &info) != TAVRIN_STATUS_OK) return;
  const char *name = tavrin_codec_name(info.codec);
  char codec[sizeof c->codec];
  snprintf(codec, sizeof codec, "%s/%u", name != NULL ? name : "unknown", (unsigned)info.clock_rate);
  if (strcmp(codec, c->codec) == 0) return;
  memcpy(c->codec, codec, sizeof codec);
  printf("changed call=%u codec=%s\n", c->number, c->codec);
  c->change.changed = 1;
  c->change.settle = HOLD_SETTLE_FRAMES;
}

/* One frame played after the change: its power at --expect's bin against
 * the frame's whole energy (n/2 times the sum of squares, so that a pure
 * tone at the bin gives 1). */
static void change_measure(struct call *c, const struct frame_energy *frame, size_t n) {
  struct codec_change *k = &c->change;
  if (!k->changed || opt.expect_hz <= 0 || n == 0) return;
  if (k->settle > 0) {
    --k->settle;
    return;
  }
  k->at_expect += frame->at_expect;
  k->total += frame->squares * (double)n / 2.0;
  ++k->frames;
}

static void change_report(const struct call *c) {
  const struct codec_change *k = &c->change;
  if (opt.change_codecs == NULL) return;
  printf("after_change call=%u frames=%llu expect=%.3f\n", c->number, (unsigned long long)k->frames,
         k->total > 0.0 ? k->at_expect / k->total : 0.0);
}

/* ---- transfers (--transfer, --transfer-to, and those the far end asks for) ---- */

#define TRANSFER_AFTER_MS 2000

static int numeric_host(const char *uri, char *out, size_t capacity);

/* Without --server a call this end places for a transfer goes straight to
 * the host of its target when that is numeric (the account's own requests
 * go to the first call's peer, or to this phone itself). */
static void transfer_destination(tavrin_call_config_t *config, const char *target, char *out, size_t capacity) {
  if (opt.server != NULL || !numeric_host(target, out, capacity)) return;
  config->destination = out;
  config->destination_len = strlen(out);
}

/* A call is confirmed: a consultation transfers the call it consults for
 * to its far end; a call this end placed with --call plans its transfer. */
static void transfer_confirmed(struct call *c, uint64_t now) {
  struct call *first = c->transfer.consultation_for;
  if (first != NULL) {
    if (!first->used || first->ended) return;
    printf("transferring call=%u to=call %u\n", first->number, c->number);
    uint32_t status = tavrin_call_transfer_to(stack, first->handle, c->handle, now);
    if (status != TAVRIN_STATUS_OK) report("tavrin_call_transfer_to", status);
    return;
  }
  if (opt.transfer_uri != NULL && !c->transfer.placed_for_transfer) c->transfer.transfer_at = now + TRANSFER_AFTER_MS;
}

/* The consultation of --transfer-to: a call of its own, whose offer (PCMU,
 * inactive: no audio runs on it) names the slot's RTP port. */
static void consult(struct call *first, uint64_t now) {
  struct call *c = open_call();
  if (c == NULL) {
    fprintf(stderr, "no room for the consultation of call %u\n", first->number);
    return;
  }
  char sdp[512];
  int len = snprintf(sdp, sizeof sdp,
                     "v=0\r\no=- %u 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %u RTP/AVP 0\r\n"
                     "a=rtpmap:0 PCMU/8000\r\na=inactive\r\n",
                     (unsigned)c->port, listen_host, listen_host, (unsigned)c->port);
  snprintf(c->peer, sizeof c->peer, "%s", opt.transfer_uri);
  c->transfer.consultation_for = first;
  tavrin_call_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.target = opt.transfer_uri;
  config.target_len = strlen(opt.transfer_uri);
  config.sdp = (const uint8_t *)sdp;
  config.sdp_len = (size_t)len;
  char destination[TAVRIN_ADDRESS_BYTES];
  transfer_destination(&config, opt.transfer_uri, destination, sizeof destination);
  uint32_t status = tavrin_call_consult(stack, first->handle, &config, &c->handle, now);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_call_consult", status);
    snprintf(c->error, sizeof c->error, "consult_%s", tavrin_status_name(status));
    c->handle = TAVRIN_HANDLE_NONE;
    finish_call(c);
    return;
  }
  index_call(c);
  printf("consulting call=%u for=%u target=%s\n", c->number, first->number, opt.transfer_uri);
}

static void transfer_tick(struct call *c, uint64_t now) {
  if (c->transfer.transfer_at == 0 || now < c->transfer.transfer_at) return;
  c->transfer.transfer_at = 0;
  if (opt.transfer_attended) {
    consult(c, now);
    return;
  }
  printf("transferring call=%u to=%s\n", c->number, opt.transfer_uri);
  uint32_t status = tavrin_call_transfer(stack, c->handle, opt.transfer_uri, strlen(opt.transfer_uri), now);
  if (status != TAVRIN_STATUS_OK) report("tavrin_call_transfer", status);
}

/* The far end asks this end to call someone: the REFER is taken and the
 * call it names placed on a fresh RTP socket with the stack's media. */
static void transfer_requested(const tavrin_event_t *event, struct call *c) {
  const tavrin_transfer_event_t *t = &event->payload.transfer;
  printf("event %s call=%u target=%.*s attended=%u\n", tavrin_event_kind_name(event->kind), c != NULL ? c->number : 0,
         (int)t->target_len, t->target, (unsigned)t->attended);
  struct call *n = c != NULL && !stop_requested ? open_call() : NULL;
  if (n == NULL) {
    uint32_t status = tavrin_call_reject_transfer(stack, event->call, 603, now_ms());
    if (status != TAVRIN_STATUS_OK) report("tavrin_call_reject_transfer", status);
    return;
  }
  char media_address[TAVRIN_ADDRESS_BYTES];
  snprintf(media_address, sizeof media_address, "%s:%u", listen_host, (unsigned)n->port);
  snprintf(n->peer, sizeof n->peer, "%.*s", (int)t->target_len, t->target);
  n->transfer.placed_for_transfer = 1;
  tavrin_call_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.media_address = media_address;
  config.media_address_len = strlen(media_address);
  char destination[TAVRIN_ADDRESS_BYTES];
  transfer_destination(&config, n->peer, destination, sizeof destination);
  uint32_t status = tavrin_call_accept_transfer(stack, event->call, &config, &n->handle, now_ms());
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_call_accept_transfer", status);
    /* The far end still waits for an answer to its REFER. */
    uint32_t refused = tavrin_call_reject_transfer(stack, event->call, 603, now_ms());
    if (refused != TAVRIN_STATUS_OK) report("tavrin_call_reject_transfer", refused);
    snprintf(n->error, sizeof n->error, "accept_transfer_%s", tavrin_status_name(status));
    n->handle = TAVRIN_HANDLE_NONE;
    finish_call(n);
    return;
  }
  index_call(n);
  printf("accepting transfer call=%u placed=%u target=%s attended=%u media=%s\n", c->number, n->number, n->peer,
         (unsigned)t->attended, media_address);
}

/* ---- keypad digits (--dtmf DIGITS, --dtmf-method N) ---- */

static void dtmf_tick(struct call *c, uint64_t now) {
  struct dtmf_watch *d = &c->dtmf;
  if (d->send_at != 0 && now >= d->send_at) {
    d->send_at = 0;
    uint32_t status = tavrin_call_send_dtmf(stack, c->handle, opt.dtmf, strlen(opt.dtmf), (uint32_t)opt.dtmf_method,
                                            0, now);
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_call_send_dtmf", status);
      return;
    }
    printf("dialling call=%u digits=%s method=%ld\n", c->number, opt.dtmf, opt.dtmf_method);
    d->dialling = opt.dtmf_method == 1 || opt.dtmf_method == 4;
  }
  if (d->dialling && c->media != TAVRIN_HANDLE_NONE) {
    uint32_t dialling = 1;
    if (tavrin_media_dialling(c->media, &dialling, NULL) == TAVRIN_STATUS_OK && dialling == 0) {
      d->dialling = 0;
      printf("dialled call=%u\n", c->number);
    }
  }
}

/* A key the far end sent (kinds 26 and 48), or the answer to one of this
 * end's INFO digits (kind 27). */
static void dtmf_event(const struct call *c, const tavrin_event_t *event) {
  unsigned number = c != NULL ? c->number : 0;
  if (event->kind == TAVRIN_EVENT_KIND_DTMF_SENT) {
    printf("dtmf sent call=%u key=%c status=%u\n", number, (char)event->payload.call.digit,
           (unsigned)event->payload.call.status_code);
    return;
  }
  const tavrin_media_event_t *m = &event->payload.media;
  const char *source = m->source == TAVRIN_DIGIT_SOURCE_RTP    ? "rtp"
                       : m->source == TAVRIN_DIGIT_SOURCE_INFO ? "info"
                                                               : "in_band";
  printf("digit call=%u key=%c source=%s held_ms=%llu\n", number, (char)m->digit, source,
         (unsigned long long)m->held_ms);
}

/* ---- the local conference (--conference N, --conference-record FILE) ---- */

static uint64_t poll_stack(void);
static tavrin_handle_t conference = TAVRIN_HANDLE_NONE;
static unsigned long conference_joined, conference_left;
static int conference_recording;
/* The members, with their call numbers: a member leaves at the tick after
 * its call ended, when the call's slot may already be closed. An entry goes
 * when its member leaves for good (not to be added back after a codec
 * change), so N entries and a few more suffice. */
struct conference_member {
  tavrin_handle_t call;
  unsigned number;
};
static struct conference_member *conference_members;
static size_t conference_member_count, conference_member_capacity;

/* The conference of --conference N on this stack: N members, this end left
 * out, so the library mixes the calls among themselves; and the recording
 * of its mix when asked. */
static int conference_open(void) {
  if (opt.conference == 0) return 0;
  conference_member_capacity = 2 * (size_t)opt.conference + 16;
  conference_members = calloc(conference_member_capacity, sizeof *conference_members);
  if (conference_members == NULL) return -1;
  tavrin_local_conference_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.max_members = (uint32_t)opt.conference;
  config.local = TAVRIN_TOGGLE_OFF;
  uint32_t status = tavrin_local_conference_create(stack, &config, &conference);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_local_conference_create", status);
    return -1;
  }
  tavrin_local_conference_info_t info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (tavrin_local_conference_info(conference, &info) == TAVRIN_STATUS_OK) {
    printf("conference capacity=%u rate=%u frame=%u\n", (unsigned)info.capacity, (unsigned)info.sample_rate,
           (unsigned)info.frame_samples);
  }
  if (opt.conference_record == NULL) return 0;
  tavrin_recording_options_t options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  int opus = ends_with(opt.conference_record, ".opus") || ends_with(opt.conference_record, ".ogg");
  options.format = opus ? TAVRIN_RECORDING_FORMAT_OGG_OPUS : TAVRIN_RECORDING_FORMAT_WAV;
  options.layout = TAVRIN_RECORDING_LAYOUT_MIXED;
  status = tavrin_local_conference_record_start(conference, opt.conference_record, strlen(opt.conference_record),
                                                &options);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_local_conference_record_start", status);
    return -1;
  }
  conference_recording = 1;
  printf("conference recording file=%s format=%s\n", opt.conference_record, opus ? "opus" : "wav");
  return 0;
}

/* Whether another incoming call may be answered into the conference. */
static int conference_has_room(void) { return opt.conference == 0 || conference_calls < opt.conference; }

/* A call answered for the conference has its media: it becomes a member. A
 * call the conference refuses is hung up. */
static void conference_add(struct call *c, uint64_t now) {
  uint32_t status = tavrin_local_conference_add(conference, c->handle);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_local_conference_add", status);
    snprintf(c->error, sizeof c->error, "conference_%s", tavrin_status_name(status));
    c->hung_up = 1;
    status = tavrin_call_hangup(stack, c->handle, now);
    if (status != TAVRIN_STATUS_OK) report("tavrin_call_hangup", status);
    return;
  }
  c->in_conference = 1;
  if (conference_member_count < conference_member_capacity) {
    conference_members[conference_member_count++] = (struct conference_member){c->handle, c->number};
  }
}

static unsigned conference_member_number(tavrin_handle_t call) {
  for (size_t i = 0; i < conference_member_count; ++i) {
    if (conference_members[i].call == call) return conference_members[i].number;
  }
  return 0;
}

static void conference_forget(tavrin_handle_t call) {
  for (size_t i = 0; i < conference_member_count; ++i) {
    if (conference_members[i].call != call) continue;
    conference_members[i] = conference_members[--conference_member_count];
    return;
  }
}

static const char *departure_name(uint32_t departure) {
  static const char *const names[] = {"none", "removed", "media_ended", "media_changed"};
  return departure < sizeof names / sizeof names[0] ? names[departure] : "unknown";
}

/* "local conference changed": one line per member joining or leaving, the
 * talkers, a recording that stopped by itself. */
static void conference_event(const tavrin_local_conference_event_t *e) {
  unsigned number = conference_member_number(e->member);
  switch (e->change) {
    case TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED:
      ++conference_joined;
      printf("conference joined call=%u members=%u\n", number, (unsigned)e->members);
      break;
    case TAVRIN_LOCAL_CONFERENCE_CHANGE_LEFT:
      ++conference_left;
      printf("conference left call=%u departure=%s members=%u\n", number, departure_name(e->departure),
             (unsigned)e->members);
      if (e->departure != TAVRIN_DEPARTURE_MEDIA_CHANGED) conference_forget(e->member);
      break;
    case TAVRIN_LOCAL_CONFERENCE_CHANGE_TALKERS_CHANGED:
      printf("conference talkers=%u loudest=%u\n", (unsigned)e->talkers, conference_member_number(e->loudest));
      break;
    case TAVRIN_LOCAL_CONFERENCE_CHANGE_RECORDING_STOPPED:
      conference_recording = 0;
      printf("conference recording stopped\n");
      break;
    default:
      printf("conference change=%u\n", (unsigned)e->change);
      break;
  }
}

/* One 20 ms step of the mix, then the members' packets, each sent from its
 * call's RTP socket. */
static void conference_tick(uint64_t now) {
  static int16_t speaker[MAX_SAMPLES];
  static uint8_t data[TAVRIN_MEDIA_PACKET_BYTES];
  static char destination[TAVRIN_ADDRESS_BYTES];
  if (conference == TAVRIN_HANDLE_NONE) return;
  uint32_t status = tavrin_local_conference_tick(conference, now, NULL, 0, speaker, MAX_SAMPLES, NULL);
  if (status != TAVRIN_STATUS_OK) report("tavrin_local_conference_tick", status);
  for (;;) {
    tavrin_media_packet_t packet;
    init_packet(&packet, data, destination);
    tavrin_handle_t member = TAVRIN_HANDLE_NONE;
    status = tavrin_local_conference_poll_transmit(conference, &member, &packet);
    if (status == TAVRIN_STATUS_BUFFER_TOO_SMALL) {
      report("tavrin_local_conference_poll_transmit", status); /* that packet is lost; the next one waits */
      continue;
    }
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_local_conference_poll_transmit", status);
      break;
    }
    if (packet.len == 0) break;
    struct call *c = find_call(member);
    if (c != NULL && !c->ended) send_packet(c->rtp, &packet);
  }
}

/* At the end: one more step lets the members whose calls ended leave, the
 * poll reports it, the recording is finished and the conference destroyed. */
static void conference_close(void) {
  if (conference == TAVRIN_HANDLE_NONE) return;
  conference_tick(now_ms());
  poll_stack();
  tavrin_local_conference_info_t info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  uint32_t status = tavrin_local_conference_info(conference, &info);
  if (status != TAVRIN_STATUS_OK) report("tavrin_local_conference_info", status);
  if (conference_recording) {
    status = tavrin_local_conference_record_stop(conference);
    if (status != TAVRIN_STATUS_OK) report("tavrin_local_conference_record_stop", status);
  }
  status = tavrin_local_conference_destroy(conference);
  if (status != TAVRIN_STATUS_OK) report("tavrin_local_conference_destroy", status);
  conference = TAVRIN_HANDLE_NONE;
  printf("conference done joined=%lu left=%lu members=%u recorded_ms=%llu packets_dropped=%llu\n",
         conference_joined, conference_left, (unsigned)info.members, (unsigned long long)info.recorded_ms,
         (unsigned long long)info.packets_dropped);
  free(conference_members);
  conference_members = NULL;
}

static uint8_t frame_data[TAVRIN_MEDIA_PACKET_BYTES];
static char frame_destination[TAVRIN_ADDRESS_BYTES];

/* One frame of the call's audio: the tone or file in, the RTP packet out,
 * one frame played and measured. */
static void run_audio(struct call *c, uint64_t now, size_t n) {
  uint8_t *data = frame_data;
  char *destination = frame_destination;
  int16_t samples[MAX_SAMPLES];
  tavrin_media_packet_t packet;
  for (size_t i = 0; i < n; ++i) {
    if (play_samples != NULL) {
      samples[i] = play_samples[c->play_at];
      c->play_at = (c->play_at + 1) % play_len;
    } else if (opt.tone_hz > 0) {
      samples[i] = (int16_t)(10362.0 * sin(c->phase)); /* -10 dBFS */
      c->phase += 2.0 * M_PI * opt.tone_hz / (double)c->rate;
      if (c->phase > 2.0 * M_PI) c->phase -= 2.0 * M_PI;
    } else {
      samples[i] = 0;
    }
  }
  init_packet(&packet, data, destination);
  uint32_t status = tavrin_media_capture(c->media, now, samples, n, &packet);
  if (status == TAVRIN_STATUS_OK) send_packet(c->rtp, &packet);
  else if (status != TAVRIN_STATUS_WRONG_STATE) report("tavrin_media_capture", status);

  status = tavrin_media_playback(c->media, samples, MAX_SAMPLES, NULL, NULL);
  if (status == TAVRIN_STATUS_OK) {
    if (++c->frames_played > SKIP_FRAMES) {
      struct frame_energy frame = measure(c, samples, n);
      hold_measure(c, &frame, n);
      change_measure(c, &frame, n);
    }
    if (c->save != NULL) {
      uint8_t bytes[2 * MAX_SAMPLES];
      for (size_t i = 0; i < n; ++i) put_le(bytes + 2 * i, (uint16_t)samples[i], 2);
      fwrite(bytes, 2, n, c->save);
      c->saved_samples += (uint32_t)n;
    }
  }
}

static void run_frame(struct call *c, uint64_t now) {
  uint8_t *data = frame_data;
  char *destination = frame_destination;
  size_t n = c->frame;
  if (n == 0) return;
  if (c->in_conference) ++c->frames_played; /* the conference captures and plays its frames */
  else run_audio(c, now, n);
  tavrin_media_packet_t packet;
  for (;;) {
    init_packet(&packet, data, destination);
    if (tavrin_media_poll_rtcp(c->media, now, &packet) != TAVRIN_STATUS_OK || packet.len == 0) break;
    send_packet(c->rtcp_mux ? c->rtp : c->rtcp, &packet);
    ++c->rtcp_sent;
  }
  send_media_transmit(c, now);
  record_frame(c);
  if (c->frames_played % 50 == 0) {
    tavrin_stream_stats_t stats;
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    if (tavrin_media_statistics(c->media, now, &stats) == TAVRIN_STATUS_OK) c->stats = stats;
  }
}

/* ---- events ---- */

static void on_event(const tavrin_event_t *event, void *user_data) {
  (void)user_data;
  struct call *c = find_call(event->call);
  const tavrin_call_event_t *call = &event->payload.call;
  const char *kind = tavrin_event_kind_name(event->kind);
  char head[64] = "";
  if (c != NULL) snprintf(head, sizeof head, " call=%u", c->number);
  switch (event->kind) {
    case TAVRIN_EVENT_KIND_REGISTRATION_CHANGED: {
      const tavrin_registration_event_t *r = &event->payload.registration;
      printf("event %s state=%u status=%u\n", kind, (unsigned)r->state, (unsigned)r->status_code);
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
    case TAVRIN_EVENT_KIND_INCOMING_CALL: {
      printf("event %s from=%.*s to=%.*s\n", kind, (int)call->from_uri_len, (const char *)call->from_uri,
             (int)call->to_uri_len, (const char *)call->to_uri);
      struct call *in = opt.answer && !stop_requested && conference_has_room() ? open_call() : NULL;
      if (in == NULL) {
        uint32_t status = tavrin_call_reject(stack, event->call, 486, now_ms());
        if (status != TAVRIN_STATUS_OK) report("tavrin_call_reject", status);
        break;
      }
      in->handle = event->call;
      index_call(in);
      if (opt.conference > 0) {
        in->conference_call = 1;
        ++conference_calls;
      }
      snprintf(in->peer, sizeof in->peer, "%.*s", (int)call->from_uri_len, (const char *)call->from_uri);
      uint32_t status = tavrin_call_ring(stack, in->handle, NULL, 0, now_ms());
      if (status != TAVRIN_STATUS_OK) report("tavrin_call_ring", status);
      in->answer_at = now_ms() + (uint64_t)opt.ring_ms;
      if (in->answer_at == 0) in->answer_at = 1;
      printf("ringing call=%u\n", in->number);
      break;
    }
    case TAVRIN_EVENT_KIND_CALL_PROGRESS:
      printf("event %s%s status=%u\n", kind, head, (unsigned)call->status_code);
      break;
    case TAVRIN_EVENT_KIND_CALL_CONFIRMED:
      printf("event %s%s\n", kind, head);
      if (c != NULL) {
        c->confirmed = 1;
        if (opt.talk_ms > 0) c->hangup_at = now_ms() + (uint64_t)opt.talk_ms;
        if (opt.hold_ms > 0) c->hold.hold_at = now_ms() + 1000;
        if (opt.change_codecs != NULL) c->change.at = now_ms() + (uint64_t)opt.change_ms + 1;
        transfer_confirmed(c, now_ms());
        if (opt.dtmf != NULL) c->dtmf.send_at = now_ms() + 1000;
      }
      break;
    case TAVRIN_EVENT_KIND_TRANSFER_REQUESTED:
      transfer_requested(event, c);
      break;
    case TAVRIN_EVENT_KIND_TRANSFER_PROGRESS:
    case TAVRIN_EVENT_KIND_TRANSFER_DONE:
      printf("event %s%s status=%u\n", kind, head, (unsigned)event->payload.transfer.status_code);
      break;
    case TAVRIN_EVENT_KIND_DIGIT_RECEIVED:
    case TAVRIN_EVENT_KIND_IN_BAND_DIGIT:
    case TAVRIN_EVENT_KIND_DTMF_SENT:
      dtmf_event(c, event);
      break;
    case TAVRIN_EVENT_KIND_SESSION_CHANGED:
      printf("event %s%s\n", kind, head);
      if (c != NULL) hold_changed(c, now_ms());
      break;
    case TAVRIN_EVENT_KIND_MEDIA_STARTED:
    case TAVRIN_EVENT_KIND_MEDIA_CHANGED: {
      const tavrin_media_event_t *m = &event->payload.media;
      const char *codec = tavrin_codec_name(m->codec);
      printf("event %s%s codec=%s key_exchange=%u suite=%s\n", kind, head, codec ? codec : "none",
             (unsigned)m->key_exchange, suite_name(m->suite));
      if (c != NULL) start_media(c);
      if (c != NULL && event->kind == TAVRIN_EVENT_KIND_MEDIA_CHANGED) codec_changed(c);
      break;
    }
    case TAVRIN_EVENT_KIND_MEDIA_SECURED: {
      uint32_t authenticated = 0;
      if (c != NULL && c->media != TAVRIN_HANDLE_NONE) read_encryption(c, &authenticated);
      printf("event %s%s encryption=%s authenticated=%u\n", kind, head, c != NULL ? c->encryption : "none",
             (unsigned)authenticated);
      break;
    }
    case TAVRIN_EVENT_KIND_MEDIA_STATISTICS:
      printf("event %s%s\n", kind, head);
      if (c != NULL && event->payload.media.statistics != NULL) {
        c->stats = *event->payload.media.statistics;
      }
      break;
    case TAVRIN_EVENT_KIND_RECORDING_STOPPED: {
      /* The reason is one field: its spaces printed as underscores. */
      const tavrin_media_event_t *m = &event->payload.media;
      char reason[160];
      snprintf(reason, sizeof reason, "%.*s", (int)m->reason_len, m->reason != NULL ? m->reason : "");
      for (char *p = reason; *p != '\0'; ++p) {
        if (*p == ' ') *p = '_';
      }
      printf("event %s%s recorded_ms=%llu reason=%s\n", kind, head, (unsigned long long)m->recorded_ms, reason);
      if (c != NULL && c->recording) {
        c->recorded_ms = m->recorded_ms;
        record_done(c);
      }
      break;
    }
    case TAVRIN_EVENT_KIND_CALL_ENDED:
      printf("event %s%s reason=%s status=%u\n", kind, head, end_reason_name(call->end_reason),
             (unsigned)call->status_code);
      /* The stack finished the recording with the call. */
      if (c != NULL && c->recording) record_done(c);
      if (c != NULL && !c->ended) {
        c->ended = 1;
        ended_slots[ended_waiting++] = (size_t)(c - calls);
        c->end_reason = call->end_reason;
        if (call->end_reason != TAVRIN_CALL_END_REASON_LOCAL_HANGUP &&
            call->end_reason != TAVRIN_CALL_END_REASON_REMOTE_HANGUP) {
          snprintf(c->error, sizeof c->error, "%s_%u", end_reason_name(call->end_reason), (unsigned)call->status_code);
        }
      }
      break;
    case TAVRIN_EVENT_KIND_LOOKUP_WANTED: {
      /* A name the account's server is known by: --server answers it. */
      const tavrin_locate_event_t *l = &event->payload.locate;
      printf("event %s name=%.*s record=%u\n", kind, (int)l->name_len, l->name, (unsigned)l->record);
      char records[128] = "";
      uint32_t answer = 2; /* no such records */
      struct sockaddr_in server;
      if (opt.server != NULL && parse_address(opt.server, strlen(opt.server), &server) == 0) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
        if (l->record == TAVRIN_DNS_RECORD_TYPE_A) {
          snprintf(records, sizeof records, "60 %s", host);
          answer = 1;
        } else if (l->record == TAVRIN_DNS_RECORD_TYPE_SRV) {
          snprintf(records, sizeof records, "60 0 0 %u %s", (unsigned)ntohs(server.sin_port), host);
          answer = 1;
        }
      }
      uint32_t status = tavrin_account_looked_up(stack, event->account, l->name, l->name_len, l->record, answer,
                                                 records, strlen(records), now_ms());
      if (status != TAVRIN_STATUS_OK) report("tavrin_account_looked_up", status);
      break;
    }
    case TAVRIN_EVENT_KIND_RESOLVE_NEEDED: {
      /* A dialog's next hop named by a host: a numeric one as it is, any
       * other with --server. */
      const tavrin_resolve_event_t *r = &event->payload.resolve;
      printf("event %s host=%.*s port=%u\n", kind, (int)r->host_len, r->host, (unsigned)r->port);
      char address[TAVRIN_ADDRESS_BYTES];
      char host[INET_ADDRSTRLEN] = "";
      struct in_addr numeric;
      snprintf(host, sizeof host, "%.*s", (int)r->host_len, r->host);
      if (r->host_len < sizeof host && inet_pton(AF_INET, host, &numeric) == 1) {
        snprintf(address, sizeof address, "%s:%u", host, r->port != 0 ? (unsigned)r->port : 5060u);
      } else if (opt.server != NULL) {
        snprintf(address, sizeof address, "%s", opt.server);
      } else {
        break;
      }
      uint32_t status = tavrin_stack_resolved(stack, r->dialog, address, strlen(address), 0);
      if (status != TAVRIN_STATUS_OK) report("tavrin_stack_resolved", status);
      break;
    }
    case TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED:
      conference_event(&event->payload.local_conference);
      break;
    case TAVRIN_EVENT_KIND_SESSION_CHANGE_FAILED: /* with the far end's status, 0 for none */
      printf("event %s%s status=%u\n", kind, head, (unsigned)call->status_code);
      break;
    default:
      printf("event %s%s\n", kind != NULL ? kind : "unnamed", head);
      break;
  }
  fflush(stdout);
}

/* ---- the stack ---- */

/* The host:port of a URI with a numeric host ("sip:bob@127.0.0.1:5080" gives
 * "127.0.0.1:5080", port 5060 when none is written); 0 when its host is a
 * name. */
static int numeric_host(const char *uri, char *out, size_t capacity) {
  const char *host = strchr(uri, '@');
  host = host != NULL ? host + 1 : uri + (strncmp(uri, "sip:", 4) == 0 ? 4 : 0);
  size_t host_len = strcspn(host, ";>?");
  char text[TAVRIN_ADDRESS_BYTES];
  if (host_len + 6 >= sizeof text) return 0;
  snprintf(text, sizeof text, "%.*s%s", (int)host_len, host, memchr(host, ':', host_len) ? "" : ":5060");
  struct sockaddr_in numeric;
  if (parse_address(text, strlen(text), &numeric) != 0) return 0;
  snprintf(out, capacity, "%s", text);
  return 1;
}

static uint8_t sip_buffer[SIP_BYTES];

static void send_queued(void) {
  char destination[TAVRIN_ADDRESS_BYTES];
  for (;;) {
    tavrin_transmit_t transmit;
    memset(&transmit, 0, sizeof transmit);
    transmit.size = sizeof transmit;
    transmit.data = sip_buffer;
    transmit.capacity = sizeof sip_buffer;
    transmit.destination = destination;
    transmit.destination_capacity = sizeof destination;
    uint32_t status = tavrin_stack_poll_transmit(stack, &transmit);
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_stack_poll_transmit", status);
      return;
    }
    if (transmit.len == 0) return;
    struct sockaddr_in to;
    if (parse_address(destination, transmit.destination_len, &to) == 0) {
      sendto(sip_socket, sip_buffer, transmit.len, 0, (struct sockaddr *)&to, sizeof to);
    }
  }
}

/* Sends the RTCP goodbyes of ended calls from their RTCP sockets, then
 * closes every call that ended. */
static void send_farewells_and_close(void) {
  static uint8_t data[TAVRIN_MEDIA_PACKET_BYTES];
  static char destination[TAVRIN_ADDRESS_BYTES];
  for (;;) {
    tavrin_media_packet_t packet;
    init_packet(&packet, data, destination);
    tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
    uint32_t status = tavrin_stack_poll_farewell(stack, &handle, &packet);
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_stack_poll_farewell", status);
      break;
    }
    if (packet.len == 0) break;
    struct call *c = find_call(handle);
    if (c != NULL) send_packet(c->rtcp_mux ? c->rtp : c->rtcp, &packet);
  }
}

static uint64_t poll_stack(void) {
  send_queued();
  tavrin_poll_result_t result;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  uint32_t status = tavrin_stack_poll(stack, now_ms(), &result);
  if (status != TAVRIN_STATUS_OK) report("tavrin_stack_poll", status);
  send_queued();
  send_farewells_and_close();
  return result.has_deadline ? result.next_poll_in_ms : UINT64_MAX;
}

static void read_sip(uint64_t now) {
  for (int i = 0; i < 64; ++i) {
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sip_socket, sip_buffer, sizeof sip_buffer, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n <= 0) return;
    char from_text[TAVRIN_ADDRESS_BYTES];
    format_address(&from, from_text, sizeof from_text);
    uint32_t status = tavrin_stack_receive_datagram(stack, TAVRIN_TRANSPORT_MAIN, sip_buffer, (size_t)n, from_text,
                                                    strlen(from_text), NULL, 0, now);
    if (status == TAVRIN_STATUS_INVALID_ARGUMENT) {
      ++sip_refused; /* malformed: counted, nothing else to do */
    } else if (status != TAVRIN_STATUS_OK) {
      report("tavrin_stack_receive_datagram", status);
    }
  }
}

static void read_media(struct call *c, int fd, uint64_t now) {
  uint8_t data[8192];
  for (int i = 0; i < 16; ++i) {
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, data, sizeof data, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n <= 0) return;
    if (c->media == TAVRIN_HANDLE_NONE || c->ended) {
      ++media_refused;
      continue;
    }
    char from_text[TAVRIN_ADDRESS_BYTES];
    format_address(&from, from_text, sizeof from_text);
    uint32_t outcome = 0;
    /* Whatever the bytes hold, the call takes or refuses them itself. */
    uint32_t status = tavrin_media_receive(c->media, data, (size_t)n, from_text, strlen(from_text), now, &outcome);
    if (status == TAVRIN_STATUS_OK && (outcome == 3 || outcome == 4)) ++c->rtcp_received;
    if (status != TAVRIN_STATUS_OK || outcome == 2 || outcome == 5 || outcome == 7) ++media_refused;
    if (status == TAVRIN_STATUS_OK && outcome == 6) send_media_transmit(c, now);
  }
}

static int open_stack(void) {
  struct sockaddr_in local;
  if (parse_address(opt.listen, strlen(opt.listen), &local) != 0) {
    fprintf(stderr, "--listen %s: not an IPv4 address and port\n", opt.listen);
    return -1;
  }
  inet_ntop(AF_INET, &local.sin_addr, listen_host, sizeof listen_host);
  sip_socket = bind_udp(listen_host, ntohs(local.sin_port), &local);
  if (sip_socket < 0) {
    perror("SIP socket");
    return -1;
  }
  format_address(&local, bound, sizeof bound);
  fds[0].fd = sip_socket;

  uint8_t entropy[32], media_seed[32];
  if (getrandom(entropy, sizeof entropy, 0) != sizeof entropy ||
      getrandom(media_seed, sizeof media_seed, 0) != sizeof media_seed) {
    perror("getrandom");
    return -1;
  }
  /* The stack's codec order: --codec first, then the others. */
  static const char *const codec_names[] = {"PCMU", "PCMA", "opus"};
  char codecs[64];
  size_t len = 0;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < 3; ++i) {
      int chosen = strcasecmp(codec_names[i], opt.codec) == 0;
      if (chosen == (pass == 0)) len += (size_t)snprintf(codecs + len, sizeof codecs - len, "%s%s", len ? "," : "", codec_names[i]);
    }
  }
  static const char user_agent[] = "tavrin_call";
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
  config.codecs = codecs;
  config.codecs_len = len;
  config.audio = TAVRIN_AUDIO_APPLICATION;
  config.srtp = strcmp(opt.srtp, "sdes") == 0            ? TAVRIN_SRTP_REQUIRED
                : strcmp(opt.srtp, "sdes-optional") == 0 ? TAVRIN_SRTP_BEST_EFFORT
                : strcmp(opt.srtp, "dtls") == 0          ? TAVRIN_SRTP_DTLS_REQUIRED
                                                         : TAVRIN_SRTP_NOT_OFFERED;
  /* A DTLS-SRTP answer must multiplex RTCP on the RTP port. */
  if (strcmp(opt.srtp, "dtls") == 0) config.offer_rtcp_mux = TAVRIN_TOGGLE_ON;
  /* Full ICE is offered and dropped for a far end that runs none; lite only
   * answers the far end's checks. */
  config.ice = strcmp(opt.ice, "full") == 0   ? TAVRIN_ICE_OFFERED
               : strcmp(opt.ice, "lite") == 0 ? TAVRIN_ICE_LITE
                                              : TAVRIN_ICE_OFF;
  config.rtp_port_min = opt.rtp_min;
  config.rtp_port_max = opt.rtp_max;
  /* Room for the calls at a time, and for the transactions of calls that
   * ended within the last 32 s (an answered INVITE's and a BYE's each), which
   * the stack keeps to absorb retransmissions: 64 per call place carries
   * calls of 1 s at full load. */
  config.max_dialogs = 2 * (uint32_t)slot_count + 64;
  config.max_server_transactions = 64 * (uint32_t)slot_count + 256;
  uint32_t status = tavrin_stack_create(&config, &stack);
  memset(entropy, 0, sizeof entropy);
  memset(media_seed, 0, sizeof media_seed);
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_stack_create", status);
    return -1;
  }
  printf("listening %s\n", bound);
  /* A stack takes 10 INVITEs from one address at once and then one every
   * 2 s; a phone answering many calls at a time (a load test) takes as many
   * at once as it answers, and one per millisecond after. */
  if (opt.answer && opt.parallel > 10) {
    status = tavrin_stack_invite_limit(stack, 1, (uint32_t)opt.parallel);
    if (status != TAVRIN_STATUS_OK) report("tavrin_stack_invite_limit", status);
  }

  /* The account: registered at --server, or the listen address itself. */
  const char *password = getenv("TAVRIN_PASSWORD");
  char aor[256], registrar[256], contact[256];
  snprintf(contact, sizeof contact, "sip:%s@%s", opt.user, bound);
  if (opt.do_register) snprintf(aor, sizeof aor, "sip:%s@%s", opt.user, opt.domain);
  else snprintf(aor, sizeof aor, "%s", contact);
  snprintf(registrar, sizeof registrar, "sip:%s", opt.domain != NULL ? opt.domain : "");
  tavrin_account_config_t a;
  memset(&a, 0, sizeof a);
  a.size = sizeof a;
  a.aor = aor;
  a.aor_len = strlen(aor);
  a.contact = contact;
  a.contact_len = strlen(contact);
  if (opt.do_register) {
    a.registrar = registrar;
    a.registrar_len = strlen(registrar);
  }
  /* Where the account's requests go: --server; without one, the host of a
   * --call URI with a numeric host, else this phone's own address (a phone
   * that only answers places no request of its own). */
  char proxy[TAVRIN_ADDRESS_BYTES];
  if (opt.server != NULL) snprintf(proxy, sizeof proxy, "%s", opt.server);
  else if (opt.call_uri == NULL || !numeric_host(opt.call_uri, proxy, sizeof proxy))
    snprintf(proxy, sizeof proxy, "%s", bound);
  a.registrar_address = proxy;
  a.registrar_address_len = strlen(proxy);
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
  if (opt.do_register) {
    printf("registering %s at %s\n", aor, opt.server);
    status = tavrin_account_register(stack, account, now_ms());
    if (status != TAVRIN_STATUS_OK) {
      report("tavrin_account_register", status);
      return -1;
    }
  }
  fflush(stdout);
  return 0;
}

/* Places one call of --calls. */
static void place_call(void) {
  struct call *c = open_call();
  if (c == NULL) return;
  char media_address[TAVRIN_ADDRESS_BYTES];
  snprintf(media_address, sizeof media_address, "%s:%u", listen_host, (unsigned)c->port);
  snprintf(c->peer, sizeof c->peer, "%s", opt.call_uri);
  tavrin_call_config_t config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.target = opt.call_uri;
  config.target_len = strlen(opt.call_uri);
  config.media_address = media_address;
  config.media_address_len = strlen(media_address);
  uint32_t status = tavrin_call_place(stack, account, &config, &c->handle, now_ms());
  ++placed;
  if (status != TAVRIN_STATUS_OK) {
    report("tavrin_call_place", status);
    snprintf(c->error, sizeof c->error, "place_%s", tavrin_status_name(status));
    c->handle = TAVRIN_HANDLE_NONE;
    finish_call(c);
    return;
  }
  index_call(c);
  printf("calling call=%u %s media=%s\n", c->number, opt.call_uri, media_address);
  fflush(stdout);
}

/* ---- the loop ---- */

/* What is due on the 20 ms clock: answers, hang-ups, frames. */
static void tick(uint64_t now) {
  for (size_t i = 0; i < slot_count; ++i) {
    struct call *c = &calls[i];
    if (!c->used || c->ended) continue;
    if (c->answer_at != 0 && now >= c->answer_at) {
      char media_address[TAVRIN_ADDRESS_BYTES];
      snprintf(media_address, sizeof media_address, "%s:%u", listen_host, (unsigned)c->port);
      c->answer_at = 0;
      uint32_t status = tavrin_call_answer_media(stack, c->handle, media_address, strlen(media_address), now);
      if (status != TAVRIN_STATUS_OK) {
        report("tavrin_call_answer_media", status);
        snprintf(c->error, sizeof c->error, "answer_%s", tavrin_status_name(status));
        tavrin_call_hangup(stack, c->handle, now);
      } else {
        printf("answering call=%u media=%s\n", c->number, media_address);
      }
    }
    if ((c->hangup_at != 0 && now >= c->hangup_at) || (stop_requested && !c->hung_up)) {
      c->hangup_at = 0;
      c->hung_up = 1;
      if (c->media != TAVRIN_HANDLE_NONE) record_end(c);
      printf("hanging up call=%u\n", c->number);
      uint32_t status = tavrin_call_hangup(stack, c->handle, now);
      if (status != TAVRIN_STATUS_OK) report("tavrin_call_hangup", status);
    }
    if (c->confirmed && !c->hung_up) {
      hold_tick(c, now);
      change_tick(c, now);
      transfer_tick(c, now);
      dtmf_tick(c, now);
    }
    if (c->media != TAVRIN_HANDLE_NONE) run_frame(c, now);
  }
  conference_tick(now);
  fflush(stdout);
}

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static void usage(void) {
  fprintf(stderr,
          "usage: tavrin_call (--call URI | --answer) [options]\n"
          "  --listen IP:PORT      the SIP socket (default 127.0.0.1:0)\n"
          "  --call URI            place a call to URI; --answer rings and answers every call\n"
          "  --ring-ms MS          ring this long before answering (default 0)\n"
          "  --calls N             calls to place, or to answer before exiting (0: until SIGINT)\n"
          "  --parallel M          calls at a time (default 1)\n"
          "  --register            register at --server as --user of --domain (password in TAVRIN_PASSWORD)\n"
          "  --server IP:PORT      the registrar and outbound proxy\n"
          "  --domain DOMAIN --user USER\n"
          "  --codec pcmu|pcma|opus  preferred codec; --srtp none|sdes|sdes-optional|dtls\n"
          "  --ice off|full|lite   ICE for the calls' media (default off)\n"
          "  --tone HZ | --play FILE.wav   what to send; --save FILE.wav writes what is played\n"
          "  --talk-ms MS          hang up MS after the call is confirmed (0: wait for the far end)\n"
          "  --expect HZ           exit 0 only if every call heard HZ\n"
          "  --rtp-ports MIN-MAX   the stack's RTP port range (default 40000-49999)\n"
          "  --hold MS             hold each call 1 s after it is confirmed, for MS, then resume\n"
          "  --change-codec CODECS@MS  re-offer each call with CODECS (e.g. opus) MS after it is confirmed\n"
          "  --record FILE         record the first call into FILE (.opus/.ogg: Ogg Opus, else WAV)\n"
          "  --record-stereo       record this end left and the far end right, not mixed\n"
          "  --transfer URI        2 s after a placed call is confirmed, transfer it to URI (blind)\n"
          "  --transfer-to URI     2 s after, consult URI, then transfer the call to it (attended)\n"
          "  --dtmf DIGITS         send the keys 1 s after each call is confirmed\n"
          "  --dtmf-method N       1 media (default), 2 INFO dtmf-relay, 3 INFO dtmf, 4 tones in the audio\n"
          "  --conference N        answer up to N calls and mix them in one local conference\n"
          "  --conference-record FILE  record the conference's mix into FILE (.opus/.ogg: Ogg Opus, else WAV)\n"
          "  --seconds S           hang every call up S seconds after the start, then exit\n");
}

static int parse_options(int argc, char **argv) {
  static const struct option options[] = {
      {"listen", required_argument, NULL, 'l'},  {"call", required_argument, NULL, 'c'},
      {"answer", no_argument, NULL, 'a'},        {"ring-ms", required_argument, NULL, 'r'},
      {"calls", required_argument, NULL, 'n'},   {"parallel", required_argument, NULL, 'p'},
      {"register", no_argument, NULL, 'R'},      {"server", required_argument, NULL, 's'},
      {"domain", required_argument, NULL, 'd'},  {"user", required_argument, NULL, 'u'},
      {"codec", required_argument, NULL, 'C'},   {"srtp", required_argument, NULL, 'S'},
      {"tone", required_argument, NULL, 't'},    {"play", required_argument, NULL, 'P'},
      {"save", required_argument, NULL, 'w'},    {"talk-ms", required_argument, NULL, 'T'},
      {"expect", required_argument, NULL, 'e'},  {"rtp-ports", required_argument, NULL, 'x'},
      {"help", no_argument, NULL, 'h'},          {"hold", required_argument, NULL, 'H'},
      {"change-codec", required_argument, NULL, 'K'},
      {"record", required_argument, NULL, 'W'},  {"record-stereo", no_argument, NULL, 'Y'},
      {"transfer", required_argument, NULL, 'X'}, {"transfer-to", required_argument, NULL, 'Z'},
      {"dtmf", required_argument, NULL, 'D'},    {"dtmf-method", required_argument, NULL, 'M'},
      {"conference", required_argument, NULL, 'F'}, {"conference-record", required_argument, NULL, 'G'},
      {"seconds", required_argument, NULL, 'E'}, {"ice", required_argument, NULL, 'I'},
      {NULL, 0, NULL, 0}};
  for (int o; (o = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (o) {
      case 'l': opt.listen = optarg; break;
      case 'c': opt.call_uri = optarg; break;
      case 'a': opt.answer = 1; break;
      case 'r': opt.ring_ms = strtol(optarg, NULL, 10); break;
      case 'n': opt.calls = strtol(optarg, NULL, 10); break;
      case 'p': opt.parallel = strtol(optarg, NULL, 10); break;
      case 'R': opt.do_register = 1; break;
      case 's': opt.server = optarg; break;
      case 'd': opt.domain = optarg; break;
      case 'u': opt.user = optarg; break;
      case 'C': opt.codec = optarg; break;
      case 'S': opt.srtp = optarg; break;
      case 't': opt.tone_hz = strtod(optarg, NULL); break;
      case 'P': opt.play = optarg; break;
      case 'w': opt.save = optarg; break;
      case 'T': opt.talk_ms = strtol(optarg, NULL, 10); break;
      case 'e': opt.expect_hz = strtod(optarg, NULL); break;
      case 'H': opt.hold_ms = strtol(optarg, NULL, 10); break;
      case 'K': {
        char *at = strrchr(optarg, '@');
        if (at == NULL || at == optarg) return -1;
        *at = '\0';
        opt.change_codecs = optarg;
        opt.change_ms = strtol(at + 1, NULL, 10);
        if (opt.change_ms < 0) return -1;
        break;
      }
      case 'W': opt.record = optarg; break;
      case 'Y': opt.record_stereo = 1; break;
      case 'X':
      case 'Z':
        if (opt.transfer_uri != NULL) return -1; /* one of the two, once */
        opt.transfer_uri = optarg;
        opt.transfer_attended = o == 'Z';
        break;
      case 'D': opt.dtmf = optarg; break;
      case 'M': opt.dtmf_method = strtol(optarg, NULL, 10); break;
      case 'F': opt.conference = strtol(optarg, NULL, 10); break;
      case 'G': opt.conference_record = optarg; break;
      case 'E': opt.seconds = strtol(optarg, NULL, 10); break;
      case 'I': opt.ice = optarg; break;
      case 'x':
        if (sscanf(optarg, "%u-%u", &opt.rtp_min, &opt.rtp_max) != 2) return -1;
        break;
      default: return -1;
    }
  }
  /* A conference answers its calls and runs until --seconds or a signal. */
  if (opt.conference < 0 || opt.conference > 1024 || opt.seconds < 0) return -1;
  if (opt.conference_record != NULL && opt.conference == 0) return -1;
  if (opt.conference > 0) {
    if (opt.call_uri != NULL) return -1;
    opt.answer = 1;
    opt.calls = 0;
  }
  if ((opt.call_uri == NULL) == (opt.answer == 0) || optind != argc) return -1;
  if (opt.calls < 0 || opt.parallel < 1 || opt.ring_ms < 0 || opt.talk_ms < 0 || opt.tone_hz < 0) return -1;
  if (opt.hold_ms < 0) return -1;
  if (opt.transfer_uri != NULL && opt.call_uri == NULL) return -1;
  if (opt.dtmf_method < 1 || opt.dtmf_method > 4 || (opt.dtmf != NULL && opt.dtmf[0] == '\0')) return -1;
  if (opt.call_uri != NULL && opt.calls == 0) return -1;
  if (opt.do_register && (opt.server == NULL || opt.domain == NULL)) return -1;
  if (strcasecmp(opt.codec, "pcmu") != 0 && strcasecmp(opt.codec, "pcma") != 0 && strcasecmp(opt.codec, "opus") != 0)
    return -1;
  if (strcmp(opt.srtp, "none") != 0 && strcmp(opt.srtp, "sdes") != 0 && strcmp(opt.srtp, "sdes-optional") != 0 &&
      strcmp(opt.srtp, "dtls") != 0)
    return -1;
  if (strcmp(opt.ice, "off") != 0 && strcmp(opt.ice, "full") != 0 && strcmp(opt.ice, "lite") != 0) return -1;
  return 0;
}

int main(int argc, char **argv) {
  if (parse_options(argc, argv) != 0) {
    usage();
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (opt.play != NULL && read_wav(opt.play) != 0) return 2;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  signal(SIGPIPE, SIG_IGN);

  /* Room for the calls at a time, each with a second for its consultation
   * or a transfer it is asked for, and some that are still ending. */
  size_t slots = 2 * (size_t)opt.parallel + (opt.answer ? 16 : 0) + (size_t)opt.conference;
  if (table_create(slots) != 0 || open_stack() != 0 || conference_open() != 0) return 1;

  uint64_t give_up_registering = now_ms() + 10000;
  uint64_t next_frame = now_ms() + FRAME_MS;
  uint64_t stop_at = 0;
  for (;;) {
    uint64_t now = now_ms();
    if (opt.seconds > 0 && !stop_requested && now >= (uint64_t)opt.seconds * 1000) {
      printf("stopping after %ld s\n", opt.seconds);
      stop_requested = 1;
    }
    if (now >= next_frame) {
      tick(now);
      next_frame += FRAME_MS;
      if (next_frame + 5 * FRAME_MS < now) next_frame = now + FRAME_MS; /* fell far behind: start afresh */
    }
    int ready = !opt.do_register || registered;
    if (opt.do_register && !registered && (registration_failed || now >= give_up_registering)) {
      fprintf(stderr, "the account did not register\n");
      break;
    }
    if (opt.call_uri != NULL && ready && !stop_requested) {
      while (placed < opt.calls && live < opt.parallel && free_count > 0) place_call();
    }
    uint64_t due = poll_stack();
    /* Calls that ended this turn, their goodbyes sent: their results. */
    while (ended_waiting > 0) finish_call(&calls[ended_slots[--ended_waiting]]);
    int finished = opt.call_uri != NULL ? placed >= opt.calls && live == 0
                                        : opt.calls > 0 && ended_count >= opt.calls;
    if (stop_requested) {
      if (stop_at == 0) stop_at = now + 5000;
      if (live == 0 || now >= stop_at) break;
    }
    if (finished) break;
    now = now_ms();
    uint64_t wait = next_frame > now ? next_frame - now : 0;
    if (due < wait) wait = due;
    int count = poll(fds, 1 + 2 * slot_count, (int)wait);
    if (count <= 0) continue;
    now = now_ms();
    if (fds[0].revents & POLLIN) read_sip(now);
    for (size_t i = 0; i < slot_count; ++i) {
      if (fds[1 + 2 * i].revents & POLLIN) read_media(&calls[i], fds[1 + 2 * i].fd, now);
      if (fds[2 + 2 * i].revents & POLLIN) read_media(&calls[i], fds[2 + 2 * i].fd, now);
    }
  }

  /* Unregister, then send what is left. */
  if (registered) {
    uint32_t status = tavrin_account_unregister(stack, account, now_ms());
    if (status != TAVRIN_STATUS_OK) report("tavrin_account_unregister", status);
    uint64_t give_up = now_ms() + 5000;
    while (!unregistered && now_ms() < give_up) {
      uint64_t due = poll_stack();
      struct pollfd one = {.fd = sip_socket, .events = POLLIN};
      if (poll(&one, 1, (int)(due < 100 ? due : 100)) > 0) read_sip(now_ms());
    }
  }
  send_queued();
  while (ended_waiting > 0) finish_call(&calls[ended_slots[--ended_waiting]]);
  conference_close();
  for (size_t i = 0; i < slot_count; ++i) {
    if (calls[i].used) finish_call(&calls[i]);
  }
  tavrin_stack_destroy(stack);
  close(sip_socket);
  printf("counters sip_refused=%llu media_refused=%llu\n", sip_refused, media_refused);
  printf("done calls=%ld passed=%ld\n", ended_count, passed_count);
  return ended_count > 0 && passed_count == ended_count && !registration_failed ? 0 : 1;
}
