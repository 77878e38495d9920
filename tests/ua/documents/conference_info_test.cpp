// Conference-info documents: reading, the version rules, merging full and
// partial notifications into the picture, and the limits a merge must keep.
#include <gtest/gtest.h>

#include "core/sip/raw_message.hpp"
#include "support.hpp"
#include "ua/documents/conference_info.hpp"

namespace tavrin::ua {
namespace {

using xml::ElementState;

inline void PrintTo(const ConferenceInfoError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << " \"" << error.text << "\"";
}

std::string document(std::string_view state, uint32_t version, std::string_view body,
                     std::string_view entity = "sip:conf@example.com") {
  return "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"" + std::string(entity) +
         "\" state=\"" + std::string(state) + "\" version=\"" + std::to_string(version) + "\">" +
         std::string(body) + "</conference-info>";
}

std::optional<std::string> text(const char* value) { return std::string(value); }

ConferenceDocument read(const std::string& text) {
  auto result = read_conference_info(text);
  EXPECT_TRUE(result.has_value()) << (result ? "" : std::string(result.error().text));
  return result ? std::move(*result) : ConferenceDocument{};
}

ConferenceUpdate apply_text(ConferenceInfo& picture, const std::string& text) {
  return picture.apply_document(read(text));
}

TEST(ConferenceInfo, FullThenPartialGivesThePicture) {
  ConferenceInfo picture;
  ASSERT_EQ(apply_text(picture, read_data_file("conference_full.xml")), ConferenceUpdate::Applied);
  EXPECT_EQ(picture.version, 1u);
  EXPECT_EQ(picture.entity, text("sips:conf233@example.com"));
  ASSERT_TRUE(picture.description.has_value());
  EXPECT_EQ(picture.description->subject, text("Agenda: This month's goals"));
  ASSERT_EQ(picture.description->service_uris.size(), 1u);
  EXPECT_EQ(picture.description->service_uris[0].purpose, text("web-page"));
  ASSERT_EQ(picture.users.size(), 2u);
  const auto& bob = picture.users[0].endpoints.at(0);
  EXPECT_EQ(bob.disconnection_method->kind, xml::DisconnectionMethod::Kind::Departed);
  EXPECT_EQ(bob.disconnection_info->reason, text("bad voice quality"));
  EXPECT_EQ(bob.media.at(0).src_id, text("432424"));
  EXPECT_EQ(picture.conference_state->user_count, 33u);

  ASSERT_EQ(apply_text(picture, read_data_file("conference_partial.xml")), ConferenceUpdate::Applied);
  EXPECT_EQ(picture.version, 2u);
  EXPECT_FALSE(picture.out_of_sync);
  EXPECT_EQ(picture.conference_state->user_count, 34u);
  ASSERT_EQ(picture.users.size(), 2u);  // bob gone, carol appended
  const auto& alice = picture.users[0];
  EXPECT_EQ(alice.entity, "sip:alice@example.com");
  EXPECT_EQ(alice.display_text, text("Alice"));  // kept: the partial user gives none
  const auto& endpoint = alice.endpoints.at(0);
  EXPECT_EQ(endpoint.status->kind, xml::EndpointStatus::Kind::OnHold);
  EXPECT_EQ(endpoint.joining_method->kind, xml::JoiningMethod::Kind::DialedOut);
  EXPECT_EQ(endpoint.media.at(0).status->kind, xml::MediaStatus::Kind::RecvOnly);
  EXPECT_EQ(endpoint.media.at(0).src_id, text("534232"));
  const auto& carol = picture.users[1];
  EXPECT_EQ(carol.entity, "sip:carol@example.com");
  EXPECT_EQ(carol.roles, std::vector<std::string>{"participant"});
  EXPECT_EQ(carol.state, ElementState::Full);
  // Subject and service URIs were not in the partial document: kept.
  EXPECT_EQ(picture.description->subject, text("Agenda: This month's goals"));
}

TEST(ConferenceInfo, ReadRefusals) {
  using K = ConferenceInfoError::Kind;
  const std::string user = "<users><user entity=\"sip:u@x\">";
  std::string many_endpoints = "<users><user entity=\"sip:u@x\">";
  for (int i = 0; i < 17; ++i) many_endpoints += "<endpoint entity=\"sip:e" + std::to_string(i) + "@x\"/>";
  many_endpoints += "</user></users>";
  std::string many_uris = "<conference-description><conf-uris>";
  for (int i = 0; i < 33; ++i) many_uris += "<entry><uri>sip:c" + std::to_string(i) + "@x</uri></entry>";
  many_uris += "</conf-uris></conference-description>";
  std::string many_roles = "<users><user entity=\"sip:u@x\"><roles>";
  for (int i = 0; i < 33; ++i) many_roles += "<entry>r</entry>";
  many_roles += "</roles></user></users>";
  struct Case {
    const char* name;
    std::string text;
    K kind;
    std::string_view phrase;
  };
  const Case cases[] = {
      {"other root", "<dialog-info entity=\"a\" version=\"1\"/>", K::NotConferenceInfo, ""},
      {"no entity even without version", "<conference-info/>", K::Malformed, "no entity"},
      {"version with space", "<conference-info entity=\"a\" version=\" 7\"/>", K::Malformed, "no version"},
      {"version with minus", "<conference-info entity=\"a\" version=\"-1\"/>", K::Malformed, "no version"},
      {"version past 32 bits", "<conference-info entity=\"a\" version=\"4294967296\"/>", K::Malformed,
       "no version"},
      {"user without entity", document("full", 1, "<users><user/></users>"), K::Malformed,
       "a user with no entity"},
      {"endpoint without entity", document("full", 1, user + "<endpoint/></user></users>"), K::Malformed,
       "an endpoint with no entity"},
      {"media without id",
       document("full", 1, user + "<endpoint entity=\"e\"><media/></endpoint></user></users>"), K::Malformed,
       "a media element with no id"},
      {"entry without label",
       document("full", 1, "<conference-description><available-media><entry/></available-media>"
                           "</conference-description>"),
       K::Malformed, "an available-media entry with no label"},
      {"entry without uri",
       document("full", 1, "<host-info><uris><entry/></uris></host-info>"), K::Malformed,
       "a URI entry with no uri"},
      {"17 endpoints", document("full", 1, many_endpoints), K::TooLarge, "endpoints"},
      {"33 URI entries", document("full", 1, many_uris), K::TooLarge, "URI entries"},
      {"33 roles", document("full", 1, many_roles), K::TooLarge, "roles"},
      {"role not UTF-8", document("full", 1, "<users><user entity=\"u\"><roles><entry>\xff</entry></roles></user></users>"),
       K::NotUtf8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_conference_info(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.phrase);
  }
  // A prefixed root reads like an unprefixed one; a version with a plus sign is a number.
  const auto prefixed = read_conference_info(
      "<ci:conference-info xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" entity=\"a\" version=\"+7\"/>");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(prefixed->version, 7u);
}

TEST(ConferenceInfo, UserCountLimit) {
  std::string users = "<users>";
  for (int i = 0; i < 1024; ++i) users += "<user entity=\"sip:u" + std::to_string(i) + "@x\"/>";
  EXPECT_EQ(read(document("full", 1, users + "</users>")).users->list.size(), 1024u);
  const auto refused = read_conference_info(document("full", 1, users + "<user entity=\"sip:last@x\"/></users>"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ConferenceInfoError{ConferenceInfoError::Kind::TooLarge, "users"}));
}

TEST(ConferenceInfo, VersionRules) {
  const std::string full5 = document("full", 5, "<users><user entity=\"a\"/></users>");
  struct Step {
    std::string text;
    ConferenceUpdate update;
    std::optional<uint32_t> version;
    bool out_of_sync;
  };
  const std::vector<std::vector<Step>> scripts = {
      // A partial first document asks for full state; a second waits for it.
      {{document("partial", 3, ""), ConferenceUpdate::Resubscribe, std::nullopt, true},
       {document("partial", 4, ""), ConferenceUpdate::AwaitingFullState, std::nullopt, true},
       {document("full", 2, ""), ConferenceUpdate::Applied, 2u, false}},
      // Held version 5: full 5 is stale, partial 7 a gap, partial 6 merged.
      {{full5, ConferenceUpdate::Applied, 5u, false},
       {document("full", 5, ""), ConferenceUpdate::Stale, 5u, false},
       {document("partial", 6, ""), ConferenceUpdate::Applied, 6u, false},
       {document("partial", 8, ""), ConferenceUpdate::Resubscribe, 6u, true},
       {document("partial", 9, ""), ConferenceUpdate::AwaitingFullState, 6u, true},
       {document("partial", 4, ""), ConferenceUpdate::Stale, 6u, true},
       {document("full", 7, ""), ConferenceUpdate::Applied, 7u, false}},
      // A deleted document ends the conference with an empty picture.
      {{full5, ConferenceUpdate::Applied, 5u, false},
       {document("deleted", 6, "", "sip:other@example.com"), ConferenceUpdate::Ended, 6u, false}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    ConferenceInfo picture;
    for (size_t i = 0; i < scripts[s].size(); ++i) {
      SCOPED_TRACE("script " + std::to_string(s) + " step " + std::to_string(i));
      const auto& step = scripts[s][i];
      EXPECT_EQ(apply_text(picture, step.text), step.update);
      EXPECT_EQ(picture.version, step.version);
      EXPECT_EQ(picture.out_of_sync, step.out_of_sync);
    }
  }
  ConferenceInfo ended;
  apply_text(ended, full5);
  apply_text(ended, document("deleted", 6, "", "sip:other@example.com"));
  EXPECT_TRUE(ended.users.empty());
  EXPECT_EQ(ended.entity, text("sip:other@example.com"));
}

TEST(ConferenceInfo, RefusedPartialLeavesThePictureUntouched) {
  std::string uris = "<conference-description><conf-uris>";
  for (int i = 0; i < 32; ++i) uris += "<entry><uri>sip:c" + std::to_string(i) + "@x</uri></entry>";
  uris += "</conf-uris></conference-description>";
  std::string endpoints = "<users><user entity=\"u\">";
  for (int i = 0; i < 16; ++i) endpoints += "<endpoint entity=\"e" + std::to_string(i) + "\"/>";
  endpoints += "</user></users>";
  const std::string base = document("full", 1, uris + endpoints + "<conference-state><user-count>3</user-count></conference-state>");

  // Weight: a full document near the byte limit, then a partial one that
  // adds a little more than the weight allows.
  const std::string heavy(1000, 'w');
  auto heavy_users = [&heavy](int from, int to, std::string_view state) {
    std::string users = "<users state=\"" + std::string(state) + "\">";
    for (int i = from; i < to; ++i) {
      users += "<user entity=\"sip:w" + std::to_string(i) + "@x\"><display-text>" + heavy + "</display-text></user>";
    }
    return users + "</users>";
  };
  const std::string heavy_base = document("full", 1, heavy_users(0, 230, "full"));
  const struct {
    const char* name;
    std::string base;
    std::string update;
  } cases[] = {
      {"33rd conf-uri", base,
       document("partial", 2, "<conference-description state=\"partial\"><conf-uris><entry><uri>sip:new@x</uri>"
                              "</entry></conf-uris></conference-description>")},
      {"17th endpoint", base,
       document("partial", 2, "<users state=\"partial\"><user entity=\"u\" state=\"partial\"><endpoint "
                              "entity=\"e16\"/></user></users>")},
      {"weight past 262144", heavy_base, document("partial", 2, heavy_users(230, 260, "partial"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConferenceInfo picture;
    ASSERT_EQ(apply_text(picture, c.base), ConferenceUpdate::Applied);
    const ConferenceInfo before = picture;
    EXPECT_EQ(apply_text(picture, c.update), ConferenceUpdate::Resubscribe);
    EXPECT_TRUE(picture.out_of_sync);
    EXPECT_EQ(picture.version, 1u);
    EXPECT_EQ(picture.users, before.users);
    EXPECT_EQ(picture.description, before.description);
    EXPECT_EQ(picture.conference_state, before.conference_state);
  }
  // The same heavy update within the weight is merged.
  ConferenceInfo light;
  ASSERT_EQ(apply_text(light, document("full", 1, heavy_users(0, 200, "full"))), ConferenceUpdate::Applied);
  EXPECT_EQ(apply_text(light, document("partial", 2, heavy_users(230, 260, "partial"))), ConferenceUpdate::Applied);
  EXPECT_EQ(light.users.size(), 230u);
  EXPECT_LE(light.weight(), kMaxConferenceWeight);
}

TEST(ConferenceInfo, MergeRules) {
  ConferenceInfo picture;
  ASSERT_EQ(apply_text(picture, document("full", 1,
                                    "<conference-state><active>true</active><user-count>2</user-count></conference-state>"
                                    "<users>"
                                    "<user entity=\"a\"><roles><entry>chair</entry></roles>"
                                    "<endpoint entity=\"ea\"><joining-info><when>t1</when><reason>r</reason><by>b</by>"
                                    "</joining-info></endpoint></user>"
                                    "<user entity=\"gone\" state=\"deleted\"/>"
                                    "<user entity=\"d\"><display-text>first</display-text></user>"
                                    "<user entity=\"d\"><display-text>second</display-text></user>"
                                    "</users>")),
            ConferenceUpdate::Applied);
  // A deleted user of a full list is left out; duplicate entities are both kept.
  ASSERT_EQ(picture.users.size(), 3u);
  EXPECT_EQ(picture.users[1].display_text, text("first"));
  EXPECT_EQ(picture.users[2].display_text, text("second"));

  ASSERT_EQ(apply_text(picture, document("partial", 2,
                                    "<conference-state state=\"partial\"><active>TRUE</active>"
                                    "<user-count>2x</user-count></conference-state>"
                                    "<users state=\"partial\">"
                                    "<user entity=\"a\" state=\"partial\"><roles/>"
                                    "<endpoint entity=\"ea\" state=\"partial\"><joining-info><when>t2</when>"
                                    "</joining-info></endpoint></user>"
                                    "<user entity=\"d\" state=\"partial\"><display-text>changed</display-text></user>"
                                    "<user entity=\"never-held\" state=\"deleted\"/>"
                                    "</users>")),
            ConferenceUpdate::Applied);
  EXPECT_EQ(picture.version, 2u);
  // "TRUE" and "2x" are not said: the held values stay.
  EXPECT_EQ(picture.conference_state->active, true);
  EXPECT_EQ(picture.conference_state->user_count, 2u);
  // An empty roles list keeps the held roles.
  EXPECT_EQ(picture.users[0].roles, std::vector<std::string>{"chair"});
  // Joining info is replaced whole.
  const auto& info = *picture.users[0].endpoints[0].joining_info;
  EXPECT_EQ(info.when, text("t2"));
  EXPECT_FALSE(info.reason.has_value());
  EXPECT_FALSE(info.by.has_value());
  // A change to a duplicated entity reaches only the first.
  EXPECT_EQ(picture.users[1].display_text, text("changed"));
  EXPECT_EQ(picture.users[2].display_text, text("second"));

  ASSERT_EQ(apply_text(picture, document("partial", 3, "<users state=\"deleted\"/>")), ConferenceUpdate::Applied);
  EXPECT_TRUE(picture.users.empty());
}

TEST(ConferenceInfo, WeightOfASmallPicture) {
  ConferenceInfo picture;
  picture.entity = "abc";                           // 3 + 8
  picture.conference_state = ConferenceState{};     // 4
  ConferenceUser user;
  user.entity = "sip:u";                            // 5 + 8
  user.display_text = "U";                          // 1 + 4
  user.roles = {"r1"};                              // roles list 4 + (2 + 4)
  ConferenceEndpoint endpoint;
  endpoint.entity = "e";                            // 1 + 8
  endpoint.status = xml::read_endpoint_status("weird");  // 5 + 4
  endpoint.joining_info = ExecutionInfo{};           // when absent 4
  EndpointMedia media;
  media.id = "1";                                   // 1 + 8
  media.type = "audio";                             // 5 + 4
  endpoint.media.push_back(media);                  // media list 4 + 18
  user.endpoints.push_back(endpoint);               // endpoints list 4 + (9 + 9 + 4 + 22)
  picture.users.push_back(user);                    // users list 4 + (13 + 5 + 10 + 48)
  const uint64_t expected = (3 + 8) + 4 + (4 + ((5 + 8) + (1 + 4) + (4 + 6) + (4 + (9 + 9 + 4 + (4 + 18)))));
  EXPECT_EQ(picture.weight(), expected);
}

TEST(ConferenceInfo, NotifyBodiesAndTypes) {
  auto notify = [](std::string_view content_types, std::string_view body) {
    std::string text =
        "NOTIFY sip:w@x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:c@x>;tag=1\r\n"
        "To: <sip:w@x>;tag=2\r\nCall-ID: c\r\nCSeq: 2 NOTIFY\r\nMax-Forwards: 70\r\n";
    text += content_types;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    std::vector<sip::HeaderField> fields;
    auto parsed = sip::RawMessage::parse_default(text, fields);
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
  };
  const std::string body = document("full", 1, "");
  ConferenceInfo picture;
  auto none = handle_conference_notify(picture, notify("", ""));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto wrong = handle_conference_notify(picture, notify("Content-Type: application/pidf+xml\r\n", body));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ConferenceInfoError::Kind::NotConferenceInfo);
  auto twice = handle_conference_notify(
      picture, notify("Content-Type: application/conference-info+xml\r\nContent-Type: application/conference-info+xml\r\n", body));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ConferenceInfoError::Kind::NotConferenceInfo);
  auto applied = handle_conference_notify(picture, notify("Content-Type: Application/Conference-Info+XML;charset=UTF-8\r\n", body));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->value(), ConferenceUpdate::Applied);
  EXPECT_EQ(picture.version, 1u);
}

}  // namespace
}  // namespace tavrin::ua
