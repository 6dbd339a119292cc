'use strict';
// How the false result of an OrvanelBool export reaches JavaScript. Listed
// exports throw EngineError: "lastError" carries the engine's last error
// (the call sets it on failure); a function gives the sentence for calls
// that report failure only by their result. Exports not listed return
// true/false, unless the header says they set the last error on failure
// (tools/generate.js then makes them throw too).

const device = (name) => (name ? JSON.stringify(name) : '(the default)');

module.exports = {
  InitAudioEngine: 'lastError',
  StartAudio: 'lastError',
  ResetAudioEngine: 'lastError',
  SetDriverType: (driverType) =>
    driverType === null ? 'No driver type was given.' : `Driver type ${JSON.stringify(driverType)} could not be opened.`,
  SetInputDevice: (deviceName) => `Input device ${device(deviceName)} was refused.`,
  SetOutputDevice: (deviceName) => `Output device ${device(deviceName)} was refused.`,
  SetSampleRate: 'lastError',
  SetBufferSize: 'lastError',
  PlayTestTone: 'lastError',
  SendMidiNoteOn: 'lastError',
  SendMidiNoteOff: 'lastError',
  SendMidiMessage: 'lastError',
  SendMidiMessageAt: 'lastError',
  ScheduleMidiMessageSamples: 'lastError',
  SendMidiSysex: 'lastError',
  ScheduleMidiSysexSamples: 'lastError',
  LoadInstrumentToTrack: 'lastError',
  LoadSampleToInstrument: 'lastError',
  AddAudioClip: 'lastError',
  ScanVST3Path: 'lastError',
  LoadVST3: 'lastError',
  OpenVST3Editor: 'lastError',
  SetVST3Parameter: 'lastError',
  SetVST3ParameterText: 'lastError',
  RenderAudioBlock: 'lastError',
  OpenMidiInput: 'lastError',
  CloseMidiInput: 'lastError',
  ArmTrackRecording: 'lastError',
  SetTrackInputMonitoring: 'lastError',
};
