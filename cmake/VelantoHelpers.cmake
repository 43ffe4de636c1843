# Shared build helpers for all layers.

# velanto_add_gtest(NAME name SOURCES ... LIBS ... LABELS ... [ENV VAR=value ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test, so that labels and
# environment apply to the whole binary.
function(velanto_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# velanto_add_translations(DOMAIN name PO_DIR dir)
# Compiles dir/<lang>.po into stage/share/locale/<lang>/LC_MESSAGES/<name>.mo and installs it.
function(velanto_add_translations)
  cmake_parse_arguments(T "" "DOMAIN;PO_DIR" "" ${ARGN})
  find_program(MSGFMT msgfmt REQUIRED)
  file(GLOB po_files ${T_PO_DIR}/*.po)
  set(outputs)
  set(commands)
  foreach(po ${po_files})
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${VELANTO_STAGE_LOCALEDIR}/${lang}/LC_MESSAGES/${T_DOMAIN}.mo)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELANTO_STAGE_LOCALEDIR}/${lang}/LC_MESSAGES
      COMMAND ${MSGFMT} --check -o ${mo} ${po})
    list(APPEND outputs ${mo})
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
  endforeach()
  # One step for the domain's languages.
  add_custom_command(OUTPUT ${outputs} ${commands}
    DEPENDS ${po_files}
    COMMENT "Compiling the ${T_DOMAIN} translations"
    VERBATIM)
  add_custom_target(translations-${T_DOMAIN} ALL DEPENDS ${outputs})
endfunction()
