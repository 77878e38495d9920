// Handle resolution: every way a handle can be wrong gets its own status and
// text, and no wrong handle reaches an object.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ffi/handles.hpp"
#include "ffi/stack.hpp"

namespace tavrin::ffi {
namespace {

// The answer for a value that matches no slot of this library, whether it is zero, has an unused
// kind, or carries a tag its slot does not have.
constexpr const char* kNotOurs = "not a handle from this library";
// The answer of a stack's own tables when a well-formed handle belongs to a different stack,
// including an earlier one that had the same tag.
constexpr const char* kOtherStack =
    "the handle was minted by another stack, and a handle names something only on the stack that minted it";
// The answer when slot and kind fit but the generation does not, and it goes with StaleHandle.
constexpr const char* kGone = "what the handle named is gone";
// The pseudonym key stack creation would derive; these tests log nothing.
constexpr std::array<uint8_t, 32> kPseudonymKey{};

// Keeps the handle and the reference apart because they end separately: close_stack makes the
// handle stale, while the stack's slot is freed only when the last reference is dropped.
struct Opened {
  uint64_t handle;
  std::shared_ptr<Stack> stack;
};

// A new stack; on refusal the test fails and gets no stack (callers ASSERT it).
Opened open() {
  auto opened = open_stack(util::Instant::from_offset(util::Duration::from_secs(100)), kPseudonymKey);
  // An EXPECT, because the fatal ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {0, nullptr};
  return {opened->handle, std::move(opened->stack)};
}

// Resolves a handle that is expected to fail and hands back the reason. If it resolves after all,
// the failure is noted and an Ok refusal with no text is returned, which the callers' comparisons
// then reject as well.
Refusal resolve_refusal(uint64_t handle) {
  auto resolved = resolve_for_export(handle);
  EXPECT_FALSE(resolved.has_value()) << "handle " << handle << " resolved";
  if (resolved) return {TavrinStatus::Ok, ""};
  return resolved.error();
}

// A handle packs four parts: the generation from bit 36 up, the kind in bits 32 to 35, the stack's
// tag in bits 24 to 31 and the slot index in the low 24 bits. The rows spoil one part or another
// and pin the answer for it.
TEST(HandleDecoding, ValuesThatAreNoHandle) {
  Opened s = open();
  ASSERT_TRUE(s.stack);
  struct Case {
    const char* name;
    uint64_t value;
    TavrinStatus status;
    std::string text;
  };
  // The low 32 bits of a real handle, so the kind 15 row is wrong in its kind and not in its tag
  // or slot.
  const uint64_t tag_and_slot = s.handle & 0xFFFFFFFFull;
  // A generation counts from 1, so the smallest handle is 2^36 and the value just below it is
  // refused as no handle. A generation that is too high is reported as stale, even though such a
  // handle was not given out yet.
  const std::vector<Case> cases = {
      {"none", 0, TavrinStatus::InvalidHandle, kNotOurs},
      {"below 2^36", (uint64_t{1} << 36) - 1, TavrinStatus::InvalidHandle, kNotOurs},
      {"kind 9", compose_handle(1, HandleKind::Stack, 0, 0) | (uint64_t{9} << 32), TavrinStatus::InvalidHandle,
       kNotOurs},
      {"kind 15", (uint64_t{1} << 36) | (uint64_t{15} << 32) | tag_and_slot, TavrinStatus::InvalidHandle, kNotOurs},
      {"a call where a stack is wanted", compose_handle(1, HandleKind::Call, s.stack->tag(), 0),
       TavrinStatus::InvalidHandle, "this handle names a call, and that is not what was asked for here"},
      {"a call's media", compose_handle(1, HandleKind::Media, 0, 0), TavrinStatus::InvalidHandle,
       "this handle names a call's media, and that is not what was asked for here"},
      {"slot past the registry", compose_handle(1, HandleKind::Stack, s.stack->tag(), 0xFFFFFF),
       TavrinStatus::InvalidHandle, kNotOurs},
      {"altered tag bits", s.handle ^ (uint64_t{0x5A} << 24), TavrinStatus::InvalidHandle, kNotOurs},
      {"later generation", s.handle + (uint64_t{1} << 36), TavrinStatus::StaleHandle, kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refusal r = resolve_refusal(c.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  // The refused look-ups must leave the real handle working.
  ASSERT_TRUE(resolve_for_export(s.handle).has_value());
  ASSERT_TRUE(close_stack(s.handle).has_value());
}

TEST(HandleDecoding, EveryKindHasItsText) {
  const std::vector<std::pair<HandleKind, std::string>> kinds = {
      {HandleKind::Stack, "a stack"},
      {HandleKind::Account, "an account"},
      {HandleKind::Call, "a call"},
      {HandleKind::Media, "a call's media"},
      {HandleKind::Subscription, "a subscription"},
      {HandleKind::Announcement, "an announced call"},
      {HandleKind::ResolveDialog, "a dialog waiting to be resolved"},
      {HandleKind::MessageSend, "a message send"},
      {HandleKind::LocalConference, "a local conference"},
  };
  for (const auto& [kind, text] : kinds) {
    // Asks for a stack, or for a call when the kind is itself a stack, so the kinds differ in each
    // row. Decoding looks only at the bits, so generation 3, tag 7 and index 9 need not exist.
    auto decoded = decode_handle(compose_handle(3, kind, 7, 9), kind == HandleKind::Stack ? HandleKind::Call
                                                                                           : HandleKind::Stack);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(handle_error_status(decoded.error()).text,
              "this handle names " + text + ", and that is not what was asked for here");
  }
}

TEST(StackHandles, DestroyedStackIsStaleAndItsSlotIsReused) {
  Opened first = open();
  ASSERT_TRUE(first.stack);
  // Saved now, because the stack reference is dropped further down while the slot is still being
  // watched.
  uint8_t tag = first.stack->tag();
  // Minted on the first stack so that it can be tried later on a second stack with the same tag.
  auto account = first.stack->state().accounts.mint(41);
  ASSERT_TRUE(account.has_value());
  ASSERT_TRUE(close_stack(first.handle).has_value());

  // The test still holds a reference to the stack here, so it is the closing of the handle, not
  // the end of the object, that makes it stale.
  Refusal r = resolve_refusal(first.handle);
  EXPECT_EQ(r.status, TavrinStatus::StaleHandle);
  EXPECT_EQ(r.text, kGone);
  // Removing twice answers Gone too.
  EXPECT_EQ(close_stack(first.handle).error().status, TavrinStatus::StaleHandle);

  // The slot stays used while the stack object lives (a poll may hold it).
  EXPECT_EQ(StackSlots::slot_state(tag), 1u);
  first.stack.reset();
  // Slot states are 0 for free, 1 for in use and, as a later test shows, 2 for retired.
  EXPECT_EQ(StackSlots::slot_state(tag), 0u);

  Opened second = open();
  ASSERT_TRUE(second.stack);
  // Without the same tag the rest would prove little, since a differing tag alone would be enough
  // to refuse the old account handle.
  ASSERT_EQ(second.stack->tag(), tag);
  // The slot remembers how far its earlier stack's generations went and starts the next one above
  // them. That is how an old handle with the same tag and index is told apart from a new one.
  EXPECT_GT(second.stack->state().accounts.guard()->first_generation(), 1u);
  // The earlier stack's account handle is refused as another stack's.
  auto resolved = second.stack->state().accounts.resolve(*account);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(handle_error_status(resolved.error()).text, kOtherStack);
  ASSERT_TRUE(close_stack(second.handle).has_value());
}

TEST(StackHandles, TwoHundredFiftySeventhStackIsRefused) {
  std::vector<Opened> stacks;
  // A tag has 8 bits, so 256 stacks use up the range 0 to 255. The test needs all of them and so
  // depends on other tests having freed theirs.
  for (int i = 0; i < 256; ++i) {
    auto opened = open_stack(util::Instant::from_offset(util::Duration::from_secs(100)), kPseudonymKey);
    ASSERT_TRUE(opened.has_value()) << "stack " << i << " refused: another test left a slot taken";
    stacks.push_back({opened->handle, std::move(opened->stack)});
  }
  auto refused = open_stack(util::Instant::origin(), kPseudonymKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, TavrinStatus::Exhausted);
  EXPECT_EQ(refused.error().text,
            "no stack tag is free: a process has 256, and a stack holds one from its creation until it is destroyed "
            "and no poll is still running on it");

  // Destroying one frees its slot only once its last reference goes.
  Opened last = std::move(stacks.back());
  // Moving an Opened copies its handle number, so the element left behind must go. The closing
  // loop at the end would otherwise close this handle a second time and fail.
  stacks.pop_back();
  ASSERT_TRUE(close_stack(last.handle).has_value());
  // The handle is closed, but last.stack still refers to the object, so the tag is not free yet.
  EXPECT_FALSE(open_stack(util::Instant::origin(), kPseudonymKey).has_value());
  // Dropping the reference is what frees the tag, and the next open succeeds.
  last.stack.reset();
  auto again = open_stack(util::Instant::origin(), kPseudonymKey);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(close_stack(again->handle).has_value());
  for (Opened& s : stacks) ASSERT_TRUE(close_stack(s.handle).has_value());
}

TEST(StackSlotsRetire, SlotWhoseGenerationsRanOutIsNeverUsedAgain) {
  Opened s = open();
  ASSERT_TRUE(s.stack);
  uint8_t tag = s.stack->tag();
  ASSERT_TRUE(close_stack(s.handle).has_value());
  // With the handle closed and the reference gone, the slot is free and can be set up for the next
  // stack.
  s.stack.reset();
  // The retirement stays inside this test, however it ends: the other tests of
  // the program, in any order, find all 256 slots.
  struct Unretire {
    uint8_t tag;
    // Runs in a destructor because a failed ASSERT returns from the test early and would skip a
    // plain call at the end.
    ~Unretire() { StackSlots::unretire_for_tests(tag); }
  } unretire{tag};
  // Puts the slot at its last generation, so that the next stack to use it has no generation left
  // to pass on.
  StackSlots::set_generation_for_tests(tag, kMaxGeneration);
  {
    // The inner block ends this stack's reference, and it is then that the slot is given up and
    // retires.
    Opened t = open();
    ASSERT_TRUE(t.stack);
    ASSERT_EQ(t.stack->tag(), tag);
    auto h = t.stack->state().calls.mint(1);
    ASSERT_TRUE(h.has_value());
    // Shifting by 36 leaves the generation alone. The last generation is itself still usable for
    // minting.
    EXPECT_EQ(*h >> 36, kMaxGeneration);
    ASSERT_TRUE(close_stack(t.handle).has_value());
  }
  EXPECT_EQ(StackSlots::slot_state(tag), 2u);
  Opened u = open();
  ASSERT_TRUE(u.stack);
  // The slot was free by reference count, yet the new stack has to take another one.
  EXPECT_NE(u.stack->tag(), tag);
  ASSERT_TRUE(close_stack(u.handle).has_value());
}

class HandleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = open();
    ASSERT_TRUE(stack_.stack);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, and in that case there is no stack to close.
    if (stack_.stack) {
      ASSERT_TRUE(close_stack(stack_.handle).has_value());
    }
  }
  HandleTable& calls() { return stack_.stack->state().calls; }
  Opened stack_;
};

// find_or_mint returns the existing handle while the id is live, so a caller sees one handle per
// object however often it asks. Once that handle is removed, the same id gets a new one.
TEST_F(HandleTableTest, FindOrMintGivesOneHandlePerLiveId) {
  auto a = calls().find_or_mint(7);
  auto b = calls().find_or_mint(7);
  auto c = calls().find_or_mint(8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(calls().resolve(*a).value(), 7u);

  // Removal returns the id that was stored, and a second removal of the same handle fails.
  EXPECT_EQ(calls().remove(*a).value(), 7u);
  auto gone = calls().resolve(*a);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(handle_error_status(gone.error()).status, TavrinStatus::StaleHandle);
  EXPECT_FALSE(calls().remove(*a).has_value());

  // The freed entry comes back with the next generation.
  auto d = calls().find_or_mint(7);
  ASSERT_TRUE(d.has_value());
  // The low 24 bits are the entry's index: the same entry is used again, and the generation
  // compared next is what keeps the old handle apart from the new one.
  EXPECT_EQ(*d & 0xFFFFFF, *a & 0xFFFFFF);
  EXPECT_EQ((*d >> 36), (*a >> 36) + 1);
  // The handle was minted by the calls table but is seen through the accounts table's guard: a
  // stack's tables share one guard, which records the highest generation they reached.
  EXPECT_EQ(stack_.stack->state().accounts.guard()->highest_minted(), static_cast<uint32_t>(*d >> 36));
}

TEST_F(HandleTableTest, RetireByIdAndTwoWordKeys) {
  // Among many live entries an id still finds its own handle, and retiring
  // it by id makes that handle stale while its neighbours live on.
  std::vector<uint64_t> handles;
  // Ids run from 0 in step with the vector, so handles[n] is the handle of id n in the checks
  // below.
  for (uint32_t id = 0; id < 1000; ++id) handles.push_back(*calls().find_or_mint(id));
  EXPECT_EQ(*calls().find_or_mint(999), handles[999]);
  EXPECT_TRUE(calls().retire(500));
  EXPECT_FALSE(calls().retire(500));
  EXPECT_FALSE(calls().resolve(handles[500]).has_value());
  EXPECT_EQ(calls().resolve(handles[501]).value(), 501u);
  // Asking for the retired id again gives a new handle and does not revive the stale one.
  EXPECT_NE(*calls().find_or_mint(500), handles[500]);

  // A dialog's two words are one key: (3, 9) and (9, 3) differ, and a key
  // whose low word equals another's is not confused with it.
  HandleTable& dialogs = stack_.stack->state().resolve_dialogs;
  // The three keys overlap on purpose: the second has the words of the first in reverse, and the
  // third shares its 9.
  uint64_t a = *dialogs.find_or_mint_pair(3, 9);
  uint64_t b = *dialogs.find_or_mint_pair(9, 3);
  uint64_t c = *dialogs.find_or_mint_pair(4, 9);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(*dialogs.find_or_mint_pair(3, 9), a);
  EXPECT_EQ(dialogs.resolve_pair(c).value(), (std::pair<uint32_t, uint32_t>{4, 9}));
  EXPECT_TRUE(dialogs.retire_pair(3, 9));
  EXPECT_FALSE(dialogs.resolve_pair(a).has_value());
  // (4, 9) has to survive the retirement of (3, 9), which shows that both words are compared.
  EXPECT_TRUE(dialogs.resolve_pair(c).has_value());

  // A second mint of a live id: retiring the first leaves the second found.
  uint64_t first = *calls().mint(2000);
  // mint does not look for an existing entry as find_or_mint does, so id 2000 now has two live
  // handles, and the look-up gives the first.
  uint64_t second = *calls().mint(2000);
  EXPECT_EQ(*calls().find_or_mint(2000), first);
  EXPECT_EQ(calls().remove(first).value(), 2000u);
  EXPECT_EQ(*calls().find_or_mint(2000), second);
}

TEST_F(HandleTableTest, WrongKindAndForeignHandlesAreRefused) {
  auto call = calls().mint(3);
  ASSERT_TRUE(call.has_value());
  auto as_account = stack_.stack->state().accounts.resolve(*call);
  ASSERT_FALSE(as_account.has_value());
  EXPECT_EQ(handle_error_status(as_account.error()).text,
            "this handle names a call, and that is not what was asked for here");

  // Flipping the lowest tag bit names a neighbouring tag and leaves generation, kind and index
  // intact, so the tag alone decides the answer.
  uint64_t other_tag = *call ^ (uint64_t{1} << 24);
  EXPECT_EQ(calls().resolve(other_tag).error().kind, HandleError::Kind::OtherStack);
  // Index 500 lies beyond what this table has handed out. That is Invalid and not Gone, because
  // there was nothing there to go away.
  uint64_t past = compose_handle(static_cast<uint32_t>(*call >> 36), HandleKind::Call, stack_.stack->tag(), 500);
  EXPECT_EQ(calls().resolve(past).error().kind, HandleError::Kind::Invalid);
}

TEST_F(HandleTableTest, EntryAtTheLastGenerationRetires) {
  auto h = calls().mint(5);
  ASSERT_TRUE(h.has_value());
  uint32_t index = static_cast<uint32_t>(*h & 0xFFFFFF);
  // Moves the entry itself to the last generation, so the minted handle no longer fits and the
  // matching one is composed by hand below.
  calls().set_generation_for_tests(index, kMaxGeneration);
  uint64_t last = compose_handle(kMaxGeneration, HandleKind::Call, stack_.stack->tag(), index);
  EXPECT_EQ(calls().remove(last).value(), 5u);
  auto next = calls().mint(6);
  ASSERT_TRUE(next.has_value());
  // With no higher generation to give, reusing the entry would repeat a handle already given out,
  // so the new id takes another entry.
  EXPECT_NE(*next & 0xFFFFFF, index);
  // A retired entry still answers Gone, as an ordinary removed one does, so the holder of the last
  // handle sees no difference.
  EXPECT_EQ(calls().resolve(last).error().kind, HandleError::Kind::Gone);
}

TEST(Registry, RemovedSlotIsReusedWithTheNextGenerationUntilItRetires) {
  // The registry holds shared objects under handles of one kind. The caller supplies the tag,
  // which is separate from the slot index: tags 4 and 5 both land in slot 0 here.
  HandleRegistry<int> registry(HandleKind::LocalConference);
  auto first = registry.insert(std::make_shared<int>(1), 4);
  ASSERT_TRUE(first.has_value());
  // A new registry starts at generation 1 in slot 0.
  EXPECT_EQ(*first, compose_handle(1, HandleKind::LocalConference, 4, 0));
  EXPECT_EQ(*registry.resolve(*first).value(), 1);
  ASSERT_TRUE(registry.remove(*first).has_value());
  EXPECT_EQ(registry.resolve(*first).error().kind, HandleError::Kind::Gone);

  auto second = registry.insert(std::make_shared<int>(2), 5);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, compose_handle(2, HandleKind::LocalConference, 5, 0));
  // The same slot under another stack's tag is not this handle.
  EXPECT_EQ(registry.resolve(compose_handle(2, HandleKind::LocalConference, 4, 0)).error().kind,
            HandleError::Kind::Invalid);

  // Skips ahead to the last generation, since getting there by inserting and removing would take
  // far too many rounds.
  registry.set_generation_for_tests(0, kMaxGeneration);
  uint64_t last = compose_handle(kMaxGeneration, HandleKind::LocalConference, 5, 0);
  ASSERT_TRUE(registry.remove(last).has_value());
  auto third = registry.insert(std::make_shared<int>(3), 5);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third & 0xFFFFFF, 1u);  // slot 0 retired for good
  EXPECT_EQ(registry.resolve(last).error().kind, HandleError::Kind::Gone);
}

// While a frame of a stack is on this thread's list, exports on that stack are refused as Busy,
// closing it included. The refusal depends on the list and not on the lock, which stays free.
TEST(FrameList, StackExportInsideAFrameOfThatStackIsBusy) {
  Opened s = open();
  ASSERT_TRUE(s.stack);
  {
    FrameListEntry frame(s.handle);
    Refusal r = resolve_refusal(s.handle);
    EXPECT_EQ(r.status, TavrinStatus::Busy);
    EXPECT_EQ(r.text,
              "this thread is inside a frame of a call on this stack, and the stack's work may need that call's "
              "media: call into the stack once the frame is done");
    EXPECT_FALSE(s.stack->locked());
    EXPECT_EQ(close_stack(s.handle).error().status, TavrinStatus::Busy);
    // The test comes before any check of the handle itself.
    FrameListEntry junk(12345);
    // 12345 is below 2^36 and would otherwise be InvalidHandle, so Busy shows that the frame list
    // is consulted first.
    EXPECT_EQ(resolve_for_export(12345).error().status, TavrinStatus::Busy);
  }
  // Both entries took themselves off the list as the block ended, which makes the stack reachable
  // again.
  EXPECT_TRUE(frame_list::empty());
  EXPECT_TRUE(resolve_for_export(s.handle).has_value());
  // The audio resolution neither looks at the frame list nor finds an engine.
  FrameListEntry frame(s.handle);
  auto audio = resolve_stack_for_audio(s.handle);
  ASSERT_TRUE(audio.has_value());
  // Success with a null engine is a normal answer here, so an audio caller has to check the
  // pointer as well as the result.
  EXPECT_EQ(*audio, nullptr);
  // Taken off by hand, because close_stack would answer Busy while the frame is listed. The
  // entry's destructor then pops a handle that is absent, which does nothing.
  frame_list::pop(s.handle);
  ASSERT_TRUE(close_stack(s.handle).has_value());
}

TEST(FrameList, PopRemovesTheLastOccurrenceOnly) {
  frame_list::push(1);
  frame_list::push(2);
  frame_list::push(1);
  // The list is 1, 2, 1 and this removes the last 1. The first one remains, so handle 1 still
  // counts as inside a frame.
  frame_list::pop(1);
  EXPECT_TRUE(frame_list::contains(1));
  frame_list::pop(3);  // absent: nothing happens
  frame_list::pop(1);
  EXPECT_FALSE(frame_list::contains(1));
  frame_list::pop(2);
  EXPECT_TRUE(frame_list::empty());
}

// Twenty frames deep (more than a thread keeps without allocating), handles
// 1 to 7 repeating, then taken off in an order that reaches into the middle:
// after each pop a handle is listed exactly while frames of it are left.
TEST(FrameList, ListsManyFramesAndPopsAnyOfThem) {
  // Counts the frames left per handle as a model to compare the list with. Handles start at 1, so
  // element 0 stays unused.
  std::array<int, 8> left{};
  for (uint64_t i = 0; i < 20; ++i) {
    // Twenty pushes are two full rounds of 1 to 7 and then 1 to 6, so handle 7 is listed twice and
    // the others three times.
    frame_list::push(i % 7 + 1);
    ++left[i % 7 + 1];
  }
  // Uses each handle as often as it was pushed. The first pop takes 3 while 4, 5 and 6 lie above
  // it, so entries have to be removed from the middle.
  const uint64_t pops[] = {3, 7, 1, 1, 5, 2, 6, 4, 3, 1, 2, 7, 5, 6, 4, 3, 2, 6, 5, 4};
  size_t popped = 0;
  for (uint64_t handle : pops) {
    frame_list::pop(handle);
    // Guards the test's own table: a handle popped more often than it was pushed would stop here
    // instead of turning the count negative.
    ASSERT_GT(left[handle], 0) << handle;
    --left[handle];
    ++popped;
    // Checks the seven handles after each pop, so a pop that removed the wrong entry shows up at
    // once, with its position.
    for (uint64_t h = 1; h <= 7; ++h) ASSERT_EQ(frame_list::contains(h), left[h] > 0) << "after " << popped;
    ASSERT_EQ(frame_list::empty(), popped == 20);
  }
  EXPECT_EQ(popped, 20u);
  EXPECT_TRUE(frame_list::empty());
}

}  // namespace
}  // namespace tavrin::ffi
