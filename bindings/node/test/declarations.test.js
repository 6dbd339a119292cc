'use strict';
// The package against the header and the built library, without a device:
// the committed table and declarations are the header's, every export is
// bound and declared, arguments are checked before the library sees them,
// and the library is found where the documentation says.

const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const orvanel = require('..');
const { bind } = require('../lib/library');
const generator = require('../tools/generate');
const { LIMIT, PACKAGE_DIR, HEADER, LIBRARY, temporaryFolder } = require('./support');

const headerText = fs.readFileSync(HEADER, 'utf8');
// Export names read as the export check of the C tests reads them.
const headerNames = [...headerText.matchAll(/ORVANEL_API [^;(]*[ *](\w+)\(/g)].map((m) => m[1]);

function node(code, env) {
  return childProcess.spawnSync(process.execPath, ['-e', code], {
    cwd: PACKAGE_DIR,
    env,
    encoding: 'utf8',
    timeout: 60000,
  });
}

test('the committed table, index.d.ts and index.mjs are generated from the current header', LIMIT, () => {
  const output = generator.render(headerText);
  assert.equal(fs.readFileSync(generator.EXPORTS_FILE, 'utf8'), output.exports, 'run npm run generate');
  assert.equal(fs.readFileSync(generator.DECLARATIONS_FILE, 'utf8'), output.declarations, 'run npm run generate');
  assert.equal(fs.readFileSync(generator.MODULE_FILE, 'utf8'), output.module, 'run npm run generate');
  // index.mjs names everything index.js exports.
  assert.deepEqual(
    Object.keys(orvanel).sort(),
    generator.MODULE_NAMES.concat(orvanel.EXPORTS.map((row) => row.js)).sort(),
  );
});

test('every export of the header is bound and declared', LIMIT, () => {
  assert.ok(headerNames.length >= 52);
  assert.deepEqual(
    orvanel.EXPORTS.map((row) => row.name),
    headerNames,
  );
  const declarations = fs.readFileSync(path.join(PACKAGE_DIR, 'index.d.ts'), 'utf8');
  const engine = orvanel.loadLibrary(LIBRARY);
  for (const row of orvanel.EXPORTS) {
    assert.equal(row.js, row.name[0].toLowerCase() + row.name.slice(1));
    assert.ok(engine.hasExport(row.name), `${row.name} is not in ${LIBRARY}`);
    assert.equal(typeof engine[row.js], 'function', row.js);
    assert.equal(typeof orvanel[row.js], 'function', row.js);
    assert.equal(typeof engine.native[row.name], 'function', row.name);
    assert.match(declarations, new RegExp(`\\nexport function ${row.js}\\(`), `${row.js} not declared`);
    assert.match(declarations, new RegExp(`\\n  ${row.js}\\(`), `Engine.${row.js} not declared`);
  }
  // Types as the header writes them, read here without the generator.
  const code = headerText.replace(/\/\*[\s\S]*?\*\//g, ' ');
  const normal = (type) => type.replace(/\s+/g, ' ').replace(/\s*\*/g, '*').trim();
  for (const [, result, name, argumentText] of code.matchAll(/ORVANEL_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;/g)) {
    const row = orvanel.EXPORTS.find((r) => r.name === name);
    const types = argumentText
      .split(',')
      .map((a) => a.trim())
      .filter((a) => a && a !== 'void')
      .map((a) => normal(a.replace(/\w+$/, '')));
    assert.deepEqual([row.result, row.params.map(([, type]) => type)], [normal(result), types], name);
  }
  const load = orvanel.EXPORTS.find((row) => row.name === 'LoadInstrumentToTrack');
  assert.deepEqual(
    load.params.map(([name]) => name),
    ['track', 'path', 'rootKey'],
  );
  assert.equal(load.failure, 'lastError');
});

test('a new export needs only a generator run, and an unknown type stops it', LIMIT, () => {
  const added =
    headerText +
    '\n/** Loads preset presetIndex of the track\'s file. Sets the last error on failure, clears it on success. */\n' +
    'ORVANEL_API OrvanelBool LoadInstrumentPresetToTrack(int trackId, int presetIndex);\n' +
    '/** Presets as JSON. */\nORVANEL_API const char* GetInstrumentPresetsJson(int trackId);\n' +
    '/** 0 when nothing was running. */\nORVANEL_API OrvanelBool CancelOfflineRender(void);\n' +
    '/** Refusals (0, the last error says which): "WAV path is empty." */\n' +
    'ORVANEL_API OrvanelBool StartOfflineRender(const char* wavPath, int64_t lengthSamples);\n';
  const rows = generator.table(generator.parseHeader(added));
  const byName = Object.fromEntries(rows.map((row) => [row.name, row]));
  assert.equal(byName.LoadInstrumentPresetToTrack.failure, 'lastError');
  assert.deepEqual(byName.GetInstrumentPresetsJson.params, [['track', 'int']]);
  assert.equal(byName.GetInstrumentPresetsJson.json, true);
  assert.equal(byName.CancelOfflineRender.failure, null);
  assert.equal(byName.StartOfflineRender.failure, 'lastError');
  assert.match(generator.render(added).declarations, /export function loadInstrumentPresetToTrack\(track: number, presetIndex: number\): void;/);
  assert.throws(
    () => generator.render(headerText + '\nORVANEL_API void SetThing(const float* values);\n'),
    /SetThing: argument values has type "const float\*"/,
  );
});

test('an older library loads; what it lacks throws when called', LIMIT, () => {
  // A stand-in library with four exports, one of them the error detail.
  const folder = temporaryFolder();
  const source = path.join(folder, 'older.c');
  const library = path.join(folder, 'libolder.so');
  fs.writeFileSync(
    source,
    [
      'unsigned char InitAudioEngine(void) { return 0; }',
      'const char* GetLastAudioEngineError(void) { return "No device opened."; }',
      'const char* GetLastAudioEngineErrorDetail(void) { return "hw:0: Device or resource busy"; }',
      'double GetBpm(void) { return 97.5; }',
    ].join('\n'),
  );
  const cc = childProcess.spawnSync(process.env.ORVANEL_C_COMPILER || 'cc', ['-shared', '-fPIC', '-o', library, source], {
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(cc.status, 0, cc.stderr);
  const detailRow = {
    name: 'GetLastAudioEngineErrorDetail',
    js: 'getLastAudioEngineErrorDetail',
    group: 'Lifecycle and errors',
    result: 'const char*',
    params: [],
    failure: null,
    json: false,
  };
  const table = orvanel.EXPORTS.some((row) => row.name === detailRow.name) ? orvanel.EXPORTS : [...orvanel.EXPORTS, detailRow];
  const older = bind(koffi.load(library), library, table);
  assert.equal(older.getBpm(), 97.5);
  assert.throws(() => older.initAudioEngine(), {
    name: 'EngineError',
    function: 'InitAudioEngine',
    message: 'No device opened.',
    detail: 'hw:0: Device or resource busy',
  });
  assert.equal(older.hasExport('SendMidiNoteOn'), false);
  assert.equal(older.hasExport('getBpm'), true);
  assert.throws(
    () => older.sendMidiNoteOn(1, 0, 60, 1),
    (error) =>
      error instanceof orvanel.MissingExportError &&
      error instanceof orvanel.EngineError &&
      error.function === 'SendMidiNoteOn' &&
      error.message === `${library} does not export SendMidiNoteOn: the library is older than these bindings.`,
  );
  // Through loadLibrary too, which needs only the engine's first two exports.
  assert.equal(orvanel.loadLibrary(library).getBpm(), 97.5);
  assert.equal(orvanel.hasExport('SendMidiNoteOn'), true, 'the module functions keep the library loaded first');
});

test('arguments are checked before the library is called', LIMIT, () => {
  const cases = [
    [() => orvanel.setTrackVolume(2 ** 31, 1), RangeError],
    [() => orvanel.createSamplerInstrument(-(2 ** 31) - 1), RangeError],
    [() => orvanel.createSamplerInstrument(1.5), TypeError],
    [() => orvanel.createSamplerInstrument('1'), TypeError],
    [() => orvanel.setTimelinePositionSamples(2 ** 53), RangeError],
    [() => orvanel.setTimelinePositionSamples(2n ** 53n), RangeError],
    [() => orvanel.scheduleMidiNoteSamples(1, 0, 60, 1, 0, 1.5), TypeError],
    [() => orvanel.setBpm('120'), TypeError],
    [() => orvanel.loadInstrumentToTrack(1, 'a\0b.wav', 60), TypeError],
    [() => orvanel.loadInstrumentToTrack(1, 42, 60), TypeError],
    [() => orvanel.sendMidiNoteOn(1, 0, 60), TypeError],
    [() => orvanel.getBpm(1), TypeError],
  ];
  for (const [call, kind] of cases) assert.throws(call, kind, String(call));
  // Positions are numbers both ways; a bigint in the safe range is taken.
  orvanel.setTimelinePositionSamples(Number.MAX_SAFE_INTEGER);
  assert.equal(orvanel.getTimelinePositionSamples(), Number.MAX_SAFE_INTEGER);
  orvanel.setTimelinePositionSamples(48000n);
  assert.equal(orvanel.getTimelinePositionSamples(), 48000);
  orvanel.setTimelinePositionSamples(0);
  // Failing setters throw with the engine's text; plain booleans return.
  assert.throws(() => orvanel.setBufferSize(15), { name: 'EngineError', function: 'SetBufferSize', message: 'Unsupported buffer size.' });
  assert.equal(orvanel.removeAudioClip(987654), false);
  assert.equal(orvanel.createSamplerInstrument(4), true);
});

test('the library is found by path, ORVANEL_LIBRARY, pkg-config, or not at all', LIMIT, () => {
  assert.equal(orvanel.loadLibrary(LIBRARY), orvanel.loadLibrary(LIBRARY));
  assert.throws(() => orvanel.loadLibrary('/nonexistent/libOrvanelAudioEngine.so'), {
    name: 'LibraryNotFoundError',
    message: /\/nonexistent\/libOrvanelAudioEngine\.so \(the path given\): no such file/,
  });
  const clean = { ...process.env };
  delete clean.ORVANEL_LIBRARY;
  delete clean.LD_LIBRARY_PATH;

  let result = node('console.log(require(".").getCurrentDriverType())', { ...clean, ORVANEL_LIBRARY: '/nonexistent.so' });
  assert.notEqual(result.status, 0);
  assert.match(result.stderr, /LibraryNotFoundError.*\/nonexistent\.so \(ORVANEL_LIBRARY\)/);

  // The installed library, found through its pkg-config file.
  const prefix = temporaryFolder();
  const install = childProcess.spawnSync('cmake', ['--install', path.dirname(LIBRARY), '--prefix', prefix], {
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(install.status, 0, install.stderr);
  const libdir = ['lib', 'lib/x86_64-linux-gnu', 'lib64']
    .map((d) => path.join(prefix, d))
    .find((d) => fs.existsSync(path.join(d, 'pkgconfig', 'orvanel-audio-engine.pc')));
  assert.ok(libdir, 'no pkg-config file installed');
  const installed = { ...clean, PKG_CONFIG_PATH: path.join(libdir, 'pkgconfig') };
  result = node('console.log(require(".").loadLibrary().libraryPath)', installed);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), path.join(libdir, 'libOrvanelAudioEngine.so.0'));

  // Without any of these: the system loader, then this checkout's build folder.
  result = node('console.log(JSON.stringify(require(".").libraryCandidates()))', { ...clean, PKG_CONFIG_PATH: '/nonexistent' });
  assert.equal(result.status, 0, result.stderr);
  const candidates = JSON.parse(result.stdout);
  assert.deepEqual(
    candidates.map((c) => c.origin),
    ['the system loader', 'the checkout build folder'],
  );
  assert.equal(candidates[1].path, path.resolve(PACKAGE_DIR, '../../build/libOrvanelAudioEngine.so'));
});

test('an Electron renderer process is refused', LIMIT, () => {
  const result = node('process.type = "renderer"; require(".").loadLibrary()', process.env);
  assert.notEqual(result.status, 0);
  assert.match(result.stderr, /must not be loaded in an Electron renderer process/);
});

test('the READMEs call only functions the package has', LIMIT, () => {
  for (const file of [path.join(PACKAGE_DIR, 'README.md'), path.join(PACKAGE_DIR, '..', '..', 'README.md')]) {
    const blocks = [...fs.readFileSync(file, 'utf8').matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
    assert.ok(blocks.length > 0, `${file} has no JavaScript example`);
    for (const block of blocks) {
      for (const [, name] of block.matchAll(/\bengine\.(\w+)\(/g)) {
        assert.equal(typeof orvanel[name], 'function', `${file} calls engine.${name}`);
      }
    }
  }
});

test('index.d.ts compiles a TypeScript host under --strict', LIMIT, () => {
  const tsc = path.join(PACKAGE_DIR, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = childProcess.spawnSync(
    process.execPath,
    [tsc, '--noEmit', '--strict', '--target', 'es2020', '--module', 'commonjs', path.join(__dirname, 'types', 'usage.ts')],
    { cwd: PACKAGE_DIR, encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
