// Build-time description of Kelvora Master for the plug-in framework: ports, features,
// identifiers and categories. The same settings serve every format built from this tree.
#ifndef DISTRHO_PLUGIN_INFO_H_INCLUDED
#define DISTRHO_PLUGIN_INFO_H_INCLUDED

#define DISTRHO_PLUGIN_NAME "Kelvora Master"
#define DISTRHO_PLUGIN_URI "https://kelvora.audio/plugins/master"
#define DISTRHO_PLUGIN_CLAP_ID "audio.kelvora.master"

#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_IS_SYNTH 0
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_USER_RESIZABLE 1
#define DISTRHO_UI_DEFAULT_WIDTH 840
#define DISTRHO_UI_DEFAULT_HEIGHT 612
#define DISTRHO_UI_FILE_BROWSER 1

#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 1
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0

// The JACK standalone prints this for -h or --help, before it needs a JACK server.
#define DISTRHO_PLUGIN_JACK_USAGE \
    "Uso: kelvora-master [-h | --help]\n" \
    "\n" \
    "Kelvora Master como programa JACK, con su ventana: dos entradas y dos salidas de audio\n" \
    "que se conectan con jack_connect o un gestor de conexiones (no se conectan solas).\n" \
    "Necesita un servidor JACK en marcha. Para masterizar archivos WAV sin JACK: kelvora --help.\n"

#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Mastering|Dynamics|EQ"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "mastering", "compressor", "equalizer", "stereo"
#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:DynamicsPlugin"

#endif // DISTRHO_PLUGIN_INFO_H_INCLUDED
