# Cyclewright.exe: 32-bit console program for Windows 6.0 and later, needing
# only DLLs that ship with Windows.
enable_language(RC)
add_compile_options(-fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)

add_executable(cyclewright_exe
    src/windows/main.cpp
    src/windows/console.cpp
    res/cyclewright.rc)
set_target_properties(cyclewright_exe PROPERTIES OUTPUT_NAME Cyclewright)
target_link_libraries(cyclewright_exe PRIVATE cyclewright_core rstrtmgr ole32)
target_include_directories(cyclewright_exe PRIVATE src src/windows)
target_link_options(cyclewright_exe PRIVATE
    -municode -static -static-libgcc -static-libstdc++ -Wl,--gc-sections
    -Wl,--subsystem,console:6.0
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    $<$<CONFIG:Release>:-s>)

install(TARGETS cyclewright_exe RUNTIME DESTINATION .)
install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)

# The Windows programs the Wine tests run beside Cyclewright.exe.
if(CYCLEWRIGHT_TESTS)
    add_subdirectory(tests/wine)
endif()
