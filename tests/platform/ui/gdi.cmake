# GDI, GDI+ and the toolkit's image drawing on window surfaces (no machine
# needed: gdi32 stands alone), PNGs written beside the test for people to look at.
pkg_check_modules(GDI_TEST_CAIRO REQUIRED IMPORTED_TARGET cairo)
nembra_add_test(test_gdi gdi_draw_test.cpp gdi_image_test.cpp gdi_plus_test.cpp)
target_link_libraries(test_gdi PRIVATE gdi32_surface gdi32_render gdi32_sim PkgConfig::GDI_TEST_CAIRO)
target_compile_definitions(test_gdi PRIVATE GDI_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")

# The X11 backend under an Xvfb of the test's own (skipped without Xvfb).
pkg_check_modules(GDI_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
nembra_add_test(test_gdi_x11 gdi_x11_test.cpp)
target_link_libraries(test_gdi_x11 PRIVATE gdi32_surface gdi32_render gdi32_sim PkgConfig::GDI_TEST_CAIRO
  PkgConfig::GDI_TEST_X11)
target_compile_definitions(test_gdi_x11 PRIVATE GDI_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
