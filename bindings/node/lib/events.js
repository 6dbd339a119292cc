'use strict';
// The engine's events on the JavaScript event loop. One koffi callback is
// registered with the engine, once, at the first listener, and stays for the
// life of the process: the engine calls it on its notification thread, koffi
// runs it on the main thread, and it only queues the event, so the engine's
// thread is let go at once and the listeners run afterwards with the usual
// error handling. Removing the JavaScript listener never calls into the
// engine, which could otherwise wait for a delivery that itself waits for
// this thread.

const { EventEmitter } = require('node:events');
const koffi = require('koffi');

const { EVENT_CALLBACK } = require('./convert');

function createEvents(native) {
  const emitter = new EventEmitter();
  let installed = null;
  let listener = null; // setEngineEventCallback's function

  function dispatch(event) {
    if (listener) listener(event);
    emitter.emit('event', event);
    if (event && typeof event.type === 'string' && event.type !== 'event') emitter.emit(event.type, event);
  }

  function install() {
    if (installed) return;
    installed = koffi.register((eventJson) => {
      let event;
      try {
        event = JSON.parse(eventJson);
      } catch {
        return;
      }
      setImmediate(dispatch, event);
    }, koffi.pointer(EVENT_CALLBACK));
    native.SetEngineEventCallback(installed, null);
  }

  // While anyone listens the process stays up to hear, as with a socket:
  // koffi's calls from the engine's thread do not hold the event loop open.
  let keepAlive = null;
  function listening() {
    if (listener) return true;
    return emitter.eventNames().some((name) => name !== 'newListener' && name !== 'removeListener' && emitter.listenerCount(name) > 0);
  }
  function holdLoop() {
    const wanted = listening();
    if (wanted && !keepAlive) keepAlive = setInterval(() => {}, 1 << 30);
    if (!wanted && keepAlive) {
      clearInterval(keepAlive);
      keepAlive = null;
    }
  }

  // (The emitter's own bookkeeping listeners install nothing.)
  emitter.on('removeListener', holdLoop);
  emitter.on('newListener', (name) => {
    if (name === 'newListener' || name === 'removeListener') return;
    install();
    setImmediate(holdLoop); // the listener is added after this event
  });

  /** As the C function, for a JavaScript function (or null): called on the
   *  event loop with each event parsed. Once this returns the old one is
   *  not called again. */
  function setEngineEventCallback(callback, userData) {
    if (arguments.length < 1 || arguments.length > 2) {
      throw new TypeError('setEngineEventCallback(callback, userData) takes 1 or 2 arguments');
    }
    if (callback !== null && typeof callback !== 'function') {
      throw new TypeError('setEngineEventCallback: callback must be a function or null');
    }
    if (userData !== undefined && userData !== null) {
      throw new TypeError('setEngineEventCallback: userData must be null (a closure carries the data)');
    }
    if (callback) install();
    listener = callback;
    holdLoop();
  }

  return { emitter, setEngineEventCallback };
}

module.exports = { createEvents };
