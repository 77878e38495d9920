/*
 * nice_ice_peer: one libnice ICE agent with one stream of one component,
 * whose host addresses, role, nomination mode, consent freshness and TURN
 * server come from its command line:
 *
 *   nice_ice_peer [--controlling] [--regular] [--consent] [--relay-only]
 *                 [--turn IP PORT USER PASSWORD] [--timeout SECONDS]
 *                 HOST_IP...
 *
 * After gathering it prints its description on stdout:
 *   ufrag U / pwd P / one "a=candidate:..." line per candidate / end
 * and reads the far end's in the same form from stdin. "restart" on stdin
 * restarts the stream (nice_agent_restart_stream) and prints the new
 * description; a far-end description read after it is the restarted one.
 * When the component becomes READY it prints "selected LOCAL REMOTE"; every
 * datagram received over the stream is sent back (an echo). A failed
 * component prints "failed". It ends at the time-out or when stdin closes.
 */
#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives one libnice agent from a single GLib main loop, on which the agent's signals, received
   datagrams, stdin lines and the time-out are dispatched. These variables are the state the
   callbacks share. Local details go out once gathering is done; the far end's arrive line by line
   and collect in the remote_ variables until "end" hands them to the agent. The agent then checks
   the pairs, and state changes are reported on stdout for the controlling process to parse, while
   diagnostics go to stderr. */
static GMainLoop *loop;
static NiceAgent *agent;
static guint stream_id;
static gchar *remote_ufrag, *remote_pwd;
static GSList *remote_candidates;
static gboolean relay_only;

/* One-shot timer callback. Reaching the time-out makes main return 0, just as a closed stdin does. */
static gboolean quit(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

/* Runs after gathering and again after a restart, so it reads the credentials from the agent
   afresh instead of keeping them. */
static void print_description(void) {
  gchar *ufrag = NULL, *pwd = NULL;
  nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
  printf("ufrag %s\npwd %s\n", ufrag, pwd);
  GSList *locals = nice_agent_get_local_candidates(agent, stream_id, 1);
  for (GSList *i = locals; i; i = i->next) {
    NiceCandidate *c = i->data;
    /* The far end must not learn a host address in this mode, or it could try a pair that bypasses
       the relay. */
    if (relay_only && c->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
    gchar *line = nice_agent_generate_local_candidate_sdp(agent, c);
    printf("%s\n", line);
    g_free(line);
  }
  /* The agent returned copies, so both the list and its candidates are freed here. */
  g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
  printf("end\n");
  /* stdout is fully buffered on a pipe; without the flush the reader would keep waiting for "end". */
  fflush(stdout);
  g_free(ufrag);
  g_free(pwd);
}

/* Sees payload alone, since libnice consumes the STUN checks itself. The send result is ignored:
   an echo that can't go out is lost, like any UDP datagram. */
static void received(NiceAgent *a, guint sid, guint component, guint length, gchar *bytes, gpointer data) {
  (void)data;
  nice_agent_send(a, sid, component, length, bytes);
}

static void gathering_done(NiceAgent *a, guint sid, gpointer data) {
  (void)a; (void)sid; (void)data;
  print_description();
}

/* READY can be reached again, for instance after a restart, so several "selected" lines may
   appear; a reader wanting the current pair takes the last. */
static void state_changed(NiceAgent *a, guint sid, guint component, guint state, gpointer data) {
  (void)data;
  fprintf(stderr, "nice_ice_peer: component %u %s\n", component, nice_component_state_to_string(state));
  if (state == NICE_COMPONENT_STATE_READY) {
    NiceCandidate *local = NULL, *remote = NULL;
    if (nice_agent_get_selected_pair(a, sid, component, &local, &remote)) {
      char l[NICE_ADDRESS_STRING_LEN], r[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&local->addr, l);
      nice_address_to_string(&remote->addr, r);
      printf("selected %s:%u %s:%u\n", l, nice_address_get_port(&local->addr), r, nice_address_get_port(&remote->addr));
      fflush(stdout);
    }
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    printf("failed\n");
    fflush(stdout);
  }
}

/* Credentials go in before the candidates whose checks they authenticate. The agent copies the
   candidates, so the list is freed and reset to NULL; a restarted description then starts empty
   rather than appending to freed entries. */
static void apply_remote(void) {
  if (!nice_agent_set_remote_credentials(agent, stream_id, remote_ufrag, remote_pwd))
    fprintf(stderr, "nice_ice_peer: remote credentials refused\n");
  const int added = nice_agent_set_remote_candidates(agent, stream_id, 1, remote_candidates);
  fprintf(stderr, "nice_ice_peer: %d remote candidate(s)\n", added);
  g_slist_free_full(remote_candidates, (GDestroyNotify)nice_candidate_free);
  remote_candidates = NULL;
}

/* Handles one line per dispatch. Credentials and candidates just accumulate, so they must precede
   the "end" that applies them. */
static gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition; (void)data;
  gchar *line = NULL;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (line == NULL) return G_SOURCE_CONTINUE;
  /* Strips the newline, which would otherwise defeat the exact matches on "end" and "restart" and
     become part of the credentials. */
  g_strchomp(line);
  if (g_str_has_prefix(line, "ufrag ")) {
    g_free(remote_ufrag);
    remote_ufrag = g_strdup(line + 6);
  } else if (g_str_has_prefix(line, "pwd ")) {
    g_free(remote_pwd);
    remote_pwd = g_strdup(line + 4);
  } else if (g_str_has_prefix(line, "a=candidate:")) {
    NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, line);
    if (c) remote_candidates = g_slist_append(remote_candidates, c);
    else fprintf(stderr, "nice_ice_peer: candidate not parsed: %s\n", line);
  } else if (strcmp(line, "end") == 0) {
    apply_remote();
  } else if (strcmp(line, "restart") == 0) {
    /* A restart renews the credentials but keeps the gathered candidates, so no gathering signal
       follows and the description is printed from here. */
    if (nice_agent_restart_stream(agent, stream_id)) print_description();
    else fprintf(stderr, "nice_ice_peer: restart refused\n");
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gboolean controlling = FALSE, regular = FALSE, consent = FALSE;
  const char *turn_ip = NULL, *turn_user = NULL, *turn_pass = NULL;
  guint turn_port = 0, timeout = 60;
  int first_host = argc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--controlling") == 0) controlling = TRUE;
    else if (strcmp(argv[i], "--regular") == 0) regular = TRUE;
    else if (strcmp(argv[i], "--consent") == 0) consent = TRUE;
    else if (strcmp(argv[i], "--relay-only") == 0) relay_only = TRUE;
    else if (strcmp(argv[i], "--turn") == 0 && i + 4 < argc) {
      /* The bound i + 4 < argc guarantees these four values exist. A truncated --turn falls
         through to the last branch and is taken for a host address. */
      turn_ip = argv[++i];
      turn_port = (guint)atoi(argv[++i]);
      turn_user = argv[++i];
      turn_pass = argv[++i];
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = (guint)atoi(argv[++i]);
    else { first_host = i; break; }
  }
  if (first_host >= argc) {
    fprintf(stderr, "usage: %s [options] HOST_IP...\n", argv[0]);
    return 64;
  }
  loop = g_main_loop_new(NULL, FALSE);
  NiceAgentOption options = 0;
  if (regular) options |= NICE_AGENT_OPTION_REGULAR_NOMINATION;
  if (consent) options |= NICE_AGENT_OPTION_CONSENT_FRESHNESS;
  agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245, options);
  /* Set before gathering, so that no UPnP mappings or TCP candidates are produced. */
  g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, NULL);
  if (relay_only) g_object_set(agent, "force-relay", TRUE, NULL);
  for (int i = first_host; i < argc; ++i) {
    NiceAddress local;
    nice_address_init(&local);
    if (!nice_address_set_from_string(&local, argv[i])) {
      fprintf(stderr, "nice_ice_peer: bad host address %s\n", argv[i]);
      return 64;
    }
    /* Naming addresses explicitly keeps libnice from gathering on every interface it finds. */
    nice_agent_add_local_address(agent, &local);
  }
  /* Connected before gathering starts, so that its completion can't be missed. */
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(state_changed), NULL);
  stream_id = nice_agent_add_stream(agent, 1);
  /* Needs the stream id, and must precede gathering for a relayed candidate to be allocated. */
  if (turn_ip) nice_agent_set_relay_info(agent, stream_id, 1, turn_ip, turn_port, turn_user, turn_pass, NICE_RELAY_TYPE_TURN_UDP);
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), received, NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  /* Watching for hang-up as well wakes the handler when the controlling process closes the pipe,
     so this process doesn't linger until the time-out. */
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
  if (!nice_agent_gather_candidates(agent, stream_id)) {
    fprintf(stderr, "nice_ice_peer: gathering failed\n");
    return 1;
  }
  g_timeout_add_seconds(timeout, quit, NULL);
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  nice_agent_remove_stream(agent, stream_id);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return 0;
}
