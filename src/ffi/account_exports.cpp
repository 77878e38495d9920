// The account family: tavrin_account_add builds an account from a checked
// configuration and mints its handle; the registration controls (register,
// unregister, read the state, remove, retarget, set the access token, move to
// another transport and Contact), the binding's snapshot, push echo and
// readiness, and the pinned certificate check are thin frames around one
// operation of the user agent each.
#include <string>

#include "core/auth/credentials.hpp"
#include "core/endpoint/endpoint.hpp"
#include "engine/engine.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/config_account.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/dns_answer.hpp"
#include "ffi/error_status.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/versioned.hpp"
#include "ffi/stack_nat_access.hpp"
#include "ffi/stack_transports.hpp"
#include "tavrin.h"
#include "ua/agent_errors.hpp"
#include "ua/documents/presence.hpp"
#include "ua/stir/stir_signing.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// The Account the agent keeps, from settings every check passed.
Read<ua::Account> build_account(AccountSettings settings, const StackState& state) {
  ua::Account account = ua::Account::create(
      *settings.aor, *settings.contact, settings.registrar, settings.registrar_address.value_or(util::SocketAddress{}),
      settings.transport, settings.stream_protocol, util::Duration::from_secs(settings.expires_seconds));
  if (settings.server_uri) account = std::move(account).with_server_uri(*settings.server_uri, settings.server_naptr);
  // A connection of the account's own replaces the transport number.
  if (settings.stream_protocol && *settings.stream_protocol != sip::TransportProtocol::Udp) account.transport = 0;
  if (settings.websocket_host || settings.websocket_resource) {
    auto checked = ua::check_websocket_target(std::move(account), settings.websocket_host, settings.websocket_resource);
    if (!checked) return invalid_argument(std::string(ua::websocket_target_error_text(checked.error())));
    account = std::move(*checked);
  }
  if (settings.keepalive) {
    auto kept = std::move(account).with_keepalive(*settings.keepalive);
    if (!kept) return std::unexpected(agent_error_status(kept.error()));
    account = std::move(*kept);
  }
  if (settings.realms) account = std::move(account).with_realms(*settings.realms);
  if (settings.display_name) account = std::move(account).with_display_name(*settings.display_name);
  if (settings.auth_user && settings.auth_password) {
    account = std::move(account).with_credentials(
        auth::Credentials::create(*settings.auth_user, settings.auth_password->view()));
  }
  if (settings.instance_id) account = std::move(account).with_instance_id(*settings.instance_id);
  if (settings.quality_report_uri) account = std::move(account).with_quality_report_uri(*settings.quality_report_uri);
  if (settings.push) {
    PushSettings& push = *settings.push;
    account = std::move(account).with_push(
        ua::PushBinding{push.provider, std::move(push.prid), push.param, push.wakes_itself});
  }
  account.session_interval = settings.session_interval;
  account.tls_pin = settings.tls_pin;
  for (const IpAddress& peer : settings.trusted_peers) account = std::move(account).with_trusted_peer(peer);
  account.privacy = ua::Privacy{.header = (settings.privacy & TAVRIN_PRIVACY_HEADER) != 0,
                                .session = (settings.privacy & TAVRIN_PRIVACY_SESSION) != 0,
                                .user = (settings.privacy & TAVRIN_PRIVACY_USER) != 0,
                                .id = (settings.privacy & TAVRIN_PRIVACY_ID) != 0,
                                .critical = (settings.privacy & TAVRIN_PRIVACY_CRITICAL) != 0,
                                .none = false};
  account.stir_verification = settings.stir_verification == StirVerification::Off      ? ua::VerificationPolicy::Off
                              : settings.stir_verification == StirVerification::Refuse ? ua::VerificationPolicy::Refuse
                                                                                       : ua::VerificationPolicy::Report;
  if (settings.stir_signing) {
    account = std::move(account).with_stir_signing(
        std::make_shared<const ua::StirSigning>(std::move(*settings.stir_signing)));
  }
  if (state.config && state.config->user_agent) {
    account = std::move(account).with_headers(sip::HeaderKind(sip::HeaderKind::UserAgent), *state.config->user_agent);
  }
  for (const ExtraHeader& header : settings.headers) {
    std::optional<sip::HeaderKind> kind = sip::header_kind_from_name(header.name);
    account = std::move(account).with_headers(kind ? *kind : sip::HeaderKind::other(header.name), header.value);
  }
  return account;
}

uint32_t account_add(uint64_t stack, const tavrin_account_config_t* config, uint64_t* out_account) {
  return run_export([&]() -> Outcome {
    if (out_account == nullptr) return invalid_argument("out_account is null");
    TAVRIN_TRY_READ(record, read_account_record(config));
    uint64_t minted = 0;
    TAVRIN_TRY(stack_frame({stack}, [&](StackCall& call) -> Outcome {
      StackState& state = call.state;
      TAVRIN_TRY_READ(agent, stack_user_agent(state));
      // Named: the context only refers to it, so it must outlive the context.
      auto bound = [&](uint32_t number) { return state.poll.transport_protocols.contains(number); };
      AccountContext context{state.config && state.config->user_agent.has_value(), bound,
                             (*agent)->stir_state().wall_clock.has_value()};
      TAVRIN_TRY_READ(settings, check_account_config(*record, context));
      TAVRIN_TRY_READ(account, build_account(*std::move(settings), state));
      engine::AccountMedia media{record->srtp_suites, record->recording_in_clear, record->srtp};
      ua::AccountId id = (*agent)->add_account(*std::move(account));
      if (state.engine) {
        if (auto chosen = state.engine->set_account_media(id, media); !chosen) {
          (*agent)->remove_account(id);
          return std::unexpected(engine_error_status(chosen.error()));
        }
      }
      auto handle = state.accounts.mint(id);
      if (!handle) {
        (*agent)->remove_account(id);
        if (state.engine) (void)state.engine->set_account_media(id, engine::AccountMedia{});
        return refuse(TavrinStatus::Exhausted, "no room for another account on this stack");
      }
      minted = *handle;
      // Public addresses the NAT prober already learned rewrite the new
      // account's Contact.
      forward_nat_mappings(state, call.now);
      return {};
    }));
    *out_account = minted;
    return {};
  });
}

// The account-export frame: the stack, then the account handle, then the
// operation on the account's id.
Outcome account_frame(uint64_t stack, uint64_t account, std::optional<uint64_t> now_ms,
                      util::FunctionRef<Outcome(StackCall&, ua::UserAgent&, ua::AccountId)> operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& call) -> Outcome {
    auto id = call.state.accounts.resolve(account);
    if (!id) return std::unexpected(handle_error_status(id.error()));
    TAVRIN_TRY_READ(agent, stack_user_agent(call.state));
    return operation(call, **agent, *id);
  });
}

// RFC 6750 section 2.1: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" /
// "~" / "+" / "/" ) *"=".
bool is_b64token(std::string_view token) {
  size_t at = 0;
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (at < token.size() && allowed(token[at])) ++at;
  if (at == 0) return false;
  while (at < token.size() && token[at] == '=') ++at;
  return at == token.size();
}

// The interface's registration states put "unverified" after "failed".
uint32_t interface_registration_state(uint8_t state) {
  using S = ua::RegistrationState;
  switch (static_cast<S>(state)) {
    case S::Idle: return TAVRIN_REGISTRATION_STATE_IDLE;
    case S::Registering: return TAVRIN_REGISTRATION_STATE_REGISTERING;
    case S::Registered: return TAVRIN_REGISTRATION_STATE_REGISTERED;
    case S::Refreshing: return TAVRIN_REGISTRATION_STATE_REFRESHING;
    case S::Unverified: return TAVRIN_REGISTRATION_STATE_UNVERIFIED;
    case S::Retrying: return TAVRIN_REGISTRATION_STATE_RETRYING;
    case S::Unregistered: return TAVRIN_REGISTRATION_STATE_UNREGISTERED;
    case S::Failed: return TAVRIN_REGISTRATION_STATE_FAILED;
    case S::Restored: return TAVRIN_REGISTRATION_STATE_RESTORED;
    case S::NotRegistering: return TAVRIN_REGISTRATION_STATE_NOT_REGISTERING;
  }
  return 0;
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::account_frame;
using tavrin::ffi::agent_outcome;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_add(tavrin_handle_t stack, const tavrin_account_config_t* config,
                                                     tavrin_handle_t* out_account) {
  return tavrin::ffi::account_add(stack, config, out_account);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_register(tavrin_handle_t stack, tavrin_handle_t account,
                                                          uint64_t now_ms) {
  return tavrin::ffi::run_export([&] {
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.register_account(id, call.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_unregister(tavrin_handle_t stack, tavrin_handle_t account,
                                                            uint64_t now_ms) {
  return tavrin::ffi::run_export([&] {
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.unregister_account(id, call.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_registration_state(tavrin_handle_t stack, tavrin_handle_t account,
                                                                    uint32_t* out_state) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_state == nullptr) return tavrin::ffi::invalid_argument("out_state is null");
    uint32_t state = 0;
    TAVRIN_TRY(account_frame(stack, account, std::nullopt, [&](StackCall&, ua::UserAgent& agent, ua::AccountId id) {
      uint8_t internal = agent.registration_state(id);
      state = internal == ua::kNoSuchRecord ? 0 : tavrin::ffi::interface_registration_state(internal);
      return Outcome{};
    }));
    *out_state = state;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_remove(tavrin_handle_t stack, tavrin_handle_t account) {
  return tavrin::ffi::run_export([&] {
    return tavrin::ffi::stack_frame({stack}, [&](StackCall& call) -> Outcome {
      // The handle goes first, so that it and every copy are stale from here.
      auto id = call.state.accounts.remove(account);
      if (!id) return std::unexpected(tavrin::ffi::handle_error_status(id.error()));
      if (call.state.user_agent != nullptr) call.state.user_agent->remove_account(*id);
      // Forgetting an account's choices cannot fail.
      if (call.state.engine) (void)call.state.engine->set_account_media(*id, tavrin::engine::AccountMedia{});
      return Outcome{};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_retarget(tavrin_handle_t stack, tavrin_handle_t account,
                                                          const char* registrar_address, size_t registrar_address_len,
                                                          uint64_t now_ms) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(address, tavrin::ffi::read_socket_address_arg("registrar_address", registrar_address,
                                                                 registrar_address_len));
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.retarget_account(id, *address, call.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_set_access_token(tavrin_handle_t stack, tavrin_handle_t account,
                                                                  const char* token, size_t token_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (token_len > tavrin::ffi::kLargestArgument) {
      return tavrin::ffi::invalid_argument(tavrin::util::format(
          "token says it is {} bytes, which is longer than this ABI accepts", {token_len}));
    }
    if (token == nullptr && token_len != 0) {
      return tavrin::ffi::invalid_argument(
          tavrin::util::format("token is null and says it is {} bytes long", {token_len}));
    }
    std::optional<std::string_view> text;
    if (token_len != 0) {
      text = std::string_view(token, token_len);
      if (!tavrin::ffi::is_b64token(*text)) {
        return tavrin::ffi::invalid_argument(
            "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and trailing = "
            "padding");
      }
    }
    return account_frame(stack, account, std::nullopt, [&](StackCall&, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.set_access_token(id, text));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_rebind(tavrin_handle_t stack, tavrin_handle_t account,
                                                        uint32_t transport, const char* remote, size_t remote_len,
                                                        const char* contact, size_t contact_len, uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(address, ffi::read_socket_address_arg("remote", remote, remote_len));
    TAVRIN_TRY_READ(contact_text, ffi::read_text_arg("contact", contact, contact_len));
    if (!*contact_text) return ffi::invalid_argument("contact is required and was not given");
    TAVRIN_TRY_READ(contact_uri, ffi::read_uri_arg("contact", **contact_text, true));
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      TAVRIN_TRY(ffi::check_stack_transport(call.state, transport));
      TAVRIN_TRY(agent_outcome(agent.rebind_account(id, transport, *address, *std::move(contact_uri), call.now)));
      // A public address the NAT prober already knows for the transport
      // rewrites the new Contact.
      ffi::forward_nat_mappings(call.state, call.now);
      return {};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_looked_up(tavrin_handle_t stack, tavrin_handle_t account,
                                                           const char* name, size_t name_len, uint32_t record,
                                                           uint32_t answer, const char* records, size_t records_len,
                                                           uint64_t now_ms) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(queried, tavrin::ffi::read_text_arg("name", name, name_len));
    if (!*queried) return tavrin::ffi::invalid_argument("name is required and was not given");
    TAVRIN_TRY_READ(type, tavrin::ffi::read_record_type(record));
    TAVRIN_TRY_READ(text, tavrin::ffi::read_fields_text_arg("records", records, records_len));
    TAVRIN_TRY_READ(read, tavrin::ffi::read_dns_answer(*type, answer, *text));
    tavrin::endpoint::Query query{std::make_shared<const std::string>(**queried), *type};
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.looked_up(id, query, read->at(call.now), call.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_refresh_binding(tavrin_handle_t stack, tavrin_handle_t account,
                                                                 uint64_t now_ms) {
  return tavrin::ffi::run_export([&] {
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      return agent_outcome(agent.refresh_binding(id, call.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_push_echo(tavrin_handle_t stack, tavrin_handle_t account,
                                                           tavrin_push_echo_t* out) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(tavrin::ffi::check_record_size("tavrin_push_echo", out, sizeof(tavrin_push_echo_t)));
    tavrin_push_echo_t ours{};
    ours.size = sizeof ours;
    TAVRIN_TRY(account_frame(stack, account, std::nullopt,
                             [&](StackCall&, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      std::optional<ua::PushEcho> echo = agent.push_echo(id);
      if (!echo) {
        return tavrin::ffi::refuse(tavrin::ffi::TavrinStatus::NotSupported,
                                   "this account has no answer about push: either it never asked for any, or no "
                                   "binding it could have been said about is standing");
      }
      ours.accepted = echo->accepted ? 1 : 0;
      ours.has_refresh_lead = echo->refresh_lead ? 1 : 0;
      ours.refresh_lead_ms = echo->refresh_lead ? echo->refresh_lead->as_millis() : 0;
      return Outcome{};
    }));
    return tavrin::ffi::write_output(out, ours);
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_time_to_ready(tavrin_handle_t stack, tavrin_handle_t account,
                                                               uint32_t* out_has_value, uint64_t* out_ms) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    if (out_has_value == nullptr || out_ms == nullptr) {
      return tavrin::ffi::invalid_argument("out_has_value or out_ms is null");
    }
    std::optional<tavrin::util::Duration> ready;
    TAVRIN_TRY(account_frame(stack, account, std::nullopt, [&](StackCall&, ua::UserAgent& agent, ua::AccountId id) {
      ready = agent.time_to_ready(id);
      return Outcome{};
    }));
    *out_has_value = ready ? 1 : 0;
    *out_ms = ready ? ready->as_millis() : 0;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_freeze(tavrin_handle_t stack, tavrin_handle_t account,
                                                        uint8_t* buffer, size_t capacity, size_t* out_len,
                                                        uint64_t now_ms) {
  return tavrin::ffi::run_export([&] {
    // The reading names the instant the remaining lifetime is measured at;
    // it neither has to keep up with the stack's clock nor moves it.
    return account_frame(stack, account, std::nullopt,
                         [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      TAVRIN_TRY_READ(now, tavrin::ffi::check_now_ms_arg(call.state.creation, now_ms));
      std::optional<tavrin::util::Bytes> record = agent.freeze_registration(id, *now);
      if (!record) {
        return tavrin::ffi::refuse(tavrin::ffi::TavrinStatus::WrongState,
                                   "this account has no registration worth writing down: it has never registered, "
                                   "it never will, or the binding it had is gone");
      }
      std::string_view bytes(reinterpret_cast<const char*>(record->data()), record->size());
      return tavrin::ffi::copy_out(bytes, buffer, capacity, out_len, tavrin::ffi::Terminator::None);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_thaw(tavrin_handle_t stack, tavrin_handle_t account,
                                                      const uint8_t* snapshot, size_t snapshot_len, uint64_t age_ms,
                                                      uint64_t now_ms) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(record, tavrin::ffi::check_length_arg("snapshot", snapshot, snapshot_len));
    if (!*record) return tavrin::ffi::invalid_argument("snapshot is empty, and there is nothing in no bytes to restore");
    tavrin::util::Duration age = tavrin::util::Duration::from_millis(age_ms);
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) {
      auto thawed = agent.thaw_registration(id, tavrin::util::ByteView(**record), age, call.now);
      if (thawed) return Outcome{};
      using Kind = ua::SnapshotError::Kind;
      tavrin::ffi::TavrinStatus status = thawed.error().kind() == Kind::Version
                                             ? tavrin::ffi::TavrinStatus::UnsupportedVersion
                                         : thawed.error().kind() == Kind::NeverRegisters
                                             ? tavrin::ffi::TavrinStatus::NotSupported
                                             : tavrin::ffi::TavrinStatus::InvalidArgument;
      return Outcome(tavrin::ffi::refuse(status, thawed.error().text()));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_check_certificate(tavrin_handle_t stack, tavrin_handle_t account,
                                                                   const uint8_t* certificate,
                                                                   size_t certificate_len, uint64_t now_seconds,
                                                                   tavrin_pinned_certificate_t* result) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(given, tavrin::ffi::read_input(result));
    TAVRIN_TRY_READ(der, tavrin::ffi::check_length_arg("certificate", certificate, certificate_len));
    if (!*der) return tavrin::ffi::invalid_argument("certificate is required and was not given");
    // Only the pin is read under the stack's lock; the hashing and the walk
    // through the DER run after it is released.
    std::optional<tavrin::auth::CertificatePin> pin;
    TAVRIN_TRY(account_frame(stack, account, std::nullopt, [&](StackCall&, ua::UserAgent& agent, ua::AccountId id) {
      if (const ua::Account* found = agent.account(id)) pin = found->tls_pin;
      return Outcome{};
    }));
    tavrin_pinned_certificate_t ours{};
    ours.size = sizeof ours;
    if (pin) {
      tavrin::auth::PinCheck verdict = tavrin::endpoint::Endpoint::check_certificate(*pin, **der, now_seconds);
      if (!verdict.matched) {
        return tavrin::ffi::refuse(tavrin::ffi::TavrinStatus::CertificateRefused,
                                   "the server's certificate is not the one this account pins");
      }
      ours.pinned = 1;
      ours.not_before = verdict.not_before.value_or(0);
      ours.not_after = verdict.not_after.value_or(0);
      ours.expired = verdict.expired ? 1 : 0;
      ours.not_yet_valid = verdict.not_yet_valid ? 1 : 0;
    }
    // The caller's record again: another thread may have changed it meanwhile.
    TAVRIN_TRY_READ(again, tavrin::ffi::read_input(result));
    return tavrin::ffi::write_output(result, ours);
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_message(tavrin_handle_t stack, tavrin_handle_t account,
                                                         const char* target, size_t target_len,
                                                         const char* content_type, size_t content_type_len,
                                                         const uint8_t* body, size_t body_len,
                                                         tavrin_handle_t* out_message, uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    if (out_message == nullptr) return ffi::invalid_argument("out_message is null");
    TAVRIN_TRY_READ(target_text, ffi::read_text_arg("target", target, target_len));
    if (!*target_text) return ffi::invalid_argument("target is required and was not given");
    auto uri = tavrin::sip::SipUri::parse(**target_text);
    if (!uri) return ffi::invalid_argument("target is " + std::string(**target_text) + ", which is not a URI");
    TAVRIN_TRY_READ(type, ffi::read_text_arg("content_type", content_type, content_type_len));
    if (!*type) return ffi::invalid_argument("content_type is required and was not given");
    // The body is bytes: any encoding, empty when its length is 0.
    TAVRIN_TRY_READ(bytes, ffi::check_length_arg("body", body, body_len));
    std::string_view body_text = *bytes ? std::string_view(reinterpret_cast<const char*>((*bytes)->data()),
                                                           (*bytes)->size())
                                        : std::string_view();
    uint64_t minted = 0;
    TAVRIN_TRY(account_frame(stack, account, now_ms,
                             [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      // The handle is made sure of first, so that running out of them sends
      // nothing: a retry then sends the MESSAGE once.
      if (!call.state.message_sends.has_room()) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted,
                           "this stack has handed out every message handle it has room for");
      }
      auto sent = agent.send_message(id, *uri, **type, body_text, call.now);
      if (!sent) return std::unexpected(ffi::agent_error_status(sent.error()));
      auto handle = call.state.message_sends.mint(*sent);
      if (!handle) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted,
                           "this stack has handed out every message handle it has room for");
      }
      minted = *handle;
      return Outcome{};
    }));
    *out_message = minted;
    return {};
  });
}

namespace {

// The document tavrin_account_publish_presence publishes: the account's
// address of record as entity, one tuple "t1" with the basic status and the
// note, and a person "p1" with the single activity when one is given.
tavrin::ua::Presence presence_document(std::string entity, const tavrin::ffi::PresenceRequest& request) {
  namespace ua = tavrin::ua;
  ua::Presence document(std::move(entity));
  ua::Tuple tuple("t1", request.basic == tavrin::ffi::PresenceBasic::Open ? ua::Basic::Open : ua::Basic::Closed);
  if (request.note) tuple.notes.emplace_back(*request.note);
  document.tuples.push_back(std::move(tuple));
  if (request.activity) {
    // The interface's activities are the first five kinds, in the same order.
    ua::Activity activity{static_cast<ua::Activity::Kind>(*request.activity), {}};
    document.person = ua::Person{"p1", {activity}};
  }
  return document;
}

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_publish_presence(tavrin_handle_t stack, tavrin_handle_t account,
                                                                  const tavrin_presence_t* presence,
                                                                  uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    // The size rule before the stack; the members once the account is known.
    TAVRIN_TRY_READ(sized, ffi::read_input(presence));
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      std::string entity = agent.address_of_record(id).value_or("");
      TAVRIN_TRY_READ(request, ffi::check_presence(presence));
      auto published = agent.publish_presence(id, presence_document(std::move(entity), *request), call.now);
      if (!published) return std::unexpected(ffi::agent_error_status(published.error()));
      return Outcome{};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_announce(tavrin_handle_t stack, tavrin_handle_t account,
                                                          const char* caller, size_t caller_len,
                                                          tavrin_handle_t* out_announcement,
                                                          tavrin_handle_t* out_call, uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    if (out_announcement == nullptr || out_call == nullptr) {
      return ffi::invalid_argument("out_announcement and out_call are both written and neither may be null");
    }
    TAVRIN_TRY_READ(caller_text, ffi::read_text_arg("caller", caller, caller_len));
    if (!*caller_text) return ffi::invalid_argument("caller is required and was not given");
    if (!tavrin::sip::SipUri::parse(**caller_text)) {
      return ffi::invalid_argument("caller is " + std::string(**caller_text) + ", which is not a URI");
    }
    auto announced = std::make_shared<const std::string>(**caller_text);
    tavrin_handle_t announcement_handle = TAVRIN_HANDLE_NONE;
    tavrin_handle_t call_handle = TAVRIN_HANDLE_NONE;
    TAVRIN_TRY(account_frame(stack, account, now_ms,
                             [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      // Both kinds of handle are made sure of before the agent marks a call
      // or records an announcement, so that running out of them does nothing.
      if (!call.state.announcements.has_room()) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted,
                           "this stack has handed out every announcement handle it has room for");
      }
      if (!call.state.calls.has_room()) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted, "this stack has no room left to name the call");
      }
      auto outcome = agent.announce_call(id, announced, call.now);
      if (!outcome) return std::unexpected(ffi::agent_error_status(outcome.error()));
      if (outcome->arrived) {
        auto handle = call.state.calls.find_or_mint(*outcome->arrived);
        if (!handle) return ffi::refuse(ffi::TavrinStatus::Exhausted, "this stack has no room left to name the call");
        call_handle = *handle;
      } else {
        auto handle = call.state.announcements.mint(outcome->announcement);
        if (!handle) {
          return ffi::refuse(ffi::TavrinStatus::Exhausted,
                             "this stack has handed out every announcement handle it has room for");
        }
        announcement_handle = *handle;
      }
      return Outcome{};
    }));
    *out_announcement = announcement_handle;
    *out_call = call_handle;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_announcement_forget(tavrin_handle_t stack, tavrin_handle_t announcement) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    return ffi::stack_frame({stack}, [&](StackCall& call) -> Outcome {
      auto id = call.state.announcements.resolve(announcement);
      if (!id) return std::unexpected(ffi::handle_error_status(id.error()));
      TAVRIN_TRY_READ(agent, ffi::stack_user_agent(call.state));
      if (!(*agent)->forget_announcement(*id)) {
        return ffi::refuse(ffi::TavrinStatus::WrongState,
                           "this announcement had already been answered by a call or had already run out of time");
      }
      call.state.poll.forgotten_announcements.push_back(*id);
      return Outcome{};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_unpublish_presence(tavrin_handle_t stack, tavrin_handle_t account,
                                                                    uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&] {
    return account_frame(stack, account, now_ms, [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      std::optional<ua::PublicationId> publication = agent.presence_publication(id);
      if (!publication) return ffi::refuse(ffi::TavrinStatus::WrongState, "this account has published no presence");
      return ffi::agent_outcome(agent.unpublish_presence(*publication, call.now));
    });
  });
}

namespace {

// The agent's request from the checked record: the target, the package, the
// expiry, the Accept value and the destination as given.
ua::SubscribeRequest subscribe_request(const tavrin::ffi::SubscribeRequest& checked) {
  ua::SubscribeRequest request = ua::SubscribeRequest::create(*checked.target, checked.package);
  request.expires = tavrin::util::Duration::from_secs(checked.expires_seconds);
  if (checked.accept) request = std::move(request).with_accept(*checked.accept);
  if (checked.destination) {
    request.destination = ua::SubscribeRequest::Destination{checked.transport, *checked.destination};
  }
  return request;
}

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_account_subscribe(tavrin_handle_t stack, tavrin_handle_t account,
                                                           const tavrin_subscribe_config_t* config,
                                                           tavrin_handle_t* out_subscription, uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    if (out_subscription == nullptr) return ffi::invalid_argument("out_subscription is null");
    // The size rule before the stack; the members once the account is known.
    TAVRIN_TRY_READ(sized, ffi::read_input(config));
    uint64_t minted = 0;
    TAVRIN_TRY(account_frame(stack, account, now_ms,
                             [&](StackCall& call, ua::UserAgent& agent, ua::AccountId id) -> Outcome {
      auto bound = [&](uint32_t number) { return call.state.poll.transport_protocols.contains(number); };
      TAVRIN_TRY_READ(checked, ffi::check_subscribe_config(config, bound));
      // The handle is made sure of first: a subscription nothing could end
      // would refresh for ever.
      if (!call.state.subscriptions.has_room()) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted,
                           "this stack has handed out every subscription handle it has room for");
      }
      auto started = agent.subscribe(id, subscribe_request(*checked), call.now);
      if (!started) return std::unexpected(ffi::agent_error_status(started.error()));
      auto handle = call.state.subscriptions.mint(*started);
      if (!handle) {
        // Not reached after the room check; ends what was started all the same.
        (void)agent.end_subscription(*started, call.now);
        return ffi::refuse(ffi::TavrinStatus::Exhausted,
                           "this stack has handed out every subscription handle it has room for");
      }
      minted = *handle;
      return Outcome{};
    }));
    *out_subscription = minted;
    return {};
  });
}
