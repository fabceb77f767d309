# Dear ImGui, compiled from Debian's source package (scripts/setup.sh fetches it) as
# Debian compiles it, with two changes: 32-bit characters, so that text beyond U+FFFF
# survives, and FreeType as the atlas builder (every atlas here is FreeType-built), so
# stb_truetype is not compiled in. Only the parts the program uses are built.
set(WENDRILL_IMGUI_SOURCE ${CMAKE_SOURCE_DIR}/.deps/imgui/source
  CACHE PATH "Dear ImGui 1.86 source (Debian's source package, unpacked)")
if(NOT EXISTS ${WENDRILL_IMGUI_SOURCE}/imgui.h)
  message(FATAL_ERROR "${WENDRILL_IMGUI_SOURCE} is missing: run scripts/setup.sh")
endif()
set(src ${WENDRILL_IMGUI_SOURCE})
add_library(imgui STATIC
  ${src}/imgui.cpp ${src}/imgui_draw.cpp ${src}/imgui_tables.cpp ${src}/imgui_widgets.cpp
  ${src}/misc/cpp/imgui_stdlib.cpp ${src}/misc/freetype/imgui_freetype.cpp
  ${src}/backends/imgui_impl_glfw.cpp ${src}/backends/imgui_impl_opengl3.cpp)
# The headers' folders as Debian installs them: imgui.h, imgui_stdlib.h and
# imgui_freetype.h side by side, the backends under backends/.
target_include_directories(imgui SYSTEM PUBLIC ${src} ${src}/misc/cpp ${src}/misc/freetype)
# These change the layout of ImGui's types: every user must see them.
target_compile_definitions(imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE)
# As Debian's build: the rectangle packer comes from the system's stb.
target_compile_definitions(imgui PRIVATE IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION
  "IMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>")
target_link_libraries(imgui PUBLIC PkgConfig::GUI ${CMAKE_DL_LIBS})
# Its own warnings are not ours to fix.
target_compile_options(imgui PRIVATE -w)
unset(src)
