/*
 * Holds the library's one shared state and records the host program's file name into it.
 */
#include "asio_library.h"

#include "wnbase.h"

AsioLibraryState& AsioLibrary() {
    // Built on first call; every caller gets this one instance.
    static AsioLibraryState state;
    return state;
}

std::uint32_t AsioLibraryRecordHostProgram() {
    WnModulePath program;
    if (std::uint32_t error = program.Init(nullptr)) return error;
    AsioLibraryState& library = AsioLibrary();
    WnStrCpyW(library.hostProgram, MAX_PATH, program.name);
    WnStrCatW(library.hostProgram, MAX_PATH, program.ext);
    return 0;
}
