# The settings window writes the accounts of the one Secret Service of the
# test world, like the delivery tests.
if(TARGET tst_settingsview)
  set_tests_properties(tst_settingsview PROPERTIES RESOURCE_LOCK secret-service)
endif()
# The hook-up sheet and the ask sheet name the built tamsel-mcp.
foreach(t tst_askview)
  if(TARGET ${t})
    add_dependencies(${t} tamsel-mcp)
  endif()
endforeach()
# The app tests start the real program (no display, second launch).
foreach(t tst_mainwindow)
  if(TARGET ${t} AND TARGET vintrel)
    add_dependencies(${t} vintrel)
  endif()
endforeach()
# The endings test runs the built program on a display of its own and closes
# its window through the window manager.
if(TARGET tst_endings)
  target_link_libraries(tst_endings PRIVATE PkgConfig::XCB)
  if(TARGET vintrel)
    add_dependencies(tst_endings vintrel)
  endif()
endif()
# Left captures are made by real capture processes that are then killed.
if(TARGET tst_leftcaptures AND TARGET vintrel_captureprobe)
  add_dependencies(tst_leftcaptures vintrel_captureprobe)
endif()
