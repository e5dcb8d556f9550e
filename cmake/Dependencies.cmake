# Libraries from Debian packages (scripts/packages.txt installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(JUCE CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread iostreams regex serialization)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GLEW REQUIRED)
find_package(glm REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
pkg_check_modules(AUDIOCODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(GTKWEB REQUIRED IMPORTED_TARGET webkit2gtk-4.0 gtk+-x11-3.0)
pkg_check_modules(IMAGECODECS REQUIRED IMPORTED_TARGET libpng libjpeg)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# JUCE's modules are compiled once, into one static library that every area links.
add_library(tavrin_juce STATIC)
target_link_libraries(tavrin_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_cryptography
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra juce::juce_opengl
    juce::juce_audio_basics juce::juce_audio_formats juce::juce_audio_processors
  PUBLIC
    PkgConfig::AUDIOCODECS PkgConfig::IMAGECODECS PkgConfig::GTKWEB Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(tavrin_juce
  PUBLIC
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_WEB_BROWSER=1
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_USE_CURL=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_INCLUDE_FLAC_CODE=0
    JUCE_INCLUDE_OGGVORBIS_CODE=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
  INTERFACE
    $<TARGET_PROPERTY:tavrin_juce,COMPILE_DEFINITIONS>)
target_include_directories(tavrin_juce INTERFACE $<TARGET_PROPERTY:tavrin_juce,INCLUDE_DIRECTORIES>)
# JUCE's own sources are not ours to warn about.
target_compile_options(tavrin_juce PRIVATE -w)
# The window and component module is one translation unit that takes the longest step of a cold
# build at -O2; nothing of ours spends time in it (drawing is juce_graphics and our rasterizer), so
# it is built at -O1, which halves that step.
set_source_files_properties("${JUCE_MODULES_DIR}/juce_gui_basics/juce_gui_basics.cpp"
  TARGET_DIRECTORY tavrin_juce PROPERTIES COMPILE_OPTIONS -O1)
