# The desktop tests: each script starts its own Xvfb and window manager and drives build's
# tekamo as a user would. Label "gui", so the unit runs can leave them out (ctest -LE gui).
if(TARGET tekamo)
  file(GLOB gui_test_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gui/*.sh)
  list(FILTER gui_test_scripts EXCLUDE REGEX "/harness\\.sh$")
  foreach(script ${gui_test_scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME gui.${name}
             COMMAND bash ${script} $<TARGET_FILE:tekamo> ${CMAKE_BINARY_DIR}/gui-screenshots)
    set_tests_properties(gui.${name} PROPERTIES LABELS gui TIMEOUT 180)
  endforeach()
endif()
