# The window toolkit's logic on windows of a process of its own (no machine).
pkg_check_modules(UI_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UI_TEST_CAIRO REQUIRED IMPORTED_TARGET cairo)
nembra_add_test(test_ui_toolkit toolkit_test.cpp dialog_builder_test.cpp)
target_link_libraries(test_ui_toolkit PRIVATE platform_ui platform_ui_sim PkgConfig::UI_TEST_LIBZIP
  PkgConfig::UI_TEST_CAIRO)

# A real window under an Xvfb of the test's own (skipped without Xvfb).
pkg_check_modules(UI_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
nembra_add_test(test_ui_toolkit_x11 toolkit_x11_test.cpp)
target_link_libraries(test_ui_toolkit_x11 PRIVATE platform_ui platform_ui_sim gdi32_surface PkgConfig::UI_TEST_X11)
