# Compiles the JUCE modules the program uses once, into one static library. Everything that links
# vb_juce gets JUCE's include paths and configuration, but never recompiles the module sources.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VB_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(VB_JPEG REQUIRED IMPORTED_TARGET libjpeg)

add_library(vb_juce STATIC)
target_link_libraries(vb_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
    juce::juce_audio_processors
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::VB_PNG PkgConfig::VB_JPEG
    Threads::Threads)

target_compile_definitions(vb_juce
  PUBLIC
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_AU=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
  INTERFACE
    $<TARGET_PROPERTY:vb_juce,COMPILE_DEFINITIONS>)

target_include_directories(vb_juce INTERFACE $<TARGET_PROPERTY:vb_juce,INCLUDE_DIRECTORIES>)
set_target_properties(vb_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
