# The desktop tests: each script starts its own Xvfb and window manager and drives build's
# tekamo as a user would. Label "gui", so the unit runs can leave them out (ctest -LE gui).
# Scripts get the program, the screenshot folder and the program with a control line on
# standard input (tekamo-gui-driver), for tests that must act as a page would.
if(TARGET tekamo)
  add_executable(tekamo-gui-driver ${CMAKE_SOURCE_DIR}/tests/gui/gui_driver.cpp
                 ${TEKAMO_ASSET_TABLE})
  target_link_libraries(tekamo-gui-driver PRIVATE tekamo_app)

  file(GLOB gui_test_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gui/*.sh)
  list(FILTER gui_test_scripts EXCLUDE REGEX "/harness\\.sh$")
  foreach(script ${gui_test_scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME gui.${name}
             COMMAND bash ${script} $<TARGET_FILE:tekamo> ${CMAKE_BINARY_DIR}/gui-screenshots
                     $<TARGET_FILE:tekamo-gui-driver>)
    set_tests_properties(gui.${name} PROPERTIES LABELS gui TIMEOUT 180)
  endforeach()
endif()
