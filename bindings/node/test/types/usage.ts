// Compiled by the tests with tsc --noEmit --strict: index.d.ts declares what
// a TypeScript host writes.
import * as engine from '../..';
import { EngineError, loadLibrary, type Engine, type MixerMeters } from '../..';

const library: Engine = loadLibrary();
const hasDetail: boolean = engine.hasExport('GetLastAudioEngineErrorDetail') && library.hasExport('getBpm');
library.setDriverType('Virtual');
engine.initAudioEngine();
engine.setOutputDevice(null);
engine.loadInstrumentPresetToTrack(1, '/usr/share/sounds/sf2/TimGM6mb.sf2', 0, 0);
engine.scheduleMidiNoteSamples(1, 0, 60, 0.8, 48000, 24000);
const position: number = engine.getTimelinePositionSamples();
const meters: MixerMeters = engine.getMixerMetersJson();
const left: number = meters.master.left + position;
const playing: boolean = engine.isTransportPlaying();
const removed: boolean = engine.removeAudioClip(3);
const devices: string[] = engine.getAvailableDevicesJson().devices.map((d) => d.deviceName);
const plugins = engine.getVST3PluginsJson().plugins.filter((p) => p.isInstrument);
try {
  engine.startAudio();
} catch (error) {
  if (error instanceof EngineError) console.log(error.function, error.message, error.detail, left, playing, removed, devices, plugins, hasDetail);
}
// Every JSON text has its keys typed (bindings/results.json).
const version: string = engine.getEngineVersion();
const status = engine.getEngineStatusJson();
const underruns: number = status.streamUnderruns + status.pluginLatencySamples + status.renderThreads;
const deviceError: string = status.deviceError ?? '';
const tracks: number[] = meters.tracks.map((t) => t.id + t.left + t.right);
const presets: string[] = engine.getInstrumentPresetsJson('/usr/share/sounds/sf2/TimGM6mb.sf2').presets.map((p) => `${p.bank}:${p.program} ${p.name}`);
const parameterTexts: string[] = engine.getVST3ParametersJson(1).parameters.map((p) => p.text + p.label + p.steps);
const uris: string[] = engine.getLV2PluginsJson().plugins.map((p) => p.uri + p.name);
const reasons: ('crashed' | 'timeout' | 'failed')[] = engine.getPluginScanFailuresJson().failures.map((f) => f.reason);
const render = engine.getOfflineRenderStatusJson();
const total: number = render.totalSamples === null ? render.renderedSamples : render.totalSamples;
const done: boolean = render.state === 'done';
console.log(version, underruns, deviceError, tracks, presets, parameterTexts, uris, reasons, total, done);
// @ts-expect-error a key the engine does not write
console.log(status.noSuchKey);
// @ts-expect-error states are the engine's own words
const stateWrong: boolean = render.state === 'finished';
// @ts-expect-error totalSamples may be null
const totalWrong: number = render.totalSamples;
// @ts-expect-error a track number is a number
engine.createSamplerInstrument('1');
// @ts-expect-error throwing functions return nothing
const nothing: boolean = engine.startAudio();
