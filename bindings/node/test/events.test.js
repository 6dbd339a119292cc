'use strict';
// The engine's events through the package, on this process's event loop:
// the emitter, setEngineEventCallback and the poll (node --test runs each
// file in a process of its own, which must still end by itself).

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const path = require('node:path');

const orvanel = require('..');
const { LIMIT, LIBRARY, temporaryFolder } = require('./support');

const folder = temporaryFolder();

test('events reach the emitter, the callback and the poll', LIMIT, async () => {
  orvanel.loadLibrary(LIBRARY);
  orvanel.pollEngineEventsJson();
  const seen = [];
  orvanel.setEngineEventCallback((event) => seen.push(event));
  const scanned = once(orvanel.events, 'scanFinished');
  const started = Date.now();
  assert.throws(() => orvanel.scanVST3Path(folder), orvanel.EngineError); // nothing there; the scan ends all the same
  const [event] = await scanned;
  assert.deepEqual(event, { type: 'scanFinished', format: 'VST3' });
  assert.ok(Date.now() - started < 1000);
  assert.deepEqual(seen, [event]);

  const wav = path.join(folder, 'events.wav');
  const rendered = once(orvanel.events, 'renderFinished');
  const all = [];
  orvanel.events.on('event', (e) => all.push(e.type));
  orvanel.startOfflineRender(wav, 0, 4800, 48000, 16);
  const [finished] = await rendered;
  assert.equal(finished.state, 'done');
  assert.equal(finished.path, wav);
  assert.deepEqual(all, ['renderFinished']);
  const polled = orvanel.pollEngineEventsJson();
  assert.deepEqual(polled.events, [event, finished]);
  assert.equal(polled.dropped, 0);

  // A function removed is not called again.
  orvanel.setEngineEventCallback(null);
  assert.throws(() => orvanel.scanVST3Path(folder), orvanel.EngineError); // nothing there; the scan ends all the same
  await once(orvanel.events, 'scanFinished');
  assert.equal(seen.length, 2);
  assert.throws(() => orvanel.setEngineEventCallback(42), TypeError);

  // MIDI inputs: the list, and a name that is none.
  assert.ok(Array.isArray(orvanel.getMidiInputsJson().inputs));
  assert.throws(() => orvanel.openMidiInput('no-such-client:out', 1), (error) => {
    assert.equal(error.function, 'OpenMidiInput');
    assert.match(error.message, /^(No such MIDI input: no-such-client:out|No JACK server is running\.)$/);
    return true;
  });
  assert.throws(() => orvanel.closeMidiInput('no-such-client:out'), orvanel.EngineError);

  // Recording: arm, monitor, status, disarm; a disarm of no arm throws.
  const take = path.join(folder, 'take.wav');
  orvanel.armTrackRecording(2, 0, take);
  orvanel.setTrackInputMonitoring(2, true);
  assert.deepEqual(
    orvanel.getRecordingStatusJson().recordings.map((r) => [r.trackId, r.path, r.state]),
    [[2, take, 'armed']],
  );
  orvanel.armTrackRecording(2, -1, null);
  assert.deepEqual(orvanel.getRecordingStatusJson(), { recordings: [] });
  assert.throws(() => orvanel.armTrackRecording(2, -1, null), (error) => {
    assert.equal(error.function, 'ArmTrackRecording');
    assert.equal(error.message, 'Track 2 is not armed.');
    return true;
  });
  assert.throws(() => orvanel.setTrackInputMonitoring(2, true), orvanel.EngineError);
  orvanel.events.removeAllListeners();
});
