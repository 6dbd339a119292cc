"""A note in ten lines: python3 play_note.py [instrument file] [driver type]"""
import sys, time
import orvanel

instrument = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else "/usr/share/sounds/sf2/TimGM6mb.sf2"
with orvanel.Engine(driver=sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None) as engine:
    engine.load_instrument_preset(1, instrument)  # track 1, preset 0:0; raises orvanel.EngineError
    engine.note_on(1, 60, velocity=0.8)        # middle C
    time.sleep(1.0)
    print("master peaks", engine.meters()["master"])
    engine.note_off(1, 60)
