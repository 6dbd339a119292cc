'use strict';
const koffi = require('koffi');
// JavaScript values to C arguments and C results to JavaScript values, per C
// type of the header. Arguments are checked here, before the library sees
// them: koffi would silently wrap integers that do not fit.

const INT32 = [-(2 ** 31), 2 ** 31 - 1];
const UINT32 = [0, 2 ** 32 - 1];
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

function integer(what, value, [low, high]) {
  if (typeof value === 'bigint') {
    if (value < BigInt(low) || value > BigInt(high)) throw new RangeError(`${what} must lie in ${low}..${high}, not ${value}`);
    return Number(value);
  }
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${what} must be an integer, not ${describe(value)}`);
  }
  if (value < low || value > high) throw new RangeError(`${what} must lie in ${low}..${high}, not ${value}`);
  return value;
}

// 64-bit positions cross as numbers: any safe integer, or a bigint inside
// the safe range, so that every position the engine holds reads back exactly.
function position(what, value) {
  if (typeof value === 'bigint') {
    if (value < -MAX_SAFE || value > MAX_SAFE) throw new RangeError(`${what} must be a safe integer, not ${value}`);
    return Number(value);
  }
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${what} must be an integer, not ${describe(value)}`);
  }
  if (!Number.isSafeInteger(value)) throw new RangeError(`${what} must be a safe integer, not ${value}`);
  return value;
}

function number(what, value) {
  if (typeof value !== 'number') throw new TypeError(`${what} must be a number, not ${describe(value)}`);
  return value;
}

function text(what, value) {
  if (value === null) return null;
  if (typeof value !== 'string') throw new TypeError(`${what} must be a string or null, not ${describe(value)}`);
  if (value.includes('\0')) throw new TypeError(`${what} must not contain a NUL character`);
  return value;
}

function bytes(what, value) {
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return Uint8Array.from(value, (b, i) => integer(`${what}[${i}]`, b, [0, 255]));
  throw new TypeError(`${what} must be a Uint8Array or an array of bytes, not ${describe(value)}`);
}

// The host's output buffers: one Float32Array per channel (koffi passes
// each one's memory, which the engine writes).
function channels(what, value) {
  if (!Array.isArray(value)) throw new TypeError(`${what} must be an array of Float32Array, not ${describe(value)}`);
  value.forEach((channel, i) => {
    if (!(channel instanceof Float32Array)) throw new TypeError(`${what}[${i}] must be a Float32Array`);
  });
  return value;
}

// OrvanelEventCallback. The package installs one function of its own
// (lib/events.js) and never hands the engine another.
const EVENT_CALLBACK = koffi.proto('void OrvanelEventCallback(const char *eventJson, void *userData)');

function eventCallback(what, value) {
  if (value !== null && typeof value !== 'object') throw new TypeError(`${what} must be a registered callback or null`);
  return value;
}

function noUserData(what, value) {
  if (value !== null && value !== undefined) throw new TypeError(`${what} must be null`);
  return null;
}

function describe(value) {
  if (value === undefined) return 'undefined (missing)';
  if (typeof value === 'string') return JSON.stringify(value.length > 40 ? value.slice(0, 40) + '…' : value);
  if (typeof value === 'number' || typeof value === 'bigint' || typeof value === 'boolean') return String(value);
  return value === null ? 'null' : typeof value;
}

// C type -> [koffi type, argument conversion]
const ARGUMENTS = {
  OrvanelBool: ['uint8_t', (what, value) => (value ? 1 : 0)],
  int: ['int', (what, value) => integer(what, value, INT32)],
  int32_t: ['int32_t', (what, value) => integer(what, value, INT32)],
  uint32_t: ['uint32_t', (what, value) => integer(what, value, UINT32)],
  int64_t: ['int64_t', position],
  float: ['float', number],
  double: ['double', number],
  'const char*': ['const char *', text],
  'const uint8_t*': ['const uint8_t *', bytes],
  'const unsigned char*': ['const uint8_t *', bytes],
  'float* const*': ['float **', channels],
  OrvanelEventCallback: [koffi.pointer(EVENT_CALLBACK), eventCallback],
  'void*': ['void *', noUserData],
};

// The engine reads length bytes of data: no more than the buffer holds.
function sysexLength(what, data, length) {
  if (length > data.length) {
    throw new RangeError(`${what}: length ${length} is more than the ${data.length} bytes given`);
  }
}

// Checks across the arguments of one call, after each is converted: a
// count the C side trusts must match the buffers given.
const CALL_CHECKS = {
  SendMidiSysex(trackId, data, length) {
    sysexLength('sendMidiSysex', data, length);
  },
  ScheduleMidiSysexSamples(trackId, data, length) {
    sysexLength('scheduleMidiSysexSamples', data, length);
  },
  RenderAudioBlock(outputs, numChannels, numFrames) {
    if (numChannels < 0 || numChannels > outputs.length) {
      throw new RangeError(`renderAudioBlock: numChannels must lie in 0..${outputs.length}, not ${numChannels}`);
    }
    for (let i = 0; i < numChannels; i++) {
      if (numFrames > outputs[i].length) {
        throw new RangeError(`renderAudioBlock: outputs[${i}] holds ${outputs[i].length} frames, fewer than ${numFrames}`);
      }
    }
  },
};

// C type -> [koffi type, result conversion]
const RESULTS = {
  void: ['void', () => undefined],
  OrvanelBool: ['uint8_t', (value) => value !== 0],
  int: ['int', (value) => value],
  int32_t: ['int32_t', (value) => value],
  uint32_t: ['uint32_t', (value) => value],
  int64_t: ['int64_t', (value) => Number(value)],
  float: ['float', (value) => value],
  double: ['double', (value) => value],
  'const char*': ['const char *', (value) => (value === null ? '' : value)],
};

module.exports = { ARGUMENTS, RESULTS, CALL_CHECKS, EVENT_CALLBACK };
