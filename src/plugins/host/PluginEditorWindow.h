#pragma once
// The desktop window that holds a plug-in's editor.
//
// Threads: the message thread.

#include "plugins/host/OrvanelVST3Host.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The desktop window that holds a plug-in's editor. The close button only
// hides it; the window stays with its plug-in until the plug-in goes.
class OrvanelVST3Host::PluginEditorWindow : public juce::DocumentWindow
{
public:
    explicit PluginEditorWindow(const juce::String& title)
        : DocumentWindow(title, juce::Colours::black,
                         juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
    {
    }

    void closeButtonPressed() override { setVisible(false); }
};
