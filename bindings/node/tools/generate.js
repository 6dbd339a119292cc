#!/usr/bin/env node
'use strict';
// Writes lib/exports.js (the table every binding is made from), index.d.ts
// (the TypeScript declarations) and index.mjs (the names for ES module
// imports) from the C header, so that a new export needs one run of
// `npm run generate`:
//
//   node tools/generate.js [header]          write both files
//   node tools/generate.js --check [header]  exit 1 when they are out of date
//
// The header defaults to include/OrvanelAudioEngine.h of the checkout this
// package lives in.

const fs = require('node:fs');
const path = require('node:path');

const failures = require('../lib/failures');

const PACKAGE_DIR = path.resolve(__dirname, '..');
const DEFAULT_HEADER = path.resolve(PACKAGE_DIR, '../../include/OrvanelAudioEngine.h');
const EXPORTS_FILE = path.join(PACKAGE_DIR, 'lib', 'exports.js');
const DECLARATIONS_FILE = path.join(PACKAGE_DIR, 'index.d.ts');
const MODULE_FILE = path.join(PACKAGE_DIR, 'index.mjs');
// What index.js exports besides the functions of the table.
const MODULE_NAMES = ['EXPORTS', 'EngineError', 'MissingExportError', 'LibraryNotFoundError', 'libraryCandidates', 'loadLibrary', 'hasExport', 'events'];

// C type -> TypeScript type of an argument and of a result. A header type
// not listed here stops the generator: lib/convert.js must learn it first.
const ARGUMENT_TYPES = {
  OrvanelBool: 'boolean',
  int: 'number',
  int32_t: 'number',
  uint32_t: 'number',
  int64_t: 'number',
  float: 'number',
  double: 'number',
  'const char*': 'string | null',
  'const uint8_t*': 'Uint8Array | readonly number[]',
  'const unsigned char*': 'Uint8Array | readonly number[]',
  'float* const*': 'readonly Float32Array[]',
  OrvanelEventCallback: '((event: EngineEvent) => void) | null',
  'void*': 'null',
};
const RESULT_TYPES = {
  void: 'void',
  OrvanelBool: 'boolean',
  int: 'number',
  int32_t: 'number',
  uint32_t: 'number',
  int64_t: 'number',
  float: 'number',
  double: 'number',
  'const char*': 'string',
};

// The shapes of the JSON texts, written once for every binding in
// bindings/results.json: its interfaces go into index.d.ts and each …Json
// export it names returns its type; a …Json export it lacks stops the
// generator.
const RESULTS_FILE = path.resolve(PACKAGE_DIR, '../results.json');
const PRIMITIVE_TYPES = { boolean: 'boolean', integer: 'number', number: 'number', string: 'string', null: 'null' };

function readResults(file = RESULTS_FILE) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function tsType(expression, types) {
  return expression
    .split('|')
    .map((part) => part.trim())
    .map((part) => {
      const array = part.endsWith('[]');
      const core = array ? part.slice(0, -2) : part;
      let name;
      if (core in PRIMITIVE_TYPES) name = PRIMITIVE_TYPES[core];
      else if (/^'[^']*'$/.test(core)) name = core;
      else if (core in types) name = core;
      else throw new Error(`bindings/results.json: unknown type "${part}"`);
      return array ? `${name}[]` : name;
    })
    .join(' | ');
}

function renderResultTypes(results) {
  const lines = ['// The parsed JSON texts (bindings/results.json).'];
  for (const [name, entry] of Object.entries(results.types)) {
    if (entry.extends && !(entry.extends in results.types)) throw new Error(`${name} extends unknown type ${entry.extends}`);
    lines.push(`/** ${entry.doc} */`, `export interface ${name}${entry.extends ? ` extends ${entry.extends}` : ''} {`);
    for (const [key, expression] of Object.entries(entry.keys)) {
      const optional = key.endsWith('?');
      const bare = optional ? key.slice(0, -1) : key;
      lines.push(`  ${/^[A-Za-z_$][\w$]*$/.test(bare) ? bare : JSON.stringify(bare)}${optional ? '?' : ''}: ${tsType(expression, results.types)};`);
    }
    lines.push('}');
  }
  return lines.join('\n') + '\n';
}

// Headers say so for functions that leave a message when they fail.
const SETS_LAST_ERROR =
  /sets the last error (?:to [^.]*? )?on failure|sets it to [^.]*? on failure|fails with "|\(0, the last error says/i;

function normaliseType(text) {
  return text.replace(/\s+/g, ' ').replace(/\s*\*/g, '*').trim();
}

function jsName(cName) {
  return cName.charAt(0).toLowerCase() + cName.slice(1);
}

// trackId -> track, as hosts call them; other names stay.
function parameterName(cName) {
  return /^[a-z]\w*Id$/.test(cName) ? cName.slice(0, -2) : cName;
}

function docText(comment) {
  if (!comment) return '';
  return comment
    .replace(/^\/\*\*?/, '')
    .replace(/\*\/$/, '')
    .split('\n')
    .map((line) => line.replace(/^\s*\* ?/, '').trimEnd())
    .join('\n')
    .trim();
}

/** The exports of the header in header order: {name, group, doc, result, params: [[name, type]]}. */
function parseHeader(text) {
  const found = [];
  const banner = /\/\* =+ \*\/\s*\/\*\s*(.*?)\s*\*\/\s*\/\* =+ \*\//g;
  const groups = [];
  for (let m; (m = banner.exec(text)); ) groups.push({ at: m.index, title: m[1] });
  const declaration = /ORVANEL_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;/g;
  for (let m; (m = declaration.exec(text)); ) {
    const [, resultText, name, argumentText] = m;
    // The comment that ends right before the declaration is its documentation.
    const before = text.slice(0, m.index).trimEnd();
    const comment = before.endsWith('*/') ? before.slice(before.lastIndexOf('/*')) : '';
    const group = groups.filter((g) => g.at < m.index).pop();
    const params = [];
    for (const piece of argumentText.split(',')) {
      const argument = piece.replace(/\s+/g, ' ').trim();
      if (argument === '' || argument === 'void') continue;
      const parts = /^(.*?)\s*\b(\w+)$/.exec(argument);
      if (!parts || !parts[1]) throw new Error(`${name}: argument "${argument}" has no name`);
      params.push([parts[2], normaliseType(parts[1])]);
    }
    found.push({
      name,
      group: group ? group.title : '',
      doc: comment.startsWith('/**') ? docText(comment) : '',
      result: normaliseType(resultText),
      params,
    });
  }
  return found;
}

function failureOf(entry) {
  if (entry.result !== 'OrvanelBool') return null;
  const rule = failures[entry.name];
  if (rule === 'lastError') return 'lastError';
  if (typeof rule === 'function') return 'refused';
  if (rule !== undefined) throw new Error(`lib/failures.js: ${entry.name} must be "lastError" or a function`);
  return SETS_LAST_ERROR.test(entry.doc.replace(/\s+/g, ' ')) ? 'lastError' : null;
}

/** The table of lib/exports.js, from the parsed header. */
function table(declarations) {
  return declarations.map((entry) => {
    for (const [name, type] of entry.params) {
      if (!(type in ARGUMENT_TYPES)) {
        throw new Error(`${entry.name}: argument ${name} has type "${type}", which these bindings do not convert yet`);
      }
    }
    if (!(entry.result in RESULT_TYPES)) {
      throw new Error(`${entry.name}: result type "${entry.result}" is not converted by these bindings yet`);
    }
    const names = entry.params.map(([name]) => parameterName(name));
    return {
      name: entry.name,
      js: jsName(entry.name),
      group: entry.group,
      result: entry.result,
      params: entry.params.map(([name, type], i) => [
        names.indexOf(names[i]) === i ? names[i] : name,
        type,
      ]),
      failure: failureOf(entry),
      json: entry.result === 'const char*' && entry.name.endsWith('Json'),
    };
  });
}

function renderExports(rows) {
  const lines = [
    "'use strict';",
    '// Generated by tools/generate.js from include/OrvanelAudioEngine.h; run',
    '// `npm run generate` after changing the header. One row per export, in',
    '// header order: C name, JavaScript name, group, C result type, [argument',
    '// name, C type] pairs, how a false result is reported ("lastError",',
    '// "refused" or null for a plain boolean) and whether the text is JSON.',
    '',
    'module.exports = Object.freeze([',
  ];
  let group = null;
  for (const row of rows) {
    if (row.group !== group) {
      group = row.group;
      lines.push(`  // ${group}`);
    }
    lines.push(`  ${JSON.stringify(row)},`);
  }
  lines.push(']);', '');
  return lines.join('\n');
}

function jsDoc(indent, entry, row) {
  const text = [];
  if (entry.doc) text.push(...entry.doc.split('\n'));
  text.push('', `C: \`${entry.result} ${entry.name}(${entry.params.map((p) => `${p[1]} ${p[0]}`).join(', ') || 'void'})\``);
  if (row.failure === 'lastError') {
    text.push("@throws {EngineError} when the call fails, with the engine's last error.");
  } else if (row.failure === 'refused') {
    text.push('@throws {EngineError} when the call is refused (it leaves no last error).');
  }
  if (row.json) text.push('@returns the JSON text parsed.');
  return [`${indent}/**`, ...text.map((line) => `${indent} *${line ? ' ' + line : ''}`), `${indent} */`];
}

function signature(row, results) {
  // A void* (user data a JavaScript function does not need) may be left out.
  const params = row.params
    .map(([name, type]) => `${name}${type === 'void*' ? '?' : ''}: ${ARGUMENT_TYPES[type]}`)
    .join(', ');
  let result = RESULT_TYPES[row.result];
  if (row.failure) result = 'void';
  if (row.json) {
    result = results.results[row.name];
    if (!result) throw new Error(`${row.name}: its JSON text has no type in bindings/results.json`);
  }
  return `${row.js}(${params}): ${result}`;
}

const prelude = (RESULT_TYPES_TEXT) => `// Generated by tools/generate.js from include/OrvanelAudioEngine.h and
// ../results.json; run \`npm run generate\` after changing either.
//
// Every export of the C interface as a function of the same name in lower
// camel case. Booleans are true/false; 64-bit positions and lengths are
// numbers (safe integers: arguments beyond ±(2^53 - 1) throw RangeError;
// a bigint inside that range is accepted too); JSON texts are returned
// parsed. The module functions drive the library loaded first in this
// process (by loadLibrary, or found at the first call).

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export interface JsonObject { [key: string]: JsonValue }

${RESULT_TYPES_TEXT}
/** Emits 'event' for every event and, beside it, the event's type
 *  ('renderFinished', 'deviceLost', ...), on the process's event loop. The
 *  engine's callback is installed with the first listener and stays; the
 *  listeners run after it has returned, so a slow one holds up nothing. */
export interface EngineEvents {
  on(name: string, listener: (event: EngineEvent) => void): this;
  once(name: string, listener: (event: EngineEvent) => void): this;
  off(name: string, listener: (event: EngineEvent) => void): this;
  removeAllListeners(name?: string): this;
  listenerCount(name: string): number;
}
/** The events of the library the module functions drive. */
export const events: EngineEvents;
/** A call of the engine failed. \`message\` is the engine's last error (or,
 *  for calls that report failure only by their result, a sentence of these
 *  bindings); \`detail\` is GetLastAudioEngineErrorDetail where the library
 *  has it, else "". */
export class EngineError extends Error {
  /** The C function that failed, for example "LoadInstrumentToTrack". */
  readonly function: string;
  readonly detail: string;
}
/** The loaded library lacks this export (it is older than these bindings). */
export class MissingExportError extends EngineError {
  readonly libraryPath: string;
}
/** No candidate loaded; \`tried\` says what was tried and why it failed. */
export class LibraryNotFoundError extends Error {
  readonly tried: { path: string; origin: string; reason: string }[];
}

export type CType = ${JSON.stringify(Object.keys(RESULT_TYPES).concat(Object.keys(ARGUMENT_TYPES)).filter((t, i, all) => all.indexOf(t) === i)).replace(/,/g, ' | ').replace(/^\[|\]$/g, '')};
export interface ExportDeclaration {
  readonly name: string;
  readonly js: string;
  readonly group: string;
  readonly result: CType;
  readonly params: readonly (readonly [string, CType])[];
  readonly failure: 'lastError' | 'refused' | null;
  readonly json: boolean;
}
/** Every export of the header these bindings were generated from. */
export const EXPORTS: readonly ExportDeclaration[];

/** Where the library is looked for, in order: the path given, $ORVANEL_LIBRARY,
 *  the installed library (pkg-config's libdir of orvanel-audio-engine, then
 *  the system loader), then build/ of the checkout holding this package. */
export function libraryCandidates(path?: string): { path: string; origin: string }[];
/** Loads the library (the same object again for the same file) and binds
 *  every export. Throws LibraryNotFoundError, or Error in an Electron
 *  renderer process. */
export function loadLibrary(path?: string): Engine;
/** Whether the library the module functions drive has an export (C or
 *  JavaScript name); a library older than these bindings lacks some. */
export function hasExport(name: string): boolean;
`;

function renderDeclarations(declarations, rows, results) {
  const lines = [prelude(renderResultTypes(results))];
  lines.push('/** The functions of one loaded library. */', 'export interface Engine {');
  lines.push('  /** The file the library was loaded from. */', '  readonly libraryPath: string;');
  lines.push('  /** The raw koffi functions by C name, for calls without conversions. */');
  lines.push('  readonly native: { readonly [name: string]: (...args: unknown[]) => unknown };');
  lines.push("  /** The engine's events on this process's event loop (SetEngineEventCallback). */", '  readonly events: EngineEvents;');
  lines.push('  /** Whether the library has an export (C or JavaScript name). */', '  hasExport(name: string): boolean;');
  let group = null;
  rows.forEach((row, i) => {
    if (row.group !== group) {
      group = row.group;
      lines.push('', `  // ${group}`);
    }
    lines.push(...jsDoc('  ', declarations[i], row), `  ${signature(row, results)};`);
  });
  lines.push('}', '');
  group = null;
  rows.forEach((row, i) => {
    if (row.group !== group) {
      group = row.group;
      lines.push(`// ${group}`, '');
    }
    lines.push(...jsDoc('', declarations[i], row), `export function ${signature(row, results)};`, '');
  });
  return lines.join('\n');
}

// ES modules see only the names a CommonJS module assigns literally, so
// the functions of the table are listed here one by one.
function renderModule(rows) {
  const names = MODULE_NAMES.concat(rows.map((row) => row.js));
  return [
    '// Generated by tools/generate.js from include/OrvanelAudioEngine.h; run',
    '// `npm run generate` after changing the header. The package for import.',
    "import orvanel from './index.js';",
    '',
    'export default orvanel;',
    'export const {',
    ...names.map((name) => `  ${name},`),
    '} = orvanel;',
    '',
  ].join('\n');
}

/** The generated files for a header text: {exports, declarations, module}. */
function render(headerText, results = readResults()) {
  const declarations = parseHeader(headerText);
  const rows = table(declarations);
  return {
    exports: renderExports(rows),
    declarations: renderDeclarations(declarations, rows, results),
    module: renderModule(rows),
  };
}

function main(argv) {
  const check = argv.includes('--check');
  const header = argv.filter((a) => a !== '--check')[0] || DEFAULT_HEADER;
  const output = render(fs.readFileSync(header, 'utf8'));
  const files = [
    [EXPORTS_FILE, output.exports],
    [DECLARATIONS_FILE, output.declarations],
    [MODULE_FILE, output.module],
  ];
  let stale = 0;
  for (const [file, text] of files) {
    const current = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (current === text) continue;
    if (check) {
      console.error(`${path.relative(PACKAGE_DIR, file)} is out of date with ${header}: run npm run generate`);
      stale += 1;
    } else {
      fs.writeFileSync(file, text);
      console.log(`wrote ${path.relative(PACKAGE_DIR, file)}`);
    }
  }
  return stale ? 1 : 0;
}

module.exports = { parseHeader, table, render, readResults, DEFAULT_HEADER, RESULTS_FILE, EXPORTS_FILE, DECLARATIONS_FILE, MODULE_FILE, MODULE_NAMES };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
