// What the plug-in tells the browser and page script about itself.
#pragma once

// The name the browser lists, and the version page script reads.
constexpr const char* PluginName = "Kestiv TV Core";
constexpr const char* PluginVersion = "0.9.16";
// The element type the plug-in serves, and its file extension.
constexpr const char* PluginMimeType = "application/x-kestiv-core-plugin";
constexpr const char* PluginFileExtension = "kst";
