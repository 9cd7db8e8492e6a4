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
