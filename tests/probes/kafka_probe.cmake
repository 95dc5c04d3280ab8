ruvo_probe(kafka_probe DEPS framework_plugins_queue_kafka_queue framework_plugins_queue_kafka_queue_testing
                            framework_core_config framework_core_locker)
