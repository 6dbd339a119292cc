"""Python bindings for OrvanelAudioEngine, a native audio engine with a flat C
interface (``libOrvanelAudioEngine.so``).

Standard library only: the library is loaded with :mod:`ctypes`. A sounding
note::

    import time
    import orvanel

    with orvanel.Engine() as engine:          # opens the default device, starts audio
        engine.load_instrument_preset(1, "/usr/share/sounds/sf2/TimGM6mb.sf2")  # preset 0:0
        engine.note_on(1, 60, 0.8)
        time.sleep(1.0)
        print(engine.meters()["master"])
        engine.note_off(1, 60)

The library is found at the path given to :class:`Engine` or
:func:`load_library`, else at ``$ORVANEL_LIBRARY``, else by the system loader.
"""

from ._native import SIGNATURES, LibraryNotFoundError, load_library
from .engine import Engine, EngineError

__all__ = ["Engine", "EngineError", "LibraryNotFoundError", "load_library", "SIGNATURES", "__version__"]
__version__ = "0.1.0"
