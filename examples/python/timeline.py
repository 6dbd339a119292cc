"""Notes on the timeline, the transport, and the engine's JSON texts.

    python3 timeline.py [instrument file] [driver type]

Schedules a phrase in beats and one note in samples, plays the transport
until the phrase is over, and prints the position, tempo and meters while it
plays. Exit status 1 with the engine's message when something fails.
"""
import sys
import time

import orvanel


def main() -> int:
    instrument = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else "/usr/share/sounds/sf2/TimGM6mb.sf2"
    driver = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    try:
        with orvanel.Engine(driver=driver) as engine:
            status = engine.status()
            print(f"{status['driver']} \"{status['outputDevice']}\" at {status['sampleRate']:g} Hz")
            engine.load_instrument_preset(1, instrument)  # a SoundFont's preset 0:0, other files whole
            engine.set_track_pan(1, -0.2)

            engine.bpm = 100.0  # beats become samples at the tempo of this moment
            engine.position = 0
            for i, note in enumerate([60, 64, 67, 72, 67, 64, 60]):
                engine.schedule_note_beats(1, note, 0.7, start_beat=i * 0.5, length_beats=0.45)
            rate = engine.sample_rate
            engine.schedule_note(1, 48, 0.6, start=0, length=int(3.5 * 0.6 * rate))  # a low C under it all

            end = int((3.5 * 0.6 + 0.3) * rate)
            engine.play()
            loudest = 0.0
            while engine.position < end:
                engine.wait(0.2)  # sleeps, serving plug-in editor windows if any are open
                peaks = engine.meters()["master"]
                loudest = max(loudest, peaks["left"], peaks["right"])
                print(f"{engine.position / rate:5.2f} s  {engine.bpm:g} BPM  L {peaks['left']:.3f}  R {peaks['right']:.3f}")
            engine.stop_transport()
            print(f"loudest peak {loudest:.3f}")
            return 0 if loudest > 0 else 1
    except (orvanel.EngineError, orvanel.LibraryNotFoundError) as error:
        print(f"timeline: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
