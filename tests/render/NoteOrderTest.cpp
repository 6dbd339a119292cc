// The delivery order of one sample's events: channel messages, the note-offs
// that end earlier notes, note-ons, then the note-offs of notes that start at
// that sample; and the held keys it follows across blocks.

#include "render/NoteOrder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// "+60" a note-on of key 60, "-60" a note-off, "c7" controller 7, "c123"
// all notes off; "t2:" before a token puts it on track 2; "@5" before a
// token puts it at offset 5.
std::vector<ScheduledNote> parse(const std::string& text)
{
    std::vector<ScheduledNote> events;
    std::istringstream in(text);
    for (std::string token; in >> token;)
    {
        int track = 1;
        int offset = 0;
        if (token[0] == 't')
        {
            track = std::stoi(token.substr(1));
            token = token.substr(token.find(':') + 1);
        }
        if (token[0] == '@')
        {
            const size_t end = token.find_first_not_of("0123456789", 1);
            offset = std::stoi(token.substr(1, end - 1));
            token = token.substr(end);
        }
        const int value = std::stoi(token.substr(1));
        ScheduledNote event{};
        if (token[0] == 'c')
            event = channelMessageEvent(0, track, 0xB0, value, 0);
        else
            event = channelMessageEvent(0, track, token[0] == '+' ? 0x90 : 0x80, value,
                                        token[0] == '+' ? 100 : 0);
        event.blockOffset = offset;
        events.push_back(event);
    }
    return events;
}

std::string show(const std::vector<ScheduledNote>& events)
{
    std::string out;
    for (const ScheduledNote& e : events)
    {
        if (!out.empty())
            out += ' ';
        if (e.trackId != 1)
            out += "t" + std::to_string(e.trackId) + ":";
        if (e.blockOffset != 0)
            out += "@" + std::to_string(e.blockOffset);
        out += isNoteEvent(e) ? (startsNote(e) ? "+" : "-") + std::to_string(e.note)
                              : "c" + std::to_string(e.data1);
    }
    return out;
}
} // namespace

TEST(NoteOrder, EachSamplesEventsFollowTheDeliveryRule)
{
    const struct
    {
        const char* before; // a block delivered first
        const char* block;
        const char* expected;
    } cases[] = {
        // A key re-struck where its note ends: the old note ends first,
        // whichever the source listed first.
        {"+60", "+60 -60", "-60 +60"},
        {"+60", "-60 +60", "-60 +60"},
        // A note of no length starts and then ends.
        {"", "-60 +60", "+60 -60"},
        {"", "+60 -60", "+60 -60"},
        // Both: the old note ends, the new one starts and ends.
        {"+60", "+60 -60 -60", "-60 +60 -60"},
        // Messages first; other keys' note-offs by whether they are held.
        {"+62", "+60 -61 c64 -62", "c64 -62 +60 -61"},
        // All notes off releases the channel's keys before the notes.
        {"+60", "+60 c123 -60", "c123 +60 -60"},
        // Keys are held per track.
        {"t2:+60", "+60 -60 t2:+60 t2:-60", "t2:-60 +60 t2:+60 -60"},
        // Offsets are ordered one by one; the keys follow within the block.
        {"", "+60 @10-60 @10+60 @20+60 @20-60", "+60 @10-60 @10+60 @20-60 @20+60"},
        // A note-off of a key released before does not count as held.
        {"+60 @5-60", "+60 -60", "+60 -60"},
    };
    for (const auto& c : cases)
    {
        NoteOrder order;
        std::vector<ScheduledNote> before = parse(c.before);
        order.apply(before.data(), before.size());
        std::vector<ScheduledNote> block = parse(c.block);
        order.apply(block.data(), block.size());
        EXPECT_EQ(show(block), c.expected) << "after \"" << c.before << "\": " << c.block;
    }
}

TEST(NoteOrder, HeldKeysFollowTheDeliveredEventsAndCanBeForgotten)
{
    NoteOrder order;
    // 61 starts and ends at 0, and again at 3; 62 is re-struck at 3.
    std::vector<ScheduledNote> block = parse("+60 +61 -61 +62 t-7:+127 @3-61 @3+61 @3+62 @3-62");
    order.apply(block.data(), block.size());
    EXPECT_TRUE(order.isHeld(1, 0, 60));
    EXPECT_FALSE(order.isHeld(1, 0, 61));
    EXPECT_TRUE(order.isHeld(1, 0, 62));
    EXPECT_TRUE(order.isHeld(-7, 0, 127));
    EXPECT_FALSE(order.isHeld(1, 1, 60));
    order.forget();
    EXPECT_FALSE(order.isHeld(1, 0, 60));
    EXPECT_FALSE(order.isHeld(-7, 0, 127));
    // More tracks than the table follows: the extra ones count as holding
    // nothing, so their notes of no length still end.
    for (int track = 0; track < static_cast<int>(NoteOrder::trackSlots); ++track)
    {
        std::vector<ScheduledNote> one = parse("t" + std::to_string(track + 100) + ":+60");
        order.apply(one.data(), one.size());
    }
    std::vector<ScheduledNote> last = parse("t5000:+60 t5000:-60");
    order.apply(last.data(), last.size());
    EXPECT_EQ(show(last), "t5000:+60 t5000:-60");
}
