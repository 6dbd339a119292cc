"""Python bindings for OrvanelAudioEngine, a native audio engine with a flat C
interface (``libOrvanelAudioEngine.so``).

Standard library only: the library is loaded with :mod:`ctypes`. A sounding
note::

    import time
    import orvanel

    with orvanel.Engine() as engine:          # opens the default device, starts audio
        engine.load_instrument_preset(1, "/usr/share/sounds/sf2/TimGM6mb.sf2", 0, 0)
        engine.note_on(1, 60, 0.8)
        time.sleep(1.0)
        print(engine.meters()["master"])
        engine.note_off(1, 60)

The library is found at the path given to :class:`Engine` or
:func:`load_library`, else at ``$ORVANEL_LIBRARY``, else in the libdir of the
``orvanel-audio-engine`` pkg-config file, else by the system loader. The parsed
JSON results are typed: see :mod:`orvanel.results`.
"""

from ._native import SIGNATURES, LibraryNotFoundError, load_library
from . import results
from .engine import Engine, EngineError

__all__ = ["Engine", "EngineError", "LibraryNotFoundError", "load_library", "results", "SIGNATURES", "__version__"]
# The project's one version (CMakeLists.txt project(VERSION)); a test checks
# that this, pyproject.toml and the library's GetEngineVersion agree.
__version__ = "0.1.0"
