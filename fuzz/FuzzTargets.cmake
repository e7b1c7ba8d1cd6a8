# The fuzz targets, shared by the libFuzzer build (fuzz/, preset "fuzz") and the corpus replay of
# the test build (tests/hardening/), which links each target with fuzz/ReplayMain.cpp instead.
set(ZEV_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(ZEV_FUZZ_TARGETS
  hex_codec zka_tlv orlanet_card gd_card zka_card hive_file card_image vpcd_bridge contact_xml hostile_terminal)

set(ZEV_FUZZ_LIBS_hex_codec zev_crypto)
set(ZEV_FUZZ_LIBS_zka_tlv zev_cards)
set(ZEV_FUZZ_LIBS_orlanet_card zev_cards)
set(ZEV_FUZZ_LIBS_gd_card zev_cards)
set(ZEV_FUZZ_LIBS_zka_card zev_cards)
set(ZEV_FUZZ_LIBS_hive_file zevcompat)
set(ZEV_FUZZ_LIBS_card_image zev_sim)
set(ZEV_FUZZ_LIBS_vpcd_bridge zev_sim)
set(ZEV_FUZZ_LIBS_contact_xml zev_xml LibXml2::LibXml2)
set(ZEV_FUZZ_LIBS_hostile_terminal zev_module)

if(NOT TARGET zev_fuzzsupport)
  file(GLOB ZEV_FUZZ_SUPPORT_SOURCES CONFIGURE_DEPENDS ${ZEV_FUZZ_DIR}/support/*.cpp)
  add_library(zev_fuzzsupport STATIC ${ZEV_FUZZ_SUPPORT_SOURCES})
  target_include_directories(zev_fuzzsupport PUBLIC ${ZEV_FUZZ_DIR})
  target_link_libraries(zev_fuzzsupport PUBLIC zev_headers zev_cards zev_crypto zevcompat)
endif()

# zev_fuzz_program(NAME TARGET [SOURCES...]): the target's code with the given main, if any.
function(zev_fuzz_program name target)
  add_executable(${name} ${ZEV_FUZZ_DIR}/targets/${target}.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE zev_fuzzsupport ${ZEV_FUZZ_LIBS_${target}})
endfunction()
