// Reading and checking the call configuration for each call export.
#include "ffi/config_call.hpp"

#include "ffi/error_status.hpp"
#include "ffi/records_versioned.hpp"
#include "ua/place_request.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// Shared by check_call_target and check_call_accept_transfer_rest, which both answer with it when
// the record has neither a media_address nor an sdp.
constexpr std::string_view kOfferText =
    "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
    "ACK. Set sdp for a session the application describes, or media_address for one this stack describes";

// Strict reading for focus and follow_redirects: 0 gives false, 1 gives true, and 2 or more is
// refused with the member's name and value in the text. keep_all_forks does not go through here;
// for it, any value but 0 counts as set.
Read<bool> read_zero_or_one(std::string_view name, uint32_t value) {
  if (value > 1) return invalid_argument(util::format("{} is {}, and it is 0 or 1", {name, value}));
  return value == 1;
}

// The checks every export but answer and ring makes first, in their order:
// the media address, the toggles, the codecs.
Outcome check_media_members(CallRequest& request) {
  // The caller has dealt with the media address before this runs. Toggles come before codecs, so a
  // record wrong in both is refused for its toggle.
  const tavrin_call_config_t& c = request.record;
  TAVRIN_TRY_READ(toggles, check_call_toggles(c));
  request.toggles = *toggles;
  TAVRIN_TRY_READ(codecs, check_call_codecs(c));
  request.codecs = *std::move(codecs);
  return {};
}

// First step of all four fronts. Only the record is filled in; the other members keep their
// defaults until a later check sets them, so an empty optional means either not given or not
// checked yet.
Read<CallRequest> read_front(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(read, read_call_config_struct(record));
  CallRequest request;
  request.record = *read;
  return request;
}

// The place and consult fronts after their media address.
Outcome check_place_front_tail(CallRequest& request) {
  // request.media_address must be settled before this runs, because the text address is accepted
  // only beside one. The consult front never sets it, so a text_address given there is refused
  // here.
  TAVRIN_TRY(check_media_members(request));
  TAVRIN_TRY_READ(text, check_call_text_address(request.record, request.media_address.has_value()));
  request.text_address = *text;
  TAVRIN_TRY_READ(focus, check_call_focus(request.record));
  request.focus = *focus;
  return {};
}

// The INVITE's extra fields: the stack's User-Agent first, then the
// application's.
Outcome read_invite_headers(CallRequest& request, const CallContext& context) {
  const tavrin_call_config_t& c = request.record;
  TAVRIN_TRY_READ(headers, read_extra_headers(c.headers, c.headers_len, ua::HeaderFieldMode::Call,
                                              context.stack_user_agent.has_value()));
  // Cleared only once the application's fields have been read, so a refusal leaves the list as it
  // was and a second run does not double the fields.
  request.headers.clear();
  if (context.stack_user_agent) request.headers.push_back({"User-Agent", std::string(*context.stack_user_agent)});
  for (ExtraHeader& field : *headers) request.headers.push_back(std::move(field));
  return {};
}

}  // namespace

Read<tavrin_call_config_t> read_call_config_struct(const tavrin_call_config_t* record) {
  return read_input(record);
}

// Gives an empty optional when no address was given, which callers take to mean that the
// application describes the session itself.
Read<std::optional<SocketAddress>> check_call_media_address(const tavrin_call_config_t& c) {
  TAVRIN_TRY_READ(text, read_text_arg("media_address", c.media_address, c.media_address_len));
  if (!*text) return std::optional<SocketAddress>{};
  // Tested before the address is parsed, so a malformed media_address beside an sdp is reported as
  // the conflict. Only the length counts: an sdp pointer with length 0 is no conflict.
  if (c.sdp_len != 0) {
    return invalid_argument(
        "media_address and sdp are both set, and a call has one description of its session: media_address writes it "
        "from this stack's codec order, sdp is one the application wrote");
  }
  std::optional<SocketAddress> address = SocketAddress::parse(**text);
  if (!address) {
    return invalid_argument(util::format("media_address is {}, which is not an address and a port", {util::quoted(**text)}));
  }
  return address;
}

// srtp and ice stay empty when the call names no override. feedback is a plain bool without such a
// state, which is why check_call_srtp goes back to the raw record member to see whether it was
// given.
Read<CallToggles> check_call_toggles(const tavrin_call_config_t& c) {
  TAVRIN_TRY_READ(srtp, read_srtp("srtp", c.srtp));
  TAVRIN_TRY_READ(ice, read_ice("ice", c.ice));
  TAVRIN_TRY_READ(feedback, read_toggle("feedback", c.feedback, false));
  return CallToggles{*srtp, *ice, *feedback};
}

Read<std::optional<std::vector<std::string>>> check_call_codecs(const tavrin_call_config_t& c) {
  TAVRIN_TRY_READ(text, read_text_arg("codecs", c.codecs, c.codecs_len));
  if (!*text) return std::optional<std::vector<std::string>>{};
  TAVRIN_TRY_READ(names, read_codec_list(**text));
  // The names must be codecs of this build; the frame length is the
  // defaults' and is checked when the list is applied.
  auto catalogue = engine::codec_catalogue_from_names(*names, 20);
  // The catalogue is built only for this test and then dropped. An error of any other kind passes
  // here, because it may come from the frame length of 20 used for the test and not from the
  // names.
  if (!catalogue && catalogue.error().kind == engine::EngineErrorKind::UnsupportedCodec) {
    return std::unexpected(engine_error_status(catalogue.error()));
  }
  // Each name is copied into a string of its own, so the list in the request does not depend on
  // the application's memory.
  return std::optional<std::vector<std::string>>(std::vector<std::string>(names->begin(), names->end()));
}

Read<std::optional<SocketAddress>> check_call_text_address(const tavrin_call_config_t& c, bool media_address) {
  // Absent means a null pointer and a zero length together. A non-null pointer with length 0
  // counts as given and goes on to the checks below.
  if (c.text_address == nullptr && c.text_address_len == 0) return std::optional<SocketAddress>{};
  if (!media_address) {
    return invalid_argument(
        "text_address is set without media_address: the text stream goes in a description this stack writes, and a "
        "call described by the application carries whatever text stream its own sdp names");
  }
  TAVRIN_TRY_READ(address, read_socket_address_arg("text_address", c.text_address, c.text_address_len));
  return std::optional<SocketAddress>(*address);
}

Read<bool> check_call_focus(const tavrin_call_config_t& c) { return read_zero_or_one("focus", c.focus); }

// A null result means no description was given, and the caller decides whether that is an error.
// Otherwise the bytes are copied, so the request can outlive the application's buffer.
Read<std::shared_ptr<const std::vector<uint8_t>>> check_call_sdp(const tavrin_call_config_t& c) {
  TAVRIN_TRY_READ(bytes, check_length_arg("sdp", c.sdp, c.sdp_len));
  if (!*bytes) return std::shared_ptr<const std::vector<uint8_t>>{};
  return std::make_shared<const std::vector<uint8_t>>((*bytes)->begin(), (*bytes)->end());
}

Read<CallDestination> check_call_destination(const tavrin_call_config_t& c,
                                             util::FunctionRef<bool(uint32_t)> transport_bound) {
  TAVRIN_TRY_READ(text, read_text_arg("destination", c.destination, c.destination_len));
  CallDestination destination;
  if (*text) {
    destination.address = SocketAddress::parse(**text);
    if (!destination.address) {
      return invalid_argument(util::format("destination is {}, which is not an address and a port", {util::quoted(**text)}));
    }
    // The transport number is checked only after the address has parsed, so a record wrong in both
    // is refused for its destination.
    TAVRIN_TRY(check_transport_number(c.transport, transport_bound));
    destination.transport = c.transport;
  } else if (c.transport != TAVRIN_TRANSPORT_MAIN) {
    return invalid_argument(
        "transport is read together with destination; a call with no destination override already goes out on its "
        "account's own transport");
  }
  // Applies with or without a destination address.
  destination.keep_all_forks = c.keep_all_forks != 0;
  return destination;
}

// Fills the request as it goes, so after a refusal the members checked earlier are already set and
// the request is only partly filled. The place and consult exports share it.
Outcome check_call_target(CallRequest& request, const CallContext& context) {
  const tavrin_call_config_t& c = request.record;
  TAVRIN_TRY_READ(target, read_text_arg("target", c.target, c.target_len));
  if (!*target) return invalid_argument("target is required and was not given");
  TAVRIN_TRY_READ(uri, read_uri_arg("target", **target, false));
  request.target = *std::move(uri);
  // With a media address the sdp needs no look, since check_call_media_address has already refused
  // the two together. A consultation never has a media address, so it always needs an sdp.
  if (!request.media_address) {
    TAVRIN_TRY_READ(sdp, check_call_sdp(c));
    if (!*sdp) return invalid_argument(std::string(kOfferText));
    request.sdp = *std::move(sdp);
  }
  TAVRIN_TRY_READ(destination, check_call_destination(c, context.transport_bound));
  request.destination = *destination;
  TAVRIN_TRY_READ(follow, read_zero_or_one("follow_redirects", c.follow_redirects));
  request.follow_redirects = *follow;
  TAVRIN_TRY(read_invite_headers(request, context));
  return {};
}

Outcome check_call_srtp(CallRequest& request, const CallContext& context) {
  const CallToggles& toggles = request.toggles;
  // A call that names no policy has nothing to compare and keeps the one in force.
  if (toggles.srtp && !engine::srtp_policy_allows(context.srtp_in_force, *toggles.srtp)) {
    return refuse(TavrinStatus::SecurityPolicy,
                  util::format("this call asked for {}, and its account requires SRTP ({}): a call may ask for more "
                               "than its account and never for less",
                               {engine::srtp_policy_name(*toggles.srtp),
                                engine::srtp_policy_name(context.srtp_in_force)}));
  }
  // The policy check above applies to every request that gets here, but media options are built
  // only when this stack writes the description and there are defaults to start from. Otherwise
  // request.media stays empty.
  if (!request.media_address || context.media_defaults == nullptr) return {};
  // Works on a copy, so the overrides of one call do not change the defaults that other calls
  // start from.
  engine::MediaOptions media = *context.media_defaults;
  if (request.codecs) {
    // These views point into request.codecs, which must not change while they are in use.
    std::vector<std::string_view> names(request.codecs->begin(), request.codecs->end());
    if (auto applied = media.codecs.apply_names(names); !applied) {
      return std::unexpected(engine_error_status(applied.error()));
    }
  }
  if (toggles.srtp) media.srtp = *toggles.srtp;
  if (toggles.ice) media.ice = *toggles.ice;
  // A raw value of 0 leaves the feedback setting of the defaults alone. Testing toggles.feedback
  // instead would turn a call that said nothing into one that switches feedback off.
  if (request.record.feedback != 0) media.feedback = toggles.feedback;
  // Stored last, so a refused codec list leaves no half-built options in the request.
  request.media = std::move(media);
  return {};
}

Read<CallRequest> check_call_place_front(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, read_front(record));
  // Comes before the shared tail, which needs to know whether there is a media address.
  TAVRIN_TRY_READ(media, check_call_media_address(request->record));
  request->media_address = *media;
  TAVRIN_TRY(check_place_front_tail(*request));
  return *std::move(request);
}

Outcome check_call_place_rest(CallRequest& request, const CallContext& context) {
  // Target checks come first, so a call with no target and a looser SRTP policy is refused for the
  // target.
  TAVRIN_TRY(check_call_target(request, context));
  return check_call_srtp(request, context);
}

Read<CallRequest> check_call_consult_front(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, read_front(record));
  TAVRIN_TRY_READ(media, check_call_media_address(request->record));
  // The address has been parsed by now, so a malformed one is refused as an invalid argument and
  // only a well-formed one as not supported.
  if (*media) {
    return refuse(TavrinStatus::NotSupported,
                  "media_address is set and this build cannot manage the media of a consultation leg; place it with "
                  "sdp and run its audio in the application");
  }
  TAVRIN_TRY(check_place_front_tail(*request));
  return *std::move(request);
}

Outcome check_call_consult_rest(CallRequest& request, const CallContext& context) {
  return check_call_target(request, context);
}

Read<CallRequest> check_call_accept_transfer_front(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, read_front(record));
  const tavrin_call_config_t& c = request->record;
  if (c.target_len != 0) {
    return invalid_argument(
        "target is not read here: tavrin_call_accept_transfer places the call the far end already named when it "
        "asked for the transfer, and a target of the caller's own would be a second one contradicting it");
  }
  TAVRIN_TRY_READ(media, check_call_media_address(c));
  request->media_address = *media;
  TAVRIN_TRY(check_media_members(*request));
  TAVRIN_TRY_READ(text, check_call_text_address(c, request->media_address.has_value()));
  request->text_address = *text;
  TAVRIN_TRY_READ(focus, check_call_focus(c));
  // A value of 2 or more was already refused by check_call_focus, so this catches exactly 1.
  // request.focus keeps its default of false.
  if (*focus) {
    return invalid_argument(
        "focus is not read here: a transferred call is placed to the target the far end named, and a focus says so "
        "on a call it places itself");
  }
  return *std::move(request);
}

Outcome check_call_accept_transfer_rest(CallRequest& request, const CallContext& context) {
  const tavrin_call_config_t& c = request.record;
  TAVRIN_TRY_READ(destination, check_call_destination(c, context.transport_bound));
  request.destination = *destination;
  TAVRIN_TRY(read_invite_headers(request, context));
  // The media request: the codec list applied to the defaults in force.
  if (request.media_address && request.codecs && context.media_defaults != nullptr) {
    std::vector<std::string_view> names(request.codecs->begin(), request.codecs->end());
    auto catalogue = engine::codec_catalogue_from_names(names, context.media_defaults->codecs.frame_ms);
    if (!catalogue) return std::unexpected(engine_error_status(catalogue.error()));
  }
  // Unlike in check_call_target, the offer is looked at after the destination and the headers, so
  // those are reported first.
  if (!request.media_address) {
    TAVRIN_TRY_READ(sdp, check_call_sdp(c));
    if (!*sdp) return invalid_argument(std::string(kOfferText));
    request.sdp = *std::move(sdp);
  }
  return check_call_srtp(request, context);
}

// Plain conversion that checks nothing, so the request must have passed its front and rest.
// Headers and description are copied and the request is left unchanged; its media options, codecs
// and text address are not carried over.
ua::PlaceRequest place_request_of(const CallRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const ExtraHeader& field : request.headers) headers.emplace_back(field.name, field.value);
  std::shared_ptr<const std::string> sdp;
  // Without an sdp the pointer stays null, which is the case when the description is written for a
  // media address.
  if (request.sdp) sdp = std::make_shared<const std::string>(request.sdp->begin(), request.sdp->end());
  return ua::PlaceRequest{
      .headers = std::move(headers),
      // A transferred call goes where the REFER says; its settings carry no target.
      .target = request.target ? *request.target : sip::SipUri::from_text(std::string()),
      .sdp = std::move(sdp),
      .recording_metadata = nullptr,
      .transport = request.destination.transport,
      .destination = request.destination.address,
      .keep_all_forks = request.destination.keep_all_forks,
      .focus = request.focus,
      .follow_redirects = request.follow_redirects,
  };
}

Read<CallRequest> check_call_placement(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, read_front(record));
  const tavrin_call_config_t& c = request->record;
  // The order of this table decides which member is named: a record with both a target and headers
  // is refused for the target. Texts and lists count as given by their length, numbers by being
  // other than 0.
  const std::pair<std::string_view, bool> unread[] = {
      {"target", c.target_len != 0},       {"sdp", c.sdp_len != 0},
      {"destination", c.destination_len != 0}, {"transport", c.transport != 0},
      {"keep_all_forks", c.keep_all_forks != 0}, {"headers", c.headers_len != 0},
  };
  for (auto [name, given] : unread) {
    if (given) {
      return invalid_argument(util::format("{} is not read here: the call already exists, and only media_address, "
                                           "srtp, codecs, ice, text_address, feedback and focus apply to one",
                                           {name}));
    }
  }
  // The clash between media_address and sdp needs no test here, because the loop above has already
  // refused any sdp.
  TAVRIN_TRY_READ(media, read_socket_address_arg("media_address", c.media_address, c.media_address_len));
  request->media_address = *media;
  TAVRIN_TRY(check_media_members(*request));
  // Uses the same rule for absence as check_call_text_address, but without its demand for a media
  // address, which has just been read.
  if (c.text_address != nullptr || c.text_address_len != 0) {
    TAVRIN_TRY_READ(text, read_socket_address_arg("text_address", c.text_address, c.text_address_len));
    request->text_address = *text;
  }
  TAVRIN_TRY_READ(focus, check_call_focus(c));
  // Kept here, while accepting a transfer refuses a focus of 1.
  request->focus = *focus;
  return *std::move(request);
}

}  // namespace tavrin::ffi
