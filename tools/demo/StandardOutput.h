#pragma once
// --render -: the engine writes WAV files to paths, so the render goes into
// a file in a private temporary folder and is copied to standard output once
// it is complete. While it runs, standard output is standard error, so that
// every message and progress line keeps out of the WAV.

#include <string>

namespace orvanel_demo
{
class StandardOutputRender
{
public:
    StandardOutputRender() = default;
    ~StandardOutputRender(); // removes the folder and its file
    StandardOutputRender(const StandardOutputRender&) = delete;
    StandardOutputRender& operator=(const StandardOutputRender&) = delete;

    // Makes the folder and moves standard output aside; false with the
    // reason in error.
    bool begin(std::string& error);
    // The file to render into.
    const std::string& path() const { return file; }
    // Copies the rendered file to the real standard output; false with the
    // reason in error (a closed pipe, a full disk).
    bool deliver(std::string& error);

private:
    std::string folder;
    std::string file;
    int output = -1; // the real standard output
};

// Whether standard output is a terminal, which would show a WAV as noise.
bool standardOutputIsTerminal();
} // namespace orvanel_demo
