// Bounces a short arpeggio on a SoundFont piano into a WAV file offline (no
// audio device needed) and prints the engine's JSON texts.
//
//   mcs -out:Bounce.exe Bounce.cs
//   LD_LIBRARY_PATH=/path/to/build mono Bounce.exe out.wav [soundfont.sf2]
//
// Exit status 0 when the render is done, 1 when a call or the render fails.
//
// How C# must call the engine (the rules of every language in docs/API.md):
// - Texts the engine returns belong to the engine: declare them IntPtr and
//   copy them (ToText below) before the same thread calls the same function
//   again. Never declare them `string`: the runtime would free the engine's
//   memory after the call and corrupt the process.
// - OrvanelBool is one byte: [return: MarshalAs(UnmanagedType.U1)] bool.
// - Text arguments are NUL-terminated UTF-8 bytes (Utf8 below).

using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Engine
{
    // The soname of the installed library, found by the system loader.
    const string Library = "libOrvanelAudioEngine.so.0";

    [DllImport(Library)] public static extern IntPtr GetEngineVersion();
    [DllImport(Library)] public static extern IntPtr GetLastAudioEngineError();
    [DllImport(Library)] public static extern IntPtr GetLastAudioEngineErrorDetail();
    [DllImport(Library)] public static extern IntPtr GetEngineStatusJson();
    [DllImport(Library)] public static extern IntPtr GetInstrumentPresetsJson(byte[] path);
    [DllImport(Library)] public static extern IntPtr GetOfflineRenderStatusJson();

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.U1)]
    public static extern bool LoadInstrumentPresetToTrack(int trackId, byte[] path, int bank, int program);

    [DllImport(Library)]
    public static extern void ScheduleMidiNoteSamples(int trackId, int channel, int note, float velocity,
                                                      long startSample, long lengthSamples);

    [DllImport(Library)]
    [return: MarshalAs(UnmanagedType.U1)]
    public static extern bool StartOfflineRender(byte[] wavPath, long startSample, long lengthSamples,
                                                 double sampleRate, int bitsPerSample);

    [DllImport(Library)] public static extern void CancelOfflineRender();
    [DllImport(Library)] public static extern void ShutdownAudioEngine();

    /// A copy of an engine text (NUL-terminated UTF-8, never NULL).
    public static string ToText(IntPtr text)
    {
        if (text == IntPtr.Zero)
            return "";
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0)
            ++length;
        var bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }

    /// A text argument: UTF-8 with its terminating NUL.
    public static byte[] Utf8(string text)
    {
        return Encoding.UTF8.GetBytes(text + "\0");
    }

    public static string LastError()
    {
        string detail = ToText(GetLastAudioEngineErrorDetail());
        return ToText(GetLastAudioEngineError()) + (detail.Length > 0 ? " (" + detail + ")" : "");
    }
}

static class Bounce
{
    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: mono Bounce.exe OUT.wav [SOUNDFONT.sf2]");
            return 2;
        }
        string wav = args[0];
        string soundFont = args.Length > 1 ? args[1] : "/usr/share/sounds/sf2/TimGM6mb.sf2";
        Console.WriteLine("engine " + Engine.ToText(Engine.GetEngineVersion()));
        Console.WriteLine("presets " + Engine.ToText(Engine.GetInstrumentPresetsJson(Engine.Utf8(soundFont))).Substring(0, 60) + "...");

        // Bank 0, program 0 of the SoundFont (a piano in General MIDI banks):
        // the whole instrument, every zone over its keys.
        if (!Engine.LoadInstrumentPresetToTrack(1, Engine.Utf8(soundFont), 0, 0))
        {
            Console.Error.WriteLine("LoadInstrumentPresetToTrack: " + Engine.LastError());
            return 1;
        }
        const int rate = 48000;
        int[] notes = { 60, 64, 67, 72 };
        for (int i = 0; i < notes.Length; ++i)
            Engine.ScheduleMidiNoteSamples(1, 0, notes[i], 0.8f, i * rate / 4, rate / 2);

        // Length 0: until the notes have ended and the output is silent.
        if (!Engine.StartOfflineRender(Engine.Utf8(wav), 0, 0, rate, 24))
        {
            Console.Error.WriteLine("StartOfflineRender: " + Engine.LastError());
            return 1;
        }
        string status = "";
        for (int waited = 0; waited < 60000; waited += 20)
        {
            status = Engine.ToText(Engine.GetOfflineRenderStatusJson());
            if (!status.Contains("\"state\":\"rendering\""))
                break;
            Thread.Sleep(20);
        }
        if (status.Contains("\"state\":\"rendering\""))
            Engine.CancelOfflineRender();
        Console.WriteLine("render " + status);
        Console.WriteLine("status " + Engine.ToText(Engine.GetEngineStatusJson()));
        Engine.ShutdownAudioEngine();
        return status.Contains("\"state\":\"done\"") ? 0 : 1;
    }
}
