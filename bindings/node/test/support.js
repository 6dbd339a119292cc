'use strict';
// Paths and small fixtures for the tests. The library is the one
// ORVANEL_LIBRARY names (the test command sets it to the build folder's).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');

const PACKAGE_DIR = path.resolve(__dirname, '..');
const SOURCE_DIR = path.resolve(PACKAGE_DIR, '..', '..');
const HEADER = path.join(SOURCE_DIR, 'include', 'OrvanelAudioEngine.h');
const LIBRARY = process.env.ORVANEL_LIBRARY || path.join(SOURCE_DIR, 'build', 'libOrvanelAudioEngine.so');
const SOUNDFONT = '/usr/share/sounds/sf2/TimGM6mb.sf2';
// Every test's time limit (node --test has none of its own).
const LIMIT = Object.freeze({ timeout: 60000 });

/** A fresh temporary folder, removed when the process exits. */
function temporaryFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanel-node-'));
  process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** A mono 16-bit WAV file of a sine (middle C by default). */
function writeSineWav(file, { seconds = 1, rate = 44100, frequency = 261.63, level = 0.5 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    data.writeInt16LE(Math.round(level * 32767 * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
  return file;
}

/** Polls condition every 20 ms until it holds or seconds pass. */
async function waitFor(condition, seconds = 3) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (condition()) return true;
    await sleep(20);
  }
  return condition();
}

module.exports = { LIMIT, PACKAGE_DIR, SOURCE_DIR, HEADER, LIBRARY, SOUNDFONT, temporaryFolder, writeSineWav, waitFor };
