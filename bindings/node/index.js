'use strict';
// orvanel-audio-engine: every export of libOrvanelAudioEngine's C interface
// as a function of the same name in lower camel case (see index.d.ts).
// The module functions drive the library loaded first in this process: the
// one given to loadLibrary, or the one found at the first call.

const EXPORTS = require('./lib/exports');
const { libraryCandidates, loadLibrary, defaultEngine } = require('./lib/library');
const { EngineError, MissingExportError, LibraryNotFoundError } = require('./lib/errors');

module.exports = {
  EXPORTS,
  EngineError,
  MissingExportError,
  LibraryNotFoundError,
  libraryCandidates,
  loadLibrary,
  /** Whether the library the module functions drive has an export (C or JavaScript name). */
  hasExport: (name) => defaultEngine().hasExport(name),
};

// The events of the library the module functions drive, bound at the first
// listener.
const { EventEmitter } = require('node:events');
module.exports.events = new Proxy(new EventEmitter(), {
  get(target, name) {
    const events = defaultEngine().events;
    const value = events[name];
    return typeof value === 'function' ? value.bind(events) : value;
  },
});

for (const row of EXPORTS) {
  const fn = (...args) => defaultEngine()[row.js](...args);
  Object.defineProperty(fn, 'name', { value: row.js });
  module.exports[row.js] = fn;
}
