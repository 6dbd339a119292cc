'use strict';
// Where the package looks for the engine library on each system: the order
// of the candidates, from the lookup logic itself (the Windows order is
// checked here on Linux with a Windows environment).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { libraryCandidatesFor } = require('../lib/library');

const PACKAGE_DIR = path.resolve(__dirname, '..');

test('on Windows: the variable, then beside the package, then each PATH folder', () => {
  const env = { PATH: 'C:\\Windows\\system32;"C:\\Program Files\\Host";;C:\\Tools' };
  assert.deepEqual(libraryCandidatesFor(undefined, 'win32', env), [
    { path: path.win32.join(PACKAGE_DIR, 'OrvanelAudioEngine.dll'), origin: 'beside the package' },
    { path: 'C:\\Windows\\system32\\OrvanelAudioEngine.dll', origin: 'PATH' },
    { path: 'C:\\Program Files\\Host\\OrvanelAudioEngine.dll', origin: 'PATH' },
    { path: 'C:\\Tools\\OrvanelAudioEngine.dll', origin: 'PATH' },
  ]);
  const chosen = { ...env, ORVANEL_LIBRARY: 'D:\\engine\\OrvanelAudioEngine.dll' };
  assert.deepEqual(libraryCandidatesFor(undefined, 'win32', chosen), [
    { path: 'D:\\engine\\OrvanelAudioEngine.dll', origin: 'ORVANEL_LIBRARY' },
  ]);
  assert.deepEqual(libraryCandidatesFor('E:\\x.dll', 'win32', chosen), [{ path: 'E:\\x.dll', origin: 'the path given' }]);
  // Windows spells the variable Path as often as PATH.
  assert.equal(libraryCandidatesFor(undefined, 'win32', { Path: 'C:\\Tools' })[1].path, 'C:\\Tools\\OrvanelAudioEngine.dll');
});

test('on Linux: shared object names, no DLL', () => {
  const candidates = libraryCandidatesFor(undefined, 'linux', { PATH: '/usr/bin', PKG_CONFIG_PATH: '/nonexistent' });
  assert.ok(candidates.some((c) => c.path === 'libOrvanelAudioEngine.so.0'));
  assert.ok(!candidates.some((c) => c.path.endsWith('.dll')));
});
