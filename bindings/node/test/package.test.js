'use strict';
// The documented way into a host application: `npm pack` in bindings/node,
// the tarball kept in the application and installed from there. It must
// survive the application's later `npm install` runs (a linked folder
// would not: npm turns it into a symlink without koffi beside it).

const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { PACKAGE_DIR, LIBRARY, temporaryFolder } = require('./support');

const NPM_FLAGS = ['--no-audit', '--no-fund', '--prefer-offline'];

function npm(args, cwd) {
  const result = childProcess.spawnSync('npm', args, { cwd, encoding: 'utf8', timeout: 240000 });
  assert.equal(result.status, 0, `npm ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

function host(cwd, code, args = []) {
  return childProcess.spawnSync(process.execPath, [...args, '-e', code], {
    cwd,
    env: { ...process.env, ORVANEL_LIBRARY: LIBRARY },
    encoding: 'utf8',
    timeout: 30000,
  });
}

test('the packed tarball installs into a fresh project and survives a later npm install', { timeout: 600000 }, () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));
  const app = temporaryFolder();
  const vendor = path.join(app, 'vendor');
  fs.mkdirSync(vendor);
  const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', vendor], PACKAGE_DIR));
  const tarball = `orvanel-audio-engine-${version}.tgz`;
  assert.equal(packed[0].filename, tarball);
  const files = packed[0].files.map((f) => f.path).sort();
  assert.deepEqual(
    files.filter((f) => !f.startsWith('lib/')),
    ['README.md', 'index.d.ts', 'index.js', 'index.mjs', 'package.json'],
  );

  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'host-app', version: '1.0.0', private: true }));
  npm(['install', `./vendor/${tarball}`, ...NPM_FLAGS], app);
  const manifest = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
  assert.equal(manifest.dependencies['orvanel-audio-engine'], `file:vendor/${tarball}`);

  const check = 'const e = require("orvanel-audio-engine"); console.log(e.getEngineVersion(), e.getBpm());';
  const installed = path.join(app, 'node_modules', 'orvanel-audio-engine');
  for (const round of ['after installing', 'after a second npm install', 'after npm ci']) {
    if (round.includes('second')) npm(['install', ...NPM_FLAGS], app);
    if (round.includes('ci')) npm(['ci', ...NPM_FLAGS], app);
    assert.equal(fs.lstatSync(installed).isSymbolicLink(), false, `${round}: the package became a link`);
    const result = host(app, check);
    assert.equal(result.status, 0, `${round}: ${result.stderr}`);
    assert.equal(result.stdout, `${version} 120\n`, round);
  }
  // ES modules and the TypeScript declarations come with it.
  const esm = host(app, 'import { getEngineVersion } from "orvanel-audio-engine"; console.log(getEngineVersion());', [
    '--input-type=module',
  ]);
  assert.equal(esm.stdout, `${version}\n`, esm.stderr);
  assert.ok(fs.existsSync(path.join(installed, 'index.d.ts')));
});
