#pragma once
// libjack reports a missing server ("Cannot connect to server socket", ...)
// through its error function, which by default prints to stderr. While the
// controller asks JUCE to scan or open devices it installs a silent one and
// restores the previous function afterwards, unless JUCE installed its own
// in between (it does once a JACK client is open). libjack is loaded at run
// time, as JUCE does; without it this does nothing.

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#if defined(_WIN32)
struct QuietJackMessages
{
    QuietJackMessages() {} // no JACK, nothing to quieten
};
#else
class QuietJackMessages
{
public:
    QuietJackMessages()
    {
        const Api& jack = api();
        if (!jack.usable())
            return;
        savedError = *jack.errorFunction;
        savedInfo = *jack.infoFunction;
        jack.setErrorFunction(ignore);
        jack.setInfoFunction(ignore);
    }

    ~QuietJackMessages()
    {
        const Api& jack = api();
        if (!jack.usable())
            return;
        if (*jack.errorFunction == ignore)
            jack.setErrorFunction(savedError);
        if (*jack.infoFunction == ignore)
            jack.setInfoFunction(savedInfo);
    }

    QuietJackMessages(const QuietJackMessages&) = delete;
    QuietJackMessages& operator=(const QuietJackMessages&) = delete;

private:
    using Handler = void (*)(const char*);

    struct Api
    {
        void (*setErrorFunction)(Handler) = nullptr;
        void (*setInfoFunction)(Handler) = nullptr;
        Handler* errorFunction = nullptr;
        Handler* infoFunction = nullptr;

        bool usable() const
        {
            return setErrorFunction != nullptr && setInfoFunction != nullptr && errorFunction != nullptr &&
                   infoFunction != nullptr;
        }
    };

    static void ignore(const char*) {}

    static const Api& api()
    {
        static const Api loaded = []
        {
            Api result;
            void* library = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr)
                library = dlopen("libjack.so", RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr)
                return result;
            // The library stays loaded for the life of the process, as JUCE keeps it.
            result.setErrorFunction =
                reinterpret_cast<void (*)(Handler)>(dlsym(library, "jack_set_error_function"));
            result.setInfoFunction =
                reinterpret_cast<void (*)(Handler)>(dlsym(library, "jack_set_info_function"));
            result.errorFunction = static_cast<Handler*>(dlsym(library, "jack_error_callback"));
            result.infoFunction = static_cast<Handler*>(dlsym(library, "jack_info_callback"));
            return result;
        }();
        return loaded;
    }

    Handler savedError = nullptr;
    Handler savedInfo = nullptr;
};
#endif
