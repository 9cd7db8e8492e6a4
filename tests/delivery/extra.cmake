# These tests write the same accounts of the one Secret Service of the test
# world, so they must not run at the same time.
set_tests_properties(tst_tokenstore tst_deliveryhttp tst_claudedelivery tst_automationrunner
  PROPERTIES RESOURCE_LOCK secret-service)
