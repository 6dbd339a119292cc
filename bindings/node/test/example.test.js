'use strict';
// examples/node plays a note through the Virtual device with the package
// installed into it as a host installs it (npm ci in examples/node).

const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { LIMIT, SOURCE_DIR, LIBRARY, SOUNDFONT, temporaryFolder, writeSineWav } = require('./support');

const EXAMPLE_DIR = path.join(SOURCE_DIR, 'examples', 'node');

test('the example host plays a note and prints the meters', LIMIT, () => {
  assert.ok(
    fs.existsSync(path.join(EXAMPLE_DIR, 'node_modules', 'orvanel-audio-engine', 'index.js')),
    'run npm ci in examples/node first',
  );
  const instrument = fs.existsSync(SOUNDFONT) ? SOUNDFONT : writeSineWav(path.join(temporaryFolder(), 'c4.wav'));
  const result = childProcess.spawnSync(process.execPath, ['play_note.js', instrument, 'Virtual'], {
    cwd: EXAMPLE_DIR,
    env: { ...process.env, ORVANEL_LIBRARY: LIBRARY },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  assert.match(result.stdout, /^Virtual \/ Virtual Output\n/);
  assert.match(result.stdout, /master peaks {2}L 0\.\d{3} {2}R 0\.\d{3}\n/);
  assert.match(result.stdout, /loudest master peak 0\.[1-9]\d\d\n$/);
});

test('the example exits with the reader\'s message for a missing file', LIMIT, () => {
  const result = childProcess.spawnSync(process.execPath, ['play_note.js', '/nonexistent/piano.sfz', 'Virtual'], {
    cwd: EXAMPLE_DIR,
    env: { ...process.env, ORVANEL_LIBRARY: LIBRARY },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(result.status, 1, result.stdout + result.stderr);
  assert.match(result.stderr, /^LoadInstrumentPresetToTrack: .+\.\n$/);
});

test('an ES module host imports the functions by name', LIMIT, () => {
  const code =
    "import engine, { getBpm, setBpm, EngineError } from 'orvanel-audio-engine';\n" +
    'setBpm(97); console.log(getBpm(), engine.getBpm === getBpm, typeof EngineError);';
  const result = childProcess.spawnSync(process.execPath, ['--input-type=module', '-e', code], {
    cwd: EXAMPLE_DIR,
    env: { ...process.env, ORVANEL_LIBRARY: LIBRARY },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, '97 true function\n');
});
