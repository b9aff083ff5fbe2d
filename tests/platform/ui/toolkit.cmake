# The window toolkit's logic on windows of a process of its own (no machine).
pkg_check_modules(UI_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
nembra_add_test(test_ui_toolkit toolkit_test.cpp dialog_builder_test.cpp)
target_link_libraries(test_ui_toolkit PRIVATE platform_ui platform_ui_sim PkgConfig::UI_TEST_LIBZIP)
