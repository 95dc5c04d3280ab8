ruvo_probe(instance_lock_probe DEPS framework_core_util)
# The util tests start this probe as the competing processes of the lock test.
if(TARGET framework_core_util_test)
  add_dependencies(framework_core_util_test instance_lock_probe)
endif()
