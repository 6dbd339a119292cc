'use strict';
// The engine through the package on the Virtual device, in this process
// only (node --test runs each file in a process of its own): lifecycle,
// failures with the engine's text, the catalogues, a live note and a
// scheduled note seen in the meters.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const orvanel = require('..');
const { LIMIT, LIBRARY, temporaryFolder, writeSineWav, waitFor } = require('./support');

const ZAM_COMP = '/usr/lib/vst3/ZamComp.vst3';
const folder = temporaryFolder();
const sine = writeSineWav(path.join(folder, 'c4 ♪.wav'));

function peak() {
  const { master } = orvanel.getMixerMetersJson();
  return Math.max(master.left, master.right);
}

function engineError(functionName, message) {
  return (error) => {
    assert.ok(error instanceof orvanel.EngineError, String(error));
    assert.equal(error.function, functionName);
    assert.equal(error.message, message ?? orvanel.getLastAudioEngineError());
    assert.ok(error.message.length > 0);
    return true;
  };
}

let statusAtLoad = null;

test('before the engine is opened', LIMIT, () => {
  orvanel.loadLibrary(LIBRARY);
  statusAtLoad = orvanel.getEngineStatusJson();
  const notInitialised = 'Audio engine is not initialized.';
  assert.throws(() => orvanel.startAudio(), engineError('StartAudio', notInitialised));
  assert.throws(() => orvanel.playTestTone(440, 0.1), engineError('PlayTestTone', notInitialised));
  assert.deepEqual(orvanel.getVST3PluginsJson(), { plugins: [] });
  assert.equal(orvanel.isTransportPlaying(), false);
});

test('opening the Virtual device and its status', LIMIT, () => {
  orvanel.setDriverType('Virtual');
  orvanel.setSampleRate(48000);
  orvanel.setBufferSize(256);
  orvanel.initAudioEngine();
  orvanel.startAudio();
  assert.equal(orvanel.getCurrentDriverType(), 'Virtual');
  assert.equal(orvanel.getCurrentOutputDeviceName(), 'Virtual Output');
  assert.equal(orvanel.getCurrentSampleRate(), 48000);
  assert.equal(orvanel.getCurrentBufferSize(), 256);
  const status = orvanel.getEngineStatusJson();
  assert.equal(status.driver, 'Virtual');
  assert.equal(status.playing, false);
  assert.equal(typeof status.positionSamples, 'number');
  // A driver type that does not open throws; the open one stays.
  assert.throws(() => orvanel.setDriverType('NoSuchDriver'), engineError('SetDriverType', 'Driver type "NoSuchDriver" could not be opened.'));
  assert.equal(orvanel.getCurrentDriverType(), 'Virtual');
});

test('the device and plug-in catalogues', LIMIT, () => {
  assert.ok(orvanel.getAvailableDriverTypesJson().drivers.includes('Virtual'));
  assert.deepEqual(
    orvanel.getAvailableDevicesJson().devices.filter((d) => d.driverType === 'Virtual'),
    [{ deviceName: 'Virtual Output', driverType: 'Virtual', isDefault: false }],
  );
  orvanel.scanVST3Path(ZAM_COMP);
  const catalogue = orvanel.getVST3PluginsJson();
  const comp = catalogue.plugins.find((p) => p.name === 'ZamComp');
  assert.ok(comp, JSON.stringify(catalogue));
  assert.equal(comp.path, ZAM_COMP);
  assert.equal(comp.isInstrument, false);
  assert.throws(() => orvanel.scanVST3Path(path.join(folder, 'none.vst3')), engineError('ScanVST3Path'));
});

test('a plug-in parameter is set from the text a user types', LIMIT, () => {
  orvanel.loadVST3Effect(8, ZAM_COMP, 8, 0);
  const attack = () => orvanel.getVST3ParametersJson(8).parameters.find((p) => p.name === 'Attack');
  assert.equal(attack().isBypass, false);
  assert.equal(attack().isProgramChange, false);
  orvanel.setVST3ParameterText(8, attack().index, '25');
  assert.ok(Math.abs(Number(attack().text) - 25) < 1e-3, attack().text);
  assert.throws(() => orvanel.setVST3ParameterText(8, attack().index, 'slow'), engineError('SetVST3ParameterText'));
  assert.equal(orvanel.getLastAudioEngineError(), 'VST3 parameter text is not understood by the plug-in.');
  orvanel.unloadVST3Slot(8);
});

test('a track\'s interpolation takes 0 to 2', LIMIT, () => {
  for (const quality of [0, 1, 2]) {
    orvanel.setTrackInterpolation(3, quality);
    assert.equal(orvanel.getLastAudioEngineError(), '');
  }
  assert.throws(() => orvanel.setTrackInterpolation(3, 3), engineError('SetTrackInterpolation'));
  assert.equal(orvanel.getLastAudioEngineError(), 'Interpolation quality must be 0 (linear), 1 (cubic) or 2 (sinc).');
});

test('a load failure carries the reader\'s message', LIMIT, () => {
  assert.throws(() => orvanel.loadInstrumentToTrack(3, path.join(folder, 'missing.sfz'), 60), engineError('LoadInstrumentToTrack'));
  const damaged = path.join(folder, 'damaged.wav');
  fs.writeFileSync(damaged, Buffer.from('RIFF\x10\x00\x00\x00WAVEjunk'));
  assert.throws(() => orvanel.loadInstrumentToTrack(3, damaged, 60), (error) => {
    engineError('LoadInstrumentToTrack')(error);
    const engine = orvanel.loadLibrary(LIBRARY);
    assert.equal(error.detail, engine.hasExport('GetLastAudioEngineErrorDetail') ? engine.getLastAudioEngineErrorDetail() : '');
    return true;
  });
  // A file name with non-ASCII characters reaches the reader intact.
  orvanel.loadSampleToInstrument(3, sine, 60);
  assert.equal(orvanel.getLastAudioEngineError(), '');
});

test('a live note is seen in the meters', LIMIT, async () => {
  orvanel.loadInstrumentToTrack(1, sine, 60);
  orvanel.sendMidiNoteOn(1, 0, 60, 0.9);
  assert.ok(await waitFor(() => peak() > 0.3), JSON.stringify(orvanel.getMixerMetersJson()));
  orvanel.sendMidiNoteOff(1, 0, 60);
  assert.ok(await waitFor(() => peak() === 0), JSON.stringify(orvanel.getMixerMetersJson()));
  // The note's peak was held for one poll, then the held peaks start again.
  const { master, tracks } = orvanel.getMixerMetersJson();
  assert.deepEqual([master.peakLeft, master.peakRight, tracks[0].peakLeft], [0, 0, 0]);
  // Booleans cross as one byte each way.
  orvanel.setMixerChannel(7, 0.5, -0.25, true, false);
  assert.ok(await waitFor(() => orvanel.getMixerMetersJson().channels.length > 0));
  assert.deepEqual(orvanel.getMixerMetersJson().channels, [
    { id: 7, gain: 0.5, pan: -0.25, mute: true, solo: false, left: 0, right: 0 },
  ]);
});

test('a scheduled note plays on the transport', LIMIT, async () => {
  orvanel.setBpm(90);
  assert.equal(orvanel.getBpm(), 90);
  orvanel.setTimelinePositionSamples(0);
  orvanel.scheduleMidiNoteSamples(1, 0, 67, 0.8, 4800, 9600);
  assert.equal(peak(), 0);
  orvanel.playTransport();
  assert.equal(orvanel.isTransportPlaying(), true);
  assert.ok(await waitFor(() => orvanel.getTimelinePositionSamples() > 4800 && peak() > 0.2));
  orvanel.stopTransport();
  assert.equal(orvanel.isTransportPlaying(), false);
  assert.equal(orvanel.getEngineStatusJson().bpm, 90);
  assert.ok(await waitFor(() => peak() === 0, 5));
});

test('MIDI clips, the loop and clearing scheduled events', LIMIT, () => {
  assert.equal(orvanel.addMidiClip(3, 2, 1000, 0), true);
  orvanel.addMidiClipNote(3, 0, 60, 0.8, 0, 500);
  orvanel.addMidiClipMessage(3, 0xb0, 7, 100, 10);
  assert.deepEqual(orvanel.getMidiClipsJson(), {
    clips: [{ id: 3, trackId: 2, startSample: 1000, lengthSamples: 501, events: 3 }],
  });
  assert.throws(() => orvanel.addMidiClipNote(99, 0, 60, 1, 0, 10), engineError('AddMidiClipNote', 'MIDI clip does not exist.'));
  assert.throws(() => orvanel.addMidiClipMessage(3, 0x70, 0, 0, 0), engineError('AddMidiClipMessage', 'Invalid MIDI message.'));
  orvanel.moveMidiClip(3, 4, 2000);
  assert.equal(orvanel.getMidiClipsJson().clips[0].trackId, 4);
  orvanel.setTransportLoop(100, 900, true);
  assert.deepEqual(orvanel.getEngineStatusJson().loop, { enabled: true, startSample: 100, endSample: 900 });
  assert.throws(() => orvanel.setTransportLoop(900, 100, true), engineError('SetTransportLoop'));
  orvanel.setTransportLoop(100, 900, false);
  assert.equal(orvanel.clearScheduledEvents(-1), true);
  assert.throws(() => orvanel.loadMidiFileClip(5, 1, path.join(folder, 'missing.mid'), 0),
    engineError('LoadMidiFileClip', 'MIDI file could not be loaded.'));
  orvanel.removeMidiClip(3);
  assert.deepEqual(orvanel.getMidiClipsJson(), { clips: [] });
  assert.throws(() => orvanel.setAudioClipLoop(987654, 0, 10, true), engineError('SetAudioClipLoop', 'Audio clip does not exist.'));
});

test('master effects and track sends', LIMIT, () => {
  orvanel.setMasterEffectsJson(JSON.stringify({ chorus: { enabled: true, voices: 4 } }));
  orvanel.setTrackSends(2, 0, 0.5);
  const effects = orvanel.getMasterEffectsJson();
  assert.equal(effects.chorus.enabled, true);
  assert.equal(effects.chorus.voices, 4);
  assert.equal(effects.reverb.roomSize, 0.2);
  assert.deepEqual(effects.sends, [{ trackId: 2, reverb: 0, chorus: 0.5 }]);
  assert.throws(() => orvanel.setMasterEffectsJson('{"reverb":{"width":2}}'),
    engineError('SetMasterEffectsJson', '"reverb.width" must be a number from 0 to 1.'));
  assert.throws(() => orvanel.setTrackSends(2, -1, 0), engineError('SetTrackSends', 'Track sends must be from 0 to 1.'));
  orvanel.setMasterEffectsJson('{"chorus":{"enabled":false,"voices":3}}');
  orvanel.setTrackSends(2, 0, 0);
  assert.deepEqual(orvanel.getMasterEffectsJson().sends, []);
});

test('a plug-in in a sandbox', LIMIT, () => {
  assert.equal(orvanel.setPluginSandbox(3), false);
  assert.equal(orvanel.getLastAudioEngineError(), 'The plug-in sandbox mode must be 0, 1 or 2.');
  assert.equal(orvanel.setPluginSandbox(2), true);
  try {
    if (fs.existsSync(ZAM_COMP)) {
      orvanel.loadVST3Effect(71, ZAM_COMP, 7, 0);
      assert.ok(orvanel.getVST3ParametersJson(71).parameters.length > 0);
      orvanel.unloadVST3Slot(71);
    }
  } finally {
    orvanel.setPluginSandbox(0);
  }
});

test('after shutdown audio does not start', LIMIT, () => {
  orvanel.shutdownAudioEngine();
  assert.throws(() => orvanel.startAudio(), engineError('StartAudio'));
});

test('a reset leaves the engine as loaded', LIMIT, () => {
  orvanel.setDriverType('Virtual');
  orvanel.initAudioEngine();
  orvanel.startAudio();
  orvanel.setBpm(75);
  orvanel.setMasterGain(0.25);
  orvanel.setMixerChannel(3, 0.5, 0.5, true, true);
  orvanel.loadSampleToInstrument(2, sine, 60);
  orvanel.setTrackSolo(2, true);
  orvanel.playTransport();
  orvanel.resetAudioEngine(); // throws EngineError when something could not be reset
  assert.equal(orvanel.getLastAudioEngineError(), '');
  assert.deepEqual(orvanel.getEngineStatusJson(), statusAtLoad);
  assert.equal(orvanel.getBpm(), 120);
  assert.equal(orvanel.isTransportPlaying(), false);
  assert.deepEqual(orvanel.getMixerMetersJson(), {
    master: { left: 0, right: 0, peakLeft: 0, peakRight: 0 },
    channels: [],
    tracks: [],
  });
  assert.deepEqual(orvanel.getVST3PluginsJson(), { plugins: [] });
});
