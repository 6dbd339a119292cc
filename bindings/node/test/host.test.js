'use strict';
// The "Host" driver through the package: the host renders blocks into its
// own Float32Arrays, in this process only (node --test runs each file in a
// process of its own).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const orvanel = require('..');
const { LIMIT, LIBRARY, temporaryFolder, writeSineWav } = require('./support');

const folder = temporaryFolder();
const sine = writeSineWav(path.join(folder, 'c4.wav'), { rate: 48000 });

test('the host renders the engine into its own buffers', LIMIT, () => {
  orvanel.loadLibrary(LIBRARY);
  assert.ok(orvanel.getAvailableDriverTypesJson().drivers.includes('Host'));
  const left = new Float32Array(256).fill(1);
  const right = new Float32Array(256).fill(1);
  orvanel.setDriverType('Host');
  assert.throws(() => orvanel.renderAudioBlock([left, right], 2, 256), (error) => {
    assert.equal(error.function, 'RenderAudioBlock');
    assert.equal(error.message, 'The Host driver is not running.');
    return true;
  });
  assert.equal(left[0], 0);
  orvanel.setSampleRate(48000);
  orvanel.setBufferSize(128);
  orvanel.initAudioEngine();
  orvanel.startAudio();
  orvanel.loadSampleToInstrument(1, sine, 60);
  orvanel.setTimelinePositionSamples(0);
  orvanel.scheduleMidiNoteSamples(1, 0, 60, 0.9, 50, 1000);
  orvanel.playTransport();
  orvanel.renderAudioBlock([left, right], 2, 256); // longer than the largest block: in pieces
  assert.equal(orvanel.getTimelinePositionSamples(), 256);
  assert.equal(left[49], 0);
  assert.notEqual(left[51], 0);
  // A message for a sample of the next block plays there.
  orvanel.sendMidiMessage(1, 0xb0, 120, 0);
  orvanel.renderAudioBlock([left, right], 2, 256);
  orvanel.sendMidiMessageAt(1, 0x90, 64, 100, orvanel.getTimelinePositionSamples() + 77);
  orvanel.renderAudioBlock([left, right], 2, 128);
  assert.equal(left.findIndex((x) => x !== 0), 78); // the sine's first frame is 0
  // System exclusive: the bytes between F0 and F7, refused with F0 and F7.
  orvanel.sendMidiSysex(1, [0x7e, 0x7f, 0x09, 0x01], 4);
  orvanel.scheduleMidiSysexSamples(1, Uint8Array.of(0x7f, 0x7f, 0x04, 0x01, 0x00, 0x40), 6, 1000);
  assert.throws(() => orvanel.sendMidiSysex(1, [0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7], 6), (error) => {
    assert.equal(error.message, 'Invalid system exclusive message.');
    return true;
  });
  assert.throws(() => orvanel.sendMidiSysex(1, [0x7e], 4), RangeError);
  assert.throws(() => orvanel.renderAudioBlock([left], 1, 257), RangeError);
  assert.throws(() => orvanel.renderAudioBlock([left], 2, 16), RangeError);
  assert.throws(() => orvanel.renderAudioBlock([[0, 0]], 1, 2), TypeError);
  orvanel.shutdownAudioEngine();
});
