# Message catalogues.  po/quorbin.pot is the template of every text that the
# program looks up; the target "pot" regenerates it from the sources and
# "update-po" merges it into every po/LANG.po.  Each translation is compiled
# into locale/LANG/LC_MESSAGES/quorbin.mo in the build tree and installed
# in the catalogue directory (QUORBIN_LOCALEDIR, or the prefix's).

find_program(QUORBIN_XGETTEXT xgettext)
find_program(QUORBIN_MSGFMT msgfmt)
find_program(QUORBIN_MSGMERGE msgmerge)
find_program(QUORBIN_MSGCMP msgcmp)
if(QUORBIN_XGETTEXT AND QUORBIN_MSGFMT)
  set(nls_found ON)
else()
  set(nls_found OFF)
endif()
option(QUORBIN_NLS "Build, test and install the message catalogues (needs gettext)" ${nls_found})

if(QUORBIN_NLS)
  if(NOT nls_found)
    message(FATAL_ERROR "QUORBIN_NLS needs gettext's xgettext and msgfmt")
  endif()

  set(nls_pot ${CMAKE_CURRENT_SOURCE_DIR}/po/quorbin.pot)
  # Below the prefix the catalogues follow it, also for an install with
  # "cmake --install --prefix"; a directory set elsewhere is taken as it is.
  if(QUORBIN_LOCALEDIR STREQUAL "")
    set(nls_install_dir ${CMAKE_INSTALL_LOCALEDIR})
  else()
    set(nls_install_dir ${QUORBIN_LOCALEDIR})
  endif()
  set(nls_build_localedir ${CMAKE_BINARY_DIR}/locale)

  add_custom_target(pot
    COMMAND ${CMAKE_COMMAND} -DXGETTEXT=${QUORBIN_XGETTEXT}
            -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DOUTPUT=${nls_pot}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make_pot.cmake
    COMMENT "Regenerating po/quorbin.pot"
    VERBATIM)

  file(GLOB nls_po_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/po/*.po)
  set(nls_mo_files "")
  add_custom_target(update-po)
  foreach(po ${nls_po_files})
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${nls_build_localedir}/${lang}/LC_MESSAGES/quorbin.mo)
    # --check also refuses a translation whose printf directives differ
    # from the original's.
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${nls_build_localedir}/${lang}/LC_MESSAGES
      COMMAND ${QUORBIN_MSGFMT} --check --output-file=${mo} ${po}
      DEPENDS ${po}
      COMMENT "Compiling the ${lang} message catalogue"
      VERBATIM)
    list(APPEND nls_mo_files ${mo})
    install(FILES ${mo} DESTINATION ${nls_install_dir}/${lang}/LC_MESSAGES)
    if(QUORBIN_MSGMERGE)
      add_custom_command(TARGET update-po POST_BUILD
        COMMAND ${QUORBIN_MSGMERGE} --quiet --update --backup=none ${po} ${nls_pot}
        VERBATIM)
    endif()
  endforeach()
  add_custom_target(translations ALL DEPENDS ${nls_mo_files})

  if(QUORBIN_TESTS)
    add_test(NAME nls_template_is_current
      COMMAND ${CMAKE_COMMAND} -DXGETTEXT=${QUORBIN_XGETTEXT}
              -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DOUTPUT=${nls_pot} -DCHECK=ON
              -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make_pot.cmake)
    # Every text of the template has a translation that is neither missing
    # nor fuzzy.
    if(QUORBIN_MSGCMP)
      foreach(po ${nls_po_files})
        get_filename_component(lang ${po} NAME_WE)
        add_test(NAME nls_${lang}_is_complete COMMAND ${QUORBIN_MSGCMP} ${po} ${nls_pot})
      endforeach()
    endif()

    # A second build of the program that finds its catalogues in the build
    # tree; the installed one looks in the catalogue directory only.
    quorbin_program(vorndel_nls_test ${nls_build_localedir})
    add_dependencies(vorndel_nls_test translations)

    # The German locale the tests run in, made from the system's locale
    # sources (Debian: package locales) rather than taken from whatever
    # locales the machine happens to have generated.
    find_program(QUORBIN_LOCALEDEF localedef)
    set(nls_locpath ${CMAKE_BINARY_DIR}/nls-locales)
    add_custom_command(OUTPUT ${nls_locpath}/de_DE.UTF-8/LC_MESSAGES/SYS_LC_MESSAGES
      COMMAND ${CMAKE_COMMAND} -E make_directory ${nls_locpath}
      COMMAND ${QUORBIN_LOCALEDEF} -i de_DE -f UTF-8 ${nls_locpath}/de_DE.UTF-8
      COMMENT "Generating the de_DE.UTF-8 locale for the tests"
      VERBATIM)
    add_custom_target(nls_test_locale
      DEPENDS ${nls_locpath}/de_DE.UTF-8/LC_MESSAGES/SYS_LC_MESSAGES)

    find_package(GTest REQUIRED)
    # The shared test helpers run the second build of the program, which
    # they are told through their environment.
    file(GLOB nls_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/nls/*_test.cpp)
    add_executable(vorndel_nls_tests ${nls_test_sources})
    target_link_libraries(vorndel_nls_tests PRIVATE test_support GTest::gtest_main)
    target_compile_definitions(vorndel_nls_tests PRIVATE NLS_LOCPATH="${nls_locpath}")
    add_dependencies(vorndel_nls_tests vorndel_nls_test nls_test_locale)
    include(GoogleTest)
    gtest_discover_tests(vorndel_nls_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
      ENVIRONMENT VORNDEL_TEST_BINARY=${CMAKE_BINARY_DIR}/vorndel_nls_test)
  endif()
endif()
