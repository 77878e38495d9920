// tavrin_stack_network_test: a network test starts. The probe socket is
// mapped for the test unless the application keeps it mapped itself or a
// running test already mapped it, the account's server is sent an OPTIONS,
// and the test joins the stack's list for the polls to advance.
#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/frame.hpp"
#include "ffi/handles.hpp"
#include "ffi/network_test.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/stack_nat_access.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

// The probe socket's side of the start: whether the test maps it now. A
// socket the prober already tracks (the application's) is tested as it is;
// one a running test mapped stays that test's, shared.
Read<bool> map_probe_socket(StackState& state, NetworkTest& test, const SocketAddress& socket, util::Instant now) {
  TAVRIN_TRY_READ(block, stun_block(state));
  test.probe_socket = socket;
  test.tested_socket = socket;
  for (const NetworkTest& running : state.poll.network_tests) {
    if (running.probe_socket == socket && running.probe_socket_mapped) {
      test.probe_socket_mapped = true;
      return false;
    }
  }
  const bool signalling = (*block)->signalling_transport(socket).has_value();
  if (!signalling && (*block)->status(socket).mapping != 3) return false;
  TAVRIN_TRY(nat_outcome((*block)->map(socket, now)));
  test.probe_socket_mapped = true;
  return true;
}

Outcome start_network_test(StackCall& call, const NetworkTestRequest& request, uint32_t& out_test) {
  StackState& state = call.state;
  std::optional<uint32_t> account;
  if (request.account != TAVRIN_HANDLE_NONE) {
    auto id = state.accounts.resolve(request.account);
    if (!id) return std::unexpected(handle_error_status(id.error()));
    account = *id;
  }
  NetworkTest test;
  if (request.echo_call != TAVRIN_HANDLE_NONE) {
    auto id = state.calls.resolve(request.echo_call);
    if (!id) return std::unexpected(handle_error_status(id.error()));
    test.echo_state = 1;
    test.echo_call_id = *id;
  }
  test.account = request.account;
  test.echo_call = request.echo_call;
  test.echo_length = request.echo;
  test.deadline = call.now.saturating_add(request.timeout);

  bool mapped_now = false;
  if (request.probe_socket) {
    TAVRIN_TRY_READ(mapped, map_probe_socket(state, test, *request.probe_socket, call.now));
    mapped_now = *mapped;
  } else if (state.nat && state.nat->status(state.main_local).mapping != 3) {
    test.tested_socket = state.main_local;
  }
  if (account) {
    auto agent = stack_user_agent(state);
    std::expected<ua::ProbeId, ua::AgentError> probe =
        agent ? (*agent)->probe_server(*account, call.now) : std::expected<ua::ProbeId, ua::AgentError>{};
    if (!agent || !probe) {
      if (mapped_now) state.nat->unmap(*request.probe_socket, call.now);
      if (!agent) return std::unexpected(agent.error());
      return std::unexpected(agent_error_status(probe.error()));
    }
    test.probe_sent = true;
    test.probe = *probe;
  }
  test.number = state.poll.next_network_test++;
  out_test = test.number;
  state.poll.network_tests.push_back(std::move(test));
  return {};
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_network_test(tavrin_handle_t stack,
                                                            const tavrin_network_test_config_t* config,
                                                            uint64_t now_ms, uint32_t* out_test) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> ffi::Outcome {
    if (out_test == nullptr) return ffi::invalid_argument("out_test is null");
    TAVRIN_TRY_READ(request, ffi::check_network_test_config(config));
    uint32_t number = 0;
    TAVRIN_TRY(ffi::stack_frame({stack, now_ms}, [&](ffi::StackCall& call) {
      return ffi::start_network_test(call, *request, number);
    }));
    *out_test = number;
    return {};
  });
}
