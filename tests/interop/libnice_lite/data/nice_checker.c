/*
 * nice_checker: one libnice ICE agent, controlling, with regular nomination,
 * that checks a single remote host candidate under the remote credentials
 * given, on 127.0.0.1 only (no UPnP, no TCP, no STUN or TURN server).
 *
 *   nice_checker REMOTE_IP REMOTE_PORT REMOTE_UFRAG REMOTE_PASSWORD TIMEOUT_SECONDS
 *
 * When its component reaches READY it prints "selected LOCAL REMOTE" (the
 * addresses of the selected pair), sends the datagram "hello from libnice"
 * over the pair and exits 0. A failed component prints "failed" and exits 1;
 * the time-out exits 2. Logs go to stderr.
 */
#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GMainLoop *loop;
static NiceAgent *agent;
static guint stream_id;
static const char *remote_ip, *remote_ufrag, *remote_password;
static guint remote_port;
/* Starts as the time-out's result: quit leaves it alone, so 2 remains unless a callback has set
   something else. */
static int exit_code = 2;

/* Serves both the overall time-out and the short delay after success. Returning G_SOURCE_REMOVE
   makes each timer fire once. */
static gboolean quit(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static void received(NiceAgent *a, guint sid, guint component, guint length, gchar *bytes, gpointer data) {
  (void)a; (void)sid; (void)component; (void)data;
  fprintf(stderr, "nice_checker: received %u bytes\n", length);
  (void)bytes;
}

static void gathering_done(NiceAgent *a, guint sid, gpointer data) {
  (void)data;
  /* The credentials come first, since the checks that start with the candidate are signed with
     them. */
  if (!nice_agent_set_remote_credentials(a, sid, remote_ufrag, remote_password)) {
    fprintf(stderr, "nice_checker: remote credentials refused\n");
    exit_code = 1;
    g_main_loop_quit(loop);
    return;
  }
  NiceCandidate *remote = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
  remote->stream_id = sid;
  remote->component_id = 1;
  remote->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  remote->priority = 2130706431;
  g_strlcpy(remote->foundation, "1", NICE_CANDIDATE_MAX_FOUNDATION);
  if (!nice_address_set_from_string(&remote->addr, remote_ip)) {
    fprintf(stderr, "nice_checker: bad remote address %s\n", remote_ip);
    exit_code = 1;
    g_main_loop_quit(loop);
    /* Not in a list yet, so it is freed here by itself; further down the list frees it. */
    nice_candidate_free(remote);
    return;
  }
  nice_address_set_port(&remote->addr, remote_port);
  GSList *list = g_slist_append(NULL, remote);
  const int added = nice_agent_set_remote_candidates(a, sid, 1, list);
  /* The list and its candidate still belong to this function after the call, so both are freed
     here. */
  g_slist_free_full(list, (GDestroyNotify)nice_candidate_free);
  fprintf(stderr, "nice_checker: %d remote candidate(s) added\n", added);
}

static void state_changed(NiceAgent *a, guint sid, guint component, guint state, gpointer data) {
  (void)data;
  fprintf(stderr, "nice_checker: component %u %s\n", component, nice_component_state_to_string(state));
  if (state == NICE_COMPONENT_STATE_READY) {
    NiceCandidate *local = NULL, *remote = NULL;
    if (nice_agent_get_selected_pair(a, sid, component, &local, &remote)) {
      char l[NICE_ADDRESS_STRING_LEN], r[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&local->addr, l);
      nice_address_to_string(&remote->addr, r);
      printf("selected %s:%u %s:%u\n", l, nice_address_get_port(&local->addr), r, nice_address_get_port(&remote->addr));
      /* Into a pipe stdout is fully buffered, so without the flush the reader would get the line
         only at exit. */
      fflush(stdout);
    }
    static const char hello[] = "hello from libnice";
    /* The size leaves out the closing zero byte: 18 bytes go out. */
    nice_agent_send(a, sid, component, sizeof hello - 1, hello);
    exit_code = 0;
    /* The loop runs on for 200 ms, so that the datagram and any answers still due can go out
       before the agent is taken down. */
    g_timeout_add(200, quit, NULL);
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    printf("failed\n");
    fflush(stdout);
    exit_code = 1;
    g_main_loop_quit(loop);
  }
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s REMOTE_IP REMOTE_PORT REMOTE_UFRAG REMOTE_PASSWORD TIMEOUT_SECONDS\n", argv[0]);
    return 64;
  }
  remote_ip = argv[1];
  remote_port = (guint)atoi(argv[2]);
  remote_ufrag = argv[3];
  remote_password = argv[4];
  loop = g_main_loop_new(NULL, FALSE);
  /* The agent, the receive callback and the timers share the loop's context, so the callbacks run
     one after another on this thread and the static variables need no lock. */
  agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                              NICE_AGENT_OPTION_REGULAR_NOMINATION);
  g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, NULL);
  NiceAddress local;
  nice_address_init(&local);
  nice_address_set_from_string(&local, "127.0.0.1");
  /* With an address given, libnice gathers on that one only and does not go through all
     interfaces. */
  nice_agent_add_local_address(agent, &local);
  /* Connected before gathering starts, so that neither signal can be missed. */
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(state_changed), NULL);
  stream_id = nice_agent_add_stream(agent, 1);
  /* The component's sockets are read through this attachment, and the answers to checks arrive
     there as well as data, so it is needed even though received only logs. */
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), received, NULL);
  if (!nice_agent_gather_candidates(agent, stream_id)) {
    fprintf(stderr, "nice_checker: gathering failed\n");
    return 1;
  }
  g_timeout_add_seconds((guint)atoi(argv[5]), quit, NULL);
  g_main_loop_run(loop);
  /* The stream goes before its agent, and the loop last, because the agent uses the loop's
     context. */
  nice_agent_remove_stream(agent, stream_id);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return exit_code;
}
