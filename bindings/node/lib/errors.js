'use strict';

/** A call of the engine failed: `message` is the engine's last error (or a
 *  sentence of these bindings for calls that report failure only by their
 *  result), `function` the C function, `detail` the engine's detail text. */
class EngineError extends Error {
  constructor(functionName, message, detail = '') {
    super(message);
    this.name = 'EngineError';
    this.function = functionName;
    this.detail = detail;
  }
}

/** The loaded library lacks an export these bindings know (it is older). */
class MissingExportError extends EngineError {
  constructor(functionName, libraryPath) {
    super(functionName, `${libraryPath} does not export ${functionName}: the library is older than these bindings.`);
    this.name = 'MissingExportError';
    this.libraryPath = libraryPath;
  }
}

/** No candidate library could be loaded. */
class LibraryNotFoundError extends Error {
  constructor(tried) {
    const list = tried.map((t) => `${t.path} (${t.origin}): ${t.reason}`).join('; ');
    super(
      `OrvanelAudioEngine library not found. Tried ${list || 'nothing'}. ` +
        'Pass its path to loadLibrary, set ORVANEL_LIBRARY, or install it (cmake --install).',
    );
    this.name = 'LibraryNotFoundError';
    this.tried = tried;
  }
}

module.exports = { EngineError, MissingExportError, LibraryNotFoundError };
