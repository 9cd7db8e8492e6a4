# These tests write the same accounts of the one Secret Service of the test
# world, so they must not run at the same time.
set_tests_properties(tst_tokenstore tst_deliveryhttp tst_claudedelivery tst_automationrunner
  PROPERTIES RESOURCE_LOCK secret-service)

# The delivery views are widgets (vintrel_ui); the sheets read the same store.
foreach(t tst_automationsettingsview tst_automationconfirmview tst_slackconfirmview tst_sharemenu)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vintrel_ui)
  endif()
endforeach()
foreach(t tst_automationconfirmview tst_slackconfirmview tst_sharemenu)
  if(TEST ${t})
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK secret-service)
  endif()
endforeach()
