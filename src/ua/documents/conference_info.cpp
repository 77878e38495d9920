// Reading conference-info documents, and merging them into the picture.
#include "ua/documents/conference_info.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/sip/media_type.hpp"
#include "core/sip/raw_message.hpp"
#include "util/text.hpp"
#include "xml/attributes.hpp"
#include "xml/document.hpp"
#include "xml/text.hpp"

namespace tavrin::ua {

// The kind is carried over by its numeric value, not by name, so the enumerators of Kind that an
// XML error can take must keep the same numbers as those of XmlError. Reordering either enum alone
// would silently turn one kind of error into another.
ConferenceInfoError ConferenceInfoError::from(const xml::XmlError& error) {
  return {static_cast<Kind>(error.kind), error.text};
}

namespace {

using xml::ElementState;
using xml::XmlElement;
using xml::XmlError;

// What the readers below return. Where T is itself an optional there are two layers: the outer one
// fails the whole document, while the inner one, left empty, means the document did not say.
template <typename T>
using Read = std::expected<T, ConferenceInfoError>;

// The text is held as a view and never copied, so pass a string literal; a temporary string would
// leave the error pointing at freed memory.
ConferenceInfoError malformed(std::string_view text) { return {ConferenceInfoError::Kind::Malformed, text}; }
ConferenceInfoError too_large(std::string_view text) { return {ConferenceInfoError::Kind::TooLarge, text}; }
ConferenceInfoError not_utf8() { return {ConferenceInfoError::Kind::NotUtf8, {}}; }

// Unwraps an XML result into `out`, or returns its error from the caller.
#define TRY_XML(out, expr)                                                   \
  do {                                                                       \
    auto result_ = (expr);                                                   \
    if (!result_) return std::unexpected(ConferenceInfoError::from(result_.error())); \
    out = std::move(*result_);                                               \
  } while (false)

// Gives an error, an empty optional or the text. Callers test the outer result first and the
// optional second, as number_of and flag_of do.
Read<OptionalText> text_of(const XmlElement& element, std::string_view name) {
  auto text = xml::xml_child_text(element.children, name);
  if (!text) return std::unexpected(ConferenceInfoError::from(text.error()));
  return std::move(*text);
}

Read<OptionalText> attribute(const XmlElement& element, std::string_view name) {
  auto value = xml::read_xml_attribute(element.attributes, name);
  if (!value) return std::unexpected(ConferenceInfoError::from(value.error()));
  return std::move(*value);
}

Read<ElementState> state_of(const XmlElement& element) {
  ElementState state{};
  TRY_XML(state, xml::read_element_state(element.attributes));
  return state;
}

// A number that is not one counts as not said.
Read<std::optional<uint32_t>> number_of(const XmlElement& element, std::string_view name) {
  // An absent child and a child whose text does not parse both end as an empty optional, so in a
  // later merge either one leaves the held number alone. Only an error from the XML layer fails
  // the document.
  auto text = text_of(element, name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<uint32_t>();
  return xml::parse_u32_text(**text);
}

// Exactly four spellings count, compared case-sensitively. Another word, such as "TRUE" or "yes",
// gives the same empty optional as a missing element and so never overwrites a held flag.
Read<std::optional<bool>> flag_of(const XmlElement& element, std::string_view name) {
  auto text = text_of(element, name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<bool>();
  if (**text == "true" || **text == "1") return std::optional<bool>(true);
  if (**text == "false" || **text == "0") return std::optional<bool>(false);
  return std::optional<bool>();
}

// Works like TRY_XML for calls whose error is already a ConferenceInfoError. It hides a return, so
// it fits only functions returning a Read. An expression with a comma inside template arguments
// needs its own parentheses, or the preprocessor splits it into extra macro arguments.
#define TRY(out, expr)                                      \
  do {                                                      \
    auto result_ = (expr);                                  \
    if (!result_) return std::unexpected(result_.error());  \
    out = std::move(*result_);                              \
  } while (false)

// Accepts a null list and gives an empty one, so callers can pass the result of find_xml_child
// straight in. Children not named "entry" are skipped and do not count towards the limit.
Read<std::vector<UriEntry>> read_uri_list(const XmlElement* list) {
  std::vector<UriEntry> entries;
  if (list == nullptr) return entries;
  for (const XmlElement& child : list->children) {
    if (child.name != "entry") continue;
    // Tested before the entry is read, so with a limit of 32 the 33rd entry fails the whole
    // document rather than being dropped, whatever it holds.
    if (entries.size() == kMaxConferenceUriEntries) return std::unexpected(too_large("URI entries"));
    UriEntry entry;
    OptionalText uri;
    TRY(uri, text_of(child, "uri"));
    // The uri is the key by which merge_uri_entries matches entries, so one without it could not
    // be placed in a held list.
    if (!uri) return std::unexpected(malformed("a URI entry with no uri"));
    entry.uri = std::move(*uri);
    TRY(entry.display_text, text_of(child, "display-text"));
    TRY(entry.purpose, text_of(child, "purpose"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// An absent status stays empty and leaves the held status alone in a merge; a present one goes
// through the reader, which takes over the string.
Read<std::optional<xml::MediaStatus>> media_status_of(const XmlElement& element) {
  OptionalText text;
  TRY(text, text_of(element, "status"));
  if (!text) return std::optional<xml::MediaStatus>();
  return std::optional<xml::MediaStatus>(xml::read_media_status_owned(std::move(*text)));
}

// The first failing step decides which error the caller sees. The available-media entries are read
// first, so a missing label there is reported ahead of a bad state attribute on the element
// itself.
Read<ConferenceDescription> read_description(const XmlElement& element) {
  ConferenceDescription description;
  if (const XmlElement* media = xml::find_xml_child(element.children, "available-media")) {
    for (const XmlElement& child : media->children) {
      if (child.name != "entry") continue;
      if (description.available_media.size() == kMaxAvailableMedia) {
        return std::unexpected(too_large("available media"));
      }
      AvailableMedia entry;
      OptionalText label;
      // The label is an attribute, unlike the other fields of the entry, which are child elements.
      // It is required because ConferenceDescription::merge matches entries by it.
      TRY(label, attribute(child, "label"));
      if (!label) return std::unexpected(malformed("an available-media entry with no label"));
      entry.label = std::move(*label);
      TRY(entry.display_text, text_of(child, "display-text"));
      TRY(entry.type, text_of(child, "type"));
      TRY(entry.status, media_status_of(child));
      description.available_media.push_back(std::move(entry));
    }
  }
  TRY(description.state, state_of(element));
  TRY(description.display_text, text_of(element, "display-text"));
  TRY(description.subject, text_of(element, "subject"));
  TRY(description.free_text, text_of(element, "free-text"));
  TRY(description.keywords, text_of(element, "keywords"));
  TRY(description.conf_uris, read_uri_list(xml::find_xml_child(element.children, "conf-uris")));
  TRY(description.service_uris, read_uri_list(xml::find_xml_child(element.children, "service-uris")));
  TRY(description.maximum_user_count, number_of(element, "maximum-user-count"));
  return description;
}

Read<HostInfo> read_host_info(const XmlElement& element) {
  HostInfo host;
  TRY(host.state, state_of(element));
  TRY(host.display_text, text_of(element, "display-text"));
  TRY(host.web_page, text_of(element, "web-page"));
  TRY(host.uris, read_uri_list(xml::find_xml_child(element.children, "uris")));
  return host;
}

Read<ConferenceState> read_conference_state(const XmlElement& element) {
  ConferenceState state;
  TRY(state.state, state_of(element));
  TRY(state.user_count, number_of(element, "user-count"));
  TRY(state.active, flag_of(element, "active"));
  TRY(state.locked, flag_of(element, "locked"));
  return state;
}

// An absent element gives an empty optional, but a present element with no children gives an
// ExecutionInfo with three empty fields. The difference matters later: the latter counts as given
// and replaces the held info, wiping its when, reason and by.
Read<std::optional<ExecutionInfo>> read_execution_info(const XmlElement& endpoint, std::string_view name) {
  const XmlElement* element = xml::find_xml_child(endpoint.children, name);
  if (element == nullptr) return std::optional<ExecutionInfo>();
  ExecutionInfo info;
  TRY(info.when, text_of(*element, "when"));
  TRY(info.reason, text_of(*element, "reason"));
  TRY(info.by, text_of(*element, "by"));
  return std::optional<ExecutionInfo>(std::move(info));
}

// The word reader is a template argument, so one function serves the status, joining-method and
// disconnection-method vocabularies. The reader is called only when the element is there.
template <typename Value, Value (*reader)(std::string)>
Read<std::optional<Value>> word_of(const XmlElement& element, std::string_view name) {
  OptionalText text;
  TRY(text, text_of(element, name));
  if (!text) return std::optional<Value>();
  return std::optional<Value>(reader(std::move(*text)));
}

// The entity is required whatever the state, since a deleted endpoint also has to be found by its
// key. Media elements lie directly among the endpoint's children, not inside a list element, hence
// the loop over all children.
Read<ConferenceEndpoint> read_endpoint(const XmlElement& element) {
  ConferenceEndpoint endpoint;
  TRY(endpoint.state, state_of(element));
  OptionalText entity;
  TRY(entity, attribute(element, "entity"));
  if (!entity) return std::unexpected(malformed("an endpoint with no entity"));
  endpoint.entity = std::move(*entity);
  TRY(endpoint.display_text, text_of(element, "display-text"));
  // The outer parentheses keep the comma between the template arguments from splitting the macro
  // call.
  TRY(endpoint.status, (word_of<xml::EndpointStatus, xml::read_endpoint_status>(element, "status")));
  TRY(endpoint.joining_method, (word_of<xml::JoiningMethod, xml::read_joining_method>(element, "joining-method")));
  TRY(endpoint.joining_info, read_execution_info(element, "joining-info"));
  TRY(endpoint.disconnection_method,
      (word_of<xml::DisconnectionMethod, xml::read_disconnection_method>(element, "disconnection-method")));
  TRY(endpoint.disconnection_info, read_execution_info(element, "disconnection-info"));
  for (const XmlElement& child : element.children) {
    if (child.name != "media") continue;
    if (endpoint.media.size() == kMaxEndpointMedia) return std::unexpected(too_large("media"));
    EndpointMedia media;
    OptionalText id;
    TRY(id, attribute(child, "id"));
    if (!id) return std::unexpected(malformed("a media element with no id"));
    media.id = std::move(*id);
    TRY(media.display_text, text_of(child, "display-text"));
    TRY(media.type, text_of(child, "type"));
    TRY(media.label, text_of(child, "label"));
    TRY(media.src_id, text_of(child, "src-id"));
    TRY(media.status, media_status_of(child));
    endpoint.media.push_back(std::move(media));
  }
  return endpoint;
}

// How many children are named `name`: the room a list of them takes.
size_t count_children(const XmlElement& element, std::string_view name) {
  // Gives the number before any limit is applied; callers cap it before they reserve memory.
  size_t count = 0;
  for (const XmlElement& child : element.children) count += child.name == name ? 1 : 0;
  return count;
}

// Reads one user with its roles and endpoints. An error in any endpoint fails the user, and
// through read_users the whole document.
Read<ConferenceUser> read_user(const XmlElement& element) {
  ConferenceUser user;
  if (const XmlElement* roles = xml::find_xml_child(element.children, "roles")) {
    for (const XmlElement& child : roles->children) {
      if (child.name != "entry") continue;
      // Role text is taken straight from the element instead of through text_of, so the UTF-8
      // check has to be made here. The view points into the parsed tree; emplace_back makes the
      // copy that outlives it.
      const std::string_view role = xml::trim_ascii_space(child.text);
      if (!util::is_utf8(role)) return std::unexpected(not_utf8());
      if (user.roles.size() == kMaxConferenceRoles) return std::unexpected(too_large("roles"));
      user.roles.emplace_back(role);
    }
  }
  TRY(user.state, state_of(element));
  OptionalText entity;
  TRY(entity, attribute(element, "entity"));
  if (!entity) return std::unexpected(malformed("a user with no entity"));
  user.entity = std::move(*entity);
  TRY(user.display_text, text_of(element, "display-text"));
  // The cap keeps the document from choosing the size of the allocation: with 20 endpoint
  // children, room for 16 is reserved and the 17th is refused in the loop.
  user.endpoints.reserve(std::min(count_children(element, "endpoint"), kMaxUserEndpoints));
  for (const XmlElement& child : element.children) {
    if (child.name != "endpoint") continue;
    auto endpoint = read_endpoint(child);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Tested after the endpoint has been read, so a malformed 17th endpoint is reported with its
    // own error and not as too many endpoints.
    if (user.endpoints.size() == kMaxUserEndpoints) return std::unexpected(too_large("endpoints"));
    user.endpoints.push_back(std::move(*endpoint));
  }
  return user;
}

Read<ConferenceUsers> read_users(const XmlElement& element) {
  ConferenceUsers users;
  TRY(users.state, state_of(element));
  // As with endpoints, the reservation stops at the limit, here 1024, however many user children
  // the element has.
  users.list.reserve(std::min(count_children(element, "user"), kMaxConferenceUsers));
  for (const XmlElement& child : element.children) {
    if (child.name != "user") continue;
    auto user = read_user(child);
    if (!user) return std::unexpected(user.error());
    if (users.list.size() == kMaxConferenceUsers) return std::unexpected(too_large("users"));
    users.list.push_back(std::move(*user));
  }
  return users;
}

#undef TRY
#undef TRY_XML

// Weights: lengths in bytes, every sum saturating.
uint64_t add(uint64_t a, uint64_t b) {
  // Compares against the maximum less b, which cannot wrap, instead of testing the sum after the
  // fact. With a at the maximum less 3 and b at 5, a exceeds the maximum less 5, so the maximum is
  // returned. A saturated weight therefore still fails the limit in within_limits.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
// For text that must be present, such as a key: its length plus 8.
uint64_t required(const std::string& text) { return add(text.size(), 8); }
// Costs 4 even when absent, unlike extra, which then costs nothing. A present text of 5 bytes
// weighs 13 here and 9 in extra.
uint64_t leading(const OptionalText& text) { return text ? add(text->size(), 8) : 4; }
uint64_t extra(const OptionalText& text) { return text ? add(text->size(), 4) : 0; }
template <typename Word>
uint64_t other_word(const std::optional<Word>& word) {
  // Only a word of kind Other carries its own text and adds weight; a recognised or absent word
  // adds 0. The && binds tighter than the ?:, so the word is not dereferenced when it is absent.
  return word && word->kind == Word::Kind::Other ? add(word->other.size(), 4) : 0;
}
template <typename Item>
uint64_t list_weight(const std::vector<Item>& items) {
  // The list itself costs 4, so an empty one weighs 4, not 0.
  uint64_t total = 4;
  for (const auto& item : items) total = add(total, item.weight());
  return total;
}
// Absent info weighs 0, while info that is present with all three fields empty weighs 4, through
// leading.
uint64_t execution_weight(const std::optional<ExecutionInfo>& info) {
  if (!info) return 0;
  return add(add(leading(info->when), extra(info->reason)), extra(info->by));
}

// The first entry of a list whose key equals `key` byte for byte.
template <typename Item, typename Key>
Item* find_by(std::vector<Item>& items, Key Item::*member, const Key& key) {
  // A linear search that stops at the first match, so a later duplicate of a key is never reached.
  // The pointer goes into the vector and is valid only until the vector grows or erases; callers
  // use it before they change the list.
  for (auto& item : items) {
    if (item.*member == key) return &item;
  }
  return nullptr;
}

// Merges an update into the entry with its key, or appends it.
template <typename Item, typename Key>
void merge_or_append(std::vector<Item>& items, Key Item::*member, const Item& update) {
  // For items with no state of their own: URI entries, available media and endpoint media. A merge
  // can add or change such an item but not remove it; that takes a Full or Deleted state on an
  // enclosing element. Two update entries with the same new key end as one, since the second finds
  // the first.
  if (Item* found = find_by(items, member, update.*member)) {
    found->merge(update);
  } else {
    items.push_back(update);
  }
}

// Applies one keyed element of a partial list by its own state: Full
// replaces the first entry with its key or is appended, Partial merges into
// it or is appended, Deleted removes it. `held` turns a document element
// into what the picture keeps.
template <typename Item, typename Key, typename Held>
void apply_keyed(std::vector<Item>& items, Key Item::*member, const Item& update, Held held) {
  // Looked up once, before any change to the list. Each case below then makes at most one change,
  // so the pointer is still valid when used.
  Item* found = find_by(items, member, update.*member);
  switch (update.state) {
    case ElementState::Full:
      if (found) {
        *found = held(update);
      } else {
        items.push_back(held(update));
      }
      break;
    case ElementState::Partial:
      if (found) {
        found->merge(update);
      } else {
        // A partial element with an unknown key is kept as if it were whole, and passes through
        // `held` so that it is not stored with the state Partial.
        items.push_back(held(update));
      }
      break;
    case ElementState::Deleted:
      // Subtracting data() turns the pointer into an index, and so into the iterator erase needs.
      // Erasing keeps the order of the remaining entries. A deletion for an unknown key is
      // ignored.
      if (found) items.erase(items.begin() + (found - items.data()));
      break;
  }
}

// The rule behind the field merges: an empty optional means unchanged. A partial document can
// therefore overwrite a field but not clear it; clearing takes a Full or Deleted element.
template <typename T>
void replace_if_given(std::optional<T>& held, const std::optional<T>& given) {
  if (given) held = given;
}

void merge_uri_entries(std::vector<UriEntry>& held, const std::vector<UriEntry>& update) {
  for (const auto& entry : update) merge_or_append(held, &UriEntry::uri, entry);
}

// The reader caps the lists of one document, but successive partial documents add up: 20 held URIs
// and 20 new ones are each allowed, yet give 40, over the limit of 32. Roles need no count here,
// because a merge replaces that list whole instead of extending it.
bool within_limits(const ConferenceInfo& picture) {
  if (picture.description) {
    const auto& d = *picture.description;
    if (d.conf_uris.size() > kMaxConferenceUriEntries || d.service_uris.size() > kMaxConferenceUriEntries ||
        d.available_media.size() > kMaxAvailableMedia) {
      return false;
    }
  }
  if (picture.host_info && picture.host_info->uris.size() > kMaxConferenceUriEntries) return false;
  if (picture.users.size() > kMaxConferenceUsers) return false;
  for (const auto& user : picture.users) {
    if (user.endpoints.size() > kMaxUserEndpoints) return false;
    for (const auto& endpoint : user.endpoints) {
      if (endpoint.media.size() > kMaxEndpointMedia) return false;
    }
  }
  return picture.weight() <= kMaxConferenceWeight;
}

// A block stored in the picture holds the state Full.
template <typename Block>
Block held_copy(const Block& block) {
  // The state says how to apply an element and means nothing once it is stored. It also takes part
  // in the defaulted operator==, so a leftover Partial would make otherwise equal blocks differ.
  Block copy = block;
  copy.state = ElementState::Full;
  return copy;
}

// Serves the description and the host info. A block missing from the document leaves the held one
// alone; a Partial block with nothing held to merge into is stored as it came.
template <typename Block>
void merge_block(std::optional<Block>& held, const std::optional<Block>& given) {
  if (!given) return;
  switch (given->state) {
    case ElementState::Deleted:
      held.reset();
      return;
    case ElementState::Full:
      held = held_copy(*given);
      return;
    case ElementState::Partial:
      if (held) {
        held->merge(*given);
      } else {
        held = held_copy(*given);
      }
      return;
  }
}

}  // namespace

// The uri is left out because it is the key: an entry gets here only when its uri already equals
// the update's. The other keyed types treat their keys the same way.
void UriEntry::merge(const UriEntry& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(purpose, update.purpose);
}

// A uri of 7 bytes with a display text of 2 and no purpose weighs 15 + 6 + 0 = 21.
uint64_t UriEntry::weight() const { return add(add(required(uri), extra(display_text)), extra(purpose)); }

void AvailableMedia::merge(const AvailableMedia& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(type, update.type);
  replace_if_given(status, update.status);
}

uint64_t AvailableMedia::weight() const {
  return add(add(add(required(label), extra(display_text)), extra(type)), other_word(status));
}

// The state is not copied, so the held description stays Full after a partial merge. The lists are
// merged by key, which means entries the update does not mention survive.
void ConferenceDescription::merge(const ConferenceDescription& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(subject, update.subject);
  replace_if_given(free_text, update.free_text);
  replace_if_given(keywords, update.keywords);
  replace_if_given(maximum_user_count, update.maximum_user_count);
  merge_uri_entries(conf_uris, update.conf_uris);
  merge_uri_entries(service_uris, update.service_uris);
  for (const auto& entry : update.available_media) merge_or_append(available_media, &AvailableMedia::label, entry);
}

// The user limit and the state add no weight. A description with nothing in it weighs 16: 4 for
// the absent display text and 4 for each of the three lists.
uint64_t ConferenceDescription::weight() const {
  uint64_t total = leading(display_text);
  for (const auto* text : {&subject, &free_text, &keywords}) total = add(total, extra(*text));
  total = add(total, list_weight(conf_uris));
  total = add(total, list_weight(service_uris));
  return add(total, list_weight(available_media));
}

void HostInfo::merge(const HostInfo& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(web_page, update.web_page);
  merge_uri_entries(uris, update.uris);
}

uint64_t HostInfo::weight() const {
  return add(add(leading(display_text), extra(web_page)), list_weight(uris));
}

void EndpointMedia::merge(const EndpointMedia& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(type, update.type);
  replace_if_given(label, update.label);
  replace_if_given(src_id, update.src_id);
  replace_if_given(status, update.status);
}

// The loop goes over pointers to the members, so the texts are measured without being copied.
uint64_t EndpointMedia::weight() const {
  uint64_t total = required(id);
  for (const auto* text : {&display_text, &type, &label, &src_id}) total = add(total, extra(*text));
  return add(total, other_word(status));
}

// Media entries are merged by id, and those the update leaves out stay. The held state is not
// touched.
void ConferenceEndpoint::merge(const ConferenceEndpoint& update) {
  replace_if_given(display_text, update.display_text);
  replace_if_given(status, update.status);
  replace_if_given(joining_method, update.joining_method);
  replace_if_given(disconnection_method, update.disconnection_method);
  // Execution info is replaced whole, never field by field.
  replace_if_given(joining_info, update.joining_info);
  replace_if_given(disconnection_info, update.disconnection_info);
  for (const auto& entry : update.media) merge_or_append(media, &EndpointMedia::id, entry);
}

// Each of the three words adds weight only when it is of kind Other, so an endpoint with just an
// entity of 7 bytes weighs 15 + 4 = 19.
uint64_t ConferenceEndpoint::weight() const {
  uint64_t total = add(required(entity), extra(display_text));
  total = add(total, other_word(status));
  total = add(total, other_word(joining_method));
  total = add(total, other_word(disconnection_method));
  total = add(total, execution_weight(joining_info));
  total = add(total, execution_weight(disconnection_info));
  return add(total, list_weight(media));
}

// The fields are copied one by one and the state is left out, so the result keeps the default,
// Full. A new member of ConferenceUser must be added here too, or it is lost on its way into the
// picture.
ConferenceUser ConferenceUser::from_document(const ConferenceUser& user) {
  ConferenceUser copy;
  copy.entity = user.entity;
  copy.display_text = user.display_text;
  copy.roles = user.roles;
  for (const auto& endpoint : user.endpoints) {
    if (endpoint.state != ElementState::Deleted) copy.endpoints.push_back(held_copy(endpoint));
  }
  return copy;
}

void ConferenceUser::merge(const ConferenceUser& update) {
  replace_if_given(display_text, update.display_text);
  // Roles have no optional around them, so an empty list counts as not said and the held roles
  // stay. A list that is given replaces them whole.
  if (!update.roles.empty()) roles = update.roles;
  for (const auto& endpoint : update.endpoints) {
    apply_keyed(endpoints, &ConferenceEndpoint::entity, endpoint,
                [](const ConferenceEndpoint& e) { return held_copy(e); });
  }
}

// An entity of 7 bytes with one role of 4 bytes and no endpoints weighs 15 + 12 + 4 = 31: the role
// list is 4 for itself and 4 + 4 for the role.
uint64_t ConferenceUser::weight() const {
  uint64_t total = add(required(entity), extra(display_text));
  uint64_t role_list = 4;
  for (const auto& role : roles) role_list = add(role_list, add(role.size(), 4));
  return add(add(total, role_list), list_weight(endpoints));
}

// The conference state holds only numbers and flags, so it counts as a flat 4. The version and the
// out-of-sync flag add nothing, and an empty picture weighs 8.
uint64_t ConferenceInfo::weight() const {
  uint64_t total = leading(entity);
  if (description) total = add(total, description->weight());
  if (host_info) total = add(total, host_info->weight());
  if (conference_state) total = add(total, 4);
  return add(total, list_weight(users));
}

// Changes the picture in place and checks neither version nor limits.
// ConferenceInfo::apply_document does that around it, handing in a copy for a partial document and
// a freshly emptied picture for a full one.
void apply_conference_notify(ConferenceInfo& picture, const ConferenceDocument& document) {
  merge_block(picture.description, document.description);
  merge_block(picture.host_info, document.host_info);

  // Handled by hand because ConferenceState has no merge method for merge_block to call; the
  // outcomes for each state are the same.
  if (const auto& given = document.conference_state) {
    if (given->state == ElementState::Deleted) {
      picture.conference_state.reset();
    } else if (picture.conference_state && given->state == ElementState::Partial) {
      auto& held = *picture.conference_state;
      replace_if_given(held.user_count, given->user_count);
      replace_if_given(held.active, given->active);
      replace_if_given(held.locked, given->locked);
    } else {
      // Reached for a Full block, and for a Partial one when nothing is held yet.
      picture.conference_state = held_copy(*given);
    }
  }

  if (!document.users) return;
  const ConferenceUsers& users = *document.users;
  // The state of the list decides whether the users' own states count. In a Full list a Partial
  // user is taken as complete and a Deleted one is skipped; in a Partial list each user is applied
  // by its own state; a Deleted list empties the picture whatever users it carries.
  switch (users.state) {
    case ElementState::Full:
      picture.users.clear();
      for (const auto& user : users.list) {
        if (user.state != ElementState::Deleted) picture.users.push_back(ConferenceUser::from_document(user));
      }
      break;
    case ElementState::Partial:
      for (const auto& user : users.list) {
        apply_keyed(picture.users, &ConferenceUser::entity, user, ConferenceUser::from_document);
      }
      break;
    case ElementState::Deleted:
      picture.users.clear();
      break;
  }
}

// With version 5 held, a document of version 5 or lower is Stale, full or not. A partial 6 is
// merged. A partial 8 shows a gap, sets the flag and asks for a new subscription; a partial 9
// after it gets AwaitingFullState, since the held version is still 5. A full document of version 6
// or higher is then taken and ends the wait.
ConferenceUpdate ConferenceInfo::apply_document(const ConferenceDocument& document) {
  if (version && document.version <= *version) return ConferenceUpdate::Stale;
  if (document.state == ElementState::Partial) {
    if (out_of_sync) return ConferenceUpdate::AwaitingFullState;
    // A partial document with no version held has nothing to build on and is treated like a gap.
    // The addition cannot wrap: with the highest version held, the document would already have
    // been Stale.
    if (!version || document.version != *version + 1) {
      out_of_sync = true;
      return ConferenceUpdate::Resubscribe;
    }
    // The limits can be judged only on the merged result, so the merge runs on a copy that
    // replaces the picture once it passes. The entity of a partial document is not taken over.
    ConferenceInfo copy = *this;
    copy.version = document.version;
    apply_conference_notify(copy, document);
    if (!within_limits(copy)) {
      out_of_sync = true;
      return ConferenceUpdate::Resubscribe;
    }
    *this = std::move(copy);
    return ConferenceUpdate::Applied;
  }
  *this = ConferenceInfo{};
  // The picture was just reset to its defaults, which also clears the out-of-sync flag. Whatever
  // the full document does not mention is therefore gone.
  version = document.version;
  entity = document.entity;
  // The version and entity are kept in the otherwise empty picture, so a late document with the
  // same or a lower version is still recognised as Stale.
  if (document.state == ElementState::Deleted) return ConferenceUpdate::Ended;
  apply_conference_notify(*this, document);
  return ConferenceUpdate::Applied;
}

// Builds the whole document before anything is merged, so an error anywhere in the body leaves the
// picture, its version and its flag untouched.
std::expected<ConferenceDocument, ConferenceInfoError> read_conference_info(std::string_view body) {
  auto root = xml::read_xml_document(body, xml::kConferenceInfoLimits);
  if (!root) return std::unexpected(ConferenceInfoError::from(root.error()));
  if (root->name != "conference-info") return std::unexpected(ConferenceInfoError{ConferenceInfoError::Kind::NotConferenceInfo, {}});

  ConferenceDocument document;
  auto entity = attribute(*root, "entity");
  if (!entity) return std::unexpected(entity.error());
  if (!*entity) return std::unexpected(malformed("no entity"));
  // The first star unwraps the expected, the second the optional; both were tested just above.
  document.entity = std::move(**entity);
  auto version = attribute(*root, "version");
  if (!version) return std::unexpected(version.error());
  // A missing version and one that does not parse end in the same error, because the version rules
  // cannot work without a number.
  const auto number = *version ? xml::parse_u32_text(**version) : std::nullopt;
  if (!number) return std::unexpected(malformed("no version"));
  document.version = *number;
  auto state = state_of(*root);
  if (!state) return std::unexpected(state.error());
  document.state = *state;

  // Each of the four blocks may be absent, and its optional then stays empty.
  // apply_conference_notify reads that as nothing to change, unlike a block that is present but
  // empty: an empty users element in state Full clears the list.
  if (const XmlElement* element = xml::find_xml_child(root->children, "conference-description")) {
    auto description = read_description(*element);
    if (!description) return std::unexpected(description.error());
    document.description = std::move(*description);
  }
  if (const XmlElement* element = xml::find_xml_child(root->children, "host-info")) {
    auto host = read_host_info(*element);
    if (!host) return std::unexpected(host.error());
    document.host_info = std::move(*host);
  }
  if (const XmlElement* element = xml::find_xml_child(root->children, "conference-state")) {
    auto conference_state = read_conference_state(*element);
    if (!conference_state) return std::unexpected(conference_state.error());
    document.conference_state = *conference_state;
  }
  if (const XmlElement* element = xml::find_xml_child(root->children, "users")) {
    auto users = read_users(*element);
    if (!users) return std::unexpected(users.error());
    document.users = std::move(*users);
  }
  return document;
}

std::expected<std::optional<ConferenceUpdate>, ConferenceInfoError> handle_conference_notify(
    ConferenceInfo& picture, const sip::RawMessage& notify) {
  const std::string_view body = notify.body();
  // Tested before the content type, so a NOTIFY without a body is not reported as being of the
  // wrong type.
  if (body.empty()) return std::optional<ConferenceUpdate>();
  const auto type = notify.content_type();
  if (!type || !type->matches("application", "conference-info+xml")) {
    return std::unexpected(ConferenceInfoError{ConferenceInfoError::Kind::NotConferenceInfo, {}});
  }
  auto document = read_conference_info(body);
  if (!document) return std::unexpected(document.error());
  // Stale, Resubscribe and AwaitingFullState come back as values, not as errors, so a caller must
  // look at the update itself to learn whether the picture changed.
  return std::optional<ConferenceUpdate>(picture.apply_document(*document));
}

}  // namespace tavrin::ua
