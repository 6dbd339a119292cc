'use strict';
// Finding libOrvanelAudioEngine, loading it with koffi and binding every
// export of the table to a checked JavaScript function.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const EXPORTS = require('./exports');
const FAILURES = require('./failures');
const { ARGUMENTS, RESULTS, CALL_CHECKS } = require('./convert');
const { EngineError, MissingExportError, LibraryNotFoundError } = require('./errors');
const { createEvents } = require('./events');

const ENVIRONMENT_VARIABLE = 'ORVANEL_LIBRARY';
const PKG_CONFIG_PACKAGE = 'orvanel-audio-engine';
const FILE_NAMES = ['libOrvanelAudioEngine.so.0', 'libOrvanelAudioEngine.so'];
const WINDOWS_FILE_NAME = 'OrvanelAudioEngine.dll';
// Exports a library must have to count as this engine at all.
const REQUIRED = ['InitAudioEngine', 'GetLastAudioEngineError'];

function pkgConfigLibdir() {
  try {
    const out = childProcess.execFileSync('pkg-config', ['--variable=libdir', PKG_CONFIG_PACKAGE], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 5000,
    });
    return out.trim() || null;
  } catch {
    return null; // pkg-config missing, or the library not installed
  }
}

// The checkout holding this package, when it is one (bindings/node inside
// a tree with the header).
function checkoutRoot() {
  const root = path.resolve(__dirname, '..', '..', '..');
  return fs.existsSync(path.join(root, 'include', 'OrvanelAudioEngine.h')) ? root : null;
}

// Windows: the DLL beside this package (next to its package.json), then in
// each folder of PATH.
function windowsCandidates(env) {
  const candidates = [{ path: path.win32.join(path.resolve(__dirname, '..'), WINDOWS_FILE_NAME), origin: 'beside the package' }];
  for (const raw of (env.PATH || env.Path || '').split(';')) {
    const folder = raw.trim().replace(/^"(.*)"$/, '$1');
    if (folder) candidates.push({ path: path.win32.join(folder, WINDOWS_FILE_NAME), origin: 'PATH' });
  }
  return candidates;
}

/** Where the library is looked for on a system, in order: [{path, origin}]. */
function libraryCandidatesFor(explicitPath, platform, env) {
  if (explicitPath !== undefined && explicitPath !== null) {
    if (typeof explicitPath !== 'string') throw new TypeError('the library path must be a string');
    return [{ path: explicitPath, origin: 'the path given' }];
  }
  const fromEnvironment = env[ENVIRONMENT_VARIABLE];
  if (fromEnvironment) return [{ path: fromEnvironment, origin: ENVIRONMENT_VARIABLE }];
  if (platform === 'win32') return windowsCandidates(env);
  const candidates = [];
  const libdir = pkgConfigLibdir();
  if (libdir) candidates.push({ path: path.join(libdir, FILE_NAMES[0]), origin: `pkg-config ${PKG_CONFIG_PACKAGE}` });
  candidates.push({ path: FILE_NAMES[0], origin: 'the system loader' });
  const root = checkoutRoot();
  if (root) candidates.push({ path: path.join(root, 'build', FILE_NAMES[1]), origin: 'the checkout build folder' });
  return candidates;
}

/** Where the library is looked for, in order: [{path, origin}]. */
function libraryCandidates(explicitPath) {
  return libraryCandidatesFor(explicitPath, process.platform, process.env);
}

function refuseRendererProcess() {
  // The engine owns audio threads and one global state per process: it
  // belongs in Electron's main (or a utility) process, never in a renderer.
  if (process.type === 'renderer') {
    throw new Error(
      'orvanel-audio-engine must not be loaded in an Electron renderer process: load it in the main process and reach it over IPC.',
    );
  }
}

function checkedFunction(row, native, engine) {
  const converters = row.params.map(([name, type]) => [`${row.js}: ${name}`, ARGUMENTS[type][1]]);
  const toResult = RESULTS[row.result][1];
  const count = row.params.length;
  const usage = `${row.js}(${row.params.map(([name]) => name).join(', ')})`;
  const refused = FAILURES[row.name];
  const fn = function (...args) {
    if (args.length !== count) {
      throw new TypeError(`${usage} takes ${count} argument${count === 1 ? '' : 's'}, not ${args.length}`);
    }
    const values = converters.map(([what, convert], i) => convert(what, args[i]));
    if (CALL_CHECKS[row.name]) CALL_CHECKS[row.name](...values);
    const result = toResult(native(...values));
    if (row.failure && !result) {
      if (row.failure === 'lastError') throw engine.lastEngineError(row.name);
      throw new EngineError(row.name, refused(...values));
    }
    if (row.failure) return undefined;
    return row.json ? JSON.parse(result) : result;
  };
  Object.defineProperty(fn, 'name', { value: row.js });
  return fn;
}

function missingFunction(row, libraryPath) {
  const fn = function () {
    throw new MissingExportError(row.name, libraryPath);
  };
  Object.defineProperty(fn, 'name', { value: row.js });
  return fn;
}

/** Binds the rows of a table to a loaded koffi library: an Engine object. */
function bind(library, libraryPath, table = EXPORTS) {
  const native = {};
  let detailText = null; // GetLastAudioEngineErrorDetail, where the library has it
  const engine = {
    libraryPath,
    native,
    hasExport(name) {
      const row = table.find((r) => r.name === name || r.js === name);
      return row !== undefined && row.name in native;
    },
    /** EngineError for a failed call, with the engine's last error and detail. */
    lastEngineError(functionName) {
      const message = native.GetLastAudioEngineError() || 'The call failed without a message.';
      const detail = detailText ? detailText() || '' : '';
      return new EngineError(functionName, message, detail);
    },
  };
  for (const row of table) {
    let fn;
    try {
      fn = library.func(row.name, RESULTS[row.result][0], row.params.map(([, type]) => ARGUMENTS[type][0]));
    } catch (error) {
      if (!/cannot find function/i.test(error.message)) throw error;
      engine[row.js] = missingFunction(row, libraryPath);
      continue;
    }
    native[row.name] = fn;
    engine[row.js] = checkedFunction(row, fn, engine);
    if (row.name === 'GetLastAudioEngineErrorDetail' && row.result === 'const char*' && row.params.length === 0) {
      detailText = fn;
    }
  }
  if (native.SetEngineEventCallback) {
    const events = createEvents(native);
    engine.events = events.emitter;
    Object.defineProperty(events.setEngineEventCallback, 'name', { value: 'setEngineEventCallback' });
    engine.setEngineEventCallback = events.setEngineEventCallback;
  }
  Object.freeze(native);
  Object.defineProperty(engine, 'lastEngineError', { enumerable: false });
  return Object.freeze(engine);
}

const loaded = new Map(); // real file path -> Engine
let first = null;

/** Loads the library (found as libraryCandidates says) and binds it. */
function loadLibrary(explicitPath) {
  refuseRendererProcess();
  const tried = [];
  for (const candidate of libraryCandidates(explicitPath)) {
    let key = candidate.path;
    if (candidate.path.includes('/') || candidate.path.includes('\\')) {
      try {
        key = fs.realpathSync(candidate.path);
      } catch (error) {
        tried.push({ ...candidate, reason: error.code === 'ENOENT' ? 'no such file' : error.message });
        continue;
      }
    }
    if (loaded.has(key)) return loaded.get(key);
    let library;
    try {
      library = koffi.load(candidate.path);
    } catch (error) {
      tried.push({ ...candidate, reason: error.message });
      continue;
    }
    const engine = bind(library, candidate.path);
    const lacking = REQUIRED.filter((name) => !engine.hasExport(name));
    if (lacking.length) {
      tried.push({ ...candidate, reason: `not an OrvanelAudioEngine library (no ${lacking.join(', ')})` });
      continue;
    }
    loaded.set(key, engine);
    if (!first) first = engine;
    return engine;
  }
  throw new LibraryNotFoundError(tried);
}

/** The engine the module functions drive: the first library loaded. */
function defaultEngine() {
  return first || loadLibrary();
}

module.exports = { libraryCandidates, libraryCandidatesFor, loadLibrary, defaultEngine, bind, ENVIRONMENT_VARIABLE };
