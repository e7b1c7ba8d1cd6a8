# The 32-bit Windows build (toolchain cmake/mingw-i686.cmake): the real platform replaces
# src/compat, libcrypto is cross-built, and the components link the C and C++ runtimes in.

# libcrypto, cross-built once from Debian's source package and cached; imported under the name
# the Linux build gets from find_package, so the folders link it alike.
if(NOT ZEV_OPENSSL_MINGW_ROOT)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-openssl-mingw
                  OUTPUT_VARIABLE ZEV_OPENSSL_MINGW_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE opensslResult)
  if(NOT opensslResult EQUAL 0)
    message(FATAL_ERROR "scripts/build-openssl-mingw failed")
  endif()
  set(ZEV_OPENSSL_MINGW_ROOT ${ZEV_OPENSSL_MINGW_ROOT} CACHE PATH "Static OpenSSL for i686-w64-mingw32")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${ZEV_OPENSSL_MINGW_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZEV_OPENSSL_MINGW_ROOT}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32")

# No static C++ runtime DLLs to ship beside the components.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# COM interfaces have no virtual destructors; objects are released, never deleted through them.
add_compile_options(-Wno-non-virtual-dtor)
# The .def files name the entry points undecorated; the linker binds them to the stdcall symbols.
add_link_options(-Wl,--enable-stdcall-fixup)
