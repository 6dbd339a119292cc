"""tools/compare-songs.py: its measures on signals with known answers, and one
openmsx song through the demo and fluidsynth -F into its table."""

import json
import math
import os
import unittest

from toolenv import BINARY_DIR, SOURCE_DIR, TempDirTest, run

TOOL = os.path.join(SOURCE_DIR, "tools", "compare-songs.py")
SONG = "5432gone_redfarn"  # the shortest of the songs (about a minute)


class CompareSongs(TempDirTest):
    def test_measures_give_the_known_answers(self):
        result = run([TOOL, "--self-test"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("FAILED", result.stdout)

    def test_one_song_lands_in_the_table_with_every_figure(self):
        table, figures = self.path("songs.md"), self.path("songs.json")
        result = run([TOOL, "--build", BINARY_DIR, "--song", SONG, "--banks", "fluidr3", "--effects", "off",
                      "--jobs", "1", "--markdown", table, "--json", figures], timeout=280)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(figures) as f:
            (row,) = json.load(f)["results"]
        for key in ("level_db", "band_distance_db", "shape_distance_db", "onset_match"):
            self.assertTrue(math.isfinite(row[key]), key)
        # Both renders cover the song and its tail, and play the same notes at
        # the same times whatever their tone.
        self.assertGreater(row["engine_seconds"], row["song_seconds"] - 0.1)
        self.assertGreater(row["fluidsynth_seconds"], row["song_seconds"] - 0.1)
        self.assertGreaterEqual(row["onset_match"], 0.9)
        with open(table) as f:
            text = f.read()
        self.assertIn(f"| {SONG} | fluidr3 | off |", text)
        self.assertIn("| fluidr3 | off | 1 |", text)


if __name__ == "__main__":
    unittest.main()
