// Compiled by the tests with tsc --noEmit --strict: index.d.ts declares what
// a TypeScript host writes.
import * as engine from '../..';
import { EngineError, loadLibrary, type Engine, type MixerMeters } from '../..';

const library: Engine = loadLibrary();
const hasDetail: boolean = engine.hasExport('GetLastAudioEngineErrorDetail') && library.hasExport('getBpm');
library.setDriverType('Virtual');
engine.initAudioEngine();
engine.setOutputDevice(null);
engine.loadInstrumentToTrack(1, '/usr/share/sounds/sf2/TimGM6mb.sf2', 60);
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
// @ts-expect-error a track number is a number
engine.createSamplerInstrument('1');
// @ts-expect-error throwing functions return nothing
const nothing: boolean = engine.startAudio();
