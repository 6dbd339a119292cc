// A note and its meters: node play_note.js [instrument file] [driver type]
'use strict';
const engine = require('orvanel-audio-engine');

const instrument = process.argv[2] || '/usr/share/sounds/sf2/TimGM6mb.sf2';
const driver = process.argv[3];

try {
  if (driver) engine.setDriverType(driver);
  engine.initAudioEngine(); // JACK, ALSA or the Virtual device
  engine.startAudio();
  console.log(`${engine.getCurrentDriverType()} / ${engine.getCurrentOutputDeviceName()}`);
  engine.loadInstrumentPresetToTrack(1, instrument, 0, 0); // a SoundFont's preset 0:0; throws EngineError with the reason
  engine.sendMidiNoteOn(1, 0, 60, 0.8); // track 1, channel 0, middle C
} catch (error) {
  console.error(error instanceof engine.EngineError ? `${error.function}: ${error.message}` : error);
  engine.shutdownAudioEngine();
  process.exit(1);
}

// Poll the meters as a host's user interface does, ten times a second.
let loudest = 0;
let ticks = 0;
const timer = setInterval(() => {
  const { master } = engine.getMixerMetersJson();
  loudest = Math.max(loudest, master.left, master.right);
  console.log(`master peaks  L ${master.left.toFixed(3)}  R ${master.right.toFixed(3)}`);
  if (++ticks === 5) engine.sendMidiNoteOff(1, 0, 60);
  if (ticks === 10) {
    clearInterval(timer);
    engine.shutdownAudioEngine();
    console.log(`loudest master peak ${loudest.toFixed(3)}`);
  }
}, 100);
