// LoadMidiFileClip's clip content against the demo's reader: every openmsx
// song gives the same notes (channel, key, velocity, start and length) and
// the same channel messages at the same samples, in play order.

#include "render/clips/MidiFileClip.h"
#include "MidiFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <tuple>
#include <vector>

namespace
{
std::vector<std::string> openmsxSongs()
{
    const std::string folder = "/usr/share/games/openttd/baseset/openmsx";
    std::vector<std::string> songs;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mid") == 0)
                songs.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(songs.begin(), songs.end());
    return songs;
}

using Message = std::tuple<int64_t, int, int, int>; // sample, status, data1, data2
} // namespace

TEST(MidiFileClip, EveryOpenmsxSongGivesTheReadersNotesAtTheirSamples)
{
    const std::vector<std::string> songs = openmsxSongs();
    if (songs.empty())
        GTEST_SKIP() << "openttd-openmsx is not installed";
    for (const std::string& song : songs)
    {
        SCOPED_TRACE(song);
        orvanel_demo::MidiFileData file;
        std::string error;
        ASSERT_TRUE(orvanel_demo::readMidiFile(song, file, error)) << error;
        const MidiClipContentPtr content = midiFileClipContent(file, 44100.0);

        // Note-ons (start, channel, key, velocity) and note-offs (end,
        // channel, key): overlapping notes of one key pair either way, so
        // the two are compared apart.
        using On = std::tuple<int64_t, int, int, float>;
        using Off = std::tuple<int64_t, int, int>;
        std::vector<On> clipOns;
        std::vector<Off> clipOffs;
        std::vector<Message> clipMessages;
        for (size_t i = 1; i < content->events.size(); ++i)
            ASSERT_FALSE(content->events[i] < content->events[i - 1]) << "play order at " << i;
        for (const MidiClipEvent& event : content->events)
        {
            if (event.rank == MidiClipEvent::noteOn)
                clipOns.emplace_back(event.offset, event.status & 0x0F, event.data1, event.velocity);
            else if (event.rank == MidiClipEvent::message)
                clipMessages.emplace_back(event.offset, event.status, event.data1, event.data2);
            else
                clipOffs.emplace_back(event.offset, event.status & 0x0F, event.data1);
        }
        std::vector<On> readerOns;
        std::vector<Off> readerOffs;
        for (const orvanel_demo::TimelineNote& note : orvanel_demo::timelineNotes(file, 44100.0))
        {
            readerOns.emplace_back(note.startSample, note.channel, note.note, note.velocity);
            readerOffs.emplace_back(note.startSample + note.lengthSamples, note.channel, note.note);
        }
        std::vector<Message> readerMessages;
        for (const orvanel_demo::TimelineControl& control : orvanel_demo::timelineControls(file, 44100.0))
            readerMessages.emplace_back(control.sample, control.status, control.data1, control.data2);
        // Ons are in play order already; offs and messages keep their order
        // within a sample.
        std::sort(clipOns.begin(), clipOns.end());
        std::sort(readerOns.begin(), readerOns.end());
        std::sort(clipOffs.begin(), clipOffs.end());
        std::sort(readerOffs.begin(), readerOffs.end());
        std::stable_sort(clipMessages.begin(), clipMessages.end(),
                         [](const Message& a, const Message& b) { return std::get<0>(a) < std::get<0>(b); });
        std::stable_sort(readerMessages.begin(), readerMessages.end(),
                         [](const Message& a, const Message& b) { return std::get<0>(a) < std::get<0>(b); });
        EXPECT_GT(readerOns.size(), 0u);
        EXPECT_EQ(clipOns, readerOns);
        EXPECT_EQ(clipOffs, readerOffs);
        EXPECT_EQ(clipMessages, readerMessages);
        EXPECT_EQ(content->events.size(), 2 * file.notes.size() + file.controls.size());
    }
}
